// The refusal of a syntax tree that cannot be compiled: every reader of a tree (the query compiler, the
// function catalogue, the rule and problem readers) raises this one error, naming the node it refused.
#pragma once

#include "ast.hpp"

#include <stdexcept>
#include <string>

namespace sovra {

// Refusal of a tree text: malformed shape, unresolved name, unsupported construct.
class CompileError : public std::runtime_error {
public:
	explicit CompileError(const std::string &message) : std::runtime_error(message) {
	}
};

namespace compile {

// Throws CompileError "sovra_compile_ast: <what> (<the node, described>)."
[[noreturn]] void Fail(const AstNode &at, const std::string &what);
// Throws CompileError "sovra_compile_ast: <what>." for a refusal that no one node explains.
[[noreturn]] void FailText(const std::string &what);

} // namespace compile
} // namespace sovra

/*
 * Builds the CompileError messages, with the refused node described by DescribeNode when there is
 * one.
 */
#include "tree_refusal.hpp"

namespace sovra {
namespace compile {

void Fail(const AstNode &at, const std::string &what) {
	throw CompileError("sovra_compile_ast: " + what + " (" + DescribeNode(at) + ").");
}

void FailText(const std::string &what) {
	throw CompileError("sovra_compile_ast: " + what + ".");
}

} // namespace compile
} // namespace sovra

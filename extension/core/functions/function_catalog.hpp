// The standard library's scalar functions in SQL: which names DuckDB runs as
// they stand, and the rules for the others (other names, operators, keywords,
// arguments that must be validated text such as type names, field names, date
// parts, JSON paths and lambdas).
#pragma once

#include "ast.hpp"

#include <functional>
#include <string>

namespace sovra {
namespace functions {

// Compiles one argument expression of a call to SQL.
using ArgCompiler = std::function<std::string(const AstNode &)>;

// The shape of the SQL CompileScalarCall wrote for a call: one function of `name` on the call's
// arguments as given (each compiled once, in order, or a constant checked and written as its own SQL;
// nothing added, dropped or rewritten); one operator `name` between its two arguments as given; or any
// other text (a cast, CASE, a keyword, an argument rewritten or left out).
struct CallForm {
	enum class Shape { OTHER, FUNCTION, OPERATOR };
	Shape shape = Shape::OTHER;
	std::string name;
};

// The form as a line for goldens: "function <name> on its arguments", "operator <name>" or "other".
std::string PrintCallForm(const CallForm &form);

// Writes to `sql` the SQL of the call `node` ([6,<name>,,<args>]) when the name
// has a rule of its own and returns true; returns false for any other name,
// whose call then compiles to DuckDB's function of that name. When `form` is
// given it is set to the shape of what was written. Refusals throw through
// compile::Fail.
bool CompileScalarCall(const AstNode &node, const ArgCompiler &compile_arg, std::string &sql,
                       CallForm *form = nullptr);

// Whether CompileScalarCall writes the call of this name with a lambda of its own (list_filter,
// list_transform and list_reduce with the lambda they are given, soundex with one over its letters):
// a name in its body is the lambda's parameter, not a column.
bool WritesLambda(const std::string &name);

// A cast target written as text ("integer", "DECIMAL(10, 2)", "VARCHAR[]", a
// user type such as "mood"), re-written from its parts: known type words in
// upper case, any other name quoted, sizes checked. Throws std::invalid_argument
// with a sentence for anything else.
std::string NormaliseTypeText(const std::string &text);

// A lambda written as text ("x -> x + 1", "(acc, x) -> acc + x" or
// "lambda x: x + 1") with exactly `arity` parameters, re-written token by token
// as DuckDB lambda SQL. The body may use only its parameters, numbers, quoted
// texts, operators, a few keywords and calls of plain function names. Throws
// std::invalid_argument with a sentence for anything else.
std::string NormaliseLambda(const std::string &text, size_t arity);

} // namespace functions
} // namespace sovra

// The body of one rule of an incremental view, as the views maintain from it and write it back: a
// conjunctive query, its head columns over sources joined and filtered by comparisons joined by AND.
//
//   SELECT e.s, r.t AS "t" FROM e JOIN "R" AS r ON e.t = r.s WHERE e.s <> 0
//     items:      [e.s] [r.t AS t]
//     sources:    [e AS e] [R AS r]
//     conditions: [e.t = r.s] [e.s <> 0]
//
// Sources are listed in the order the body names them; conditions in the order written, those of each
// ON clause before the WHERE clause's. Names are kept as written (unquoted or quoted alike).
//
// DuckDB-free.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sovra {
namespace fivm {

struct ColRef {
	std::string qualifier; // the source's alias; empty when the column is named alone
	std::string column;
};
struct Operand {
	enum Kind { COLUMN, LITERAL, NULL_LITERAL } kind = LITERAL;
	ColRef column;
	std::string literal; // a number as written, a string's text, or "true" / "false"
	bool text = false;   // a string literal (else a number or a Boolean word)
};
struct Condition {
	Operand left;
	std::string op; // = <> < <= > >= "IS NULL" "IS NOT NULL" (no right operand)
	Operand right;
};
struct SelectItem {
	Operand expr;
	std::string alias; // empty when none is written
};
struct SourceRef {
	std::string schema; // empty when not written
	std::string table;
	std::string alias;  // the table's name when none is written
	// Read only to check that a key is one of its rows (a concept's table): in a weighted view each of
	// its rows counts as the semiring's one, whatever payload it is propagated with.
	bool keys_only = false;
};
struct ViewBody {
	std::vector<SelectItem> items;
	std::vector<SourceRef> sources;
	std::vector<Condition> conditions;
};

// Reads a body from DuckDB's parse tree of its SQL text (the JSON json_serialize_sql prints): SELECT
// [DISTINCT] items FROM tables [[INNER | CROSS] JOIN ... [ON equalities]] [WHERE conditions]. Throws
// FivmError naming `function_name` and what it could not take (DuckDB's own message for text it could
// not parse).
ViewBody ReadBodyParseTree(const std::string &parse_tree, const std::string &function_name);

// A body to be read when the call's other arguments have been checked; `function_name` names the
// call in the reader's errors.
using BodyReader = std::function<ViewBody(const std::string &function_name)>;
// The reader of a body given as its parse tree (ReadBodyParseTree).
BodyReader BodyFromParseTree(std::string parse_tree);

} // namespace fivm
} // namespace sovra

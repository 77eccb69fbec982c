// The parts of one query's statement as its writers leave them, and the statement with every clause decided,
// which PrintStatement writes.
#pragma once

#include "ast.hpp"
#include "group_by.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace compile {

// A condition, grouping key or plain projection as written: its text, and the top-level filter it was
// written from (null for any other part): eager_aggregation moves some filters into its groups by their node.
struct SqlPart {
	std::string sql;
	const AstNode *node = nullptr;
	SqlPart() = default;
	explicit SqlPart(std::string text) : sql(std::move(text)) {
	}
	SqlPart(std::string text, const AstNode *filter) : sql(std::move(text)), node(filter) {
	}
};

// The texts of written parts, in their order.
std::vector<std::string> Texts(const std::vector<SqlPart> &parts);

// A plain query of one table read by name (QueryCompiler::UnqualifiedSource): the FROM item whose columns its
// conditions and named projections write without the alias (Flags::unqualified), and the FROM its statement
// is to have. DuckDB binds the bare names to the same columns, and binds the shorter text measurably faster,
// which shows on a look-up of one row. An empty alias: the query is not one.
struct Unqualified {
	std::string alias;
	std::string from;
};

// The parts of one query as CompileSelect wrote them, before its statement is decided.
struct WrittenSelect {
	Unqualified unqualified;                // as decided once its sources are registered
	std::vector<std::string> with;          // its common table expressions, "name AS (...)"
	bool distinct = false;
	bool rollup = false;
	std::vector<std::string> select;
	std::vector<SqlPart> plain_items;       // projections that are neither aggregates nor constants
	// Plain projections whose value is one per group (they read only variables grouped by themselves), and
	// their nodes.
	std::vector<SqlPart> dependent_keys;
	std::vector<const AstNode *> dependent_nodes;
	std::string order_by;                   // " ORDER BY ...", or empty
	std::string limit;
};

// A negated existence test over one table read by its name, NOT(EXISTS (SELECT 1 FROM "<table>" WHERE c)), as
// its writer decided it (QueryCompiler::Negated): the table, and its condition c with the table's columns
// qualified by the name given (the table's own in the test; an anti join's alias in the pass anti_joins).
struct NegatedExistence {
	std::string table;
	std::function<std::string(const std::string &qualifier)> condition;
};

// The test as written: NOT(EXISTS (SELECT 1 FROM "<table>" WHERE <condition over "table">)).
std::string NegationText(const NegatedExistence &negation);

// An anti join after a statement's FROM items: ANTI JOIN "<table>" AS "<alias>" ON (<on>).
struct AntiJoin {
	std::string table;
	std::string alias;
	std::string on;
};

// The statement of one query with every clause decided (QueryCompiler::DecideStatement): PrintStatement
// writes the clauses it holds, in their order, and decides nothing.
struct SelectStatement {
	std::vector<std::string> with;
	bool distinct = false;
	std::vector<std::string> select;
	std::string from;                       // empty: no FROM
	std::vector<AntiJoin> anti_joins;       // written after the FROM's items
	std::vector<std::string> where;
	plan::GroupBy group_by;
	std::vector<std::string> having;
	std::vector<std::string> qualify;
	std::string order_by;
	std::string limit;
	// limit_before_distinct: the statement above gives the ordered, limited rows, and DISTINCT is taken over
	// them, leaving out the columns `hidden` and ordered by `distinct_order` (a distinct value's 1-based
	// position, and whether it sorts descending).
	bool distinct_over_rows = false;
	std::vector<std::string> hidden;
	std::vector<std::pair<size_t, bool>> distinct_order;
};

std::string PrintStatement(const SelectStatement &statement);

// The pass anti_joins (plan::ANTI_JOINS) over a statement that stands at the top of the compile's text (the
// outermost query, or a member of a set operation there written bare): each of its conditions that its writer
// wrote as a negated existence test over one table (`negations`, one entry per condition, null for any other)
// becomes an anti join of that table under an alias of its own ("<table>_anti1", "_anti2", ... past the names
// the statement holds), its condition reading the alias.
void WriteAntiJoins(SelectStatement &statement, const std::vector<const NegatedExistence *> &negations);

} // namespace compile
} // namespace sovra

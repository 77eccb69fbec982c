// Query compiler: syntax-tree text in, DuckDB SQL out.
//
// DuckDB-free. The registration layer hands in a snapshot of the semantic
// catalog and the hooks that need the database (table probes, key checks).
#pragma once

#include "tree_refusal.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sovra {

class CatalogSnapshot;  // catalog.hpp
struct AstNode;         // ast.hpp

namespace compile {
struct Shared;  // compile_context.hpp
}

// What the writers of one statement wrote that the plan's decision on its sums (the pass sums_without_range)
// rests on: an outer join, and a sum written as it stands (not sql::SumWithoutRange).
struct WrittenForms {
	bool outer_join = false;
	bool sum_with_range = false;
};
// A graph call as its writer wrote it whole (QueryCompiler::FinishGraphCalls): the call's text, and the byte
// within it where its stamp expression (the read of the session variable the caller may state a stamp in)
// starts. CompileQuery places each call in its statement (CompileResult::graph_stamps).
struct WrittenGraphCall {
	std::string text;
	size_t stamp_at = 0;
};
struct CompileOptions;
// Notes on `options.written` that the writer wrote an outer join, or a sum as it stands.
void NoteOuterJoin(const CompileOptions &options);
void NoteSumWithRange(const CompileOptions &options);

// What a printer of a compile's decisions watches on the compile's own road (plan::PrintCompiled): each
// statement the compile writes, before it is written (`keep`: what its state keeps for the printer) and after
// (`written`, with the statement's tree); and each decision of totals apart it writes, as its print
// (plan::PrintTotalsApartGroups). No compile that answers a query is watched.
struct CompileWatch {
	std::function<void(compile::Shared &)> keep;
	std::function<void(const compile::Shared &, const AstNode &)> written;
	std::function<void(const std::string &)> totals_apart;
};

struct CompileOptions {
	// enable_sovra_join for the calling connection.
	bool join_optimisation = true;
	// sovra_no_asserted_key_elimination for the calling connection.
	bool no_asserted_key_elimination = false;
	// Whether a table (or view) of this name exists for the caller. Unset means
	// "assume it exists".
	std::function<bool(const std::string &table)> table_exists;
	// Whether this name is a view of the database rather than a table: its rows are a query's, whose joins no
	// plan shows. Asked only by the pass sums_without_range; unset means no table is a view.
	std::function<bool(const std::string &table)> names_view;
	// Whether `sql` is the text of a statement this database's own compiles wrote and found to join nothing outer
	// (CompileResult::joins_nothing_outer), with the names it reads put in `names`; false for any other text.
	// Asked only by the pass sums_without_range, of a common table expression given as SQL text, whose names it
	// then asks names_view of again. Unset: every such text is taken to join outer.
	std::function<bool(const std::string &sql, std::vector<std::string> &names)> vouched_text;
	// Whether a bridge table (or view) may hold one row twice: it exists and no primary key or unique
	// constraint of it lies within these columns (a user's table mapped as a relationship's bridge). Such a
	// bridge is read as its distinct rows, a relationship being a set of rows. Unset: no table repeats.
	std::function<bool(const std::string &table, const std::vector<std::string> &columns)> rows_may_repeat;
	// Whether every non-NULL value of child.column has a parent row right now
	// (containment probe before a join over an asserted key is removed).
	// Unset means "cannot verify": no elimination.
	std::function<bool(const std::string &child_table, const std::string &child_column,
	                   const std::string &parent_table, const std::string &parent_column)>
	    verify_foreign_key;
	// Whether a finding kept from before says that every non-NULL value of child.column has a
	// parent row now, without reading any row; false when nothing is kept. Unset: nothing is known.
	std::function<bool(const std::string &child_table, const std::string &child_column,
	                   const std::string &parent_table, const std::string &parent_column)>
	    known_foreign_key;
	// Whether "child"."column" = <key of the union of these tables> holds as a foreign key right now:
	// unique keys in every table, every non-NULL child value a key of one, and no key in two tables
	// unless `merged` (the tables share one identity and are read one row per key, so a key stored in
	// two of them is still one row) (containment probe before a join to a concept with subtypes or a
	// composite identity is removed). Each table is (table, entity key column, identity columns). Unset
	// means "cannot verify".
	struct KeyedTable {
		std::string table;
		std::string key_column;
		std::vector<std::string> key_columns;
	};
	std::function<bool(const std::string &child_table, const std::string &child_column,
	                   const std::vector<KeyedTable> &parents, bool merged)>
	    verify_concept_reference;
	// Whether no entity is stored in two of these tables right now (each table's key unique, no key in
	// two of them): a concept's rows read from its table and its subtypes' tables then need no merge by
	// key. Unset means "cannot verify": the rows are merged.
	std::function<bool(const std::vector<KeyedTable> &tables)> verify_disjoint_tables;
	// The database's type name of a column ("BIGINT", "VARCHAR", ...); "" when unknown. Unset: unknown.
	std::function<std::string(const std::string &table, const std::string &column)> column_type;
	// Whether the table of a concept identified by several fields has no "id" column (a table adopted as
	// it stood, such as a bridge table): its entity key is then computed from the identity columns, as the
	// text that column would hold. Unset: every such table has the column.
	std::function<bool(const std::string &table)> lacks_identity_column;
	// Rewrites over the bound plan turned off by name (plan_passes.hpp; for tests).
	std::vector<std::string> passes_off;
	// Whether a negated existence test over one table at the top of the statement is written as an anti join
	// of the table (the pass anti_joins): asked by the query road's compiles (sovra_compile_ast, the
	// pseudo-table, sovra_compile_ast_noted) while enable_sovra_join holds. DuckDB plans the NOT EXISTS as a
	// mark join and a filter, measurably slower than the anti join (bench/bench_anti_joins.py). The compiles the
	// rule engine, the views and the solver make leave it unset: their texts keep the test as written.
	bool anti_joins = false;
	// The words the database quotes when it prints a name (duckdb_keywords(), in lower case): an unnamed item
	// is named as the database would name it in the statement as written (sql::PrintedName), whether the name
	// is decided from the query's tree or read from the item's text; the statement leaves it unsaid where the
	// text prints as it. Unset: not known, and only names that are no plain word are quoted.
	std::shared_ptr<const std::set<std::string>> keywords;
	// The name the database gives the first column of `statement` (sql::ItemNameProbe: a SELECT of no table
	// that answers no rows), "" where it cannot say. An unnamed item whose statement computes it from rows of
	// their own (totals apart, groups beside groups) is named so, from the text the same value has in one
	// statement, where no rule of the compiler's own says how the database prints it (a CASE, a cast).
	// Unset: not known, and such an item is named by those rules alone.
	std::function<std::string(const std::string &statement)> first_column_name;
	// Whether an aggregate over all the rows as a window (sum_over(x) with no per(), and an aggregate a
	// condition compares with each row) is written over one partition of them, `max(x) OVER (PARTITION BY
	// NULL)`, instead of over none, `OVER ()`: DuckDB 1.x runs the latter with a race between its threads
	// that now and then fails with an internal error ("Attempted to access index 0 within vector of size 0"),
	// which invalidates the whole database. Over one partition it takes another road, to the same answer.
	bool windows_over_one_partition = false;
	// Whether a sum over rows an outer join made is written so that the database keeps no range of its
	// values: DuckDB 2.0 takes a sum of whole or fixed-point numbers whose values reach 0 or below, over a
	// LEFT JOIN whose other side a filter of its own proves empty, to be 0, and folds a comparison of it
	// (`sum(x) <> 0` to false). The pass sums_without_range decides on the bound plan, before the statement
	// is written, whether it writes an outer join and a sum: then it is written with `sums_without_range`.
	bool sums_lose_range_over_outer_joins = false;
	// Every sum is written `sum(CASE WHEN (x) IS NOT NULL THEN x END)`, or `sum(greatest(x, NULL))` where x
	// holds an embedded query or a volatile call (evaluated once): the same total, of a value the database
	// keeps no range of (sql::SumWithoutRange).
	bool sums_without_range = false;
	// Where the writers of one statement, its nested compiles too, note what they wrote (null: nothing is
	// noted): CompileQuery's check of the plan's decision on sums.
	WrittenForms *written = nullptr;
	// Where the writers of one statement, its nested compiles too, note each graph call they wrote (null:
	// nothing is noted): CompileQuery's report of the stamps' places.
	std::vector<WrittenGraphCall> *graph_calls = nullptr;
	// For tests: each decision the pass outer_joins takes on the marks it sets is checked against what the
	// writers write (the form of an existence test, the range of the statement's sums); a difference is an
	// internal error. SOVRA_CHECK_OUTER_JOINS in the environment sets it for every compile (plan::CheckingOuterJoins).
	bool check_outer_joins = false;
	// The printer watching this compile (CompileWatch); null for every compile that answers a query.
	const CompileWatch *watch = nullptr;
	// For tests: the outermost query's frame is decided both by the pass decide_scopes and on its compile's road,
	// and any difference fails the compile as an internal error (compile::ShadowsScopeDecision).
	bool shadow_scope_decision = false;
	// For tests: the FROM each outermost query lays out is compared with the layout the pass lay_out_rows
	// planned for it, and any difference fails the compile as an internal error (compile::ShadowsRowsLayout).
	bool shadow_rows_layout = false;
};

struct CompileResult {
	std::string sql;                // one SELECT-shaped statement, no trailing ';'
	bool contradiction = false;     // the result is provably empty
	bool rests_on_asserted_key = false;
	int compile_passes = 1;         // how many times the query's tree was compiled to SQL
	// Where the statement reads one graph call's whole answer row for row (no node sets; nothing joined,
	// filtered, grouped, ordered or limited; each item a column of the call's rows): the byte at which its
	// " FROM sovra_graph_algorithm(" starts, and the length of what follows the call's arguments
	// (") AS <alias>"). Both 0 for every other statement.
	size_t graph_answer_call_at = 0;
	size_t graph_answer_tail = 0;
	// Where the statement is one SELECT grouped by plain keys (no ROLLUP) with nothing written after them (no
	// HAVING, QUALIFY, ORDER BY or LIMIT; no WITH before it): the byte at which its " GROUP BY " starts, the
	// keys being all that follows. 0 for every other statement.
	size_t group_by_at = 0;
	// The bytes at which the statement's graph calls read the stamp their caller states (each call's
	// `getvariable('sovra_data_generation')`), in order: the places a caller that states its own stamp writes
	// it in. Empty for a statement of no graph call.
	std::vector<size_t> graph_stamps;
	// Set only where the compile decided on its sums' range (CompileOptions::sums_lose_range_over_outer_joins)
	// and found that the statement joins nothing outer, neither on its plan nor as its writers wrote it, and reads
	// no view: the names it reads (its plan's tables, every quoted name of its text), none of them a view then.
	std::optional<std::vector<std::string>> joins_nothing_outer;
};

// Throws sovra::CompileError (a std::runtime_error) with a whole-sentence
// message on malformed text or unresolved names.
// One row holding 1 when `table` exists (a table or a view of the current schema) and none of its primary key
// or unique constraints lies within `columns`; 0 otherwise. CompileOptions::rows_may_repeat runs it.
std::string RowsMayRepeatQuery(const std::string &table, const std::vector<std::string> &columns);

CompileResult CompileQuery(const std::string &tree_text, const CatalogSnapshot &catalog,
                           const CompileOptions &options);
// The form a compile noted of its statement, for golden tests: "whole graph answer: <items> from <alias>" where
// it reads one graph call's whole answer row for row (CompileResult::graph_answer_call_at), "grouped by plain
// keys: <keys>" where it is grouped by plain keys and nothing after them (group_by_at), a line each, or "none".
std::string PrintStatementForm(const CompileResult &result);
// The same over a tree already read.
CompileResult CompileTree(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
namespace plan {
class TreePlan;
}
// The same over a tree whose row aggregates are already rewritten, with a top()/bottom() limit's kept rows.
// `plan`: the tree's plan where the caller keeps one (else one is bound when a decision needs it).
CompileResult CompileRewritten(AstNodePtr root, const CatalogSnapshot &catalog, const CompileOptions &options,
                               plan::TreePlan *plan = nullptr);

} // namespace sovra

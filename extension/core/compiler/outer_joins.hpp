// outer_joins: every outer join a statement writes, marked on its bound plan before any of it is written, with
// where it stands (the scope whose rows it joins) and whether the plan can tell it for sure. Two decisions read
// the marks: how an existence test's body is tested (EXISTS, or a count of its first row where it joins outer
// and reads nothing enclosing: QueryCompiler::ExistsOf), and whether the statement's sums are written without a
// range of their values (sums_without_range).
#pragma once

#include "bound_plan.hpp"
#include "catalog.hpp"
#include "compiler.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

enum class OuterJoinKind {
	// A variable that may be missing, LEFT JOINed to the rows placed before it (the binder's LEFT join of it too),
	// and a relationship call marked optional (to a concept or to values), whose bridge or values are LEFT JOINed.
	OPTIONAL_VARIABLE,
	// The paths and members a rollup keeps for the rows that reach no target of them.
	ROLLUP_KEPT,
	// Rows whose joins the plan cannot see: a common table expression given as SQL text, a concept defined as a
	// query, a table the database holds as a view. Taken to join outer.
	ROWS_OF_A_QUERY,
	// The per() groups of the statement, each group's aggregates LEFT JOINed to the keys of every group.
	PER_KEY_GROUPS,
	// The right side of "not (l == r)" (a negation over a value that may be missing): the path variables only r
	// reads are LEFT JOINed, from one row when nothing comes before them.
	NEGATION_OVER_MISSING,
	// The rows of one identity stored in several tables of a hierarchy: merged by key where the tables may hold one
	// entity twice, or a value read from another table of the identity. Told with the probes the writers ask (the
	// tables' disjointness, whether a table exists); where the plan does not tell it, it rests on the data as it
	// stands and the writers decide.
	IDENTITY_ROWS,
};

struct OuterJoinMark {
	OuterJoinKind kind = OuterJoinKind::OPTIONAL_VARIABLE;
	// The scope whose rows it joins (an index into BoundPlan::scopes); -1 for the statement as a whole.
	int scope = -1;
	std::string what;  // the variable, concept or scope it is of, for the printer
	// Its writers decide from the data whether they write it (IDENTITY_ROWS): the plan shows only that they may.
	bool rests_on_data = false;
};

struct OuterJoins {
	std::vector<OuterJoinMark> marks;
	// Whether the plan itself shows an outer join (an optional variable or a LEFT join of the binder's, a rollup
	// kept, rows of a query, per-key groups), whether the pass is on or off: what a statement's sums are decided
	// by without the marks the writers make.
	bool of_the_plan = false;
	// The tables asked whether they are views, and the names of the texts vouched for (ReadsRowsOfText,
	// ReadsRowsOfAQuery): a statement joining nothing outer is vouched for with them.
	std::set<std::string> tables;
	// Whether the statement writes an outer join, as far as the marks tell.
	bool Any() const {
		return !marks.empty();
	}
	// Whether some mark rests on the data: there the writers' own notes decide (WrittenForms).
	bool RestsOnData() const;
};

// The pass outer_joins over the statement of `root`, bound as `plan`. Off, nothing is marked and every
// decision on outer joins is left to what the writers note (OuterJoins::of_the_plan and ::tables are told all
// the same).
OuterJoins MarkOuterJoins(const AstNode &root, const BoundPlan &plan, const CatalogSnapshot &catalog,
                          const CompileOptions &options);

// The marks of the outer joins the plan itself shows, with OuterJoins::of_the_plan and ::tables: the first part
// of MarkOuterJoins, and all that WritesOuterJoin reads.
OuterJoins PlanOuterJoins(const AstNode &root, const BoundPlan &plan, const CatalogSnapshot &catalog,
                          const CompileOptions &options);

// Whether the body of the local scope `scope` of `plan` (an existence test, a negation or an arm binding variables
// of its own), the scopes within it too, writes an outer join: true or false where the plan tells it, nothing
// where it rests on the data (IDENTITY_ROWS inside it), where the writers' order of the test's sources decides
// (an optional variable first and joined to none of the others beside it), or where the pass is off.
std::optional<bool> BodyJoinsOuter(const BoundPlan &plan, const Scope &scope, const CatalogSnapshot &catalog,
                                   const CompileOptions &options);

// Whether the writers join outer the rows of the variable `var` of `plan` (its concept's stored rows over several
// tables of one identity, merged by key, or values read from the identity's other tables), as they decide it,
// the probes of the data asked as they ask them: nothing where the plan does not tell (the concept tag or the
// whole rows read).
std::optional<bool> VariableJoinsIdentityRows(const BoundPlan &plan, const Variable &var,
                                              const CatalogSnapshot &catalog, const CompileOptions &options);
// The same for the rows of `target` read as a relationship's target in scope `scope`: false where they are
// not merged, nothing where they are (whether a writer reads them as rows, the writers decide).
std::optional<bool> TargetJoinsIdentityRows(const BoundPlan &plan, int scope, const std::string &target,
                                            const CatalogSnapshot &catalog, const CompileOptions &options);

// Rows whose joins no plan shows (sums_without_range.cpp): a common table expression of `root` given as SQL text
// that CompileOptions::vouched_text does not vouch for (the names of those vouched for go into `tables`); a
// source defined as a query, or a table the database holds as a view (the tables asked go into `tables`).
bool ReadsRowsOfText(const AstNode &root, const CompileOptions &options, std::set<std::string> &tables);
bool ReadsRowsOfAQuery(const BoundPlan &plan, const CatalogSnapshot &catalog, const CompileOptions &options,
                       std::set<std::string> &tables);

// Whether the decisions on the marks are checked against the writing: CompileOptions::check_outer_joins, or
// SOVRA_CHECK_OUTER_JOINS in the environment of the process (for test runs that reach the compiler through the
// database: every compile of the process is checked, the rule engine's and the solver's too).
bool CheckingOuterJoins(const CompileOptions &options);

// One line per mark, in the plan's order: "<kind> <what> in scope <n>|of the statement[, rests on the data]".
std::string PrintOuterJoins(const BoundPlan &plan, const OuterJoins &joins);
// The pass over the tree as CompileQuery binds it, printed: for golden tests.
std::string PrintOuterJoinsOf(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);

} // namespace plan
namespace compile {
// The path variables of the scope of the negated equality `differs` ("not (l == r)", the scope's `sources`)
// that only r reads: left-joined so that an r whose path reaches nothing is a missing r (compile_exists.cpp).
std::set<std::string> RightSideJoinedOptionally(const AstNode &differs, const std::vector<const AstNode *> &sources);
} // namespace compile
} // namespace sovra

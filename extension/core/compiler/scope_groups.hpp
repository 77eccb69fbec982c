// The decisions on a query's groups and clauses, taken once its aggregates are decided and before any of its
// sources is registered: which items are values of the groups, the keys the GROUP BY takes, the clause of each
// condition, the values of the groups its windows and conditions read, the keys its apart aggregates correlate
// on and the aggregates nested in others. Free functions over the scope's context and the decision so far.
#pragma once

#include "aggregate_roads.hpp"
#include "ast.hpp"
#include "compile_body.hpp"
#include "compile_vars.hpp"
#include "scope_decision.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

// The walk of a name that a compile around this one registered: whether it is a walk, and the steps of that compile's
// decision a reading here is decided into, when only existence tests lie between (null: a query of its own does).
struct EnclosingWalk {
	bool walk = false;
	std::map<std::string, SourcesDecision::PathStep> *steps = nullptr;
};

// What the decisions on a query's groups and clauses read besides the frame's context and the decision so far.
struct GroupScope {
	ScopeContext scope;
	// What its compile writes, and the query it writes (null: a part an existence test's or a local scope's
	// compile writes, whose rows have no groups).
	Body body;
	const AstNode *root;
	// The aggregate whose own rows its compile writes (null: none).
	const AstNode *own_rows_of;
	// How the statement takes an aggregate call, in a condition or in an item (`projection`).
	std::function<AggregateWriting(const AstNode &, bool projection)> writing;
	// The aggregate written apart as a sub-query of its own over the query's rows (none: not apart).
	std::function<std::optional<ApartAggregate>(const AstNode &)> apart_aggregate;
	// The calls among an aggregate's own filters that bind a value for its rows.
	std::function<std::vector<const AstNode *>(const AstNode &)> value_calls;
	// Shared::optional_apart of `root`: the variables each aggregate's rows take apart (null: none).
	const std::map<const AstNode *, std::set<std::string>> *optional_apart = nullptr;
	// What a value variable of that name reads after the rows, when an enclosing compile binds it (GroupedReadsOf
	// over the value it is bound to, in that compile's scope). Unset: no query encloses this one.
	std::function<void(const std::string &, bool &aggregate, bool &window, bool projection)> enclosing_bound_reads;
	// A variable the compile registered before its query is planned (null: none). Unset: nothing is.
	std::function<const Var *(const std::string &)> registered;
	// The value a node reads of such a variable (QueryCompiler::ValueReadOf). Unset: nothing is registered.
	std::function<std::optional<plan::ValueRead>(const AstNode &, int depth)> registered_read;
	// Whether its rows are the statement's own: the outermost query's, or a member's of the outermost set operation
	// (eager_aggregation decides on those alone).
	bool statement_rows = false;
	// The owners of the member reads, the variables as planned (`planned`) and those of the enclosing queries.
	std::function<plan::MemberOwnerOf(const PlannedVars *planned)> member_owners;
	// Whether the rows of a concept variable take one of `columns` from another table of its identity
	// (DecideIdentityReads over the catalog, the options and the query's common table expressions).
	std::function<bool(const ConceptRows &, const std::set<std::string> &columns)> reads_identity_values;
	// The walk of that name the nearest enclosing compile that registered it walks. Unset: no query encloses this one.
	std::function<EnclosingWalk(const std::string &alias)> enclosing_walk;
	// An enclosing query's variable of that name as the query finds it, where `scope` finds one in the compile of
	// the query the rows of one aggregate are rows of too (QueryCompiler::AggregatesScope). Unset: as `scope`.
	std::function<const Var *(const std::string &)> query_enclosing;

	const Var *Registered(const std::string &alias) const {
		return registered ? registered(alias) : nullptr;
	}
	EnclosingWalk EnclosingWalkOf(const std::string &alias) const {
		return enclosing_walk ? enclosing_walk(alias) : EnclosingWalk();
	}
	const Var *QueryEnclosing(const std::string &alias) const {
		return query_enclosing ? query_enclosing(alias) : scope.Enclosing(alias);
	}
};

// The arguments of an aggregate call as its writing takes them: not its filters, its keys, its scalar mark or its
// separator.
std::vector<const AstNode *> AggregateArguments(const AstNode &aggregate);
// The name of a condition's clause as the decisions' prints write it ("where", "having", "qualify", "joins").
const char *ClauseName(ConditionClause clause);

// Whether `node` calls a window function where its query writes it: outside its embedded queries.
bool HoldsWindowCall(const AstNode &node);

// What a query's statement reads of its aggregates: whether it writes one (HAVING or a projection), ranks its
// rows (a window filter that ranks no aggregate), aggregates over its rows, or totals them in a scalar aggregate.
struct AggregateFacts {
	bool any = false;
	bool ranks_rows = false;
	bool over_rows = false;
	bool scalar_over_rows = false;
};

// The aggregate rows an aggregate's writing reads: those of the filters' aggregates, or those once the totals
// are decided (SourcesDecision::rows).
const plan::AggregateRows &AggregateRowsOf(const plan::ScopeDecision &decided, const AstNode &aggregate);
// Whether writing `node` (a part of the query; `projection`: a projection or a sort key) writes an aggregate:
// one over the rows (each handed to `over_rows`), one in rows of its own, or a grouping test.
bool WritesAggregate(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &node, bool projection,
                     const std::function<void(const AstNode &)> &over_rows);
AggregateFacts AggregateFactsOf(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &root);
// What writing `node` (a part of the query's conditions) reads after the rows: an aggregate written over the
// query's rows or its groups, a grouping test, a window, a value variable bound to one of them.
void GroupedReadsOf(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &node, bool &aggregate,
                    bool &window, bool projection = false);
// Whether the aggregate is written over rows of its own that hold the scalar aggregate's rows (MemberRows::SCALAR).
bool WritesScalarRows(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &aggregate);
// Body::AGGREGATE_ROWS: whether `conjunct` holds an aggregate other than its own whose rows take variables apart.
bool HoldsOtherApart(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &conjunct);
// Whether `alias` is a value variable the decisions so far bind (`value`: the value an equality gives it).
bool PlannedValueBinding(const plan::ScopeDecision &decided, const std::string &alias, const AstNode *&value);
// The value `node` reads, over the variables as planned, none of them bound to a value yet.
std::optional<plan::ValueRead> PlannedValueRead(const CatalogSnapshot &catalog, const plan::ScopeDecision &decided,
                                                const AstNode &node, const PlannedVars &vars);
// The value a grouping key or a value taken into the GROUP BY reads, the variables as planned.
std::optional<plan::ValueRead> PlannedGroupRead(const GroupScope &groups, const plan::ScopeDecision &decided,
                                                const AstNode &node, const PlannedVars &vars, int depth = 0);
// The conditions of the query `root` written on its groups (HAVING), in the order they are written.
std::vector<const AstNode *> ConditionsOnTheGroups(const GroupScope &groups, const plan::ScopeDecision &decided,
                                                   const AstNode &root);

// SourcesDecision::grouped_items of the query `root`.
void DecideGroupedItems(const GroupScope &groups, const AstNode &root, plan::ScopeDecision &decided);
// SourcesDecision::group_keys of the query `root`: its keys and items (before eager_aggregation, which reads
// them), then the values its conditions on the groups and its sort keys read and those the GROUP BY takes (once
// the clauses are decided), its variables as planned at the filters (`vars`).
void DecideGroupKeys(const GroupScope &groups, const AstNode &root, const PlannedVars &vars,
                     plan::ScopeDecision &decided);
void DecideGroupValues(const GroupScope &groups, const AstNode &root, const PlannedVars &vars,
                       plan::ScopeDecision &decided);
// SourcesDecision::GroupKeys::windows and windows_joining, once the values are decided.
void DecideWindowValues(const GroupScope &groups, const AstNode &root, const PlannedVars &vars,
                        plan::ScopeDecision &decided);
// SourcesDecision::GroupKeys::correlated and correlated_joining, once the clauses, the apart aggregates and the
// windows' values are decided.
void DecideCorrelatedKeys(const GroupScope &groups, const AstNode &root, const PlannedVars &vars,
                          plan::ScopeDecision &decided);
// SourcesDecision::nested_aggregates over `tree` (the query, the existence test's count, the negation or the arm
// the compile writes).
void DecideNestedAggregates(const GroupScope &groups, const AstNode &tree, plan::ScopeDecision &decided);

// SourcesDecision::clauses of one condition, from what `reading` (the condition, or a binding's value) reads.
void DecideClause(const GroupScope &groups, const AstNode &condition, const AstNode &reading,
                  plan::ScopeDecision &decided);
// SourcesDecision::clauses over the top-level filters, the bindings' values and the calls binding variables, the
// query's and those of an aggregate's own rows.
void DecideConditionClauses(const GroupScope &groups, const AstNode &root, plan::ScopeDecision &decided);
// SourcesDecision::eager of the query (its top-level `filters`), its key joins and variables as the plan gives
// them, its group keys as decided; the aggregates it moves taken out of SourcesDecision::reading_totals.
void PlanEagerAggregation(const GroupScope &groups, const AstNode *filters, plan::ScopeDecision &decided);
// The decisions on a query's groups and clauses once its aggregates are decided, in this order, each reading those
// before it: the items of its groups (a query's alone), its grouping keys, eager_aggregation when `eager`; then
// `order`, which plans its registration order (and lays out the outermost query's rows); then each condition's
// clause, the values, window values and correlated keys its groups take and the aggregates nested in others.
void DecideGroupsAndClauses(const GroupScope &groups, const AstNode &root, const PlannedVars &at_filters, bool eager,
                            const std::function<void()> &order, plan::ScopeDecision &decided);

// Refuses a ranking filter beside aggregates (`ranked_rows_beside_aggregates`).
void RefuseRankedRowsBesideAggregates(bool ranked_rows_beside_aggregates);

// The context of the outermost query's decisions on its groups and clauses, for the pass decide_scopes: taken from
// its frame's context and its decision alone. No query encloses it and nothing is registered before it is planned;
// the writing of each aggregate, the aggregates apart and the calls binding values for their rows are read from
// the decisions on its aggregates (`decided`, read as it stands when asked), and one they did not take fails as an
// internal error. `optional_apart`: Shared::optional_apart of the query (null: none). Whether a concept's rows take
// values from other tables of its identity (GroupScope::reads_identity_values) is asked of the catalog alone
// (DecideIdentityReads).
GroupScope OutermostGroups(const ScopeContext &scope, const AstNode &root, const plan::ScopeDecision &decided,
                           const std::map<const AstNode *, std::set<std::string>> *optional_apart);
// The decisions on the groups and clauses of `root`, one line per node in the order of the tree: "groups" for an
// item of the groups, its grouping keys and the items, values, window values and correlated keys the GROUP BY
// takes or finds grouped already, "where"/"having"/"qualify"/"joins" for each condition's clause, "nested" for an
// aggregate nested in another.
std::string PrintGroupDecisions(const AstNode &root, const plan::ScopeDecision &decided);

} // namespace compile
} // namespace sovra

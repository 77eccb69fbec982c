// The order a query's variables are registered in and where each of its conditions is written, decided before
// any of them is registered: the first mentions each part's writing registers as it goes, the order of the whole
// (scope_registration.cpp), then the join each condition, each condition the compile writes of its own and each
// bridge of a pair goes into (scope_condition_joins.cpp). Free functions over the scope's context and the
// decision so far.
#pragma once

#include "ast.hpp"
#include "compile_body.hpp"
#include "compile_vars.hpp"
#include "scope_aggregates.hpp"
#include "scope_decision.hpp"
#include "scope_writes.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace compile {

// What the decisions on the registration order read besides the frame's context and the decision so far. The
// context's Enclosing and EnclosingRank answer for the compile that encloses this one.
struct RegistrationScope {
	ScopeContext scope;
	// What its compile writes, and the query it writes (null: none).
	Body body;
	const AstNode *root;
	// The aggregate whose own rows its compile writes (null: none).
	const AstNode *own_rows_of;
	// How its negations and arms are written (Shared::local_writes; null: none is).
	const std::map<const AstNode *, plan::LocalWrite> *local_writes;
	// The variable an enclosing query holds under `alias` where a first mention looks for it: the rows of one
	// aggregate read the query's own variables anew, so the queries around that query hold them. Unset: none
	// encloses it.
	std::function<const Var *(const std::string &)> held_around;
	// Whether the aggregate is written over rows of its own that hold the scalar aggregate's rows
	// (WritesScalarRows).
	std::function<bool(const AstNode &)> writes_scalar_rows;
};

// The conditions a compile writes of its own as it plans them, with the join each goes into (none: WHERE), in the
// order they are planned.
using PlannedWrittenJoins = std::vector<std::pair<plan::WrittenCondition, std::optional<std::string>>>;

// The rank `alias` takes in the registration order as planned (SourcesDecision::registration); an internal error
// where none is planned or the order does not hold it.
size_t PlannedRank(const plan::ScopeDecision &decided, const std::string &alias);
// The calls binding a value variable (the weighted calls of the bindings), each once.
std::vector<const AstNode *> BindingCallsOf(const plan::ScopeDecision &decided);
// The first mentions in `written` of what neither `known` nor an enclosing query holds, appended to `out` unless
// there already (QueryCompiler::MentionsOf): the tables read by name whose columns it reads, and with `variables`
// the variable nodes too. `into`, when given: the aggregates written into the query's rows, walked too.
// `as_written`: each such aggregate's parts in the order they are written, its filters before its argument.
void MentionsIn(const RegistrationScope &registration, const plan::ScopeDecision &decided, const AstNode &written,
                bool variables, const std::function<bool(const std::string &)> &known, std::vector<const AstNode *> &out,
                const std::function<bool(const AstNode &)> *into = nullptr, bool as_written = false);
// What writing `part` registers as it goes, appended to `out` (the order as planned so far): the first mentions
// inside the aggregates it writes into the query's rows and beside its negations and arms.
void PlanWrittenMentions(const RegistrationScope &registration, const plan::ScopeDecision &decided,
                         const AstNode &part, const PlannedVars &vars, std::vector<std::string> &out);
// The registrations BindPrimitives makes over `filters`, in its order, appended to `out` (each once).
void PlanBindingRegistrations(const plan::ScopeDecision &decided, const AstNode *filters, std::vector<std::string> &out);
// SourcesDecision::scalar_rows and scalar_row_bridges; the late parts' registrations as they are written appended
// to `out`.
void PlanScalarRows(const RegistrationScope &registration, const PlannedVars &vars, std::vector<std::string> &out,
                    plan::ScopeDecision &decided);

// SourcesDecision::registration of the query `root` its compile writes, its variables as planned at the filters
// (`vars`), with registered_before, then where each condition goes (PlanConditionJoins), the pairs' bridges and
// the member joins' places. The conditions written of its own are appended to `written` too.
void PlanRegistrationOrder(const RegistrationScope &registration, const AstNode &root, const PlannedVars &vars,
                           plan::ScopeDecision &decided, PlannedWrittenJoins &written);
// The same for an existence test's own query (`count` its count, `sources` the count's sources).
void PlanExistenceOrder(const RegistrationScope &registration, const AstNode &count,
                        const std::vector<const AstNode *> &sources, const PlannedVars &vars,
                        plan::ScopeDecision &decided, PlannedWrittenJoins &written);

// `visit` over each variable node the parts' first mentions name as planned (SourcesDecision::binding_mentions,
// grouping_mentions, part_mentions, and with `late` late_mentions), in that order, as often as named.
void ForEachMentionedVariable(const plan::ScopeDecision &decided, bool late,
                              const std::function<void(const AstNode &)> &visit);
// SourcesDecision::condition_joins of `conjuncts`, `vars` the variables as planned, once the registration order
// is; with them own_join_conditions and written_joins: of the bindings, the own rows' keys and (`count`, in an
// existence test) the counted values; and those of the aggregates the query writes over its rows.
void PlanConditionJoins(const RegistrationScope &registration, const std::vector<const AstNode *> &conjuncts,
                        const PlannedVars &vars, const AstNode *count, plan::ScopeDecision &decided,
                        PlannedWrittenJoins &written);
// SourcesDecision::own_join_conditions of the top-level filters `conjuncts`, `optional` each variable's optional
// flag as it will be registered.
void PlanOwnJoinConditions(const ScopeContext &scope, const std::vector<const AstNode *> &conjuncts,
                           const std::map<std::string, bool> &optional, plan::ScopeDecision &decided);
// SourcesDecision::pair_bridges of the calls `written`, in the order they are written, their ends as `ends`
// answers.
void DecidePairBridges(const CatalogSnapshot &catalog, const std::vector<const AstNode *> &written,
                       const CallEndOf &ends, plan::ScopeDecision &decided);
// SourcesDecision::member_places and nested_members, once the conditions' joins are decided.
void DecideMemberPlaces(plan::ScopeDecision &decided);

// SourcesDecision::written_joins of a negation's or an arm's compile (`write` how it is written), its
// registration order planned, before any of its variables is registered: where each of `parts` (its conjuncts
// written inside, or the difference of a "not (l == r)", `differs`) goes, read from `vars` (its sources as
// planned), the parts' mentions, SourcesDecision::registration and, for an enclosing variable's presence, the
// context's Enclosing and EnclosingRank. `scalar`: the statement's scalar aggregates.
void PlanLocalConditions(const ScopeContext &scope, const std::set<const AstNode *> &scalar, const PlannedVars &vars,
                         const std::vector<const AstNode *> &parts, const AstNode *differs,
                         const plan::LocalWrite &write, plan::ScopeDecision &decided);
// What PlanLocalConditions took, one line per part (or the difference) in its order: its join or WHERE.
std::string PrintLocalConditions(const std::vector<const AstNode *> &parts, const AstNode *differs,
                                 const plan::ScopeDecision &decided);

// The alias a relationship call or a weighted call names as its target (null: none).
const std::string *CallTargetOf(const AstNode &call);

// The context of the outermost query's registration order from its frame's context (`frame`) and its decision
// alone: no query encloses it; what is deferred and what its aggregates' rows take apart are read from the decision
// and `optional_apart` (Shared::optional_apart of the query; null: none); `local_writes` its negations' and arms'.
// `writes_scalar_rows` answers over the same decision (WritesScalarRows with OutermostGroups).
RegistrationScope OutermostRegistration(const ScopeContext &frame, const AstNode &root,
                                        const plan::ScopeDecision &decided,
                                        const std::map<const AstNode *, std::set<std::string>> *optional_apart,
                                        const std::map<const AstNode *, plan::LocalWrite> *local_writes,
                                        const std::function<bool(const AstNode &)> &writes_scalar_rows);
// The pass decide_scopes' block over the outermost query `root` (depth 0, a query) once the decisions on its
// aggregates and its walks' steps are taken: PlanRegistrationOrder into `decided` over OutermostRegistration of
// `frame` (the pass's context), its variables as planned at the filters (`at_filters`); the conditions written of
// their own, in the order planned, returned for the compile to record.
PlannedWrittenJoins DecideOutermostRegistration(const ScopeContext &frame, const AstNode &root,
                                                const PlannedVars &at_filters,
                                                const std::map<const AstNode *, std::set<std::string>> *optional_apart,
                                                const std::map<const AstNode *, plan::LocalWrite> *local_writes,
                                                plan::ScopeDecision &decided);
// What PlanRegistrationOrder took: the order, then in the order of the tree each part's rank where it is written
// ("before"), each condition's join, an optional call's own join, a pair's bridge and a scalar aggregate's rows,
// then the conditions written of its own and the members' places.
std::string PrintRegistration(const AstNode &root, const plan::ScopeDecision &decided);

} // namespace compile
} // namespace sovra

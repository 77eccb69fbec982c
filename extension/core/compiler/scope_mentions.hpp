// The decisions on a query's scope that follow its filters and the roads of their calls (scope_writes.hpp), each
// reading those before it: in an aggregate's own rows the calls binding values for them; the roads of the other
// calls and what the value variables are bound to, the refusal of values equated only apart, the windows'
// partitions, the aggregates over values their own filters bind and what each part names first
// (scope_mentions.cpp); then the key fields' types, the forms of the comparisons and where the aggregates'
// member reads join the rows (scope_comparisons.cpp).
#pragma once

#include "compile_body.hpp"
#include "scope_writes.hpp"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace compile {

// The rows one aggregate's compile writes for it (Body::AGGREGATE_ROWS): the aggregate, and the parts those rows
// write in their writing's order (QueryCompiler::OwnRowsParts). No aggregate: the compile writes no such rows.
struct OwnRowsOf {
	const AstNode *aggregate = nullptr;
	std::vector<const AstNode *> parts;
};

// SourcesDecision::bound_values from the bindings, the calls and the index places decided so far in `decided`.
void DecideBoundValues(plan::ScopeDecision &decided);
// The calls of `tree` no decision took before (not among the query's own conditions) into decided.calls, each a
// test of the pair; then the bound values.
void DecideOtherCalls(const ScopeContext &context, const AstNode &tree, plan::ScopeDecision &decided);
// Fails on a value variable of `root`'s filters equated with a value only inside an arm of | or under not_(...),
// which binds it for nothing outside (`vars`: the variables at the filters).
void RefuseValuesEquatedApart(const ScopeContext &context, const plan::ScopeDecision &decided, const AstNode &root,
                              const PlannedVars &vars);
// The window's partition keys as written: the children of its last per() (GROUPING) child (null: none).
const AstNode *PartitionOf(const AstNode &window);
// The partition keys of each window `tree` writes (SourcesDecision::window_partitions) into `partitions`: a key
// reading only enclosing variables (context.Enclosing) partitions nothing and is left out.
void DecideWindowPartitions(const ScopeContext &context, const AstNode &tree, const PlannedVars &vars,
                            std::map<const AstNode *, std::vector<const AstNode *>> &partitions);
// The calls among an aggregate's own filters that bind a value for its rows (BoundPlan::aggregate_values): those
// whose value or index variables are not all `bound_before` and whose two ends are `known` variables of these
// queries. The aggregate whose own rows the compile writes (`own_rows_of`) takes those its rows decided.
std::vector<const AstNode *> OwnValueCallsOf(const plan::BoundPlan &plan, const AstNode *own_rows_of,
                                             const plan::ScopeDecision &decided, const AstNode &aggregate,
                                             const std::function<bool(const std::string &)> &bound_before,
                                             const std::function<bool(const std::string &)> &known);
// Those over the query's variables as planned
// (`planned`) and those of the enclosing queries (ScopeContext::enclosing).
std::vector<const AstNode *> PlannedOwnValueCalls(const ScopeContext &scope, const AstNode *own_rows_of,
                                                  const plan::ScopeDecision &decided, const AstNode &aggregate,
                                                  const PlannedVars &planned);
// The rows of one aggregate (`aggregate`, of the query `root`): the calls among its filters that bind a value for
// these rows (SourcesDecision::own_value_joins, with the filter whose writing joins their bridges), their roads
// and what they bind, over the query's variables as planned in these rows (`planned`).
void DecideOwnValueCalls(const ScopeContext &context, const AstNode *root, const AstNode &aggregate,
                         const PlannedVars &planned, plan::ScopeDecision &decided);
// SourcesDecision::value_calls of the aggregates of `root` (but `own_rows`, the aggregate whose rows these are).
void DecideValueCalls(const ScopeContext &context, const AstNode *own_rows, const AstNode &root, const PlannedVars &vars,
                      plan::ScopeDecision &decided);

// The variables and tables `written` names first (`variables`: variables too, else tables read by name only) that
// neither `known`, a scope inside (context.Deferred) nor an enclosing query (context.Enclosing) holds, each once,
// into `out`. `into`: the aggregates written into the query's rows (unset: none); `as_written`: an aggregate's
// parts in its writing's order.
void WalkMentions(const ScopeContext &context, const plan::ScopeDecision &decided, const OwnRowsOf &own_rows,
                  const AstNode &written, bool variables, const std::function<bool(const std::string &)> &known,
                  std::vector<const AstNode *> &out, const std::function<bool(const AstNode &)> *into, bool as_written);
// The variables at the filters as they are written: `vars` less those only the projections name, with what the
// bindings' values and the grouping keys mention first.
PlannedVars FiltersVariables(const ScopeContext &context, const plan::ScopeDecision &decided, const PlannedVars &vars);
// SourcesDecision::equality_joins over `conjuncts`, the query's own variables as planned (`vars`).
std::map<const AstNode *, plan::EqualityJoin> EqualityJoinsOf(const ScopeContext &context,
                                                              const std::vector<const AstNode *> &conjuncts,
                                                              const PlannedVars &vars);
// What the bindings, the grouping keys, each filter, item and the sort keys of `root` name first
// (SourcesDecision::binding_mentions, grouping_mentions, part_mentions), then the equality joins and, for the
// outermost query, whether its filters contradict each other.
void PlanFirstMentions(const ScopeContext &context, Body body, const OwnRowsOf &own_rows, const AstNode &root,
                       const PlannedVars &vars, const std::vector<plan::PrimitiveBinding> &bindings,
                       plan::ScopeDecision &decided);

// The types of the key fields a key identified by several fields is compared with a text on, among `conjuncts`
// (SourcesDecision::identity_types): read before the sources are registered, so the writing asks nothing.
void ReadIdentityTypes(const ScopeContext &context, const std::vector<const AstNode *> &conjuncts,
                       const CallEndOf &own_end, plan::ScopeDecision &decided);
// The rows of a variable as planned as its registration reads them (SetupConceptVar): the branches of its
// concept's union.
std::vector<std::pair<std::string, std::string>> PlannedBranches(const ScopeContext &context, const PlannedVar &var);
// The concept of `var` when its key is one computed from several fields, each stored in every branch of its rows.
const ConceptInfo *CompositeKeyOf(const ScopeContext &context, const PlannedVar &var);
// The parts of a composite identity text: the key fields joined by '_' with '\' doubled and '_' escaped as "\_".
// Empty when the text is not such a rendering of `count` parts.
std::vector<std::string> CompositeKeyParts(const std::string &text, size_t count);
// SourcesDecision::comparisons of every comparison and membership test `written` writes (not inside an embedded
// query), `top` its top-level conditions, `vars` its variables at the filters.
void DecideComparisons(const ScopeContext &context, const AstNode &written, const std::vector<const AstNode *> &top,
                       const PlannedVars &vars, plan::ScopeDecision &decided);
// The name of a comparison's form, as the printers write it.
const char *ComparisonFormName(ComparisonForm::Kind kind);

// The owners of the member reads among variables as planned (`vars`, held by the owners; null: none), else an
// enclosing query's concept variable as `enclosing` finds it (unset: none), never optional in these rows.
plan::MemberOwnerOf PlannedMemberOwners(std::shared_ptr<const PlannedVars> vars,
                                        std::function<const Var *(const std::string &)> enclosing);
// The same over variables the caller keeps while the owners are asked.
plan::MemberOwnerOf PlannedMemberOwners(const PlannedVars *vars, std::function<const Var *(const std::string &)> enclosing);
// The read owners of the query `root` at its filters (`at_filters`, copied into them), an enclosing variable as
// context.Enclosing finds it and those its rows leave out as context.Deferred says: both are copied too, and
// must outlive the owners.
ReadOwners DecideReadOwners(const ScopeContext &context, const AstNode &root, const PlannedVars &at_filters);
// The owners, one line per alias `root` names and per member read standing in it (BoundPlan::member_reads).
std::string PrintReadOwners(const AstNode &root, const plan::BoundPlan &plan, const ReadOwners &owners);

// After the filters and their calls, in their order: the other calls and the bound values, for a query the values
// equated apart refused, the windows' partitions (into decided.window_partitions), for a query the aggregates'
// value calls, the first mentions, the counts and absent keys again, the key fields' types, the forms of the
// comparisons, then the read owners (decided.read_owners). `context`: an enclosing variable as the query finds it; `rows`: as the rows the compile registers
// find it (an aggregate's own rows read the query's variables anew).
void DecideAtFilters(const ScopeContext &context, const ScopeContext &rows, const CountsElsewhere &elsewhere,
                     Body body, const OwnRowsOf &own_rows, const AstNode &root, const PlannedVars &at_filters,
                     plan::ScopeDecision &decided);
// What DecideAtFilters took, one line per decision, in the order of the tree: the calls' roads, the bound values,
// the windows' partitions, the value calls, the first mentions, the equality joins and the contradiction, the
// counts and absent keys, the key fields' types, the comparisons' forms, the read owners.
std::string PrintAtFilters(const AstNode &root, const plan::ScopeDecision &decided, const plan::BoundPlan &plan);

} // namespace compile
} // namespace sovra

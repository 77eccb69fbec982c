// The decisions on the embedded queries of the outermost query that the pass decide_scopes takes beside that
// query's own decision: each one's frame, the writes of its negations and arms, its filters and what it decides at
// them, decided from the plan and the outermost query's variables as planned, before any compile is made for it.
#pragma once

#include "ast.hpp"
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "compile_vars.hpp"
#include "plan_passes.hpp"
#include "sources_decision.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

struct ScopeContext;

// What the compile of one embedded query takes before its aggregates' decisions (QueryCompiler::
// DecideBeforeSources up to DecideAtFilters): its decision so far, the variables of the query around it it reads
// through rows of its own among them; Shared::optional_apart of it; the scalar aggregates its isolation took
// apart; its variables as planned and the bindings of its filters; the writes of its negations and arms; its
// variables at its filters.
struct EmbeddedScope {
	SourcesDecision decided;
	std::map<const AstNode *, std::set<std::string>> optional_apart;
	std::vector<plan::ScalarAggregate> isolated;
	PlannedVars sources;
	std::vector<plan::PrimitiveBinding> bindings;
	std::map<const AstNode *, plan::LocalWrite> local_writes;
	PlannedVars at_filters;
};

// The embedded queries the outermost query's compile writes (those of its `decided` nodes written apart that are
// queries and hold scopes of the plan), from `query`, the query's context, `records`, the statement's scalar
// aggregates as isolated so far, and `at_filters`, its variables as planned at its filters: every variable it
// names is registered before it writes an embedded query. A query whose decisions fail is left to its compile,
// which meets the fault where it writes it.
std::map<const AstNode *, EmbeddedScope> DecideEmbeddedScopes(const ScopeContext &query, const SourcesDecision &decided,
                                                              const std::vector<plan::ScalarAggregate> &records,
                                                              const PlannedVars &at_filters);
// Whether a query's rows leave `alias` out, as they stand once its filters are decided: a variable its local
// `scopes` bind, or one an aggregate's rows take apart (`optional_apart`). The answer holds its own copy: the read
// owners decided at the filters keep it past the pass.
std::function<bool(const std::string &)> LeftOutOfRows(const plan::LocalScopes &scopes,
                                                       const std::map<const AstNode *, std::set<std::string>> &optional_apart);
// The variables of the query around `root`, an embedded query (`enclosing`: one of them by name), that its
// aggregates read through rows of their own (SourcesDecision::own_rows).
std::vector<std::string> EnclosingReadThroughOwnRows(const ScopeContext &enclosing, const AstNode &root);
// One embedded query's decisions, as the outermost query's are printed: its frame (PrintScopeFrame), the writes of
// its negations and arms, its filters and its decisions at them.
std::string PrintEmbeddedScope(const AstNode &root, const SourcesDecision &decided,
                               const std::map<const AstNode *, std::set<std::string>> &optional_apart,
                               const PlannedVars &sources, const std::vector<plan::PrimitiveBinding> &bindings,
                               const std::map<const AstNode *, plan::LocalWrite> &local_writes,
                               const PlannedVars &at_filters, const plan::BoundPlan &plan);

} // namespace compile
} // namespace sovra

// The decisions on a query's scope that follow its frame (scope_decision.hpp), each reading those before it: how
// its negations and arms are written, what compiles of their own write beside them, how its counts count a
// variable and which of its keys may be absent, the variables its grouping keys group (scope_writes.cpp); then
// its top-level filters as planned and the roads of the calls among them (scope_calls.cpp).
#pragma once

#include "call_decision.hpp"
#include "scope_decision.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

// Where a compile finds what a count counts of a variable it does not plan: one it registered, or one of an
// enclosing compile.
struct CountsElsewhere {
	// Whether the compile has registered `alias`. Unset: it has registered nothing.
	std::function<bool(const std::string &)> registered;
	// SourcesDecision::counted_by of the enclosing compile that registered `alias` (null: none). Unset: no query
	// encloses it.
	std::function<const std::map<std::string, std::string> *(const std::string &)> enclosing;

	bool Registered(const std::string &alias) const {
		return registered && registered(alias);
	}
	const std::map<std::string, std::string> *Enclosing(const std::string &alias) const {
		return enclosing ? enclosing(alias) : nullptr;
	}
};

// How each negation and arm among the query's local scopes (decided.scopes) is written (Shared::local_writes),
// outermost first, into `writes`: from `vars`, its variables as planned (less those only its projections
// name), the value variables its filters bind (`bindings`) and the enclosing queries' (context.Enclosing).
void DecideLocalWrites(const ScopeContext &context, const plan::ScopeDecision &decided, const PlannedVars &vars,
                       const std::vector<plan::PrimitiveBinding> &bindings,
                       std::map<const AstNode *, plan::LocalWrite> &writes);
// SourcesDecision::counted_by, absent_keys and counted_arguments of the tree `tree` into `decided`: over `vars`
// and the variables the mentions decided so far name.
void DecideAbsentKeys(const ScopeContext &scope, const PlannedVars &vars, const AstNode &tree,
                      const CountsElsewhere &elsewhere, plan::ScopeDecision &decided);
// The value `node` reads (a variable or a member of one) as the query's variables are planned, before any is
// registered; none where it cannot be known yet.
std::optional<plan::ValueRead> PlannedValueRead(const ScopeContext &scope, const plan::ScopeDecision &decided,
                                                const AstNode &node, const PlannedVars &vars);
// SourcesDecision::grouped_variables of the query `root` grouped by `grouping`.
std::set<std::string> PlannedGroupedVariables(const ScopeContext &scope, const plan::ScopeDecision &decided,
                                              const AstNode &root, const AstNode &grouping, const PlannedVars &vars,
                                              const std::vector<plan::PrimitiveBinding> &bindings);
// After the frame: the local writes into `writes`, the nodes compiles of their own write (beside the existence
// tests of the negations and arms), the counts and absent keys, then, for a query (`query`: not an aggregate's
// or existence test's rows), the grouped variables and whether its keys group it.
void DecideScopeWrites(const ScopeContext &scope, const CountsElsewhere &elsewhere, bool query, const AstNode &root,
                       const PlannedVars &vars, const std::vector<plan::PrimitiveBinding> &bindings,
                       plan::ScopeDecision &decided, std::map<const AstNode *, plan::LocalWrite> &writes);
// What DecideScopeWrites took, one line per decision: each local scope's write (plan::PrintLocalWrite) in the
// scopes' order, the counts, the absent keys and the grouped variables.
std::string PrintScopeWrites(const AstNode &root, const plan::ScopeDecision &decided,
                             const std::map<const AstNode *, plan::LocalWrite> &writes);

// The ends of a call as the query's variables are planned (`vars`, held by the answer): none for an alias it
// does not plan.
using CallEndOf = std::function<std::optional<CallEnd>(const std::string &alias)>;
CallEndOf PlannedCallEnds(const PlannedVars &vars);
// The value and index variables a call binds, by the call.
using CallsBinding = std::function<std::set<const AstNode *>(const AstNode &call)>;
// The variables the filters' `bindings` bind by the weighted call or indexed member `call`.
std::set<const AstNode *> BoundByBindings(const std::vector<plan::PrimitiveBinding> &bindings, const AstNode &call);
// What a weighted call does with its value (CallDecision::Value), `binds` what it binds.
CallDecision::Value WeightedValueOf(const ScopeContext &context, const AstNode &call, const std::set<const AstNode *> &binds);
// The roads of the relationship and weighted calls and the binds of the indexed members among `conjuncts`
// (SourcesDecision::calls, index_binds), their ends the query's own (`own_end`) or else the enclosing queries'
// (`existence_test`: the query is an existence test's body, where a bridge may join its rows).
void DecideCalls(const ScopeContext &context, bool existence_test, const std::vector<const AstNode *> &conjuncts,
                 const CallEndOf &own_end, const CallsBinding &binds_of, plan::ScopeDecision &decided);
// The query's top-level filters as its compile will write them, after its frame: the value variables they name
// and bind added to `vars` (returned), the conditions its `bindings` take, the presence tests, then the roads of
// the calls among them (SourcesDecision::consumed, presence, bindings, named_variables, calls, index_binds).
PlannedVars DecideFilters(const ScopeContext &context, bool existence_test, const AstNode &root, PlannedVars vars,
                          std::vector<plan::PrimitiveBinding> bindings, plan::ScopeDecision &decided);
// What DecideFilters took, one line per decision: the variables at the filters, those the filters name, the
// presence tests, the bindings, then in the order of the tree the consumed conditions, the calls' roads and the
// indexed members' binds.
std::string PrintFilterDecisions(const AstNode &root, const plan::ScopeDecision &decided, const PlannedVars &vars);

} // namespace compile
} // namespace sovra

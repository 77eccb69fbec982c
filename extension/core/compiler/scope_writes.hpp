// The decisions on a query's scope that follow its frame (scope_decision.hpp), each reading those before it: how
// its negations and arms are written, what compiles of their own write beside them, how its counts count a
// variable and which of its keys may be absent, and the variables its grouping keys group.
#pragma once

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

} // namespace compile
} // namespace sovra

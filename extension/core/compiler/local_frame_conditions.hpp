// Where the conditions of the outermost query's negations and arms go, placed by the pass decide_scopes over
// each one's frame (LocalFrame): PlanLocalConditions over the enclosing query's variables as planned, not as
// any compile registered them.
#pragma once

#include "ast.hpp"
#include "bound_scopes.hpp"
#include "scope_decision.hpp"
#include "scope_nested.hpp"

#include <string>
#include <vector>

namespace sovra {
namespace compile {

// The conditions one negation's or arm's compile writes (`node`, written as `write`): its conjuncts written inside,
// or l and r of a "not (l == r)", that difference in `differs` (null otherwise).
std::vector<const AstNode *> LocalConditionParts(const AstNode &node, const plan::LocalVariables &local,
                                                 const plan::LocalWrite &write, const AstNode **differs);
// `base` (its plan, catalog, options and the nodes written apart) with the enclosing variables those `frame` was
// decided over (LocalFrame::around), each ranked by its place in `around_order`, the enclosing query's
// registration order.
ScopeContext AroundAsPlanned(const ScopeContext &base, const LocalFrame &frame,
                             const std::vector<std::string> &around_order);
// SourcesDecision::written_joins of the negation or arm `node` (`local`, written as `write`), its frame `planned`
// and its order planned into `ordered` (its registration and its parts' mentions): where each of its conditions
// goes, over `context` (AroundAsPlanned).
void DecideLocalFrameConditions(const ScopeContext &context, const AstNode &node, const plan::LocalVariables &local,
                                const plan::LocalWrite &write, const PlannedVars &planned,
                                plan::ScopeDecision &ordered);

} // namespace compile
} // namespace sovra

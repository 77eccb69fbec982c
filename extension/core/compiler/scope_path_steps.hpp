// The steps a query's walks are read at and the index places of the members its parts read, decided over the parts
// in the order its compile writes them, once its aggregates apart are decided: free functions over the scope's
// context (GroupScope, as QueryCompiler::AggregatesScope gives it) and the decision so far.
#pragma once

#include "ast.hpp"
#include "scope_aggregates.hpp"
#include "scope_groups.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

// The whole number `text` (of `at`) names, or a refusal naming `what`.
int64_t ReadCount(const AstNode &at, const std::string &text, const std::string &what);

// The calls among `aggregate`'s own filters that bind a value for its rows, over the variables as registered: a
// variable is bound before when an enclosing compile registered it, or this one did but not as a value variable,
// or bound it.
std::vector<const AstNode *> RegisteredOwnValueCalls(const GroupScope &groups, const plan::ScopeDecision &decided,
                                                     const AstNode &aggregate);
// The candidate readings of walks ([1,node_id,<alias>,...]) in `node`, in the order its writers write them, into
// `out`; the indexed members and weighted calls among them into `members` (when given), each member after its index
// trees. The compile's variables as planned (`planned`), or as registered (null).
void PathReadingsOf(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &node,
                    const PlannedVars *planned, std::vector<const AstNode *> &out,
                    std::vector<const AstNode *> *members = nullptr);
// SourcesDecision::index_binds and index_places of the indexed members among `written` (indexed members and weighted
// calls, in the order the compile writes them; a walk's node at a step is none) that no decided equality holds: a
// value variable in an index place binds there when it is the compile's own and nothing bound it before (a binding,
// a call or a member written before). An equality's member written after a member that bound one of its variables
// compares with it. Then SourcesDecision::bound_values again.
void DecideIndexPlaces(const GroupScope &groups, const std::vector<const AstNode *> &written, const PlannedVars *planned,
                       plan::ScopeDecision &decided);
// The readings of walks among `parts`, which the compile writes in that order, into SourcesDecision::path_steps (of
// the compile whose walk it is: GroupScope::enclosing_walk), after the index places of the members among them:
// refused when a walk is read at two steps, or when a walk an enclosing query walks is read by an embedded query.
void DecidePathSteps(const GroupScope &groups, const std::vector<const AstNode *> &parts, const PlannedVars *planned,
                     plan::ScopeDecision &decided);
// The walks' steps of the query's own parts (`walked`, PathStepPartsOf), its variables as planned at the filters
// (`vars`): DecidePathSteps over them, a walk whose first reading is among the parts written last marked late.
void DecideWalkSteps(const GroupScope &groups, const PathStepParts &walked, const PlannedVars &vars,
                     plan::ScopeDecision &decided);
// The walks' steps with their readings in the order of the tree, the index places in the order they are written
// with the variables each binds, the indexed equalities' binds, then the bound values.
std::string PrintWalkSteps(const AstNode &root, const plan::ScopeDecision &decided);

} // namespace compile
} // namespace sovra

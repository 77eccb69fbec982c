// The pass decide_scopes' decisions on the outermost query's aggregates (DecideOutermostAggregates), taken once the
// owners of its member reads are decided, in the order its compile took them, and their print.
#pragma once

#include "ast.hpp"
#include "scope_aggregates.hpp"
#include "scope_decision.hpp"
#include "scope_path_steps.hpp"

#include <map>
#include <string>

namespace sovra {
namespace compile {

// Into `out.decided`, over the pass's context `scope` (the scopes' deferred variables and the optional rows apart as
// they stand once the read owners are decided): the rows each aggregate takes, the reading totals and the aggregates
// apart; then the walks' steps and the index places of the members the parts read (DecideWalkSteps); then what the
// aggregates' own rows read, the late parts' mentions and the items' reads, how the statement takes each aggregate
// call and where the joins of the member reads land.
void DecideOutermostAggregates(const ScopeContext &scope, const AstNode &root, OutermostScope &out);

// The views the decision's apart query takes of it and of the statement's scalar aggregates (ApartQueryOf), pointed at
// `decided` and `scalar_aggregates`: for a decision moved from where it was taken.
void KeepApartQueryWith(plan::ScopeDecision &decided,
                        const std::map<const AstNode *, plan::ScalarAggregate> &scalar_aggregates);

// What DecideOutermostAggregates decides, one line each: the aggregates' rows and writings
// (PrintAggregateDecisions), the reading totals and the aggregates apart, the walks' steps and index places, the
// mentions and reads, the member landings, then the parts whose member reads land their joins in their order.
std::string PrintOutermostAggregates(const AstNode &root, const plan::ScopeDecision &decided);

} // namespace compile
} // namespace sovra

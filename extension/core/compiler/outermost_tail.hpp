// The pass decide_scopes' last decisions over the outermost query (DecideOutermostTail): its groups, the order its
// variables are registered in, the layout of its rows and the clauses and values its groups take, in the order its
// compile took them, and their print.
#pragma once

#include "ast.hpp"
#include "rows_layout.hpp"
#include "scope_decision.hpp"
#include "scope_registration.hpp"

#include <optional>
#include <string>

namespace sovra {
namespace compile {

// Into `out`, over the pass's context `scope` once the aggregates and the negations' and arms' frames are decided:
// the items of the groups, the grouping keys and eager_aggregation; then the registration order (its conditions
// written of their own into `out.registration_joins`) and the layout of the rows (`out.rows_layout`); then each
// condition's clause, the values, window values and correlated keys the groups take and the nested aggregates.
void DecideOutermostTail(const ScopeContext &scope, const AstNode &root, OutermostScope &out);

// A layout of the outermost query's rows as the statement keeps it (Shared::rows_layouts): plan::PrintRowsLayout, or
// "declined: <why>".
std::string PrintLaidOutRows(const std::optional<plan::RowsLayout> &layout, const std::string &declined);

// What DecideOutermostTail decides, one line each: the groups and clauses (PrintGroupDecisions), the eager groups,
// the reading totals, the registration order (PrintRegistration) with the conditions written of their own
// (`written`) and `layout` (PrintLaidOutRows).
std::string PrintOutermostTail(const AstNode &root, const plan::ScopeDecision &decided,
                               const PlannedWrittenJoins &written, const std::string &layout);

} // namespace compile
} // namespace sovra

// A relationship of many targets among a window's own filters (row_aggregates): the test of a pair of the
// row's variables, in the call form (c.knows(h)) or the comparison form (c.knows == h).
#pragma once

#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"

#include <set>
#include <vector>

namespace sovra {
namespace plan {

// The comparisons among the where(...) filters of the aggregate `call` in `scope` that read a relationship's
// many targets of one variable of the row and compare them with another (c.knows == h, h == c.knows). Read as
// a member, the relationship would join its pairs into the query's rows, repeating each row once per target
// and dropping the rows without one; it states what the call c.knows(h) states.
std::vector<const AstNode *> PairComparisons(const AstNode &call, const BoundPlan &plan, int scope);

// Each comparison of `comparisons` (PairComparisons) becomes the call it states, in place.
void WriteAsCalls(const std::vector<const AstNode *> &comparisons);

} // namespace plan
} // namespace sovra

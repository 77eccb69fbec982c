// What a condition on an aggregate reads of each row of its query (row_aggregates): the values a window's
// filters may compare, and the calls among them that compare two values of the row.
#pragma once

#include "ast.hpp"
#include "bound_plan.hpp"

#include <set>

namespace sovra {
namespace plan {

// The calls the plan of `scope` tests where they join nothing, each between two variables of that scope: those
// through a key column of the source (c.head(h) among an aggregate's own filters compares c.head with h, as
// c.head == h does) and those through a bridge (c.knows(h) holds where the pair is stored). Each reads values
// of the row alone.
std::set<const AstNode *> RowTests(const BoundPlan &plan, int scope);

// Whether `node` reads only values of each row as they stand (its variables' own columns, constants, the
// comparisons, arithmetic and scalar functions over them, and the calls of `row_tests`): no traversal, other
// relationship call, embedded query, aggregate, window or value it would bind.
bool ValuesOfTheRow(const AstNode &node, const std::set<const AstNode *> &row_tests);

} // namespace plan
} // namespace sovra

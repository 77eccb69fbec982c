// What a condition on an aggregate reads of each row of its query (row_aggregates): the values a window's
// filters may compare, and the calls among them that compare two values of the row; and the calls through a
// key column that join two variables of a query's rows, each an equality of that column with a key.
#pragma once

#include "ast.hpp"
#include "bound_plan.hpp"

#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

// The calls the plan of `scope` tests where they join nothing, each between two variables of that scope: those
// through a key column of the source (c.head(h) among an aggregate's own filters compares c.head with h, as
// c.head == h does) and those through a bridge (c.knows(h) holds where the pair is stored). Each reads values
// of the row alone.
std::set<const AstNode *> RowTests(const BoundPlan &plan, int scope);

// Whether `node` reads only values of each row as they stand (its variables' own columns, constants, the
// comparisons, arithmetic and scalar functions over them, the calls of `row_tests`, and a membership of such a
// value in a query that reads nothing of the row): no traversal, other relationship call, other embedded query,
// aggregate, window or value it would bind.
bool ValuesOfTheRow(const AstNode &node, const std::set<const AstNode *> &row_tests);
// The queries under `node` that such a membership tests values in (o in <query>), which read nothing of the row.
std::set<const AstNode *> FixedValueSets(const AstNode &node);
// Whether `node` holds an embedded query or set operation other than those (FixedValueSets).
bool HoldsQueryBesideFixedSets(const AstNode &node);

// The calls among the top-level filters of `query` (a query node the plan binds; none for another) that join two distinct variables of its rows through a key
// column of the source, both required (c.head(h) equates c.head with h's key, as c.head == h does), in the
// plan's order: not a call under a negation, an arm or an aggregate (a test), an optional one, one through a
// bridge or the target's key column, or a weighted call.
std::vector<const Join *> KeyCallJoins(const BoundPlan &plan, const AstNode &query);
// The same joins stated as an equality, s.member == t (either way round) among the top-level filters, both
// variables the query's own concepts and neither optional (origin EQUALITY); or as `origin` states them.
std::vector<const Join *> KeyColumnJoins(const BoundPlan &plan, const AstNode &query, JoinOrigin origin);

// The variable `alias` names in the scope of `query` (a query node the plan binds), or null.
const Variable *BoundIn(const BoundPlan &plan, const AstNode &query, const std::string &alias);

// Whether `alias` is bound in a scope around `query` (a query node the plan binds): a variable of an
// enclosing query, or of the negation, arm or count it stands in.
bool BoundAround(const BoundPlan &plan, const AstNode &query, const std::string &alias);

} // namespace plan
} // namespace sovra

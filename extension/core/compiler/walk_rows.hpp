// What a query's rows hold of the path walks among its sources, as the decisions on its aggregates read them
// (row_aggregates): a walk's node at one step, and the ends a walk binds to each row.
#pragma once

#include "ast.hpp"

#include <map>
#include <set>
#include <string>

namespace sovra {
namespace plan {

// Whether `node` reads one value of its variable at one step or index, as a column read with the step for
// its one child: a walk's node at a step ([1,node_id,p,[5,,1]], p.nodes(1)), a member at an index
// ([1,rating,p,[5,,2020]]). A group of such a key holds that value alone, not its variable (p.path_id is a
// value of each walk of the node's group).
bool ReadsAtOneStep(const AstNode &node);

// Leaves out of `own` (an aggregate's own variables) the ends of each walk of `walk_ends` (walk alias, the
// variables it binds) that the query's rows keep: read outside the aggregates (`elsewhere`) or by the
// aggregate's per() keys (`keys`). Each row holds one walk, so its ends are the row's own:
// `count(b).per(p.nodes(1))` beside `u.id` counts the walks at the node, not the ends reached from each u.
void DropKeptWalkEnds(std::set<std::string> &own, const std::map<std::string, std::set<std::string>> &walk_ends,
                      const std::set<std::string> &elsewhere, const std::set<std::string> &keys);

} // namespace plan
} // namespace sovra

// How a rollup's query ranges over its variables, read from its bound plan: which variables are rows of their
// own, which a path reaches, and which of their paths and members may reach many targets. The decision to
// write a rollup's levels apart (RollupLevelsApart) asks these.
#pragma once

#include "ast.hpp"
#include "bound_plan.hpp"

#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

// The variable the plan binds for `source`, a source of `query` (a query node the plan binds), in the query's
// scope or a negation, arm or count within it; null for another source.
const Variable *SourceVariable(const BoundPlan &plan, const AstNode &query, const AstNode &source);

// The scope the plan binds for the query node `query` (none for a query it does not hold).
const Scope *ScopeOfQuery(const BoundPlan &plan, const AstNode &query);

// The variables of `query` (a query node the plan binds), one per source in the order of its sources: each bound
// in the query's scope or a negation, arm or count within it (a source bound in several, once).
std::vector<const Variable *> QueryVariables(const BoundPlan &plan, const AstNode &query);

// The aggregates over the rows of `query` (a query node the plan binds): those the plan binds in its scope or a
// negation, arm or count within it, and in no other aggregate (count(x).where(sum(...) > 1) is one); an embedded
// query's are its own. In the order the binder met them.
std::vector<const Aggregate *> QueryAggregates(const BoundPlan &plan, const AstNode &query);

// Those of them standing in the part `clause` of the query (its PROJECTIONS, FILTERS, GROUPING or OPTIONS).
std::vector<const Aggregate *> QueryAggregatesIn(const BoundPlan &plan, const AstNode &query, NodeCode clause);

// The calls of every aggregate the plan binds over the rows of `query`, those standing in another aggregate
// (its argument, its filters) too: each node of the query's tree that is an aggregate call of its own rows.
std::set<const AstNode *> QueryAggregateCalls(const BoundPlan &plan, const AstNode &query);

// The join of the path that reaches `variable` from another variable of its scope ([0,x,C,[1,member,o]]), or
// null where no path reaches it (or the plan could bind none: an unknown member).
const Join *PathInto(const BoundPlan &plan, const Variable &variable);

// Whether `variable` ranges over rows of its own, required: not optional, no walk's rows, no path reaches it.
bool OwnRequiredRows(const BoundPlan &plan, const Variable &variable);

// Whether the path that reaches `variable` may reach many targets for each row it steps from: anything but a
// key column of the row it steps from (a path the plan could bind no join for is taken as such).
bool PathReachesMany(const BoundPlan &plan, const Variable &variable);

// Whether a member read of this reach (Mention::reach) may reach many targets for each row it is read on: a
// relationship through the target's key column, a bridge or a value bridge. A key field, a property or a key
// column of the row is one value of it.
bool MemberReachesMany(MemberReach reach);

} // namespace plan
} // namespace sovra

// How a rollup's query ranges over its variables, as its plan binds them (see rollup_levels.hpp).
#include "rollup_levels.hpp"

namespace sovra {
namespace plan {

namespace {

// Whether `scope` is `query_scope` or a negation, arm or count within it: its variables range with the
// query's rows.
bool WithinQuery(const BoundPlan &plan, int scope, int query_scope) {
	// An unbound query arrives as -1, which no scope in the climb equals, so the result is false
	// and the callers' lists come out empty.
	while (scope >= 0 && scope != query_scope) {
		const Scope &at = plan.scopes[scope];
		// The climb passes through these three kinds only. From an EXISTS inside an ARM inside the
		// query it takes two steps and answers true; any other kind on the way, such as an
		// embedded query's scope, answers false.
		if (at.kind != ScopeKind::EXISTS && at.kind != ScopeKind::NOT && at.kind != ScopeKind::ARM) {
			return false;
		}
		scope = at.parent;
	}
	return scope >= 0;
}

// The scope the plan binds for the query node `query`, or -1.
int QueryScope(const BoundPlan &plan, const AstNode &query) {
	int query_scope = -1;
	for (auto &scope : plan.scopes) {
		// A SET scope on the same node is passed over. If several others match, the last one wins.
		if (scope.node == &query && scope.kind != ScopeKind::SET) {
			query_scope = scope.id;
		}
	}
	return query_scope;
}

} // namespace

const Scope *ScopeOfQuery(const BoundPlan &plan, const AstNode &query) {
	int query_scope = QueryScope(plan, query);
	// The id doubles as the index into `plan.scopes`, and the pointer is valid only while that
	// vector is left unchanged.
	return query_scope < 0 ? nullptr : &plan.scopes[query_scope];
}

std::vector<const Variable *> QueryVariables(const BoundPlan &plan, const AstNode &query) {
	std::vector<const Variable *> out;
	std::set<const AstNode *> seen;
	int query_scope = QueryScope(plan, query);
	for (auto &variable : plan.variables) {
		// The insert must stay last: tried earlier, a binding outside the query would mark the
		// node as seen and hide a later one inside it.
		if (variable.node && WithinQuery(plan, variable.scope, query_scope) && seen.insert(variable.node).second) {
			out.push_back(&variable);
		}
	}
	return out;
}

std::vector<const Aggregate *> QueryAggregates(const BoundPlan &plan, const AstNode &query) {
	std::vector<const Aggregate *> out;
	int query_scope = QueryScope(plan, query);
	for (auto &aggregate : plan.aggregates) {
		if (!aggregate.within && WithinQuery(plan, aggregate.scope, query_scope)) {
			out.push_back(&aggregate);
		}
	}
	return out;
}

std::vector<const Aggregate *> QueryAggregatesIn(const BoundPlan &plan, const AstNode &query, NodeCode clause) {
	std::vector<const Aggregate *> out;
	for (const Aggregate *aggregate : QueryAggregates(plan, query)) {
		if (aggregate->clause && aggregate->clause->Is(clause)) {
			out.push_back(aggregate);
		}
	}
	return out;
}

std::set<const AstNode *> QueryAggregateCalls(const BoundPlan &plan, const AstNode &query) {
	std::set<const AstNode *> out;
	int query_scope = QueryScope(plan, query);
	for (auto &aggregate : plan.aggregates) {
		// `within` is not tested here, unlike in QueryAggregates, so nested calls are included.
		if (WithinQuery(plan, aggregate.scope, query_scope)) {
			out.insert(aggregate.node);
		}
	}
	return out;
}

const Variable *SourceVariable(const BoundPlan &plan, const AstNode &query, const AstNode &source) {
	int query_scope = QueryScope(plan, query);
	for (auto &variable : plan.variables) {
		// Sources match by node address, so a copy of the tree finds nothing.
		if (variable.node == &source && WithinQuery(plan, variable.scope, query_scope)) {
			return &variable;
		}
	}
	return nullptr;
}

const Join *PathInto(const BoundPlan &plan, const Variable &variable) {
	for (auto &join : plan.joins) {
		if (join.origin == JoinOrigin::PATH && join.scope == variable.scope && join.Reached() == variable.alias) {
			return &join;
		}
	}
	return nullptr;
}

bool OwnRequiredRows(const BoundPlan &plan, const Variable &variable) {
	return !variable.optional && variable.source != SourceKind::TRAVERSAL && !PathInto(plan, variable);
}

bool PathReachesMany(const BoundPlan &plan, const Variable &variable) {
	const Join *join = PathInto(plan, variable);
	// A variable that no path reaches also gives true, so ask this only of path targets, as
	// RollupLevelsApart does with the kept paths.
	return !join || join->keys != JoinKeys::FK;
}

bool MemberReachesMany(MemberReach reach) {
	return reach == MemberReach::MANY;
}

} // namespace plan
} // namespace sovra

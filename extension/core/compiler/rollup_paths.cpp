// The paths and members of a rollup's aggregates that keep the rows reaching nothing (see RollupKeptPaths), and
// whether its levels are written apart (RollupLevelsApart), read from its bound plan.
#include "ast.hpp"
#include "bound_scopes.hpp"
#include "plan_passes.hpp"
#include "rollup_levels.hpp"

#include <algorithm>
#include <map>

namespace sovra {
namespace plan {

namespace {

// The members read on a variable ([1,m,owner]) under `node`, outside the subtrees of `skip`, its embedded
// queries and set operations.
void MemberReads(const AstNode &node, const std::set<const AstNode *> &skip,
                 std::set<std::pair<std::string, std::string>> &out) {
	if (skip.count(&node) || node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return;
	}
	if (node.Is(NodeCode::COLUMN) && !node.value.empty()) {
		out.insert({node.value, node.name});
	}
	for (auto &child : node.children) {
		MemberReads(*child, skip, out);
	}
}

// Whether `query` groups its rows by rollup(...) keys.
bool IsRollup(const AstNode &query) {
	const AstNode *grouping = query.FindChild(NodeCode::GROUPING);
	return grouping && grouping->name == "rollup";
}

// What `query` (bound as `plan`) names outside its sources and the aggregates over its rows, and what those
// aggregates name.
void NamedOutsideAndInside(const BoundPlan &plan, const AstNode &query, std::set<std::string> &outside,
                           std::set<std::string> &inside) {
	if (const Scope *scope = ScopeOfQuery(plan, query)) {
		outside = scope->named_outside_aggregates;
	}
	for (const Aggregate *aggregate : QueryAggregates(plan, query)) {
		inside.insert(aggregate->names.begin(), aggregate->names.end());
	}
}

} // namespace

std::set<std::pair<std::string, std::string>> RollupKeptMembers(const BoundPlan &plan, const AstNode &query) {
	std::set<std::pair<std::string, std::string>> kept;
	if (!IsRollup(query)) {
		return kept;
	}
	std::set<const AstNode *> aggregates;
	std::set<std::pair<std::string, std::string>> inside, outside;
	for (const Aggregate *aggregate : QueryAggregates(plan, query)) {
		aggregates.insert(aggregate->node);
		MemberReads(*aggregate->node, {}, inside);
	}
	for (auto &child : query.children) {
		MemberReads(*child, aggregates, outside);
	}
	// Read on a required variable of the query's own rows (no path's target, no walk's): joined to them, a row
	// without targets would leave every group holding it, the rollup's totals too (count(c.staff) counts 0).
	std::vector<const Variable *> variables = QueryVariables(plan, query);
	for (auto &read : inside) {
		bool own_variable = std::any_of(variables.begin(), variables.end(), [&](const Variable *variable) {
			return variable->alias == read.first && OwnRequiredRows(plan, *variable);
		});
		if (own_variable && !outside.count(read)) {
			kept.insert(read);
		}
	}
	return kept;
}

std::set<std::string> RollupKeptPaths(const BoundPlan &plan, const AstNode &query) {
	std::set<std::string> kept;
	if (!IsRollup(query)) {
		return kept;
	}
	// What the query names outside its aggregates, and what they name.
	std::set<std::string> outside, inside;
	NamedOutsideAndInside(plan, query, outside, inside);
	// Each variable and the variable its path steps from (none for a variable of its own rows).
	std::vector<const Variable *> variables = QueryVariables(plan, query);
	std::map<std::string, std::string> owner_of;
	std::set<std::string> optional, required_owners;
	for (const Variable *variable : variables) {
		if (variable->optional) {
			optional.insert(variable->alias);
		}
		if (variable->path_from) {
			owner_of[variable->alias] = *variable->path_from;
		} else {
			// a walk, a source of other rows: left as it stands
			required_owners.insert(variable->source_names.begin(), variable->source_names.end());
		}
	}
	// A path that only aggregates read, from a variable of the query's rows or from such a path (c.head of
	// c.head.mentor.name): joined to those rows, a row reaching nothing would leave every group holding it, the
	// rollup's totals too.
	for (auto &path : owner_of) {
		if (!outside.count(path.first) && !optional.count(path.first) && !required_owners.count(path.first) &&
		    (inside.count(path.first) || std::any_of(owner_of.begin(), owner_of.end(), [&](const auto &other) {
			     return other.second == path.first;
		     }))) {
			kept.insert(path.first);
		}
	}
	for (bool dropped = true; dropped;) {
		dropped = false;
		for (auto &path : owner_of) {
			const std::string &owner = path.second;
			// Its owner a variable of the query's own (an optional one's paths keep their rows already), or a
			// path kept; and every path from it kept too, or it would be read where it is missing.
			bool own_owner = kept.count(owner) || (owner_of.count(owner) == 0 && !optional.count(owner) &&
			                                        std::any_of(variables.begin(), variables.end(),
			                                                    [&](const Variable *v) { return v->alias == owner; }));
			bool leads_elsewhere = std::any_of(owner_of.begin(), owner_of.end(), [&](const auto &other) {
				return other.second == path.first && !kept.count(other.first);
			});
			if (kept.count(path.first) && (!own_owner || leads_elsewhere)) {
				kept.erase(path.first);
				dropped = true;
			}
		}
	}
	return kept;
}

bool RollupLevelsApart(const BoundPlan &plan, const AstNode &query) {
	std::vector<const Aggregate *> aggregates = QueryAggregates(plan, query);
	if (!IsRollup(query) || aggregates.empty()) {
		return false;
	}
	std::set<std::string> outside, inside;
	NamedOutsideAndInside(plan, query, outside, inside);
	std::map<std::string, const Variable *> bound;
	for (const Variable *variable : QueryVariables(plan, query)) {
		bound.emplace(variable->alias, variable);
	}
	// A required variable of rows of its own that only aggregates name (count(h).where(c.head(h))): joined to
	// the query's rows it would repeat them for each of its rows, and leave no group where it has none.
	for (auto &variable : bound) {
		if (OwnRequiredRows(plan, *variable.second) && inside.count(variable.first) && !outside.count(variable.first)) {
			return true;
		}
	}
	// The members and paths kept that may reach many targets: an aggregate beside them that reads other ones,
	// or none (count(c) beside count(c.staff)), would range over the rows repeated for each target.
	std::set<std::string> many;
	for (auto &member : RollupKeptMembers(plan, query)) {
		auto variable = bound.find(member.first);
		if (variable != bound.end() && MemberReachesMany(*variable->second, member.second)) {
			many.insert(member.first + "." + member.second);
		}
	}
	for (auto &path : RollupKeptPaths(plan, query)) {
		auto variable = bound.find(path);
		if (variable != bound.end() && PathReachesMany(plan, *variable->second)) {
			many.insert(path);
		}
	}
	if (many.empty()) {
		return false;
	}
	std::set<std::set<std::string>> reads;
	for (const Aggregate *aggregate : aggregates) {
		std::set<std::pair<std::string, std::string>> members;
		std::set<std::string> read;
		MemberReads(*aggregate->node, {}, members);
		for (auto &member : members) {
			if (many.count(member.first + "." + member.second)) {
				read.insert(member.first + "." + member.second);
			}
		}
		for (auto &alias : aggregate->names) {
			if (many.count(alias)) {
				read.insert(alias);
			}
		}
		reads.insert(read);
	}
	return reads.size() > 1;
}

} // namespace plan
} // namespace sovra

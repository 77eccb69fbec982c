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

// Whether the plan binds `query` as a query grouped by rollup(...) keys.
bool IsRollup(const BoundPlan &plan, const AstNode &query) {
	const Scope *scope = ScopeOfQuery(plan, query);
	return scope && scope->grouping == GroupingKind::ROLLUP;
}

// The members read on the variables of `query` itself (no query it embeds), as the plan's mentions record them:
// those standing in an aggregate over its rows, by that aggregate's call, and the others (its sources' paths too).
struct QueryMemberReads {
	std::map<const AstNode *, std::vector<const Mention *>> in_total;
	std::vector<const Mention *> outside;
};

QueryMemberReads MemberReadsOf(const BoundPlan &plan, const AstNode &query) {
	QueryMemberReads reads;
	std::set<const AstNode *> totals;
	for (const Aggregate *aggregate : QueryAggregates(plan, query)) {
		totals.insert(aggregate->node);
	}
	for (const Mention &mention : plan.mentions) {
		if (mention.kind != MentionKind::MEMBER || mention.query != &query) {
			continue;
		}
		if (mention.total && totals.count(mention.total)) {
			reads.in_total[mention.total].push_back(&mention);
		} else {
			reads.outside.push_back(&mention);
		}
	}
	return reads;
}

using MemberKey = std::pair<std::string, std::string>;  // (owner alias, member)

// The members of `query` (bound as `plan`, its member reads `reads`) that only its aggregates read, on a required
// variable of its own rows, each with what it reaches.
std::map<MemberKey, MemberReach> KeptMemberReads(const BoundPlan &plan, const AstNode &query,
                                                 const QueryMemberReads &reads) {
	std::map<MemberKey, MemberReach> kept;
	if (!IsRollup(plan, query)) {
		return kept;
	}
	std::set<MemberKey> outside;
	for (const Mention *read : reads.outside) {
		outside.insert({read->alias, read->member});
	}
	// Read on a required variable of the query's own rows (no path's target, no walk's): joined to them, a row
	// without targets would leave every group holding it, the rollup's totals too (count(c.staff) counts 0).
	std::vector<const Variable *> variables = QueryVariables(plan, query);
	for (auto &total : reads.in_total) {
		for (const Mention *read : total.second) {
			bool own_variable = std::any_of(variables.begin(), variables.end(), [&](const Variable *variable) {
				return variable->alias == read->alias && OwnRequiredRows(plan, *variable);
			});
			if (own_variable && !outside.count({read->alias, read->member})) {
				kept.emplace(MemberKey {read->alias, read->member}, read->reach);
			}
		}
	}
	return kept;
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
	for (auto &member : KeptMemberReads(plan, query, MemberReadsOf(plan, query))) {
		kept.insert(member.first);
	}
	return kept;
}

std::set<std::string> RollupKeptPaths(const BoundPlan &plan, const AstNode &query) {
	std::set<std::string> kept;
	if (!IsRollup(plan, query)) {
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
	if (!IsRollup(plan, query) || aggregates.empty()) {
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
	// or none (count(c) beside count(c.staff)), would range over the rows repeated for each target. A property
	// or a key column of the rows is one value of each row: its totals range over the rows as they are.
	QueryMemberReads reads = MemberReadsOf(plan, query);
	std::set<std::string> many;
	for (auto &member : KeptMemberReads(plan, query, reads)) {
		if (bound.count(member.first.first) && MemberReachesMany(member.second)) {
			many.insert(member.first.first + "." + member.first.second);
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
	std::set<std::set<std::string>> read_by;
	for (const Aggregate *aggregate : aggregates) {
		std::set<std::string> read;
		auto members = reads.in_total.find(aggregate->node);
		if (members != reads.in_total.end()) {
			for (const Mention *member : members->second) {
				if (many.count(member->alias + "." + member->member)) {
					read.insert(member->alias + "." + member->member);
				}
			}
		}
		for (auto &alias : aggregate->names) {
			if (many.count(alias)) {
				read.insert(alias);
			}
		}
		read_by.insert(read);
	}
	return read_by.size() > 1;
}

} // namespace plan
} // namespace sovra

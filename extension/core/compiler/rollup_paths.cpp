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

// The variable a path part of a source steps from ([1,m,owner] or [7,x,[1,m,owner]]), or null.
const AstNode *PathStep(const AstNode &part) {
	const AstNode *column = part.Is(NodeCode::ALIAS) && part.ChildCount() == 1 ? &part.Child(0) : &part;
	return column->Is(NodeCode::COLUMN) ? column : nullptr;
}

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

// The sources of a rollup `query` and the aggregate calls over its rows, as `plan` binds them (null when `query`
// is no rollup or has no sources).
const AstNode *RollupAggregates(const BoundPlan &plan, const AstNode &query, std::set<const AstNode *> &aggregates) {
	const AstNode *grouping = query.FindChild(NodeCode::GROUPING);
	const AstNode *sources = query.FindChild(NodeCode::SOURCES);
	if (!grouping || grouping->name != "rollup" || !sources) {
		return nullptr;
	}
	for (const Aggregate *aggregate : QueryAggregates(plan, query)) {
		aggregates.insert(aggregate->node);
	}
	return sources;
}

// The aliases `query` names outside its rollup's `aggregates` (its sources left out), and those they name.
void NamedOutsideAndInside(const AstNode &query, const std::set<const AstNode *> &aggregates,
                           std::set<std::string> &outside, std::set<std::string> &inside) {
	for (auto &child : query.children) {
		if (!child->Is(NodeCode::SOURCES)) {
			CollectAliasesOutside(*child, aggregates, outside);
		}
	}
	for (auto *aggregate : aggregates) {
		CollectAliases(*aggregate, inside);
	}
}

} // namespace

std::set<std::pair<std::string, std::string>> RollupKeptMembers(const BoundPlan &plan, const AstNode &query) {
	std::set<std::pair<std::string, std::string>> kept;
	std::set<const AstNode *> aggregates;
	const AstNode *sources = RollupAggregates(plan, query, aggregates);
	if (!sources) {
		return kept;
	}
	std::set<std::pair<std::string, std::string>> inside, outside;
	for (auto *aggregate : aggregates) {
		MemberReads(*aggregate, {}, inside);
	}
	for (auto &child : query.children) {
		MemberReads(*child, aggregates, outside);
	}
	// Read on a required variable of the query's own rows (no path's target, no walk's): joined to them, a row
	// without targets would leave every group holding it, the rollup's totals too (count(c.staff) counts 0).
	for (auto &read : inside) {
		bool own_variable = std::any_of(sources->children.begin(), sources->children.end(), [&](const AstNodePtr &s) {
			const Variable *variable = SourceVariable(plan, query, *s);
			return variable && variable->alias == read.first && OwnRequiredRows(plan, *variable);
		});
		if (own_variable && !outside.count(read)) {
			kept.insert(read);
		}
	}
	return kept;
}

std::set<std::string> RollupKeptPaths(const BoundPlan &plan, const AstNode &query) {
	std::set<std::string> kept;
	std::set<const AstNode *> aggregates;
	const AstNode *sources = RollupAggregates(plan, query, aggregates);
	if (!sources) {
		return kept;
	}
	// What the query names outside its aggregates, and what they name.
	std::set<std::string> outside, inside;
	NamedOutsideAndInside(query, aggregates, outside, inside);
	// Each source and the variable its path steps from (none for a source of its own rows).
	std::map<std::string, std::string> owner_of;
	std::set<std::string> optional, required_owners;
	for (auto &source : sources->children) {
		if (!source->Is(NodeCode::VARIABLE)) {
			continue;
		}
		if (source->HasMarker("optional")) {
			optional.insert(source->name);
		}
		const AstNode *step = nullptr;
		bool other_parts = false;
		for (auto &part : source->children) {
			const AstNode *column = PathStep(*part);
			step = column ? column : step;
			other_parts = other_parts || !(column || (part->Is(NodeCode::CONSTANT) && part->name == "optional"));
		}
		if (step && !other_parts) {
			owner_of[source->name] = step->value;
		} else {
			for (auto &part : source->children) {
				CollectAliases(*part, required_owners);  // a walk, a source of other rows: left as it stands
			}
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
			                                        std::any_of(sources->children.begin(), sources->children.end(),
			                                                    [&](const AstNodePtr &s) { return s->name == owner; }));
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
	std::set<const AstNode *> aggregates;
	const AstNode *sources = RollupAggregates(plan, query, aggregates);
	if (!sources || aggregates.empty()) {
		return false;
	}
	std::set<std::string> outside, inside;
	NamedOutsideAndInside(query, aggregates, outside, inside);
	std::map<std::string, const Variable *> bound;
	for (auto &source : sources->children) {
		if (const Variable *variable = SourceVariable(plan, query, *source)) {
			bound.emplace(variable->alias, variable);
		}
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
	for (auto *aggregate : aggregates) {
		std::set<std::pair<std::string, std::string>> members;
		std::set<std::string> aliases, read;
		MemberReads(*aggregate, {}, members);
		CollectAliases(*aggregate, aliases);
		for (auto &member : members) {
			if (many.count(member.first + "." + member.second)) {
				read.insert(member.first + "." + member.second);
			}
		}
		for (auto &alias : aliases) {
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

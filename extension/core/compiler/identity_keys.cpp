// A per() key naming a variable's identity field, read as the variable itself.
#include "plan_passes.hpp"

#include "bound_plan.hpp"
#include "tree_refusal.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

namespace {

// per(o.id), [1,id,o] with o a variable of the query whose concept is identified by the field id alone: the
// key [0,o,Order]; per(o.a, o.b), o's concept identified by the fields a and b: the one key
// [0,o,Order], where the first of them stood. Grouped by the fields, the groups are the variable's, but nothing
// else the rows read of o (or of what o reaches by its functional members, c.name of o.customer == c) is known
// to be one value per group; grouped by the variable, it is. True when a key changed.
bool KeysAsVariables(AstNode &grouping, const std::map<std::string, const Variable *> &variables) {
	bool changed = false;
	// Each variable's keys naming one of its identity fields, by variable, in order.
	std::map<std::string, std::vector<size_t>> fields;
	for (size_t i = 0; i < grouping.children.size(); ++i) {
		const AstNode &key = *grouping.children[i];
		if (key.Is(NodeCode::COLUMN) && key.children.empty() && !OwnedByBridge(key) && variables.count(key.value)) {
			fields[key.value].push_back(i);
		}
	}
	std::set<size_t> dropped;
	for (auto &entry : fields) {
		const Variable &var = *variables.at(entry.first);
		if (var.identity.empty()) {
			continue;
		}
		auto &columns = var.identity;
		std::set<std::string> named;
		std::vector<size_t> at;
		for (size_t i : entry.second) {
			const std::string &field = grouping.children[i]->name;
			if (var.IdentifiedBy(field)) {
				named.insert(field);
				at.push_back(i);
			}
		}
		// every identity field of the variable, or none of them stands for it
		if (at.empty() || named.size() != columns.size()) {
			continue;
		}
		// The one field is the variable wherever it stands; of several, the first to stand is, and the others
		// (and any repeat) leave.
		for (size_t n = 0; n < at.size(); ++n) {
			if (n == 0 || columns.size() == 1) {
				AstNodePtr variable = NewNode(NodeCode::VARIABLE, entry.first, var.node->value);
				variable->offset = grouping.children[at[n]]->offset;
				grouping.children[at[n]] = std::move(variable);
			} else {
				dropped.insert(at[n]);
			}
			changed = true;
		}
	}
	for (size_t i = grouping.children.size(); i-- > 0;) {
		if (dropped.count(i)) {
			grouping.children.erase(grouping.children.begin() + static_cast<long>(i));
		}
	}
	return changed;
}

// The grouping nodes of `node`'s aggregates and its own, outside the queries embedded in it; true when one
// changed.
bool RewriteGroupings(AstNode &node, const std::map<std::string, const Variable *> &variables, bool top) {
	if (!top && (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION))) {
		return false;  // its own sources name its variables
	}
	bool changed = false;
	if (node.Is(NodeCode::GROUPING) && node.name.empty()) {
		changed = KeysAsVariables(node, variables);  // a rollup's levels are its keys as written
	}
	for (auto &child : node.children) {
		changed = RewriteGroupings(*child, variables, false) || changed;
	}
	return changed;
}

// Whether any grouping of `node`'s aggregates or its own, outside the queries embedded in it, has a key naming a
// field of one of `aliases`.
bool NamesAField(const AstNode &node, const std::set<std::string> &aliases, bool top) {
	if (!top && (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION))) {
		return false;
	}
	if (node.Is(NodeCode::GROUPING) && node.name.empty()) {
		for (auto &key : node.children) {
			if (key->Is(NodeCode::COLUMN) && key->children.empty() && !OwnedByBridge(*key) &&
			    aliases.count(key->value)) {
				return true;
			}
		}
	}
	for (auto &child : node.children) {
		if (NamesAField(*child, aliases, false)) {
			return true;
		}
	}
	return false;
}

// A total marked to range over all the query's rows because its argument is no key as written (count(o) beside
// sum(o.amount).per(o.id), max(o.id) beside sum(o.amount).per(o)) is over each group when that argument is a
// variable the query's keys now hold, or one of that variable's identity fields: it is one value per group, as an
// argument that is a key is. True when a total changed.
bool TotalsOfKeysPerGroup(AstNode &node, const std::set<std::string> &keys,
                          const std::function<const Variable *(const std::string &)> &variable_of, bool top) {
	if (!top && (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION))) {
		return false;
	}
	if (node.Is(NodeCode::FUNCTION_CALL) && !node.children.empty() && node.HasMarker("sovra_scalar_agg") &&
	    !node.FindChild(NodeCode::GROUPING)) {
		const AstNode &argument = *node.children[0];
		bool of_key = false;
		if (argument.Is(NodeCode::VARIABLE) && argument.children.empty()) {
			of_key = keys.count(argument.name) > 0;
		} else if (argument.Is(NodeCode::COLUMN) && argument.children.empty() && !OwnedByBridge(argument) &&
		           keys.count(argument.value)) {
			const Variable *var = variable_of(argument.value);
			of_key = var && var->IdentifiedBy(argument.name);
		}
		if (of_key) {
			node.children.erase(std::remove_if(node.children.begin(), node.children.end(),
			                                   [](const AstNodePtr &child) {
				                                   return child->Is(NodeCode::CONSTANT) &&
				                                          child->name == "sovra_scalar_agg";
			                                   }),
			                    node.children.end());
			return true;
		}
	}
	bool changed = false;
	for (auto &child : node.children) {
		changed = TotalsOfKeysPerGroup(*child, keys, variable_of, false) || changed;
	}
	return changed;
}

} // namespace

std::optional<TreePlan> ApplyIdentityKeysKeepingPlan(AstNode &root, const CatalogSnapshot &catalog,
                                                     const CompileOptions &options, std::optional<TreePlan> held) {
	if (!PassEnabled(options, IDENTITY_KEYS)) {
		return held;
	}
	// The variables' identity fields as the binder records them, bound once for the tree as it stands (the plan
	// held for it, where one is), and only when a decision first needs them (a per() key naming a field of a
	// plain variable, a total of a key's field).
	bool held_given = held.has_value();
	std::optional<TreePlan> tree = std::move(held);
	if (!tree) {
		tree.emplace(root, catalog);
	}
	bool asked = false;
	bool unbound = false;
	bool changed = false;
	auto bound = [&]() -> const BoundPlan * {
		if (!unbound) {
			try {
				const BoundPlan &plan = tree->Bound();
				asked = true;
				return &plan;
			} catch (const CompileError &) {
				unbound = true;  // the compile refuses the source that cannot be bound; the keys stay as written
			}
		}
		return nullptr;
	};
	ForEachQuery(root, [&](AstNode &query) {
		const AstNode *sources = query.FindChild(NodeCode::SOURCES);
		if (!query.Is(NodeCode::QUERY) || !sources) {
			return;
		}
		// a plain variable: one reached by a path or a walk is keyed otherwise
		std::map<std::string, const AstNode *> plain;
		for (auto &source : sources->children) {
			if (source->Is(NodeCode::VARIABLE) && source->children.empty()) {
				plain[source->name] = source.get();
			}
		}
		auto variable_of = [&](const std::string &alias) -> const Variable * {
			auto found = plain.find(alias);
			const BoundPlan *p = found == plain.end() ? nullptr : bound();
			const Variable *var = p ? p->OfSource(*found->second) : nullptr;
			return var && !var->identity.empty() ? var : nullptr;
		};
		std::set<std::string> aliases;
		for (auto &entry : plain) {
			aliases.insert(entry.first);
		}
		if (!aliases.empty() && NamesAField(query, aliases, true)) {
			std::map<std::string, const Variable *> variables;
			for (auto &alias : aliases) {
				if (const Variable *var = variable_of(alias)) {
					variables[alias] = var;
				}
			}
			if (!variables.empty()) {
				changed = RewriteGroupings(query, variables, true) || changed;
			}
		}
		// The query's own keys: those of its aggregates' per() that its totals without per() are told apart by.
		std::set<std::string> keys;
		const AstNode *grouping = query.FindChild(NodeCode::GROUPING);
		for (size_t i = 0; grouping && grouping->name.empty() && i < grouping->children.size(); ++i) {
			const AstNode &key = *grouping->children[i];
			auto found = plain.find(key.name);
			if (key.Is(NodeCode::VARIABLE) && key.children.empty() && found != plain.end() &&
			    catalog.FindConcept(found->second->value)) {
				keys.insert(key.name);
			}
		}
		if (!keys.empty()) {
			changed = TotalsOfKeysPerGroup(query, keys, variable_of, true) || changed;
		}
	});
	// The plan points at the tree's nodes: it is the tree's only where no key or total changed, and handed on
	// only where it was bound (or held) for it.
	if (changed || (!asked && !held_given)) {
		return std::nullopt;
	}
	return tree;
}

void ApplyIdentityKeys(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	ApplyIdentityKeysKeepingPlan(root, catalog, options, std::nullopt);
}

} // namespace plan
} // namespace sovra

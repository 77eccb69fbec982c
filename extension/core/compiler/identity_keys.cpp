// A per() key naming a variable's identity field, read as the variable itself.
#include "plan_passes.hpp"

#include "bound_plan.hpp"
#include "tree_refusal.hpp"

#include <algorithm>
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
// to be one value per group; grouped by the variable, it is.
void KeysAsVariables(AstNode &grouping, const std::map<std::string, const Variable *> &variables) {
	// Each variable's keys naming one of its identity fields, by variable, in order.
	std::map<std::string, std::vector<size_t>> fields;
	for (size_t i = 0; i < grouping.children.size(); ++i) {
		const AstNode &key = *grouping.children[i];
		if (key.Is(NodeCode::COLUMN) && key.children.empty() && variables.count(key.value)) {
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
		}
	}
	for (size_t i = grouping.children.size(); i-- > 0;) {
		if (dropped.count(i)) {
			grouping.children.erase(grouping.children.begin() + static_cast<long>(i));
		}
	}
}

// The grouping nodes of `node`'s aggregates and its own, outside the queries embedded in it.
void RewriteGroupings(AstNode &node, const std::map<std::string, const Variable *> &variables, bool top) {
	if (!top && (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION))) {
		return;  // its own sources name its variables
	}
	if (node.Is(NodeCode::GROUPING) && node.name.empty()) {
		KeysAsVariables(node, variables);  // a rollup's levels are its keys as written
	}
	for (auto &child : node.children) {
		RewriteGroupings(*child, variables, false);
	}
}

// Whether any grouping of `node`'s aggregates or its own, outside the queries embedded in it, has a key naming a
// field of one of `aliases`.
bool NamesAField(const AstNode &node, const std::set<std::string> &aliases, bool top) {
	if (!top && (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION))) {
		return false;
	}
	if (node.Is(NodeCode::GROUPING) && node.name.empty()) {
		for (auto &key : node.children) {
			if (key->Is(NodeCode::COLUMN) && key->children.empty() && aliases.count(key->value)) {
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

} // namespace

void ApplyIdentityKeys(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	if (!PassEnabled(options, IDENTITY_KEYS)) {
		return;
	}
	// The variables' identity fields as the binder records them, bound once for the tree as it stands, and only
	// for a tree whose groupings name a field of a plain variable (a per() key of its own columns).
	std::optional<BoundPlan> plan;
	bool unbound = false;
	ForEachQuery(root, [&](AstNode &query) {
		const AstNode *sources = query.FindChild(NodeCode::SOURCES);
		if (unbound || !query.Is(NodeCode::QUERY) || !sources) {
			return;
		}
		// a plain variable: one reached by a path or a walk is keyed otherwise
		std::set<std::string> plain;
		for (auto &source : sources->children) {
			if (source->Is(NodeCode::VARIABLE) && source->children.empty()) {
				plain.insert(source->name);
			}
		}
		if (plain.empty() || !NamesAField(query, plain, true)) {
			return;
		}
		if (!plan) {
			try {
				plan = Bind(root, catalog);
			} catch (const CompileError &) {
				unbound = true;  // the compile refuses the source that cannot be bound; the keys stay as written
				return;
			}
		}
		std::map<std::string, const Variable *> variables;
		for (auto &source : sources->children) {
			const Variable *var = plain.count(source->name) ? plan->OfSource(*source) : nullptr;
			if (var && !var->identity.empty()) {
				variables[source->name] = var;
			}
		}
		if (!variables.empty()) {
			RewriteGroupings(query, variables, true);
		}
	});
}

} // namespace plan
} // namespace sovra

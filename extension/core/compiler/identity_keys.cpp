// A per() key naming a variable's identity field, read as the variable itself.
#include "plan_passes.hpp"

#include <algorithm>
#include <map>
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
void KeysAsVariables(AstNode &grouping, const std::map<std::string, std::string> &concepts,
                     const CatalogSnapshot &catalog) {
	// Each variable's keys naming one of its identity fields, by variable, in order.
	std::map<std::string, std::vector<size_t>> fields;
	for (size_t i = 0; i < grouping.children.size(); ++i) {
		const AstNode &key = *grouping.children[i];
		if (key.Is(NodeCode::COLUMN) && key.children.empty() && concepts.count(key.value)) {
			fields[key.value].push_back(i);
		}
	}
	std::set<size_t> dropped;
	for (auto &entry : fields) {
		const ConceptInfo *concept_info = catalog.FindConcept(concepts.at(entry.first));
		if (!concept_info || concept_info->key_columns.empty()) {
			continue;
		}
		auto &columns = concept_info->key_columns;
		std::set<std::string> named;
		std::vector<size_t> at;
		for (size_t i : entry.second) {
			const std::string &field = grouping.children[i]->name;
			if (std::find(columns.begin(), columns.end(), field) != columns.end()) {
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
				AstNodePtr variable = NewNode(NodeCode::VARIABLE, entry.first, concepts.at(entry.first));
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
void RewriteGroupings(AstNode &node, const std::map<std::string, std::string> &concepts,
                      const CatalogSnapshot &catalog, bool top) {
	if (!top && (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION))) {
		return;  // its own sources name its variables
	}
	if (node.Is(NodeCode::GROUPING) && node.name.empty()) {
		KeysAsVariables(node, concepts, catalog);  // a rollup's levels are its keys as written
	}
	for (auto &child : node.children) {
		RewriteGroupings(*child, concepts, catalog, false);
	}
}

// A total marked to range over all the query's rows because its argument is no key as written (count(o) beside
// sum(o.amount).per(o.id), max(o.id) beside sum(o.amount).per(o)) is over each group when that argument is a
// variable the query's keys now hold, or one of that variable's identity fields: it is one value per group, as an
// argument that is a key is.
void TotalsOfKeysPerGroup(AstNode &node, const std::map<std::string, std::string> &concepts,
                          const CatalogSnapshot &catalog, const std::set<std::string> &keys, bool top) {
	if (!top && (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION))) {
		return;
	}
	if (node.Is(NodeCode::FUNCTION_CALL) && !node.children.empty() && node.HasMarker("sovra_scalar_agg") &&
	    !node.FindChild(NodeCode::GROUPING)) {
		const AstNode &argument = *node.children[0];
		bool of_key = false;
		if (argument.Is(NodeCode::VARIABLE) && argument.children.empty()) {
			of_key = keys.count(argument.name) > 0;
		} else if (argument.Is(NodeCode::COLUMN) && argument.children.empty() && keys.count(argument.value)) {
			const ConceptInfo *concept_info = catalog.FindConcept(concepts.at(argument.value));
			of_key = concept_info && std::find(concept_info->key_columns.begin(), concept_info->key_columns.end(),
			                                   argument.name) != concept_info->key_columns.end();
		}
		if (of_key) {
			node.children.erase(std::remove_if(node.children.begin(), node.children.end(),
			                                   [](const AstNodePtr &child) {
				                                   return child->Is(NodeCode::CONSTANT) &&
				                                          child->name == "sovra_scalar_agg";
			                                   }),
			                    node.children.end());
			return;
		}
	}
	for (auto &child : node.children) {
		TotalsOfKeysPerGroup(*child, concepts, catalog, keys, false);
	}
}

} // namespace

void ApplyIdentityKeys(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	if (!PassEnabled(options, IDENTITY_KEYS)) {
		return;
	}
	ForEachQuery(root, [&](AstNode &query) {
		const AstNode *sources = query.FindChild(NodeCode::SOURCES);
		if (!query.Is(NodeCode::QUERY) || !sources) {
			return;
		}
		std::map<std::string, std::string> concepts;
		for (auto &source : sources->children) {
			// a plain variable of a concept: one reached by a path or a walk is keyed otherwise
			if (source->Is(NodeCode::VARIABLE) && source->children.empty() && catalog.FindConcept(source->value)) {
				concepts[source->name] = source->value;
			}
		}
		if (!concepts.empty()) {
			RewriteGroupings(query, concepts, catalog, true);
			// The query's own keys: those of its aggregates' per() that its totals without per() are told apart by.
			std::set<std::string> keys;
			const AstNode *grouping = query.FindChild(NodeCode::GROUPING);
			for (size_t i = 0; grouping && grouping->name.empty() && i < grouping->children.size(); ++i) {
				const AstNode &key = *grouping->children[i];
				if (key.Is(NodeCode::VARIABLE) && key.children.empty() && concepts.count(key.name)) {
					keys.insert(key.name);
				}
			}
			if (!keys.empty()) {
				TotalsOfKeysPerGroup(query, concepts, catalog, keys, true);
			}
		}
	});
}

} // namespace plan
} // namespace sovra

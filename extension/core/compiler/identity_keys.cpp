// A per() key naming a variable's identity field, read as the variable itself.
#include "plan_passes.hpp"

#include <map>
#include <string>

namespace sovra {
namespace plan {

namespace {

// per(o.id), [1,id,o] with o a variable of the query whose concept is identified by the field id alone: the
// key [0,o,Order]. Grouped by the field, the groups are the variable's, but nothing else the rows read of o
// (or of what o reaches by its functional members, c.name of o.customer == c) is known to be one value per
// group; grouped by the variable, it is.
void KeysAsVariables(AstNode &grouping, const std::map<std::string, std::string> &concepts,
                     const CatalogSnapshot &catalog) {
	for (auto &key : grouping.children) {
		if (!key->Is(NodeCode::COLUMN) || !key->children.empty()) {
			continue;
		}
		auto owner = concepts.find(key->value);
		const ConceptInfo *concept_info = owner == concepts.end() ? nullptr : catalog.FindConcept(owner->second);
		if (!concept_info || concept_info->key_columns.size() != 1 || concept_info->key_columns[0] != key->name) {
			continue;
		}
		AstNodePtr variable = NewNode(NodeCode::VARIABLE, owner->first, owner->second);
		variable->offset = key->offset;
		key = std::move(variable);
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
		}
	});
}

} // namespace plan
} // namespace sovra

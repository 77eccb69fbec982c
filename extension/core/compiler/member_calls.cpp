// A comparison of an optional variable's bridge member with a variable, read as the relationship's call.
#include "plan_passes.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace sovra {
namespace plan {

namespace {

// The concept of each variable among the query's own sources, and the optional ones.
struct QuerySources {
	std::map<std::string, std::string> concepts;
	std::set<std::string> optional;
};

QuerySources SourcesOf(const AstNode &query) {
	QuerySources out;
	const AstNode *sources = query.FindChild(NodeCode::SOURCES);
	if (!sources) {
		return out;
	}
	for (auto &source : sources->children) {
		if (!source->Is(NodeCode::VARIABLE)) {
			continue;
		}
		out.concepts[source->name] = source->value;
		if (source->MarkedOptional()) {
			out.optional.insert(source->name);
		}
	}
	return out;
}

// `c.staff == p` (either way round) with c optional, staff stored in a bridge table and p a variable of its
// target: the call staff(c, p), [14,staff,c,[5,,p]].
bool RewriteComparison(AstNode &node, const QuerySources &sources, const CatalogSnapshot &catalog) {
	if (!node.Is(NodeCode::BINARY) || (node.name != "=" && node.name != "==") || node.ChildCount() != 2) {
		return false;
	}
	for (int side = 0; side < 2; side++) {
		const AstNode &member = node.Child(side);
		const AstNode &other = node.Child(1 - side);
		// (the variable compared may carry its own optional marker, [0,p,Person,[5,optional,true]])
		bool plain_variable = other.Is(NodeCode::VARIABLE) &&
		                      std::all_of(other.children.begin(), other.children.end(), [](const AstNodePtr &child) {
			                      return child->Is(NodeCode::CONSTANT) && child->name == "optional";
		                      });
		if (!member.Is(NodeCode::COLUMN) || !member.children.empty() || OwnedByBridge(member) || !plain_variable ||
		    !sources.optional.count(member.value) || !sources.concepts.count(other.name)) {
			continue;
		}
		const RelationshipInfo *rel = catalog.FindRelationship(sources.concepts.at(member.value), member.name);
		if (!rel || rel->mapping.kind != MappingKind::JT || rel->target.empty() ||
		    !catalog.IsSameOrDescendant(sources.concepts.at(other.name), rel->target)) {
			continue;
		}
		AstNodePtr target = NewNode(NodeCode::CONSTANT, std::string(), other.name);
		target->offset = other.offset;
		std::string name = member.name;
		std::string owner = member.value;
		node.children.clear();
		node.code = NodeCode::RELATIONSHIP_CALL;
		node.name = name;
		node.value = owner;
		node.children.push_back(std::move(target));
		return true;
	}
	return false;
}

// The conjuncts of `filter` ([3] nodes walked through), rewritten in place.
void RewriteConjuncts(AstNode &filter, const QuerySources &sources, const CatalogSnapshot &catalog) {
	std::vector<AstNode *> pending {&filter};
	while (!pending.empty()) {
		AstNode *node = pending.back();
		pending.pop_back();
		if (node->Is(NodeCode::CONJUNCTION)) {
			for (auto &child : node->children) {
				pending.push_back(child.get());
			}
		} else {
			RewriteComparison(*node, sources, catalog);
		}
	}
}

} // namespace

void ApplyMemberCalls(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	if (!PassEnabled(options, MEMBER_CALLS)) {
		return;
	}
	ForEachQuery(root, [&](AstNode &query) {
		if (AstNode *filters = const_cast<AstNode *>(query.FindChild(NodeCode::FILTERS))) {
			QuerySources sources = SourcesOf(query);
			if (!sources.optional.empty()) {
				for (auto &condition : filters->children) {
					RewriteConjuncts(*condition, sources, catalog);
				}
			}
		}
	});
}

} // namespace plan
} // namespace sovra

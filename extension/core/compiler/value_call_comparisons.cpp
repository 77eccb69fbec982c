// An aggregate's filter comparing a member of a relationship to values with a value variable only aggregates
// name, read as the relationship's call; one comparing a single-valued property so, read as the member itself.
#include "bound_primitives.hpp"
#include "bound_scopes.hpp"
#include "plan_passes.hpp"

#include <map>
#include <set>
#include <vector>

namespace sovra {
namespace plan {

namespace {

bool IsNamedValue(const AstNode &node) {
	return node.Is(NodeCode::VARIABLE) && node.value == "Primitive" && node.children.empty();
}

// The concept of every concept variable the tree names, by alias.
std::map<std::string, std::string> ConceptsOf(const AstNode &root) {
	std::map<std::string, std::string> out;
	std::vector<const AstNode *> pending {&root};
	while (!pending.empty()) {
		const AstNode *node = pending.back();
		pending.pop_back();
		if (node->Is(NodeCode::VARIABLE) && node->value != "Primitive" && !node->name.empty()) {
			out.emplace(node->name, node->value);
		}
		for (auto &child : node->children) {
			pending.push_back(child.get());
		}
	}
	return out;
}

// The side of `node` that is the member of `y.v == v` (either way round): v a value variable, y.v a member
// without index values of a relationship to values stored in its own table, or of a single-valued property
// (`property` says which); -1 for any other node.
int ComparedMemberSide(const AstNode &node, const std::map<std::string, std::string> &concepts,
                       const CatalogSnapshot &catalog, bool &property) {
	if (!node.Is(NodeCode::BINARY) || (node.name != "=" && node.name != "==") || node.ChildCount() != 2 ||
	    !node.value.empty()) {
		return -1;
	}
	for (int side = 0; side < 2; side++) {
		const AstNode &member = node.Child(side);
		if (!member.Is(NodeCode::COLUMN) || member.value.empty() || !member.children.empty() ||
		    !IsNamedValue(node.Child(1 - side))) {
			continue;
		}
		auto concept_name = concepts.find(member.value);
		if (concept_name == concepts.end()) {
			continue;
		}
		property = catalog.FindProperty(concept_name->second, member.name) != nullptr;
		const RelationshipInfo *rel = property ? nullptr : catalog.FindRelationship(concept_name->second, member.name);
		if (property || (rel && rel->mapping.kind == MappingKind::JV && rel->mapping.index_columns.empty())) {
			return side;
		}
	}
	return -1;
}

// The value variables a conjunct of an aggregate's filters binds as it stands: a call's value, a weighted
// call's value and index variables, an indexed member's.
std::vector<std::string> BoundBy(const AstNode &conjunct) {
	std::vector<std::string> out;
	for (auto *variable : conjunct.Is(NodeCode::WEIGHTED_CALL) ? WeightedVariables(conjunct)
	                                                           : MemberEqualityVariables(conjunct, true)) {
		out.push_back(variable->name);
	}
	return out;
}

struct Comparison {
	AstNode *conjunct;
	int member_side;
	bool property;
};

// Every mention of the value variable `alias` under `node`, outside `skip`, replaced by a copy of `member`.
void ReadAsMember(AstNode &node, const std::string &alias, const AstNode &member, const AstNode *skip) {
	std::vector<AstNode *> pending {&node};
	while (!pending.empty()) {
		AstNode *at = pending.back();
		pending.pop_back();
		for (auto &child : at->children) {
			if (child.get() == skip) {
				continue;
			}
			if (IsNamedValue(*child) && child->name == alias) {
				child = CopyTree(member);
			} else {
				pending.push_back(child.get());
			}
		}
	}
}

} // namespace

void ApplyValueCallComparisons(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	if (!PassEnabled(options, VALUE_CALL_COMPARISONS)) {
		return;
	}
	std::map<std::string, std::string> concepts = ConceptsOf(root);
	// Per value variable, the aggregates whose filters compare it so, each with its first such comparison.
	std::map<std::string, std::map<const AstNode *, Comparison>> compared;
	std::vector<AstNode *> pending {&root};
	while (!pending.empty()) {
		AstNode *node = pending.back();
		pending.pop_back();
		for (auto &child : node->children) {
			pending.push_back(child.get());
		}
		const AstNode *filters = IsAggregateCall(*node) ? node->FindChild(NodeCode::FILTERS) : nullptr;
		if (!filters) {
			continue;
		}
		std::vector<const AstNode *> conjuncts;
		for (auto &condition : filters->children) {
			CollectConjuncts(*condition, conjuncts);
		}
		std::set<std::string> bound;
		for (auto *conjunct : conjuncts) {
			for (auto &alias : BoundBy(*conjunct)) {
				bound.insert(alias);
			}
		}
		for (auto *conjunct : conjuncts) {
			bool property = false;
			int side = ComparedMemberSide(*conjunct, concepts, catalog, property);
			if (side < 0) {
				continue;
			}
			const std::string &alias = conjunct->Child(1 - side).name;
			// Another call binding the variable there makes the comparison a condition on its value.
			if (!bound.count(alias) && !compared[alias].count(node)) {
				compared[alias].emplace(node, Comparison {const_cast<AstNode *>(conjunct), side, property});
			}
		}
	}
	for (auto &entry : compared) {
		const std::string &alias = entry.first;
		// Only where every mention of the variable stands in those aggregates: one named elsewhere is bound
		// there, and the comparison is a condition on its value.
		int total = 0, inside = 0;
		std::vector<std::pair<const AstNode *, bool>> walk {{&root, false}};
		while (!walk.empty()) {
			const AstNode *node = walk.back().first;
			bool in = walk.back().second || entry.second.count(node) > 0;
			walk.pop_back();
			if (node->Is(NodeCode::VARIABLE) && node->value == "Primitive" && node->name == alias) {
				total++;
				inside += in ? 1 : 0;
			}
			for (auto &child : node->children) {
				walk.push_back({child.get(), in});
			}
		}
		if (total != inside) {
			continue;
		}
		for (auto &aggregate : entry.second) {
			AstNode &conjunct = *aggregate.second.conjunct;
			if (aggregate.second.member_side == 1) {
				std::swap(conjunct.children[0], conjunct.children[1]);
			}
			if (aggregate.second.property && IsNamedValue(*conjunct.children[1])) {
				// A single-valued property has one value per row and no join of its own: the variable is that
				// value wherever the aggregate reads it, and the comparison holds where the row has one.
				ReadAsMember(*const_cast<AstNode *>(aggregate.first), alias, *conjunct.children[0], &conjunct);
				conjunct.code = NodeCode::PRESENCE;
				conjunct.name = "IS NOT NULL";
				conjunct.value.clear();
				conjunct.children.pop_back();
				continue;
			}
			if (aggregate.second.property) {
				continue;  // an enclosing aggregate read the variable as the member already
			}
			conjunct.value = kCallMark;
			conjunct.children[0]->own_join = NewOwnJoin();
		}
	}
}

} // namespace plan
} // namespace sovra

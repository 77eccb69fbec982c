// An aggregate's filter comparing a member of a relationship to values with a value variable only aggregates
// name, read as the relationship's call; one comparing a single-valued property so, read as the member itself;
// one equating such a variable with any other value of each of the aggregate's rows, read as that value.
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
		    OwnedByBridge(member) || !IsNamedValue(node.Child(1 - side))) {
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

// The value variables the conjuncts of an aggregate's filters bind as they stand (`AggregateFilterVariables`).
std::set<std::string> BoundIn(const FilteredAggregate &filtered) {
	std::set<std::string> bound;
	for (auto *conjunct : filtered.conjuncts) {
		for (auto *variable : AggregateFilterVariables(*conjunct)) {
			bound.insert(variable->name);
		}
	}
	return bound;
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


// Whether the tree names the value variable `alias` outside the aggregates of `aggregates`.
bool MentionsOutside(const AstNode &root, const std::string &alias,
                     const std::map<const AstNode *, Comparison> &aggregates) {
	std::vector<std::pair<const AstNode *, bool>> walk {{&root, false}};
	while (!walk.empty()) {
		const AstNode *node = walk.back().first;
		bool in = walk.back().second || aggregates.count(node) > 0;
		walk.pop_back();
		if (!in && node->Is(NodeCode::VARIABLE) && node->value == "Primitive" && node->name == alias) {
			return true;
		}
		for (auto &child : node->children) {
			walk.push_back({child.get(), in});
		}
	}
	return false;
}

// Whether `value` is one value of each row of the aggregate it stands in, which `alias` may stand for there:
// constants, value variables other than `alias`, a concept variable's key or single-valued property, and
// arithmetic and functions of those, reading no aggregate, window, embedded query or member of many values.
bool IsRowValue(const AstNode &value, const std::string &alias, const std::map<std::string, std::string> &concepts,
                const CatalogSnapshot &catalog) {
	switch (value.code) {
	case NodeCode::CONSTANT:
		return value.children.empty();
	case NodeCode::VARIABLE:
		return IsNamedValue(value) && value.name != alias;
	case NodeCode::COLUMN: {
		auto concept_name = value.value.empty() || OwnedByBridge(value) ? concepts.end() : concepts.find(value.value);
		if (!value.children.empty() || concept_name == concepts.end()) {
			return false;
		}
		if (catalog.FindProperty(concept_name->second, value.name)) {
			return true;
		}
		const ConceptInfo *info = catalog.FindConcept(concept_name->second);
		return info && info->key_columns.size() == 1 && info->key_columns[0] == value.name;
	}
	case NodeCode::BINARY:
		if (value.ChildCount() != 2 || value.name == "=" || value.name == "==") {
			return false;
		}
		break;
	case NodeCode::FUNCTION_CALL:
		if (value.name.empty() || IsTotalOrWindowName(value.name) || value.name == "NOT" ||
		    value.name == "grouping" || value.name == "grouping_id") {
			return false;
		}
		break;
	default:
		return false;
	}
	for (auto &child : value.children) {
		if (!IsRowValue(*child, alias, concepts, catalog)) {
			return false;
		}
	}
	return true;
}

// Reads, once, the value variables that aggregates' filters equate with a value of each of their rows (`w ==
// y.sid + 1`, either way round), named nowhere but in such aggregates, as that value wherever each aggregate
// names them, the equality becoming the test that the value is present; true when it read one. A variable a
// call among the same filters binds is left to the call, and the equality is a condition on its value.
bool ReadEquatedValues(AstNode &root, const std::map<std::string, std::string> &concepts,
                       const CatalogSnapshot &catalog) {
	// Per value variable, the aggregates whose filters equate it so, each with its first such equality.
	std::map<std::string, std::map<const AstNode *, Comparison>> equated;
	for (auto &filtered : FilteredAggregates(root, IsAggregateCall)) {
		const AstNode *node = filtered.aggregate;
		std::set<std::string> bound = BoundIn(filtered);
		for (auto *conjunct : filtered.conjuncts) {
			if (conjunct->Is(NodeCode::BINARY) && !conjunct->value.empty()) {
				for (auto &side : conjunct->children) {
					if (IsNamedValue(*side)) {
						bound.insert(side->name);  // the value of a relationship's call
					}
				}
			}
		}
		for (auto *conjunct : filtered.conjuncts) {
			if (!conjunct->Is(NodeCode::BINARY) || (conjunct->name != "=" && conjunct->name != "==") ||
			    conjunct->ChildCount() != 2 || !conjunct->value.empty()) {
				continue;
			}
			for (int side = 0; side < 2; side++) {
				const AstNode &variable = conjunct->Child(side);
				if (!IsNamedValue(variable) || bound.count(variable.name) ||
				    !IsRowValue(conjunct->Child(1 - side), variable.name, concepts, catalog) ||
				    equated[variable.name].count(node)) {
					continue;
				}
				equated[variable.name].emplace(node, Comparison {const_cast<AstNode *>(conjunct), 1 - side, false});
				break;
			}
		}
	}
	for (auto &entry : equated) {
		const std::string &alias = entry.first;
		if (entry.second.empty() || MentionsOutside(root, alias, entry.second)) {
			continue;
		}
		for (auto &aggregate : entry.second) {
			AstNode &conjunct = *aggregate.second.conjunct;
			AstNodePtr value = std::move(conjunct.children[aggregate.second.member_side]);
			ReadAsMember(*const_cast<AstNode *>(aggregate.first), alias, *value, &conjunct);
			conjunct.code = NodeCode::PRESENCE;
			conjunct.name = "IS NOT NULL";
			conjunct.value.clear();
			conjunct.children.clear();
			conjunct.children.push_back(std::move(value));
		}
		return true;  // the others are decided again on the tree as it now stands
	}
	return false;
}

} // namespace

void ApplyValueCallComparisons(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	if (!PassEnabled(options, VALUE_CALL_COMPARISONS)) {
		return;
	}
	std::map<std::string, std::string> concepts = ConceptsOf(root);
	// Per value variable, the aggregates whose filters compare it so, each with its first such comparison.
	std::map<std::string, std::map<const AstNode *, Comparison>> compared;
	for (auto &filtered : FilteredAggregates(root, IsAggregateCall)) {
		const AstNode *node = filtered.aggregate;
		const std::set<std::string> bound = BoundIn(filtered);
		for (auto *conjunct : filtered.conjuncts) {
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
		if (MentionsOutside(root, alias, entry.second)) {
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
	// A chain (`x == w * 2, w == y.sid + 1`) is read from its end, whatever order it is written in.
	while (ReadEquatedValues(root, concepts, catalog)) {
	}
}

} // namespace plan
} // namespace sovra

// The per() keys of an aggregate compared in a condition, beside items aggregated per keys of their own or
// beside other items: they group that aggregate, not the answer (see its row in Passes()).
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <vector>

namespace sovra {
namespace plan {

namespace {

// The per() keys of the aggregates under `node`, outside its embedded queries and set operations, appended.
void PerKeysUnder(const AstNode &node, std::vector<const AstNode *> &out) {
	std::vector<const AstNode *> pending {&node};
	while (!pending.empty()) {
		const AstNode *at = pending.back();
		pending.pop_back();
		if (at->Is(NodeCode::QUERY) || at->Is(NodeCode::SET_OPERATION)) {
			continue;
		}
		if (at->Is(NodeCode::FUNCTION_CALL) && AggregateNames().count(at->name)) {
			if (const AstNode *per = at->FindChild(NodeCode::GROUPING)) {
				for (auto &key : per->children) {
					out.push_back(key.get());
				}
			}
		}
		for (auto &child : at->children) {
			pending.push_back(child.get());
		}
	}
}

bool HoldsTree(const std::vector<const AstNode *> &trees, const AstNode &node) {
	return std::any_of(trees.begin(), trees.end(), [&](const AstNode *tree) { return SameTree(*tree, node); });
}

// Drops from one query's grouping the keys only its conditions' aggregates are per; true when it dropped any.
bool DropConditionKeys(AstNode &query) {
	AstNode *grouping = const_cast<AstNode *>(query.FindChild(NodeCode::GROUPING));
	const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS);
	if (!grouping || !grouping->name.empty() || grouping->children.empty() || !projections) {
		return false;
	}
	// What groups the answer: the items holding no aggregate (as named, and their values), and the per() keys
	// of the aggregates among the items and the sort keys.
	std::vector<const AstNode *> items_keys;
	PerKeysUnder(*projections, items_keys);
	// Items aggregated without keys of their own beside items holding no aggregate group by those items, as
	// they do without the condition.
	std::vector<const AstNode *> plain_items;
	bool aggregated = false;
	for (auto *item : ProjectedItems(query)) {
		const AstNode &value = item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 ? item->Child(0) : *item;
		if (HoldsAggregateCall(value)) {
			aggregated = true;
		} else if (!value.Is(NodeCode::CONSTANT)) {
			plain_items.push_back(&value);
		}
	}
	if (items_keys.empty() && (!aggregated || plain_items.empty())) {
		return false;  // a query of rows or of totals: the conditions' keys are the only ones, they group it
	}
	std::vector<const AstNode *> answer_keys = items_keys;
	if (const AstNode *options = query.FindChild(NodeCode::OPTIONS)) {
		PerKeysUnder(*options, answer_keys);
	}
	for (auto *item : ProjectedItems(query)) {
		if (!HoldsAggregateCall(*item)) {
			answer_keys.push_back(item);
			if (item->Is(NodeCode::ALIAS) && item->ChildCount() == 1) {
				answer_keys.push_back(&item->Child(0));
			}
		}
	}
	std::vector<const AstNode *> condition_keys;
	for (auto *conjunct : FilterConjuncts(query)) {
		PerKeysUnder(*conjunct, condition_keys);
	}
	auto &keys = grouping->children;
	auto dropped = [&](const AstNodePtr &key) {
		return !HoldsTree(answer_keys, *key) && HoldsTree(condition_keys, *key);
	};
	size_t before = keys.size();
	keys.erase(std::remove_if(keys.begin(), keys.end(), dropped), keys.end());
	if (keys.size() == before) {
		return false;
	}
	// A grouping made of those keys alone (a rule's body states no other) is the items' keys, or, of items
	// without keys of their own, the items holding no aggregate.
	if (keys.empty()) {
		std::vector<const AstNode *> taken;
		for (auto *key : items_keys.empty() ? plain_items : items_keys) {
			if (!HoldsTree(taken, *key)) {
				taken.push_back(key);
				keys.push_back(CopyTree(*key));
			}
		}
	}
	return true;
}

} // namespace

void ApplyConditionKeys(AstNode &root, const CompileOptions &options) {
	if (!PassEnabled(options, CONDITION_KEYS)) {
		return;
	}
	ForEachQuery(root, [](AstNode &query) { DropConditionKeys(query); });
}

} // namespace plan
} // namespace sovra

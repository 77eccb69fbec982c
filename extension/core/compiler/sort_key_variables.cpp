// Sort keys of variables no item names (see plan_passes.hpp): a top()/bottom()/limit()/order_by() ordered by
// values of a variable that nothing relates to the items' variables (top(2, q.g, o.h) beside select(q.g, r.h,
// count(q), sum(r.w))). The query's rows are each of its groups beside each value of those sort keys, as where
// it shows them, and the limit keeps k of them; each total stays over its own variables' rows, never crossed
// with the rows of the variable the sort keys name.
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "plan_passes.hpp"
#include "sort_key_ties.hpp"
#include "totals_apart_parts.hpp"
#include "tree_refusal.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

void ShowSortKeysOfUnnamedVariables(AstNode &root, const CompileOptions &options) {
	if (!PassEnabled(options, PER_KEY_GROUPS) || !root.Is(NodeCode::QUERY)) {
		return;
	}
	const AstNode *options_node = root.FindChild(NodeCode::OPTIONS);
	AstNode *projections = nullptr, *grouping = nullptr;
	for (auto &child : root.children) {
		projections = child->Is(NodeCode::PROJECTIONS) ? child.get() : projections;
		if (child->Is(NodeCode::GROUPING)) {
			if (!child->name.empty()) {
				return;  // a rollup orders its levels' rows apart (rollup_apart)
			}
			grouping = child.get();
		}
	}
	if (!options_node || !projections) {
		return;
	}
	if (DistinctProjection(root)) {
		if (projections->ChildCount() != 1) {
			return;
		}
		projections = projections->children[0].get();
	}
	std::vector<const AstNode *> items = ProjectedItems(root);
	if (items.empty() || std::any_of(items.begin(), items.end(), [](const AstNode *i) { return IsHostKey(*i); }) ||
	    std::none_of(items.begin(), items.end(), [](const AstNode *i) { return HoldsAggregateCall(*i); })) {
		return;  // no totals: the rows of every variable joined with every other are the query's rows
	}
	bool keyed = (grouping && !grouping->children.empty()) ||
	             std::any_of(items.begin(), items.end(), [](const AstNode *i) { return !HoldsAggregateCall(*i); });
	if (!keyed) {
		return;  // totals alone: no groups for the sort keys' values to stand beside
	}
	std::vector<const AstNode *> keys = LimitSortKeys(*options_node, true);
	if (keys.empty()) {
		return;
	}
	apart::Relations relations = apart::RelationsOf(root);
	std::set<std::string> named, named_groups;
	for (auto *item : items) {
		CollectAliases(*item, named);
	}
	for (auto &alias : named) {
		named_groups.insert(relations.components.Find(alias));
	}
	std::vector<size_t> hidden;
	for (size_t i = 0; i < keys.size(); i++) {
		std::set<std::string> reads;
		CollectAliases(*keys[i], reads);
		bool unnamed = false, mixed = false;
		for (auto &alias : reads) {
			if (named.count(alias)) {
				mixed = true;
				continue;
			}
			if (!relations.sources.count(alias) || relations.ctes.count(alias) ||
			    named_groups.count(relations.components.Find(alias))) {
				return;  // related to the items' variables: the limit keeps rows of the joined variables
			}
			unnamed = true;
		}
		if (!unnamed) {
			continue;  // a value or a total of the items' variables
		}
		if (HoldsAggregateCall(*keys[i]) || apart::HoldsAggregate(*keys[i])) {
			return;  // a total of the variable no item names: decided where totals of it are
		}
		if (mixed) {
			compile::Fail(*keys[i], "top()/bottom()/limit()/order_by(): a sort key that reads values of a variable "
			                        "no item names together with values of the items' variables (as top(k, q.g + "
			                        "o.h)), which nothing relates: the query's rows are each of its groups beside "
			                        "each value of the other variable, and that sort key mixes the two. Give the "
			                        "limit a sort key of each variable's values apart (top(k, q.g, o.h)), select "
			                        "the other variable's value among the items and order the frame "
			                        "(to_df().sort_values(...)), or relate the variables by a filter");
		}
		hidden.push_back(i);
	}
	// Each value of those sort keys beside the query's groups, as where the query shows them; the host drops the
	// columns.
	for (size_t i : hidden) {
		auto shown = NewNode(NodeCode::ALIAS, UNNAMED_SORT_KEY + std::to_string(i));
		shown->children.push_back(CopyTree(*keys[i]));
		projections->children.push_back(std::move(shown));
		if (grouping && !grouping->children.empty()) {
			grouping->children.push_back(CopyTree(*keys[i]));
		}
	}
}

} // namespace plan
} // namespace sovra

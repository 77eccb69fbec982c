// Limits beside per() totals apart (see plan_passes.hpp): what a top()/bottom()/limit()/order_by() orders and
// cuts where an item is a per() total of variables that nothing relates to its keys (count(r).per(q.g), r
// related to no q). Such a total is over its own variables' rows, the same in every group of the keys; the
// limit orders and cuts the query's rows, never the rows a total ranges over.
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "per_key_parts.hpp"
#include "plan_passes.hpp"
#include "sort_key_ties.hpp"
#include "tree_refusal.hpp"

#include <algorithm>
#include <functional>
#include <map>

namespace sovra {
namespace plan {

namespace {

// The queries `node` embeds (not those they embed in turn).
void Embedded(const AstNode &node, std::set<const AstNode *> &out) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		out.insert(&node);
		return;
	}
	for (auto &child : node.children) {
		Embedded(*child, out);
	}
}

// The aggregates of `node` outside its embedded queries.
void Aggregates(const AstNode &node, std::vector<const AstNode *> &out) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return;
	}
	if (IsAggregateCall(node)) {
		out.push_back(per_key::Unnamed(node));
		return;
	}
	for (auto &child : node.children) {
		Aggregates(*child, out);
	}
}

} // namespace

bool OrdersByValuesOnly(const AstNode &options, const std::function<bool(const std::string &)> &apart) {
	std::vector<const AstNode *> keys = LimitSortKeys(options, false);
	if (keys.empty()) {
		return false;  // a limit with no sort key would cut the rows of every group alike
	}
	for (auto *key : keys) {
		std::set<std::string> reads;
		CollectAliases(*key, reads);
		if (std::any_of(reads.begin(), reads.end(), apart)) {
			return false;
		}
	}
	return true;
}

void RefuseValuesBesideLimitedAggregates(const AstNode &query, const std::vector<const AstNode *> &items) {
	for (auto *item : items) {
		if (IsAggregateCall(*per_key::Unnamed(*item))) {
			continue;
		}
		compile::Fail(*query.FindChild(NodeCode::PROJECTIONS),
		              "select(): a value of per() totals of variables that nothing relates to their keys (as "
		              "count(r).per(q.g) * 2) beside other aggregates and a top()/bottom()/limit()/order_by(): the "
		              "limit keeps the rows the other aggregates range over, and those totals range over rows of "
		              "their own, which the kept rows do not hold. Select the value beside the keys alone, or select "
		              "the totals themselves (count(r).per(q.g)) beside the other aggregates and compute the value "
		              "on the frame");
	}
}

bool KeepRowsBeforeGroups(AstNode &query) {
	AstNode *projections = nullptr;
	for (auto &child : query.children) {
		if (child->Is(NodeCode::GROUPING) && !child->name.empty()) {
			return false;  // a rollup's subtotals beside a limit: not said over which rows
		}
		projections = child->Is(NodeCode::PROJECTIONS) ? child.get() : projections;
	}
	std::vector<const AstNode *> items = ProjectedItems(query);
	if (!projections || items.empty()) {
		return false;
	}
	// Aggregates of the groups beside the totals apart: one statement where the limit orders the groups, none
	// where it keeps rows before they are aggregated (decided where the totals stay apart).
	bool aggregated =
	    std::any_of(items.begin(), items.end(), [](const AstNode *item) { return HoldsAggregateCall(*item); });
	// Sort keys that all are values of the groups order the groups, as one statement writes it.
	const AstNode *grouping = query.FindChild(NodeCode::GROUPING);
	const AstNode *options = query.FindChild(NodeCode::OPTIONS);
	if (!grouping || grouping->children.empty() || !options) {
		return !aggregated;
	}
	std::vector<const AstNode *> sort_keys = LimitSortKeys(*options, false);
	bool orders_groups = !aggregated || !sort_keys.empty();
	for (auto *key : sort_keys) {
		orders_groups = orders_groups && ValueOfGroups(*key, *grouping);
	}
	if (orders_groups || aggregated) {
		return orders_groups;
	}
	for (auto &child : query.children) {
		if (child->Is(NodeCode::GROUPING)) {
			child->children.clear();
		}
	}
	if (!DistinctProjection(query)) {
		auto distinct = NewNode(NodeCode::FUNCTION_CALL, "distinct");
		distinct->children = std::move(projections->children);
		projections->children.clear();
		projections->children.push_back(std::move(distinct));
	}
	return true;
}

TotalsByQueryKeys TotalsPerQueryKeys(const AstNode &root, bool beside_own) {
	TotalsByQueryKeys out;
	const AstNode *grouping = root.FindChild(NodeCode::GROUPING);
	const AstNode *options = root.FindChild(NodeCode::OPTIONS);
	if (!grouping || !grouping->name.empty() || !options || options->children.empty()) {
		return out;
	}
	if (grouping->children.empty()) {
		// Grouped by the items that are no aggregates (a rule's body): those are the query's keys.
		out.grouping = NewNode(NodeCode::GROUPING);
		for (auto *key : ImplicitGroupKeys(root, GroupingOf(root))) {
			out.grouping->children.push_back(CopyTree(*per_key::Unnamed(*key)));
		}
		if (out.grouping->children.empty()) {
			return {};
		}
		grouping = out.grouping.get();
	}
	for (auto *item : ProjectedItems(root)) {
		std::vector<const AstNode *> aggregates;
		Aggregates(*item, aggregates);
		for (auto *aggregate : aggregates) {
			if (per_key::PerKeys(*aggregate)) {
				continue;
			}
			bool whole = aggregate->HasMarker("sovra_scalar_agg");
			if (whole && !beside_own) {
				return {};  // a total over all the query's rows: decided where per() totals stand beside it
			}
			// Its groups are the query's: the same total per the query's keys (as is a total over all the
			// query's rows, where nothing relates its variables to the keys: all of its own rows).
			AstNodePtr keyed = CopyTree(*aggregate);
			keyed->children.erase(std::remove_if(keyed->children.begin(), keyed->children.end(),
			                                     [](const AstNodePtr &child) {
				                                     return child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg";
			                                     }),
			                      keyed->children.end());
			keyed->children.push_back(CopyTree(*grouping));
			if (!TotalOfItsOwnRows(root, *keyed)) {
				if (beside_own) {
					continue;  // an aggregate of the keys' own rows: per the keys as it stands
				}
				return {};  // an aggregate of the keys' own rows: the groups' totals stay beside the others
			}
			out.totals[aggregate] = std::move(keyed);
			out.items.insert(item);
		}
	}
	return out.totals.empty() ? TotalsByQueryKeys() : std::move(out);
}

namespace {

// Replaces each node of `node`'s subtree that `by` holds by its copy there (moved out of `by`).
void ReplaceNodes(AstNode &node, std::map<const AstNode *, AstNodePtr> &by) {
	for (auto &child : node.children) {
		auto found = by.find(child.get());
		if (found != by.end() && found->second) {
			child = std::move(found->second);
		} else {
			ReplaceNodes(*child, by);
		}
	}
}

// Totals with no per() keys beside a limit ordered by values of their own variables (top(2, desc(r.w)) with
// select(q.g, count(r))): their groups are the query's, so each is the same total per the query's keys, and
// the query reads as its per() form (count(r).per(q.g)) does. Nothing where no sort key reads such a total's
// variables (the totals per the keys are then taken apart as they stand, ConditionTotalsApart).
void KeyTotalsOrderedByTheirValues(AstNode &root, const std::vector<const AstNode *> &keys) {
	TotalsByQueryKeys keyed = TotalsPerQueryKeys(root, true);
	std::set<std::string> reads;
	for (auto &total : keyed.totals) {
		for (auto &child : total.first->children) {
			CollectAliases(*child, reads);
		}
	}
	bool ordered_by_them = std::any_of(keys.begin(), keys.end(), [&](const AstNode *key) {
		std::set<std::string> read;
		CollectAliases(*key, read);
		return std::any_of(read.begin(), read.end(), [&](const std::string &a) { return reads.count(a) > 0; });
	});
	if (!ordered_by_them) {
		return;
	}
	for (auto &child : root.children) {
		if (child->Is(NodeCode::PROJECTIONS)) {
			ReplaceNodes(*child, keyed.totals);
		} else if (child->Is(NodeCode::GROUPING) && keyed.grouping) {
			child = std::move(keyed.grouping);
		}
	}
}

} // namespace

void ShowSortKeysBesideTotalsApart(AstNode &root, const CompileOptions &options) {
	if (!PassEnabled(options, PER_KEY_GROUPS) || !root.Is(NodeCode::QUERY)) {
		return;
	}
	RefuseValuesAcrossUnrelatedVariables(root, options);
	ShowSortKeysOfUnnamedVariables(root, options);
	const AstNode *options_node = root.FindChild(NodeCode::OPTIONS);
	AstNode *projections = nullptr;
	for (auto &child : root.children) {
		projections = child->Is(NodeCode::PROJECTIONS) ? child.get() : projections;
	}
	if (!options_node || !projections) {
		return;
	}
	if (DistinctProjection(root)) {
		// distinct(...) rows: the rows the limit keeps told apart by the values they show.
		if (projections->ChildCount() != 1) {
			return;
		}
		projections = projections->children[0].get();
	}
	std::vector<const AstNode *> keys = LimitSortKeys(*options_node, false);
	std::vector<const AstNode *> items = ProjectedItems(root);
	if (keys.empty() || std::any_of(items.begin(), items.end(), [](const AstNode *i) { return IsHostKey(*i); })) {
		return;
	}
	KeyTotalsOrderedByTheirValues(root, keys);
	items = ProjectedItems(root);
	// The variables of the per() totals apart from their keys, and the values the items show beside them.
	std::set<std::string> apart, shown;
	for (auto *item : items) {
		std::vector<const AstNode *> aggregates;
		Aggregates(*item, aggregates);
		std::set<const AstNode *> skip;
		for (auto *aggregate : aggregates) {
			skip.insert(aggregate);
			if (per_key::PerKeys(*aggregate) && TotalOfItsOwnRows(root, *aggregate)) {
				for (auto &child : aggregate->children) {
					if (!child->Is(NodeCode::GROUPING)) {
						CollectAliases(*child, apart);
					}
				}
			}
		}
		Embedded(*item, skip);
		CollectAliasesOutside(*item, skip, shown);
	}
	if (apart.empty() || shown.empty() ||
	    std::any_of(apart.begin(), apart.end(), [&](const std::string &a) { return shown.count(a) > 0; })) {
		return;  // no such total, or the query shows its variables' values already (each row one of them)
	}
	std::vector<size_t> ordered_by_apart;
	for (size_t i = 0; i < keys.size(); i++) {
		std::set<std::string> reads;
		CollectAliases(*keys[i], reads);
		bool reads_apart = false;
		for (auto &alias : reads) {
			if (apart.count(alias)) {
				reads_apart = true;
			} else if (!shown.count(alias)) {
				return;  // a key of values neither shown nor of those totals' variables: decided elsewhere
			}
		}
		if (reads_apart) {
			ordered_by_apart.push_back(i);
		}
	}
	// Ordered by values of those variables' rows, the query's rows are those of each of their values beside
	// the values shown, as where it shows them (among its keys, where it names them); the host drops the
	// columns.
	AstNode *grouping = nullptr;
	for (auto &child : root.children) {
		grouping = child->Is(NodeCode::GROUPING) && child->name.empty() ? child.get() : grouping;
	}
	for (size_t i : ordered_by_apart) {
		auto hidden = NewNode(NodeCode::ALIAS, SHOWN_SORT_KEY + std::to_string(i));
		hidden->children.push_back(CopyTree(*keys[i]));
		projections->children.push_back(std::move(hidden));
		if (grouping && !grouping->children.empty()) {
			grouping->children.push_back(CopyTree(*keys[i]));
		}
	}
}

} // namespace plan
} // namespace sovra

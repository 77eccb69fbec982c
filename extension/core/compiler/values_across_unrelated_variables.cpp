// Values across variables nothing relates, beside totals (see plan_passes.hpp): an item or a sort key that reads
// values of two variables no filter relates (q.g + o.h, q and o unrelated) beside aggregates. The query's rows
// are then each group of one variable beside each group of the other, each total over its own variable's rows;
// a value of both variables is a value of each such row where the values it reads are items the query shows
// (computed on those rows, MixedTotalsBesideGroupsOfRows), and of no one group's rows otherwise: grouped or
// ordered on the rows of the variables joined it would count each total once per row of the other variable.
// Such a query is refused with what to write instead.
#include "ast.hpp"
#include "bound_scopes.hpp"
#include "per_key_parts.hpp"
#include "plan_passes.hpp"
#include "totals_apart_parts.hpp"
#include "tree_refusal.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

namespace {

bool IsEmbeddedQuery(const AstNode &node) {
	return node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION);
}

bool HoldsEmbeddedQuery(const AstNode &node) {
	return IsEmbeddedQuery(node) || std::any_of(node.children.begin(), node.children.end(),
	                                            [](const AstNodePtr &child) { return HoldsEmbeddedQuery(*child); });
}

// The aggregates of `node` outside its embedded queries.
void Aggregates(const AstNode &node, std::vector<const AstNode *> &out) {
	if (IsEmbeddedQuery(node)) {
		return;
	}
	if (IsAggregateCall(node)) {
		out.push_back(&node);
		return;
	}
	for (auto &child : node.children) {
		Aggregates(*child, out);
	}
}

// The groups of variables the filters relate (each condition relating all it reads) and the aggregates (each
// relating all it reads, its per() keys too); the items' plain values relate nothing.
per_key::Components Related(const AstNode &root, const apart::Relations &relations,
                            const std::vector<const AstNode *> &items) {
	per_key::Components components;
	for (auto *conjunct : relations.conjuncts) {
		std::set<std::string> reads;
		CollectAliases(*conjunct, reads);
		components.Join(reads);
	}
	for (auto *item : items) {
		std::vector<const AstNode *> aggregates;
		Aggregates(*item, aggregates);
		for (auto *aggregate : aggregates) {
			std::set<std::string> reads;
			CollectAliases(*aggregate, reads);
			components.Join(reads);
		}
	}
	return components;
}

// Whether a plain value (no aggregate, no embedded query) reads variables of two groups nothing relates.
bool ReadsUnrelatedVariables(const AstNode &value, const apart::Relations &relations,
                             per_key::Components &components) {
	if (HoldsAggregateCall(value) || apart::HoldsAggregate(value) || HoldsEmbeddedQuery(value)) {
		return false;
	}
	std::set<std::string> reads, groups;
	CollectAliases(value, reads);
	for (auto &alias : reads) {
		if (!relations.sources.count(alias) || relations.ctes.count(alias)) {
			return false;
		}
		groups.insert(components.Find(alias));
	}
	return groups.size() > 1;
}

// Whether every value of a row `value` reads is an item that the query shows as it stands (q.g and o.h of
// select(q.g, o.h, (q.g + o.h).alias("s"), count(q))): the value is then one of each row the query shows.
bool ReadsShownValues(const AstNode &value, const std::vector<const AstNode *> &items) {
	for (auto *item : items) {
		const AstNode *shown = per_key::Unnamed(*item);
		if (!HoldsAggregateCall(*shown) && !HoldsEmbeddedQuery(*shown) && SameTree(*shown, value) &&
		    (shown->Is(NodeCode::COLUMN) || shown->Is(NodeCode::VARIABLE))) {
			return true;
		}
	}
	// A grouping() or grouping_id() is a value of the grouping, not of the rows.
	if (value.Is(NodeCode::COLUMN) || value.Is(NodeCode::VARIABLE) ||
	    (value.Is(NodeCode::FUNCTION_CALL) && (value.name == "grouping" || value.name == "grouping_id"))) {
		return false;
	}
	return std::all_of(value.children.begin(), value.children.end(),
	                   [&](const AstNodePtr &child) { return ReadsShownValues(*child, items); });
}

} // namespace

AcrossValues FindValuesAcrossUnrelatedVariables(const AstNode &root, const CompileOptions &options) {
	AcrossValues found;
	if (!PassEnabled(options, PER_KEY_GROUPS) || !root.Is(NodeCode::QUERY)) {
		return found;
	}
	for (auto &child : root.children) {
		if (child->Is(NodeCode::GROUPING) && !child->name.empty()) {
			return found;  // a rollup's values are refused or answered where rollups are
		}
	}
	std::vector<const AstNode *> items = ProjectedItems(root);
	if (items.empty() || std::any_of(items.begin(), items.end(), [](const AstNode *i) { return IsHostKey(*i); }) ||
	    std::none_of(items.begin(), items.end(), [](const AstNode *i) { return HoldsAggregateCall(*i); })) {
		return found;  // no totals: the rows of every variable joined with every other are the query's rows
	}
	if (const AstNode *sources = root.FindChild(NodeCode::SOURCES)) {
		if (std::any_of(sources->children.begin(), sources->children.end(),
		                [](const AstNodePtr &s) {
			                return !s->Is(NodeCode::VARIABLE) ||
			                       std::any_of(s->children.begin(), s->children.end(), [](const AstNodePtr &c) {
				                       return !c->Is(NodeCode::CONSTANT) || c->name != "optional";
			                       });
		                })) {
			return found;  // a walk or rows of their own relate what they read
		}
	}
	apart::Relations relations = apart::RelationsOf(root);
	per_key::Components components = Related(root, relations, items);
	for (auto *item : items) {
		if (ReadsUnrelatedVariables(*item, relations, components)) {
			found.items.push_back(item);
			found.all_shown = found.all_shown && ReadsShownValues(*per_key::Unnamed(*item), items);
		}
	}
	const AstNode *options_node = root.FindChild(NodeCode::OPTIONS);
	if (!options_node) {
		return found;
	}
	std::set<std::string> named;
	for (auto *item : items) {
		CollectAliases(*item, named);
	}
	for (auto &child : options_node->children) {
		if (!child->Is(NodeCode::FUNCTION_CALL) || child->ChildCount() != 1 ||
		    (child->name != "sort_key_ASC" && child->name != "sort_key_DESC")) {
			continue;
		}
		const AstNode &key = child->Child(0);
		std::set<std::string> reads;
		CollectAliases(key, reads);
		if (!std::all_of(reads.begin(), reads.end(), [&](const std::string &a) { return named.count(a) > 0; })) {
			continue;  // reads a variable no item names: ShowSortKeysOfUnnamedVariables
		}
		if (ReadsUnrelatedVariables(key, relations, components)) {
			found.keys.push_back(&key);
			found.all_shown = found.all_shown && ReadsShownValues(key, items);
		}
	}
	return found;
}

void RefuseValuesAcrossUnrelatedVariables(const AstNode &root, const CompileOptions &options, bool shown_too) {
	AcrossValues found = FindValuesAcrossUnrelatedVariables(root, options);
	if (found.all_shown && !shown_too) {
		return;  // each a value of the rows the query shows, computed on them (MixedTotalsBesideGroupsOfRows)
	}
	if (!found.items.empty()) {
		compile::Fail(*found.items.front(),
		              "select(): an item that reads values of variables nothing relates (as q.g + o.h, no filter "
		              "relating q and o) beside totals, and values the query does not show: the query's rows are "
		              "each group of one variable beside each group of the other, each total over its own "
		              "variable's rows, and that value is a value of no one group. Select the values it reads "
		              "among the items (select(q.g, o.h, ...) beside (q.g + o.h).alias('s')), compute the value on "
		              "the frame (df['s'] = df['g'] + df['h']), or relate the variables by a filter");
	}
	if (!found.keys.empty()) {
		compile::Fail(*found.keys.front(),
		              "top()/bottom()/limit()/order_by(): a sort key that reads values of variables nothing relates "
		              "(as top(k, q.g + o.h), no filter relating q and o) beside totals, and values the query does "
		              "not show: the query's rows are each group of one variable beside each group of the other, "
		              "each total over its own variable's rows, and that sort key is a value of no one group. Select "
		              "the values it reads among the items (select(q.g, o.h, ...)), give the limit a sort key of "
		              "each variable's values apart (top(k, q.g, o.h)), or relate the variables by a filter");
	}
}

} // namespace plan
} // namespace sovra

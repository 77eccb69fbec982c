// sort_key_ties: the sort keys of a limit that order nothing beside totals taken apart (see the header).
#include "sort_key_ties.hpp"

#include "bound_scopes.hpp"
#include "per_key_parts.hpp"
#include "plan_passes.hpp"
#include "sql_text.hpp"

#include <algorithm>

namespace sovra {
namespace plan {

namespace {

// Strips one alias layer only, and only from an alias with exactly one child. The result refers
// into the same tree, so it lives no longer than `node`.
const AstNode &Unaliased(const AstNode &node) {
	return node.Is(NodeCode::ALIAS) && node.ChildCount() == 1 ? node.Child(0) : node;
}

// An aggregate whose grouping child is present but empty counts as having no per() keys, the same
// as one without a grouping.
const AstNode *PerKeysOf(const AstNode &aggregate) {
	const AstNode *per = aggregate.FindChild(NodeCode::GROUPING);
	return per && !per->children.empty() ? per : nullptr;
}

} // namespace

bool IsSortKeyCall(const AstNode &node) {
	return node.Is(NodeCode::FUNCTION_CALL) && node.ChildCount() == 1 &&
	       (node.name == "sort_key_ASC" || node.name == "sort_key_DESC");
}

std::vector<const AstNode *> LimitSortKeys(const AstNode &options, bool totals) {
	std::vector<const AstNode *> keys;
	for (auto &child : options.children) {
		if (IsSortKeyCall(*child)) {
			const AstNode &key = child->Child(0);
			// One such key empties the whole list, even after others were collected, so a caller
			// gets the same answer as for options without sort keys.
			if ((!totals && HoldsAggregateCall(key)) || per_key::HoldsQuery(key)) {
				return {};
			}
			keys.push_back(&key);
		} else if (!child->Is(NodeCode::CONSTANT) || (child->name != "limit" && child->name != "limit_kind")) {
			return {};
		}
	}
	return keys;
}

SortKeyTotals ReadSortKeyTotals(const AstNode &options, std::set<std::string> &reads, const JoinGroup &join) {
	SortKeyTotals out;
	for (auto &child : options.children) {
		const AstNode *aggregate = IsSortKeyCall(*child) ? &Unaliased(child->Child(0)) : nullptr;
		// Whatever is not a per() total, limit constants and plain keys alike, adds its aliases to
		// `reads` at once; only per() totals wait for TieSortKeyTotals.
		if (!aggregate || !IsAggregateCall(*aggregate) || !PerKeysOf(*aggregate)) {
			CollectAliases(*child, reads);
			continue;
		}
		SortKeyTotals::Total total;
		total.key = child.get();
		for (auto &part : aggregate->children) {
			// The grouping child holds the per() keys; the other children, argument and filters,
			// are what the total ranges over. The two sets are kept apart because the tie depends
			// on whether they are related.
			CollectAliases(*part, part->Is(NodeCode::GROUPING) ? total.keyed : total.reads);
		}
		reads.insert(total.keyed.begin(), total.keyed.end());
		if (total.reads.empty()) {
			continue;  // a count of the keys' own rows: it reads the keys alone
		}
		// Joins the argument's variables with each other but not with the keys. Joining the keys
		// here would settle the question TieSortKeyTotals asks later.
		join(total.reads);
		out.totals.push_back(std::move(total));
	}
	return out;
}

// Runs after ReadSortKeyTotals and after the items' own joins, since `find` must answer with their
// groups. On the early return `totals.options` stays null.
void TieSortKeyTotals(SortKeyTotals &totals, const AstNode *options, const ItemsApart &items, const FindGroup &find,
                      const JoinGroup &join, std::set<std::string> &reads) {
	if (!options || options->children.empty()) {
		return;
	}
	std::set<std::string> ctes;  // the rows of an embedded query: a test of those rows relates them to the keys
	if (const AstNode *all = items.root.FindChild(NodeCode::CTES)) {
		for (auto &cte : all->children) {
			ctes.insert(cte->name);
		}
	}
	for (auto &total : totals.totals) {
		// Safe to dereference: ReadSortKeyTotals keeps no total with empty `reads`. It also joined
		// them all, so the first alias stands for the whole group.
		std::string own = find(*total.reads.begin());
		bool over_own = items.grouped && std::none_of(total.reads.begin(), total.reads.end(),
		                                              [&](const std::string &a) { return ctes.count(a) > 0; });
		bool unrelated = std::none_of(total.keyed.begin(), total.keyed.end(),
		                              [&](const std::string &a) { return find(a) == own; });
		// Its variables' rows stand apart only where every item over them is a total over them all (a per()
		// total apart has left its keys by now): a value of a row or a per() total kept beside its keys makes
		// the query's rows their product with the keys'.
		bool apart = over_own && unrelated;
		for (size_t i = 0; apart && i < items.items.size(); i++) {
			// Items already apart, items that read nothing and items of another group have no say;
			// the first remaining item that is not a total without per() keys ends the loop with
			// `apart` false.
			if (items.alone[i] || items.reads[i].empty() || find(*items.reads[i].begin()) != own) {
				continue;
			}
			const AstNode &item = Unaliased(*items.items[i]);
			apart = IsAggregateCall(item) && !PerKeysOf(item);
		}
		if (apart) {
			totals.tied.insert(total.key);
			continue;
		}
		// This join changes what `find` answers for the totals still to come in the loop, so an
		// earlier untied total can relate a later one to its keys.
		std::set<std::string> all = total.reads;
		all.insert(total.keyed.begin(), total.keyed.end());
		join(all);
		reads.insert(total.reads.begin(), total.reads.end());
	}
	// Builds a new node and leaves the query's tree as it was. `tied` holds addresses of the
	// original children, so the lookup goes by those and not by the copies.
	totals.options = NewNode(options->code, options->name);
	totals.options->value = options->value;
	totals.options->offset = options->offset;
	for (auto &child : options->children) {
		if (!totals.tied.count(child.get())) {
			totals.options->children.push_back(CopyTree(*child));
		}
	}
}

std::optional<std::string> OrderAcrossGroups(const AstNode &options, const std::vector<const AstNode *> &group_items,
                                             const std::vector<const AstNode *> &items) {
	// Read in a pass of its own because the kind may stand after the sort keys it inverts.
	bool bottom = false;
	for (auto &child : options.children) {
		bottom = bottom || (child->Is(NodeCode::CONSTANT) && child->name == "limit_kind" && child->value == "bottom");
	}
	std::string order;
	for (auto &child : options.children) {
		if (!IsSortKeyCall(*child)) {
			continue;
		}
		const AstNode &key = Unaliased(child->Child(0));
		auto shows = [&](const AstNode *item) { return SameTree(Unaliased(*item), key); };
		auto item = std::find_if(items.begin(), items.end(), shows);
		if (item == items.end() || std::none_of(group_items.begin(), group_items.end(), shows)) {
			return std::nullopt;  // a value the answer does not show
		}
		// Bottom flips the direction: sort_key_DESC under bottom gives true != true, so ASC, and
		// sort_key_ASC gives DESC.
		bool desc = (child->name == "sort_key_DESC") != bottom;
		// Positions are 1-based: a descending key shown as the third item, then an ascending one
		// shown as the first, give " ORDER BY 3 DESC NULLS LAST, 1 ASC NULLS LAST".
		order += (order.empty() ? " ORDER BY " : ", ") + std::to_string(item - items.begin() + 1) +
		         (desc ? " DESC" : " ASC") + " NULLS LAST";
	}
	return order;
}

std::optional<OptionsCut> ReadOptionsCut(const AstNode &options) {
	OptionsCut cut;
	for (auto &child : options.children) {
		const std::string &k = child->value;
		if (child->Is(NodeCode::CONSTANT) && child->name == "limit_kind") {
			if (k != "top" && k != "bottom") {
				return std::nullopt;
			}
			cut.bottom = k == "bottom";
		} else if (child->Is(NodeCode::CONSTANT) && child->name == "limit") {
			// Digits only, so an empty text, a sign or a decimal point is turned down. Eighteen
			// digits at most keep the number within a signed 64-bit integer.
			bool numeric = !k.empty() && k.size() <= 18 && k.find_first_not_of("0123456789") == std::string::npos;
			bool parameter = sql::IsParameter(k);
			if (!numeric && !parameter) {
				return std::nullopt;
			}
			cut.limit = k;
		} else if (!IsSortKeyCall(*child)) {
			return std::nullopt;
		}
	}
	return cut;
}

std::optional<std::string> CutAcrossGroups(const AstNode &options, const std::vector<const AstNode *> &items,
                                           const std::function<size_t(const AstNode *)> &column) {
	std::optional<OptionsCut> cut = ReadOptionsCut(options);
	if (!cut) {
		return std::nullopt;
	}
	const bool bottom = cut->bottom;
	const std::string &limit = cut->limit;
	std::string order;
	for (auto &child : options.children) {
		if (!IsSortKeyCall(*child)) {
			continue;
		}
		const AstNode &key = Unaliased(child->Child(0));
		auto item = std::find_if(items.begin(), items.end(), [&](const AstNode *i) { return SameTree(Unaliased(*i), key); });
		if (item == items.end()) {
			return std::nullopt;
		}
		bool desc = (child->name == "sort_key_DESC") != bottom;
		// The number comes from `column`, not from the item's place in `items`. With kind bottom,
		// limit 5 and a sort_key_DESC on column 2, the result is " ORDER BY 2 ASC NULLS LAST LIMIT
		// 5".
		order += (order.empty() ? " ORDER BY " : ", ") + std::to_string(column(*item)) + (desc ? " DESC" : " ASC") +
		         " NULLS LAST";
	}
	// A limit without sort keys yields nothing here, whereas OrderAcrossGroups answers that case
	// with an empty order.
	if (order.empty()) {
		return std::nullopt;
	}
	return order + (limit.empty() ? std::string() : " LIMIT " + limit);
}

void RefuseOrderAcrossGroups(const AstNode &query, const AstNode &projections, TreePlan &plan,
                             const CompileOptions &options) {
	const AstNode *limit = query.FindChild(NodeCode::OPTIONS);
	bool orders = limit && std::any_of(limit->children.begin(), limit->children.end(),
	                                   [](const AstNodePtr &child) { return IsSortKeyCall(*child); });
	// A limit without a sort key passes, and the plan is asked only when some key orders the rows.
	if (orders && !DecideLimitedAggregates(query, plan, options).rows_first) {
		compile::Fail(projections, "select(): these totals range over groups of variables that no filter "
		                           "joins, each over its own rows, and a top()/bottom()/limit()/order_by() "
		                           "that orders the rows of one group would order the rows of every group "
		                           "joined with every other, and the answer shows no value it orders by. "
		                           "Select the values it orders by among the items (select(x.value, ...) "
		                           "beside top(k, desc(x.value))), select the totals of the other groups "
		                           "in a query of their own, order the frame (to_df().sort_values(...)), "
		                           "or join the groups by a filter");
	}
}

} // namespace plan
} // namespace sovra

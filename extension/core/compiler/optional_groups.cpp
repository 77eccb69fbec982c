// Optional variables among totals apart (see totals_apart.cpp): an optional variable that nothing relates to
// the query's other variables stands in a group of its own, its rows grouped by its own keys and hung off the
// others' groups, each of theirs matched with every group of its rows, or with none (its items NULL, its
// counts 0) where it has no rows.
#include "bound_scopes.hpp"
#include "per_key_parts.hpp"
#include "optional_groups.hpp"

#include <algorithm>

namespace sovra {
namespace plan {

bool OnlyOptionalVariables(const std::string &root, const std::set<std::string> &sources,
                           const std::set<std::string> &optional, per_key::Components &components) {
	bool any = false;
	for (auto &source : sources) {
		if (components.Find(source) == root) {
			if (!optional.count(source)) {
				return false;
			}
			any = true;
		}
	}
	return any;
}

namespace {

bool HoldsPresence(const AstNode &node) {
	return node.Is(NodeCode::PRESENCE) ||
	       std::any_of(node.children.begin(), node.children.end(), [](const AstNodePtr &c) { return HoldsPresence(*c); });
}

} // namespace

std::vector<const AstNode *> PresenceTests(const std::set<std::string> &optional,
                                          const std::vector<const AstNode *> &conjuncts) {
	std::vector<const AstNode *> tests;
	for (auto *conjunct : conjuncts) {
		if (conjunct->Is(NodeCode::PRESENCE) && conjunct->ChildCount() == 1 && conjunct->Child(0).Is(NodeCode::VARIABLE) &&
		    optional.count(conjunct->Child(0).name)) {
			tests.push_back(conjunct);
		}
	}
	return tests;
}

bool OptionalVariablesApart(const std::set<std::string> &sources, const std::set<std::string> &optional,
                            per_key::Components &components, const std::vector<const AstNode *> &conjuncts) {
	std::vector<const AstNode *> tests = PresenceTests(optional, conjuncts);
	for (auto *conjunct : conjuncts) {
		std::set<std::string> reads;
		CollectAliases(*conjunct, reads);
		// where(o) alone asks only that o has some row: its group stands beside the others', or none does
		bool of_itself = std::count(tests.begin(), tests.end(), conjunct) > 0;
		if (!of_itself && HoldsPresence(*conjunct) &&
		    std::any_of(reads.begin(), reads.end(), [&](const std::string &a) { return optional.count(a); })) {
			return false;  // whether the optional variable has a row tests the rows of the others
		}
	}
	return std::all_of(optional.begin(), optional.end(), [&](const std::string &alias) {
		return OnlyOptionalVariables(components.Find(alias), sources, optional, components);
	});
}

namespace {

// The row `rows` gives over no rows: the same items grouped also by the empty set, whose one row over no rows
// holds each item as over none (a count 0, its product with 2 also 0, a sum and its sum with 1 NULL, a key NULL).
std::string RowOverNone(const std::string &rows, size_t group_by_at) {
	static const std::string group_by = " GROUP BY ";
	if (!group_by_at || group_by_at + group_by.size() > rows.size()) {
		return std::string();
	}
	return rows.substr(0, group_by_at) + " GROUP BY GROUPING SETS ((" + rows.substr(group_by_at + group_by.size()) +
	       "), ())";
}

} // namespace

std::string RowsOrNone(const std::string &rows, size_t group_by_at, const std::vector<const AstNode *> &items) {
	std::string over_none = RowOverNone(rows, group_by_at);
	if (!over_none.empty()) {
		return "SELECT * FROM (" + rows + ") UNION ALL SELECT * FROM (" + over_none + ") WHERE NOT EXISTS (" + rows +
		       ")";
	}
	// Conditions on the groups stand after the keys: the items are read as their own counts 0, the rest NULL.
	std::vector<std::string> none;
	for (auto *item : items) {
		const AstNode *inner = item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 ? item->children[0].get() : item;
		bool counted = IsAggregateCall(*inner) && (inner->name == "count" || inner->name == "approx_count_distinct");
		none.push_back(counted ? "0" : "NULL");
	}
	std::string joined;
	for (auto &value : none) {
		joined += (joined.empty() ? "" : ", ") + value;
	}
	return "SELECT * FROM (" + rows + ") UNION ALL SELECT " + joined + " WHERE NOT EXISTS (" + rows + ")";
}

} // namespace plan
} // namespace sovra

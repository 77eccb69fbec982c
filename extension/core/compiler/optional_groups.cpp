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

// Where `text` holds `word` at the top level of its statement (outside brackets and quotes), from `from` on.
size_t TopLevelFind(const std::string &text, const std::string &word, size_t from = 0) {
	int depth = 0;
	char quote = 0;
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		if (quote) {
			quote = c == quote ? 0 : quote;  // a doubled quote closes and opens again
		} else if (c == '\'' || c == '"') {
			quote = c;
		} else if (c == '(') {
			depth++;
		} else if (c == ')') {
			depth--;
		} else if (depth == 0 && i >= from && text.compare(i, word.size(), word) == 0) {
			return i;
		}
	}
	return std::string::npos;
}

// The row `rows` (one SELECT grouped by plain keys and nothing after them) gives over no rows: the same items
// grouped also by the empty set, whose one row over no rows holds each item as over none (a count 0, its
// product with 2 also 0, a sum and its sum with 1 NULL, a key NULL). Empty where the text is not that shape.
std::string RowOverNone(const std::string &rows) {
	static const char *const after_keys[] = {" HAVING ", " QUALIFY ", " WINDOW ", " ORDER BY ", " LIMIT ",
	                                         " OFFSET ", " UNION ", " EXCEPT ", " INTERSECT ", " GROUP BY "};
	const std::string group_by = " GROUP BY ";
	size_t at = TopLevelFind(rows, group_by);
	if (rows.rfind("SELECT ", 0) != 0 || at == std::string::npos) {
		return std::string();
	}
	std::string keys = rows.substr(at + group_by.size());
	if (keys.rfind("ALL", 0) == 0 || keys.rfind("ROLLUP", 0) == 0 || keys.rfind("CUBE", 0) == 0 ||
	    keys.rfind("GROUPING", 0) == 0) {
		return std::string();
	}
	for (const char *word : after_keys) {
		if (TopLevelFind(rows, word, at + group_by.size()) != std::string::npos) {
			return std::string();
		}
	}
	return rows.substr(0, at) + " GROUP BY GROUPING SETS ((" + keys + "), ())";
}

} // namespace

std::string RowsOrNone(const std::string &rows, const std::vector<const AstNode *> &items) {
	std::string over_none = RowOverNone(rows);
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

// The GROUP BY of one statement: decided from the keys the plan takes (group_by_parts.hpp), and printed
// (group_by.hpp).
#include "group_by.hpp"
#include "group_by_parts.hpp"

#include "compile_vars.hpp"
#include "sql_text.hpp"

#include <algorithm>

namespace sovra {
namespace plan {

std::vector<std::string> GroupBy::Texts() const {
	std::vector<std::string> out;
	for (auto &key : keys) {
		out.push_back(key.sql);
	}
	return out;
}

std::string PrintGroupBy(const GroupBy &group_by) {
	if (group_by.keys.empty()) {
		return std::string();
	}
	std::string keys = compile::Join(group_by.Texts(), ", ");
	return group_by.rollup ? " GROUP BY ROLLUP (" + keys + ")" : " GROUP BY " + keys;
}

} // namespace plan

namespace compile {

plan::GroupBy DecideGroupBy(const SourcesDecision::GroupKeys &decided, const GroupByParts &written) {
	using Part = plan::GroupBy::Part;
	plan::GroupBy out;
	out.rollup = written.rollup;
	auto take = [&](Part part, const WrittenKey &key) { out.keys.push_back({part, key.node, key.sql}); };
	for (auto &key : written.keys) {
		take(Part::KEY, key);
	}
	if (out.keys.empty() && written.aggregates && !written.rollup) {
		for (auto &item : written.plain_items) {
			take(Part::PLAIN_ITEM, item);
		}
	} else if (!written.rollup) {
		// The items, values and windows' members the plan takes.
		for (auto &part : written.items_and_values) {
			if (decided.joining.count(part.node)) {
				take(decided.items.end() != std::find(decided.items.begin(), decided.items.end(), part.node)
				         ? Part::ITEM
				         : Part::VALUE,
				     part);
			}
		}
		for (auto &member : written.window_values) {
			if (decided.windows_joining.count(member.node)) {
				take(Part::WINDOW_VALUE, member);
			}
		}
	}
	if (out.keys.empty()) {
		return out;
	}
	// An aggregate over rows of its own per keys of its own (beside the query's groups, or in a condition on
	// them) reads the keys it is correlated on in each group: the rows are grouped per those keys as well.
	if (!written.rollup) {
		for (auto *key : decided.correlated) {
			if (decided.correlated_joining.count(key)) {
				out.keys.push_back({Part::CORRELATED, key, written.correlated(*key)});
			}
		}
	}
	// A node and a hub of one key are two groups of per(u) (EntityTagOf).
	for (auto &tag : written.entity_tags) {
		out.keys.push_back({Part::ENTITY_TAG, nullptr, tag});
	}
	return out;
}

} // namespace compile
} // namespace sovra

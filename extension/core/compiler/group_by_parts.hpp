// What the writers of one query wrote that its GROUP BY can take, and the decision of its keys from the keys
// the plan takes (SourcesDecision::group_keys).
#pragma once

#include "ast.hpp"
#include "group_by.hpp"
#include "sources_decision.hpp"

#include <functional>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

// A part of one query as its writer wrote it, for its GROUP BY.
struct WrittenKey {
	const AstNode *node = nullptr;
	std::string sql;
};

// What the writers of one query wrote that its GROUP BY can take, each in the order it was written.
struct GroupByParts {
	bool rollup = false;
	bool aggregates = false;  // the query writes an aggregate over its rows (AggregateFacts::any)
	std::vector<WrittenKey> keys;            // GroupKeys::keys
	std::vector<WrittenKey> plain_items;     // WrittenSelect::plain_items
	std::vector<WrittenKey> items_and_values;  // the dependent items, then GroupKeys::values
	std::vector<WrittenKey> window_values;   // GroupKeys::windows
	// A key of GroupKeys::correlated as the groups read it, written when the GROUP BY takes it.
	std::function<std::string(const AstNode &key)> correlated;
	std::vector<std::string> entity_tags;    // the tags of the variables grouped by (EntityTagsOf)
};

// The GROUP BY: the grouping keys; where there is none and the query aggregates its rows, its plain items;
// else (not under rollup) the items, values and windows' members the groups join by. Beside a key, the
// correlated keys the groups join by (not under rollup), then the entity tags.
plan::GroupBy DecideGroupBy(const SourcesDecision::GroupKeys &decided, const GroupByParts &written);

} // namespace compile
} // namespace sovra

// The GROUP BY of one statement: which parts of the query it groups by, each with its text, and the one
// function that prints it. DecideGroupBy (group_by_parts.hpp) decides it.
#pragma once

#include "ast.hpp"

#include <string>
#include <vector>

namespace sovra {
namespace plan {

struct GroupBy {
	// What a key of the groups is.
	enum class Part {
		KEY,           // a grouping key of the query (rollup's dimensions among them)
		PLAIN_ITEM,    // a projection that is neither an aggregate nor a constant, where the query names no key
		ITEM,          // a plain projection one value per group, that the groups join by (GroupKeys::joining)
		VALUE,         // a value of the grouped variables a condition on the groups or a sort key reads
		WINDOW_VALUE,  // a member a window over the groups reads
		CORRELATED,    // a per() key of an aggregate correlated on it, read in each group
		ENTITY_TAG,    // the concept tag of a variable grouped by, where keys name entities apart
	};
	struct Key {
		Part part = Part::KEY;
		const AstNode *node = nullptr;  // the part of the tree (null for a tag or a hand-made key)
		std::string sql;
	};
	bool rollup = false;
	std::vector<Key> keys;

	bool empty() const {
		return keys.empty();
	}
	void clear() {
		keys.clear();
		rollup = false;
	}
	// The keys' texts, in their order.
	std::vector<std::string> Texts() const;
};

// " GROUP BY <keys>", " GROUP BY ROLLUP (<keys>)", or "" for no key.
std::string PrintGroupBy(const GroupBy &group_by);

} // namespace plan

} // namespace sovra

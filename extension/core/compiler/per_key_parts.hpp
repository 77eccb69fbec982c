// The parts of a query per_key_groups.cpp and totals_apart.cpp both read and write: the items as they stand,
// the groups of variables nothing joins, and a query of the query's own sources for some of its items.
#pragma once

#include "ast.hpp"
#include "plan_passes.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {
namespace per_key {

// The name prefix of the per() keys a group's own query projects first (__sovra_k0, ...).
inline constexpr const char *KEY_COLUMN = "__sovra_k";

// An item less its name.
const AstNode *Unnamed(const AstNode &item);
// An aggregate's per() keys, or null where it has none.
const AstNode *PerKeys(const AstNode &aggregate);
// Whether `node` holds an embedded query.
bool HoldsQuery(const AstNode &node);
// Whether a filter holds an aggregate per keys outside its embedded queries.
bool HoldsPerAggregate(const AstNode &node);

// The variables joined into groups: each alias's group is named by its root alias.
struct Components {
	std::map<std::string, std::string> parent;
	std::string Find(const std::string &x) {
		parent.emplace(x, x);
		std::string root = x;
		while (parent[root] != root) {
			root = parent[root];
		}
		return root;
	}
	void Join(const std::set<std::string> &aliases) {
		std::string first;
		for (auto &alias : aliases) {
			if (first.empty()) {
				first = Find(alias);
			} else if (Find(alias) != first) {
				parent[Find(alias)] = first;
			}
		}
	}
};

// A copy of `node`, less the scalar mark of a total.
AstNodePtr Copy(const AstNode &node);
// A query of `root`'s sources that `items` and `filters` read, projecting the per() keys first when `per`.
AstNodePtr OwnQuery(const AstNode &root, const PerKeyGroups &decision, const std::vector<const AstNode *> &items,
                    const std::vector<const AstNode *> &filters, bool per);
// The texts joined by `sep`, in order.
std::string Joined(const std::vector<std::string> &parts, const std::string &sep);

} // namespace per_key
} // namespace plan
} // namespace sovra

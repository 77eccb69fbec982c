// The serialized tree of a query node, as the package writes it, for the compiler's tests.
#pragma once

#include "ast.hpp"

#include <functional>
#include <string>

namespace query_trees {

// A query with its projections, filters, grouping keys and sources (each the text of its nodes, one
// after another), and `tail`: the nodes that follow the query's own parts (its limits, say).
inline std::string Root(const std::string &projections, const std::string &filters, const std::string &sources,
                        const std::string &grouping = "", const std::string &tail = "") {
	return "[9,,,[10,,," + projections + "][11,,," + filters + "][12,,," + grouping + "][13,,," + sources +
	       "][15,,,]" + tail + "]";
}

// "not (l == r)" as the package writes it: l != r, or l is missing.
inline std::string NotEqual(const std::string &l, const std::string &r) {
	return "[4,%7C,,[2,%21%3D,," + l + r + "][6,NOT,,[8,IS NOT NULL,," + l + "]]]";
}

// The n-th node (from 0) of `root` in tree order whose dump is `dump`; null when there is none.
inline const sovra::AstNode *NodeOf(const sovra::AstNode &root, const std::string &dump, int n = 0) {
	const sovra::AstNode *found = nullptr;
	std::function<void(const sovra::AstNode &)> walk = [&](const sovra::AstNode &node) {
		if (!found && sovra::DumpTree(node) == dump && n-- == 0) {
			found = &node;
		}
		for (auto &child : node.children) {
			walk(*child);
		}
	};
	walk(root);
	return found;
}

} // namespace query_trees

// The serialized tree of a query node, as the package writes it, for the compiler's tests.
#pragma once

#include <string>

namespace query_trees {

// A query with its projections, filters, grouping keys and sources (each the text of its nodes, one
// after another), and `tail`: the nodes that follow the query's own parts (its limits, say).
inline std::string Root(const std::string &projections, const std::string &filters, const std::string &sources,
                        const std::string &grouping = "", const std::string &tail = "") {
	return "[9,,,[10,,," + projections + "][11,,," + filters + "][12,,," + grouping + "][13,,," + sources +
	       "][15,,,]" + tail + "]";
}

} // namespace query_trees

// One graph algorithm call of a query as its compile writes it.
#pragma once

#include "ast.hpp"

#include <string>

namespace sovra {
namespace compile {

// One graph algorithm call of a query: its FROM item is written once the query's filters are known,
// since the node sets it passes to the function read them.
struct GraphCall {
	std::string algorithm;
	std::string settings;
	std::string node_sql;
	std::string edge_sql;
	std::string first_set;   // alias of the node set of the first node column, or empty
	std::string second_set;  // of the second node column
	std::string alias;
	size_t item = 0;
	const AstNode *node = nullptr;  // the call in the tree
	bool whole = false;             // no node set: the call's rows are its whole answer (FinishGraphCalls)
};

} // namespace compile
} // namespace sovra

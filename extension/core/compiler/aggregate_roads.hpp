// How a compile writes each aggregate call of its query, as decided before its sources are registered.
#pragma once

#include "ast.hpp"

#include <vector>

namespace sovra {
namespace compile {

// An aggregate a compile writes as a sub-query of its own over the query's rows (PerKeyAggregate), and why:
// its filters bind a value for its own rows (OwnValueAggregate), it takes members of its own
// (AggregateRows::member_rows), or its per() keys are other than the query's (AggregateRows::other_keys),
// its filters and argument written over the query's rows as well. `keys`: those it is correlated on, which the
// query's compile writes again at it; `per_group`: they are the query's groups (an aggregate binding values of
// its own with none to be correlated on is refused).
struct ApartAggregate {
	enum class Road { OWN_VALUES, MEMBER_ROWS, OTHER_KEYS };
	Road road = Road::OTHER_KEYS;
	std::vector<const AstNode *> keys;
	bool per_group = false;
};

} // namespace compile
} // namespace sovra

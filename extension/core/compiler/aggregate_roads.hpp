// How a compile writes each aggregate call of its query, as decided before its sources are registered: apart or
// not, and how the query's statement takes it.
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
// its own with none to be correlated on is refused); `path_keys`: those whose walks' readings are taken at it
// (PathReadingsOf), not groups a condition or the items' groups are correlated on, read at the query's parts.
struct ApartAggregate {
	enum class Road { OWN_VALUES, MEMBER_ROWS, OTHER_KEYS };
	Road road = Road::OTHER_KEYS;
	std::vector<const AstNode *> keys, path_keys;
	bool per_group = false;
};

// How the statement of a query takes an aggregate call its compile writes: an aggregate over the query's rows;
// one over rows of its own per group (or, a private total, over all of them), which still makes the statement
// aggregate; or a value of a sub-query of its own (per keys of its own, an isolated scalar aggregate, over the
// rows of an embedded query), which does not. It may differ by where the call stands: in a condition, or in an
// item (a projection or a sort key), where some of those over members or totals of their own are written apart.
enum class AggregateWriting { ROWS, PER_GROUP, PER_KEY, SCALAR, OVER_QUERY };
struct WritingDecision {
	AggregateWriting condition = AggregateWriting::ROWS;
	AggregateWriting item = AggregateWriting::ROWS;
};

} // namespace compile
} // namespace sovra

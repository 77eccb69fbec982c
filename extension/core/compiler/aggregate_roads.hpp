// How a compile writes each aggregate call of its query, as decided before its sources are registered: apart or
// not, and how the query's statement takes it.
#pragma once

#include "apart_aggregates.hpp"
#include "ast.hpp"

#include <vector>

namespace sovra {
namespace compile {

// An aggregate written as a sub-query of its own over the query's rows (apart_aggregates).
using ApartAggregate = plan::ApartAggregate;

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

// The decisions of row_aggregates (row_aggregates.cpp) that the pass over a whole tree
// (row_aggregates_apply.cpp) takes where a query has not the shape of DecideRowAggregates.
#pragma once

#include "plan_passes.hpp"

#include <optional>
#include <vector>

namespace sovra {
namespace plan {

// The aggregates over walks of their own that a query's items are (m.select(u.id, count(p.path_id).per(u))),
// each written as the embedded query over its walk; nothing when the query has not that shape.
std::optional<RowAggregates> DecideWalkAggregates(const AstNode &query, const AstNode &root, const CatalogSnapshot &catalog);
// The items that join the grouping of a query whose items read values its per() keys do not hold.
std::vector<const AstNode *> DecideRowGroups(const AstNode &query, const AstNode &root, const CatalogSnapshot &catalog);

} // namespace plan
} // namespace sovra

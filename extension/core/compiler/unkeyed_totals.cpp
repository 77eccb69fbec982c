// unkeyed_totals (see WriteTotalsApart): a per() total whose keys nothing relates to its rows, made a total
// of those rows alone.
#include "ast.hpp"
#include "plan_passes.hpp"

#include <algorithm>

namespace sovra {
namespace plan {

void DropUnrelatedKeys(AstNode &aggregate, bool beside_values) {
	aggregate.children.erase(std::remove_if(aggregate.children.begin(), aggregate.children.end(),
	                                        [](const AstNodePtr &child) { return child->Is(NodeCode::GROUPING); }),
	                         aggregate.children.end());
	// Beside values of its own variables' rows, those rows are grouped by the query's keys over them: the total
	// is the one over all of them, the same on every row, as a total marked to range over all the rows is.
	if (beside_values && !aggregate.HasMarker("sovra_scalar_agg")) {
		aggregate.children.push_back(NewNode(NodeCode::CONSTANT, "sovra_scalar_agg", "true"));
	}
}

} // namespace plan
} // namespace sovra

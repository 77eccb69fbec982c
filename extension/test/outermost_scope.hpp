// The pass decide_scopes over an outermost query, as a compile runs it, for the scope tests.
#pragma once

#include "bound_plan.hpp"
#include "catalog.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "scope_decision.hpp"

#include <map>
#include <vector>

namespace outermost_scope {

// The pass decide_scopes over the outermost query `root`, bound as `bound`, after isolate_scalar_aggregates.
inline sovra::compile::OutermostScope PassOver(const sovra::AstNode &root, const sovra::plan::BoundPlan &bound,
                                               const sovra::CatalogSnapshot &catalog,
                                               const sovra::CompileOptions &options) {
	std::map<const sovra::AstNode *, sovra::plan::ScalarAggregate> scalars;
	std::vector<sovra::plan::ScalarAggregate> records = sovra::plan::IsolateScalarAggregates(bound, options);
	for (auto &record : records) {
		scalars[record.aggregate] = record;
	}
	return sovra::compile::DecideOutermostScope(root, bound, catalog, options, {}, records, scalars);
}

} // namespace outermost_scope

// The questions the writers ask of which optional variables the rows of a query's aggregates take apart from
// the query's rows (Shared::optional_apart, decided by DecideOptionalRowsApart in scope_sources.cpp):
// OptionalApart, AggregatesOwnVariable, HoldsOtherApart, OtherTotalOfGroupConditions.
#include "ast.hpp"
#include "catalog.hpp"
#include "compile_context.hpp"
#include "same_aggregates.hpp"
#include "bound_primitives.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <functional>
#include <map>

namespace sovra {
namespace compile {

bool QueryCompiler::AggregatesOwnVariable(const std::string &alias) const {
	if (body_ != Body::AGGREGATE_ROWS || !root_ || !own_rows_of_) {
		return false;
	}
	auto found = shared_.optional_apart.find(root_);
	if (found == shared_.optional_apart.end()) {
		return false;
	}
	auto taken = found->second.find(own_rows_of_);
	return taken != found->second.end() && taken->second.count(alias) > 0;
}

bool QueryCompiler::HoldsOtherApart(const AstNode &conjunct) const {
	return compile::HoldsOtherApart(Groups(), decided_, conjunct);
}

bool QueryCompiler::OtherTotalOfGroupConditions(const AstNode &aggregate) const {
	return compile::OtherTotalOfGroupConditions(Groups(), decided_, aggregate);
}

bool QueryCompiler::OptionalApart(const std::string &alias) const {
	if (!root_ || (body_ != Body::QUERY && body_ != Body::AGGREGATE_ROWS)) {
		return false;
	}
	auto found = shared_.optional_apart.find(root_);
	if (found == shared_.optional_apart.end()) {
		return false;
	}
	for (auto &taken : found->second) {  // a copy of this compile's aggregate takes the same variables
		if (taken.first != own_rows_of_ && !(own_rows_of_ && SameTree(*taken.first, *own_rows_of_)) &&
		    taken.second.count(alias)) {
			return true;
		}
	}
	return false;
}

} // namespace compile
} // namespace sovra

// same_aggregates: the copies of one aggregate in a query (see the header).
#include "same_aggregates.hpp"

#include <algorithm>

namespace sovra {
namespace plan {

// Each aggregate is replaced by the lowest address in its copy set, so for a, b and c with b a
// copy of a, the result is 2. An aggregate not in `of` stands for itself.
size_t SameAggregates::Distinct(const std::vector<const AstNode *> &aggregates) const {
	std::set<const AstNode *> first;
	for (auto *aggregate : aggregates) {
		auto found = of.find(aggregate);
		first.insert(found == of.end() ? aggregate : *found->second.begin());
	}
	return first.size();
}

bool SameAggregates::First(const AstNode *aggregate) const {
	auto found = of.find(aggregate);
	// First means first by node address, not by place in the query.
	return found == of.end() || *found->second.begin() == aggregate;
}

bool SameAggregates::AnyCopy(const AstNode *aggregate, const std::function<bool(const AstNode *)> &holds) const {
	auto found = of.find(aggregate);
	if (found == of.end()) {
		return holds(aggregate);
	}
	return std::any_of(found->second.begin(), found->second.end(), holds);
}

SameAggregates SameAggregatesAmong(const std::vector<const AstNode *> &aggregates,
                            const std::function<bool(const AstNode *)> &copied) {
	SameAggregates out;
	for (auto *aggregate : aggregates) {
		// Copies must end up with equal sets, or `First` and `Distinct` would pick different
		// representatives; this needs `copied` to answer the same for a node each time it is
		// asked.
		std::set<const AstNode *> &copies = out.of[aggregate];
		copies.insert(aggregate);
		if (!copied(aggregate)) {
			continue;
		}
		for (auto *other : aggregates) {
			if (other != aggregate && copied(other) && SameTree(*other, *aggregate)) {
				copies.insert(other);
			}
		}
	}
	return out;
}

} // namespace plan
} // namespace sovra

// Copies of one aggregate in a query: the same call written more than once (an item and the sort key ordering
// by it, the hidden item the package adds for that sort key, or an item repeated). Each copy is a node of its
// own, but they read the same variables and stand for the same values of the groups: a decision about the
// variables only an aggregate names treats them as one aggregate, or each copy would keep the others'
// variables in the query's rows.
#pragma once

#include "ast.hpp"

#include <functional>
#include <map>
#include <set>
#include <vector>

namespace sovra {
namespace plan {

struct SameAggregates {
	// Each aggregate -> its copies, itself among them (itself alone when it takes no copies).
	std::map<const AstNode *, std::set<const AstNode *>> of;

	// How many different aggregates `aggregates` are, copies counted once.
	size_t Distinct(const std::vector<const AstNode *> &aggregates) const;
	// Whether `aggregate` is the first of its copies (the one standing for them when they are counted).
	bool First(const AstNode *aggregate) const;
	// Whether `holds` holds for one of the copies of `aggregate`.
	bool AnyCopy(const AstNode *aggregate, const std::function<bool(const AstNode *)> &holds) const;
};

// The copies among `aggregates`: those the same by their tree, of the aggregates `copied` admits (the others
// are each an aggregate of their own).
SameAggregates SameAggregatesAmong(const std::vector<const AstNode *> &aggregates,
                            const std::function<bool(const AstNode *)> &copied);

} // namespace plan
} // namespace sovra

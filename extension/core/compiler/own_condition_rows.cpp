/*
 * Tests whether an aggregate in a query's condition can be computed over its own variables alone,
 * and if so builds the separate query for it. Cheap shape checks come first, then a search for
 * other mentions of those variables, then the relations between the query's sources. Any failed
 * check yields null, and the input tree is only read.
 */
#include "own_condition_rows.hpp"

#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "per_key_parts.hpp"
#include "plan_passes.hpp"
#include "totals_apart_parts.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

namespace {

// Whether `node` holds `aggregate` outside its embedded queries.
bool Holds(const AstNode &node, const AstNode &aggregate) {
	// The address is compared before the query check, so an embedded query can itself match but
	// nothing beneath it is searched.
	std::vector<const AstNode *> pending {&node};
	while (!pending.empty()) {
		const AstNode *at = pending.back();
		pending.pop_back();
		if (at == &aggregate) {
			return true;
		}
		if (!at->Is(NodeCode::QUERY) && !at->Is(NodeCode::SET_OPERATION)) {
			for (auto &child : at->children) {
				pending.push_back(child.get());
			}
		}
	}
	return false;
}

} // namespace

AstNodePtr ConditionOfItsOwnRows(const AstNode &root, const AstNode &aggregate) {
	if (!root.Is(NodeCode::QUERY) || !IsAggregateCall(aggregate) || per_key::PerKeys(aggregate) ||
	    per_key::HoldsQuery(aggregate)) {
		return nullptr;
	}
	std::set<std::string> own = apart::OwnReads(aggregate);
	// Besides refusing a total that reads no variable, this keeps the dereference of `own.begin()`
	// below valid.
	if (own.empty()) {
		return nullptr;
	}
	// It stands in a condition, and nothing outside the conditions holding it names its variables.
	bool in_condition = false;
	std::set<std::string> elsewhere;
	for (auto *conjunct : FilterConjuncts(root)) {
		if (Holds(*conjunct, aggregate)) {
			in_condition = true;
		} else {
			CollectAliases(*conjunct, elsewhere);
		}
	}
	for (auto *item : ProjectedItems(root)) {
		CollectAliases(*item, elsewhere);
	}
	for (NodeCode code : {NodeCode::GROUPING, NodeCode::OPTIONS}) {
		if (const AstNode *part = root.FindChild(code)) {
			CollectAliases(*part, elsewhere);
		}
	}
	if (!in_condition ||
	    std::any_of(own.begin(), own.end(), [&](const std::string &a) { return elsewhere.count(a) > 0; })) {
		return nullptr;
	}
	// Plain required variables of the query, which nothing relates to its others.
	apart::Relations r = apart::RelationsOf(root);
	// The aggregate's variables must fill exactly one component. With sources h and c and an
	// aggregate reading h, a relation joining c to h puts both under one root, and the second test
	// refuses; unrelated, c has another root and the total qualifies.
	std::string own_root = r.components.Find(*own.begin());
	if (std::any_of(own.begin(), own.end(), [&](const std::string &a) {
		    return r.ctes.count(a) || !r.sources.count(a) || r.optional.count(a) || r.components.Find(a) != own_root;
	    }) ||
	    std::any_of(r.sources.begin(), r.sources.end(),
	                [&](const std::string &a) { return !own.count(a) && r.components.Find(a) == own_root; })) {
		return nullptr;
	}
	// The GROUPING child is erased from a copy because `aggregate` still belongs to the caller's
	// tree.
	AstNodePtr total = per_key::Copy(aggregate);
	total->children.erase(std::remove_if(total->children.begin(), total->children.end(),
	                                     [](const AstNodePtr &child) { return child->Is(NodeCode::GROUPING); }),
	                      total->children.end());
	PerKeyGroups none;
	return per_key::OwnQuery(root, none, {total.get()}, {}, false);
}

} // namespace plan
} // namespace sovra

// Values beside a rollup (see plan_passes.hpp): every level of rollup(...) but the finest rolls some of its
// keys up, so an item of select() has one value per row of every level only where it is a key, reads keys
// alone (q.g + 1), or is an aggregate or a window; any other value has many per subtotal row.
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "plan_passes.hpp"
#include "tree_refusal.hpp"

#include <algorithm>

namespace sovra {
namespace plan {

namespace {

// The value that `node` reads outside the keys of `rollup`, its aggregates, windows and embedded queries;
// nullptr where every value it reads is a key's.
const AstNode *ReadOutsideKeys(const AstNode &node, const AstNode &rollup) {
	if (std::any_of(rollup.children.begin(), rollup.children.end(),
	                [&](const AstNodePtr &key) { return SameTree(*key, node); })) {
		return nullptr;
	}
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION) || IsAggregateCall(node) ||
	    (node.Is(NodeCode::FUNCTION_CALL) &&
	     (IsWindowName(node.name) || node.name == "grouping" || node.name == "grouping_id"))) {
		return nullptr;  // a window's own reads are told apart where windows are written beside groups
	}
	if (node.Is(NodeCode::COLUMN) || node.Is(NodeCode::VARIABLE)) {
		return &node;
	}
	for (auto &child : node.children) {
		if (const AstNode *read = ReadOutsideKeys(*child, rollup)) {
			return read;
		}
	}
	return nullptr;
}

// The value as select() names it: Concept.member for a member of a variable (its alias where the query's
// sources do not name its concept), the concept of a variable.
std::string Shown(const AstNode &value, const AstNode &query) {
	auto concept_of = [&](const std::string &alias) {
		if (const AstNode *sources = query.FindChild(NodeCode::SOURCES)) {
			for (auto &source : sources->children) {
				if (source->Is(NodeCode::VARIABLE) && source->name == alias && !source->value.empty()) {
					return source->value;
				}
			}
		}
		return alias;
	};
	if (value.Is(NodeCode::COLUMN) && !value.value.empty()) {
		return concept_of(value.value) + "." + value.name;
	}
	if (value.Is(NodeCode::COLUMN) && value.ChildCount() == 1 && value.Child(0).Is(NodeCode::VARIABLE)) {
		return Shown(value.Child(0), query) + "." + value.name;
	}
	if (value.Is(NodeCode::VARIABLE)) {
		return value.value.empty() ? value.name : value.value;
	}
	return "a value";
}

void RefuseIn(const AstNode &query) {
	const AstNode *rollup = query.FindChild(NodeCode::GROUPING);
	if (rollup && rollup->name == "rollup" && !rollup->children.empty()) {
		for (auto *item : ProjectedItems(query)) {
			const AstNode *read = IsHostKey(*item) ? nullptr : ReadOutsideKeys(*item, *rollup);
			if (read) {
				compile::Fail(*item, "select(): " + Shown(*read, query) + " beside rollup(...) is no dimension of the "
				                     "rollup and no aggregate, so a subtotal row (each level but the finest rolls "
				                     "some dimensions up) has no one value of it. Name it in rollup(...) as a "
				                     "dimension, select an aggregate of it (max(...), count(...)), or leave it out "
				                     "of select()");
			}
		}
	}
	for (auto &child : query.children) {
		std::vector<const AstNode *> pending {child.get()};
		while (!pending.empty()) {
			const AstNode *at = pending.back();
			pending.pop_back();
			if (at->Is(NodeCode::QUERY)) {
				RefuseIn(*at);
				continue;
			}
			for (auto &below : at->children) {
				pending.push_back(below.get());
			}
		}
	}
}

} // namespace

void RefuseValuesBesideRollup(const AstNode &root) {
	RefuseIn(root);
}

} // namespace plan
} // namespace sovra

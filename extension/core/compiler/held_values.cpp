// What the groups of a query's per() keys hold (held_values.hpp).
#include "held_values.hpp"

#include "bound_scopes.hpp"
#include "walk_rows.hpp"

#include <algorithm>

namespace sovra {
namespace plan {

HeldValues::HeldValues(const BoundPlan *plan, int scope) : plan_(plan), scope_(scope) {
}

void HeldValues::HoldKey(const AstNode &key) {
	if (Plain(key)) {
		Hold(key);
	} else {
		CollectAliases(key, aliases_);
	}
}

bool HeldValues::Holds(const AstNode &value) const {
	if (!Plain(value)) {
		return true;  // read as before: by its variables
	}
	if (aliases_.count(value.Is(NodeCode::VARIABLE) ? value.name : value.value)) {
		return true;
	}
	return std::any_of(values_.begin(), values_.end(), [&](const AstNode *held) { return SameTree(*held, value); });
}

bool HeldValues::Plain(const AstNode &node) {
	return (node.Is(NodeCode::VARIABLE) || node.Is(NodeCode::COLUMN)) && (node.children.empty() || ReadsAtOneStep(node));
}

const Variable *HeldValues::Find(const std::string &alias) const {
	for (int s = plan_ ? scope_ : -1; s >= 0; s = plan_->scopes[s].parent) {
		if (const Variable *variable = plan_->Find(s, alias)) {
			return variable;
		}
	}
	return nullptr;
}

void HeldValues::Hold(const AstNode &value) {
	values_.push_back(&value);
	if (value.Is(NodeCode::VARIABLE)) {
		aliases_.insert(value.name);
		return;
	}
	// Its identity fields, all held, hold every value of it: per(o.oid), per(o.branch, o.num). (A column of
	// a bridge's own rows is no field of its target.)
	const Variable *variable = OwnedByBridge(value) ? nullptr : Find(value.value);
	if (variable && !variable->identity.empty() &&
	    std::all_of(variable->identity.begin(), variable->identity.end(), [&](const std::string &field) {
		    return std::any_of(values_.begin(), values_.end(), [&](const AstNode *held) {
			    return held->Is(NodeCode::COLUMN) && held->children.empty() && !OwnedByBridge(*held) &&
			           held->value == value.value && held->name == field;
		    });
	    })) {
		aliases_.insert(value.value);
	}
}

} // namespace plan
} // namespace sovra

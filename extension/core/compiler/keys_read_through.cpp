// Whether a value of a query with totals apart is one of a group's keys, or read through them: a variable key
// stands for its identity fields, as the binder records them.
#include "totals_apart_parts.hpp"

#include "bound_plan.hpp"
#include "tree_refusal.hpp"

namespace sovra {
namespace plan {
namespace apart {

KeysReadThrough::KeysReadThrough(TreePlan &plan) : plan_(plan) {
}

const Variable *KeysReadThrough::KeyVariable(const AstNode &key) {
	const AstNode *sources = plan_.Root().FindChild(NodeCode::SOURCES);
	const AstNode *source = nullptr;
	for (size_t i = 0; sources && !source && i < sources->children.size(); ++i) {
		if (sources->children[i]->Is(NodeCode::VARIABLE) && sources->children[i]->name == key.name) {
			source = sources->children[i].get();
		}
	}
	if (!source) {
		return nullptr;
	}
	if (unbound_) {
		return nullptr;
	}
	try {
		return plan_.Bound().OfSource(*source);
	} catch (const CompileError &) {
		unbound_ = true;  // the compile refuses the source that cannot be bound
		return nullptr;
	}
}

bool KeysReadThrough::operator()(const AstNode &value, const AstNode &keys) {
	for (auto &key : keys.children) {
		if (SameTree(*key, value)) {
			return true;
		}
		if (key->Is(NodeCode::VARIABLE) && key->children.empty() && value.Is(NodeCode::COLUMN) &&
		    value.children.empty() && !OwnedByBridge(value) && value.value == key->name) {
			const Variable *var = KeyVariable(*key);
			if (var && var->IdentifiedBy(value.name)) {
				return true;
			}
		}
	}
	return false;
}

} // namespace apart
} // namespace plan
} // namespace sovra

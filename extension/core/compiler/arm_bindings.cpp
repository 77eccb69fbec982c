// A value variable that an equality binds inside an arm of `|` or under not_(...) and that nothing outside
// that condition names is the arm's own name for the value: `(q.v > 3) | ((n == count(q).per(q.g)) & (n > 2))`
// reads as `(q.v > 3) | (count(q).per(q.g) > 2)`. The variable is replaced there by the value it is bound to
// (one naming no value variable), the equality included (the value's equality with itself, which fails where
// the value is missing, as the binding does), before anything else reads the tree. A variable named outside
// the condition too is left as it is: such a binding binds it for nothing outside, and the compile refuses
// that read (RefuseValuesEquatedApart).
#include "bound_scopes.hpp"
#include "plan_passes.hpp"

#include <string>
#include <vector>

namespace sovra {
namespace plan {

namespace {

bool IsNegation(const AstNode &node) {
	return node.Is(NodeCode::FUNCTION_CALL) && node.name == "NOT";
}

// Mentions of the value variable `alias` under `node` (the node included); of any value variable, `alias`
// empty.
int Mentions(const AstNode &node, const std::string &alias) {
	int count = 0;
	std::vector<const AstNode *> pending {&node};
	while (!pending.empty()) {
		const AstNode *at = pending.back();
		pending.pop_back();
		count += IsValueVariable(*at) && (alias.empty() || at->name == alias) ? 1 : 0;
		for (auto &child : at->children) {
			pending.push_back(child.get());
		}
	}
	return count;
}

// The equalities among the conditions the scope states (its own `&` operands), those that may bind a value
// variable on one side to the other.
void BindingsOf(const AstNode &condition, std::vector<const AstNode *> &out, bool scope = true) {
	if (condition.Is(NodeCode::CONJUNCTION) || (scope && IsNegation(condition))) {
		for (auto &child : condition.children) {
			BindingsOf(*child, out, false);
		}
	} else if (condition.Is(NodeCode::BINARY) && (condition.name == "=" || condition.name == "==") &&
	           condition.ChildCount() == 2) {
		out.push_back(&condition);
	}
}

void Replace(AstNodePtr &slot, const std::string &alias, const AstNode &value) {
	if (IsValueVariable(*slot) && slot->name == alias) {
		AstNodePtr copy = CopyTree(value);
		copy->offset = slot->offset;
		slot = std::move(copy);
		return;
	}
	for (auto &child : slot->children) {
		Replace(child, alias, value);
	}
}

// Binds, in the scope `slot` (an arm, or a negation), each variable it alone names to its value;
// true when the tree changed.
bool BindInScope(AstNodePtr &slot, const AstNode &root) {
	std::vector<const AstNode *> equalities;
	BindingsOf(*slot, equalities);
	for (auto *equality : equalities) {
		for (int side = 0; side < 2; side++) {
			const AstNode &variable = equality->Child(side);
			const AstNode &value = equality->Child(1 - side);
			// A value naming value variables (an indexed member's index, another binding's variable) is left to
			// the compile, which binds them where the equality stands.
			if (!IsValueVariable(variable) || Mentions(value, std::string()) > 0) {
				continue;
			}
			std::string alias = variable.name;
			if (Mentions(root, alias) != Mentions(*slot, alias)) {
				continue;  // named outside the scope too
			}
			AstNodePtr bound = CopyTree(value);
			Replace(slot, alias, *bound);
			return true;
		}
	}
	return false;
}

// The scopes under the condition in `slot`, each before those inside it: each arm of a `|` and each negation
// (its operands the conditions it states), through `&`, `|` and not_(...) (an embedded query's conditions are
// that query's own).
void ScopesUnder(AstNodePtr &slot, std::vector<AstNodePtr *> &out) {
	AstNode &node = *slot;
	if (IsNegation(node)) {
		out.push_back(&slot);
		for (auto &child : node.children) {
			ScopesUnder(child, out);
		}
	} else if (node.Is(NodeCode::DISJUNCTION)) {
		for (auto &child : node.children) {
			out.push_back(&child);
			ScopesUnder(child, out);
		}
	} else if (node.Is(NodeCode::CONJUNCTION)) {
		for (auto &child : node.children) {
			ScopesUnder(child, out);
		}
	}
}

} // namespace

void ApplyArmBindings(AstNode &root) {
	ForEachQuery(root, [&](AstNode &query) {
		AstNode *filters = const_cast<AstNode *>(query.FindChild(NodeCode::FILTERS));
		if (!filters) {
			return;
		}
		bool changed = true;
		while (changed) {
			changed = false;
			std::vector<AstNodePtr *> scopes;
			for (auto &child : filters->children) {
				ScopesUnder(child, scopes);
			}
			// Innermost first: a variable an inner arm alone names is that arm's, not the enclosing one's.
			for (auto it = scopes.rbegin(); it != scopes.rend() && !changed; ++it) {
				changed = BindInScope(**it, root);
			}
		}
	});
}

} // namespace plan
} // namespace sovra

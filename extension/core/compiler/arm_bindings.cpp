// A value variable that an equality binds inside an arm of `|` or under not_(...) and that nothing outside
// that condition names is the arm's own name for the value: `(q.v > 3) | ((n == count(q).per(q.g)) & (n > 2))`
// reads as `(q.v > 3) | (count(q).per(q.g) > 2)`. The variable is replaced there by the value it is bound to
// (one naming no value variable), the equality included (the value's equality with itself, which fails where
// the value is missing, as the binding does), before anything else reads the tree. Several such conditions may
// each bind the same variable for themselves (`((n == count(q).per(q.g)) & (n > 3)) | ((n == q.v) & (n > 6))`):
// each gets its own copy of its own value. A variable named outside every condition that binds it (selected,
// in a condition beside the disjunction, in an arm that does not bind it) is left as it is: such a binding
// binds it for nothing outside, and the compile refuses that read (RefuseValuesEquatedApart). An aggregate's own
// filters are read the same way, each a query of its own over the rows around it: `count(z).where(not_(likes(z,
// v)))` reads as `count(z).where(not_(likes(z, z.v)))`, the sales that like no value.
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

// The value the scope's own equality binds the value variable `alias` to (one naming no value variable, an
// indexed member's index or another binding's variable being left to the compile, which binds them where the
// equality stands); null when none does.
const AstNode *BoundValue(const AstNode &scope, const std::string &alias) {
	std::vector<const AstNode *> equalities;
	BindingsOf(scope, equalities);
	for (auto *equality : equalities) {
		for (int side = 0; side < 2; side++) {
			const AstNode &variable = equality->Child(side);
			const AstNode &value = equality->Child(1 - side);
			if (IsValueVariable(variable) && variable.name == alias && Mentions(value, std::string()) == 0) {
				return &value;
			}
		}
	}
	return nullptr;
}

bool Contains(const AstNode &node, const AstNode *inner) {
	if (&node == inner) {
		return true;
	}
	for (auto &child : node.children) {
		if (Contains(*child, inner)) {
			return true;
		}
	}
	return false;
}

// Mentions of `alias` under the condition `node` (an arm when `arm`) outside the scope `slot` and outside each
// other scope that binds `alias` for itself (an arm or a negation beside `slot`, neither inside nor around it).
int MentionsUncovered(const AstNode &node, bool arm, const AstNode &slot, const std::string &alias) {
	if (&node == &slot) {
		return 0;
	}
	if ((arm || IsNegation(node)) && !Contains(node, &slot) && BoundValue(node, alias)) {
		return 0;
	}
	if (!IsNegation(node) && !node.Is(NodeCode::DISJUNCTION) && !node.Is(NodeCode::CONJUNCTION)) {
		return Mentions(node, alias);
	}
	int count = 0;
	for (auto &child : node.children) {
		count += MentionsUncovered(*child, node.Is(NodeCode::DISJUNCTION), slot, alias);
	}
	return count;
}

// Binds, in the scope `slot` (an arm, or a negation), each variable it names alone, or beside other scopes
// binding it for themselves, to its value; true when the tree changed.
bool BindInScope(AstNodePtr &slot, const AstNode &root, const AstNode &filters) {
	std::vector<const AstNode *> equalities;
	BindingsOf(*slot, equalities);
	for (auto *equality : equalities) {
		for (int side = 0; side < 2; side++) {
			const AstNode &variable = equality->Child(side);
			if (!IsValueVariable(variable)) {
				continue;
			}
			std::string alias = variable.name;
			const AstNode *value = BoundValue(*slot, alias);
			if (!value) {
				continue;
			}
			int outside = Mentions(root, alias) - Mentions(filters, alias);
			for (auto &condition : filters.children) {
				outside += MentionsUncovered(*condition, false, *slot, alias);
			}
			if (outside > 0) {
				continue;  // named outside the scope too
			}
			AstNodePtr bound = CopyTree(*value);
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

namespace {

// The filters of each aggregate a query holds outside its embedded queries: a query of their own over the rows
// around it, whose arms and negations bind their own names as the query's do
// (`count(z).where(not_(likes(z, v)))`: z likes no value).
void AggregateFilters(AstNode &node, std::vector<AstNode *> &out) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return;
	}
	if (IsAggregateCall(node)) {
		if (AstNode *filters = const_cast<AstNode *>(node.FindChild(NodeCode::FILTERS))) {
			out.push_back(filters);
		}
	}
	for (auto &child : node.children) {
		AggregateFilters(*child, out);
	}
}

void BindInFilters(AstNode &root, AstNode &filters) {
	bool changed = true;
	while (changed) {
		changed = false;
		std::vector<AstNodePtr *> scopes;
		for (auto &child : filters.children) {
			ScopesUnder(child, scopes);
		}
		// Innermost first: a variable an inner arm alone names is that arm's, not the enclosing one's.
		for (auto it = scopes.rbegin(); it != scopes.rend() && !changed; ++it) {
			changed = BindInScope(**it, root, filters);
		}
	}
}

} // namespace

void ApplyArmBindings(AstNode &root) {
	ForEachQuery(root, [&](AstNode &query) {
		std::vector<AstNode *> all;
		if (AstNode *filters = const_cast<AstNode *>(query.FindChild(NodeCode::FILTERS))) {
			all.push_back(filters);
		}
		for (auto &child : query.children) {
			if (!child->Is(NodeCode::SOURCES) && !child->Is(NodeCode::CTES)) {
				AggregateFilters(*child, all);
			}
		}
		for (AstNode *filters : all) {
			BindInFilters(root, *filters);
		}
	});
}

} // namespace plan
} // namespace sovra

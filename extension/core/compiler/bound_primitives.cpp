// The binder's bindings of value variables (see bound_primitives.hpp).
#include "bound_primitives.hpp"

#include <algorithm>
#include <functional>
#include <set>

namespace sovra {
namespace plan {

namespace {

// A value variable is recognised by the concept text `Primitive` alone. The alias, held in `name`,
// plays no part, so callers compare aliases themselves.
bool IsPrimitiveVariable(const AstNode &node) {
	return node.Is(NodeCode::VARIABLE) && node.value == "Primitive";
}

// Both spellings of equality count. The check for exactly two children lets callers read
// `Child(0)` and `Child(1)`, and the opposite side as `Child(1 - side)`, without testing again.
bool IsEqualityOfTwo(const AstNode &node) {
	return node.Is(NodeCode::BINARY) && (node.name == "=" || node.name == "==") && node.ChildCount() == 2;
}

} // namespace

// Child 0 of a weighted call is its target and child 1 its value. A constant or an expression in
// the value's place gives null, even where variables follow it as indexes.
const AstNode *WeightedValue(const AstNode &node) {
	if (!node.Is(NodeCode::WEIGHTED_CALL) || node.ChildCount() < 2 || !IsPrimitiveVariable(node.Child(1))) {
		return nullptr;
	}
	return &node.Child(1);
}

// Children from position 2 on are the indexes. Those that are not value variables are skipped, so
// a position in the result is not an index column number: children `[p, x, 3, d]` give `[d]`,
// though `d` is the second index. Repeated names are kept.
std::vector<const AstNode *> WeightedIndexVariables(const AstNode &node) {
	std::vector<const AstNode *> out;
	if (!node.Is(NodeCode::WEIGHTED_CALL)) {
		return out;
	}
	for (size_t i = 2; i < node.ChildCount(); i++) {
		if (IsPrimitiveVariable(node.Child(i))) {
			out.push_back(&node.Child(i));
		}
	}
	return out;
}

// An indexed member is a column with both an owner alias (`value`) and children (its indexes). The
// left side is tried first and wins if both sides qualify. `other` is written only when a member
// is found, so a caller must initialise it.
const AstNode *IndexedMemberOf(const AstNode &node, const AstNode **other) {
	if (!IsEqualityOfTwo(node)) {
		return nullptr;
	}
	for (int side = 0; side < 2; side++) {
		const AstNode &member = node.Child(side);
		if (member.Is(NodeCode::COLUMN) && !member.value.empty() && !member.children.empty()) {
			if (other) {
				*other = &node.Child(1 - side);
			}
			return &member;
		}
	}
	return nullptr;
}

std::vector<const AstNode *> IndexedMemberVariables(const AstNode &node) {
	std::vector<const AstNode *> out;
	const AstNode *other = nullptr;
	const AstNode *member = IndexedMemberOf(node, &other);
	if (!member) {
		return out;
	}
	for (auto &child : member->children) {
		if (IsPrimitiveVariable(*child)) {
			out.push_back(child.get());
		}
	}
	// `other` cannot be null here: `IndexedMemberOf` sets it whenever it returns a member.
	if (IsPrimitiveVariable(*other)) {
		out.push_back(other);
	}
	return out;
}

// The mark stands on the equality node, not on the member. Unlike an indexed member, the member
// must be on the left and have no children. An equality with the optional mark is accepted only
// when `optional_too` is set.
const AstNode *ValueCallMemberOf(const AstNode &node, const AstNode **other, bool optional_too) {
	if (!IsEqualityOfTwo(node) || (node.value != kCallMark && !(optional_too && node.value == kOptionalCallMark))) {
		return nullptr;
	}
	const AstNode &member = node.Child(0);
	if (!member.Is(NodeCode::COLUMN) || member.value.empty() || !member.children.empty()) {
		return nullptr;
	}
	if (other) {
		*other = &node.Child(1);
	}
	return &member;
}

// The order of the two readings matters: a marked equality with a plain column on the left and an
// indexed member on the right fits both, and is read as the indexed member.
const AstNode *MemberEqualityOf(const AstNode &node, const AstNode **other, bool optional_too) {
	const AstNode *member = IndexedMemberOf(node, other);
	return member ? member : ValueCallMemberOf(node, other, optional_too);
}

// Keeps the precedence of `MemberEqualityOf`. An indexed member naming no value variable gives an
// empty list and does not fall back to the reading as a call.
std::vector<const AstNode *> MemberEqualityVariables(const AstNode &node, bool optional_too) {
	if (IndexedMemberOf(node)) {
		return IndexedMemberVariables(node);
	}
	std::vector<const AstNode *> out;
	const AstNode *other = nullptr;
	if (ValueCallMemberOf(node, &other, optional_too) && IsPrimitiveVariable(*other)) {
		out.push_back(other);
	}
	return out;
}

std::vector<const AstNode *> WeightedVariables(const AstNode &node) {
	std::vector<const AstNode *> out;
	if (const AstNode *value = WeightedValue(node)) {
		out.push_back(value);
	}
	for (auto *index : WeightedIndexVariables(node)) {
		out.push_back(index);
	}
	return out;
}

// Graph algorithm calls and plain relationship calls share one node code; the options child is
// what tells them apart.
bool IsGraphCall(const AstNode &node) {
	return node.Is(NodeCode::RELATIONSHIP_CALL) && node.FindChild(NodeCode::OPTIONS) != nullptr;
}

// A graph call is taken even when it binds nothing, for instance when its arguments are all entity
// variables. Any other conjunct is taken only if a binding names it, so `x == 5` with `x` already
// bound by a call stays out of the set and remains a condition.
std::set<const AstNode *> FiltersTakenByBindings(const std::vector<const AstNode *> &conjuncts,
                                                 const std::vector<PrimitiveBinding> &bindings) {
	std::set<const AstNode *> taken;
	for (auto *conjunct : conjuncts) {
		if (IsGraphCall(*conjunct)) {
			taken.insert(conjunct);
		}
	}
	for (auto &binding : bindings) {
		taken.insert(binding.conjunct);  // a graph call's binding names its call, taken above
	}
	return taken;
}

// If call A binds `x` at argument 0 and call B names `x` at argument 1, the result is null for A's
// own place and A's binding for B's. A call naming `x` twice gets its own first place back for the
// second. `argument` must be counted as `GraphCallArguments` counts it.
const PrimitiveBinding *GraphArgumentComparedWith(const std::vector<PrimitiveBinding> &bindings, const AstNode &call,
                                                  size_t argument, const std::string &alias) {
	for (auto &binding : bindings) {
		if (binding.kind == PrimitiveBindingKind::GRAPH_CALL && binding.alias == alias) {
			return binding.conjunct == &call && binding.argument == argument ? nullptr : &binding;
		}
	}
	return nullptr;
}

// Positions in this list are what `PrimitiveBinding::argument` stores, so changing which children
// are admitted renumbers the bindings. The call's own value comes first; when it is empty, the
// first admitted child becomes argument 0. Constants that carry a name are left out.
std::vector<std::string> GraphCallArguments(const AstNode &call) {
	std::vector<std::string> out;
	if (!call.value.empty()) {
		out.push_back(call.value);
	}
	for (auto &child : call.children) {
		if (child->Is(NodeCode::CONSTANT) && child->name.empty() && !child->value.empty()) {
			out.push_back(child->value);
		}
	}
	return out;
}

// Searches the whole tree, embedded queries included, and stops at the first match. The visiting
// order has no effect on the answer.
bool NamesValueVariable(const AstNode &tree, const std::string &alias) {
	std::vector<const AstNode *> stack {&tree};
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		if (node->Is(NodeCode::VARIABLE) && node->name == alias && node->value == "Primitive") {
			return true;
		}
		for (auto &child : node->children) {
			stack.push_back(child.get());
		}
	}
	return false;
}

std::vector<const AstNode *> PrimitiveVariablesOf(const std::vector<const AstNode *> &conjuncts) {
	std::vector<const AstNode *> out;
	std::set<std::string> seen;
	auto add = [&](const AstNode &node) {
		// Variables are told apart by alias, not by node, so the first node met represents every
		// later mention.
		if (seen.insert(node.name).second) {
			out.push_back(&node);
		}
	};
	for (auto *conjunct : conjuncts) {
		if (const AstNode *value = WeightedValue(*conjunct)) {
			add(*value);
		}
		for (auto *index : WeightedIndexVariables(*conjunct)) {
			add(*index);
		}
		for (auto *variable : IndexedMemberVariables(*conjunct)) {
			add(*variable);
		}
	}
	// This second pass puts variables found only in equalities after those of the calls and
	// indexed members. Both sides are collected, so `x == y` yields two variables here although
	// one equality binds at most one.
	for (auto *conjunct : conjuncts) {
		if (!IsEqualityOfTwo(*conjunct)) {
			continue;
		}
		for (int side = 0; side < 2; side++) {
			if (IsPrimitiveVariable(conjunct->Child(side))) {
				add(conjunct->Child(side));
			}
		}
	}
	return out;
}

// Four passes run in a fixed order: graph calls, weighted calls, indexed members, equalities. What
// an earlier pass binds, a later one leaves alone: with `x == 5` written before a weighted call
// whose value is `x`, the call still binds `x` and the equality binds nothing. The result is in
// binding order, so a value can rely on the bindings before it.
std::vector<PrimitiveBinding> BindPrimitiveVariables(const std::vector<const AstNode *> &conjuncts,
                                                     const PrimitiveStateOf &state_of) {
	std::vector<PrimitiveBinding> out;
	std::set<std::string> bound_here;
	// Aliases bound during this run are tracked in `bound_here`, so the outcome does not depend on
	// `state_of` learning of them between passes.
	auto bound = [&](const std::string &alias) {
		return bound_here.count(alias) > 0 || state_of(alias).bound;
	};
	for (auto *conjunct : conjuncts) {
		if (!IsGraphCall(*conjunct)) {
			continue;
		}
		std::vector<std::string> arguments = GraphCallArguments(*conjunct);
		// The index counts skipped arguments too: in `[a, v]` with `a` an entity, `v` is recorded
		// at argument 1.
		for (size_t argument = 0; argument < arguments.size(); argument++) {
			const std::string &alias = arguments[argument];
			PrimitiveState state = state_of(alias);
			// A registered value variable, or one the query names as such (the call registers it); any
			// other argument is an entity variable, an enclosing query's variable (compared with its outer
			// row's) or a constant the column is compared with.
			if (!state.primitive || !(state.own || state.named) || (!state.own && state.enclosing) || bound(alias)) {
				continue;
			}
			out.push_back(PrimitiveBinding {PrimitiveBindingKind::GRAPH_CALL, conjunct, nullptr, nullptr, alias, argument});
			// Recorded at once, so an alias repeated in this call or in a later one keeps its
			// first place only.
			bound_here.insert(alias);
		}
	}
	for (auto *conjunct : conjuncts) {
		if (!conjunct->Is(NodeCode::WEIGHTED_CALL) || conjunct->ChildCount() < 2 ||
		    !conjunct->Child(0).Is(NodeCode::CONSTANT)) {
			continue;
		}
		// The value variable first, then the index variables in their order; each once.
		std::vector<const AstNode *> variables;
		if (const AstNode *value = WeightedValue(*conjunct)) {
			variables.push_back(value);
		}
		for (auto *index : WeightedIndexVariables(*conjunct)) {
			variables.push_back(index);
		}
		// Candidates are only gathered at this point. Nothing is recorded until both ends of the
		// call are known to resolve.
		std::vector<const AstNode *> binds;
		std::set<std::string> named;
		for (auto *variable : variables) {
			if (!bound(variable->name) && state_of(variable->name).primitive && named.insert(variable->name).second) {
				binds.push_back(variable);
			}
		}
		if (binds.empty()) {
			continue;
		}
		// The call joins its bridge into the query's rows: each end is one of the query's own variables or
		// an enclosing query's (a correlated query; with both enclosing, the bridge is its only source).
		PrimitiveState source = state_of(conjunct->value), target = state_of(conjunct->Child(0).value);
		// When an end does not resolve, the variables stay unbound and the later passes may still
		// bind them.
		if (!(source.own || source.enclosing) || !(target.own || target.enclosing)) {
			continue;
		}
		for (auto *variable : binds) {
			out.push_back(
			    PrimitiveBinding {PrimitiveBindingKind::WEIGHTED_CALL, conjunct, variable, nullptr, variable->name});
			bound_here.insert(variable->name);
		}
	}
	for (auto *conjunct : conjuncts) {
		// An indexed member's index variables are its join's index columns: the equality binds them, and a value
		// variable on its other side, when it names one the query has not bound ("price(s, day, x)").
		const AstNode *member = IndexedMemberOf(*conjunct);
		if (!member) {
			continue;
		}
		// At least one index variable must be new. With `price(s, 3) == x` there is none, so this
		// pass skips it and the equality pass binds `x` to the member read as an ordinary value.
		bool binds_index = false;
		for (auto &child : member->children) {
			binds_index = binds_index || (IsPrimitiveVariable(*child) && !bound(child->name) &&
			                              state_of(child->name).primitive);
		}
		PrimitiveState owner = state_of(member->value);
		if (!binds_index || !(owner.own || owner.enclosing)) {
			continue;
		}
		std::set<std::string> named;
		for (auto *variable : IndexedMemberVariables(*conjunct)) {
			if (!bound(variable->name) && state_of(variable->name).primitive && named.insert(variable->name).second) {
				out.push_back(PrimitiveBinding {PrimitiveBindingKind::INDEXED_MEMBER, conjunct, variable, nullptr,
				                                variable->name});
				bound_here.insert(variable->name);
			}
		}
	}
	// An equality binds a variable once its other side has a value. A side reading a variable another equality
	// still binds ("w == u + 1" before "u == s.v") waits for it, so each value is written after those it reads,
	// whatever order the equalities are written in; only a cycle of such equalities binds one of them without.
	std::set<std::string> bindable;
	for (auto *conjunct : conjuncts) {
		for (int side = 0; IsEqualityOfTwo(*conjunct) && side < 2; side++) {
			if (IsPrimitiveVariable(conjunct->Child(side))) {
				bindable.insert(conjunct->Child(side).name);
			}
		}
	}
	std::function<bool(const AstNode &, const std::string &)> waits = [&](const AstNode &node,
	                                                                      const std::string &alias) {
		// An embedded query is not searched, so a variable named only inside one delays nothing.
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			return false;
		}
		// A variable does not wait for itself, nor for one that no equality here could bind, since
		// that wait would never end.
		if (IsPrimitiveVariable(node) && node.name != alias && bindable.count(node.name) && !bound(node.name)) {
			return true;
		}
		return std::any_of(node.children.begin(), node.children.end(),
		                   [&](const std::unique_ptr<AstNode> &child) { return waits(*child, alias); });
	};
	bool progress = true;
	bool in_order = true;  // every value read bound first
	// With `w == u + 1` before `u == s.v`, the first round skips `w` and binds `u`, and the second
	// binds `w`. The loop ends when a round with the ordering relaxed also binds nothing.
	while (progress) {
		progress = false;
		for (auto *conjunct : conjuncts) {
			if (!IsEqualityOfTwo(*conjunct)) {
				continue;
			}
			for (int side = 0; side < 2; side++) {
				const AstNode &variable = conjunct->Child(side);
				const AstNode &other = conjunct->Child(1 - side);
				if (!IsPrimitiveVariable(variable) || bound(variable.name)) {
					continue;
				}
				// This holds even when the ordering is relaxed: of two unbound variables equated
				// directly, neither has a value to give. If nothing else binds one of them, both
				// stay unbound.
				if (IsPrimitiveVariable(other) && !bound(other.name)) {
					continue;
				}
				if (in_order && waits(other, variable.name)) {
					continue;
				}
				out.push_back(PrimitiveBinding {PrimitiveBindingKind::EQUALITY, conjunct, &variable, &other, variable.name});
				bound_here.insert(variable.name);
				progress = true;
				break;
			}
			if (progress && !in_order) {
				break;  // one binding past a cycle, then in order again
			}
		}
		// A round without progress means the rest form a cycle or cannot be bound. For `a == b +
		// 1` and `b == a + 1`, the relaxed round binds `a` alone, then ordering returns and `b`
		// follows normally.
		if (!progress && in_order) {
			in_order = false;
			progress = true;
		} else if (progress) {
			in_order = true;
		}
	}
	return out;
}

namespace {

// How often `node` and the nodes under it name `alias` as a value variable.
int MentionsOf(const AstNode &node, const std::string &alias) {
	int count = node.Is(NodeCode::VARIABLE) && node.name == alias && node.value == "Primitive" ? 1 : 0;
	for (auto &child : node.children) {
		count += MentionsOf(*child, alias);
	}
	return count;
}

} // namespace

// The stack visits the last child first, so the result is not in the tree's order. Aggregates
// nested in other aggregates are found as well, because children are pushed before the node is
// tested.
std::vector<FilteredAggregate> FilteredAggregates(const AstNode &root,
                                                  const std::function<bool(const AstNode &)> &is_aggregate) {
	std::vector<FilteredAggregate> out;
	std::vector<const AstNode *> pending {&root};
	while (!pending.empty()) {
		const AstNode *node = pending.back();
		pending.pop_back();
		for (auto &child : node->children) {
			pending.push_back(child.get());
		}
		if (!is_aggregate(*node) || !node->FindChild(NodeCode::FILTERS)) {
			continue;
		}
		FilteredAggregate filtered {node, {}};
		// Conditions from several filter nodes of one aggregate are merged into a single list of
		// conjuncts.
		for (auto &child : node->children) {
			if (child->Is(NodeCode::FILTERS)) {
				for (auto &condition : child->children) {
					CollectConjuncts(*condition, filtered.conjuncts);
				}
			}
		}
		out.push_back(std::move(filtered));
	}
	return out;
}

std::vector<const AstNode *> AggregateFilterVariables(const AstNode &conjunct) {
	if (conjunct.Is(NodeCode::WEIGHTED_CALL) && conjunct.ChildCount() >= 2 &&
	    conjunct.Child(0).Is(NodeCode::CONSTANT)) {
		return WeightedVariables(conjunct);
	}
	// A weighted call that fails the test above yields nothing here, as it is no equality.
	// Optional calls are accepted, unlike in the default reading.
	return MemberEqualityVariables(conjunct, true);
}

// A variable qualifies only if its mentions all lie in aggregates that weigh it. `sum(x)` filtered
// by a call with value `x` holds two mentions: a total of 2 binds it there, while a further
// mention among the query's items makes 3 and leaves it out.
AggregateValueCalls BindAggregateValues(const AstNode &root, const std::map<std::string, int> &mentions,
                                        const std::function<bool(const AstNode &)> &is_aggregate) {
	// Each aggregate's first call weighing each variable it reads besides, in the order its filters are
	// written, with the variable's mentions in that aggregate.
	struct Candidate {
		const AstNode *aggregate;
		const AstNode *call;
		// Points into the tree, not into the temporary list of filtered aggregates, so it stays
		// valid for as long as the tree does.
		const std::string *name;
	};
	std::vector<Candidate> candidates;
	std::map<std::string, int> mentioned_in_candidates;
	for (auto &filtered : FilteredAggregates(root, is_aggregate)) {
		const AstNode *node = filtered.aggregate;
		std::set<std::string> weighed;
		for (auto *conjunct : filtered.conjuncts) {
			// A weighted call's value variable, then its index variables ("count(d).where(sells(s, p, d, x))");
			// an indexed member's index variables, then the value it is equated with ("sum(x).where(price(s,
			// d, x), d > 2)"); a call's value ("count(v).where(likes(s, v))").
			for (auto *variable : AggregateFilterVariables(*conjunct)) {
				if (!weighed.insert(variable->name).second) {
					continue;
				}
				int here = MentionsOf(*node, variable->name);
				if (here < 2 && conjunct->Is(NodeCode::WEIGHTED_CALL)) {
					continue;  // the call alone names it: it asks for the pair, whatever its value
				}
				candidates.push_back(Candidate {node, conjunct, &variable->name});
				// Mentions add up across aggregates: two that each name `x` twice account for a
				// total of 4, and both bind it.
				mentioned_in_candidates[variable->name] += here;
			}
		}
	}
	AggregateValueCalls out;
	for (auto &candidate : candidates) {
		auto total = mentions.find(*candidate.name);
		if (total != mentions.end() && total->second == mentioned_in_candidates[*candidate.name]) {
			std::vector<const AstNode *> &calls = out[candidate.aggregate];
			// One call may supply several variables, such as an index and the value, but is listed
			// once per aggregate.
			if (std::find(calls.begin(), calls.end(), candidate.call) == calls.end()) {
				calls.push_back(candidate.call);
			}
		}
	}
	return out;
}

// The map is keyed by node addresses, whose order can differ between runs. Walking the tree
// instead gives a stable text.
std::string PrintAggregateValues(const AggregateValueCalls &calls, const AstNode &root) {
	std::string out;
	std::vector<const AstNode *> pending {&root};
	while (!pending.empty()) {
		const AstNode *node = pending.back();
		pending.pop_back();
		auto found = calls.find(node);
		if (found != calls.end()) {
			out += DumpTree(*node) + ":";
			for (auto *call : found->second) {
				for (auto *variable : AggregateFilterVariables(*call)) {
					out += " " + variable->name;
				}
			}
			out += "\n";
		}
		// Pushed in reverse so that the first child is popped first, which prints the aggregates
		// in the tree's order.
		for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
			pending.push_back(child->get());
		}
	}
	return out;
}

// `place` counts from zero and is printed from one. Kinds that stand for a value or a value column
// do not print it.
std::string PrintBoundValue(const std::string &alias, const BoundValue &value) {
	std::string place = std::to_string(value.place + 1);
	std::string out = alias + " bound to ";
	switch (value.kind) {
	case BoundValue::Kind::VALUE:
		return out + DumpTree(*value.at);
	case BoundValue::Kind::CALL_VALUE:
		return out + "the value column of the join of " + DumpTree(*value.at);
	case BoundValue::Kind::CALL_INDEX:
		return out + "index column " + place + " of the join of " + DumpTree(*value.at);
	case BoundValue::Kind::GRAPH_RESULT:
		return out + "result column " + place + " of the join of " + DumpTree(*value.at);
	case BoundValue::Kind::MEMBER_INDEX:
		return out + "index column " + place + " of the join of " + DumpTree(*value.at);
	case BoundValue::Kind::MEMBER_VALUE:
		return out + "the value column of the join of " + DumpTree(*value.at);
	}
	return out;
}

// Lines follow the order of the bindings, so the text also shows which value is available to
// which. `value` is read for equalities alone, because the other kinds are built with it null.
std::string PrintPrimitiveBindings(const std::vector<PrimitiveBinding> &bindings) {
	std::string out;
	for (auto &binding : bindings) {
		switch (binding.kind) {
		case PrimitiveBindingKind::GRAPH_CALL:
			out += binding.alias + " <- graph " + binding.conjunct->name + " argument " +
			       std::to_string(binding.argument + 1) + "\n";
			break;
		case PrimitiveBindingKind::WEIGHTED_CALL:
			out += binding.alias + " <- call " + DumpTree(*binding.conjunct) + "\n";
			break;
		case PrimitiveBindingKind::INDEXED_MEMBER:
			out += binding.alias + " <- member " + DumpTree(*binding.conjunct) + "\n";
			break;
		case PrimitiveBindingKind::EQUALITY:
			out += binding.alias + " <- " + DumpTree(*binding.value) + "\n";
			break;
		}
	}
	return out;
}

} // namespace plan
} // namespace sovra

// The binder's bindings of value variables (see bound_primitives.hpp).
#include "bound_primitives.hpp"

#include <set>

namespace sovra {
namespace plan {

namespace {

bool IsPrimitiveVariable(const AstNode &node) {
	return node.Is(NodeCode::VARIABLE) && node.value == "Primitive";
}

bool IsEqualityOfTwo(const AstNode &node) {
	return node.Is(NodeCode::BINARY) && (node.name == "=" || node.name == "==") && node.ChildCount() == 2;
}

} // namespace

const AstNode *WeightedValue(const AstNode &node) {
	if (!node.Is(NodeCode::WEIGHTED_CALL) || node.ChildCount() < 2 || !IsPrimitiveVariable(node.Child(1))) {
		return nullptr;
	}
	return &node.Child(1);
}

bool IsGraphCall(const AstNode &node) {
	return node.Is(NodeCode::RELATIONSHIP_CALL) && node.FindChild(NodeCode::OPTIONS) != nullptr;
}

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
		if (seen.insert(node.name).second) {
			out.push_back(&node);
		}
	};
	for (auto *conjunct : conjuncts) {
		if (const AstNode *value = WeightedValue(*conjunct)) {
			add(*value);
		}
	}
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

std::vector<PrimitiveBinding> BindPrimitiveVariables(const std::vector<const AstNode *> &conjuncts,
                                                     const PrimitiveStateOf &state_of) {
	std::vector<PrimitiveBinding> out;
	std::set<std::string> bound_here;
	auto bound = [&](const std::string &alias) {
		return bound_here.count(alias) > 0 || state_of(alias).bound;
	};
	for (auto *conjunct : conjuncts) {
		if (!IsGraphCall(*conjunct)) {
			continue;
		}
		std::vector<std::string> arguments = GraphCallArguments(*conjunct);
		for (size_t argument = 0; argument < arguments.size(); argument++) {
			const std::string &alias = arguments[argument];
			PrimitiveState state = state_of(alias);
			// A registered value variable, or one the query names as such (the call registers it); any
			// other argument is an entity variable or a constant the column is compared with.
			if (!state.primitive || !(state.own || state.named) || bound(alias)) {
				continue;
			}
			out.push_back(PrimitiveBinding {PrimitiveBindingKind::GRAPH_CALL, conjunct, nullptr, nullptr, alias, argument});
			bound_here.insert(alias);
		}
	}
	for (auto *conjunct : conjuncts) {
		const AstNode *value = WeightedValue(*conjunct);
		if (!value || bound(value->name) || !state_of(value->name).primitive ||
		    !conjunct->Child(0).Is(NodeCode::CONSTANT)) {
			continue;
		}
		// The call joins its bridge into the query's rows: each end is one of the query's own variables or
		// an enclosing query's (a correlated query; with both enclosing, the bridge is its only source).
		PrimitiveState source = state_of(conjunct->value), target = state_of(conjunct->Child(0).value);
		if (!(source.own || source.enclosing) || !(target.own || target.enclosing)) {
			continue;
		}
		out.push_back(PrimitiveBinding {PrimitiveBindingKind::WEIGHTED_CALL, conjunct, value, nullptr, value->name});
		bound_here.insert(value->name);
	}
	bool progress = true;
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
				if (IsPrimitiveVariable(other) && !bound(other.name)) {
					continue;
				}
				out.push_back(PrimitiveBinding {PrimitiveBindingKind::EQUALITY, conjunct, &variable, &other, variable.name});
				bound_here.insert(variable.name);
				progress = true;
				break;
			}
		}
	}
	return out;
}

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
		case PrimitiveBindingKind::EQUALITY:
			out += binding.alias + " <- " + DumpTree(*binding.value) + "\n";
			break;
		}
	}
	return out;
}

} // namespace plan
} // namespace sovra

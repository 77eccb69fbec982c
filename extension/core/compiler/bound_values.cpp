// What the value variables of a compile are bound to (plan::BoundValue): decided from the bindings, the calls
// and the index places before the parts that bind them are written, and printed wherever a variable is read.
#include "compile_context.hpp"
#include "graph_algorithms.hpp"
#include "sql_text.hpp"

#include <functional>

namespace sovra {
namespace compile {

void QueryCompiler::DecideBoundValues() {
	using Kind = plan::BoundValue::Kind;
	std::map<std::string, plan::BoundValue> values;
	auto bind = [&values](const std::string &alias, Kind kind, const AstNode *at, size_t place) {
		plan::BoundValue value;
		value.kind = kind;
		value.at = at;
		value.place = place;
		values.emplace(alias, value);
	};
	// A graph call's result and an equality's other side as the bindings say; a weighted call's and an indexed
	// member's columns as their decisions do.
	for (auto &binding : decided_.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::GRAPH_CALL) {
			bind(binding.alias, Kind::GRAPH_RESULT, binding.conjunct, binding.argument);
		} else if (binding.kind == plan::PrimitiveBindingKind::EQUALITY) {
			bind(binding.alias, Kind::VALUE, binding.value, 0);
		}
	}
	for (auto &call : decided_.calls) {
		const AstNode &node = *call.first;
		if (!node.Is(NodeCode::WEIGHTED_CALL) || node.ChildCount() < 2) {
			continue;
		}
		if (call.second.value == CallDecision::Value::BOUND) {
			bind(node.Child(1).name, Kind::CALL_VALUE, &node, 0);
		}
		for (size_t i = 2; i < node.ChildCount(); i++) {
			if (call.second.binds.count(&node.Child(i))) {
				bind(node.Child(i).name, Kind::CALL_INDEX, &node, i - 2);
			}
		}
	}
	for (auto &member : decided_.index_binds) {
		const AstNode &node = *member.first;
		for (auto *variable : member.second) {
			size_t place = 0;
			while (place < node.ChildCount() && &node.Child(place) != variable) {
				place++;
			}
			if (place < node.ChildCount()) {
				bind(variable->name, Kind::MEMBER_INDEX, &node, place);
			} else {
				bind(variable->name, Kind::MEMBER_VALUE, &node, 0);  // the equality's other side
			}
		}
	}
	decided_.bound_values = std::move(values);
}

void QueryCompiler::RefuseValuesEquatedApart(const AstNode &root, const PlannedVars &vars) const {
	const AstNode *filters = root.FindChild(NodeCode::FILTERS);
	if (!filters) {
		return;
	}
	auto unbound = [&](const AstNode &side) {
		if (!side.Is(NodeCode::VARIABLE) || side.value != "Primitive" || !side.children.empty()) {
			return false;
		}
		const PlannedVar *var = vars.Find(side.name);
		return (!var || var->kind == VarKind::PRIMITIVE) && !decided_.bound_values.count(side.name) &&
		       !(outer_ && outer_->FindVarInScope(side.name, nullptr));
	};
	// Down the conditions' `&`, `|` and not_(...), `apart` naming the first `|` or not_ passed on the way.
	std::function<void(const AstNode &, const char *)> visit = [&](const AstNode &node, const char *apart) {
		if (WrittenByAnother(node)) {
			return;  // a negation or an arm binding variables of its own: its compile decides them
		}
		if (node.Is(NodeCode::CONJUNCTION) || node.Is(NodeCode::DISJUNCTION)) {
			const char *inside = apart ? apart : node.Is(NodeCode::DISJUNCTION) ? "inside an arm of |" : nullptr;
			for (auto &child : node.children) {
				visit(*child, inside);
			}
			return;
		}
		if (node.Is(NodeCode::FUNCTION_CALL) && node.name == "NOT") {
			for (auto &child : node.children) {
				visit(*child, apart ? apart : "under not_(...)");
			}
			return;
		}
		if (!apart || !node.Is(NodeCode::BINARY) || (node.name != "=" && node.name != "==") ||
		    node.ChildCount() != 2) {
			return;
		}
		for (int side = 0; side < 2; side++) {
			if (unbound(node.Child(side)) && !unbound(node.Child(1 - side))) {
				const std::string &name = node.Child(side).name;
				bool negated = std::string(apart).rfind("under", 0) == 0;
				std::string condition = negated ? "not_(<condition on " + name + ">)" : "<a> | <condition on " + name + ">";
				FailText("where(): the value variable \"" + name + "\" is equated with a value only " + apart +
				         ", and an equality there binds it for nothing outside that condition. Write the equality as "
				         "a condition of its own, where(" + name + " == <expression>, " + condition +
				         "), or compare the expression itself inside: where(" +
				         (negated ? "not_(<expression> > 1)" : "<a> | (<expression> > 1)") +
				         "); an arm or a negation that reads it may bind it for itself: (" + name +
				         " == <expression>) & <condition on " + name + ">");
			}
		}
	};
	for (auto &child : filters->children) {
		visit(*child, nullptr);
	}
}

std::string QueryCompiler::BoundValueText(const Var &var) {
	return NotedBoundValue(var).Text();
}

JoinCondition QueryCompiler::NotedBoundValue(const Var &var) {
	using Kind = plan::BoundValue::Kind;
	QueryCompiler *owner = this;
	while (owner && owner->FindVar(var.alias) != &var) {
		owner = owner->outer_;
	}
	auto found = owner ? owner->decided_.bound_values.find(var.alias) : decided_.bound_values.end();
	if (!owner || found == owner->decided_.bound_values.end()) {
		FailText("internal error: the value variable \"" + var.alias + "\" is bound where no plan says so");
	}
	const plan::BoundValue &value = found->second;
	const AstNode &at = *value.at;
	if (value.kind == Kind::VALUE) {
		// The other side as the equality wrote it: its columns read where the equality read them, and the
		// members it reads from the joins that writing made in the query's rows, not in a negation's or an
		// arm's own rows the read stands in.
		Flags flags;
		flags.unqualified = var.bound_unqualified;
		flags.rewrite = &at;  // written again (MemberReadAt::rewrite): it reads the joins the binding wrote
		std::vector<LocalScope> scopes;
		std::swap(owner->local_scopes_, scopes);
		std::string text;
		try {
			text = owner->CompileExpr(at, Place::VALUE, flags);
		} catch (...) {
			std::swap(owner->local_scopes_, scopes);
			throw;
		}
		std::swap(owner->local_scopes_, scopes);
		return JoinCondition::Written(text);
	}
	if (value.kind == Kind::GRAPH_RESULT) {
		return JoinCondition::Read(owner->GraphAlias(at), graph::FindAlgorithm(at.name)->columns[value.place].first);
	}
	auto join = owner->bound_joins_.find(&at);
	if (join == owner->bound_joins_.end()) {
		FailText("internal error: the value variable \"" + var.alias + "\" is read before the join binding it");
	}
	const MappingText &m = *join->second.second;
	switch (value.kind) {
	case Kind::CALL_VALUE:
		return JoinCondition::Read(join->second.first, m.value_column);
	case Kind::MEMBER_VALUE:
		return JoinCondition::Read(join->second.first, m.target_column);
	default:
		return JoinCondition::Read(join->second.first, m.index_columns[value.place]);
	}
}

} // namespace compile
} // namespace sovra

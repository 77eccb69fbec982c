// The roads of the relationship and weighted calls a query writes, as its own conditions or anywhere else,
// decided before its sources are registered: CompileRelationshipCall and CompileWeightedCall write what is
// decided here.
#include "compile_context.hpp"
#include "scope_mentions.hpp"

namespace sovra {
namespace compile {

const char *CallRoadName(CallRoad road) {
	switch (road) {
	case CallRoad::TEST:
		return "test";
	case CallRoad::JOIN:
		return "join";
	case CallRoad::OPTIONAL_TARGET:
		return "bridge, optional target";
	case CallRoad::OPTIONAL_SOURCE:
		return "bridge, optional source";
	case CallRoad::OPTIONAL_ENDS:
		return "bridge, optional ends";
	case CallRoad::OPTIONAL_END:
		return "key, optional end";
	case CallRoad::PAIR_BRIDGE:
		return "bridge, pair required";
	case CallRoad::BODY_BRIDGE:
		return "bridge in the test's rows";
	case CallRoad::BRIDGE:
		return "bridge";
	case CallRoad::OPTIONAL_JOIN:
		return "bridge in the optional end's join";
	}
	return "?";
}

QueryCompiler::CallEndOf QueryCompiler::PlannedEnds(const PlannedVars &vars) {
	return PlannedCallEnds(vars);
}

std::set<const AstNode *> QueryCompiler::BoundByBindings(const AstNode &call) const {
	return compile::BoundByBindings(decided_.bindings, call);
}

void QueryCompiler::DecideCalls(const std::vector<const AstNode *> &conjuncts, const CallEndOf &own_end,
                                const std::function<std::set<const AstNode *>(const AstNode &call)> &binds_of) {
	compile::DecideCalls(PlainScope(), body_ == Body::EXISTENCE_TEST, conjuncts, own_end, binds_of, decided_);
}

void QueryCompiler::DecideOwnValueCalls(const PlannedVars &planned) {
	if (own_rows_of_) {
		compile::DecideOwnValueCalls(PlainScope(), root_, *own_rows_of_, planned, decided_);
		shared_.own_value_joins[own_rows_of_] = *decided_.own_value_joins;
	}
}

void QueryCompiler::DecideLocalScopeCalls(QueryCompiler &inner, const AstNode &node, const LocalVariables &plan) {
	// The calls among its conditions, decided before its variables are registered: a weighted call binds
	// the value and index variables that neither an enclosing query nor a call before it binds, an indexed
	// member's equality its index variables and the value variable it is equated with.
	std::vector<const AstNode *> all;
	CollectConjuncts(plan.kind == LocalKind::NOT ? node.Child(0) : node, all);
	std::map<const AstNode *, std::set<const AstNode *>> binds;
	std::set<std::string> introduced;
	for (auto *conjunct : all) {
		std::vector<const AstNode *> variables = plan::WeightedVariables(*conjunct);
		if (variables.empty() && plan::IndexedMemberOf(*conjunct)) {
			variables = plan::IndexedMemberVariables(*conjunct);
		}
		for (auto *variable : variables) {
			if (!FindVarInScope(variable->name, nullptr) && introduced.insert(variable->name).second) {
				binds[conjunct].insert(variable);
			}
		}
	}
	auto own_end = [&inner, &plan](const std::string &alias) -> std::optional<CallEnd> {
		for (auto *source : plan.sources) {
			if (source->name != alias) {
				continue;
			}
			const plan::Variable *found = inner.shared_.plan.OfSource(*source);
			plan::Variable unbound = found ? plan::Variable() : inner.UnboundSource(*source);
			const plan::Variable &bound = found ? *found : unbound;
			CallEnd end;
			end.own = true;
			end.optional = bound.optional;
			if (KindOf(bound.source) == VarKind::CONCEPT) {
				end.concept_name = bound.concept_name;
			}
			return end;
		}
		return std::nullopt;
	};
	inner.DecideCalls(all, own_end, [&binds](const AstNode &call) {
		auto found = binds.find(&call);
		return found == binds.end() ? std::set<const AstNode *>() : found->second;
	});
	inner.ReadIdentityTypes(all, own_end);
}

CallDecision::Value QueryCompiler::WeightedValueOf(const AstNode &call, const std::set<const AstNode *> &binds) const {
	return compile::WeightedValueOf(PlainScope(), call, binds);
}

bool QueryCompiler::WrittenByAnother(const AstNode &node) const {
	return decided_.written_apart.count(&node) > 0;
}

void QueryCompiler::DecideOtherCalls(const AstNode &tree) {
	compile::DecideOtherCalls(PlainScope(), tree, decided_);
}

const CallDecision &QueryCompiler::CallDecisionOf(const AstNode &call) const {
	auto found = decided_.calls.find(&call);
	if (found == decided_.calls.end()) {
		FailText("internal error: the call \"" + call.name + "\" was not decided before the query's sources");
	}
	return found->second;
}

} // namespace compile
} // namespace sovra

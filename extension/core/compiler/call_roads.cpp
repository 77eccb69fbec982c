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
	// Reached only by a value that matches no enumerator. The switch has no default, so a road
	// added to CallRoad needs its own case here or it prints as "?".
	return "?";
}

QueryCompiler::CallEndOf QueryCompiler::PlannedEnds(const PlannedVars &vars) {
	return PlannedCallEnds(vars);
}

std::set<const AstNode *> QueryCompiler::BoundByBindings(const AstNode &call) const {
	// The compile:: qualifier is needed: inside the member, the bare name would find the member
	// itself, not the free function.
	return compile::BoundByBindings(decided_.bindings, call);
}

void QueryCompiler::DecideCalls(const std::vector<const AstNode *> &conjuncts, const CallEndOf &own_end,
                                const std::function<std::set<const AstNode *>(const AstNode &call)> &binds_of) {
	compile::DecideCalls(PlainScope(), body_ == Body::EXISTENCE_TEST, conjuncts, own_end, binds_of, decided_);
}

void QueryCompiler::DecideOwnValueCalls(const PlannedVars &planned) {
	// Null except in a compile of one aggregate's own rows, so any other compile decides nothing
	// here.
	if (own_rows_of_) {
		compile::DecideOwnValueCalls(PlainScope(), root_, *own_rows_of_, planned, decided_);
		// Dereferenced unchecked, so the call above must have filled it.
		shared_.own_value_joins[own_rows_of_] = *decided_.own_value_joins;
	}
}

CallDecision::Value QueryCompiler::WeightedValueOf(const AstNode &call, const std::set<const AstNode *> &binds) const {
	return compile::WeightedValueOf(PlainScope(), call, binds);
}

bool QueryCompiler::WrittenByAnother(const AstNode &node) const {
	// Only the outermost such nodes are in the set: a node below one answers false, so a walk has
	// to stop at the first true.
	return decided_.written_apart.count(&node) > 0;
}

void QueryCompiler::DecideOtherCalls(const AstNode &tree) {
	compile::DecideOtherCalls(PlainScope(), tree, decided_);
}

const CallDecision &QueryCompiler::CallDecisionOf(const AstNode &call) const {
	auto found = decided_.calls.find(&call);
	// Calls are found by node address, so an equal copy of a decided call fails too. Falling back
	// to a default CallDecision would write a TEST where a join may have been planned.
	if (found == decided_.calls.end()) {
		FailText("internal error: the call \"" + call.name + "\" was not decided before the query's sources");
	}
	return found->second;
}

} // namespace compile
} // namespace sovra

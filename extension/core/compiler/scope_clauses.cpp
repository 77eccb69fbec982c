// The clause each condition of a query is written in (SourcesDecision::clauses), decided from what it reads
// after the rows before any of its sources is registered: WHERE, HAVING over its groups, QUALIFY over its
// ranked rows, or its joins alone.
#include "scope_groups.hpp"

#include "plan_passes.hpp"
#include "tree_refusal.hpp"

namespace sovra {
namespace compile {

namespace {

// Whether the weighted call is its bridge's join alone: joined to the rows, comparing none of its places.
bool WeightedCallJoinsAlone(const plan::ScopeDecision &decided, const AstNode &call) {
	// Its bridge joins the query's rows, and it compares neither its value nor an index place with anything
	// (CompileWeightedCall writes no condition beside the join).
	auto found = decided.calls.find(&call);
	if (!call.Is(NodeCode::WEIGHTED_CALL) || found == decided.calls.end() || found->second.road != CallRoad::BRIDGE) {
		return false;
	}
	if (found->second.optional) {
		return true;  // what it compares is written in its join's condition
	}
	if (found->second.value == CallDecision::Value::COMPARED) {
		return false;
	}
	for (size_t i = 2; i < call.ChildCount(); i++) {
		if (!found->second.binds.count(&call.Child(i))) {
			return false;
		}
	}
	return true;
}

// SourcesDecision::clauses of a weighted call or an indexed member's equality that binds variables.
void DecideCallClause(const AstNode &call, plan::ScopeDecision &decided) {
	// A weighted call's or an indexed member's equality binding variables: a condition on the rows, or its
	// join alone.
	// One of a call marked optional is its LEFT JOIN alone (CompileIndexedMemberEquality).
	const AstNode *member = call.Is(NodeCode::BINARY) ? plan::MemberEqualityOf(call, nullptr, true) : nullptr;
	ConditionClause clause = WeightedCallJoinsAlone(decided, call) || (member && member->own_optional)
	                             ? ConditionClause::JOINS
	                             : ConditionClause::WHERE;
	auto taken = decided.clauses.emplace(&call, clause);
	if (!taken.second && taken.first->second != clause) {
		FailText("internal error: a call binding variables is also a condition of another clause");
	}
}

} // namespace

void DecideClause(const GroupScope &groups, const AstNode &condition, const AstNode &reading,
                  plan::ScopeDecision &decided) {
	bool aggregate = false, window = false;
	GroupedReadsOf(groups, decided, reading, aggregate, window);
	decided.clauses[&condition] =
	    window ? ConditionClause::QUALIFY : aggregate ? ConditionClause::HAVING : ConditionClause::WHERE;
	// A call or an equality the plan writes as a join is no condition (DecideCalls, DecideComparisons).
	auto call = decided.calls.find(&condition);
	auto comparison = decided.comparisons.find(&condition);
	if (&condition == &reading &&
	    ((condition.Is(NodeCode::RELATIONSHIP_CALL) && !plan::IsGraphCall(condition) && call != decided.calls.end() &&
	      call->second.road != CallRoad::TEST) ||
	     (comparison != decided.comparisons.end() && comparison->second.kind == ComparisonForm::Kind::EQUALITY_JOIN) ||
	     WeightedCallJoinsAlone(decided, condition))) {
		decided.clauses[&condition] = ConditionClause::JOINS;
	}
}

void DecideConditionClauses(const GroupScope &groups, const AstNode &root, plan::ScopeDecision &decided) {
	// The filters written as conditions (CompileFilters: not those the bindings take whole, nor those that
	// always hold), the held ones among them (CompileHeldFilter), and the presence test of each binding's value
	// that is no constant or variable (BindPrimitives).
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(root);
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(conjuncts, groups.scope.options);
	for (auto *conjunct : conjuncts) {
		if (!decided.consumed.count(conjunct) && !always_holding.count(conjunct)) {
			DecideClause(groups, *conjunct, *conjunct, decided);
		}
	}
	for (auto &binding : decided.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::EQUALITY && !binding.value->Is(NodeCode::CONSTANT) &&
		    !binding.value->Is(NodeCode::VARIABLE)) {
			DecideClause(groups, *binding.conjunct, *binding.value, decided);
		} else if (binding.kind == plan::PrimitiveBindingKind::WEIGHTED_CALL ||
		           binding.kind == plan::PrimitiveBindingKind::INDEXED_MEMBER) {
			DecideCallClause(*binding.conjunct, decided);
		}
	}
	// The calls binding a value for an aggregate's own rows, which the rows' writing joins.
	if (decided.own_value_joins) {
		for (auto *call : decided.own_value_joins->calls) {
			DecideCallClause(*call, decided);
		}
	}
}

const char *ClauseName(ConditionClause clause) {
	switch (clause) {
	case ConditionClause::QUALIFY:
		return "qualify";
	case ConditionClause::HAVING:
		return "having";
	case ConditionClause::JOINS:
		return "joins";
	case ConditionClause::WHERE:
		break;
	}
	return "where";
}

void RefuseRankedRowsBesideAggregates(bool ranked_rows_beside_aggregates) {
	if (ranked_rows_beside_aggregates) {
		FailText("a ranking filter in where() (top()/bottom() and other window functions) cannot stand beside "
		         "aggregates in select(): the aggregates would count the rows before the ranking picks them. "
		         "State the ranked rows in a rule of their own (where(top(...)).define(...)) and aggregate over "
		         "what the rule defines");
	}
}

} // namespace compile
} // namespace sovra

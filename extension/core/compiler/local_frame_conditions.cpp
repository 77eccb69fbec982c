// The places of the outermost query's negations' and arms' conditions, decided over their frames and the
// enclosing query's variables as planned (DecideLocalFrameConditions).
#include "local_frame_conditions.hpp"

#include "plan_passes.hpp"
#include "scope_registration.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace sovra {
namespace compile {

// Splits a negation or arm into the parts whose conditions need a place, and hands them to
// PlanLocalConditions, which records each place in `ordered`. AroundAsPlanned supplies the context
// for this: its lookups answer from the frame's planned variables and the given order.
// DecideLocalFrameConditions ties the steps together and changes nothing but `ordered`.
std::vector<const AstNode *> LocalConditionParts(const AstNode &node, const plan::LocalVariables &local,
                                                 const plan::LocalWrite &write, const AstNode **differs) {
	*differs = local.kind == plan::LocalKind::NON_STRICT_NOT ? plan::NonStrictNegationOperand(node) : nullptr;
	// With a difference, its two operands replace `write.inside` entirely.
	return *differs ? std::vector<const AstNode *> {&(*differs)->Child(0), &(*differs)->Child(1)} : write.inside;
}

ScopeContext AroundAsPlanned(const ScopeContext &base, const LocalFrame &frame,
                             const std::vector<std::string> &around_order) {
	ScopeContext context = base;
	// The lambdas hold their own share of the map, so the pointers they return stay valid after
	// `frame` is gone, as long as the context lives.
	std::shared_ptr<const std::map<std::string, Var>> around = frame.around;
	context.enclosing = [around](const std::string &alias) -> const Var * {
		auto found = around ? around->find(alias) : std::map<std::string, Var>::const_iterator();
		return around && found != around->end() ? &found->second : nullptr;
	};
	context.enclosing_rank = [around, around_order](const std::string &alias) {
		auto found = std::find(around_order.begin(), around_order.end(), alias);
		// A rank is a position in the order: with {a, b, c}, c gets 2. A variable missing from
		// either the map or the order raises an error instead of getting a made-up rank.
		if (!around || !around->count(alias) || found == around_order.end()) {
			FailText("internal error: \"" + alias + "\" is ranked around a negation or an arm where it was not planned");
		}
		return static_cast<size_t>(found - around_order.begin());
	};
	return context;
}

void DecideLocalFrameConditions(const ScopeContext &context, const AstNode &node, const plan::LocalVariables &local,
                                const plan::LocalWrite &write, const PlannedVars &planned,
                                plan::ScopeDecision &ordered) {
	std::set<const AstNode *> scalar;
	for (auto &entry : context.scalar_aggregates) {
		scalar.insert(entry.first);
	}
	const AstNode *differs = nullptr;
	std::vector<const AstNode *> parts = LocalConditionParts(node, local, write, &differs);
	PlanLocalConditions(context, scalar, planned, parts, differs, write, ordered);
}

} // namespace compile
} // namespace sovra

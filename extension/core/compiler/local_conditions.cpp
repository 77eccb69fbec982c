// Where a negation's or an arm's compile writes its conditions (PlanLocalConditions): in the join of one of its
// optional variables or in its WHERE, decided from its variables as planned, its registration order and the
// enclosing queries' variables as its context answers for them; and the print of that decision.
#include "scope_registration.hpp"

#include "plan_passes.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

void PlanLocalConditions(const ScopeContext &scope, const std::set<const AstNode *> &scalar, const PlannedVars &vars,
                         const std::vector<const AstNode *> &parts, const AstNode *differs,
                         const plan::LocalWrite &write, plan::ScopeDecision &decided) {
	// A variable as its registration will take it: ranked as planned (SourcesDecision::registration), optional
	// as planned (the variables a part mentions first as their nodes say); an enclosing one as its context gives
	// it, ranked in its own compile's order.
	const std::vector<std::string> &order = decided.registration;
	std::map<std::string, bool> optional;
	for (auto &var : vars.vars) {
		optional[var.first] = var.second.optional;
	}
	for (auto *part : parts) {
		auto found = decided.part_mentions.find(part);
		if (found == decided.part_mentions.end()) {
			continue;
		}
		for (auto *node : found->second) {
			if (node->Is(NodeCode::VARIABLE) && !optional.count(node->name)) {
				PlannedVars one;
				const PlannedVar *var = PlanVariableNode(scope, one, *node);
				optional[node->name] = var && var->optional;
			}
		}
	}
	plan::ConditionVariableOf variable_of = [&](const std::string &alias,
	                                            bool enclosing) -> std::optional<plan::ConditionVariable> {
		auto found = std::find(order.begin(), order.end(), alias);
		if (found != order.end()) {
			auto known = optional.find(alias);
			return plan::ConditionVariable {known != optional.end() && known->second,
			                                static_cast<size_t>(found - order.begin()), std::string()};
		}
		const Var *var = enclosing ? scope.Enclosing(alias) : nullptr;
		if (!var) {
			return std::nullopt;
		}
		return plan::ConditionVariable {var->optional, scope.EnclosingRank(alias), std::string()};
	};
	using For = plan::WrittenCondition::For;
	decided.written_joins.clear();
	decided.written_planned = true;
	if (differs) {
		// The test filters the scope's rows: it never goes into the ON of r's left-joined variables.
		std::vector<const AstNode *> read = {&differs->Child(0)};
		if (!write.right_null) {
			read.push_back(&differs->Child(1));
		}
		decided.written_joins[{For::DIFFERS, differs, std::string()}] =
		    write.left_joined.empty()
		        ? plan::OptionalJoinOfParts(read, {}, scalar, decided.defaults_over_optional, variable_of)
		        : std::nullopt;
		return;
	}
	for (auto *part : parts) {
		std::vector<const AstNode *> read = {part};
		const AstNode *other = nullptr;
		const AstNode *member = write.indexed_members.count(part) ? plan::IndexedMemberOf(*part, &other) : nullptr;
		auto binds = member ? decided.index_binds.find(member) : decided.index_binds.end();
		if (binds != decided.index_binds.end()) {
			// The member read, and the other side where the member's join does not bind it.
			read = {member};
			if (!binds->second.count(other)) {
				read.push_back(other);
			}
		}
		decided.written_joins[{For::LOCAL_PART, part, std::string()}] =
		    plan::OptionalJoinOfParts(read, {}, scalar, decided.defaults_over_optional, variable_of);
	}
}

std::string PrintLocalConditions(const std::vector<const AstNode *> &parts, const AstNode *differs,
                                 const plan::ScopeDecision &decided) {
	using For = plan::WrittenCondition::For;
	std::vector<plan::WrittenCondition> written;
	if (differs) {
		written.push_back({For::DIFFERS, differs, std::string()});
	} else {
		for (auto *part : parts) {
			written.push_back({For::LOCAL_PART, part, std::string()});
		}
	}
	std::string out = decided.written_planned ? "" : "not planned\n";
	for (auto &condition : written) {
		auto found = decided.written_joins.find(condition);
		out += found == decided.written_joins.end() ? "no place for " + plan::PrintWrittenCondition(condition) + "\n"
		                                            : plan::PrintWrittenJoin(condition, found->second) + "\n";
	}
	return out;
}

} // namespace compile
} // namespace sovra

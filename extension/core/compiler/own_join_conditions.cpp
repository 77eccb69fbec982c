// The conditions that narrow an optional call's own join of a relationship to values: written in that join's
// ON, not in WHERE (PlanOwnJoinConditions).
#include "ast.hpp"
#include "compile_context.hpp"
#include "plan_passes.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

void QueryCompiler::PlanOwnJoinConditions(const std::vector<const AstNode *> &conjuncts,
                                          const std::set<const AstNode *> &scalar) {
	decided_.own_join_conditions.clear();
	// The value variables an optional call binds, by the read of the member that is its own join.
	std::map<std::string, const AstNode *> bound_by;
	for (auto &binding : decided_.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::EQUALITY && binding.variable && binding.value &&
		    binding.value->Is(NodeCode::COLUMN) && binding.value->own_optional) {
			bound_by[binding.variable->name] = binding.value;
		}
	}
	if (bound_by.empty()) {
		return;
	}
	const std::string own_mark("\x01own");
	for (auto *conjunct : conjuncts) {
		if (decided_.consumed.count(conjunct)) {
			continue;
		}
		// Read as a condition on an optional variable is: none that tests the value's presence, reads grouped
		// rows or another variable (each such stays in WHERE).
		plan::ConditionVariableOf variable_of = [&](const std::string &alias,
		                                            bool) -> std::optional<plan::ConditionVariable> {
			if (bound_by.count(alias)) {
				return plan::ConditionVariable {true, 1, own_mark};
			}
			return plan::ConditionVariable {false, 2, std::string()};
		};
		auto into = plan::OptionalJoinOf(*conjunct, scalar, decided_.defaults_over_optional, variable_of);
		if (!into || *into != own_mark) {
			continue;
		}
		// One holding an embedded query stays in WHERE too: DuckDB 1.x plans no outer join whose condition is
		// a sub-query.
		bool embeds = false;
		std::vector<const AstNode *> pending {conjunct};
		while (!pending.empty() && !embeds) {
			const AstNode *node = pending.back();
			pending.pop_back();
			embeds = node->Is(NodeCode::QUERY) || node->Is(NodeCode::SET_OPERATION);
			for (auto &child : node->children) {
				pending.push_back(child.get());
			}
		}
		std::set<std::string> aliases;
		plan::CollectAliasesOutside(*conjunct, {}, aliases);
		std::set<const AstNode *> columns;
		for (auto &alias : aliases) {
			auto bound = bound_by.find(alias);
			if (bound == bound_by.end()) {
				embeds = true;  // read in an embedded query: not one of this call's values alone
				break;
			}
			columns.insert(bound->second);
		}
		if (!embeds && columns.size() == 1) {
			const AstNode &column = **columns.begin();
			decided_.own_join_conditions[conjunct] = plan::MemberJoin {column.value, column.name, nullptr,
			                                                           column.own_join};
		}
	}
}

} // namespace compile
} // namespace sovra

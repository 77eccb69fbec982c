// The conditions that narrow an optional call's own join of a relationship to values: written in that join's
// ON, not in WHERE (PlanOwnJoinConditions).
#include "ast.hpp"
#include "bound_primitives.hpp"
#include "compile_context.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

void QueryCompiler::PlanOwnJoinConditions(const std::vector<const AstNode *> &conjuncts,
                                          const std::set<const AstNode *> &scalar,
                                          const std::map<std::string, bool> &optional) {
	decided_.own_join_conditions.clear();
	// The value variables an optional call binds (its value, and the keys of a relationship with keys), by the
	// read of the member that is its own join.
	std::map<std::string, const AstNode *> bound_by;
	for (auto &binding : decided_.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::EQUALITY && binding.variable && binding.value &&
		    binding.value->Is(NodeCode::COLUMN) && binding.value->own_optional) {
			bound_by[binding.variable->name] = binding.value;
		}
		const AstNode *member = binding.kind == plan::PrimitiveBindingKind::INDEXED_MEMBER && binding.conjunct &&
		                                binding.variable
		                            ? plan::MemberEqualityOf(*binding.conjunct)
		                            : nullptr;
		if (member && member->own_optional) {
			bound_by[binding.variable->name] = member;
		}
	}
	if (bound_by.empty()) {
		return;
	}
	// Another variable a condition may read beside the value: one of this query's required variables, whose
	// rows are joined before the call's own join (the call's join is the first one written after the
	// variables), and not read through a join of another variable's (a key join folding it into a bridge).
	const std::vector<std::string> &planned = decided_.registration;
	auto before_the_join = [&](const std::string &alias) {
		if (std::find(planned.begin(), planned.end(), alias) == planned.end()) {
			return false;
		}
		auto known = optional.find(alias);
		if (known == optional.end() || known->second) {
			return false;
		}
		return depth_ != 0 || !shared_.key_joins.RemovalOf(alias);
	};
	// Whether the condition reads a member that joins rows of its own there: that join is written after
	// the call's, so the call's ON could not read it.
	auto reads_joined_member = [&](const AstNode &conjunct) {
		std::vector<const AstNode *> pending {&conjunct};
		while (!pending.empty()) {
			const AstNode *node = pending.back();
			pending.pop_back();
			if (node->Is(NodeCode::COLUMN) && decided_.member_joins.count(MemberReadAt {node, nullptr})) {
				return true;
			}
			for (auto &child : node->children) {
				pending.push_back(child.get());
			}
		}
		return false;
	};
	for (auto *conjunct : conjuncts) {
		if (decided_.consumed.count(conjunct)) {
			continue;
		}
		// Read as a condition on an optional variable is: none that tests the value's presence or reads
		// grouped rows (each such stays in WHERE).
		bool joined_member = reads_joined_member(*conjunct);
		std::string refused;
		auto variable_of_with = [&](bool all_before) {
			return [&, all_before](const std::string &alias, bool) -> std::optional<plan::ConditionVariable> {
				if (bound_by.count(alias)) {
					return plan::ConditionVariable {true, 1, std::string(), true};
				}
				if (all_before || (!joined_member && before_the_join(alias))) {
					return plan::ConditionVariable {false, 0, std::string()};
				}
				return plan::ConditionVariable {false, 2, std::string()};
			};
		};
		auto into =
		    plan::OptionalJoinTargetOf(*conjunct, scalar, decided_.defaults_over_optional, variable_of_with(false));
		if (!into || !into->own_join) {
			auto otherwise = plan::OptionalJoinTargetOf(*conjunct, scalar, decided_.defaults_over_optional,
			                                            variable_of_with(true));
			if (otherwise && otherwise->own_join) {
				// In WHERE it would drop the rows where the value is missing, as a required call does.
				Fail(*conjunct, "a condition reading the value of a call marked optional() beside another "
				                "variable can only narrow that call's join when the other variable is required "
				                "and joined before it, and it reads no member of many values; write the call "
				                "without optional(), or select the value in a query of its own");
			}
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
			if (bound != bound_by.end()) {
				columns.insert(bound->second);
			} else if (joined_member || !before_the_join(alias)) {
				embeds = true;  // read in an embedded query: not one of this call's values alone
				break;
			}
		}
		if (!embeds && columns.size() == 1) {
			const AstNode &column = **columns.begin();
			decided_.own_join_conditions[conjunct] = plan::MemberJoin {
			    column.value, column.name, column.children.empty() ? nullptr : &column, column.own_join};
		}
	}
}

} // namespace compile
} // namespace sovra

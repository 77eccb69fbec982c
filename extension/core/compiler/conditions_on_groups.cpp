// The refusal of a condition on totals that compares them with a value of the rows the groups do not hold
// (where(count(q) > q.v) beside the groups of q.g): a group has no one value of it.
#include "compile_context.hpp"

#include "bound_scopes.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <functional>
#include <optional>

namespace sovra {
namespace compile {

void QueryCompiler::RefuseValuesOfRowsInConditions(const AstNode &root, const WrittenSelect &written,
                                                   const plan::GroupBy &group_by) {
	// The values the groups hold as the statement writes them: its grouping keys, the items it groups by, the
	// members of the variables grouped whole; a value equal to one of them is one value per group.
	std::vector<const AstNode *> keys(group_key_nodes_.begin(), group_key_nodes_.end());
	for (auto *item : plan::ProjectedItems(root)) {
		keys.push_back(item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 ? &item->Child(0) : item);
	}
	keys.insert(keys.end(), written.dependent_nodes.begin(), written.dependent_nodes.end());
	std::function<void(const AstNode &)> read = [&](const AstNode &node) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION) || node.Is(NodeCode::CONSTANT) ||
		    plan::IsAggregateCall(node) || (node.Is(NodeCode::FUNCTION_CALL) && plan::IsWindowName(node.name)) ||
		    std::any_of(keys.begin(), keys.end(), [&](const AstNode *key) { return SameTree(*key, node); })) {
			return;
		}
		if (!node.Is(NodeCode::COLUMN) || !node.children.empty() || node.value.empty()) {
			for (auto &child : node.children) {
				read(*child);
			}
			return;
		}
		// A value stored on the row of a concept variable of these rows that is not grouped whole; a key of the
		// groups written otherwise (a correlated sub-query's key, a read of the key of a variable whose join was
		// removed) holds it where it reads the same column of the same rows.
		Var *var = FindVar(node.value);
		if (!var || var->kind != VarKind::CONCEPT || var->eliminated || plan::OwnedByBridge(node) ||
		    decided_.grouped_variables.count(node.value) || !StoredOnTheRow(var->concept_name, node.name)) {
			return;
		}
		std::optional<plan::ValueRead> value = ValueReadOf(node);
		if (value && std::any_of(group_by.keys.begin(), group_by.keys.end(), [&](const plan::GroupBy::Key &key) {
			    return key.node && ValueReadOf(*key.node) == value;
		    })) {
			return;
		}
		std::string shown = var->concept_name + "." + node.name;
		FailText("where(): a condition compares totals with " + shown + ", a value of the rows that the groups do "
		         "not hold (it is no item of select() and no key of the groups): a group has no one value of it. "
		         "Compare the totals with a value among the items (a grouping key the answer shows), or with a "
		         "total of that value (max(" + shown + "))");
	};
	for (auto &part : having_) {
		if (part.node) {
			read(*part.node);
		}
	}
}

} // namespace compile
} // namespace sovra

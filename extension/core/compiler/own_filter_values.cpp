// The comparisons of a member with a constant among an aggregate's own filters (expression_meanings.hpp).
#include "bound_scopes.hpp"
#include "expression_meanings.hpp"

#include <functional>

namespace sovra {
namespace compile {

std::set<const AstNode *> OwnFilterComparisons(const AstNode &root) {
	static const std::set<std::string> ops = {"!=", "<>", "<", "<=", ">", ">="};
	std::set<const AstNode *> out;
	std::function<void(const AstNode &, bool)> walk = [&](const AstNode &node, bool in_filters) {
		if (&node != &root && (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION))) {
			return;  // its own compile decides
		}
		if (in_filters && node.Is(NodeCode::BINARY) && node.ChildCount() == 2 && ops.count(node.name) &&
		    node.Child(0).Is(NodeCode::COLUMN) && node.Child(1).Is(NodeCode::CONSTANT) &&
		    !IsNullConstant(node.Child(1))) {
			out.insert(&node);
		}
		bool aggregate = node.Is(NodeCode::FUNCTION_CALL) && (plan::IsAggregateCall(node) || plan::IsWindowName(node.name));
		for (auto &child : node.children) {
			// an aggregate's filters, or below them (an aggregate there has filters of its own)
			walk(*child, aggregate ? child->Is(NodeCode::FILTERS) : in_filters);
		}
	};
	walk(root, false);
	return out;
}

} // namespace compile
} // namespace sovra

// A relationship of many targets among a window's own filters (many_target_filters.hpp).
#include "many_target_filters.hpp"

#include "plan_passes.hpp"

#include <map>

namespace sovra {
namespace plan {

namespace {

// Finds the filters of an aggregate that compare a relationship's many targets with a variable,
// and turns them into relationship calls. PairComparisons only reads the tree and returns pointers
// into it; WriteAsCalls then changes those same nodes, so the tree must stay alive between the
// two. The parent map is needed because a member read names its column, not the comparison around
// it.
void CollectParents(const AstNode &node, std::map<const AstNode *, const AstNode *> &out) {
	for (auto &child : node.children) {
		out[child.get()] = &node;
		CollectParents(*child, out);
	}
}

// Whether `alias` is an entity variable of `scope` itself.
bool VariableOf(const BoundPlan &plan, int scope, const std::string &alias) {
	const Variable *var = plan.Find(scope, alias);
	return var && var->scope == scope && !var->concept_name.empty();
}

} // namespace

std::vector<const AstNode *> PairComparisons(const AstNode &call, const BoundPlan &plan, int scope) {
	std::vector<const AstNode *> out;
	const AstNode *filters = call.FindChild(NodeCode::FILTERS);
	if (!filters || scope < 0) {
		return out;
	}
	std::vector<MemberRead> reads = JoiningMemberReads(plan, *filters, VariablesOfScope(plan, scope));
	std::map<const AstNode *, const AstNode *> parents;
	CollectParents(*filters, parents);
	for (auto &read : reads) {
		auto parent = parents.find(read.column);
		if (read.kind != MappingKind::JT || !read.column->children.empty() || parent == parents.end()) {
			continue;
		}
		const AstNode &comparison = *parent->second;
		if (!comparison.Is(NodeCode::BINARY) || (comparison.name != "==" && comparison.name != "=") ||
		    comparison.ChildCount() != 2) {
			continue;
		}
		// Matching by address handles both orders: in h == c.knows the column is the second child,
		// so `other` is h.
		const AstNode &other = &comparison.Child(0) == read.column ? comparison.Child(1) : comparison.Child(0);
		// Both sides must belong to this very scope, so a comparison with an enclosing query's
		// variable is left as it is.
		if (other.Is(NodeCode::VARIABLE) && other.children.empty() && VariableOf(plan, scope, other.name) &&
		    VariableOf(plan, scope, read.key.alias)) {
			out.push_back(&comparison);
		}
	}
	return out;
}

void WriteAsCalls(const std::vector<const AstNode *> &comparisons) {
	for (auto *node : comparisons) {
		AstNode &comparison = const_cast<AstNode &>(*node);
		bool left = comparison.Child(0).Is(NodeCode::COLUMN);
		const AstNode &member = comparison.Child(left ? 0 : 1);
		// The names are copied out first, because clearing the children destroys `member`. For
		// c.knows == h the node ends up with name knows, value c and one constant child h.
		std::string target = comparison.Child(left ? 1 : 0).name;
		std::string name = member.name;
		std::string source = member.value;
		comparison.code = NodeCode::RELATIONSHIP_CALL;
		comparison.name = name;
		comparison.value = source;
		comparison.children.clear();
		comparison.children.push_back(NewNode(NodeCode::CONSTANT, std::string(), target));
	}
}

} // namespace plan
} // namespace sovra

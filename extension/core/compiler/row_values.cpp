// What a condition on an aggregate reads of each row of its query (row_values.hpp).
#include "row_values.hpp"

#include "bound_scopes.hpp"

#include <algorithm>
#include <functional>

namespace sovra {
namespace plan {

// `ValuesOfTheRow` looks calls up in this set by node address, so the set is only meaningful for
// the same tree the plan was bound from, while that tree is alive. Both ends must be found in
// `scope` itself: a call that reaches a variable of an enclosing query is left out, since it reads
// more than the row.
std::set<const AstNode *> RowTests(const BoundPlan &plan, int scope) {
	std::set<const AstNode *> out;
	for (auto &join : plan.joins) {
		if (join.scope == scope && join.kind == JoinKind::TEST && join.origin == JoinOrigin::CALL &&
		    (join.keys == JoinKeys::FK || join.keys == JoinKeys::BRIDGE) && join.node &&
		    join.node->Is(NodeCode::RELATIONSHIP_CALL) &&
		    join.node->ChildCount() == 1 && plan.Find(scope, join.child) && plan.Find(scope, join.parent)) {
			out.insert(join.node);
		}
	}
	return out;
}

namespace {

// The scope the plan binds `query` in (a query node; not a set operation's own), or -1.
int QueryScope(const BoundPlan &plan, const AstNode &query) {
	// -1 stays when no scope matches. The loop does not stop at a match, so the last matching
	// scope would win.
	int found = -1;
	for (auto &scope : plan.scopes) {
		if (scope.node == &query && scope.kind != ScopeKind::SET) {
			found = scope.id;
		}
	}
	return found;
}

} // namespace

// The returned pointers point into `plan.joins`, so they hold only while the plan lives and that
// vector is unchanged. A join whose two ends are the same alias is skipped, because it compares
// columns of one row and joins nothing.
std::vector<const Join *> KeyColumnJoins(const BoundPlan &plan, const AstNode &query, JoinOrigin origin) {
	std::vector<const Join *> out;
	int scope = QueryScope(plan, query);
	NodeCode stated = origin == JoinOrigin::CALL ? NodeCode::RELATIONSHIP_CALL : NodeCode::BINARY;
	for (auto &join : plan.joins) {
		if (join.scope == scope && join.kind == JoinKind::INNER && join.origin == origin &&
		    join.keys == JoinKeys::FK && join.child != join.parent && join.node && join.node->Is(stated) &&
		    plan.Find(scope, join.child) && plan.Find(scope, join.parent)) {
			out.push_back(&join);
		}
	}
	return out;
}

std::vector<const Join *> KeyCallJoins(const BoundPlan &plan, const AstNode &query) {
	return KeyColumnJoins(plan, query, JoinOrigin::CALL);
}

const Variable *BoundIn(const BoundPlan &plan, const AstNode &query, const std::string &alias) {
	return plan.Find(QueryScope(plan, query), alias);
}

bool BoundAround(const BoundPlan &plan, const AstNode &query, const std::string &alias) {
	int scope = QueryScope(plan, query);
	// The walk starts at the parent, so the query's own variables do not count, and an unbound
	// query gives false without a step. Indexing `plan.scopes` by id relies on each scope's id
	// being its position there.
	for (int around = scope < 0 ? -1 : plan.scopes[scope].parent; around >= 0; around = plan.scopes[around].parent) {
		if (plan.Find(around, alias)) {
			return true;
		}
	}
	return false;
}

namespace {

// Whether a query reads no variable but its own sources: its rows are the same for every row it is asked at.
bool Uncorrelated(const AstNode &query) {
	const AstNode *sources = query.FindChild(NodeCode::SOURCES);
	std::set<std::string> read;
	CollectAliases(query, read);
	// A query reading {o, c} with the single source o is correlated, because c matches no source.
	// One that reads no alias at all passes, and one without a SOURCES child is refused.
	return sources && std::all_of(read.begin(), read.end(), [&](const std::string &alias) {
		       return std::any_of(sources->children.begin(), sources->children.end(),
		                          [&](const AstNodePtr &source) { return source->name == alias; });
	       });
}

} // namespace

// The walk ends at a query or set operation, so memberships inside an embedded query are not
// collected. A membership in a correlated query falls to the second branch, which adds nothing for
// that query.
std::set<const AstNode *> FixedValueSets(const AstNode &node) {
	std::set<const AstNode *> out;
	if (node.Is(NodeCode::BINARY) && node.name == "in" && node.ChildCount() == 2 && node.Child(1).Is(NodeCode::QUERY) &&
	    Uncorrelated(node.Child(1))) {
		out.insert(&node.Child(1));
	} else if (!node.Is(NodeCode::QUERY) && !node.Is(NodeCode::SET_OPERATION)) {
		for (auto &child : node.children) {
			std::set<const AstNode *> below = FixedValueSets(*child);
			out.insert(below.begin(), below.end());
		}
	}
	return out;
}

bool HoldsQueryBesideFixedSets(const AstNode &node) {
	std::set<const AstNode *> fixed = FixedValueSets(node);
	// The fixed sets are gathered once from the root, and each path ends at the first query it
	// meets, so what a fixed query embeds is not examined. For `o in <query>` with an uncorrelated
	// query the answer is false; for a node that is itself a query it is true.
	std::function<bool(const AstNode &)> holds = [&](const AstNode &at) {
		if (at.Is(NodeCode::QUERY) || at.Is(NodeCode::SET_OPERATION)) {
			return !fixed.count(&at);
		}
		return std::any_of(at.children.begin(), at.children.end(), [&](const AstNodePtr &c) { return holds(*c); });
	};
	return holds(node);
}

bool ValuesOfTheRow(const AstNode &node, const std::set<const AstNode *> &row_tests) {
	// This has to come before the switch: the BINARY case would descend into the query on the
	// right, which the default refuses.
	if (node.Is(NodeCode::BINARY) && node.name == "in" && node.ChildCount() == 2 && node.Child(1).Is(NodeCode::QUERY) &&
	    Uncorrelated(node.Child(1))) {
		return ValuesOfTheRow(node.Child(0), row_tests);  // a value of the row among a fixed set of values
	}
	switch (node.code) {
	case NodeCode::COLUMN:
		return node.children.empty();
	case NodeCode::VARIABLE:
		return node.children.empty() && node.value != "Primitive";
	case NodeCode::CONSTANT:
		return true;
	case NodeCode::RELATIONSHIP_CALL:
		// The call's children are not visited, as membership in the set already settles that it
		// reads the row alone.
		return row_tests.count(&node) > 0;
	case NodeCode::FUNCTION_CALL:
		if (IsAggregateCall(node) || ReadsGroupedRows(node)) {
			return false;
		}
		break;
	case NodeCode::FILTERS:
	case NodeCode::BINARY:
	case NodeCode::CONJUNCTION:
	case NodeCode::DISJUNCTION:
	case NodeCode::PRESENCE:
		break;
	// Node codes not listed are refused, so a new kind of node stays excluded until it is added
	// above.
	default:
		return false;
	}
	return std::all_of(node.children.begin(), node.children.end(),
	                   [&](const AstNodePtr &child) { return ValuesOfTheRow(*child, row_tests); });
}

} // namespace plan
} // namespace sovra

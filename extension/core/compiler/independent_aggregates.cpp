// independent_scalar_aggregates: the totals of an ungrouped query that aggregate an embedded query of
// their own (see its row in Passes()).
#include "ast.hpp"
#include "bound_scopes.hpp"
#include "plan_passes.hpp"

#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

namespace {

const AstNode &Unaliased(const AstNode &node) {
	return node.Is(NodeCode::ALIAS) && node.ChildCount() == 1 ? node.Child(0) : node;
}

bool HasOwnKeys(const AstNode &aggregate) {
	const AstNode *per = aggregate.FindChild(NodeCode::GROUPING);
	return per && !per->children.empty();
}

// Whether the embedded query `sub` reads a variable that none of its own scopes binds (one of the
// enclosing query's: its value differs from one outer row to the next). A query the plan has no scope
// for is taken to read one.
bool ReadsEnclosingVariables(const BoundPlan &plan, const AstNode &sub) {
	std::set<int> inside;
	for (auto &scope : plan.scopes) {
		if (scope.node == &sub || (scope.parent >= 0 && inside.count(scope.parent))) {
			inside.insert(scope.id);
		}
	}
	if (inside.empty()) {
		return true;
	}
	std::set<std::string> bound;
	for (auto &variable : plan.variables) {
		if (inside.count(variable.scope)) {
			bound.insert(variable.alias);
		}
	}
	for (auto &scope : plan.scopes) {
		if (!inside.count(scope.id)) {
			continue;
		}
		for (auto &alias : scope.correlation) {
			if (!bound.count(alias)) {
				return true;
			}
		}
	}
	return false;
}

} // namespace

IndependentAggregates DecideIndependentAggregates(const BoundPlan &plan, const AstNode &query,
                                                  const CompileOptions &options) {
	IndependentAggregates out;
	if (!PassEnabled(options, INDEPENDENT_SCALAR_AGGREGATES) || !query.Is(NodeCode::QUERY)) {
		return out;
	}
	const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS);
	if (GroupingOfQuery(plan, query) != GroupingKind::NONE || !projections || projections->ChildCount() < 2) {
		return out;
	}
	std::set<const AstNode *> independent;
	for (auto &item : projections->children) {
		const AstNode &total = Unaliased(*item);
		if (!IsAggregateCall(total) || HasOwnKeys(total)) {
			return out;  // a value per row or per group beside the totals: the query's rows decide
		}
		const AstNode *value = AggregatedValue(total);
		if (value && (value->Is(NodeCode::QUERY) || value->Is(NodeCode::SET_OPERATION))) {
			if (ReadsEnclosingVariables(plan, *value)) {
				return out;  // one value per outer row, not one for the query
			}
			independent.insert(item.get());
		}
	}
	if (independent.empty()) {
		return out;
	}
	const AstNode *sources = query.FindChild(NodeCode::SOURCES);
	bool own_rows = !FilterConjuncts(query).empty() || (sources && !sources->children.empty());
	if (independent.size() == projections->ChildCount() && own_rows) {
		// Every total ranges over an embedded query's rows of its own, none over the rows the query's
		// sources and filters give: nothing would aggregate those rows to one.
		out.refused = true;
		return out;
	}
	out.items = std::move(independent);
	return out;
}

std::string PrintIndependentAggregates(const IndependentAggregates &decision, const AstNode &query) {
	if (decision.refused) {
		return "refused\n";
	}
	std::string out;
	if (const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS)) {
		for (size_t i = 0; i < projections->ChildCount(); i++) {
			if (decision.items.count(&projections->Child(i))) {
				out += "independent " + std::to_string(i + 1) + "\n";
			}
		}
	}
	return out;
}

const AstNode *AggregatedValue(const AstNode &aggregate) {
	const AstNode *arg = nullptr;
	for (auto &child : aggregate.children) {
		if (child->Is(NodeCode::FILTERS) || child->Is(NodeCode::GROUPING) || child->Is(NodeCode::CONSTANT) ||
		    (child->Is(NodeCode::FUNCTION_CALL) && child->name == "string_join_sep")) {
			continue;
		}
		if (arg) {
			return nullptr;
		}
		arg = child.get();
	}
	const AstNode *value = arg ? DistinctArgument(*arg) : nullptr;
	return value ? value : arg;
}

} // namespace plan
} // namespace sovra

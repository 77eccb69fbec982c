// A count without per() keys compared with zero as a condition of the query: the comparison is over the groups
// of the query's items (over all its rows where it selects only totals), as `< 1` and `> 0` are. It is the
// existence test of each row (BindExists) only where each row is a group of its own, so that the two agree.
#include "bound_scopes.hpp"

#include <algorithm>

namespace sovra {
namespace plan {

bool ComparedCountTestsRows(const AstNode &query, const std::vector<std::string> &inner) {
	const AstNode *grouping = query.FindChild(NodeCode::GROUPING);
	if (grouping && (!grouping->name.empty() || !grouping->children.empty())) {
		return false;
	}
	const AstNode *options = query.FindChild(NodeCode::OPTIONS);
	if (options && !options->children.empty()) {
		return false;  // an ordering or a limit may read totals of the groups
	}
	// Each item a variable as a whole: the groups are its entities (or the tuples of several).
	const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS);
	if (!projections || projections->children.empty()) {
		return false;
	}
	std::set<std::string> items;
	for (auto &item : projections->children) {
		const AstNode *value = item.get();
		while (value->Is(NodeCode::ALIAS) && value->ChildCount() == 1) {
			value = &value->Child(0);
		}
		if (!value->Is(NodeCode::VARIABLE) || !value->children.empty()) {
			return false;
		}
		items.insert(value->name);
	}
	// And every other variable of the query's rows among them: a row is then one tuple of the items, a group
	// of its own. The count's own variables leave the rows for the test.
	const AstNode *sources = query.FindChild(NodeCode::SOURCES);
	if (!sources) {
		return false;
	}
	for (auto &source : sources->children) {
		if (!source->Is(NodeCode::VARIABLE)) {
			return false;
		}
		if (!items.count(source->name) && std::find(inner.begin(), inner.end(), source->name) == inner.end()) {
			return false;
		}
	}
	return true;
}

bool AnyTotal(const std::set<const AstNode *> &aggregates) {
	return std::any_of(aggregates.begin(), aggregates.end(), [](const AstNode *aggregate) {
		const AstNode *per = aggregate->FindChild(NodeCode::GROUPING);
		return !aggregate->name.empty() && (!per || per->children.empty());
	});
}

} // namespace plan
} // namespace sovra

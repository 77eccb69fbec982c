// A count without per() keys compared with zero as a condition of the query: the comparison is over the groups
// of the query's items (over all its rows where it selects only totals), as `< 1` and `> 0` are. It is the
// existence test of each row (BindExists) only where each row is a group of its own, so that the two agree.
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "catalog.hpp"
#include "tree_refusal.hpp"

#include <algorithm>
#include <map>

namespace sovra {
namespace plan {

namespace {

// The variables whose identity fields the items name ([1,field,v], v -> those fields) hold each of them: every
// field of the identity of v, a plain variable of a concept among the query's sources. A group of such items is
// one entity of v, as a group of v is (two persons of one name are one group of p.name, two of p.id).
bool IdentitiesNamed(const AstNode &sources, const std::map<std::string, std::set<std::string>> &fields,
                     const CatalogSnapshot &catalog, std::set<std::string> &items) {
	for (auto &entry : fields) {
		const AstNode *variable = nullptr;
		for (auto &source : sources.children) {
			if (source->Is(NodeCode::VARIABLE) && source->name == entry.first && source->children.empty()) {
				variable = source.get();
			}
		}
		if (!variable) {
			return false;
		}
		// The fields the binder records for the variable's source: the scopes this decides are bound before
		// the query's variables are.
		std::vector<std::string> fields_of;
		try {
			fields_of = SourceOf(*variable, catalog, {}).identity;
		} catch (const CompileError &) {
			return false;  // the compile refuses the source
		}
		if (std::set<std::string>(fields_of.begin(), fields_of.end()) != entry.second) {
			return false;
		}
		items.insert(entry.first);
	}
	return true;
}

} // namespace

bool ComparedCountTestsRows(const AstNode &query, const std::vector<std::string> &inner,
                            const CatalogSnapshot *catalog) {
	const AstNode *grouping = query.FindChild(NodeCode::GROUPING);
	if (grouping && (!grouping->name.empty() || !grouping->children.empty())) {
		return false;
	}
	const AstNode *options = query.FindChild(NodeCode::OPTIONS);
	if (options && !options->children.empty()) {
		return false;  // an ordering or a limit may read totals of the groups
	}
	// Each item a variable as a whole, or one of the fields of a variable's identity, all of them among the
	// items, or a constant (a rule's value): the groups are its entities (or the tuples of several).
	const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS);
	const AstNode *sources = query.FindChild(NodeCode::SOURCES);
	if (!projections || projections->children.empty() || !sources) {
		return false;
	}
	std::set<std::string> items;
	std::map<std::string, std::set<std::string>> fields;
	for (auto &item : projections->children) {
		const AstNode *value = item.get();
		while (value->Is(NodeCode::ALIAS) && value->ChildCount() == 1) {
			value = &value->Child(0);
		}
		if (value->Is(NodeCode::VARIABLE) && value->children.empty()) {
			items.insert(value->name);
		} else if (catalog && value->Is(NodeCode::COLUMN) && value->children.empty() && !OwnedByBridge(*value)) {
			fields[value->value].insert(value->name);
		} else if (!value->Is(NodeCode::CONSTANT) || !value->children.empty()) {  // a constant splits no group
			return false;
		}
	}
	if (!fields.empty() && !IdentitiesNamed(*sources, fields, *catalog, items)) {
		return false;
	}
	// And every other variable of the query's rows among them: a row is then one tuple of the items, a group
	// of its own. The count's own variables leave the rows for the test.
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

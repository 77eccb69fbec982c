// limit_before_aggregates: aggregates over the rows that a top()/bottom() limit keeps (see its row in
// Passes()). One statement at one level cannot say it: its ORDER BY and LIMIT apply after the aggregates,
// and a sort key beside them is no grouping key. The query is split in two trees, each compiled as any
// other query: the kept rows (the query's sources, filters and limit, projecting what the aggregates read)
// and the aggregates over those rows, read as a common table expression.
#include "ast.hpp"
#include "bound_scopes.hpp"
#include "catalog.hpp"
#include "plan_passes.hpp"

#include <memory>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

namespace {

constexpr const char *ROWS = "sovra_limited_rows";

bool IsHostKey(const AstNode &item) {
	return item.Is(NodeCode::ALIAS) &&
	       (item.name.rfind("__sort_key_", 0) == 0 || item.name.rfind("__group_key_", 0) == 0);
}

bool IsEmbedded(const AstNode &node) {
	return node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION);
}

// Whether a child of an aggregate call is a value it aggregates (not its marker or separator; its filters
// and own keys keep the query out of the pass's shape).
bool IsArgument(const AstNode &child) {
	return !(child.Is(NodeCode::CONSTANT) && child.name == "sovra_scalar_agg") &&
	       !(child.Is(NodeCode::FUNCTION_CALL) && child.name == "string_join_sep");
}

bool IsAggregate(const AstNode &node) {
	return node.Is(NodeCode::FUNCTION_CALL) && AggregateNames().count(node.name) > 0;
}

// Whether `node` has the shape the kept rows can answer: every value per row it reads stands inside an
// aggregate (an argument the rows then project), the aggregates neither nested nor filtered nor keyed by
// keys of their own, and nothing in it ranks, filters a value or embeds a query. `aggregates` counts its
// aggregates; `columns` gathers the arguments, once each.
bool Fits(const AstNode &node, bool in_aggregate, size_t &aggregates, std::vector<const AstNode *> &columns) {
	if (IsEmbedded(node) || node.Is(NodeCode::FILTERS) || node.Is(NodeCode::GROUPING) ||
	    (node.Is(NodeCode::FUNCTION_CALL) && (node.name.empty() || IsWindowName(node.name)))) {
		return false;
	}
	if (IsAggregate(node)) {
		if (in_aggregate) {
			return false;
		}
		aggregates++;
		for (auto &child : node.children) {
			if (!IsArgument(*child)) {
				continue;
			}
			// The values of a distinct(...) argument are columns each.
			std::vector<const AstNode *> values;
			if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "distinct") {
				for (auto &inner : child->children) {
					values.push_back(inner.get());
				}
			} else {
				values.push_back(child.get());
			}
			for (auto *read : values) {
				size_t nested = 0;
				std::vector<const AstNode *> unused;
				if (!Fits(*read, true, nested, unused)) {
					return false;
				}
				if (read->Is(NodeCode::CONSTANT)) {
					continue;
				}
				bool known = false;
				for (auto *column : columns) {
					known = known || SameTree(*column, *read);
				}
				if (!known) {
					columns.push_back(read);
				}
			}
		}
		return true;
	}
	if (!in_aggregate && (node.Is(NodeCode::COLUMN) || node.Is(NodeCode::VARIABLE) || node.Is(NodeCode::PRESENCE) ||
	                      node.Is(NodeCode::RELATIONSHIP_CALL) || node.Is(NodeCode::WEIGHTED_CALL) ||
	                      node.Is(NodeCode::ENTITY_CREATION))) {
		return false;  // a value per row beside the aggregates
	}
	for (auto &child : node.children) {
		if (!Fits(*child, in_aggregate, aggregates, columns)) {
			return false;
		}
	}
	return true;
}

// The projection items of a query: the values of its one distinct(...), or its items; the host's keys aside.
std::vector<const AstNode *> Items(const AstNode &projections) {
	std::vector<const AstNode *> items;
	for (auto &child : projections.children) {
		if (IsHostKey(*child)) {
			continue;
		}
		if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "distinct") {
			for (auto &value : child->children) {
				items.push_back(value.get());
			}
		} else {
			items.push_back(child.get());
		}
	}
	return items;
}

AstNodePtr Node(NodeCode code, const std::string &name = "", const std::string &value = "") {
	auto node = std::make_unique<AstNode>();
	node->code = code;
	node->name = name;
	node->value = value;
	return node;
}

std::string ColumnName(size_t index) {
	return "sovra_limited_" + std::to_string(index);
}

// `slot` (an argument of an aggregate) handed to the kept rows' projections, and a read of its column put
// in its place; an argument written the same twice is one column.
void TakeArgument(AstNodePtr &slot, std::vector<AstNodePtr> &taken) {
	if (slot->Is(NodeCode::CONSTANT)) {
		return;
	}
	size_t at = 0;
	while (at < taken.size() && !SameTree(*taken[at], *slot)) {
		at++;
	}
	if (at == taken.size()) {
		taken.push_back(std::move(slot));
	}
	slot = Node(NodeCode::COLUMN, ColumnName(at), ROWS);
}

void TakeArguments(AstNode &node, std::vector<AstNodePtr> &taken) {
	if (IsAggregate(node)) {
		for (auto &child : node.children) {
			if (!IsArgument(*child)) {
				continue;
			}
			if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "distinct") {
				for (auto &value : child->children) {
					TakeArgument(value, taken);
				}
			} else {
				TakeArgument(child, taken);
			}
		}
		return;
	}
	for (auto &child : node.children) {
		TakeArguments(*child, taken);
	}
}

// The name one statement gives an unnamed aggregate of a property or of a variable (its first identity
// field), which the rows' column would otherwise name; empty for any other item.
std::string ItemName(const AstNode &item, const AstNode &sources, const CatalogSnapshot &catalog) {
	if (!IsAggregate(item)) {
		return std::string();
	}
	const AstNode *arg = nullptr;
	for (auto &child : item.children) {
		if (IsArgument(*child)) {
			if (arg) {
				return std::string();
			}
			arg = child.get();
		}
	}
	if (!arg || (!arg->Is(NodeCode::COLUMN) && !arg->Is(NodeCode::VARIABLE)) || !arg->children.empty()) {
		return std::string();
	}
	const std::string &alias = arg->Is(NodeCode::COLUMN) ? arg->value : arg->name;
	const ConceptInfo *concept = nullptr;
	for (auto &source : sources.children) {
		if (source->Is(NodeCode::VARIABLE) && source->name == alias) {
			concept = catalog.FindConcept(source->value);
		}
	}
	if (!concept) {
		return std::string();
	}
	std::string column = concept->key_columns.empty() ? "id" : concept->key_columns[0];
	if (arg->Is(NodeCode::COLUMN)) {
		const PropertyInfo *property = catalog.FindProperty(concept->name, arg->name);
		if (!property) {
			return std::string();
		}
		column = property->column;
	}
	return item.name + "(" + alias + "." + column + ")";
}

// `item` under the name ItemName gives it, when it gives one.
void Name(AstNodePtr &item, const AstNode *sources, const CatalogSnapshot &catalog) {
	std::string name = sources ? ItemName(*item, *sources, catalog) : std::string();
	if (!name.empty()) {
		AstNodePtr named = Node(NodeCode::ALIAS, name);
		named->children.push_back(std::move(item));
		item = std::move(named);
	}
}

} // namespace

LimitedAggregates DecideLimitedAggregates(const AstNode &query, const CompileOptions &options) {
	LimitedAggregates decision;
	if (!query.Is(NodeCode::QUERY) || !PassEnabled(options, LIMIT_BEFORE_AGGREGATES)) {
		return decision;
	}
	const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS);
	const AstNode *grouping = query.FindChild(NodeCode::GROUPING);
	const AstNode *limits = query.FindChild(NodeCode::OPTIONS);
	if (!projections || !limits || (grouping && (grouping->ChildCount() > 0 || !grouping->name.empty()))) {
		return decision;
	}
	std::string kind = "top";
	size_t keys = 0;
	for (auto &child : limits->children) {
		if (child->Is(NodeCode::CONSTANT) && child->name == "limit_kind") {
			kind = child->value;
		} else if (child->Is(NodeCode::FUNCTION_CALL) && (child->name == "sort_key_ASC" || child->name == "sort_key_DESC")) {
			size_t aggregates = 0;
			std::vector<const AstNode *> none;
			if (child->ChildCount() != 1 || !Fits(child->Child(0), true, aggregates, none) || aggregates > 0) {
				return decision;  // a sort key ranking by aggregates: the groups' order, not the rows'
			}
			keys++;
		}
	}
	if ((kind != "top" && kind != "bottom") || keys == 0) {
		return decision;
	}
	for (auto &child : projections->children) {
		if (!IsHostKey(*child) && child->Is(NodeCode::ALIAS) && child->name.rfind("__", 0) == 0) {
			return decision;  // a column the host reads for itself
		}
	}
	std::vector<const AstNode *> items = Items(*projections);
	if (items.empty()) {
		return decision;
	}
	std::vector<const AstNode *> columns;
	for (auto *item : items) {
		size_t aggregates = 0;
		if (!Fits(*item, false, aggregates, columns) || aggregates == 0) {
			return decision;
		}
	}
	decision.rows_first = true;
	decision.columns = columns;
	return decision;
}

std::string PrintLimitedAggregates(const LimitedAggregates &decision) {
	if (!decision.rows_first) {
		return "";
	}
	std::string out = "rows first";
	for (size_t i = 0; i < decision.columns.size(); i++) {
		out += (i == 0 ? "; columns " : ", ") + DumpTree(*decision.columns[i]);
	}
	return out;
}

AggregatesOverRows SplitLimitedAggregates(AstNodePtr query, const CatalogSnapshot &catalog) {
	AggregatesOverRows split;
	AstNodePtr projections;
	const AstNode *sources = nullptr;
	for (auto &child : query->children) {
		if (child->Is(NodeCode::PROJECTIONS)) {
			projections = std::move(child);
			child = Node(NodeCode::PROJECTIONS);
		} else if (child->Is(NodeCode::SOURCES)) {
			sources = child.get();
		}
	}
	// The items over the rows, each unnamed aggregate named as one statement would name it, the host's keys
	// left out: the aggregated row has no value of them.
	std::vector<AstNodePtr> items;
	for (auto &child : projections->children) {
		if (IsHostKey(*child)) {
			continue;
		}
		if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "distinct") {
			for (auto &value : child->children) {
				Name(value, sources, catalog);
			}
		} else {
			Name(child, sources, catalog);
		}
		items.push_back(std::move(child));
	}
	std::vector<AstNodePtr> taken;
	for (auto &item : items) {
		TakeArguments(*item, taken);
	}
	// The kept rows: the query with the arguments as its projections.
	for (auto &child : query->children) {
		if (child->Is(NodeCode::PROJECTIONS)) {
			for (size_t i = 0; i < taken.size(); i++) {
				AstNodePtr column = Node(NodeCode::ALIAS, ColumnName(i));
				column->children.push_back(std::move(taken[i]));
				child->children.push_back(std::move(column));
			}
		}
	}
	split.rows = std::move(query);
	// The aggregates over them, reading the rows as a common table expression.
	AstNodePtr over = Node(NodeCode::QUERY);
	AstNodePtr outer_projections = Node(NodeCode::PROJECTIONS);
	outer_projections->children = std::move(items);
	over->children.push_back(std::move(outer_projections));
	over->children.push_back(Node(NodeCode::FILTERS));
	over->children.push_back(Node(NodeCode::GROUPING));
	AstNodePtr over_sources = Node(NodeCode::SOURCES);
	over_sources->children.push_back(Node(NodeCode::VARIABLE, ROWS, ROWS));
	over->children.push_back(std::move(over_sources));
	AstNodePtr ctes = Node(NodeCode::CTES);
	ctes->children.push_back(Node(NodeCode::CONSTANT, ROWS));
	split.rows_sql = ctes->children.back().get();
	over->children.push_back(std::move(ctes));
	split.over_rows = std::move(over);
	return split;
}

} // namespace plan
} // namespace sovra

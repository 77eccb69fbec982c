// limit_before_aggregates: aggregates over the rows that a top()/bottom() limit keeps (see its row in
// Passes()). One statement at one level cannot say it: its ORDER BY and LIMIT apply after the aggregates,
// and a sort key beside them is no grouping key. The query is split in two trees, each compiled as any
// other query: the kept rows (the query's sources, filters and limit, projecting what the items read: the
// aggregates' arguments, what their filters compare, the per() keys and the values beside them) and the
// items over those rows, which name them as a common table expression (plan::NamedRows) and are grouped as
// the query is; the statement over the rows prints the kept rows' own statement in its WITH.
#include "ast.hpp"
#include "bound_scopes.hpp"
#include "catalog.hpp"
#include "function_catalog.hpp"
#include "plan_passes.hpp"
#include "rollup_levels.hpp"
#include "sort_key_ties.hpp"
#include "tree_refusal.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

namespace {

constexpr const char *ROWS = "sovra_limited_rows";

bool IsEmbedded(const AstNode &node) {
	return node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION);
}

// Whether a child of an aggregate call is a value it aggregates (not its marker, separator, filters or own
// keys).
bool IsArgument(const AstNode &child) {
	return !(child.Is(NodeCode::CONSTANT) && child.name == "sovra_scalar_agg") &&
	       !(child.Is(NodeCode::FUNCTION_CALL) && child.name == "string_join_sep") && !child.Is(NodeCode::FILTERS) &&
	       !child.Is(NodeCode::GROUPING);
}

bool IsAggregate(const AstNode &node) {
	return node.Is(NodeCode::FUNCTION_CALL) && AggregateNames().count(node.name) > 0;
}

// The aggregate calls of the query decided on, as its plan binds them (QueryAggregateCalls); null: a value
// read apart from any query's plan (ValueOfGroups), whose aggregates are its calls of aggregate functions.
using Calls = const std::set<const AstNode *> *;

bool IsCall(const AstNode &node, Calls calls) {
	return calls ? calls->count(&node) > 0 : IsAggregate(node);
}

// Whether `node`, read from the kept rows as one value, holds no aggregate, window or embedded query.
bool RowValue(const AstNode &node, Calls calls = nullptr) {
	if (IsEmbedded(node) || node.Is(NodeCode::FILTERS) || node.Is(NodeCode::GROUPING) || IsCall(node, calls) ||
	    (node.Is(NodeCode::FUNCTION_CALL) && (node.name.empty() || IsWindowName(node.name)))) {
		return false;
	}
	for (auto &child : node.children) {
		if (!RowValue(*child, calls)) {
			return false;
		}
	}
	return true;
}

// Whether an aggregate of `node` (outside embedded queries) has a filter that reads more than values of the
// row: a relationship, a presence test, an entity created, an aggregate, a window or an embedded query.
bool HoldsForeignFilter(const AstNode &node, Calls calls) {
	if (IsEmbedded(node)) {
		return false;
	}
	std::function<bool(const AstNode &)> foreign = [&](const AstNode &condition) {
		if (IsEmbedded(condition) || IsCall(condition, calls) || condition.Is(NodeCode::PRESENCE) ||
		    condition.Is(NodeCode::RELATIONSHIP_CALL) || condition.Is(NodeCode::WEIGHTED_CALL) ||
		    condition.Is(NodeCode::ENTITY_CREATION) ||
		    (condition.Is(NodeCode::FUNCTION_CALL) && (condition.name.empty() || IsWindowName(condition.name)))) {
			return true;
		}
		for (auto &child : condition.children) {
			if (foreign(*child)) {
				return true;
			}
		}
		return false;
	};
	for (auto &child : node.children) {
		if (IsCall(node, calls) && child->Is(NodeCode::FILTERS)) {
			for (auto &condition : child->children) {
				if (foreign(*condition)) {
					return true;
				}
			}
		} else if (HoldsForeignFilter(*child, calls)) {
			return true;
		}
	}
	return false;
}

// The query's own grouping: its keys, and the variables grouped by themselves (a key that is a variable).
struct Groups {
	const AstNode *keys = nullptr;
	std::set<std::string> variables;

	// Whether `value` is built of keys, grouping(...) of keys and constants alone (one key at least).
	bool OfKeys(const AstNode &value, bool top = true) const {
		for (auto &key : keys->children) {
			if (SameTree(*key, value)) {
				return true;
			}
		}
		if (value.Is(NodeCode::CONSTANT)) {
			return !top;
		}
		if (value.Is(NodeCode::COLUMN) || value.Is(NodeCode::VARIABLE) || value.children.empty() ||
		    !RowValue(value)) {
			return false;
		}
		return std::all_of(value.children.begin(), value.children.end(),
		                   [&](const AstNodePtr &child) { return OfKeys(*child, false) || Holds(*child); }) &&
		       std::any_of(value.children.begin(), value.children.end(),
		                   [&](const AstNodePtr &child) { return !child->Is(NodeCode::CONSTANT); });
	}

	bool Grouped() const {
		return keys != nullptr;
	}
	// Whether `value` has one value per group: it is a key, grouping(...) of keys, a value built of keys and
	// constants, or reads only variables grouped by themselves.
	bool Holds(const AstNode &value) const {
		if (!keys) {
			return false;
		}
		for (auto &key : keys->children) {
			if (SameTree(*key, value)) {
				return true;
			}
		}
		if (value.Is(NodeCode::FUNCTION_CALL) && (value.name == "grouping" || value.name == "grouping_id") &&
		    !value.children.empty()) {
			return std::all_of(value.children.begin(), value.children.end(),
			                   [&](const AstNodePtr &arg) { return Holds(*arg); });
		}
		std::set<std::string> read;
		CollectAliases(value, read);
		if (!read.empty() && OfKeys(value)) {
			return true;  // a value of the keys (x + y beside the keys x and y), as each group (each level) reads them
		}
		if (read.empty()) {
			return false;
		}
		for (auto &alias : read) {
			if (!variables.count(alias)) {
				return false;
			}
		}
		return true;
	}
};

// Where a node of a projection stands: outside the aggregates, or in one of an aggregate's filters.
enum class Place { ITEM, CONDITION };

// Whether `node` has the shape the kept rows can answer, gathering into `taken` every value the rows then
// project (each where it is written; `group_values` those read outside the aggregates, which group the
// aggregates over the rows with the query's own keys). The aggregates are neither nested nor over an embedded query;
// an aggregate's filters and per() keys read values per row only; outside the aggregates a value per row
// is one of the query's groups (and ungrouped there is none); nothing ranks. `aggregates` counts them.
bool Fits(const AstNode &node, Place place, const Groups &groups, Calls calls, size_t &aggregates,
          std::vector<const AstNode *> &taken, std::set<const AstNode *> &group_values) {
	if (IsEmbedded(node) || node.Is(NodeCode::FILTERS) || node.Is(NodeCode::GROUPING) ||
	    (node.Is(NodeCode::FUNCTION_CALL) && (node.name.empty() || IsWindowName(node.name)))) {
		return false;
	}
	if (IsCall(node, calls)) {
		if (place != Place::ITEM) {
			return false;
		}
		aggregates++;
		for (auto &child : node.children) {
			if (child->Is(NodeCode::FILTERS)) {
				for (auto &condition : child->children) {
					if (!Fits(*condition, Place::CONDITION, groups, calls, aggregates, taken, group_values)) {
						return false;
					}
				}
				continue;
			}
			if (child->Is(NodeCode::GROUPING)) {
				// per() keys: columns of the rows; the query's own keys group the statement over them.
				for (auto &key : child->children) {
					if (!groups.Grouped() || !RowValue(*key, calls)) {
						return false;
					}
					if (!key->Is(NodeCode::CONSTANT)) {
						taken.push_back(key.get());
					}
				}
				continue;
			}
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
				if (!RowValue(*read, calls)) {
					return false;
				}
				if (!read->Is(NodeCode::CONSTANT)) {
					taken.push_back(read);
				}
			}
		}
		return true;
	}
	if (node.Is(NodeCode::PRESENCE) || node.Is(NodeCode::RELATIONSHIP_CALL) || node.Is(NodeCode::WEIGHTED_CALL) ||
	    node.Is(NodeCode::ENTITY_CREATION)) {
		return false;  // holds over rows of its own, not a value of the kept row
	}
	if (node.Is(NodeCode::COLUMN) || node.Is(NodeCode::VARIABLE)) {
		if (!RowValue(node, calls) || (place == Place::ITEM && !groups.Holds(node))) {
			return false;  // a value per row beside the aggregates
		}
		taken.push_back(&node);
		if (place == Place::ITEM) {
			group_values.insert(&node);
		}
		return true;
	}
	for (auto &child : node.children) {
		if (!Fits(*child, place, groups, calls, aggregates, taken, group_values)) {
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

std::string ColumnName(size_t index) {
	return "sovra_limited_" + std::to_string(index);
}

// `slot` (a value `taken` holds) handed to the kept rows' projections, and a read of its column put in its
// place; a value written the same twice is one column. `grouping` gathers the columns of the values in
// `group_values`, once each, in the order met.
void Take(AstNodePtr &slot, const std::set<const AstNode *> &taken, const std::set<const AstNode *> &group_values,
          std::vector<AstNodePtr> &columns, std::vector<size_t> &grouping) {
	if (!taken.count(slot.get())) {
		for (auto &child : slot->children) {
			Take(child, taken, group_values, columns, grouping);
		}
		return;
	}
	bool groups = group_values.count(slot.get()) > 0;
	size_t at = 0;
	while (at < columns.size() && !SameTree(*columns[at], *slot)) {
		at++;
	}
	if (at == columns.size()) {
		columns.push_back(std::move(slot));
	}
	if (groups && std::find(grouping.begin(), grouping.end(), at) == grouping.end()) {
		grouping.push_back(at);
	}
	slot = NewNode(NodeCode::COLUMN, ColumnName(at), ROWS);
}

// The words the database quotes in the names it prints (CompileOptions::keywords; null: not known).
using Keywords = const std::set<std::string> *;

// How a name reads the query's variables: the concept of the variable of each alias (null: no concept's
// variable), which aliases are a path's walk (unset: none), and the words the database quotes; the
// database's name of an item of a text where it can be asked (CompileOptions::first_column_name; null: not);
// the names some nodes already have (null: none), each read where its node stands; the partitions planned
// for the windows (null: windows are not named).
struct Naming {
	std::function<const ConceptInfo *(const std::string &)> concept_of;
	const CatalogSnapshot &catalog;
	std::function<bool(const std::string &)> walk;
	Keywords keywords;
	const std::function<std::string(const std::string &)> *first_column_name = nullptr;
	const std::map<const AstNode *, std::string> *named = nullptr;
	const PlannedWindows *windows = nullptr;
};

// The name `naming` gives `node` already, or null.
const std::string *NamedAlready(const AstNode &node, const Naming &naming) {
	if (!naming.named) {
		return nullptr;
	}
	auto found = naming.named->find(&node);
	return found == naming.named->end() ? nullptr : &found->second;
}

// The name the database gives an item of the text `written`, where it can be asked; empty where not.
std::string AskedName(const std::string &written, const Naming &naming) {
	return naming.first_column_name ? sql::DatabaseItemName(written, *naming.first_column_name) : std::string();
}

// The name a path's walk reads as wherever it is named: the words the user wrote (p.path_id), not the
// generated name of its rows.
const char WALK_NAME[] = "path";

// `value` (a property of a variable, or a variable: its first identity field) as alias.column, each name
// printed as the database prints it; empty for any other value. A step to a concept that a variable takes many of reads as
// that concept's first identity field (c.staff as Person.pid), the name the target has wherever a variable of
// that concept is unnamed; a walk's column reads as path.column.
std::string ValueName(const AstNode &value, const Naming &naming) {
	// a variable's marks (optional) are no path
	bool marks = std::all_of(value.children.begin(), value.children.end(),
	                         [](const AstNodePtr &child) { return child->Is(NodeCode::CONSTANT); });
	if ((!value.Is(NodeCode::COLUMN) && !value.Is(NodeCode::VARIABLE)) || !marks || plan::OwnedByBridge(value)) {
		return std::string();
	}
	const std::string &alias = value.Is(NodeCode::COLUMN) ? value.value : value.name;
	const ConceptInfo *concept = naming.concept_of(alias);
	if (!concept) {
		return std::string();
	}
	auto first_field = [](const ConceptInfo &info) { return info.key_columns.empty() ? "id" : info.key_columns[0]; };
	if (value.Is(NodeCode::VARIABLE) && (concept->synthetic || naming.catalog.IsSynthetic(concept->name)) &&
	    std::string(first_field(*concept)) == "id" && !naming.catalog.FindProperty(concept->name, "id")) {
		return std::string();  // rows of no identity (an embedded query's, a union's): counted as rows, count(*)
	}
	bool walk = naming.walk && naming.walk(alias);
	std::string owner = walk ? std::string(WALK_NAME) : alias;
	std::string column = first_field(*concept);
	if (value.Is(NodeCode::COLUMN)) {
		const PropertyInfo *property = naming.catalog.FindProperty(concept->name, value.name);
		const RelationshipInfo *step = property ? nullptr : naming.catalog.FindRelationship(concept->name, value.name);
		const ConceptInfo *target = step && !step->target.empty() ? naming.catalog.FindConcept(step->target) : nullptr;
		if (property) {
			column = property->column;
		} else if (step && step->mapping.kind == MappingKind::FK) {
			column = step->mapping.column;  // the key a single-valued step stores
		} else if (target) {
			owner = target->name;
			column = first_field(*target);
		} else if (walk) {
			column = value.name;  // a column of the walk's rows (path_id, length)
		} else {
			return std::string();
		}
	}
	return sql::PrintedName(owner, naming.keywords) + "." + sql::PrintedName(column, naming.keywords);
}

std::string ItemName(const AstNode &item, const Naming &naming);
std::string OperandName(const AstNode &node, const Naming &naming);
std::string ConditionName(const AstNode &condition, const Naming &naming);

// A window as the database names the text the compile writes of it over the partitions planned for it, each
// value, key and filter by its name (sum(count(p.pid)) OVER (PARTITION BY c.cid)); empty where one has none,
// where no partitions were planned for it or where the database cannot be asked.
std::string WindowName(const AstNode &window, const Naming &naming) {
	const std::vector<const AstNode *> *partitions =
	    naming.windows && naming.windows->partitions ? naming.windows->partitions(window) : nullptr;
	if (!partitions || !naming.first_column_name) {
		return std::string();
	}
	bool named = true;
	auto value = [&](const AstNode &node, bool condition) {
		std::string name = condition ? ConditionName(node, naming) : OperandName(node, naming);
		named = named && !name.empty();
		return name;
	};
	std::string text;
	try {
		text = WindowText(window, *partitions, value, naming.windows->one_partition);
	} catch (const CompileError &) {
		return std::string();  // refused where the window is compiled
	}
	return named ? AskedName(text, naming) : std::string();
}

// The name of a call the library wrote as `written` in the shape `form`, over operands joined as `joined`:
// an operator of two operands (&, |, <<, >>, %) and a call of one plain lower-case name on the operands as
// they stand print as written; any other as the database names the text, where it can be asked.
std::string CallNameOfForm(const functions::CallForm &form, const std::string &written, const std::string &joined,
                           const Naming &naming) {
	static const std::set<std::string> operators = {"&", "|", "<<", ">>", "%"};
	if (form.shape == functions::CallForm::Shape::OPERATOR && operators.count(form.name)) {
		return written;
	}
	bool lower = std::none_of(form.name.begin(), form.name.end(),
	                          [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
	if (form.shape == functions::CallForm::Shape::FUNCTION && sql::IsPlainName(form.name) && lower) {
		return form.name + "(" + joined + ")";
	}
	return AskedName(written, naming);
}

// A scalar function's call of named operands as the database prints it: where the call is written as a call
// of one function on its operands (abs((count(q.qid) - sum(q.v))), round(avg(q.v), 1), pow(x, 2)) as it
// stands; any other shape of call the database writes (an operator, CASE, a cast: clip(), isclose()) as the
// database names the call's text over those operands, where it can be asked. Empty for any other call (a
// lambda, a window, grouping()).
std::string CallName(const AstNode &call, const Naming &naming) {
	static const std::set<std::string> other = {"NOT", "distinct", "join", "current_timestamp",
	                                            "grouping", "grouping_id"};
	const std::string &name = call.name;
	if (name == "NOT" && call.ChildCount() == 1) {
		std::string operand = OperandName(call.Child(0), naming);
		return operand.empty() ? std::string() : AskedName("NOT(" + operand + ")", naming);
	}
	if (IsWindowName(name)) {
		return WindowName(call, naming);
	}
	if (name.empty() || other.count(name) || functions::WritesLambda(name)) {
		return std::string();
	}
	std::vector<std::string> operands;
	for (auto &child : call.children) {
		operands.push_back(OperandName(*child, naming));
		if (operands.back().empty()) {
			return std::string();
		}
	}
	std::string joined;
	for (size_t i = 0; i < operands.size(); i++) {
		joined += (i ? ", " : "") + operands[i];
	}
	if (name == "coalesce") {
		return "COALESCE(" + joined + ")";
	}
	// Each argument the library compiles is named as its own operand, whichever of them it compiles and in
	// whatever order.
	auto operand_of = [&](const AstNode &arg) {
		for (size_t i = 0; i < call.ChildCount(); i++) {
			if (&call.Child(i) == &arg) {
				return operands[i];
			}
		}
		return std::string();
	};
	std::string written;
	functions::CallForm form;
	try {
		if (!functions::CompileScalarCall(call, operand_of, written, &form)) {
			written = name + "(" + joined + ")";
			form = {functions::CallForm::Shape::FUNCTION, name};
		}
	} catch (const CompileError &) {
		return std::string();  // refused where the call is compiled
	}
	return CallNameOfForm(form, written, joined, naming);
}

// An operand of a name (a value, a constant, an aggregate, an arithmetic of these) as the database prints it
// over the query's rows (an operator's operands in parentheses: (Person.age * 2)); empty for any other.
std::string OperandName(const AstNode &node, const Naming &naming) {
	static const std::set<std::string> arithmetic = {"+", "-", "*", "/", "%"};
	if (const std::string *named = NamedAlready(node, naming)) {
		return *named;
	}
	if (node.Is(NodeCode::CONSTANT)) {
		const std::string &text = node.value;
		bool constant = node.name.empty() && node.children.empty() && !text.empty();
		if (constant && sql::IsParameter(text)) {
			return text;
		}
		auto digit = [&text](size_t at) { return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); };
		if (constant && (digit(0) || text[0] == '\'' || (text[0] == '-' && digit(1)))) {
			// A constant the statement writes otherwise than as its text (1e-09 as CAST('1e-09' AS DOUBLE), -2
			// as (-2)) is named as the database names what it writes.
			std::string written;
			try {
				written = sql::ClassifyConstant(text).sql;
			} catch (const std::invalid_argument &) {
				return std::string();
			}
			return written == text ? text : AskedName(written, naming);
		}
		return std::string();
	}
	// A comparison of totals prints as the database prints it: (count(q.qid) > sum(r.w)).
	static const std::map<std::string, std::string> compared = {{"=", "="},   {"==", "="}, {"!=", "!="},
	                                                            {"<>", "!="}, {"<", "<"},  {"<=", "<="},
	                                                            {">", ">"},   {">=", ">="}};
	auto comparison = compared.find(node.name);
	bool of_totals = comparison != compared.end() && HoldsAggregateCall(node);
	if (node.Is(NodeCode::BINARY) && node.ChildCount() == 2 && (arithmetic.count(node.name) || of_totals)) {
		std::string left = OperandName(node.Child(0), naming), right = OperandName(node.Child(1), naming);
		std::string op = of_totals ? comparison->second : node.name;
		return left.empty() || right.empty() ? std::string() : "(" + left + " " + op + " " + right + ")";
	}
	// Conditions joined as a value ((count(q.qid) > 1) AND (sum(r.w) < 5)) are named as the database names the
	// statement's text of them.
	if ((node.Is(NodeCode::CONJUNCTION) || node.Is(NodeCode::DISJUNCTION)) && node.ChildCount() == 2) {
		std::string left = OperandName(node.Child(0), naming), right = OperandName(node.Child(1), naming);
		std::string joined = "(" + left + (node.Is(NodeCode::CONJUNCTION) ? " AND " : " OR ") + right + ")";
		return left.empty() || right.empty() ? std::string() : AskedName(joined, naming);
	}
	if (IsAggregate(node)) {
		return ItemName(node, naming);
	}
	if (node.Is(NodeCode::FUNCTION_CALL)) {
		return CallName(node, naming);
	}
	return ValueName(node, naming);
}

// A filter of an aggregate as one statement's column names print it: (a > 5), several ((a > 5) AND (b = 'x'));
// empty for a condition other than a comparison of values and constants.
std::string ConditionName(const AstNode &condition, const Naming &naming) {
	static const std::map<std::string, std::string> comparisons = {{"=", "="},   {"==", "="}, {"!=", "!="},
	                                                               {"<>", "!="}, {"<", "<"},  {"<=", "<="},
	                                                               {">", ">"},   {">=", ">="}};
	if (condition.Is(NodeCode::RELATIONSHIP_CALL) && condition.ChildCount() == 1 && condition.Child(0).Is(NodeCode::CONSTANT) &&
	    condition.Child(0).name.empty()) {
		// A relationship's call as its test of the pair prints: the key the source holds compared,
		// COALESCE((Company.head_id = Person.pid), false), or the pair looked up in one bridge table,
		// EXISTS(SELECT 1 FROM b WHERE ((b.src = Company.cid) AND (b.tgt = Person.pid))).
		const std::string ends[2] = {condition.value, condition.Child(0).value};
		const ConceptInfo *source = naming.concept_of(ends[0]), *target = naming.concept_of(ends[1]);
		const RelationshipInfo *rel = source ? naming.catalog.FindRelationship(source->name, condition.name) : nullptr;
		if (!rel || !target || source->key_columns.size() != 1 || target->key_columns.size() != 1) {
			return std::string();
		}
		auto printed = [&](const std::string &alias, const std::string &column) {
			return sql::PrintedName(alias, naming.keywords) + "." + sql::PrintedName(column, naming.keywords);
		};
		const MappingText &m = rel->mapping;
		if (m.kind == MappingKind::FK) {
			return "COALESCE((" + printed(ends[0], m.column) + " = " + printed(ends[1], target->key_columns[0]) + "), false)";
		}
		if (m.kind != MappingKind::JT || !m.index_columns.empty() || !m.value_column.empty() || m.source_qualified ||
		    m.target_qualified || !naming.catalog.Descendants(source->name).empty()) {
			return std::string();
		}
		return "EXISTS(SELECT 1 FROM " + sql::PrintedName(m.table, naming.keywords) + " WHERE ((" +
		       printed(m.table, m.source_column) + " = " + printed(ends[0], source->key_columns[0]) + ") AND (" +
		       printed(m.table, m.target_column) + " = " + printed(ends[1], target->key_columns[0]) + ")))";
	}
	auto found = comparisons.find(condition.name);
	if (!condition.Is(NodeCode::BINARY) || condition.ChildCount() != 2 || found == comparisons.end()) {
		return std::string();
	}
	std::string sides[2];
	for (size_t i = 0; i < 2; i++) {
		const AstNode &side = condition.Child(i);
		// An entity of several identity fields compares as all of them, which no one field names.
		const ConceptInfo *entity = side.Is(NodeCode::VARIABLE) && side.children.empty() ? naming.concept_of(side.name) : nullptr;
		if (entity && entity->key_columns.size() > 1) {
			return std::string();
		}
		sides[i] = IsAggregate(side) ? std::string() : OperandName(side, naming);
		if (sides[i].empty()) {
			return std::string();
		}
	}
	return "(" + sides[0] + " " + found->second + " " + sides[1] + ")";
}

// The value a query's projection selects under its own name: without the col_<i> name a set operation's
// member gives it.
const AstNode &SelectedValue(const AstNode &projection) {
	bool column_name = projection.Is(NodeCode::ALIAS) && projection.ChildCount() == 1 &&
	                   projection.name.rfind("col_", 0) == 0;
	return column_name ? projection.Child(0) : projection;
}

// The name of a value an embedded query selects: its own name, a property as Concept.property (its variable's
// concept, the query's own or the enclosing query's), an aggregate of a property or of a concept's entities
// by the aggregate of them, any other value as val.
std::string SelectedValueName(const AstNode &value, const AstNode &query, const Naming &naming) {
	auto concept_name = [&](const std::string &alias) {
		const AstNode *sources = query.FindChild(NodeCode::SOURCES);
		for (size_t i = 0; sources && i < sources->ChildCount(); i++) {
			if (sources->Child(i).Is(NodeCode::VARIABLE) && sources->Child(i).name == alias) {
				return sources->Child(i).value;
			}
		}
		const ConceptInfo *concept = naming.concept_of(alias);
		return concept ? concept->name : std::string();
	};
	auto property = [&](const AstNode &column) {
		std::string owner = concept_name(column.value);
		return owner.empty() ? column.name : owner + "." + column.name;
	};
	if (value.Is(NodeCode::ALIAS)) {
		return value.name;
	}
	if (value.Is(NodeCode::COLUMN)) {
		return property(value);
	}
	const AstNode *arg = nullptr;
	for (auto &child : value.children) {
		arg = IsArgument(*child) && !arg ? child.get() : arg;
	}
	if (!IsAggregate(value) || !arg) {
		return IsAggregate(value) ? value.name : "val";
	}
	if (arg->Is(NodeCode::COLUMN)) {
		return value.name + "(" + property(*arg) + ")";
	}
	std::string entity = arg->Is(NodeCode::VARIABLE) ? concept_name(arg->name) : std::string();
	return entity.empty() ? value.name : value.name + "(" + entity + ")";
}

// An aggregate over an embedded query or a set operation (`sub`), named as where it is selected alone: the
// aggregate of the value its (first) query selects, max(Person.age), count(DISTINCT Line.qty); the aggregate
// alone over a query of several columns.
std::string AggregateOverQueryName(const std::string &aggregate, const AstNode &sub, const Naming &naming) {
	const AstNode *query = &sub;
	while (query && query->Is(NodeCode::SET_OPERATION)) {
		const AstNode *member = nullptr;
		for (auto &child : query->children) {
			bool operand = child->Is(NodeCode::QUERY) || child->Is(NodeCode::SET_OPERATION);
			member = member ? member : operand ? child.get() : nullptr;
		}
		query = member;
	}
	const AstNode *projections = query ? query->FindChild(NodeCode::PROJECTIONS) : nullptr;
	if (!projections || projections->ChildCount() != 1) {
		return aggregate;
	}
	const AstNode &value = SelectedValue(projections->Child(0));
	if (value.Is(NodeCode::FUNCTION_CALL) && value.name == "distinct") {
		if (value.ChildCount() != 1) {
			return aggregate;
		}
		return aggregate + "(DISTINCT " + SelectedValueName(SelectedValue(value.Child(0)), *query, naming) + ")";
	}
	return aggregate + "(" + SelectedValueName(value, *query, naming) + ")";
}

// The name of an unnamed item, decided from the query alone, whichever rows its aggregates are written over:
// a property or a variable by its own name; an aggregate of one value (a variable by its first identity field,
// an arithmetic of values and constants), DISTINCT when it aggregates distinct values, followed by its filters
// when they are comparisons of values; an arithmetic of those; empty for any other item. Every name is printed
// as the database prints it, quoted where it is one of the database's keywords or no plain word.
std::string ItemName(const AstNode &item, const Naming &naming) {
	if (const std::string *named = NamedAlready(item, naming)) {
		return *named;
	}
	if (item.Is(NodeCode::COLUMN) || item.Is(NodeCode::VARIABLE)) {
		return item.name;
	}
	if (item.Is(NodeCode::BINARY) || item.Is(NodeCode::CONJUNCTION) || item.Is(NodeCode::DISJUNCTION) ||
	    (item.Is(NodeCode::FUNCTION_CALL) && !IsAggregate(item))) {
		return OperandName(item, naming);
	}
	if (!IsAggregate(item)) {
		return std::string();
	}
	const AstNode *arg = nullptr;
	const AstNode *filters = nullptr;
	for (auto &child : item.children) {
		if (child->Is(NodeCode::FILTERS)) {
			filters = child.get();
		} else if (IsArgument(*child)) {
			if (arg) {
				return std::string();
			}
			arg = child.get();
		}
	}
	if (arg && (arg->Is(NodeCode::QUERY) || arg->Is(NodeCode::SET_OPERATION))) {
		return filters && !filters->children.empty() ? std::string() : AggregateOverQueryName(item.name, *arg, naming);
	}
	std::string distinct;  // count(DISTINCT Person.pid), as the database prints it
	if (arg && arg->Is(NodeCode::FUNCTION_CALL) && arg->name == "distinct" && arg->ChildCount() == 1) {
		distinct = "DISTINCT ";
		arg = &arg->Child(0);
	}
	std::string value = arg && !IsAggregate(*arg) ? OperandName(*arg, naming) : std::string();
	if (value.empty()) {
		return std::string();
	}
	std::string name = item.name + "(" + distinct + value + ")";
	if (filters && !filters->children.empty()) {
		std::vector<std::string> conditions;
		for (auto &condition : filters->children) {
			conditions.push_back(ConditionName(*condition, naming));
			if (conditions.back().empty()) {
				return std::string();
			}
		}
		std::string where = conditions[0];
		if (conditions.size() > 1) {
			where = "(" + conditions[0];
			for (size_t i = 1; i < conditions.size(); i++) {
				where += " AND " + conditions[i];
			}
			where += ")";
		}
		name += " FILTER (WHERE " + where + ")";
	}
	return name;
}

// `item` under the name ItemName gives it, when it gives one.
// The variables of `sources` by their concepts; a traversal's variable over its rows is a path's walk.
Naming SourcesNaming(const AstNode &sources, const CatalogSnapshot &catalog, Keywords keywords) {
	auto source_of = [&sources](const std::string &alias) -> const AstNode * {
		const AstNode *found = nullptr;
		for (auto &source : sources.children) {
			if (source->Is(NodeCode::VARIABLE) && source->name == alias) {
				found = source.get();
			}
		}
		return found;
	};
	auto concept_of = [source_of, &catalog](const std::string &alias) {
		const AstNode *source = source_of(alias);
		return source ? catalog.FindConcept(source->value) : nullptr;
	};
	auto walk = [source_of](const std::string &alias) {
		const AstNode *source = source_of(alias);
		const AstNode *options = source ? source->FindChild(NodeCode::OPTIONS) : nullptr;
		return options && options->name != RPQ_MARKER;
	};
	return Naming {concept_of, catalog, walk, keywords};
}

void Name(AstNodePtr &item, const AstNode *sources, const CatalogSnapshot &catalog, Keywords keywords) {
	std::string name = sources ? ItemName(*item, SourcesNaming(*sources, catalog, keywords)) : std::string();
	if (!name.empty()) {
		AstNodePtr named = NewNode(NodeCode::ALIAS, name);
		named->children.push_back(std::move(item));
		item = std::move(named);
	}
}

} // namespace

std::string UnnamedItemName(const AstNode &item, const AstNode &sources, const CatalogSnapshot &catalog,
                            const CompileOptions &options) {
	Naming naming = SourcesNaming(sources, catalog, options.keywords.get());
	naming.first_column_name = &options.first_column_name;
	return ItemName(item, naming);
}

std::string TreeItemName(const AstNode &item, const std::function<const ConceptInfo *(const std::string &)> &concept_of,
                         const std::function<bool(const std::string &)> &walk, const CatalogSnapshot &catalog,
                         const std::set<std::string> *keywords, const std::map<const AstNode *, std::string> *named,
                         const std::function<std::string(const std::string &)> *first_column_name,
                         const PlannedWindows *windows) {
	return ItemName(item, Naming {concept_of, catalog, walk, keywords, first_column_name, named, windows});
}

bool ValueOfGroups(const AstNode &value, const AstNode &grouping) {
	Groups groups;
	if (grouping.ChildCount() == 0) {
		return false;
	}
	groups.keys = &grouping;
	for (auto &key : grouping.children) {
		if (key->Is(NodeCode::VARIABLE) && key->children.empty()) {
			groups.variables.insert(key->name);
		}
	}
	return groups.Holds(value);
}

void GroupBySortKeysOfTheGroups(AstNode &query) {
	AstNode *grouping = nullptr;
	const AstNode *options = query.FindChild(NodeCode::OPTIONS);
	for (auto &child : query.children) {
		grouping = child->Is(NodeCode::GROUPING) && child->name.empty() ? child.get() : grouping;
	}
	if (!grouping || grouping->children.empty() || !options) {
		return;
	}
	std::vector<AstNodePtr> more;
	for (auto *key : LimitSortKeys(*options, false)) {
		bool grouped = std::any_of(grouping->children.begin(), grouping->children.end(),
		                           [&](const AstNodePtr &g) { return SameTree(*g, *key); });
		if (!grouped && ValueOfGroups(*key, *grouping)) {
			more.push_back(CopyTree(*key));
		}
	}
	for (auto &key : more) {
		grouping->children.push_back(std::move(key));
	}
}

namespace {

// Whether `limits` (a query's options) are a top()/bottom() limit with sort keys: the one shape whose query
// is decided, the shape the tree's text shows before any plan is bound.
bool TopOrBottomBySortKeys(const AstNode &limits) {
	std::string kind = "top";
	bool keys = false;
	for (auto &child : limits.children) {
		if (child->Is(NodeCode::CONSTANT) && child->name == "limit_kind") {
			kind = child->value;
		}
		keys = keys || (child->Is(NodeCode::FUNCTION_CALL) &&
		                (child->name == "sort_key_ASC" || child->name == "sort_key_DESC"));
	}
	return keys && (kind == "top" || kind == "bottom");
}

// The decision without the pass's switch.
LimitedAggregates Decide(const AstNode &query, TreePlan &tree) {
	LimitedAggregates decision;
	if (!query.Is(NodeCode::QUERY)) {
		return decision;
	}
	const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS);
	const AstNode *grouping = query.FindChild(NodeCode::GROUPING);
	const AstNode *limits = query.FindChild(NodeCode::OPTIONS);
	if (!projections || !limits || !TopOrBottomBySortKeys(*limits)) {
		return decision;
	}
	// The query's aggregates, where each stands, as its plan binds them.
	const BoundPlan &plan = tree.Bound();
	std::set<const AstNode *> plan_calls = QueryAggregateCalls(plan, query);
	Calls calls = &plan_calls;
	GroupingKind grouped = GroupingOfQuery(plan, query);
	bool rollup = grouped == GroupingKind::ROLLUP || grouped == GroupingKind::OTHER;
	bool on_groups = false;  // a condition on the groups among the filters (HAVING)
	Groups groups;
	if (grouping && grouping->ChildCount() > 0) {
		groups.keys = grouping;
		for (auto &key : grouping->children) {
			if (!RowValue(*key, calls)) {
				return decision;
			}
			if (key->Is(NodeCode::VARIABLE) && key->children.empty()) {
				groups.variables.insert(key->name);
			}
		}
		on_groups = !QueryAggregatesIn(plan, query, NodeCode::FILTERS).empty();
	}
	std::string kind = "top";
	size_t keys = 0;
	bool ranks_rows = !groups.Grouped();
	for (auto &child : limits->children) {
		if (child->Is(NodeCode::CONSTANT) && child->name == "limit_kind") {
			kind = child->value;
		} else if (child->Is(NodeCode::FUNCTION_CALL) && (child->name == "sort_key_ASC" || child->name == "sort_key_DESC")) {
			if (child->ChildCount() != 1 || !RowValue(child->Child(0), calls)) {
				return decision;  // a sort key ranking by aggregates: the groups' order, not the rows'
			}
			ranks_rows = ranks_rows || !groups.Holds(child->Child(0));
			keys++;
		}
	}
	// Sort keys that are all values of the groups order the groups, as one statement writes it.
	if ((kind != "top" && kind != "bottom") || keys == 0 || !ranks_rows) {
		return decision;
	}
	for (auto &child : projections->children) {
		if (!IsHostKey(*child) && child->Is(NodeCode::ALIAS) && child->name.rfind("__", 0) == 0) {
			return decision;  // a column the host reads for itself
		}
	}
	std::vector<const AstNode *> items = Items(*projections);
	bool aggregated = false;
	for (const Aggregate *aggregate : QueryAggregatesIn(plan, query, NodeCode::PROJECTIONS)) {
		aggregated = aggregated || !IsHostKey(*aggregate->part);
	}
	if (!aggregated) {
		return decision;
	}
	// Aggregates beside a limit that ranks rows, which neither the kept rows nor one statement answer.
	if (rollup) {
		decision.refused = "select(): a top()/bottom() whose sort keys are no values of the groups ranks rows, and "
		                   "beside rollup(...) it is not said whether the subtotals range over the rows it keeps; "
		                   "one statement cannot order rows it has grouped. State the kept rows in a rule of their "
		                   "own (where(top(...)).define(...)) and roll up what the rule defines, or sort by values "
		                   "of the groups";
		return decision;
	}
	if (on_groups) {
		decision.refused = "select(): a top()/bottom() whose sort keys are no values of the groups ranks rows, and "
		                   "beside a condition on the groups in where() (an aggregate per(...) compared) it is not "
		                   "said whether the condition counts the rows before the limit or those it keeps. State "
		                   "the kept rows in a rule of their own (where(top(...)).define(...)) and put the condition "
		                   "on the groups of what the rule defines, or leave the limit out and order the frame "
		                   "(to_df().sort_values(...).head(k))";
		return decision;
	}
	for (auto *item : items) {
		if (HoldsForeignFilter(*item, calls)) {
			decision.refused = "select(): an aggregate's where(...) beside a top()/bottom() that ranks rows holds a "
			                   "condition over rows of its own (a relationship, a presence test, an aggregate or an "
			                   "embedded query), which the rows the limit keeps cannot answer. Compare values of the "
			                   "row in the aggregate's where(...), or state the kept rows in a rule of their own "
			                   "(where(top(...)).define(...)) and aggregate over what the rule defines";
			return decision;
		}
	}
	size_t aggregates = 0;
	std::vector<const AstNode *> taken;
	if (groups.Grouped()) {
		for (auto &key : grouping->children) {
			if (!key->Is(NodeCode::CONSTANT)) {
				taken.push_back(key.get());
				decision.group_values.insert(key.get());
			}
		}
	}
	for (auto *item : items) {
		size_t own = 0;
		if (!Fits(*item, Place::ITEM, groups, calls, own, taken, decision.group_values) || (own == 0 && !groups.Grouped())) {
			return decision;
		}
		aggregates += own;
	}
	if (aggregates == 0) {
		return decision;
	}
	decision.rows_first = true;
	decision.taken.insert(taken.begin(), taken.end());
	for (auto *value : taken) {
		bool known = false;
		for (auto *column : decision.columns) {
			known = known || SameTree(*column, *value);
		}
		if (!known) {
			decision.columns.push_back(value);
		}
	}
	return decision;
}

} // namespace

LimitedAggregates DecideLimitedAggregates(const AstNode &query, TreePlan &plan, const CompileOptions &options) {
	if (!PassEnabled(options, LIMIT_BEFORE_AGGREGATES)) {
		return LimitedAggregates();
	}
	return Decide(query, plan);
}

std::string PrintLimitedAggregates(const LimitedAggregates &decision) {
	if (!decision.refused.empty()) {
		return "refused: " + decision.refused;
	}
	if (!decision.rows_first) {
		return "";
	}
	std::string out = "rows first";
	for (size_t i = 0; i < decision.columns.size(); i++) {
		out += (i == 0 ? "; columns " : ", ") + DumpTree(*decision.columns[i]);
	}
	std::string grouped;
	for (size_t i = 0; i < decision.columns.size(); i++) {
		for (auto *value : decision.group_values) {
			if (SameTree(*value, *decision.columns[i])) {
				grouped += (grouped.empty() ? "; grouped by " : ", ") + DumpTree(*decision.columns[i]);
				break;
			}
		}
	}
	return out + grouped;
}

AggregatesOverRows SplitLimitedAggregates(AstNodePtr query, const LimitedAggregates &decision,
                                          const CatalogSnapshot &catalog, const CompileOptions &options) {
	AggregatesOverRows split;
	AstNodePtr projections;
	const AstNode *sources = nullptr;
	for (auto &child : query->children) {
		if (child->Is(NodeCode::PROJECTIONS)) {
			projections = std::move(child);
			child = NewNode(NodeCode::PROJECTIONS);
		} else if (child->Is(NodeCode::SOURCES)) {
			sources = child.get();
		}
	}
	// The items over the rows, each unnamed item named as one statement would name it, the host's keys left
	// out: the aggregated row has no value of them.
	std::vector<AstNodePtr> items;
	for (auto &child : projections->children) {
		if (IsHostKey(*child)) {
			continue;
		}
		if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "distinct") {
			for (auto &value : child->children) {
				Name(value, sources, catalog, options.keywords.get());
			}
		} else {
			Name(child, sources, catalog, options.keywords.get());
		}
		items.push_back(std::move(child));
	}
	// The aggregates keyed by the query's own grouping: over the rows, by the whole grouping there.
	std::vector<AstNode *> by_the_grouping;
	if (const AstNode *own = query->FindChild(NodeCode::GROUPING)) {
		std::function<void(AstNode &)> find = [&](AstNode &node) {
			if (IsEmbedded(node)) {
				return;
			}
			for (auto &child : node.children) {
				AstNode &per = *child;
				if (IsAggregate(node) && per.Is(NodeCode::GROUPING)) {
					bool same = per.ChildCount() == own->ChildCount() && per.ChildCount() > 0;
					for (size_t i = 0; same && i < per.ChildCount(); i++) {
						same = SameTree(per.Child(i), own->Child(i));
					}
					if (same) {
						by_the_grouping.push_back(&per);
					}
				}
				find(*child);
			}
		};
		for (auto &item : items) {
			find(*item);
		}
	}
	// The columns: the query's keys first, then what the items read.
	std::vector<AstNodePtr> taken;
	std::vector<size_t> grouping;
	for (auto &child : query->children) {
		if (child->Is(NodeCode::GROUPING)) {
			for (auto &key : child->children) {
				Take(key, decision.taken, decision.group_values, taken, grouping);
			}
			child = NewNode(NodeCode::GROUPING);  // the kept rows are not grouped
		}
	}
	for (auto &item : items) {
		Take(item, decision.taken, decision.group_values, taken, grouping);
	}
	for (AstNode *per : by_the_grouping) {
		per->children.clear();
		for (size_t at : grouping) {
			per->children.push_back(NewNode(NodeCode::COLUMN, ColumnName(at), ROWS));
		}
	}
	// The kept rows: the query with the values read as its projections.
	for (auto &child : query->children) {
		if (child->Is(NodeCode::PROJECTIONS)) {
			for (size_t i = 0; i < taken.size(); i++) {
				AstNodePtr column = NewNode(NodeCode::ALIAS, ColumnName(i));
				column->children.push_back(std::move(taken[i]));
				child->children.push_back(std::move(column));
			}
		}
	}
	split.rows = std::move(query);
	// The items over them, reading the rows as a common table expression, grouped by the columns of the
	// query's keys and of the values read beside the aggregates (each of one value per group).
	AstNodePtr over = NewNode(NodeCode::QUERY);
	AstNodePtr outer_projections = NewNode(NodeCode::PROJECTIONS);
	outer_projections->children = std::move(items);
	over->children.push_back(std::move(outer_projections));
	over->children.push_back(NewNode(NodeCode::FILTERS));
	AstNodePtr outer_grouping = NewNode(NodeCode::GROUPING);
	for (size_t at : grouping) {
		outer_grouping->children.push_back(NewNode(NodeCode::COLUMN, ColumnName(at), ROWS));
	}
	over->children.push_back(std::move(outer_grouping));
	AstNodePtr over_sources = NewNode(NodeCode::SOURCES);
	over_sources->children.push_back(NewNode(NodeCode::VARIABLE, ROWS, ROWS));
	over->children.push_back(std::move(over_sources));
	AstNodePtr ctes = NewNode(NodeCode::CTES);
	ctes->children.push_back(NewNode(NodeCode::CONSTANT, ROWS));  // the kept rows (AggregatesOverRows::Kept)
	over->children.push_back(std::move(ctes));
	split.over_rows = std::move(over);
	return split;
}

NamedRows AggregatesOverRows::Kept() const {
	return NamedRows {ROWS, rows.get()};
}

} // namespace plan
} // namespace sovra

// Expressions: columns, operators, constants, lists, calls of relationships and functions.
#include "compile_context.hpp"
#include "scope_mentions.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace sovra {
namespace compile {

namespace {

const std::map<std::string, std::string> &BinaryOperators() {
	static const std::map<std::string, std::string> ops = {
	    {"=", "="},   {"==", "="}, {"!=", "<>"}, {"<>", "<>"}, {"<", "<"}, {">", ">"}, {"<=", "<="},
	    {">=", ">="}, {"+", "+"},  {"-", "-"},   {"*", "*"},   {"/", "/"}, {"%", "%"}, {"//", "//"}};
	return ops;
}

// `text` as an operand (in parentheses) or standing alone.
std::string Enclosed(const std::string &text, bool operand) {
	return operand ? "(" + text + ")" : text;
}

// "a AND b AND ...", as an operand or standing alone.
std::string Conjunction(const std::vector<std::string> &terms, bool operand) {
	std::string out;
	for (auto &term : terms) {
		out += (out.empty() ? "" : " AND ") + term;
	}
	return Enclosed(out, operand);
}

} // namespace

namespace {

const int MAX_EXPRESSION_DEPTH = 500;

struct DepthGuard {
	int &depth;
	explicit DepthGuard(int &d, const AstNode &node) : depth(d) {
		if (++depth > MAX_EXPRESSION_DEPTH) {
			--depth;
			Fail(node, "expressions are nested deeper than " + std::to_string(MAX_EXPRESSION_DEPTH) + " levels");
		}
	}
	~DepthGuard() {
		--depth;
	}
};

} // namespace

std::string QueryCompiler::CompileExpr(const AstNode &node, Place place, Flags &flags) {
	DepthGuard guard(shared_.expression_depth, node);
	Place inner = place == Place::TOP_FILTER ? Place::FILTER : place;
	if (LocalScopeAt(node)) {
		return CompileLocalVariables(node, flags);
	}
	switch (node.code) {
	case NodeCode::VARIABLE:
		return CompileVariableValue(node, flags);
	case NodeCode::COLUMN:
		return CompileColumn(node, place, flags);
	case NodeCode::BINARY:
		return CompileBinary(node, place, flags);
	case NodeCode::CONJUNCTION:
	case NodeCode::DISJUNCTION: {
		if (node.ChildCount() != 2) {
			Fail(node, "a conjunction or disjunction needs exactly two operands");
		}
		using Disjunction = ExpressionMeanings::Disjunction;
		Disjunction meaning = node.Is(NodeCode::DISJUNCTION) ? DisjunctionOf(node) : Disjunction::OR;
		bool boolean = meaning != Disjunction::DEFAULT;  // a conjunction's operands are conditions
		Place operand_place = boolean ? Place::FILTER : Place::VALUE;
		if (meaning == Disjunction::NO_VALUE_EQUALS) {
			// "not (m == r)" for a multi-valued member m: no value of m equals r. The writer's null-aware
			// form ("m differs from r, or m is missing") reads, for several values, as "some value differs".
			const AstNode &member = node.Child(0).Child(0);
			const AstNode &other = node.Child(0).Child(1);
			const RelationshipInfo *values = ValueTestOf(node);
			std::string equal = values ? CompileValueRelationshipTest(member, *values, &other, flags)
			                           : WithLocalScope(node.Child(0), [&] {
				                             std::string lhs = CompileComparedOperand(member, other, flags);
				                             return "(" + lhs + " = " + CompileComparedOperand(other, member, flags) + ")";
			                             });
			return Negated(node, values ? member : node.Child(0), equal);
		}
		if (meaning == Disjunction::HAS_VALUE) {
			const AstNode &value = node.Child(1).Child(0);
			return PassedUp(value, node, CompileExpr(value, Place::FILTER, flags));
		}
		if (boolean && node.Is(NodeCode::DISJUNCTION)) {
			// Each arm reads multi-valued members on its own: a join would drop rows the other arm keeps.
			std::string left = ScopedConjunction(node.Child(0), flags);
			std::string right = ScopedConjunction(node.Child(1), flags);
			return "(" + left + " OR " + right + ")";
		}
		std::string left = CompileExpr(node.Child(0), operand_place, flags);
		std::string right = CompileExpr(node.Child(1), operand_place, flags);
		if (!boolean) {
			return "COALESCE(" + left + ", " + right + ")";
		}
		return "(" + left + (node.Is(NodeCode::CONJUNCTION) ? " AND " : " OR ") + right + ")";
	}
	case NodeCode::CONSTANT:
		return CompileConstant(node);
	case NodeCode::FUNCTION_CALL:
		return CompileFunction(node, inner, flags);
	case NodeCode::ALIAS:
		if (node.ChildCount() != 1) {
			Fail(node, "an alias node holds exactly one value");
		}
		return PassedUp(node.Child(0), node, CompileExpr(node.Child(0), place, flags));
	case NodeCode::PRESENCE: {
		if (node.ChildCount() != 1) {
			Fail(node, "a presence test holds exactly one operand");
		}
		const AstNode &operand = node.Child(0);
		bool local = place != Place::TOP_FILTER || decided_.presence.as_exists.count(&node);
		if (operand.Is(NodeCode::COLUMN)) {
			if (const RelationshipInfo *values = ValueTestOf(node)) {
				return PassedUp(operand, node, CompileValueRelationshipTest(operand, *values, nullptr, flags));
			}
			if (decided_.member_presence.count(&node)) {
				return PassedUp(operand, node, MemberPresence(operand, flags));
			}
		}
		if (local) {
			// A multi-valued member tested away from the top-level filters (or at the top level when
			// nothing else reads it) is an existence test; at the top level its rows are aliased, so the
			// owner's alias can never be shadowed by the bridge's table name.
			return WithLocalScope(operand, [&] { return "(" + CompileExpr(operand, Place::VALUE, flags) + " IS NOT NULL)"; });
		}
		return "(" + CompileExpr(operand, Place::VALUE, flags) + " IS NOT NULL)";
	}
	case NodeCode::QUERY:
	case NodeCode::SET_OPERATION:
		RefuseColumnsOfAValue(node);
		return "(" + CompileSubquery(node) + ")";
	case NodeCode::RELATIONSHIP_CALL:
		return CompileRelationshipCall(node, flags);
	case NodeCode::WEIGHTED_CALL:
		return CompileWeightedCall(node, flags);
	case NodeCode::LIST:
		return CompileList(node, flags);
	case NodeCode::ENTITY_CREATION:
		Fail(node, "an entity creation stands only in a rule head or as \"<variable> == <creation>\"");
	default:
		Fail(node, "this node cannot stand in an expression");
	}
}

std::string QueryCompiler::CompileStandalone(const AstNode &node, Place place, Flags &flags) {
	// A projection item's name wraps its value.
	const AstNode *value =
	    place == Place::PROJECTION && node.Is(NodeCode::ALIAS) && node.ChildCount() == 1 ? &node.Child(0) : &node;
	if (!value->Is(NodeCode::BINARY) || LocalScopeAt(node) || LocalScopeAt(*value)) {
		return CompileExpr(node, place, flags);
	}
	DepthGuard alias_guard(shared_.expression_depth, node);
	if (value == &node) {
		return CompileBinary(node, place, flags, false);
	}
	DepthGuard guard(shared_.expression_depth, *value);
	return CompileBinary(*value, place, flags, false);
}

std::string QueryCompiler::CompileVariableValue(const AstNode &node, Flags &flags) {
	QueryCompiler *owner = nullptr;
	Var *var = FindVarInScope(node.name, &owner);
	if (!var) {
		RefuseUnplannedMention(node, node.name);
		var = &RegisterVariable(node);
		owner = this;
		if (var->path_node) {
			CompilePathChild(*var, *var->path_node, flags.unqualified);
		}
	}
	// A value variable bound to a total or a window reads grouped rows where it is read, as its value does.
	std::string key = owner->KeyRef(*var, flags.unqualified);
	auto absent = owner->decided_.absent_keys.find(var->alias);
	if (absent != owner->decided_.absent_keys.end()) {
		// A composite identity is a column computed from the key fields: on the NULL row of an unmatched
		// LEFT JOIN it reads '' rather than NULL. An absent optional variable is NULL.
		key = "CASE WHEN " + owner->ColumnRef(*var, absent->second, flags.unqualified) + " IS NULL THEN NULL ELSE " +
		      key + " END";
	}
	return key;
}

std::string QueryCompiler::CompileColumn(const AstNode &node, Place place, Flags &flags) {
	(void)place;
	const std::string &member = node.name;
	const std::string &owner_alias = node.value;
	if (member.empty()) {
		Fail(node, "a column node needs a column name");
	}
	if (plan::OwnedByBridge(node)) {
		return BridgeColumn(node, flags);
	}
	QueryCompiler *owner = nullptr;
	Var *var = FindVarInScope(owner_alias, &owner);
	if (!var) {
		if (cte_names_.count(owner_alias) || owner_alias.find('.') != std::string::npos) {
			RefuseUnplannedMention(node, owner_alias);
			var = &RegisterTableOwner(owner_alias);
			owner = this;
		} else {
			Fail(node, "the column \"" + member + "\" belongs to \"" + owner_alias +
			               "\", which is neither a source nor a common table expression of the query");
		}
	}
	if (member == "node_id" && !node.children.empty() && var->path_traversal) {
		return PathNodeAt(*var, owner, node);
	}
	// A multi-valued member of an enclosing query's variable joins into this query (or into its local
	// scope), correlated on the variable's key: a read inside a sub-query never adds a join to the
	// enclosing rows (MemberValue reads the variable itself, not its owner's state).
	if (!node.children.empty() && var->kind == VarKind::CONCEPT) {
		return MemberValue(*var, member, node, flags, &node);
	}
	return MemberValue(*var, member, node, flags, nullptr);
}

std::string QueryCompiler::CompileConstant(const AstNode &node) {
	if (!node.name.empty()) {
		Fail(node, "the option \"" + node.name + "\" cannot stand as a value");
	}
	try {
		return sql::ClassifyConstant(node.value).sql;
	} catch (const std::invalid_argument &e) {
		Fail(node, e.what());
	}
}

std::string QueryCompiler::CompileList(const AstNode &node, Flags &flags) {
	std::string out = "[";
	for (size_t item_idx = 0; item_idx < node.ChildCount(); item_idx++) {
		out += (item_idx ? ", " : "") + CompileExpr(node.Child(item_idx), Place::VALUE, flags);
	}
	return out + "]";
}

namespace {

// The columns a query selects: its items, each value of a distinct(...) among them one; a set operation's are
// its first member's.
std::vector<const AstNode *> SelectedColumns(const AstNode &query) {
	const AstNode *member = &query;
	while (member->Is(NodeCode::SET_OPERATION)) {
		const AstNode *first = nullptr;
		for (auto &child : member->children) {
			if (child->Is(NodeCode::QUERY) || child->Is(NodeCode::SET_OPERATION)) {
				first = child.get();
				break;
			}
		}
		if (!first) {
			return {};
		}
		member = first;
	}
	return plan::ProjectedItems(*member);
}

// A column as the query names it: a member of a variable, a variable, or what it is named.
std::string ShownColumn(const AstNode &item) {
	if (item.Is(NodeCode::ALIAS) && item.ChildCount() == 1) {
		return ShownColumn(item.Child(0));
	}
	if (item.Is(NodeCode::COLUMN) && item.children.empty()) {
		return item.value + "." + item.name;
	}
	if (item.Is(NodeCode::VARIABLE)) {
		return item.name;
	}
	return item.Is(NodeCode::FUNCTION_CALL) ? item.name + "(...)" : std::string("...");
}

} // namespace

void QueryCompiler::RefuseColumnsOfAValue(const AstNode &node) {
	// A query standing for a value (an item, an operand) is one value per row of the enclosing query.
	std::vector<const AstNode *> columns = SelectedColumns(node);
	if (columns.size() < 2) {
		return;
	}
	std::string shown;
	for (auto *column : columns) {
		shown += (shown.empty() ? "" : ", ") + ShownColumn(*column);
	}
	Fail(node, "select(" + shown + "): a query standing for a value (an item of select() or an operand of a "
	           "condition) is one column, and this one selects " + std::to_string(columns.size()) +
	           ". Select one of its columns in it, aggregate it (agg.count(<query>)), or select those columns "
	           "in the enclosing query over the variables they share: m.where(<its filters>).select(<the "
	           "enclosing items>, " + shown + ")");
}

std::string QueryCompiler::CompileSubquery(const AstNode &node) {
	QueryCompiler inner(shared_, this, depth_ + 1);
	// The common table expressions of the statement read by name inside it too, as the binder binds them.
	inner.cte_names_ = cte_names_;
	return inner.CompileRoot(node);
}

std::string QueryCompiler::OwnRowsTotal(AstNodePtr own) {
	shared_.own_rows_totals.push_back(std::move(own));
	const AstNode &tree = *shared_.own_rows_totals.back();
	try {
		shared_.own_rows_plans.push_back(std::make_unique<plan::BoundPlan>(plan::Bind(tree, shared_.catalog)));
	} catch (const CompileError &) {
		// Refused by the binder: its compile below meets the fault and reports it where it writes the SQL.
	}
	return "(" + CompileSubquery(tree) + ")";
}

std::string QueryCompiler::CompileValueRelationshipTest(const AstNode &column, const RelationshipInfo &relationship,
                                                        const AstNode *value, Flags &flags, const std::string &op) {
	QueryCompiler *owner = nullptr;
	Var *var = FindVarInScope(column.value, &owner);
	const RelationshipInfo *rel = &relationship;
	bool presence = value == nullptr;
	if (!column.children.empty() && column.children.size() != rel->mapping.index_columns.size()) {
		Fail(column, "the relationship \"" + column.name + "\" has " +
		                 std::to_string(rel->mapping.index_columns.size()) + " index column(s) but " +
		                 std::to_string(column.children.size()) + " index value(s) were given");
	}
	const MappingText &m = ReadMapping(*var, *rel);
	SubqueryText test(shared_);
	std::string from = BridgeFrom(*var, *rel, m.table, true);
	std::string key = owner->EndKey(*var, m.source_qualified, flags.unqualified);
	std::vector<std::string> indexes;
	for (size_t i = 0; i < column.children.size(); i++) {
		indexes.push_back(CompileExpr(column.Child(i), Place::VALUE, flags));
	}
	// "s has no value": the negation of presence.
	bool absence = !presence && IsNullConstant(*value);
	std::string target = presence || absence ? " IS NOT NULL" : " " + op + " " + CompileExpr(*value, Place::VALUE, flags);
	std::string sql = ExistenceOver(column, m.table, from, [source = m.source_column, columns = m.index_columns,
	                                                column = m.target_column, key, indexes, target](const std::string &q) {
		std::string out = sql::Qualified(q, source) + " = " + key;
		for (size_t i = 0; i < indexes.size(); i++) {
			out += " AND " + sql::Qualified(q, columns[i]) + " = " + indexes[i];
		}
		return out + " AND " + sql::Qualified(q, column) + target;
	});
	return absence ? Negated(column, column, sql) : sql;
}

std::string QueryCompiler::CompileEntityEquality(const AstNode &var_node, const AstNode &creation, Flags &flags,
                                                 bool operand) {
	QueryCompiler *owner = nullptr;
	Var *var = FindVarInScope(var_node.name, &owner);
	if (!var) {
		RefuseUnplannedMention(var_node, var_node.name);
		var = &RegisterVariable(var_node);
		owner = this;
	}
	std::vector<std::string> parts;
	for (auto &field : creation.children) {
		if (!field->Is(NodeCode::ALIAS) || field->ChildCount() != 1 || field->name.empty()) {
			Fail(*field, "an entity creation holds one [7,<column>,,<value>] node per field");
		}
		std::string column = owner->ColumnRef(*var, field->name, flags.unqualified);
		if (IsNullConstant(field->Child(0))) {
			parts.push_back(column + " IS NULL");
		} else {
			parts.push_back(column + " = " + CompileExpr(field->Child(0), Place::VALUE, flags));
		}
	}
	if (parts.empty()) {
		return "TRUE";
	}
	return Conjunction(parts, operand);
}

std::string QueryCompiler::CompileBinary(const AstNode &node, Place place, Flags &flags, bool operand) {
	const std::string &op = node.name;
	if (node.ChildCount() != 2) {
		Fail(node, "the operator \"" + op + "\" needs exactly two operands, found " +
		               std::to_string(node.ChildCount()));
	}
	if (place == Place::TOP_FILTER) {
		if (const plan::ExistenceTest *test = ExistenceTestOf(node)) {
			return CompileExists(node, *test);
		}
	}
	const AstNode &left = node.Child(0);
	const AstNode &right = node.Child(1);
	auto found = BinaryOperators().find(op);
	if (found == BinaryOperators().end() && op != "in" && op != "not in" && op != "**") {
		Fail(node, "the operator \"" + op +
		               "\" is not supported; use one of = == != < > <= >= + - * / % // ** in, not in");
	}
	bool negate = op == "not in";
	bool equality = op == "=" || op == "==";
	using Kind = ComparisonForm::Kind;
	const ComparisonForm &form = ComparisonOf(node);
	switch (form.kind) {
	case Kind::IN_LIST: {
		std::string lhs = CompileExpr(left, Place::VALUE, flags);
		if (right.children.empty()) {
			return negate ? "TRUE" : "FALSE";
		}
		std::string items;
		for (auto &item : right.children) {
			items += (items.empty() ? "" : ", ") + CompileExpr(*item, Place::VALUE, flags);
		}
		return Enclosed(lhs + (negate ? " NOT IN (" : " IN (") + items + ")", operand);
	}
	case Kind::IN_QUERY: {
		std::string lhs = CompileExpr(left, Place::VALUE, flags);
		return Enclosed(lhs + " IN (" + CompileSubquery(right) + ")", operand);
	}
	case Kind::IN_QUERY_VALUES: {
		// "not one of these values": a missing value among them excludes nothing (SQL's NOT IN over a
		// NULL would keep no row at all). The same values under a negation, not_(x.isin(<query>)).
		std::string lhs = CompileExpr(left, Place::VALUE, flags);
		return Enclosed(lhs + (negate ? " NOT IN" : " IN") + " (SELECT \"__in\".\"v\" FROM (" +
		                    CompileSubquery(right) + ") AS \"__in\"(\"v\") WHERE \"__in\".\"v\" IS NOT NULL)",
		                operand);
	}
	case Kind::IN_VALUE: {
		std::string lhs = CompileExpr(left, Place::VALUE, flags);
		std::string rhs = CompileExpr(right, Place::VALUE, flags);
		return Enclosed(std::string(negate ? "NOT " : "") + "list_contains(" + rhs + ", " + lhs + ")", operand);
	}
	case Kind::MEMBER_PRESENCE: {
		// "m == null" over a bridge or reverse-key member: no row of the member's own; "m != null": one.
		std::string present = MemberPresence(left, flags);
		if (equality) {
			return Enclosed(Negated(node, left, present), operand);
		}
		return operand ? Enclosed(present, operand) : PassedUp(left, node, present);
	}
	case Kind::ENTITY_FIELDS:
		// v == Concept.new(...): the fields of the creation hold on v.
		return form.swapped ? CompileEntityEquality(right, left, flags, operand)
		                    : CompileEntityEquality(left, right, flags, operand);
	case Kind::EQUALITY_JOIN:
		// o.customer == c, a filter of its own: the same join as the call o.customer(c).
		WriteEqualityJoin(decided_.equality_joins.at(&node), flags);
		return std::string();
	case Kind::KEY_FIELDS:
		return form.swapped ? CompositeKeyLookup(right, left, flags, operand)
		                    : CompositeKeyLookup(left, right, flags, operand);
	case Kind::KEY_FIELDS_PAIRED:
		return CompositeKeyJoin(left, right, flags, operand);
	case Kind::JOINED_EQUALITY: {
		std::string lhs = CompileComparedOperand(left, right, flags);
		return Enclosed(lhs + " = " + CompileComparedOperand(right, left, flags), operand);
	}
	case Kind::VALUE_TEST:
		// "== null": no value is present, the negation of the presence test.
		if (equality && IsNullConstant(right)) {
			return Negated(node, left,
			               CompileValueRelationshipTest(left, *ValueTestOf(node), nullptr, flags,
			                                            BinaryOperators().at(node.name)));
		}
		// "!= null": some value is present; another comparison: some value passes it.
		return PassedUp(left, node,
		                CompileValueRelationshipTest(left, *ValueTestOf(node), IsNullConstant(right) ? nullptr : &right,
		                                             flags, BinaryOperators().at(node.name)));
	case Kind::NULL_TEST: {
		bool left_null = IsNullConstant(left);
		if (left_null && IsNullConstant(right)) {
			return equality ? "TRUE" : "FALSE";
		}
		return Enclosed(CompileExpr(left_null ? right : left, Place::VALUE, flags) +
		                    (equality ? " IS NULL" : " IS NOT NULL"),
		                operand);
	}
	case Kind::OPERATOR:
		break;
	}
	std::string lhs = CompileComparedOperand(left, right, flags);
	std::string rhs = CompileComparedOperand(right, left, flags);
	if (op == "**") {
		return "power(" + lhs + ", " + rhs + ")";
	}
	return Enclosed(lhs + " " + found->second + " " + rhs, operand);
}

namespace {

// Column types whose text form reads back to the same value, so "col = TRY_CAST('<part>' AS type)"
// holds exactly when the part is the column's text.
bool RoundTripType(const std::string &type) {
	static const char *const kTypes[] = {"VARCHAR", "BIGINT", "INTEGER", "SMALLINT", "TINYINT", "HUGEINT",
	                                     "UBIGINT", "UINTEGER", "USMALLINT", "UTINYINT", "UHUGEINT", "DATE"};
	for (auto *known : kTypes) {
		if (type == known) {
			return true;
		}
	}
	return false;
}

// "0", "7", "-12": an integer written as the database writes it (no sign +, no leading zero, no blank).
bool CanonicalInteger(const std::string &text) {
	size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
	if (start == text.size() || (text[start] == '0' && text.size() > start + 1) || (start && text == "-0")) {
		return false;
	}
	for (size_t i = start; i < text.size(); i++) {
		if (text[i] < '0' || text[i] > '9') {
			return false;
		}
	}
	return true;
}

} // namespace

std::string QueryCompiler::IdentityPart(Var &var, const std::string &column, const std::string *unqualified) {
	return ColumnText(var, column, unqualified);
}

void QueryCompiler::ReadIdentityTypes(const std::vector<const AstNode *> &conjuncts, const CallEndOf &own_end) {
	compile::ReadIdentityTypes(Scope(), conjuncts, own_end, decided_);
}

QueryCompiler::KeyLookup QueryCompiler::DecideKeyLookup(const Var &var, const std::string &text) const {
	KeyLookup lookup;
	sql::Constant value = sql::ClassifyConstant(text);
	lookup.parts = var.info ? CompositeKeyParts(value.text, var.identity.size()) : std::vector<std::string>();
	// The key fields compared one by one (stored columns, which the scan can filter on). The key itself
	// is compared too unless every part is the very text its field's value is written as.
	std::string table = var.branches.empty() ? var.table_name : var.branches.front().second;
	bool exact = true;
	for (size_t i = 0; i < lookup.parts.size(); i++) {
		// Read before the sources were registered (ReadIdentityTypes); a type not read is unknown, and the key
		// is compared too.
		auto known = decided_.identity_types.find(std::make_pair(table, var.identity[i]));
		std::string type = known == decided_.identity_types.end() ? std::string() : known->second;
		lookup.types.push_back(type);
		lookup.compared.push_back(RoundTripType(type));
		if (!lookup.compared.back()) {
			exact = false;
			continue;
		}
		exact = exact && (type == "VARCHAR" || (type != "DATE" && CanonicalInteger(lookup.parts[i])));
	}
	lookup.key = !exact;
	return lookup;
}

std::string QueryCompiler::CompositeKeyLookup(const AstNode &column, const AstNode &constant, Flags &flags,
                                              bool operand) {
	QueryCompiler *owner = nullptr;
	Var *var = FindVarInScope(column.value, &owner);
	const ConceptInfo *info = var && owner == this ? var->info : nullptr;
	sql::Constant value = sql::ClassifyConstant(constant.value);
	KeyLookup lookup = info ? DecideKeyLookup(*var, constant.value) : KeyLookup();
	if (lookup.parts.empty()) {
		FailText("internal error: the lookup of \"" + column.value + "." + column.name + "\" by its key fields is gone");
	}
	std::vector<std::string> terms;
	for (size_t i = 0; i < lookup.parts.size(); i++) {
		const std::string &type = lookup.types[i];
		if (!lookup.compared[i]) {
			continue;
		}
		std::string literal = sql::Literal(lookup.parts[i]);
		if (type == "VARCHAR") {
			terms.push_back(IdentityPart(*var, var->identity[i], flags.unqualified) + " = " + literal);
			continue;
		}
		terms.push_back(IdentityPart(*var, var->identity[i], flags.unqualified) + " = TRY_CAST(" + literal + " AS " +
		                type + ")");
	}
	if (lookup.key) {
		terms.insert(terms.begin(), KeyRef(*var, flags.unqualified) + " = " + value.sql);
	}
	return Conjunction(terms, operand);
}

std::string QueryCompiler::CompositeKeyJoin(const AstNode &left, const AstNode &right, Flags &flags, bool operand) {
	QueryCompiler *left_owner = nullptr;
	QueryCompiler *right_owner = nullptr;
	Var *a = FindVarInScope(left.name, &left_owner);
	Var *b = FindVarInScope(right.name, &right_owner);
	const ConceptInfo *a_info = a && b && left_owner == this && right_owner == this ? a->info : nullptr;
	if (!a_info) {
		FailText("internal error: the comparison of \"" + left.name + "\" and \"" + right.name +
		         "\" by their key fields is gone");
	}
	std::vector<std::string> terms;
	for (auto &column : a->identity) {
		terms.push_back(IdentityPart(*a, column, flags.unqualified) + " = " +
		                IdentityPart(*b, column, flags.unqualified));
	}
	return Conjunction(terms, operand);
}

void QueryCompiler::DecideComparisons(const AstNode &written, const std::vector<const AstNode *> &top,
                                      const PlannedVars &vars) {
	compile::DecideComparisons(Scope(), written, top, vars, decided_);
}

const ComparisonForm &QueryCompiler::ComparisonOf(const AstNode &node) const {
	auto found = decided_.comparisons.find(&node);
	if (found == decided_.comparisons.end()) {
		FailText("internal error: a comparison is written that its query's plan did not decide on");
	}
	return found->second;
}

std::string QueryCompiler::PrintComparisonFormsOf(const AstNode &root) {
	EagerGroupsOf(root);
	if (!root.Is(NodeCode::QUERY)) {
		return std::string();
	}
	std::string out;
	std::function<void(const AstNode &)> print = [&](const AstNode &node) {
		auto found = decided_.comparisons.find(&node);
		if (found != decided_.comparisons.end()) {
			out += std::string(ComparisonFormName(found->second.kind)) + (found->second.swapped ? " swapped " : " ") +
			       DumpTree(node) + "\n";
		}
		for (auto &child : node.children) {
			if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION)) {
				print(*child);
			}
		}
	};
	print(root);
	return out;
}

std::map<const AstNode *, plan::EqualityJoin>
QueryCompiler::EqualityJoinsOf(const std::vector<const AstNode *> &conjuncts, const PlannedVars &vars) {
	return compile::EqualityJoinsOf(Scope(), conjuncts, vars);
}

void QueryCompiler::WriteEqualityJoin(const plan::EqualityJoin &join, Flags &flags) {
	Var *source = FindVar(join.source);
	Var *target = FindVar(join.target);
	const RelationshipInfo *rel =
	    source ? shared_.catalog.FindRelationship(source->concept_name, join.column->name) : nullptr;
	if (!source || !target || !rel) {
		FailText("internal error: the join of \"" + join.source + "." + join.column->name + " == " + join.target +
		         "\" is gone");
	}
	AddRelationshipJoin(*source, *rel, *target, false, *join.column, flags.unqualified);
}

std::string QueryCompiler::CompileRelationshipCall(const AstNode &node, Flags &flags) {
	bool optional = false;
	const AstNode *target_node = nullptr;
	for (auto &child : node.children) {
		if (child->Is(NodeCode::CONSTANT) && child->name == "optional") {
			optional = IsOptionalMark(*child);
		} else if (child->Is(NodeCode::CONSTANT) && child->name.empty() && !target_node) {
			target_node = child.get();
		} else if (child->Is(NodeCode::OPTIONS)) {
			Fail(node, "the graph algorithm call \"" + node.name +
			               "\" stands only as a filter of its own query (not under not(), in a disjunction, in an "
			               "aggregate or in a projection); bind its rows there and use the bound variables instead");
		} else {
			Fail(*child, "a relationship call holds [5,,<target alias>] and optionally [5,optional,true]");
		}
	}
	if (!target_node) {
		Fail(node, "the relationship call \"" + node.name + "\" has no target [5,,<alias>]");
	}
	QueryCompiler *source_owner = nullptr;
	QueryCompiler *target_owner = nullptr;
	Var *source = FindVarInScope(node.value, &source_owner);
	Var *target = FindVarInScope(target_node->value, &target_owner);
	if (!source) {
		Fail(node, "the relationship call's source \"" + node.value + "\" is not a source of the query");
	}
	if (!target) {
		Fail(*target_node, "the relationship call's target \"" + target_node->value + "\" is not a source of the query");
	}
	const RelationshipInfo &rel = source_owner->LookupRelationship(*source, node.name, node);
	const MappingText &m = ReadMapping(*source, rel);
	// Its road was decided on the plan: where it stands as one of the query's own conditions by DecideCalls,
	// anywhere else a test of the pair (DecideOtherCalls).
	switch (CallDecisionOf(node).road) {
	case CallRoad::OPTIONAL_TARGET:
	case CallRoad::OPTIONAL_SOURCE:
	case CallRoad::OPTIONAL_ENDS:
		// The stored pair is required, the hop to an optional end is not: the bridge joins the rows, an
		// optional end is LEFT JOINed to it (with its own filters).
		AddBridgeToOptionalEnds(node, *source, rel, *target, flags.unqualified);
		return std::string();
	case CallRoad::OPTIONAL_END:
		// A key column has no join of its own: the optional end's own table is the only join, and it is LEFT
		// JOINed on the key, as v.fk == o joins it (rows without a key, or whose key names no stored entity,
		// keep the other variables with the end missing).
		AddRelationshipJoin(*source, rel, *target, false, node, flags.unqualified);
		return std::string();
	case CallRoad::PAIR_BRIDGE:
		AddBridge(*source, rel, target, false, node, flags.unqualified);
		return std::string();
	case CallRoad::JOIN:
		AddRelationshipJoin(*source, rel, *target, optional, node, flags.unqualified);
		return std::string();
	case CallRoad::BODY_BRIDGE: {
		// Inside an existence test, with one end enclosing: the bridge joins this body's rows.
		FromItem item;
		item.kind = FromItem::Kind::EXTRA;
		item.alias = ExtraAlias("jt");
		item.sql = BridgeFrom(*source, rel, item.alias);
		where_.emplace_back(sql::Qualified(item.alias, m.source_column) + " = " +
		                 source_owner->EndKey(*source, m.source_qualified, flags.unqualified));
		where_.emplace_back(sql::Qualified(item.alias, m.target_column) + " = " +
		                 target_owner->EndKey(*target, m.target_qualified, flags.unqualified));
		items_.push_back(item);
		return std::string();
	}
	case CallRoad::OPTIONAL_JOIN:
		// The bridge joins inside the optional end's own rows, its other end in that join's condition.
		AddBridge(*source, rel, target, true, node, flags.unqualified);
		return std::string();
	case CallRoad::BRIDGE:
		FailText("internal error: a relationship call \"" + node.name + "\" was decided as a weighted call");
	case CallRoad::TEST:
		break;
	}
	// Existence test: inside NOT, OR, a projection or a correlated sub-query.
	switch (m.kind) {
	case MappingKind::FK:
		return "COALESCE(" + source_owner->ColumnRef(*source, m.column, flags.unqualified) + " = " +
		       target_owner->KeyRef(*target, flags.unqualified) + ", FALSE)";
	case MappingKind::FKT:
		return "COALESCE(" + target_owner->ColumnRef(*target, m.column, flags.unqualified) + " = " +
		       source_owner->KeyRef(*source, flags.unqualified) + ", FALSE)";
	case MappingKind::JT: {
		SubqueryText test(shared_);
		std::string from = BridgeFrom(*source, rel, m.table, true);
		std::string source_key = source_owner->EndKey(*source, m.source_qualified, flags.unqualified);
		std::string target_key = target_owner->EndKey(*target, m.target_qualified, flags.unqualified);
		return ExistenceOver(node, m.table, from, [source = m.source_column, target = m.target_column, source_key,
		                                     target_key](const std::string &q) {
			return sql::Qualified(q, source) + " = " + source_key + " AND " + sql::Qualified(q, target) + " = " + target_key;
		});
	}
	case MappingKind::JV:
		break;
	}
	Fail(node, "the relationship \"" + node.name + "\" maps to values; compare its values with == instead");
}

std::string QueryCompiler::CompileWeightedCall(const AstNode &node, Flags &flags) {
	if (node.ChildCount() < 2 || !node.Child(0).Is(NodeCode::CONSTANT)) {
		Fail(node, "a weighted call is [27,<name>,<source>,[5,,<target>]<value><index values>...]");
	}
	QueryCompiler *source_owner = nullptr;
	QueryCompiler *target_owner = nullptr;
	Var *source = FindVarInScope(node.value, &source_owner);
	Var *target = FindVarInScope(node.Child(0).value, &target_owner);
	if (!source || !target) {
		Fail(node, "the weighted call's source \"" + node.value + "\" and target \"" + node.Child(0).value +
		               "\" must be sources of the query");
	}
	const RelationshipInfo &rel = source_owner->LookupRelationship(*source, node.name, node);
	const MappingText &m = ReadMapping(*source, rel);
	if (m.kind != MappingKind::JT || m.value_column.empty()) {
		Fail(node, "the relationship \"" + node.name + "\" has no value column (" + rel.mapping_text +
		               "); a weighted call needs a bridge text with #<value column>");
	}
	size_t index_count = node.ChildCount() - 2;
	if (index_count != m.index_columns.size()) {
		Fail(node, "the relationship \"" + node.name + "\" has " + std::to_string(m.index_columns.size()) +
		               " index column(s) but the call gives " + std::to_string(index_count));
	}
	const AstNode &value = node.Child(1);
	// Where it stands as one of the query's own conditions, whether its bridge joins the query's rows and the
	// value and index variables it binds to the bridge's columns were decided on the plan (DecideCalls);
	// anywhere else the pair is tested (DecideOtherCalls). Either way the decision says whether its value is
	// compared, bound or named nowhere else.
	CallDecision decision = CallDecisionOf(node);
	bool top = decision.road == CallRoad::BRIDGE;
	std::string table_ref = m.table;
	// Its conditions on the bridge's columns: each a column of the bridge and what follows it.
	std::vector<std::pair<std::string, JoinCondition>> conds;
	// A call marked optional writes what it compares in the condition of the join holding its bridge.
	std::vector<JoinCondition> *optional_join = nullptr;
	// What those conditions' sub-queries read, where that join is an optional variable's; the test written below
	// otherwise, a sub-query of the condition it stands in.
	Var *join_var = nullptr;
	std::set<std::string> join_reads;
	std::optional<SubqueryReads> join_window;
	std::optional<SubqueryText> test_text;
	if (top && decision.optional) {
		size_t idx = AddBridge(*source, rel, target, true, node, flags.unqualified);
		table_ref = items_[idx].alias;
		auto nests = [idx](Var &end) {
			return end.optional && std::find(end.nested_items.begin(), end.nested_items.end(), idx) !=
			                           end.nested_items.end();
		};
		join_var = nests(*target) ? target : nests(*source) ? source : nullptr;
		optional_join = join_var ? &join_var->on_conditions : &items_[idx].on_conditions;
		if (join_var) {
			join_window.emplace(shared_, join_reads);
		}
	} else if (top) {
		// Between two variables of this query, one of them optional, the pair is still required: only the hop
		// to the optional end's own table is optional (SourcesDecision::pair_bridges).
		bool optional_end = decided_.pair_bridges.count(&node) > 0;
		size_t idx = optional_end ? AddBridgeToOptionalEnds(node, *source, rel, *target, flags.unqualified)
		                          : AddBridge(*source, rel, target, false, node, flags.unqualified);
		table_ref = items_[idx].alias;
	} else {
		test_text.emplace(shared_);
		conds.emplace_back(m.source_column,
		                   " = " + source_owner->NotedEndKey(*source, m.source_qualified, flags.unqualified));
		conds.emplace_back(m.target_column,
		                   " = " + target_owner->NotedEndKey(*target, m.target_qualified, flags.unqualified));
	}
	bound_joins_[&node] = {table_ref, &m};  // what the variables it binds read
	Var *value_var = nullptr;
	if (value.Is(NodeCode::VARIABLE) && value.value == "Primitive" &&
	    decision.value != CallDecision::Value::NAMED_NOWHERE_ELSE) {
		// Primitive variables are not listed among the sources: the call introduces it. One named nowhere else
		// is read by nothing, and registered nowhere.
		QueryCompiler *value_owner = nullptr;
		value_var = FindVarInScope(value.name, &value_owner);
		if (!value_var) {
			// Registered before the part is written where its first mentions were planned (MentionsOf).
			RefuseUnplannedMention(value, value.name);
			value_var = &RegisterVariable(value);
		} else if (value_owner != this) {
			value_var = nullptr;  // bound by an enclosing query: compared as a value below
		}
	}
	switch (decision.value) {
	case CallDecision::Value::BOUND:
		if (!value_var || value_var->kind != VarKind::PRIMITIVE || value_var->bound) {
			FailText("internal error: the weighted call \"" + node.name + "\" binds \"" + value.name +
			         "\", which is bound already");
		}
		value_var->bound = true;
		break;
	case CallDecision::Value::NAMED_NOWHERE_ELSE:
		break;  // asks for the pair, whatever its value
	case CallDecision::Value::COMPARED:
		conds.emplace_back(m.value_column, IsNullConstant(value) ? JoinCondition::Plain(" IS NULL")
		                                                         : " = " + JoinCondition::Written(CompileExpr(
		                                                                       value, Place::VALUE, flags)));
		break;
	}
	for (size_t i = 0; i < index_count; i++) {
		const AstNode &index = node.Child(2 + i);
		if (decision.binds.count(&index)) {
			// An index variable of this query the call introduces: it is the bridge's index column, as the
			// value variable is its value column. Registered as the value variable is.
			Var *found = FindVar(index.name);
			if (!found) {
				RefuseUnplannedMention(index, index.name);
			}
			Var &index_var = found ? *found : RegisterVariable(index);
			if (index_var.kind != VarKind::PRIMITIVE || index_var.bound) {
				FailText("internal error: the weighted call \"" + node.name + "\" binds \"" + index.name +
				         "\", which is bound already");
			}
			index_var.bound = true;
			continue;
		}
		conds.emplace_back(m.index_columns[i], " = " + JoinCondition::Written(CompileExpr(index, Place::VALUE, flags)));
	}
	if (optional_join) {
		for (auto &cond : conds) {
			optional_join->push_back(JoinCondition::Read(table_ref, cond.first) + cond.second);
		}
		join_window.reset();
		if (join_var) {
			join_var->on_subquery_reads.insert(join_reads.begin(), join_reads.end());
		}
		return std::string();
	}
	auto joined = [conds](const std::string &q) {
		std::string out;
		for (auto &cond : conds) {
			out += (out.empty() ? "" : " AND ") + sql::Qualified(q, cond.first) + cond.second.Text();
		}
		return out;
	};
	if (top) {
		return conds.empty() ? std::string() : "(" + joined(table_ref) + ")";
	}
	return ExistenceOver(node, m.table, BridgeFrom(*source, rel, m.table, true), joined);
}

std::string QueryCompiler::CompileIndexedMemberEquality(const AstNode &conjunct, Flags &flags) {
	const AstNode *other = nullptr;
	const AstNode *member = plan::MemberEqualityOf(conjunct, &other, true);
	const std::set<const AstNode *> *binds = IndexBindsOf(*member);
	if (!binds) {
		FailText("internal error: the equality of the indexed member \"" + member->name +
		         "\" was not decided before the query's sources");
	}
	// The member's join binds its index variables; the other side is then its value, or compared with it.
	std::string value = CompileExpr(*member, Place::VALUE, flags);
	// A call marked optional: its own join is a LEFT JOIN, whose ON already asks for a value; a constant value
	// narrows that join, so the keys it binds are missing where the owner has no such value.
	auto own_join = [&]() -> FromItem * {
		auto written = member->own_optional ? member_items_.find(plan::MemberJoin {member->value, member->name,
		                                                                           member, member->own_join})
		                                    : member_items_.end();
		return written == member_items_.end() || !items_[written->second].optional ? nullptr
		                                                                           : &items_[written->second];
	};
	if (binds->count(other)) {
		Var &var = FindVar(other->name) ? *FindVar(other->name) : RegisterVariable(*other);
		var.bound = true;
		return own_join() ? std::string() : "(" + value + " IS NOT NULL)";
	}
	std::string compared = IsNullConstant(*other) ? value + " IS NULL" : value + " = " + CompileExpr(*other, Place::VALUE, flags);
	if (FromItem *join = own_join()) {
		join->on_conditions.push_back(JoinCondition::Written(compared));
		return std::string();
	}
	return compared;
}

} // namespace compile
} // namespace sovra

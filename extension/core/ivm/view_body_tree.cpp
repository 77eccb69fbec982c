// A view's body read from DuckDB's parse tree of its SQL text (the JSON json_serialize_sql prints):
// the one place that turns body text into the ViewBody the views maintain from and write back. The
// parse itself is DuckDB's; this reads the tree and refuses what the views cannot maintain.
//
// Constants are printed two ways: as written, `"literal": {"kind": "NUMERIC", "text": "1.5"}`, or as a
// typed value, `"value": {"type": {"id": "DECIMAL", "type_info": {"scale": 1, ...}}, "value": 15}`
// (a DECIMAL as its scaled integer, a HUGEINT as its two halves, `true` as a cast of 't' to BOOLEAN).
// Both are read into the same operand.
#include "fivm_body.hpp"
#include "json_text.hpp"
#include "view_body.hpp"

#include <cstdint>

namespace sovra {
namespace fivm {

namespace {

using json::JsonValue;

// Fail writes the opening bracket that this text closes, so a message reads "cannot maintain this
// body (reason); an incremental view's body is ...". The two have to be changed together.
const char *const kRefusedTail = "); an incremental view's body is SELECT columns FROM tables joined ON equalities "
                                 "[WHERE comparisons joined by AND].";

// Reads the tree top down: Read checks the statement and its clauses, ReadSources takes the FROM
// tree, ReadConditions takes join and WHERE conditions, and both select items and conditions end
// in ReadOperand. A node type with no branch of its own ends in Fail, so it is refused and not
// dropped.
class TreeReader {
public:
	explicit TreeReader(const std::string &function_name) : function_name_(function_name) {
	}

	// Returns the items in select-list order, the sources in FROM order, and the join conditions
	// ahead of those of WHERE. Nothing is returned in part: the first thing that cannot be
	// maintained throws.
	ViewBody Read(const JsonValue &root) {
		const JsonValue *error = root.Find("error");
		// The parse counts as failed when this member is the JSON value true; a missing or false
		// one lets the reading go on.
		if (error && error->kind == JsonValue::Kind::Bool && error->boolean) {
			std::string type = TextOf(root, "error_type");
			std::string message = TextOf(root, "error_message");
			// A syntax error has the type "parser" and gets its own message below. Another type
			// means the text was parsed but could not be serialized, which is what DuckDB answers
			// for a statement other than SELECT.
			if (type != "parser") {
				Fail("only one SELECT can be a view's body: " + message);
			}
			throw FivmError(function_name_ + ": cannot read the body SQL (" + message +
			                "); write it as SELECT columns FROM tables joined ON equalities [WHERE conditions].");
		}
		const JsonValue *statements = root.Find("statements");
		if (!statements || statements->kind != JsonValue::Kind::Array) {
			Fail("the parse tree has no statements");
		}
		// An empty body and several statements are both refused here, and the items[0] below
		// relies on that. "SELECT 1; SELECT 2" fails with "the body holds 2 statements".
		if (statements->items.size() != 1) {
			Fail(statements->items.empty() ? std::string("the body is empty")
			                               : "the body holds " + std::to_string(statements->items.size()) +
			                                     " statements; pass one SELECT");
		}
		const JsonValue &node = Member(statements->items[0], "node");
		std::string type = TextOf(node, "type");
		if (type == "SET_OPERATION_NODE") {
			Fail("set operations (UNION, EXCEPT, INTERSECT) are not supported; add one rule per branch");
		}
		if (type != "SELECT_NODE") {
			Fail("'" + type + "' is not supported here");
		}
		ViewBody body;
		ReadModifiers(node);
		// WITH shows as entries in the list under cte_map. A map that is there but empty belongs
		// to a body without WITH and passes.
		const JsonValue *ctes = node.Find("cte_map");
		const JsonValue *cte_list = ctes ? ctes->Find("map") : nullptr;
		if (cte_list && !cte_list->items.empty()) {
			Fail("WITH is not supported");
		}
		// An aggregate in a body without GROUP BY passes this test and is caught later, when
		// ReadOperand refuses function calls.
		if (NonEmpty(node, "group_expressions") || NonEmpty(node, "group_sets")) {
			Fail("GROUP BY is not supported");
		}
		if (Present(node, "having")) {
			Fail("HAVING is not supported");
		}
		if (Present(node, "qualify")) {
			Fail("QUALIFY is not supported");
		}
		if (Present(node, "sample")) {
			Fail("USING SAMPLE is not supported");
		}
		// An item without an alias keeps an empty one: "SELECT t.a, t.b AS c" gives two items with
		// the aliases "" and "c".
		for (auto &item : Member(node, "select_list").items) {
			SelectItem read;
			read.expr = ReadOperand(item);
			read.alias = TextOf(item, "alias");
			body.items.push_back(read);
		}
		// FROM is read before WHERE so that the join conditions come first in body.conditions.
		ReadSources(Member(node, "from_table"), body);
		if (Present(node, "where_clause")) {
			ReadConditions(*node.Find("where_clause"), body.conditions);
		}
		return body;
	}

private:
	// Being noreturn, it may stand as the last statement of a method that returns a value, as it
	// does in ReadOperand.
	[[noreturn]] void Fail(const std::string &what) const {
		throw FivmError(function_name_ + ": cannot maintain this body (" + what + kRefusedTail);
	}

	// A missing member and one that is not a string both read as empty text. A node without a type
	// therefore matches no known name and ends in a refusal.
	static std::string TextOf(const JsonValue &value, const char *key) {
		const JsonValue *member = value.Find(key);
		return member && member->kind == JsonValue::Kind::String ? member->text : std::string();
	}
	// JSON null counts as absent, since that is how an optional clause the body does not use is
	// printed. After a true answer the member can be fetched with Find and dereferenced.
	static bool Present(const JsonValue &value, const char *key) {
		const JsonValue *member = value.Find(key);
		return member && member->kind != JsonValue::Kind::Null;
	}
	// For clauses held as lists, where an empty list means the clause is not used.
	static bool NonEmpty(const JsonValue &value, const char *key) {
		const JsonValue *member = value.Find(key);
		return member && member->kind == JsonValue::Kind::Array && !member->items.empty();
	}
	// For members the reading cannot go on without. The reference points into the tree, so it is
	// valid as long as the caller's root is.
	const JsonValue &Member(const JsonValue &value, const char *key) const {
		const JsonValue *member = value.Find(key);
		if (!member) {
			Fail(std::string("the parse tree lacks '") + key + "'");
		}
		return *member;
	}

	// DISTINCT is accepted and leaves no mark in the ViewBody; ORDER BY, LIMIT and modifiers of an
	// unknown type are refused.
	void ReadModifiers(const JsonValue &node) {
		const JsonValue *modifiers = node.Find("modifiers");
		if (!modifiers) {
			return;
		}
		for (auto &modifier : modifiers->items) {
			std::string type = TextOf(modifier, "type");
			if (type == "DISTINCT_MODIFIER") {
				if (NonEmpty(modifier, "distinct_on_targets")) {
					Fail("DISTINCT ON is not supported");
				}
				continue; // a view's rows are a set under its semiring already
			}
			Fail(type == "ORDER_MODIFIER" ? "ORDER BY is not supported"
			                              : (type == "LIMIT_MODIFIER" || type == "LIMIT_PERCENT_MODIFIER")
			                                    ? "LIMIT is not supported"
			                                    : "'" + type + "' is not supported here");
		}
	}

	// Tables in the order the body names them; each join's conditions after its two sides' own.
	void ReadSources(const JsonValue &from, ViewBody &body) {
		std::string type = TextOf(from, "type");
		if (type == "BASE_TABLE") {
			if (Present(from, "at_clause")) {
				Fail("AT (a table's earlier version) is not supported");
			}
			if (NonEmpty(from, "column_name_alias")) {
				Fail("renaming a table's columns in FROM is not supported; rename them in the SELECT list");
			}
			if (Present(from, "sample")) {
				Fail("TABLESAMPLE is not supported");
			}
			SourceRef source;
			source.schema = TextOf(from, "schema_name");
			source.table = TextOf(from, "table_name");
			source.alias = TextOf(from, "alias");
			// A table without an alias goes by its own name, so source.alias can be compared with
			// a column's qualifier whether or not the body gave one.
			if (source.alias.empty()) {
				source.alias = source.table;
			}
			body.sources.push_back(source);
			return;
		}
		if (type == "JOIN") {
			std::string ref = TextOf(from, "ref_type"), kind = TextOf(from, "join_type");
			// Both members have to pass. A NATURAL or ASOF join stops at this test, while a LEFT
			// join written with ON is REGULAR and stops at the next one.
			if (ref != "REGULAR" && ref != "CROSS") {
				Fail("'" + ref + "' is not supported here; join with [INNER] JOIN ... ON or CROSS JOIN");
			}
			if (kind != "INNER") {
				Fail("'" + kind + "' is not supported here; join with [INNER] JOIN ... ON or CROSS JOIN");
			}
			if (NonEmpty(from, "using_columns")) {
				Fail("JOIN ... USING is not supported; write the equalities after ON");
			}
			// Reading the left side in full first keeps the order of the text. "a JOIN b ON x JOIN
			// c ON y" is a join of (a, b) with c, so the sources come out as a, b, c and the
			// conditions as x, y.
			ReadSources(Member(from, "left"), body);
			ReadSources(Member(from, "right"), body);
			if (Present(from, "condition")) {
				ReadConditions(*from.Find("condition"), body.conditions);
			}
			return;
		}
		if (type == "SUBQUERY") {
			Fail("sub-queries are not supported");
		}
		if (type == "EMPTY") {
			Fail("the body reads no table");
		}
		Fail(type == "TABLE_FUNCTION" ? std::string("table functions are not supported")
		                              : type == "EXPRESSION_LIST" ? std::string("VALUES lists are not supported")
		                                                          : "'" + type + "' in FROM is not supported");
	}

	// Appending to one list flattens nested ANDs: "p AND (q AND r)" adds p, q, r in that order. An
	// OR cannot be expressed in such a list and falls through to the refusal at the end.
	void ReadConditions(const JsonValue &expression, std::vector<Condition> &out) {
		std::string type = TextOf(expression, "type");
		if (type == "CONJUNCTION_AND") {
			for (auto &child : Member(expression, "children").items) {
				ReadConditions(child, out);
			}
			return;
		}
		// The parse tree's name of a comparison beside the SQL text kept in Condition::op. A
		// comparison that is not listed is refused under the name WhatIs finds for it.
		static const std::vector<std::pair<const char *, const char *>> comparisons = {
		    {"COMPARE_EQUAL", "="},       {"COMPARE_NOTEQUAL", "<>"},           {"COMPARE_LESSTHAN", "<"},
		    {"COMPARE_GREATERTHAN", ">"}, {"COMPARE_LESSTHANOREQUALTO", "<="}, {"COMPARE_GREATERTHANOREQUALTO", ">="}};
		for (auto &comparison : comparisons) {
			if (type == comparison.first) {
				Condition condition;
				condition.left = ReadOperand(Member(expression, "left"));
				condition.op = comparison.second;
				condition.right = ReadOperand(Member(expression, "right"));
				out.push_back(condition);
				return;
			}
		}
		if (type == "OPERATOR_IS_NULL" || type == "OPERATOR_IS_NOT_NULL") {
			auto &children = Member(expression, "children").items;
			if (children.size() != 1) {
				Fail("IS NULL takes one operand");
			}
			// The whole test is in op, and right stays as Condition starts it. Code that uses a
			// condition has to look at op before it reads right.
			Condition condition;
			condition.left = ReadOperand(children[0]);
			condition.op = type == "OPERATOR_IS_NULL" ? "IS NULL" : "IS NOT NULL";
			out.push_back(condition);
			return;
		}
		Fail(WhatIs(expression) + " is not supported here; a condition is a comparison or IS [NOT] NULL");
	}

	// How an expression the views cannot take is named in a refusal.
	std::string WhatIs(const JsonValue &expression) const {
		std::string type = TextOf(expression, "type"), klass = TextOf(expression, "class");
		static const std::vector<std::pair<const char *, const char *>> names = {
		    {"CONJUNCTION_OR", "'OR'"},
		    {"OPERATOR_NOT", "'NOT'"},
		    {"COMPARE_IN", "'IN'"},
		    {"COMPARE_NOT_IN", "'NOT IN'"},
		    {"OPERATOR_IN", "'IN'"},
		    {"OPERATOR_NOT_IN", "'NOT IN'"},
		    {"COMPARE_BETWEEN", "'BETWEEN'"},
		    {"COMPARE_NOT_BETWEEN", "'NOT BETWEEN'"},
		    {"COMPARE_DISTINCT_FROM", "'IS DISTINCT FROM'"},
		    {"COMPARE_NOT_DISTINCT_FROM", "'IS NOT DISTINCT FROM'"},
		    {"OPERATOR_CAST", "a cast"},
		    {"CASE_EXPR", "'CASE'"},
		    {"SUBQUERY", "a sub-query"},
		    {"COLUMN_REF", "a column alone"},
		    {"VALUE_CONSTANT", "a constant alone"},
		};
		// The type decides first, then the function's name, and last the raw type, so a refusal
		// has something to show even for an expression the table does not list.
		for (auto &name : names) {
			if (type == name.first) {
				return name.second;
			}
		}
		if (klass == "FUNCTION") {
			return "'" + TextOf(expression, "function_name") + "'";
		}
		return "'" + type + "'";
	}

	// Reads a select item or one side of a comparison. The class picks the branch, and what is
	// accepted is a column, a constant, or true and false in their cast form; the rest throws.
	Operand ReadOperand(const JsonValue &expression) {
		std::string klass = TextOf(expression, "class"), type = TextOf(expression, "type");
		Operand operand;
		if (klass == "COLUMN_REF") {
			auto &names = Member(expression, "column_names").items;
			// One name is a bare column and two are alias and column; "main.t.a" has three and is
			// refused. The test also keeps names.back() below off an empty list.
			if (names.empty() || names.size() > 2) {
				std::string written;
				for (auto &name : names) {
					written += (written.empty() ? "" : ".") + name.text;
				}
				Fail("the column '" + written + "' is named with more than its table's alias; write alias.column");
			}
			operand.kind = Operand::COLUMN;
			operand.column.column = names.back().text;
			if (names.size() == 2) {
				operand.column.qualifier = names[0].text;
			}
			return operand;
		}
		if (klass == "CONSTANT") {
			return ReadConstant(expression);
		}
		if (klass == "CAST") {
			// `true` and `false` as a cast of 't' / 'f' to BOOLEAN.
			const JsonValue *cast_type = expression.Find("cast_type");
			const JsonValue *child = expression.Find("child");
			// The child has to be a constant before ReadConstant may see it. A cast of a column,
			// such as CAST(t.a AS BOOLEAN), goes on to the refusal below.
			if (cast_type && child && TextOf(*cast_type, "id") == "BOOLEAN" && TextOf(*child, "class") == "CONSTANT") {
				Operand inner = ReadConstant(*child);
				// The text flag asks for a quoted constant, and the single letters are the
				// accepted spellings: CAST('true' AS BOOLEAN) is refused like other casts.
				if (inner.kind == Operand::LITERAL && inner.text && (inner.literal == "t" || inner.literal == "f")) {
					operand.kind = Operand::LITERAL;
					operand.literal = inner.literal == "t" ? "true" : "false";
					return operand;
				}
			}
			Fail("casts are not supported");
		}
		if (klass == "STAR") {
			Fail("SELECT * is not supported; name the columns");
		}
		if (klass == "FUNCTION" || klass == "AGGREGATE" || klass == "WINDOW") {
			// DuckDB parses a + b as a call of the function "+" with is_operator set. The flag
			// chooses the wording; both forms are refused.
			bool is_operator = false;
			if (const JsonValue *flag = expression.Find("is_operator")) {
				is_operator = flag->kind == JsonValue::Kind::Bool && flag->boolean;
			}
			if (is_operator) {
				Fail("the operator '" + TextOf(expression, "function_name") + "' is not supported");
			}
			Fail("function calls are not supported");
		}
		if (klass == "SUBQUERY") {
			Fail("sub-queries are not supported");
		}
		Fail(WhatIs(expression) + " is not supported here");
	}

	// The written form is tried first and the typed value is used when there is no "literal"
	// member; a node with neither is refused by Member. Apart from NULL, the operand's kind is
	// left as Operand starts it.
	Operand ReadConstant(const JsonValue &expression) {
		Operand operand;
		if (const JsonValue *literal = expression.Find("literal")) {
			// As written: the kind of literal and its text.
			std::string kind = TextOf(*literal, "kind"), text = TextOf(*literal, "text");
			if (kind == "NULL_LITERAL") {
				operand.kind = Operand::NULL_LITERAL;
			} else if (kind == "STRING") {
				operand.literal = text;
				// The flag tells '5' from 5, as both have the literal "5".
				operand.text = true;
			} else if (kind == "BOOLEAN") {
				operand.literal = Lower(text) == "true" ? "true" : "false";
			} else if (kind == "INTEGER" || kind == "NUMERIC") {
				// As written, less the underscores a number may be grouped with (1_000).
				for (char c : text) {
					if (c != '_') {
						operand.literal += c;
					}
				}
			} else {
				Fail("the constant '" + text + "' (" + kind + ") is not supported");
			}
			return operand;
		}
		const JsonValue &value = Member(expression, "value");
		const JsonValue *is_null = value.Find("is_null");
		// Tested before the type is looked at, so a NULL whose type would be refused below still
		// reads as NULL.
		if (is_null && is_null->kind == JsonValue::Kind::Bool && is_null->boolean) {
			operand.kind = Operand::NULL_LITERAL;
			return operand;
		}
		const JsonValue &type = Member(value, "type");
		std::string id = TextOf(type, "id");
		const JsonValue &held = Member(value, "value");
		if (id == "VARCHAR") {
			operand.literal = held.text;
			operand.text = true;
		} else if (id == "BOOLEAN") {
			operand.literal = held.kind == JsonValue::Kind::Bool && held.boolean ? "true" : "false";
		} else if (id == "TINYINT" || id == "SMALLINT" || id == "INTEGER" || id == "BIGINT" || id == "UTINYINT" ||
		           id == "USMALLINT" || id == "UINTEGER" || id == "UBIGINT" || id == "DOUBLE" || id == "FLOAT") {
			// The number stays text as the tree prints it and does not pass through a C++ number,
			// so no digits are lost here.
			operand.literal = NumberText(held);
		} else if (id == "HUGEINT" || id == "UHUGEINT") {
			operand.literal = WideText(held);
		} else if (id == "DECIMAL") {
			const JsonValue *info = type.Find("type_info");
			const JsonValue *scale = info ? info->Find("scale") : nullptr;
			// DuckDB holds a DECIMAL of more than 18 digits as a 128-bit integer, which is printed
			// as an object with two halves; a narrower one is a plain number.
			std::string digits = held.kind == JsonValue::Kind::Object ? WideText(held) : NumberText(held);
			operand.literal = Scaled(digits, scale ? std::stoi(scale->text) : 0);
		} else {
			Fail("a constant of type " + id + " is not supported");
		}
		return operand;
	}

	std::string NumberText(const JsonValue &held) const {
		if (held.kind != JsonValue::Kind::Number) {
			Fail("the parse tree holds a constant that is not a number");
		}
		return held.text;
	}

	// A 128-bit integer printed as its two 64-bit halves.
	std::string WideText(const JsonValue &held) const {
		const JsonValue *upper = held.Find("upper");
		const JsonValue *lower = held.Find("lower");
		if (!upper || !lower || upper->kind != JsonValue::Kind::Number || lower->kind != JsonValue::Kind::Number) {
			Fail("the parse tree holds a wide integer without its two halves");
		}
		// The upper half is signed and the lower one is not. The value -1 has the halves -1 and
		// 18446744073709551615, and -1 * 2^64 + (2^64 - 1) gives -1 again.
		__int128 value = static_cast<__int128>(std::stoll(upper->text)) * (static_cast<__int128>(1) << 64) +
		                 static_cast<__int128>(std::stoull(lower->text));
		bool negative = value < 0;
		// Negated as an unsigned number because the least 128-bit value has no positive
		// counterpart in __int128.
		unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : value;
		std::string digits;
		// The body runs once even for zero, which gives "0" and not an empty text. The lowest
		// digit comes out first, so each one goes in at the front.
		do {
			digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
			magnitude /= 10;
		} while (magnitude > 0);
		return negative ? "-" + digits : digits;
	}

	// An integer's digits with `scale` of them after the decimal point.
	static std::string Scaled(std::string digits, int scale) {
		if (scale <= 0) {
			return digits;
		}
		// The sign is set aside so that the padding zeros go behind it. For "-5" with scale 2, "5"
		// is padded to "005", the point makes it "0.05", and the result is "-0.05".
		bool negative = !digits.empty() && digits[0] == '-';
		if (negative) {
			digits.erase(0, 1);
		}
		// Pads to scale + 1 digits, which leaves one digit ahead of the point.
		if (static_cast<int>(digits.size()) <= scale) {
			digits.insert(0, static_cast<size_t>(scale) - digits.size() + 1, '0');
		}
		digits.insert(digits.size() - static_cast<size_t>(scale), ".");
		return negative ? "-" + digits : digits;
	}

	std::string function_name_;
};

} // namespace

// A failure of the JSON reader is thrown on as a FivmError, the type the tree reader uses for its
// refusals. The root lives until Read has returned, as the reader works with references into it.
ViewBody ReadBodyParseTree(const std::string &parse_tree, const std::string &function_name) {
	json::JsonLimits limits;
	limits.max_depth = 4096; // a long chain of joins nests deeply
	json::JsonValue root;
	try {
		root = json::ReadJson(parse_tree, function_name + ": the body's parse tree", limits);
	} catch (const json::JsonError &error) {
		throw FivmError(error.what());
	}
	return TreeReader(function_name).Read(root);
}

// The returned function owns the parse tree and can be called repeatedly; each call parses the
// text again. The function name comes with the call, so the errors carry the name given to that
// call.
BodyReader BodyFromParseTree(std::string parse_tree) {
	return [parse_tree = std::move(parse_tree)](const std::string &function_name) {
		return ReadBodyParseTree(parse_tree, function_name);
	};
}

} // namespace fivm
} // namespace sovra

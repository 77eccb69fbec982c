// A view's body read from SQL text: the tokenizer and the reader of a conjunctive SELECT. The one place
// that turns body text into the ViewBody the views maintain from and write back.
#include "fivm_body.hpp"
#include "view_body.hpp"

#include "sql_text.hpp"

#include <cctype>
#include <set>

namespace sovra {
namespace fivm {

// ---------------------------------------------------------------------------
// Body SQL: a conjunctive SELECT.

namespace {

// QUOTED is kept apart from WORD so that a quoted name is never taken for a keyword: "from" in
// double quotes can name a column.
enum class TokenKind { WORD, QUOTED, STRING, NUMBER, SYMBOL, END };
struct Token {
	TokenKind kind;
	std::string text;
};

// Splits the whole text before any parsing. An error reports the offset reached, which for an
// unterminated quote is the end of the text.
std::vector<Token> Tokenize(const std::string &sql, const std::string &function_name) {
	std::vector<Token> tokens;
	size_t i = 0, n = sql.size();
	auto fail = [&](const std::string &what) {
		throw FivmError(function_name + ": cannot read the body SQL (" + what + " at offset " + std::to_string(i) +
		                "); write it as SELECT columns FROM tables joined ON equalities [WHERE conditions].");
	};
	while (i < n) {
		char c = sql[i];
		if (std::isspace(static_cast<unsigned char>(c))) {
			i++;
		} else if (c == '"') {
			std::string text;
			i++;
			while (true) {
				if (i >= n) {
					fail("unterminated quoted name");
				}
				// A doubled quote stands for one quote inside the name, so "a""b" gives a"b; a
				// single one ends it.
				if (sql[i] == '"') {
					if (i + 1 < n && sql[i + 1] == '"') {
						text += '"';
						i += 2;
						continue;
					}
					i++;
					break;
				}
				text += sql[i++];
			}
			tokens.push_back({TokenKind::QUOTED, text});
		} else if (c == '\'') {
			std::string text;
			i++;
			while (true) {
				if (i >= n) {
					fail("unterminated string");
				}
				// The same rule for strings: 'it''s' gives it's. The token holds the text without
				// its quotes.
				if (sql[i] == '\'') {
					if (i + 1 < n && sql[i + 1] == '\'') {
						text += '\'';
						i += 2;
						continue;
					}
					i++;
					break;
				}
				text += sql[i++];
			}
			tokens.push_back({TokenKind::STRING, text});
		} else if (std::isdigit(static_cast<unsigned char>(c)) ||
		           (c == '-' && i + 1 < n && std::isdigit(static_cast<unsigned char>(sql[i + 1])) &&
		            (tokens.empty() || tokens.back().kind == TokenKind::SYMBOL || tokens.back().kind == TokenKind::WORD))) {
			// A minus belongs to the number only at the start or after a symbol or word, as in x =
			// -1. After a number, string or quoted name it is refused further down as an
			// unexpected character.
			size_t start = i++;
			// A sign is taken only right after an e, so 1.5e-3 is one token.
			while (i < n && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '.' ||
			                 ((sql[i] == '-' || sql[i] == '+') && (sql[i - 1] == 'e' || sql[i - 1] == 'E')))) {
				i++;
			}
			tokens.push_back({TokenKind::NUMBER, sql.substr(start, i - start)});
		} else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
			size_t start = i;
			while (i < n && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_')) {
				i++;
			}
			tokens.push_back({TokenKind::WORD, sql.substr(start, i - start)});
		} else {
			// Pairs are tried before single characters, or <= would split into < and =. Both
			// spellings of a comparison become one here, != as <> and == as =, so the parser knows
			// only one.
			std::string two = sql.substr(i, 2);
			if (two == "<>" || two == "!=" || two == "<=" || two == ">=" || two == "==") {
				tokens.push_back({TokenKind::SYMBOL, two == "!=" ? "<>" : (two == "==" ? "=" : two)});
				i += 2;
			} else if (std::string("(),.=<>*;").find(c) != std::string::npos) {
				tokens.push_back({TokenKind::SYMBOL, std::string(1, c)});
				i++;
			} else {
				fail("unexpected character '" + sql::Utf8CharacterAt(sql, i) + "'");
			}
		}
	}
	// The closing token lets the parser look at the next token without a bounds check.
	tokens.push_back({TokenKind::END, ""});
	return tokens;
}

// Reads the tokens from left to right, deciding by the next one and never stepping back. Each
// method leaves `pos_` on the first token it did not use. Tokenizer errors are already thrown by
// the constructor.
class BodyParser {
public:
	BodyParser(const std::string &sql, const std::string &function_name)
	    : tokens_(Tokenize(sql, function_name)), function_name_(function_name) {
	}

	// Good for one call, since `pos_` is not set back.
	ViewBody Parse() {
		ViewBody body;
		Expect("SELECT");
		// DISTINCT is accepted but leaves no mark in the body.
		if (IsKeyword("DISTINCT")) {
			pos_++;
		}
		do {
			SelectItem item;
			item.expr = ParseOperand();
			if (IsKeyword("AS")) {
				pos_++;
				item.alias = Name();
			} else if (Peek().kind == TokenKind::QUOTED || (Peek().kind == TokenKind::WORD && !IsReserved(Peek().text))) {
				item.alias = Name();
			}
			body.items.push_back(item);
		} while (Accept(","));
		Expect("FROM");
		body.sources.push_back(ParseSource());
		while (true) {
			// A comma and CROSS JOIN both add a source with no condition of its own.
			if (Accept(",")) {
				body.sources.push_back(ParseSource());
			} else if (IsKeyword("CROSS")) {
				pos_++;
				Expect("JOIN");
				body.sources.push_back(ParseSource());
			} else if (IsKeyword("JOIN") || IsKeyword("INNER")) {
				if (IsKeyword("INNER")) {
					pos_++;
				}
				Expect("JOIN");
				body.sources.push_back(ParseSource());
				Expect("ON");
				// ON and WHERE conditions go to the same list: with inner joins only, it makes no
				// difference which clause a condition stands in.
				ParseConditions(body.conditions);
			} else {
				break;
			}
		}
		if (IsKeyword("WHERE")) {
			pos_++;
			ParseConditions(body.conditions);
		}
		Accept(";");
		// Whatever the grammar does not know ends up here. In FROM a LEFT JOIN b, the reserved
		// LEFT is not an alias of a and starts no known join, so it is named in the error.
		if (Peek().kind != TokenKind::END) {
			Fail("'" + Peek().text + "' is not supported here");
		}
		return body;
	}

private:
	// Stays in range because no method steps past END. The tokens do not change during parsing, so
	// a reference from here holds after `pos_` moves on.
	const Token &Peek() const {
		return tokens_[pos_];
	}
	// `word` must be given in capitals, as only the token is converted.
	bool IsKeyword(const char *word) const {
		return Peek().kind == TokenKind::WORD && Upper(Peek().text) == word;
	}
	// These cannot be names or aliases unless quoted.
	static bool IsReserved(const std::string &word) {
		static const std::set<std::string> reserved = {"FROM", "WHERE", "JOIN", "CROSS", "INNER", "ON", "AND",
		                                               "AS", "LEFT", "RIGHT", "FULL", "OUTER", "GROUP", "ORDER",
		                                               "LIMIT", "UNION", "OR", "NOT", "IS", "NATURAL", "USING"};
		return reserved.count(Upper(word)) > 0;
	}
	bool Accept(const char *symbol) {
		if (Peek().kind == TokenKind::SYMBOL && Peek().text == symbol) {
			pos_++;
			return true;
		}
		return false;
	}
	void Expect(const char *word) {
		if (!IsKeyword(word)) {
			Fail(std::string("expected ") + word + (Peek().kind == TokenKind::END ? " at the end" : " before '" + Peek().text + "'"));
		}
		pos_++;
	}
	// Marked noreturn because Name ends in this call without returning a value.
	[[noreturn]] void Fail(const std::string &what) const {
		throw FivmError(function_name_ + ": cannot maintain this body (" + what +
		                "); an incremental view's body is SELECT columns FROM tables joined ON equalities [WHERE "
		                "comparisons joined by AND].");
	}
	std::string Name() {
		const Token &token = Peek();
		if (token.kind == TokenKind::QUOTED || (token.kind == TokenKind::WORD && !IsReserved(token.text))) {
			pos_++;
			return token.kind == TokenKind::QUOTED ? token.text : token.text;
		}
		Fail("expected a name" + (token.text.empty() ? std::string() : " before '" + token.text + "'"));
	}
	SourceRef ParseSource() {
		SourceRef source;
		if (Peek().kind == TokenKind::SYMBOL && Peek().text == "(") {
			Fail("sub-queries are not supported");
		}
		source.table = Name();
		// A name has up to three parts. In a.b.c, first a is the schema and b the table, then b
		// the schema and c the table; the leading a is not kept.
		if (Accept(".")) {
			source.schema = source.table;
			source.table = Name();
			if (Accept(".")) {
				source.schema = source.table;
				source.table = Name();
			}
		}
		if (IsKeyword("AS")) {
			pos_++;
			source.alias = Name();
		} else if (Peek().kind == TokenKind::QUOTED || (Peek().kind == TokenKind::WORD && !IsReserved(Peek().text))) {
			source.alias = Name();
		} else {
			// Without an alias the source goes by its table name, so e.s can refer to FROM e.
			source.alias = source.table;
		}
		return source;
	}
	Operand ParseOperand() {
		Operand operand;
		const Token &token = Peek();
		if (token.kind == TokenKind::STRING || token.kind == TokenKind::NUMBER) {
			operand.kind = Operand::LITERAL;
			operand.literal = token.text;
			operand.text = token.kind == TokenKind::STRING;
			pos_++;
			return operand;
		}
		// Only unquoted words are literals here; "true" or "null" in double quotes goes on to be
		// read as a column.
		if (token.kind == TokenKind::WORD) {
			std::string upper = Upper(token.text);
			if (upper == "TRUE" || upper == "FALSE") {
				operand.kind = Operand::LITERAL;
				// Stored in lower case, so TRUE and True both become "true".
				operand.literal = Lower(token.text);
				pos_++;
				return operand;
			}
			if (upper == "NULL") {
				operand.kind = Operand::NULL_LITERAL;
				pos_++;
				return operand;
			}
		}
		if (token.kind == TokenKind::SYMBOL && token.text == "*") {
			Fail("SELECT * is not supported; name the columns");
		}
		operand.kind = Operand::COLUMN;
		std::string first = Name();
		// Tested once the name is read, because only the parenthesis after it tells a call from a
		// column.
		if (Peek().kind == TokenKind::SYMBOL && Peek().text == "(") {
			Fail("function calls are not supported");
		}
		// One qualifier at most: in s.t.c the second dot is left over, and the caller fails on it.
		if (Accept(".")) {
			operand.column.qualifier = first;
			operand.column.column = Name();
		} else {
			operand.column.column = first;
		}
		return operand;
	}
	// Appends comparisons joined by AND to `out`. OR ends the loop, and the caller then reports it
	// as unexpected.
	void ParseConditions(std::vector<Condition> &out) {
		do {
			// A parenthesis here opens a group of conditions, never an operand. Groups are
			// flattened, as AND alone needs no nesting: (a = 1 AND b = 2) AND c = 3 gives three
			// conditions.
			if (Accept("(")) {
				ParseConditions(out);
				if (!Accept(")")) {
					Fail("expected ')'");
				}
				// In a do-while loop this jumps to the test at the end, so an AND after the
				// closing parenthesis is still consumed.
				continue;
			}
			Condition condition;
			condition.left = ParseOperand();
			if (IsKeyword("IS")) {
				pos_++;
				bool negated = false;
				if (IsKeyword("NOT")) {
					pos_++;
					negated = true;
				}
				if (!IsKeyword("NULL")) {
					Fail("expected NULL after IS");
				}
				pos_++;
				// `right` keeps its default value, as these two operators have no second operand.
				condition.op = negated ? "IS NOT NULL" : "IS NULL";
			} else {
				const Token &op = Peek();
				if (op.kind != TokenKind::SYMBOL || (op.text != "=" && op.text != "<>" && op.text != "<" &&
				                                     op.text != "<=" && op.text != ">" && op.text != ">=")) {
					Fail("expected a comparison" + (op.text.empty() ? std::string() : " before '" + op.text + "'"));
				}
				condition.op = op.text;
				pos_++;
				condition.right = ParseOperand();
			}
			// The loop's test steps over the AND it finds; the comma expression is there to do
			// that and still be true.
			out.push_back(condition);
		} while (IsKeyword("AND") && (pos_++, true));
	}

	std::vector<Token> tokens_;
	size_t pos_ = 0;
	std::string function_name_;
};

} // namespace

ViewBody ReadBodySql(const std::string &sql, const std::string &function_name) {
	return BodyParser(sql, function_name).Parse();
}

// The reader owns its SQL text, so it may outlive the caller's string. Nothing is parsed until it
// is called, so errors in the text appear then, under the name given to that call.
BodyReader BodyFromSql(std::string sql) {
	return [sql = std::move(sql)](const std::string &function_name) { return ReadBodySql(sql, function_name); };
}

} // namespace fivm
} // namespace sovra

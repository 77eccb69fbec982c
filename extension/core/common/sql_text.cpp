/*
 * Writes and scans pieces of SQL text without a full parser: it quotes names and strings, finds
 * names inside expressions, and turns a constant as a user writes it into a typed SQL literal. The
 * scanners step over quoted pieces as a whole, so a dot or a word inside a string is not taken for
 * SQL. Names built by Qualified are also noted in the innermost open QualifiedReads of the thread.
 * To name a result column, a probe statement is written from the expression, a function of the
 * caller answers it, and the parameters are put back into the answer.
 */
#include "sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

namespace sovra {
namespace sql {

// Doubling the inner quote keeps the name in one piece: a"b becomes "a""b".
std::string Ident(const std::string &name) {
	std::string out;
	out.reserve(name.size() + 2);
	out.push_back('"');
	for (char c : name) {
		if (c == '"') {
			out.push_back('"');
		}
		out.push_back(c);
	}
	out.push_back('"');
	return out;
}

namespace {

// One chain of open scopes per thread, so statements written in parallel do not note names in each
// other's scopes.
thread_local QualifiedReads *innermost_reads = nullptr;

} // namespace

// Scopes must end in the reverse order of their start, as local variables do, because the
// destructor puts back the scope noted here.
QualifiedReads::QualifiedReads() : around_(innermost_reads) {
	innermost_reads = this;
}

QualifiedReads::~QualifiedReads() {
	innermost_reads = around_;
	// An enclosing scope also learns the owners read inside this one, so it ends with the names of
	// its whole extent.
	if (around_) {
		around_->owners_.insert(owners_.begin(), owners_.end());
	}
}

std::string Qualified(const std::string &owner, const std::string &column) {
	if (innermost_reads) {
		innermost_reads->owners_.insert(owner);
	}
	return Ident(owner) + "." + Ident(column);
}

// Only the single quote is doubled; a backslash is an ordinary character in a standard SQL string.
std::string Literal(const std::string &text) {
	std::string out;
	out.reserve(text.size() + 2);
	out.push_back('\'');
	for (char c : text) {
		if (c == '\'') {
			out.push_back('\'');
		}
		out.push_back(c);
	}
	out.push_back('\'');
	return out;
}

// Every dot splits, so a part that holds a dot itself cannot be passed. main.my table becomes
// "main"."my table".
std::string DottedName(const std::string &name) {
	std::string out;
	size_t start = 0;
	while (true) {
		size_t dot = name.find('.', start);
		std::string part = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
		if (!out.empty()) {
			out += ".";
		}
		out += Ident(part);
		if (dot == std::string::npos) {
			break;
		}
		start = dot + 1;
	}
	return out;
}

// The cast matters: the ctype functions are undefined for a negative char, which a byte above 0x7F
// can be.
static bool IsWordChar(char c) {
	return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool SameName(const std::string &a, const std::string &b) {
	if (a.size() != b.size()) {
		return false;
	}
	for (size_t i = 0; i < a.size(); i++) {
		if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
			return false;
		}
	}
	return true;
}

bool IsPlainName(const std::string &s) {
	if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) {
		return false;
	}
	for (char c : s) {
		if (!IsWordChar(c)) {
			return false;
		}
	}
	return true;
}

// The keywords are looked up in lower case, so the set must hold them that way; without a set no
// plain name is quoted. With "order" in it, Order comes back quoted and Total as it is.
std::string PrintedName(const std::string &name, const std::set<std::string> *keywords) {
	if (!IsPlainName(name)) {
		return Ident(name);
	}
	std::string lower = name;
	for (char &c : lower) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return keywords && keywords->count(lower) ? Ident(name) : name;
}

namespace {

// The end of the quoted name or string literal that opens at `start` (one past its closing quote; a quote
// doubled inside is part of it; one left open runs to the end, and `closed` is then false), its content into
// `inner`.
size_t QuotedEnd(const std::string &text, size_t start, std::string &inner, bool &closed) {
	// The character at start decides which quote closes the piece. For "a""b".c from 0, inner
	// becomes a"b and the result is 6, the place of the dot.
	char quote = text[start];
	inner.clear();
	closed = true;
	size_t j = start + 1;
	for (; j < text.size(); j++) {
		if (text[j] == quote) {
			if (j + 1 < text.size() && text[j + 1] == quote) {
				inner.push_back(quote);
				j++;
				continue;
			}
			return j + 1;
		}
		inner.push_back(text[j]);
	}
	closed = false;
	return text.size();
}

} // namespace

// Takes the quotes off names that can do without them. String literals are copied whole, so "id" =
// 'say "id"' becomes id = 'say "id"'.
std::string PrintedNames(const std::string &text, const std::set<std::string> *keywords) {
	std::string out;
	out.reserve(text.size());
	size_t i = 0;
	while (i < text.size()) {
		char c = text[i];
		if (c != '"' && c != '\'') {
			out.push_back(c);
			i++;
			continue;
		}
		// A quoted name or a string literal, its quote doubled inside; one left open runs to the end.
		std::string inner;
		bool closed = false;
		size_t end = QuotedEnd(text, i, inner, closed);
		if (c == '"' && closed) {
			out += PrintedName(inner, keywords);
		} else {
			out.append(text, i, end - i);
		}
		i = end;
	}
	return out;
}

// Offers replace each name of exactly two quoted parts; an empty optional leaves the name as
// written. What replace returns is put in as it is and not scanned again.
std::string ReplaceQualifiedNames(
    const std::string &text,
    const std::function<std::optional<std::string>(const std::string &owner, const std::string &column)> &replace) {
	std::string out;
	out.reserve(text.size());
	size_t i = 0;
	while (i < text.size()) {
		char c = text[i];
		if (c != '"' && c != '\'') {
			out.push_back(c);
			i++;
			continue;
		}
		std::string owner, column;
		bool closed = false;
		size_t end = QuotedEnd(text, i, owner, closed);
		// The test of the character before keeps the tail of a longer chain out. In "a"."b"."c"
		// the first two parts are refused because a dot follows them, and "c" because a dot
		// precedes it.
		bool qualified = c == '"' && closed && (i == 0 || text[i - 1] != '.') && end + 1 < text.size() &&
		                 text[end] == '.' && text[end + 1] == '"';
		if (qualified) {
			size_t column_end = QuotedEnd(text, end + 1, column, closed);
			if (closed && (column_end == text.size() || text[column_end] != '.')) {
				if (auto replaced = replace(owner, column)) {
					out += *replaced;
					i = column_end;
					continue;
				}
			}
			// Not a column read by two names: both parts as written.
			out.append(text, i, column_end - i);
			i = column_end;
			continue;
		}
		out.append(text, i, end - i);
		i = end;
	}
	return out;
}

// Runs the replacement with a function that replaces nothing and keeps only what it was shown: the
// pairs in text order, repeats included.
std::vector<std::pair<std::string, std::string>> QualifiedNames(const std::string &text) {
	std::vector<std::pair<std::string, std::string>> names;
	ReplaceQualifiedNames(text, [&names](const std::string &owner, const std::string &column) {
		names.emplace_back(owner, column);
		return std::optional<std::string>();
	});
	return names;
}

namespace {

// The row of ItemNameProbe's statement that stands for the parameters, and the prefix of their columns.
const char PARAMETER_ROW[] = "__sovra_params";
// A prefix is needed because a parameter may be a bare number: $2 becomes __sovra_param_2, which
// is a plain name.
const char PARAMETER_COLUMN[] = "__sovra_param_";

} // namespace

// Writes a statement that can be bound without the real tables: each owner becomes a one-row
// subquery of NULL columns. o.price * $2 gives SELECT o.price * __sovra_params.__sovra_param_2
// FROM (SELECT NULL AS price) AS o CROSS JOIN (SELECT NULL AS __sovra_param_2) AS __sovra_params,
// then the GROUP BY and LIMIT 0. An empty result means that no probe can be written for the
// expression.
std::string ItemNameProbe(const std::string &expression) {
	// Each name read by two parts, by owner in the order first read (an owner's columns once each).
	std::vector<std::pair<std::string, std::vector<std::string>>> owners;
	// A vector searched from the front, not a map, keeps the order of first reading, and with it
	// the order of the subqueries.
	auto read = [&owners](const std::string &owner, const std::string &column) {
		auto at = std::find_if(owners.begin(), owners.end(), [&](const auto &o) { return o.first == owner; });
		if (at == owners.end()) {
			owners.push_back({owner, {}});
			at = owners.end() - 1;
		}
		if (std::find(at->second.begin(), at->second.end(), column) == at->second.end()) {
			at->second.push_back(column);
		}
	};
	// A name at `i` (plain, or quoted with its quote doubled inside) as written; its end into `end`.
	auto name_at = [&expression](size_t i, size_t &end) -> std::string {
		if (expression[i] == '"') {
			std::string inner;
			bool closed = false;
			end = QuotedEnd(expression, i, inner, closed);
			// An empty name stands for a quote left open; the caller below then gives up the
			// probe.
			return closed ? expression.substr(i, end - i) : std::string();
		}
		end = i;
		while (end < expression.size() && IsWordChar(expression[end])) {
			end++;
		}
		return expression.substr(i, end - i);
	};
	auto starts_name = [&expression](size_t i) {
		return i < expression.size() && (expression[i] == '"' || expression[i] == '_' ||
		                                 std::isalpha(static_cast<unsigned char>(expression[i])));
	};
	std::string text;  // the expression, each parameter read as its column
	size_t i = 0;
	while (i < expression.size()) {
		char c = expression[i];
		size_t end = i + 1;
		if (c == '\'') {
			// A string literal is copied whole, so a dollar sign, question mark or name inside it
			// is left alone.
			std::string inner;
			bool closed = false;
			end = QuotedEnd(expression, i, inner, closed);
		} else if (c == '$' && end < expression.size() && IsWordChar(expression[end])) {
			while (end < expression.size() && IsWordChar(expression[end])) {
				end++;
			}
			std::string column = PARAMETER_COLUMN + expression.substr(i + 1, end - i - 1);
			read(PARAMETER_ROW, column);
			text += std::string(PARAMETER_ROW) + "." + column;
			i = end;
			continue;
		} else if (c == '$' || c == '?') {
			// A parameter without a name gives no column name that could be turned back
			// afterwards.
			return std::string();
		} else if (std::isdigit(static_cast<unsigned char>(c))) {
			while (end < expression.size() && (IsWordChar(expression[end]) || expression[end] == '.')) {
				end++;  // a number (1.5, 1e9) holds no name
			}
		} else if (starts_name(i)) {
			// A chain of names joined by dots: two of them, not followed by '(', are a column read by its owner.
			std::vector<std::string> chain;
			end = i;
			for (;;) {
				std::string name = name_at(end, end);
				if (name.empty()) {
					return std::string();
				}
				chain.push_back(name);
				if (end + 1 < expression.size() && expression[end] == '.' && starts_name(end + 1)) {
					end++;
					continue;
				}
				break;
			}
			// A nested query brings owners of its own, which the NULL rows could not stand for. A
			// quoted "select" keeps its quotes in the chain and so passes as a name.
			if (chain.size() == 1 && SameName(chain[0], "SELECT")) {
				return std::string();
			}
			// With '(' behind it the chain is a function called through its schema. Chains of one
			// name, or of three and more, are copied but add no owner.
			if (chain.size() == 2 && (end == expression.size() || expression[end] != '(')) {
				read(chain[0], chain[1]);
			}
		}
		text.append(expression, i, end - i);
		i = end;
	}
	// Grouped by every column of that row, so that a value of totals reads a parameter (or any column
	// outside its totals) as one statement's groups read their keys.
	std::string from, groups;
	for (auto &owner : owners) {
		std::string columns;
		for (auto &column : owner.second) {
			columns += (columns.empty() ? "NULL AS " : ", NULL AS ") + column;
			groups += (groups.empty() ? " GROUP BY " : ", ") + owner.first + "." + column;
		}
		from += (from.empty() ? " FROM (SELECT " : " CROSS JOIN (SELECT ") + columns + ") AS " + owner.first;
	}
	// Only the column's name is wanted, so no row is asked for.
	return "SELECT " + text + from + groups + " LIMIT 0";
}

// Gives an empty name when there is no function to ask or no probe to ask it with;
// first_column_name is called at most once, and never with an empty statement.
std::string DatabaseItemName(const std::string &expression,
                             const std::function<std::string(const std::string &statement)> &first_column_name) {
	std::string probe = first_column_name ? ItemNameProbe(expression) : std::string();
	std::string name = probe.empty() ? std::string() : first_column_name(probe);
	// Each parameter's column back as the parameter: __sovra_params.__sovra_param_k (or the column alone) as $k.
	const std::string row = std::string(PARAMETER_ROW) + ".", column = PARAMETER_COLUMN;
	std::string out;
	// The row prefix is dropped without a trace and the column prefix right behind it becomes the
	// dollar sign, so __sovra_params.__sovra_param_2 ends as $2. The two prefixes differ in their
	// 14th character, so neither is taken for the other.
	for (size_t i = 0; i < name.size();) {
		if (name.compare(i, row.size(), row) == 0) {
			i += row.size();
		} else if (name.compare(i, column.size(), column) == 0) {
			out += "$";
			i += column.size();
		} else {
			out += name[i++];
		}
	}
	return out;
}

// $min is a parameter; a lone $ and $1 are not, since a plain name needs at least one character
// and may not start with a digit.
bool IsParameter(const std::string &text) {
	return text.size() > 1 && text[0] == '$' && IsPlainName(text.substr(1));
}

// UBIGINT is left out because its values reach 2^64 - 1, past the 2^63 - 1 of BIGINT. The type
// must be spelled in upper case.
bool FitsBigint(const std::string &type) {
	static const std::set<std::string> types = {"BIGINT",   "INTEGER",   "SMALLINT", "TINYINT",
	                                            "UINTEGER", "USMALLINT", "UTINYINT"};
	return types.count(type) > 0;
}

// Lets through only what a plain type needs, so a quote or semicolon cannot reach the statement.
// DECIMAL(18,2) and INTEGER[] pass; ENUM('a') does not, because parentheses may hold only digits,
// commas and spaces, and may not nest.
bool IsValidTypeText(const std::string &s) {
	if (s.empty() || s.size() > 200) {
		return false;
	}
	int depth = 0;
	for (char c : s) {
		if (c == '(') {
			if (depth > 0) {
				return false;
			}
			depth++;
		} else if (c == ')') {
			if (depth == 0) {
				return false;
			}
			depth--;
		} else if (depth > 0) {
			if (!(std::isdigit(static_cast<unsigned char>(c)) || c == ',' || c == ' ')) {
				return false;
			}
		} else if (!(IsWordChar(c) || c == ' ' || c == ',' || c == '[' || c == ']')) {
			return false;
		}
	}
	return depth == 0 && std::isalpha(static_cast<unsigned char>(s[0]));
}

namespace {

// An empty range is not a number, which is how a lone "-" fails as an integer.
bool AllDigits(const std::string &s, size_t from, size_t to) {
	if (from >= to) {
		return false;
	}
	for (size_t i = from; i < to; i++) {
		if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
			return false;
		}
	}
	return true;
}

bool IsInteger(const std::string &s) {
	size_t start = (!s.empty() && s[0] == '-') ? 1 : 0;
	return AllDigits(s, start, s.size());
}

// Python float / decimal text: -?digits[.digits][(e|E)[+-]digits] or -?.digits
bool IsDecimalNumber(const std::string &s) {
	size_t i = 0;
	if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
		i++;
	}
	size_t int_begin = i;
	while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
		i++;
	}
	size_t int_digits = i - int_begin;
	size_t frac_digits = 0;
	if (i < s.size() && s[i] == '.') {
		i++;
		size_t frac_begin = i;
		while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
			i++;
		}
		frac_digits = i - frac_begin;
	}
	// Digits on one side of the point are enough: 5. and .5 pass, a lone point does not.
	if (int_digits + frac_digits == 0) {
		return false;
	}
	if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
		i++;
		if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
			i++;
		}
		size_t exp_begin = i;
		while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
			i++;
		}
		// An exponent needs one to five digits.
		if (i == exp_begin || i - exp_begin > 5) {
			return false;
		}
	}
	return i == s.size();
}

// Looks at the shape of ten characters only: neither the calendar nor what follows them is
// checked, so callers test the length themselves.
bool IsDate(const std::string &s, size_t at = 0) {
	return s.size() >= at + 10 && AllDigits(s, at, at + 4) && s[at + 4] == '-' && AllDigits(s, at + 5, at + 7) &&
	       s[at + 7] == '-' && AllDigits(s, at + 8, at + 10);
}

// HH:MM:SS[.f...] starting at 'at'; returns the index after it, or npos.
size_t MatchTime(const std::string &s, size_t at) {
	if (s.size() < at + 8 || !AllDigits(s, at, at + 2) || s[at + 2] != ':' || !AllDigits(s, at + 3, at + 5) ||
	    s[at + 5] != ':' || !AllDigits(s, at + 6, at + 8)) {
		return std::string::npos;
	}
	// The end may lie before the end of the text; the caller decides whether the rest, such as an
	// offset, is acceptable.
	size_t i = at + 8;
	if (i < s.size() && s[i] == '.') {
		size_t frac = ++i;
		while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
			i++;
		}
		if (i == frac) {
			return std::string::npos;
		}
	}
	return i;
}

// 'a UNION ALL b' -> ('a UNION' || ' ALL b'): the same text, but the statement never holds the
// words the package splits set operations on inside a literal.
std::string SplitUnionAll(const std::string &text) {
	std::vector<size_t> cuts;
	for (size_t i = 0; i + 5 <= text.size(); i++) {
		// The word must start here, so the end of "reunion all" is not cut.
		bool word_start = i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_');
		if (!word_start) {
			continue;
		}
		bool is_union = true;
		for (size_t k = 0; k < 5; k++) {
			is_union = is_union && std::toupper(static_cast<unsigned char>(text[i + k])) == "UNION"[k];
		}
		if (!is_union) {
			continue;
		}
		size_t j = i + 5;
		size_t blanks = j;
		while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) {
			j++;
		}
		if (j == blanks || j + 3 > text.size()) {
			continue;
		}
		bool is_all = std::toupper(static_cast<unsigned char>(text[j])) == 'A' &&
		              std::toupper(static_cast<unsigned char>(text[j + 1])) == 'L' &&
		              std::toupper(static_cast<unsigned char>(text[j + 2])) == 'L';
		if (is_all) {
			// The cut falls right after UNION, so the blanks and ALL open the next piece. What
			// follows ALL is not checked: a needless cut, as in "union ally", still joins to the
			// same text.
			cuts.push_back(i + 5);
		}
	}
	if (cuts.empty()) {
		return Literal(text);
	}
	// The parentheses keep the joined pieces one operand, whatever operator stands beside the
	// constant.
	std::string out = "(";
	size_t start = 0;
	for (size_t cut : cuts) {
		out += Literal(text.substr(start, cut - start)) + " || ";
		start = cut;
	}
	return out + Literal(text.substr(start)) + ")";
}

} // namespace

// The first form that matches wins, so the order counts: quoted text comes first, which makes '5'
// a string, and integers come before decimals. sql holds the text to put in a statement; text
// stays as written except for a string, where it becomes the content without quotes. Text of no
// known form throws std::invalid_argument.
Constant ClassifyConstant(const std::string &text) {
	Constant c;
	c.text = text;
	// The length test keeps a lone quote from serving as both the opening and the closing one.
	if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
		// Inner quotes must be doubled.
		std::string inner;
		for (size_t i = 1; i + 1 < text.size(); i++) {
			if (text[i] == '\'') {
				// The second quote of a pair must lie before the closing one: 'a''' reads as a',
				// while 'a'' is refused.
				if (i + 2 < text.size() && text[i + 1] == '\'') {
					inner.push_back('\'');
					i++;
					continue;
				}
				throw std::invalid_argument("the string constant " + text +
				                            " has an undoubled single quote inside; write '' for a quote");
			}
			inner.push_back(text[i]);
		}
		c.text = inner;
		c.kind = ConstantKind::STRING;
		c.sql = SplitUnionAll(inner);
		return c;
	}
	if (IsParameter(text)) {
		c.kind = ConstantKind::PARAMETER;
		c.sql = text;
		return c;
	}
	if (text == "True" || text == "False") {
		c.kind = ConstantKind::BOOLEAN;
		c.sql = text == "True" ? "TRUE" : "FALSE";
		return c;
	}
	if (text == "null" || text == "NULL") {
		c.kind = ConstantKind::NULL_VALUE;
		c.sql = "NULL";
		return c;
	}
	if (IsInteger(text)) {
		c.kind = ConstantKind::INTEGER;
		// HUGEINT's largest value has 39 digits, so any number of 38 fits; a longer one is read as
		// a DOUBLE and loses its last digits.
		size_t digits = text.size() - (text[0] == '-' ? 1 : 0);
		// Beyond HUGEINT range: read as a DECIMAL-free double-free exact numeric text.
		c.sql = digits > 38 ? "CAST(" + Literal(text) + " AS DOUBLE)" : text;
		// Without the parentheses a minus sign written before the constant would join its own into
		// --, which starts a comment.
		if (text[0] == '-') {
			c.sql = "(" + c.sql + ")";
		}
		return c;
	}
	// A signed +5 also arrives here, since IsInteger knows only the minus sign; it becomes a
	// NUMBER written as 5.
	if (IsDecimalNumber(text)) {
		c.kind = ConstantKind::NUMBER;
		bool has_exponent = text.find_first_of("eE") != std::string::npos;
		std::string body = text[0] == '+' ? text.substr(1) : text;
		if (has_exponent) {
			c.sql = "CAST(" + Literal(body) + " AS DOUBLE)";
		} else {
			size_t digits = 0;
			for (char ch : body) {
				digits += std::isdigit(static_cast<unsigned char>(ch)) ? 1 : 0;
			}
			// Digits on both sides of the point count together: 1234567890.123456789 has 19 and
			// goes through DOUBLE, while 0.25 stays as written.
			c.sql = digits > 18 ? "CAST(" + Literal(body) + " AS DOUBLE)" : body;
			if (body[0] == '-') {
				c.sql = "(" + c.sql + ")";
			}
		}
		return c;
	}
	if (text == "nan" || text == "NaN" || text == "inf" || text == "-inf" || text == "Infinity" ||
	    text == "-Infinity") {
		c.kind = ConstantKind::SPECIAL_FLOAT;
		// Six accepted spellings come down to three, so equal constants give equal SQL.
		std::string canonical = text == "nan" || text == "NaN" ? "nan" : (text[0] == '-' ? "-inf" : "inf");
		c.sql = "CAST(" + Literal(canonical) + " AS DOUBLE)";
		return c;
	}
	if (IsDate(text) && text.size() == 10) {
		c.kind = ConstantKind::DATE;
		c.sql = "DATE " + Literal(text);
		return c;
	}
	if (IsDate(text) && text.size() > 10 && (text[10] == ' ' || text[10] == 'T')) {
		// Position 11 is just after the blank or T. For 2024-05-01T10:00:00+02:00 the time ends at
		// 19 and the rest, +02:00, has the six characters of an offset. Without seconds, as in
		// 10:00, nothing matches and the text is refused below.
		size_t end = MatchTime(text, 11);
		if (end != std::string::npos) {
			if (end == text.size()) {
				c.kind = ConstantKind::TIMESTAMP;
				c.sql = "TIMESTAMP " + Literal(text);
				return c;
			}
			// Offset: +HH:MM / -HH:MM / Z
			std::string rest = text.substr(end);
			bool offset_ok = rest == "Z" || (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') &&
			                                  AllDigits(rest, 1, 3) && rest[3] == ':' && AllDigits(rest, 4, 6));
			if (offset_ok) {
				c.kind = ConstantKind::TIMESTAMP;
				c.sql = "TIMESTAMPTZ " + Literal(text);
				return c;
			}
		}
	}
	if (MatchTime(text, 0) == text.size()) {
		c.kind = ConstantKind::TIME;
		c.sql = "TIME " + Literal(text);
		return c;
	}
	// Cut on a character boundary, so that the message itself stays valid UTF-8 if the text is.
	std::string shown = text.size() > 60 ? Utf8Prefix(text, 60) + "..." : text;
	throw std::invalid_argument("the constant \"" + shown +
	                            "\" is neither a quoted string, a number, True/False, null, a date, a time nor a "
	                            "timestamp; quote text constants as '...'");
}

std::string Utf8Prefix(const std::string &text, size_t bytes) {
	if (bytes >= text.size()) {
		return text;
	}
	// Steps back until the first byte left out begins a character, so none is split: a two-byte
	// character cut at 1 leaves nothing of it. The result may be shorter than asked, never longer.
	while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) {
		bytes--;
	}
	return text.substr(0, bytes);
}

// The position may fall inside a character: in a text of one ASCII byte and a two-byte character,
// 1 and 2 both give the latter. Broken UTF-8 gives "?", and a position past the end an empty text.
std::string Utf8CharacterAt(const std::string &text, size_t pos) {
	if (pos >= text.size()) {
		return std::string();
	}
	auto continuation = [&](size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
	size_t start = pos;
	while (start > 0 && pos - start < 3 && continuation(start)) {
		start--;
	}
	unsigned char lead = static_cast<unsigned char>(text[start]);
	size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
	// The middle test catches a stray continuation byte: with 0x80 after "a", position 1 steps
	// back to "a", whose single byte ends before it.
	if (length == 0 || start + length <= pos || start + length > text.size()) {
		return "?";
	}
	for (size_t at = start + 1; at < start + length; at++) {
		if (!continuation(at)) {
			return "?";
		}
	}
	return text.substr(start, length);
}

// The SQL text of the value an aggregate has over no rows; empty for those given none here. Names
// are compared as they stand, in lower case.
std::string AggregateOverNoRows(const std::string &name) {
	if (name == "count" || name == "approx_count_distinct") {
		return "0";
	}
	if (name == "entropy") {
		return "0.0";
	}
	return name == "all_different" ? "true" : "";
}

std::string AggregateAnsweringNoRows(const std::string &name, const std::string &call) {
	// A count (and all_different, made of counts) is answered over no rows by DuckDB itself.
	if (name == "count" || name == "all_different") {
		return call;
	}
	// So approx_count_distinct and entropy are wrapped, as in coalesce(call, 0), while sum comes
	// back unchanged and may still answer NULL.
	std::string none = AggregateOverNoRows(name);
	return none.empty() ? call : "coalesce(" + call + ", " + none + ")";
}

// Both forms give the value of arg unchanged, NULL included, since DuckDB's greatest passes over a
// NULL argument. The CASE form writes arg twice, so evaluated_once picks the form that writes it
// once.
std::string SumWithoutRange(const std::string &arg, bool evaluated_once) {
	if (evaluated_once) {
		return "greatest(" + arg + ", NULL)";
	}
	// The parentheses make IS NOT NULL test the whole argument: without them, a OR b would have
	// only b tested.
	return "CASE WHEN (" + arg + ") IS NOT NULL THEN " + arg + " END";
}

} // namespace sql
} // namespace sovra

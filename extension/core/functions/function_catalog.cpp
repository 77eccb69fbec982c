// The standard library's scalar functions in SQL. A name without a rule here
// is DuckDB's function of that name, called with the same arguments.
#include "function_catalog.hpp"

#include "tree_refusal.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>

namespace sovra {
namespace functions {

using compile::Fail;

namespace {

// Same arguments, DuckDB's other name.
const std::map<std::string, std::string> &Renamed() {
	// The keys are the names as a query writes them. A name added here also needs a row in the
	// `counts` table of CompileScalarCall, or its number of arguments goes unchecked.
	static const std::map<std::string, std::string> names = {
	    {"log", "ln"},                         // natural logarithm; DuckDB's log is base 10
	    {"startswith", "starts_with"},         {"endswith", "ends_with"},
	    {"strip", "trim"},                     {"maximum", "greatest"},
	    {"minimum", "least"},                  {"urand", "random"},
	    {"regex_search", "regexp_matches"},    {"regex_fullmatch", "regexp_full_match"},
	    {"regex_findall", "regexp_extract_all"}, {"bitwise_xor", "xor"},
	};
	return names;
}

// Calls written as an infix operator between their two arguments. bitwise_xor is not among them,
// since `^` is a power in DuckDB; it is renamed to the function xor instead.
const std::map<std::string, std::string> &BinaryOperators() {
	static const std::map<std::string, std::string> ops = {{"bitwise_and", "&"},
	                                                       {"bitwise_or", "|"},
	                                                       {"bitwise_shift_left", "<<"},
	                                                       {"bitwise_shift_right", ">>"},
	                                                       {"modulo", "%"},
	                                                       {"like", "LIKE"},
	                                                       {"ilike", "ILIKE"},
	                                                       {"glob", "GLOB"}};
	return ops;
}

// `try_cast` chooses between CAST, which fails the query on a value it cannot convert, and
// TRY_CAST, which gives NULL for it.
struct CastRule {
	bool try_cast;
	const char *type;
};

// One value to a fixed type; the parsers give NULL for text that does not parse.
const std::map<std::string, CastRule> &Casts() {
	static const std::map<std::string, CastRule> casts = {
	    {"float", {false, "DOUBLE"}},        {"parse_float", {true, "DOUBLE"}},
	    {"parse_int64", {true, "BIGINT"}},   {"parse_int128", {true, "HUGEINT"}},
	    {"parse_uuid", {true, "UUID"}},      {"uuid_to_string", {false, "VARCHAR"}},
	};
	return casts;
}

// Interval constructors; seconds and milliseconds keep their fractions.
const std::map<std::string, std::pair<std::string, std::string>> &Intervals() {
	static const std::map<std::string, std::pair<std::string, std::string>> names = {
	    {"days", {"to_days", "BIGINT"}},         {"hours", {"to_hours", "BIGINT"}},
	    {"minutes", {"to_minutes", "BIGINT"}},   {"seconds", {"to_seconds", "DOUBLE"}},
	    {"weeks", {"to_weeks", "BIGINT"}},       {"months", {"to_months", "BIGINT"}},
	    {"years", {"to_years", "BIGINT"}},       {"milliseconds", {"to_milliseconds", "DOUBLE"}},
	    {"microseconds", {"to_microseconds", "BIGINT"}}};
	return names;
}

// Calls whose value is a list, for cardinality(): DuckDB's cardinality takes maps only.
const std::set<std::string> &ListValued() {
	// Matched against the name on the argument's node, before any renaming, so the list holds
	// regex_findall and not DuckDB's regexp_extract_all.
	static const std::set<std::string> names = {
	    "list_value", "list_append", "list_prepend", "list_concat",   "list_slice",
	    "list_sort",  "list_distinct", "list_filter", "list_reverse", "list_transform",
	    "split",      "regexp_split_to_array", "regex_findall", "map_keys", "map_values",
	    "map_entries", "json_keys", "enum_range"};
	return names;
}

const std::set<std::string> &DateParts() {
	// Lower case, as the caller lowers the text before it looks here: 'Month' is found as month.
	static const std::set<std::string> parts = {
	    "millennium", "millennia", "century",     "centuries",    "decade",  "decades", "year",
	    "years",      "quarter",   "quarters",    "month",        "months",  "week",    "weeks",
	    "day",        "days",      "hour",        "hours",        "minute",  "minutes", "second",
	    "seconds",    "millisecond", "milliseconds", "microsecond", "microseconds", "isoyear", "dow",
	    "isodow",     "doy",       "epoch"};
	return parts;
}

// Known type words, written in upper case; any other single name is a user type.
const std::set<std::string> &TypeWords() {
	static const std::set<std::string> words = {
	    "BOOLEAN",   "BOOL",      "LOGICAL",  "TINYINT",   "INT1",      "SMALLINT",  "INT2",     "SHORT",
	    "INTEGER",   "INT4",      "INT",      "SIGNED",    "BIGINT",    "INT8",      "LONG",     "HUGEINT",
	    "UHUGEINT",  "UTINYINT",  "USMALLINT", "UINTEGER", "UBIGINT",   "FLOAT",     "FLOAT4",   "REAL",
	    "DOUBLE",    "FLOAT8",    "PRECISION", "DECIMAL",  "NUMERIC",   "VARCHAR",   "CHAR",     "BPCHAR",
	    "TEXT",      "STRING",    "BLOB",     "BYTEA",     "BINARY",    "VARBINARY", "DATE",     "TIME",
	    "TIMESTAMP", "DATETIME",  "TIMESTAMPTZ", "TIMETZ", "TIMESTAMP_S", "TIMESTAMP_MS", "TIMESTAMP_NS",
	    "INTERVAL",  "UUID",      "JSON",     "BIT",       "BITSTRING", "VARINT",    "BIGNUM",   "WITH",
	    "ZONE"};
	return words;
}

// The cast to unsigned char matters: toupper is undefined for the negative values a plain char can
// hold. Lower does the same.
std::string Upper(std::string s) {
	for (auto &c : s) {
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	return s;
}

std::string Lower(std::string s) {
	for (auto &c : s) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return s;
}

// The classified constant of an argument, or nullopt-like `false` when it is no constant.
bool ConstantOf(const AstNode &node, sql::Constant &out) {
	// A constant node that carries a name does not count as a constant here, whatever its value.
	if (!node.Is(NodeCode::CONSTANT) || !node.name.empty()) {
		return false;
	}
	try {
		// Text that ClassifyConstant refuses is reported as "no constant", so the caller can word
		// the refusal for its own argument.
		out = sql::ClassifyConstant(node.value);
	} catch (const std::invalid_argument &) {
		return false;
	}
	return true;
}

// The decoded text of a quoted text constant; refuses anything else.
std::string TextArgument(const AstNode &node, const std::string &function, const std::string &what) {
	sql::Constant constant;
	if (!ConstantOf(node, constant) || constant.kind != sql::ConstantKind::STRING) {
		Fail(node, "the " + what + " of " + function + " must be a quoted text constant");
	}
	return constant.text;
}

std::string JoinArgs(const std::vector<std::string> &args) {
	std::string out;
	for (auto &arg : args) {
		out += (out.empty() ? "" : ", ") + arg;
	}
	return out;
}

// Refuses the call unless it has exactly `count` arguments. The rules call it before they read
// children by index, so Child(0) and a[2] exist by then.
void NeedArgs(const AstNode &node, size_t count, const std::string &shape) {
	if (node.ChildCount() != count) {
		Fail(node, node.name + " takes " + shape);
	}
}

// Reads a non-negative integer constant of at most three characters. The length limit keeps stoul
// in range: 38 passes, while 1000 and -1 are refused. Whether the number suits a decimal is left
// to DecimalType.
unsigned SmallNumber(const AstNode &node, const std::string &function, const std::string &what) {
	sql::Constant constant;
	if (!ConstantOf(node, constant) || constant.kind != sql::ConstantKind::INTEGER || constant.text.size() > 3 ||
	    constant.text[0] == '-') {
		Fail(node, "the " + what + " of " + function + " must be a whole number constant such as 10");
	}
	return static_cast<unsigned>(std::stoul(constant.text));
}

// Checks the pair and writes the type: 10 and 2 give DECIMAL(10, 2), while 2 and 3 are refused
// because the scale exceeds the precision. It has no node to point at, so it throws
// invalid_argument and the callers add the place.
std::string DecimalType(unsigned precision, unsigned scale) {
	if (precision < 1 || precision > 38 || scale > precision) {
		throw std::invalid_argument("DECIMAL(" + std::to_string(precision) + ", " + std::to_string(scale) +
		                            ") is not a decimal type: the precision is 1 to 38 and the scale 0 to the "
		                            "precision");
	}
	return "DECIMAL(" + std::to_string(precision) + ", " + std::to_string(scale) + ")";
}

// Letters-only upper-case text bound to a lambda parameter, then coded.
std::string SoundexSql(const std::string &arg) {
	// The cleaned text is needed several times, so it is bound to a lambda parameter and the
	// argument's own SQL is written once. Traced for Robert: ROBERT is coded 601063, the part
	// after the first code is 01063, without zeros 163, and behind the first letter R163.
	const std::string s = "__sovra_s";
	// H and W go before the coding, so equal codes on both sides of them become neighbours and
	// collapse. Vowels are coded 0 and stay until the runs are collapsed, so they keep equal codes
	// apart. The first letter is exempt from the removal and is coded too, so a second letter with
	// its code merges into it: PFISTER gives P236.
	std::string codes = "translate(left(" + s + ", 1) || regexp_replace(substr(" + s +
	                    ", 2), '[HW]', '', 'g'), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', '01230120022455012623010202')";
	// One nested regexp_replace per digit turns a run such as 22 into 2. Zeros need no such step,
	// as they are removed afterwards.
	for (char digit = '1'; digit <= '6'; digit++) {
		std::string d(1, digit);
		codes = "regexp_replace(" + codes + ", '" + d + "+', '" + d + "', 'g')";
	}
	// The one-element list exists only to give list_transform a value to bind, and [1] takes the
	// result out again. Text without a letter A to Z gives '' rather than 000; short codes are
	// padded with zeros to four characters.
	return "(list_transform([upper(regexp_replace(CAST(" + arg + " AS VARCHAR), '[^A-Za-z]', '', 'g'))], lambda " +
	       s + ": CASE WHEN " + s + " = '' THEN '' ELSE left(left(" + s + ", 1) || replace(substr(" + codes +
	       ", 2), '0', '') || '000', 4) END))[1]";
}

// Named-argument calls: alternating name constants and values.
std::string NamedFields(const AstNode &node, const ArgCompiler &compile_arg) {
	// Children 0, 2, 4 are names and 1, 3, 5 their values. The names must be text constants
	// because they become part of the SQL; only the values go through `compile_arg`.
	const std::string &name = node.name;
	if (node.ChildCount() % 2 != 0) {
		Fail(node, name + " takes alternating field names and values");
	}
	if (name == "union_value" && node.ChildCount() != 2) {
		Fail(node, "union_value takes exactly one member name and its value");
	}
	std::string fields;
	for (size_t i = 0; i < node.ChildCount(); i += 2) {
		std::string field = TextArgument(node.Child(i), name, "field name");
		// An empty key is allowed in json_object, where it is plain text. In the other two calls
		// the name becomes an identifier.
		if (field.empty() && name != "json_object") {
			Fail(node.Child(i), "a field name of " + name + " is empty; give every field a name");
		}
		std::string value = compile_arg(node.Child(i + 1));
		// json_object takes its keys as ordinary text arguments, 'a', 1, while struct_pack and
		// union_value take named arguments, a := 1.
		if (name == "json_object") {
			fields += (fields.empty() ? "" : ", ") + sql::Literal(field) + ", " + value;
		} else {
			fields += (fields.empty() ? "" : ", ") + sql::Ident(field) + " := " + value;
		}
	}
	return name + "(" + fields + ")";
}

// ---- lambda text --------------------------------------------------------------

struct Token {
	// For TEXT, `text` holds the content without its outer quotes and with doubled quotes undone,
	// so it must be quoted again before it goes into SQL.
	enum Kind { NAME, NUMBER, TEXT, SYMBOL } kind;
	std::string text;
};

// Cuts a lambda's source into tokens and drops the blanks between them. It throws invalid_argument
// on a character it does not know; whether the tokens form a lambda is for NormaliseLambda to
// decide.
std::vector<Token> Tokenise(const std::string &src) {
	std::vector<Token> out;
	size_t i = 0;
	auto fail = [&](const std::string &what) {
		throw std::invalid_argument("the lambda \"" + src + "\" " + what);
	};
	while (i < src.size()) {
		unsigned char c = static_cast<unsigned char>(src[i]);
		if (std::isspace(c)) {
			i++;
		} else if (std::isalpha(c) || c == '_') {
			size_t j = i;
			while (j < src.size() && (std::isalnum(static_cast<unsigned char>(src[j])) || src[j] == '_')) {
				j++;
			}
			out.push_back({Token::NAME, src.substr(i, j - i)});
			// A leading dot starts a number only when a digit follows, so .5 is one number while
			// the dot in x.name stays a symbol.
			i = j;
		} else if (std::isdigit(c) || (c == '.' && i + 1 < src.size() && std::isdigit((unsigned char)src[i + 1]))) {
			size_t j = i;
			while (j < src.size() && (std::isdigit((unsigned char)src[j]) || src[j] == '.')) {
				j++;
			}
			// The exponent's sign belongs to the number: 1.5e-3 is one token, not a subtraction.
			if (j < src.size() && (src[j] == 'e' || src[j] == 'E')) {
				j++;
				if (j < src.size() && (src[j] == '+' || src[j] == '-')) {
					j++;
				}
				while (j < src.size() && std::isdigit((unsigned char)src[j])) {
					j++;
				}
			}
			std::string number = src.substr(i, j - i);
			// The loop above takes any mix of digits and dots, so 1.2.3 arrives here whole and is
			// refused.
			if (std::count(number.begin(), number.end(), '.') > 1) {
				fail("holds the malformed number " + number);
			}
			out.push_back({Token::NUMBER, number});
			i = j;
		} else if (c == '\'') {
			std::string text;
			size_t j = i + 1;
			// A doubled quote stands for one quote and does not end the text: 'it''s' yields it's.
			// Running out of source before the closing quote is refused.
			for (;; j++) {
				if (j >= src.size()) {
					fail("has an unterminated quoted text");
				}
				if (src[j] == '\'') {
					if (j + 1 < src.size() && src[j + 1] == '\'') {
						text += '\'';
						j++;
						continue;
					}
					break;
				}
				text += src[j];
			}
			out.push_back({Token::TEXT, text});
			i = j + 1;
		} else {
			// Tried ahead of the single characters, so that -> is one arrow and not a minus
			// followed by a greater-than sign.
			static const char *two[] = {"->", "<=", ">=", "<>", "!=", "==", "||", "//"};
			std::string symbol(1, static_cast<char>(c));
			for (auto pair : two) {
				if (src.compare(i, 2, pair) == 0) {
					symbol = pair;
				}
			}
			static const std::string singles = "+-*/%<>=(),[].:|&^~!";
			if (c >= 0x80) {
				// A character of several bytes: quoted whole, never cut.
				std::string character = sql::Utf8CharacterAt(src, i);
				// A character listed here gets its ASCII spelling suggested in the message. The
				// lambda is refused either way, since `fail` throws.
				static const std::map<std::string, std::string> instead = {
				    {"\xE2\x89\xA5", ">="}, {"\xE2\x89\xA4", "<="}, {"\xE2\x89\xA0", "!="},
				    {"\xE2\x88\x92", "-"}, {"\xC3\x97", "*"}, {"\xC3\xB7", "/"}};
				auto found = instead.find(character);
				fail("holds the character '" + character + "', which a lambda body cannot use" +
				     (found != instead.end() ? "; write " + found->second + " instead" : std::string()));
			}
			// Symbols are admitted by list, so a semicolon, a double quote or a brace ends here
			// with a refusal.
			if (symbol.size() == 1 && singles.find(static_cast<char>(c)) == std::string::npos) {
				fail("holds the character '" + symbol + "', which a lambda body cannot use");
			}
			out.push_back({Token::SYMBOL, symbol});
			i += symbol.size();
		}
	}
	return out;
}

} // namespace

// Rebuilds a type text from recognised pieces in a fixed order: words, sizes in parentheses, array
// suffixes. Whatever does not fit is refused by invalid_argument. For example, 'numeric(10,2)[]'
// passes as NUMERIC, then DECIMAL(10, 2), and returns DECIMAL(10, 2)[].
std::string NormaliseTypeText(const std::string &text) {
	auto refuse = [&](const std::string &why) -> std::string {
		throw std::invalid_argument("the type \"" + text + "\" is not a type name (" + why +
		                            "); write e.g. 'INTEGER', 'DECIMAL(10, 2)' or 'VARCHAR[]'");
	};
	if (text.empty() || text.size() > 200) {
		return refuse("empty or too long");
	}
	size_t i = 0;
	auto skip_blanks = [&] {
		while (i < text.size() && text[i] == ' ') {
			i++;
		}
	};
	// Collects all leading words before judging them, because a type may have several, as in
	// TIMESTAMP WITH TIME ZONE. Only the space separates words; a tab stops the scan and is
	// refused at the end.
	std::vector<std::string> words;
	skip_blanks();
	while (i < text.size() && (std::isalpha((unsigned char)text[i]) || text[i] == '_')) {
		size_t j = i;
		while (j < text.size() && (std::isalnum((unsigned char)text[j]) || text[j] == '_')) {
			j++;
		}
		words.push_back(text.substr(i, j - i));
		i = j;
		skip_blanks();
	}
	if (words.empty()) {
		return refuse("it does not start with a type word");
	}
	std::string out;
	bool known = true;
	// One unknown word makes the whole text unknown: INTEGER foo is refused, while foo alone is
	// taken as a user type.
	for (auto &word : words) {
		known = known && TypeWords().count(Upper(word));
	}
	if (known) {
		for (auto &word : words) {
			out += (out.empty() ? "" : " ") + Upper(word);
		}
		// Words that only complete a longer name are no type alone, nor in another order.
		static const std::set<std::string> phrases = {"DOUBLE PRECISION", "TIMESTAMP WITH TIME ZONE",
		                                              "TIME WITH TIME ZONE"};
		static const std::set<std::string> parts = {"WITH", "ZONE", "PRECISION"};
		if (words.size() == 1 && parts.count(out)) {
			return refuse("\"" + words[0] + "\" is part of a longer type name, such as TIMESTAMP WITH TIME ZONE");
		}
		// Several known words in a row are not enough; the phrase itself must be listed. DOUBLE
		// PRECISION passes and INTEGER DATE does not.
		if (words.size() > 1 && !phrases.count(out)) {
			return refuse("\"" + out + "\" is no known type");
		}
	} else if (words.size() == 1) {
		out = sql::Ident(words[0]); // a user-defined type such as an enum
	} else {
		return refuse("\"" + words[0] + " " + words[1] + "\" is no known type");
	}
	if (i < text.size() && text[i] == '(') {
		std::vector<unsigned> sizes;
		i++;
		for (;;) {
			skip_blanks();
			size_t j = i;
			while (j < text.size() && std::isdigit((unsigned char)text[j])) {
				j++;
			}
			// At least one and at most four digits, which keeps stoul in range and refuses empty
			// sizes such as () and (10,).
			if (j == i || j - i > 4) {
				return refuse("a size is a whole number");
			}
			sizes.push_back(static_cast<unsigned>(std::stoul(text.substr(i, j - i))));
			i = j;
			skip_blanks();
			if (i < text.size() && text[i] == ',') {
				i++;
				continue;
			}
			if (i < text.size() && text[i] == ')') {
				i++;
				break;
			}
			return refuse("the sizes are numbers separated by commas inside parentheses");
		}
		std::string base = Upper(words[0]);
		if (base == "DECIMAL" || base == "NUMERIC") {
			if (sizes.size() > 2) {
				return refuse("a decimal takes a precision and a scale");
			}
			// Replaces the word instead of appending to it, so NUMERIC comes out as DECIMAL. A
			// single size means scale 0: DECIMAL(10) becomes DECIMAL(10, 0).
			out = DecimalType(sizes[0], sizes.size() > 1 ? sizes[1] : 0);
		} else if ((base == "VARCHAR" || base == "CHAR" || base == "BPCHAR") && sizes.size() == 1 && known) {
			out += "(" + std::to_string(sizes[0]) + ")";
		} else {
			return refuse("only DECIMAL, NUMERIC and VARCHAR take sizes");
		}
		skip_blanks();
	}
	// Suffixes may repeat, as in INTEGER[][3]. The count j - i includes the opening bracket, so
	// the limit of 6 allows five digits.
	while (i < text.size() && text[i] == '[') {
		size_t j = i + 1;
		while (j < text.size() && std::isdigit((unsigned char)text[j])) {
			j++;
		}
		if (j >= text.size() || text[j] != ']' || j - i > 6) {
			return refuse("an array suffix is [] or [<size>]");
		}
		out += text.substr(i, j - i + 1);
		i = j + 1;
		skip_blanks();
	}
	// Everything must have been consumed. Without this test, text after a valid type would be
	// dropped silently.
	if (i != text.size()) {
		return refuse("unexpected \"" + text.substr(i) + "\"");
	}
	return out;
}

// Rewrites a lambda text as DuckDB's `lambda a, b: body` from its tokens, with `arity` parameters.
// The accepted heads are x ->, (acc, x) -> and lambda acc, x:. For example, "x -> x > 0 and x < 5"
// becomes lambda __sovra_l0: __sovra_l0 > 0 AND __sovra_l0 < 5.
std::string NormaliseLambda(const std::string &text, size_t arity) {
	auto fail = [&](const std::string &what) -> std::string {
		throw std::invalid_argument("the lambda \"" + text + "\" " + what +
		                            "; write it as \"x -> <expression over x>\"" +
		                            (arity == 2 ? std::string(" or \"(acc, x) -> <expression>\"") : std::string()));
	};
	std::vector<Token> tokens = Tokenise(text);
	size_t i = 0;
	std::vector<std::string> params;
	auto is_symbol = [&](size_t at, const char *s) {
		return at < tokens.size() && tokens[at].kind == Token::SYMBOL && tokens[at].text == s;
	};
	// A first word `lambda` selects the form that ends its parameters with a colon; otherwise the
	// arrow is required.
	bool python_form = !tokens.empty() && tokens[0].kind == Token::NAME && tokens[0].text == "lambda";
	if (python_form) {
		i = 1;
	}
	bool parenthesised = !python_form && is_symbol(0, "(");
	if (parenthesised) {
		i = 1;
	}
	// A comma must be followed by another name, so an empty list and a trailing comma are both
	// refused here.
	for (;;) {
		if (i >= tokens.size() || tokens[i].kind != Token::NAME || !sql::IsPlainName(tokens[i].text)) {
			return fail("does not start with its parameter names");
		}
		params.push_back(tokens[i].text);
		i++;
		if (is_symbol(i, ",")) {
			i++;
			continue;
		}
		break;
	}
	if (parenthesised) {
		if (!is_symbol(i, ")")) {
			return fail("does not close its parameter list");
		}
		i++;
	}
	if (!(python_form ? is_symbol(i, ":") : is_symbol(i, "->"))) {
		return fail(python_form ? "lacks the ':' after its parameters" : "lacks the '->' after its parameters");
	}
	i++;
	// Checked before the body is read, so a list_reduce lambda with one parameter is told about
	// the count and not about a name in its body.
	if (params.size() != arity) {
		return fail("takes " + std::to_string(params.size()) + " parameter(s) where " + std::to_string(arity) +
		            " are needed");
	}
	// Parameters are renamed by position, so the output does not depend on the names chosen: (acc,
	// x) become __sovra_l0 and __sovra_l1. A repeated name is refused, since both positions would
	// share one entry of the map.
	std::map<std::string, std::string> renamed;
	std::string head;
	for (size_t p = 0; p < params.size(); p++) {
		if (renamed.count(params[p])) {
			return fail("names the parameter " + params[p] + " twice");
		}
		renamed[params[p]] = "__sovra_l" + std::to_string(p);
		head += (p ? ", " : "") + renamed[params[p]];
	}
	static const std::set<std::string> keywords = {"AND",  "OR",   "NOT",  "IS",   "NULL", "TRUE",    "FALSE",
	                                               "LIKE", "ILIKE", "IN",  "CASE", "WHEN", "THEN",    "ELSE",
	                                               "END",  "BETWEEN"};
	std::string body;
	int depth = 0;
	if (i >= tokens.size()) {
		return fail("has no body");
	}
	// Every token is written anew, and a name must earn its place as a parameter, a field after a
	// dot, a called function or a keyword. Any other name is refused, so a body cannot read a
	// column of the query around it.
	for (; i < tokens.size(); i++) {
		const Token &t = tokens[i];
		std::string piece;
		if (t.kind == Token::NUMBER) {
			piece = t.text;
		} else if (t.kind == Token::TEXT) {
			piece = sql::Literal(t.text);
		} else if (t.kind == Token::SYMBOL) {
			if (t.text == "(" || t.text == "[") {
				depth++;
			} else if (t.text == ")" || t.text == "]") {
				// Refused as soon as the depth turns negative, because a final count of zero would
				// also accept ")(".
				if (--depth < 0) {
					return fail("closes a bracket it did not open");
				}
			} else if (t.text == "->" || t.text == ":" || t.text == "//") {
				// An arrow or a colon inside the body would start another lambda, a slice or a ::
				// cast, none of which is supported here.
				return fail("holds '" + t.text + "' inside its body");
			}
			// Both spellings of equality are accepted, and SQL's single sign is written.
			piece = t.text == "==" ? "=" : t.text;
		} else if (renamed.count(t.text)) {
			piece = renamed[t.text];
		} else if (i > 0 && tokens[i - 1].kind == Token::SYMBOL && tokens[i - 1].text == ".") {
			piece = sql::Ident(t.text); // a struct field
		} else if (is_symbol(i + 1, "(")) {
			// Compared in lower case, so SOVRA_x is refused just like sovra_x.
			if (Lower(t.text).compare(0, 5, "sovra") == 0) {
				return fail("calls " + t.text + ", which a lambda body cannot call");
			}
			piece = sql::Ident(Lower(t.text));
		} else if (keywords.count(Upper(t.text))) {
			piece = Upper(t.text);
		} else {
			return fail("uses the name " + t.text + ", which is not one of its parameters");
		}
		// The blank between pieces also keeps symbols apart: two minus signs in the source come
		// out as "- -", which does not start an SQL comment.
		body += (body.empty() ? "" : " ") + piece;
	}
	if (depth != 0) {
		return fail("leaves a bracket open");
	}
	return "lambda " + head + ": " + body;
}

namespace {

// Each argument of the call, compiled in order.
std::vector<std::string> CompiledArgs(const AstNode &node, const ArgCompiler &compile_arg) {
	std::vector<std::string> out;
	for (auto &child : node.children) {
		out.push_back(compile_arg(*child));
	}
	return out;
}

// The calls written by a shape of their own (bounds, distances, patterns, date parts, paths, lambdas).
bool CompileShapedCall(const AstNode &node, const ArgCompiler &compile_arg, std::string &sql, CallForm &form) {
	const std::string &name = node.name;
	// A lambda rather than a ready vector, so that the number of arguments is checked before any
	// of them is compiled.
	auto args = [&]() { return CompiledArgs(node, compile_arg); };
	if (name == "clip") {
		NeedArgs(node, 3, "a value, a lower and an upper bound");
		auto a = args();
		// NULL stays NULL (greatest and least would skip it and answer a bound).
		sql = "(CASE WHEN " + a[0] + " < " + a[1] + " THEN " + a[1] + " WHEN " + a[0] + " > " + a[2] + " THEN " + a[2] +
		      " ELSE " + a[0] + " END)";
		return true;
	}
	// The tolerance is absolute and optional: isclose(1.0, 1.05, 0.1) compares 0.05 with 0.1 and
	// holds. Without a third argument the limit is 1e-09.
	if (name == "isclose") {
		if (node.ChildCount() != 2 && node.ChildCount() != 3) {
			Fail(node, "isclose takes two values and a tolerance");
		}
		auto a = args();
		sql = "(abs(" + a[0] + " - " + a[1] + ") <= " + (a.size() > 2 ? a[2] : std::string("1e-09")) + ")";
		return true;
	}
	if (name == "haversine") {
		NeedArgs(node, 4, "two latitude and longitude pairs");
		auto a = args();
		// The arguments come as latitude, longitude, latitude, longitude in degrees, so a[0] and
		// a[2] are the latitudes. The result has the unit of the factor 6371.0, and two equal
		// points give 0.
		sql = "(2 * 6371.0 * asin(sqrt(pow(sin(radians(" + a[2] + " - " + a[0] + ") / 2), 2) + cos(radians(" + a[0] +
		      ")) * cos(radians(" + a[2] + ")) * pow(sin(radians(" + a[3] + " - " + a[1] + ") / 2), 2))))";
		return true;
	}
	if (name == "regex_match") {
		NeedArgs(node, 2, "a value and a pattern");
		auto a = args();
		sql = "regexp_matches(" + a[0] + ", " + a[1] + ")";
		form = {CallForm::Shape::FUNCTION, "regexp_matches"};
		return true;
	}
	if (name == "regex_match_anchored") {
		NeedArgs(node, 2, "a value and a pattern");
		auto a = args();
		// The group makes the anchor cover the whole pattern: for a|b, a bare ^a|b would let b
		// match anywhere. Only the start is anchored, so ab matches abc. The pattern is joined in
		// SQL, so it need not be a constant.
		sql = "regexp_matches(" + a[0] + ", '^(?:' || " + a[1] + " || ')')";
		return true;
	}
	if (name == "regex_sub") {
		NeedArgs(node, 3, "a value, a pattern and a replacement");
		// The 'g' option replaces every match; without it DuckDB's regexp_replace stops after the
		// first.
		sql = "regexp_replace(" + JoinArgs(args()) + ", 'g')";
		return true;
	}
	if (name == "soundex") {
		NeedArgs(node, 1, "one text");
		sql = SoundexSql(compile_arg(node.Child(0)));
		return true;
	}
	if (name == "date_trunc" || name == "date_diff") {
		NeedArgs(node, name == "date_trunc" ? 2 : 3,
		         name == "date_trunc" ? "a part such as 'month' and a date" : "a part such as 'day', a start and an end");
		// The part has to be a constant because it is checked now, against DateParts, and written
		// as a literal. The remaining arguments may be any expression.
		std::string part = Lower(TextArgument(node.Child(0), name, "part"));
		if (!DateParts().count(part)) {
			Fail(node.Child(0), "\"" + part + "\" is not a date part of " + name +
			                        "; write one of year, quarter, month, week, day, hour, minute, second, "
			                        "millisecond, microsecond, decade, century, millennium");
		}
		std::string out = name + "(" + sql::Literal(part);
		for (size_t i = 1; i < node.ChildCount(); i++) {
			out += ", " + compile_arg(node.Child(i));
		}
		sql = out + ")";
		return true;
	}
	if (name == "json_extract" || name == "json_extract_string" || name == "struct_extract" ||
	    name == "union_extract") {
		NeedArgs(node, 2, name == "union_extract" ? "a union and a member name"
		                                          : (name == "struct_extract" ? "a struct and a field name"
		                                                                      : "a JSON value and a path"));
		sql::Constant key;
		bool json = name.compare(0, 4, "json") == 0;
		// What may serve as a key depends on the call: quoted text for all four, a parameter for
		// the two JSON calls, and an integer for struct_extract.
		bool ok = ConstantOf(node.Child(1), key) &&
		          (key.kind == sql::ConstantKind::STRING || (json && key.kind == sql::ConstantKind::PARAMETER) ||
		           (name == "struct_extract" && key.kind == sql::ConstantKind::INTEGER));
		if (!ok) {
			Fail(node.Child(1), std::string("the ") + (json ? "path" : "name") + " of " + name +
			                        " must be a quoted text constant" + (json ? " such as '$.a.b'" : ""));
		}
		// Only text can be tested for emptiness here; a parameter's value is not known when the
		// call is compiled.
		if (key.kind == sql::ConstantKind::STRING && key.text.empty()) {
			Fail(node.Child(1), std::string("the ") + (json ? "path" : "name") + " of " + name + " is empty");
		}
		sql = name + "(" + compile_arg(node.Child(0)) + ", " + key.sql + ")";
		form = {CallForm::Shape::FUNCTION, name};  // the key as the constant's own SQL
		return true;
	}
	if (name == "list_filter" || name == "list_transform" || name == "list_reduce") {
		NeedArgs(node, 2, "a list and a lambda text such as 'x -> x > 0'");
		std::string lambda;
		try {
			// The lambda is read from a text constant and not by `compile_arg`. list_reduce needs
			// two parameters, the other two calls one. NormaliseLambda knows no node, so its
			// exception is caught and raised again at this argument.
			lambda = NormaliseLambda(TextArgument(node.Child(1), name, "lambda"), name == "list_reduce" ? 2 : 1);
		} catch (const std::invalid_argument &e) {
			Fail(node.Child(1), std::string(e.what()) + " (in " + name + ")");
		}
		sql = name + "(" + compile_arg(node.Child(0)) + ", " + lambda + ")";
		return true;
	}
	if (name == "cardinality") {
		NeedArgs(node, 1, "one map or list");
		const AstNode &arg = node.Child(0);
		// Decided from the argument's node alone: a list node or a call named in ListValued is
		// measured by len, and everything else goes to cardinality.
		bool list = arg.Is(NodeCode::LIST) || (arg.Is(NodeCode::FUNCTION_CALL) && ListValued().count(arg.name));
		sql = std::string(list ? "len(" : "cardinality(") + compile_arg(arg) + ")";
		form = {CallForm::Shape::FUNCTION, list ? "len" : "cardinality"};
		return true;
	}
	return false;
}

} // namespace

// Tells by name alone whether the SQL written for a call holds a lambda. soundex belongs here
// because SoundexSql binds its text through one. Keep the names in step with CompileShapedCall.
bool WritesLambda(const std::string &name) {
	return name == "soundex" || name == "list_filter" || name == "list_transform" || name == "list_reduce";
}

std::string PrintCallForm(const CallForm &form) {
	switch (form.shape) {
	case CallForm::Shape::FUNCTION:
		return "function " + form.name + " on its arguments";
	case CallForm::Shape::OPERATOR:
		return "operator " + form.name;
	default:
		return "other";
	}
}

// Writes the SQL of one scalar call into `sql` and returns true, or returns false when no rule
// knows the name. The tables are consulted first, then the single names, then CompileShapedCall. A
// call that breaks its rule is refused through Fail instead of returning false.
bool CompileScalarCall(const AstNode &node, const ArgCompiler &compile_arg, std::string &sql, CallForm *form) {
	const std::string &name = node.name;
	auto args = [&]() { return CompiledArgs(node, compile_arg); };
	// Stands in when the caller passes no `form`, so the rules below can assign the shape without
	// a null test. The reset clears what an earlier call left in a reused form.
	CallForm unasked;
	CallForm &shape = form ? *form : unasked;
	shape = CallForm();

	auto renamed = Renamed().find(name);
	if (renamed != Renamed().end()) {
		// How many values each takes: DuckDB's parser would otherwise answer for a call written here.
		static const std::map<std::string, std::pair<size_t, size_t>> counts = {
		    {"log", {1, 1}},           {"startswith", {2, 2}},     {"endswith", {2, 2}},
		    {"strip", {1, 2}},         {"maximum", {1, 64}},       {"minimum", {1, 64}},
		    {"urand", {0, 0}},         {"regex_search", {2, 3}},   {"regex_fullmatch", {2, 3}},
		    {"regex_findall", {2, 3}}, {"bitwise_xor", {2, 2}},
		};
		// The bounds are inclusive: strip allows 1 to 2, so three arguments give "strip takes 1 or
		// 2 value(s), not 3".
		auto count = counts.find(name);
		if (count != counts.end() &&
		    (node.ChildCount() < count->second.first || node.ChildCount() > count->second.second)) {
			const auto &range = count->second;
			std::string shape = range.first == range.second ? std::to_string(range.first)
			                    : range.second == 64        ? "at least " + std::to_string(range.first)
			                                                : std::to_string(range.first) + " or " + std::to_string(range.second);
			Fail(node, name + " takes " + shape + " value(s), not " + std::to_string(node.ChildCount()));
		}
		sql = renamed->second + "(" + JoinArgs(args()) + ")";
		shape = {CallForm::Shape::FUNCTION, renamed->second};
		return true;
	}
	auto op = BinaryOperators().find(name);
	if (op != BinaryOperators().end()) {
		NeedArgs(node, 2, "two values");
		auto a = args();
		// The outer parentheses keep the operation whole when it lands inside a larger expression:
		// modulo(a, b) becomes (a % b).
		sql = "(" + a[0] + " " + op->second + " " + a[1] + ")";
		shape = {CallForm::Shape::OPERATOR, op->second};
		return true;
	}
	auto cast = Casts().find(name);
	if (cast != Casts().end()) {
		NeedArgs(node, 1, "one value");
		// `shape` stays reset for casts, as the SQL is neither a plain function call nor a binary
		// operator on the arguments.
		sql = std::string(cast->second.try_cast ? "TRY_CAST(" : "CAST(") + compile_arg(node.Child(0)) + " AS " +
		      cast->second.type + ")";
		return true;
	}
	auto interval = Intervals().find(name);
	if (interval != Intervals().end()) {
		NeedArgs(node, 1, "one number");
		// The inner cast fixes the type that the interval function receives: hours(n) becomes
		// to_hours(CAST(n AS BIGINT)).
		sql = interval->second.first + "(CAST(" + compile_arg(node.Child(0)) + " AS " + interval->second.second + "))";
		return true;
	}
	if (name == "current_date" || name == "current_time") {
		NeedArgs(node, 0, "no arguments");
		// current_time is a TIME WITH TIME ZONE; the plain time reads back without a time-zone library.
		sql = name == "current_date" ? name : "CAST(current_time AS TIME)";
		return true;
	}
	if (name == "factorial" || name == "chr") {
		// DuckDB takes INTEGER here, while integer properties are BIGINT columns.
		NeedArgs(node, 1, "one whole number");
		sql = name + "(CAST(" + compile_arg(node.Child(0)) + " AS INTEGER))";
		return true;
	}
	if (name == "bitwise_not") {
		NeedArgs(node, 1, "one value");
		sql = "(~" + compile_arg(node.Child(0)) + ")";
		return true;
	}
	if (name == "cast" || name == "try_cast") {
		NeedArgs(node, 2, "a value and a type text such as 'INTEGER'");
		std::string type;
		try {
			// The type text is rebuilt before it goes into the SQL, so cast(x, 'varchar(20)')
			// writes CAST(x AS VARCHAR(20)). A refusal points at the type argument.
			type = NormaliseTypeText(TextArgument(node.Child(1), name, "type"));
		} catch (const std::invalid_argument &e) {
			Fail(node.Child(1), std::string(e.what()) + " in " + name);
		}
		sql = std::string(name == "cast" ? "CAST(" : "TRY_CAST(") + compile_arg(node.Child(0)) + " AS " + type + ")";
		return true;
	}
	if (name == "decimal" || name == "parse_decimal") {
		NeedArgs(node, 3, "a value, a precision and a scale");
		std::string type;
		try {
			// Precision and scale must be constants, since they are part of the type's name:
			// decimal(x, 10, 2) writes CAST(x AS DECIMAL(10, 2)). parse_decimal differs only in
			// giving NULL where the cast fails.
			type = DecimalType(SmallNumber(node.Child(1), name, "precision"), SmallNumber(node.Child(2), name, "scale"));
		} catch (const std::invalid_argument &e) {
			Fail(node, std::string(e.what()) + " in " + name);
		}
		sql = std::string(name == "decimal" ? "CAST(" : "TRY_CAST(") + compile_arg(node.Child(0)) + " AS " + type + ")";
		return true;
	}
	if (name == "raw_source") {
		// Trusted author text, spliced as it stands.
		NeedArgs(node, 1, "one SQL text constant");
		// The constant's decoded text becomes SQL itself, not a literal, and the parentheses make
		// it a single operand.
		sql = "(" + TextArgument(node.Child(0), name, "source") + ")";
		return true;
	}
	if (name == "decode") {
		NeedArgs(node, 2, "a blob and the encoding 'utf-8'");
		std::string encoding = Lower(TextArgument(node.Child(1), name, "encoding"));
		// The encoding is checked and then dropped, because DuckDB's decode takes only the blob.
		if (encoding != "utf-8" && encoding != "utf8") {
			Fail(node.Child(1), "decode reads UTF-8 only, not \"" + encoding + "\"; leave the encoding out");
		}
		sql = "decode(" + compile_arg(node.Child(0)) + ")";
		return true;
	}
	if (name == "struct_pack" || name == "json_object" || name == "union_value") {
		sql = NamedFields(node, compile_arg);
		return true;
	}
	// The last resort, so its false is also the answer of this function: the name has no rule
	// here.
	return CompileShapedCall(node, compile_arg, sql, shape);
}

} // namespace functions
} // namespace sovra

/*
 * Turns the texts of a graph call into checked values and builds SQL from query parts. Settings go
 * through ReadSettings first, which checks keys and flags; ReadGraphSettings and ReadRequest then
 * pick typed values out of its map. ReadJoinQuery, with OutsideQuotes and NamePart, takes an edge
 * query apart, and EdgeChangeSql writes it again with changed tables replaced by relations such as
 * DeltaRelation builds. Bad settings throw GraphError, while a query or row text of another form
 * gives false or an empty optional, so a caller can fall back.
 */
#include "graph_call_text.hpp"

#include "graph_algorithms.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>

namespace sovra {
namespace graph {

namespace {

constexpr const char *FUNCTION = "sovra_graph_algorithm";

} // namespace

// Splits at each ";" and then at the first "=" of a part, so a value may itself hold "=". A
// repeated key keeps its last value. Empty text skips the loop and then fails because "directed"
// is missing.
std::map<std::string, std::string> ReadSettings(const std::string &text) {
	std::map<std::string, std::string> settings;
	size_t at = 0;
	while (at <= text.size() && !text.empty()) {
		size_t end = text.find(';', at);
		std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
		size_t eq = part.find('=');
		// A trailing ";" ends up here too: "full=0;" leaves an empty last part, which has no "="
		// and throws.
		if (eq == std::string::npos) {
			throw GraphError(std::string(FUNCTION) + ": the settings \"" + text +
			                        "\" are not of the form key=value;key=value.");
		}
		settings[part.substr(0, eq)] = part.substr(eq + 1);
		if (end == std::string::npos) {
			break;
		}
		at = end + 1;
	}
	for (const char *key : {"directed", "weighted", "aggregator", "full"}) {
		// count is used rather than operator[], which would insert the missing key with an empty
		// value.
		if (!settings.count(key)) {
			throw GraphError(std::string(FUNCTION) + ": the settings \"" + text + "\" lack \"" + key + "\".");
		}
	}
	// A key passes if it is one of the fixed names or one that NumericParameters lists, so a new
	// numeric parameter needs no change here. A misspelt key throws instead of being ignored.
	for (auto &entry : settings) {
		static const char *const KNOWN[] = {"directed", "weighted", "aggregator", "full", "keys", "stamp"};
		const auto &numeric = NumericParameters();
		if (std::find_if(std::begin(KNOWN), std::end(KNOWN), [&](const char *k) { return entry.first == k; }) ==
		        std::end(KNOWN) &&
		    std::find_if(numeric.begin(), numeric.end(), [&](const char *k) { return entry.first == k; }) ==
		        numeric.end()) {
			throw GraphError(std::string(FUNCTION) + ": the setting \"" + entry.first + "\" is not known.");
		}
	}
	// The loop above has proved these keys present, so operator[] inserts nothing. Later readers
	// compare with "1" alone and rely on this check to have ruled out values such as "true".
	for (const char *flag : {"directed", "weighted", "full"}) {
		if (settings[flag] != "0" && settings[flag] != "1") {
			throw GraphError(std::string(FUNCTION) + ": the setting " + flag + "=" + settings[flag] +
			                        " is not 0 or 1.");
		}
	}
	if (settings.count("keys") && settings["keys"] != "any") {
		throw GraphError(std::string(FUNCTION) + ": the setting keys=" + settings["keys"] +
		                        " is not \"any\" (node keys of any fixed-width type; leave it out for text or integer keys).");
	}
	return settings;
}

namespace {

// Gives a reference into the map, or to a static empty string when the name is missing, so the
// result is valid as long as the map lives and is unchanged.
const std::string &Setting(const std::map<std::string, std::string> &settings, const char *name) {
	static const std::string none;
	auto found = settings.find(name);
	return found == settings.end() ? none : found->second;
}

} // namespace

GraphSettings ReadGraphSettings(const std::map<std::string, std::string> &settings) {
	GraphSettings out;
	out.directed = Setting(settings, "directed") == "1";
	out.weighted = Setting(settings, "weighted") == "1";
	out.aggregator = ReadAggregator(Setting(settings, "aggregator"));
	return out;
}

AlgorithmRequest ReadRequest(const std::string &algorithm, const std::map<std::string, std::string> &settings) {
	AlgorithmRequest request;
	request.algorithm = algorithm;
	request.full = Setting(settings, "full") == "1";
	// Parameters that are not given stay out of request.params, so absence can still be told from
	// a value of 0.
	for (const char *key : NumericParameters()) {
		auto found = settings.find(key);
		if (found == settings.end()) {
			continue;
		}
		char *end = nullptr;
		double value = std::strtod(found->second.c_str(), &end);
		// strtod leaves end at the first character it can't use: "0.5x" stops at "x" and throws.
		// An empty text stops at its own terminator and would look fully read, hence the separate
		// test.
		if (found->second.empty() || *end != '\0') {
			throw GraphError(std::string(FUNCTION) + ": the setting " + key + "=" + found->second + " is not a number.");
		}
		request.params[key] = value;
	}
	return request;
}

std::string Lower(std::string text) {
	// The character goes through unsigned char because tolower is undefined for negative values
	// other than EOF.
	std::transform(text.begin(), text.end(), text.begin(),
	               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
	return text;
}

// Tries each occurrence until one has no letter, digit or underscore on either side. In
// "rel_edge_src_node node" the "node" at 13 follows "_" and is passed over, and the one at 18
// matches. The comparison is case-sensitive, so both texts must be in the same case.
bool NamesTable(const std::string &text, const std::string &table) {
	auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
	for (size_t at = text.find(table); at != std::string::npos; at = text.find(table, at + 1)) {
		size_t end = at + table.size();
		if ((at == 0 || !word(text[at - 1])) && (end == text.size() || !word(text[end]))) {
			return true;
		}
	}
	return false;
}

// Any parenthesis outside quotes refuses the query, a harmless grouping or subquery included. A
// text whose last quote stays open is refused as well.
bool KeepableSetQuery(const std::string &sql) {
	char quote = 0;
	for (char c : sql) {
		if (quote) {
			quote = c == quote ? 0 : quote;  // a doubled quote closes and opens again
		} else if (c == '\'' || c == '"') {
			quote = c;
		} else if (c == '(') {
			return false;
		}
	}
	return quote == 0;
}

// The quote characters themselves count as inside. When closed comes back false, everything from
// the last opening quote on is marked as inside.
std::vector<bool> OutsideQuotes(const std::string &sql, bool &closed) {
	std::vector<bool> outside(sql.size(), true);
	char quote = 0;
	for (size_t at = 0; at < sql.size(); at++) {
		char c = sql[at];
		if (quote) {
			outside[at] = false;
			if (c == quote) {
				quote = 0;  // a doubled quote closes and opens again
			}
		} else if (c == '\'' || c == '"') {
			quote = c;
			outside[at] = false;
		}
	}
	closed = quote == 0;
	return outside;
}

// On false, part may hold the beginning of a quoted name, so it should be read only after true.
bool NamePart(const std::string &text, std::string &part) {
	if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
		part.clear();
		for (size_t at = 1; at + 1 < text.size(); at++) {
			part.push_back(text[at]);
			// Inside the quotes a quote must come doubled and is kept once: "a""b" gives a"b. The
			// second of the pair is skipped so that it isn't tested on its own.
			if (text[at] == '"') {
				if (text[at + 1] != '"') {
					return false;
				}
				at++;
			}
		}
		return true;
	}
	if (text.empty()) {
		return false;
	}
	for (char c : text) {
		if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
			return false;
		}
	}
	part = text;
	return true;
}

std::optional<JoinQuery> ReadJoinQuery(const std::string &sql) {
	bool closed = false;
	std::vector<bool> outside = OutsideQuotes(sql, closed);
	// The text must start with upper-case SELECT and one space; the fixed offset 7 used below
	// rests on that.
	if (!closed || sql.compare(0, 7, "SELECT ") != 0) {
		return std::nullopt;
	}
	// Words of the text outside quotes, upper case, with their positions.
	std::vector<std::pair<size_t, std::string>> words;
	for (size_t at = 0; at < sql.size();) {
		// Quoted text never becomes a word, so a column written "order" does not trip the refused
		// list below.
		if (outside[at] && (std::isalpha(static_cast<unsigned char>(sql[at])) || sql[at] == '_')) {
			size_t end = at;
			while (end < sql.size() && outside[end] &&
			       (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) {
				end++;
			}
			std::string word = sql.substr(at, end - at);
			std::transform(word.begin(), word.end(), word.begin(),
			               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
			words.emplace_back(at, word);
			at = end;
		} else {
			// A statement separator or a parameter marker outside quotes refuses the query, since
			// its parts are later copied into new statements.
			if (outside[at] && (sql[at] == ';' || sql[at] == '$' || sql[at] == '?')) {
				return std::nullopt;
			}
			at++;
		}
	}
	size_t from = std::string::npos, where = std::string::npos;
	// One FROM, then at most one WHERE, and no second SELECT. These words match wherever they
	// stand unquoted, so an unquoted column called limit also refuses the query, which errs on the
	// side of refusing.
	for (auto &word : words) {
		static const char *const REFUSED[] = {"DISTINCT", "UNION", "EXCEPT", "INTERSECT", "GROUP", "HAVING", "ORDER",
		                                      "LIMIT", "OFFSET", "JOIN", "QUALIFY", "WINDOW", "USING", "SAMPLE",
		                                      "TABLESAMPLE", "WITH", "RECURSIVE", "PIVOT", "UNPIVOT", "OVER",
		                                      "FILTER", "LATERAL", "POSITIONAL", "ASOF"};
		for (const char *refused : REFUSED) {
			if (word.second == refused) {
				return std::nullopt;
			}
		}
		if (word.second == "SELECT" && word.first != 0) {
			return std::nullopt;
		}
		if (word.second == "FROM") {
			if (from != std::string::npos) {
				return std::nullopt;
			}
			from = word.first;
		} else if (word.second == "WHERE") {
			if (where != std::string::npos || from == std::string::npos) {
				return std::nullopt;
			}
			where = word.first;
		}
	}
	if (from == std::string::npos) {
		return std::nullopt;
	}
	JoinQuery query;
	// From just after "SELECT " up to FROM, with the space before FROM still attached.
	query.select = sql.substr(7, from - 7);
	// In the select list a parenthesis opens a CAST only; after it none at all.
	for (size_t at = 7; at < sql.size(); at++) {
		if (!outside[at] || sql[at] != '(') {
			continue;
		}
		size_t start = at;
		while (start > 0 && sql[start - 1] == ' ') {
			start--;
		}
		// start is the end of the word before the parenthesis. It must be at least 11, 7 for
		// "SELECT " and 4 for "cast", and the character before the word must not continue a name,
		// so "broadcast(" is refused. In "SELECT CAST(a" the parenthesis is at 11 and the word
		// begins at 7.
		if (at > from || start < 4 + 7 || Lower(sql.substr(start - 4, 4)) != "cast" ||
		    (start > 4 && (std::isalnum(static_cast<unsigned char>(sql[start - 5])) || sql[start - 5] == '_'))) {
			return std::nullopt;
		}
	}
	size_t from_end = where == std::string::npos ? sql.size() : where;
	// Without a WHERE the condition becomes "true", so EdgeChangeSql can write its WHERE clause in
	// either case.
	query.where = where == std::string::npos ? std::string("true") : sql.substr(where + 5);
	// The tables: "<name> AS <alias>" separated by commas outside quotes.
	size_t start = from + 4;
	// Runs one step past the last character so that the end of the list closes the last item as a
	// comma would.
	for (size_t at = start; at <= from_end; at++) {
		if (at < from_end && !(outside[at] && sql[at] == ',')) {
			continue;
		}
		std::string item = sql.substr(start, at - start);
		start = at + 1;
		size_t first = item.find_first_not_of(' '), last = item.find_last_not_of(' ');
		// A blank item, as from a doubled or trailing comma, refuses the query.
		if (first == std::string::npos) {
			return std::nullopt;
		}
		item = item.substr(first, last - first + 1);
		// The last " AS " outside quotes splits the name from the alias.
		bool item_closed = false;
		std::vector<bool> item_outside = OutsideQuotes(item, item_closed);
		size_t as = std::string::npos;
		for (size_t pos = 0; pos + 4 <= item.size(); pos++) {
			if (item_outside[pos] && item_outside[pos + 3] && Lower(item.substr(pos, 4)) == " as ") {
				as = pos;
			}
		}
		if (as == std::string::npos) {
			return std::nullopt;
		}
		JoinQuery::Item entry;
		entry.name = item.substr(0, as);
		entry.alias = item.substr(as + 4);
		std::string alias_part;
		// The unquoted alias is thrown away: the call only checks that the alias is a single name,
		// and the query keeps it as written.
		if (!NamePart(entry.alias, alias_part)) {
			return std::nullopt;
		}
		// The name: one part, or "main" and the table.
		std::vector<std::string> parts;
		size_t part_start = 0;
		for (size_t pos = 0; pos <= entry.name.size(); pos++) {
			// item_outside was computed for the whole item, but the name is its beginning, so the
			// positions agree. A dot inside quotes does not split.
			if (pos < entry.name.size() && !(item_outside[pos] && entry.name[pos] == '.')) {
				continue;
			}
			std::string part;
			if (!NamePart(entry.name.substr(part_start, pos - part_start), part)) {
				return std::nullopt;
			}
			parts.push_back(part);
			part_start = pos + 1;
		}
		if (parts.empty() || parts.size() > 2 || (parts.size() == 2 && Lower(parts[0]) != "main")) {
			return std::nullopt;
		}
		// Lower case here makes the name match however the query spells it. EdgeChangeSql looks
		// relations up under this spelling, so their keys must be lower case too.
		entry.table = Lower(parts.back());
		query.from.push_back(entry);
	}
	return query;
}

// Example with width 2: "(1,'a',NULL), (-1,'it''s','b')" gives count 2 and the values 1, a,
// nothing, -1, it's, b. Empty or blank text is a valid list of no rows. On false, count and values
// may already hold the rows read before the fault, so the caller must discard them.
bool ReadJournalRows(const std::string &text, size_t width, size_t &count, std::vector<JournalValue> *values) {
	size_t at = 0;
	count = 0;
	auto spaces = [&]() {
		while (at < text.size() && text[at] == ' ') {
			at++;
		}
	};
	spaces();
	while (at < text.size()) {
		if (text[at++] != '(') {
			return false;
		}
		spaces();
		bool negative = text.compare(at, 2, "-1") == 0;
		if (negative) {
			at += 2;
		} else if (text.compare(at, 1, "1") == 0) {
			at += 1;
		} else {
			return false;
		}
		if (values) {
			values->emplace_back(std::string(negative ? "-1" : "1"));
		}
		for (size_t value = 0; value < width; value++) {
			spaces();
			if (at >= text.size() || text[at++] != ',') {
				return false;
			}
			spaces();
			if (text.compare(at, 4, "NULL") == 0) {
				at += 4;
				if (values) {
					values->emplace_back(std::nullopt);
				}
				continue;
			}
			if (at >= text.size() || text[at++] != '\'') {
				return false;
			}
			std::string cell;
			while (true) {
				if (at >= text.size()) {
					return false;
				}
				char c = text[at++];
				if (c == '\'') {
					// Two quotes in a row stand for one quote in the cell; a single one ends it.
					if (at < text.size() && text[at] == '\'') {
						at++;
						cell += c;
						continue;
					}
					break;
				}
				cell += c;
			}
			if (values) {
				values->emplace_back(std::move(cell));
			}
		}
		spaces();
		// Exactly width values are read before this point, so a row with more cells fails here and
		// a row with fewer fails at the missing comma.
		if (at >= text.size() || text[at++] != ')') {
			return false;
		}
		count++;
		spaces();
		if (at < text.size()) {
			if (text[at++] != ',') {
				return false;
			}
			spaces();
			// After a comma another row must follow, so a trailing comma is refused.
			if (at >= text.size()) {
				return false;
			}
		}
	}
	return true;
}

// For columns "a, b" and types BIGINT, VARCHAR the rows are named v(__sovra_sign, c0, c1) and
// selected as CAST(v.c0 AS BIGINT) AS a, CAST(v.c1 AS VARCHAR) AS b. The columns text must list at
// least as many names as there are types, in the same order.
std::string DeltaRelation(const std::string &columns, const std::vector<std::string> &types, const std::string &rows) {
	std::string names = "__sovra_sign";
	std::string select = "CAST(v.__sovra_sign AS BIGINT) AS __sovra_sign";
	bool closed = false;
	std::vector<bool> outside = OutsideQuotes(columns, closed);
	std::vector<std::string> column_names;
	size_t start = 0;
	for (size_t at = 0; at <= columns.size(); at++) {
		if (at == columns.size() || (outside[at] && columns[at] == ',')) {
			std::string name = columns.substr(start, at - start);
			size_t first = name.find_first_not_of(' ');
			// Leading spaces are cut off, while quotes stay, because the name goes back into SQL
			// as it is.
			column_names.push_back(first == std::string::npos ? std::string() : name.substr(first));
			start = at + 1;
		}
	}
	for (size_t column = 0; column < types.size(); column++) {
		std::string value = "c" + std::to_string(column);
		names += ", " + value;
		select += ", CAST(v." + value + " AS " + types[column] + ") AS " + column_names[column];
	}
	return "(SELECT " + select + " FROM (VALUES " + rows + ") AS v(" + names + "))";
}

// Each row takes one parameter for its sign and one per type. With one type, two rows and first =
// 3, the rows use $3, $4 and then $5, $6, so values have to be bound in that order.
std::string DeltaRelationOfParameters(const std::string &columns, const std::vector<std::string> &types,
                                      size_t row_count, size_t first) {
	std::string rows;
	size_t parameter = first;
	for (size_t row = 0; row < row_count; row++) {
		rows += std::string(row ? ", " : "") + "(CAST($" + std::to_string(parameter++) + " AS BIGINT)";
		for (size_t column = 0; column < types.size(); column++) {
			rows += ", CAST($" + std::to_string(parameter++) + " AS VARCHAR)";
		}
		rows += ")";
	}
	return DeltaRelation(columns, types, rows);
}

// For two changed tables, T1*T2 - (T1-D1)*(T2-D2) = D1*T2 + T1*D2 - D1*D2, which is three SELECTs,
// the last with sign -1. The count doubles with each table (three give seven). No changed table
// gives an empty string.
std::string EdgeChangeSql(const JoinQuery &query, const std::vector<size_t> &changed,
                          const std::map<std::string, std::string> &relations) {
	std::string sql;
	// Bit i of subset says whether changed[i] is read as its changed rows; starting at 1 leaves
	// out the empty subset.
	for (size_t subset = 1; subset < (size_t(1) << changed.size()); subset++) {
		std::string sign;
		size_t size = 0;
		std::string from;
		for (size_t item = 0; item < query.from.size(); item++) {
			const JoinQuery::Item &entry = query.from[item];
			size_t position = std::find(changed.begin(), changed.end(), item) - changed.begin();
			bool delta = position < changed.size() && (subset >> position) & 1;
			// A changed table without an entry in relations makes at throw std::out_of_range. The
			// alias stays the same either way, so the select list and the conditions need no
			// rewriting.
			from += (from.empty() ? "" : ", ") + (delta ? relations.at(entry.table) : entry.name) + " AS " + entry.alias;
			if (delta) {
				sign += " * " + entry.alias + ".__sovra_sign";
				size++;
			}
		}
		// The signs of the changed rows multiply, so a removed row joined to an added one counts
		// -1 before the subset's own sign is applied.
		sql += (sql.empty() ? "" : " UNION ALL ") + std::string("SELECT ") + query.select + ", CAST(" +
		       (size % 2 == 1 ? "1" : "-1") + sign + " AS BIGINT) FROM " + from + " WHERE " + query.where;
	}
	return sql;
}

} // namespace graph
} // namespace sovra

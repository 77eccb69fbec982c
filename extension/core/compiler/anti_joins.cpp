// The pass anti_joins (plan_passes.hpp): a negated existence test over one table, among the conditions of a
// statement that stands at the top, becomes an anti join of that table.
#include "select_statement.hpp"

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

namespace {

constexpr char kMask = '\x01';
const std::string kMarker = "NOT(EXISTS (SELECT 1 FROM \"";

// `text` with the contents of quoted names and string literals blanked (quotes kept, offsets unchanged);
// `literals_only` blanks the literals alone. False when a quote is left open.
bool Masked(const std::string &text, bool literals_only, std::string &out) {
	out = text;
	size_t i = 0;
	while (i < text.size()) {
		char quote = text[i];
		if (quote != '\'' && quote != '"') {
			i++;
			continue;
		}
		size_t j = i + 1;
		while (true) {
			if (j >= text.size()) {
				return false;
			}
			if (text[j] == quote) {
				if (j + 1 < text.size() && text[j + 1] == quote) {
					j += 2;
					continue;
				}
				break;
			}
			j++;
		}
		if (!literals_only || quote == '\'') {
			for (size_t k = i + 1; k < j; k++) {
				out[k] = kMask;
			}
		}
		i = j + 1;
	}
	return true;
}

bool WordChar(char c) {
	return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::string Upper(const std::string &text) {
	std::string out = text;
	for (auto &c : out) {
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	return out;
}

// Whether the masked, upper-cased `text` holds the words `first` [whitespace `second`] at parenthesis depth 0
// (`any_depth`: at any depth).
bool HasWords(const std::string &text, const std::string &first, const std::string &second, bool any_depth) {
	int depth = 0;
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		if (c == '(') {
			depth++;
		} else if (c == ')') {
			depth--;
		}
		if ((depth != 0 && !any_depth) || text.compare(i, first.size(), first) != 0 || (i > 0 && WordChar(text[i - 1]))) {
			continue;
		}
		size_t end = i + first.size();
		if (!second.empty()) {
			size_t k = end;
			while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) {
				k++;
			}
			if (k == end || text.compare(k, second.size(), second) != 0) {
				continue;
			}
			end = k + second.size();
		}
		if (end >= text.size() || !WordChar(text[end])) {
			return true;
		}
	}
	return false;
}

// The index of the ")" closing the "(" at `open` in the masked `text`, or npos.
size_t Closing(const std::string &text, size_t open) {
	int depth = 0;
	for (size_t i = open; i < text.size(); i++) {
		if (text[i] == '(') {
			depth++;
		} else if (text[i] == ')' && --depth == 0) {
			return i;
		}
	}
	return std::string::npos;
}

// The table and condition of `conjunct` when it is, whole, NOT(EXISTS (SELECT 1 FROM "T" WHERE c)) with T a
// plain name.
bool NegatedTest(const std::string &conjunct, const std::string &masked, std::string &table, std::string &condition) {
	if (masked.compare(0, kMarker.size(), kMarker) != 0 || Closing(masked, 3) != masked.size() - 1 ||
	    Closing(masked, 11) != masked.size() - 2) {
		return false;
	}
	size_t name_end = conjunct.find('"', kMarker.size());
	if (name_end == std::string::npos || name_end == kMarker.size() ||
	    conjunct.compare(name_end, 8, "\" WHERE ") != 0) {
		return false;
	}
	table = conjunct.substr(kMarker.size(), name_end - kMarker.size());
	for (char c : table) {
		if (!WordChar(c)) {
			return false;
		}
	}
	condition = conjunct.substr(name_end + 8, conjunct.size() - 2 - (name_end + 8));
	return true;
}

// Each AS "name" of the statement's text, quoted names included.
std::set<std::string> AliasesOf(const std::string &literals_masked) {
	std::set<std::string> out;
	size_t at = literals_masked.find("AS \"");
	while (at != std::string::npos) {
		size_t start = at + 4;
		size_t end = start;
		while (end < literals_masked.size() && WordChar(literals_masked[end])) {
			end++;
		}
		if (end > start && end < literals_masked.size() && literals_masked[end] == '"') {
			out.insert(literals_masked.substr(start, end - start));
		}
		at = literals_masked.find("AS \"", at + 1);
	}
	return out;
}

// `condition` with each reference "table". written "alias". (not one inside a longer quoted name).
std::string Renamed(const std::string &condition, const std::string &table, const std::string &alias) {
	std::string masked;
	Masked(condition, true, masked);
	std::string target = "\"" + table + "\".";
	std::string out;
	size_t last = 0;
	size_t pos = masked.find(target);
	while (pos != std::string::npos) {
		if (pos == 0 || masked[pos - 1] != '"') {
			out += condition.substr(last, pos - last) + "\"" + alias + "\".";
			last = pos + target.size();
		}
		pos = masked.find(target, pos + target.size());
	}
	return out + condition.substr(last);
}

// One rewrite: the first negated existence test of the statement, when it is one of its conditions.
bool AntiJoinOnce(SelectStatement &statement) {
	if (statement.from.empty() || statement.where.empty() || statement.distinct_over_rows) {
		return false;
	}
	std::string printed = PrintStatement(statement);
	std::string masked;
	std::string literals;
	if (!Masked(printed, false, masked) || !Masked(printed, true, literals)) {
		return false;
	}
	std::string upper = Upper(masked);
	// Where the statement holds a set operation's UNION ALL or compares with IS [NOT] DISTINCT FROM, its
	// negations stay as they are written.
	if (masked.find(kMarker) == std::string::npos || HasWords(upper, "UNION", "ALL", true) ||
	    HasWords(upper, "DISTINCT", "FROM", true)) {
		return false;
	}
	// The first negation of the text is to be one of the conditions: none in the items, FROM or WITH.
	SelectStatement before = statement;
	before.where.clear();
	before.group_by.clear();
	before.having.clear();
	before.qualify.clear();
	before.order_by.clear();
	before.limit.clear();
	std::string head;
	if (!Masked(PrintStatement(before), false, head) || head.find(kMarker) != std::string::npos) {
		return false;
	}
	size_t found = statement.where.size();
	for (size_t i = 0; i < statement.where.size(); i++) {
		std::string conjunct;
		if (!Masked(statement.where[i], false, conjunct)) {
			return false;
		}
		std::string conjunct_upper = Upper(conjunct);
		if (HasWords(conjunct_upper, "OR", "", false)) {
			return false;
		}
		if (found == statement.where.size() && conjunct.find(kMarker) != std::string::npos) {
			found = i;
		}
	}
	if (found == statement.where.size()) {
		return false;
	}
	std::string conjunct_masked;
	Masked(statement.where[found], false, conjunct_masked);
	std::string table;
	std::string condition;
	if (!NegatedTest(statement.where[found], conjunct_masked, table, condition)) {
		return false;
	}
	std::set<std::string> taken = AliasesOf(literals);
	std::string alias = table + "_anti1";
	for (int n = 2; taken.count(alias); n++) {
		alias = table + "_anti" + std::to_string(n);
	}
	statement.from += " ANTI JOIN \"" + table + "\" AS \"" + alias + "\" ON (" +
	                  Renamed(condition, table, alias) + ")";
	statement.where.erase(statement.where.begin() + static_cast<std::ptrdiff_t>(found));
	return true;
}

} // namespace

void WriteAntiJoins(SelectStatement &statement) {
	while (AntiJoinOnce(statement)) {
	}
}

} // namespace compile
} // namespace sovra

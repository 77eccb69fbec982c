#include "fivm.hpp"

#include "hash_mix.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <set>

namespace sovra {
namespace fivm {

const std::string kNull("\0N", 2);

namespace {

std::string Lower(std::string text) {
	for (auto &c : text) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return text;
}

std::string Upper(std::string text) {
	for (auto &c : text) {
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	return text;
}

std::string Trim(const std::string &text) {
	size_t begin = 0, end = text.size();
	while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
		begin++;
	}
	while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
		end--;
	}
	return text.substr(begin, end - begin);
}

bool ParseNumber(const std::string &text, double &out) {
	std::string t = Trim(text);
	if (t.empty()) {
		return false;
	}
	std::string lower = Lower(t);
	if (lower == "infinity" || lower == "inf" || lower == "+infinity" || lower == "+inf") {
		out = std::numeric_limits<double>::infinity();
		return true;
	}
	if (lower == "-infinity" || lower == "-inf") {
		out = -std::numeric_limits<double>::infinity();
		return true;
	}
	if (lower == "true") {
		out = 1;
		return true;
	}
	if (lower == "false") {
		out = 0;
		return true;
	}
	char *end = nullptr;
	out = std::strtod(t.c_str(), &end);
	return end && *end == '\0';
}

// Digits without leading zeros, an optional minus sign (not on zero), at most 15
// digits: exact as a double and printed back the same.
bool PlainInteger(const std::string &text) {
	size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
	size_t digits = text.size() - start;
	if (digits == 0 || digits > 15 || (text[start] == '0' && (digits > 1 || start == 1))) {
		return false;
	}
	for (size_t i = start; i < text.size(); i++) {
		if (text[i] < '0' || text[i] > '9') {
			return false;
		}
	}
	return true;
}

std::string FormatDouble(double value) {
	if (std::isinf(value)) {
		return value > 0 ? "inf" : "-inf";
	}
	if (value == 0) {
		return "0";
	}
	char buffer[64];
	std::snprintf(buffer, sizeof(buffer), "%.15g", value);
	if (std::strtod(buffer, nullptr) != value) {
		std::snprintf(buffer, sizeof(buffer), "%.17g", value);
	}
	return buffer;
}

} // namespace

Semiring ParseSemiring(const std::string &name, const std::string &function_name) {
	std::string lower = Lower(Trim(name));
	if (lower == "boolean") {
		return Semiring::BOOLEAN;
	}
	if (lower == "natural") {
		return Semiring::NATURAL;
	}
	if (lower == "tropical") {
		return Semiring::TROPICAL;
	}
	if (lower == "real") {
		return Semiring::REAL;
	}
	throw FivmError(function_name + ": unknown semiring '" + name +
	                "'; use 'boolean', 'natural', 'tropical' or 'real'.");
}

const char *SemiringName(Semiring semiring) {
	switch (semiring) {
	case Semiring::BOOLEAN:
		return "boolean";
	case Semiring::NATURAL:
		return "natural";
	case Semiring::TROPICAL:
		return "tropical";
	default:
		return "real";
	}
}

bool IsPayloadFree(Semiring semiring) {
	return semiring == Semiring::BOOLEAN || semiring == Semiring::NATURAL;
}

ValueKind KindOfType(const std::string &sql_type) {
	std::string t = Upper(Trim(sql_type));
	if (t == "BOOLEAN" || t == "BOOL") {
		return ValueKind::BOOLEAN;
	}
	static const char *integers[] = {"TINYINT", "SMALLINT", "INTEGER", "INT", "BIGINT", "HUGEINT", "UTINYINT",
	                                 "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT", "INT1", "INT2", "INT4", "INT8"};
	for (auto name : integers) {
		if (t == name) {
			return ValueKind::INTEGER;
		}
	}
	if (t == "DOUBLE" || t == "FLOAT" || t == "REAL" || t == "FLOAT4" || t == "FLOAT8" || t.rfind("DECIMAL", 0) == 0 ||
	    t.rfind("NUMERIC", 0) == 0) {
		return ValueKind::FLOAT;
	}
	return ValueKind::TEXT;
}

std::string Canonical(const std::optional<std::string> &text, ValueKind kind) {
	if (!text) {
		return kNull;
	}
	const std::string &value = *text;
	switch (kind) {
	case ValueKind::TEXT:
		return value;
	case ValueKind::BOOLEAN: {
		std::string lower = Lower(Trim(value));
		if (lower == "true" || lower == "t" || lower == "1" || lower == "yes" || lower == "1.0") {
			return "true";
		}
		if (lower == "false" || lower == "f" || lower == "0" || lower == "no" || lower == "0.0") {
			return "false";
		}
		if (lower == "none" || lower == "null") {
			return kNull;
		}
		return value;
	}
	default: {
		if (kind == ValueKind::INTEGER && PlainInteger(value)) {
			return value; // what the conversion below gives back, without it
		}
		double number;
		if (!ParseNumber(value, number)) {
			std::string lower = Lower(Trim(value));
			return (lower == "none" || lower == "null") ? kNull : value;
		}
		if (kind == ValueKind::INTEGER && std::nearbyint(number) == number && std::fabs(number) < 9.2e18) {
			return std::to_string(static_cast<long long>(number));
		}
		return FormatDouble(number);
	}
	}
}

namespace {

// Room for `wanted` entries, grown at least twofold: loads arrive a chunk at a
// time, and reserving each chunk's few more entries would rehash every time.
template <class Map>
void ReserveFor(Map &map, size_t wanted) {
	if (wanted <= static_cast<size_t>(static_cast<double>(map.bucket_count()) * map.max_load_factor())) {
		return;
	}
	map.reserve(std::max(wanted, 2 * map.size()));
}

} // namespace

size_t RowHash::operator()(const Row &row) const {
	size_t seed = row.size();
	std::hash<std::string> hasher;
	for (auto &value : row) {
		seed ^= hasher(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
	}
	return seed;
}

// ---------------------------------------------------------------------------
// Table

const double *Table::Find(const Row &row) const {
	auto it = rows_.find(row);
	return it == rows_.end() ? nullptr : &it->second;
}

void Table::Put(const Row &row, double payload) {
	auto placed = rows_.try_emplace(row, payload);
	if (!placed.second) {
		if (placed.first->second != payload) {
			Touch(row, true, true);
		}
		placed.first->second = payload;
		return;
	}
	Touch(row, false, true);
	Index(&placed.first->first);
}

void Table::Index(const Row *stored) {
	for (auto &index : indexes_) {
		index.Insert(stored);
	}
}

bool Table::PutUnlogged(Row &&row, double payload, bool versioned) {
	auto placed = rows_.try_emplace(std::move(row), payload);
	if (!placed.second) {
		return false;
	}
	Index(&placed.first->first);
	if (tracking_ && versioned) {
		version_++; // a change all the same, only not listed
	}
	return true;
}

void Table::Reserve(size_t rows) {
	ReserveFor(rows_, rows);
}

KeyIndex *Table::IndexOn(const std::vector<int> &columns) {
	for (auto &index : indexes_) {
		if (index.Columns() == columns) {
			return &index;
		}
	}
	return nullptr;
}

void Table::BuildIndex(const std::vector<int> &columns) {
	if (IndexOn(columns)) {
		return;
	}
	KeyIndex index(columns);
	// Most keys list few rows: room for half as many keys as rows, grown if need be.
	index.Reserve(rows_.size() / 2 + 1);
	for (auto &entry : rows_) {
		index.Insert(&entry.first);
	}
	indexes_.push_back(std::move(index));
}

bool Table::Erase(const Row &row) {
	auto it = rows_.find(row);
	if (it == rows_.end()) {
		return false;
	}
	const Row *stored = &it->first;
	for (auto &index : indexes_) {
		index.Erase(stored);
	}
	Touch(it->first, true, false);
	rows_.erase(it);
	return true;
}

void Table::Clear() {
	if (tracking_) {
		for (auto &entry : rows_) {
			Touch(entry.first, true, false);
		}
	}
	rows_.clear();
	indexes_.clear();
}

void Table::Acknowledge(uint64_t version) {
	for (auto it = changed_.begin(); it != changed_.end();) {
		auto &steps = it->second.steps;
		if (steps.back().first <= version) {
			it = changed_.erase(it);
			continue;
		}
		// The row as it was at `version`: after its last change up to then.
		size_t kept = 0;
		while (kept < steps.size() && steps[kept].first <= version) {
			kept++;
		}
		if (kept > 0) {
			it->second.was_present = steps[kept - 1].second;
			steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(kept));
		}
		++it;
	}
}

void Table::Lookup(const std::vector<int> &columns, const std::vector<const std::string *> &key,
                   std::vector<const Row *> &out) {
	out.clear();
	KeyIndex *index = IndexOn(columns);
	if (!index) {
		BuildIndex(columns);
		index = IndexOn(columns);
	}
	index->Find(key, out);
}

void Table::Lookup(const std::vector<int> &columns, const Row &key, std::vector<const Row *> &out) {
	std::vector<const std::string *> values;
	values.reserve(key.size());
	for (auto &value : key) {
		values.push_back(&value);
	}
	Lookup(columns, values, out);
}

// ---------------------------------------------------------------------------
// KeyIndex

namespace {

uint64_t CombineHash(uint64_t seed, const std::string &value) {
	return MixBits(seed ^ (std::hash<std::string>()(value) + 0x9e3779b97f4a7c15ULL + (seed << 6)));
}

} // namespace

uint64_t KeyIndex::HashOf(const Row &row) const {
	uint64_t h = columns_.size();
	for (int column : columns_) {
		h = CombineHash(h, row[column]);
	}
	return h & hash_mask_;
}

uint64_t KeyIndex::HashOf(const std::vector<const std::string *> &key) const {
	uint64_t h = columns_.size();
	for (auto *value : key) {
		h = CombineHash(h, *value);
	}
	return h & hash_mask_;
}

size_t KeyIndex::Probe(uint64_t hash) const {
	size_t mask = slots_.size() - 1;
	// Slots are picked by the mixed hash, so a mask keeping few low bits still spreads.
	size_t at = static_cast<size_t>(MixBits(hash)) & mask;
	while (slots_[at].first && slots_[at].hash != hash) {
		at = (at + 1) & mask;
	}
	return at;
}

void KeyIndex::Reserve(size_t keys) {
	size_t wanted = keys + keys / 2 + 1; // at most two thirds full
	if (wanted <= slots_.size()) {
		return;
	}
	size_t capacity = 16;
	while (capacity < wanted) {
		capacity *= 2;
	}
	Grow(capacity);
}

void KeyIndex::Grow(size_t capacity) {
	std::vector<Slot> old;
	old.swap(slots_);
	slots_.resize(capacity);
	for (auto &slot : old) {
		if (slot.first) {
			slots_[Probe(slot.hash)] = std::move(slot);
		}
	}
}

void KeyIndex::Insert(const Row *row) {
	if (3 * (used_ + 1) > 2 * slots_.size()) {
		Grow(std::max<size_t>(16, slots_.size() * 2));
	}
	uint64_t hash = HashOf(*row);
	Slot &slot = slots_[Probe(hash)];
	if (!slot.first) {
		slot.hash = hash;
		slot.first = row;
		used_++;
		return;
	}
	if (slot.more.capacity() == 0) {
		slot.more.reserve(3); // one allocation for the few rows most keys list
	}
	slot.more.push_back(row);
}

bool KeyIndex::Erase(const Row *row) {
	if (slots_.empty()) {
		return false;
	}
	size_t at = Probe(HashOf(*row));
	Slot &slot = slots_[at];
	if (!slot.first) {
		return false;
	}
	if (slot.first == row) {
		if (slot.more.empty()) {
			Free(at);
		} else {
			slot.first = slot.more.back();
			slot.more.pop_back();
		}
		return true;
	}
	auto pos = std::find(slot.more.begin(), slot.more.end(), row);
	if (pos == slot.more.end()) {
		return false;
	}
	*pos = slot.more.back();
	slot.more.pop_back();
	return true;
}

void KeyIndex::Free(size_t at) {
	// Backward shift: later slots of the same probe run move up, so no run has a hole.
	size_t mask = slots_.size() - 1;
	size_t next = (at + 1) & mask;
	while (slots_[next].first) {
		size_t home = static_cast<size_t>(MixBits(slots_[next].hash)) & mask;
		if (((next - home) & mask) >= ((next - at) & mask)) {
			slots_[at] = std::move(slots_[next]);
			at = next;
		}
		next = (next + 1) & mask;
	}
	slots_[at].first = nullptr;
	slots_[at].more.clear();
	slots_[at].more.shrink_to_fit();
	used_--;
}

void KeyIndex::Find(const std::vector<const std::string *> &key, std::vector<const Row *> &out) const {
	if (slots_.empty()) {
		return;
	}
	const Slot &slot = slots_[Probe(HashOf(key))];
	if (!slot.first) {
		return;
	}
	auto matches = [&](const Row *row) {
		for (size_t k = 0; k < columns_.size(); k++) {
			if ((*row)[columns_[k]] != *key[k]) {
				return false;
			}
		}
		return true;
	};
	if (matches(slot.first)) {
		out.push_back(slot.first);
	}
	for (const Row *row : slot.more) {
		if (matches(row)) {
			out.push_back(row);
		}
	}
}

// ---------------------------------------------------------------------------
// Body SQL: a conjunctive SELECT.

namespace {

enum class TokenKind { WORD, QUOTED, STRING, NUMBER, SYMBOL, END };
struct Token {
	TokenKind kind;
	std::string text;
};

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
			size_t start = i++;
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
	tokens.push_back({TokenKind::END, ""});
	return tokens;
}

struct ColRef {
	std::string qualifier;
	std::string column;
};
struct Operand {
	enum Kind { COLUMN, LITERAL, NULL_LITERAL } kind = LITERAL;
	ColRef column;
	std::string literal;
	bool text = false; // a string literal (else a number or a Boolean word)
};
struct Condition {
	Operand left;
	std::string op;
	Operand right;
};
struct SelectItem {
	Operand expr;
	std::string alias;
};
struct SourceRef {
	std::string schema;
	std::string table;
	std::string alias;
};
struct ParsedBody {
	std::vector<SelectItem> items;
	std::vector<SourceRef> sources;
	std::vector<Condition> conditions;
};

class BodyParser {
public:
	BodyParser(const std::string &sql, const std::string &function_name)
	    : tokens_(Tokenize(sql, function_name)), function_name_(function_name) {
	}

	ParsedBody Parse() {
		ParsedBody body;
		Expect("SELECT");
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
		if (Peek().kind != TokenKind::END) {
			Fail("'" + Peek().text + "' is not supported here");
		}
		return body;
	}

private:
	const Token &Peek() const {
		return tokens_[pos_];
	}
	bool IsKeyword(const char *word) const {
		return Peek().kind == TokenKind::WORD && Upper(Peek().text) == word;
	}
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
		if (token.kind == TokenKind::WORD) {
			std::string upper = Upper(token.text);
			if (upper == "TRUE" || upper == "FALSE") {
				operand.kind = Operand::LITERAL;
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
		if (Peek().kind == TokenKind::SYMBOL && Peek().text == "(") {
			Fail("function calls are not supported");
		}
		if (Accept(".")) {
			operand.column.qualifier = first;
			operand.column.column = Name();
		} else {
			operand.column.column = first;
		}
		return operand;
	}
	void ParseConditions(std::vector<Condition> &out) {
		do {
			if (Accept("(")) {
				ParseConditions(out);
				if (!Accept(")")) {
					Fail("expected ')'");
				}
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
			out.push_back(condition);
		} while (IsKeyword("AND") && (pos_++, true));
	}

	std::vector<Token> tokens_;
	size_t pos_ = 0;
	std::string function_name_;
};

std::string RenderOperand(const Operand &operand) {
	switch (operand.kind) {
	case Operand::COLUMN:
		return (operand.column.qualifier.empty() ? "" : sql::Ident(operand.column.qualifier) + ".") +
		       sql::Ident(operand.column.column);
	case Operand::NULL_LITERAL:
		return "NULL";
	default:
		break;
	}
	if (!operand.text) {
		return operand.literal;
	}
	std::string out = "'";
	for (char c : operand.literal) {
		out += c;
		if (c == '\'') {
			out += '\'';
		}
	}
	return out + "'";
}

std::string RenderCondition(const Condition &condition) {
	if (condition.op == "IS NULL" || condition.op == "IS NOT NULL") {
		return RenderOperand(condition.left) + " " + condition.op;
	}
	return RenderOperand(condition.left) + " " + condition.op + " " + RenderOperand(condition.right);
}

int CompareValues(const std::string &a, const std::string &b) {
	double x, y;
	if (ParseNumber(a, x) && ParseNumber(b, y)) {
		return x < y ? -1 : (x > y ? 1 : 0);
	}
	return a < b ? -1 : (a > b ? 1 : 0);
}

} // namespace

namespace {

std::string JoinsOf(const ParsedBody &body, const std::string &first_table);

// (table, column) in lower case: where every value of a view column comes from.
using Origin = std::pair<std::string, std::string>;

std::string TableKey(const SourceRef &source) {
	return Lower(source.schema) + "." + Lower(source.table);
}

} // namespace

std::string BodyAsJoins(const std::string &body_sql, const std::string &first_table, const std::string &function_name) {
	return JoinsOf(BodyParser(body_sql, function_name).Parse(), first_table);
}

std::string FillBodyAsJoins(const std::string &recursive_body, const std::string &view_name, const std::string &schema,
                            const std::vector<std::string> &other_bodies, const std::string &function_name) {
	ParsedBody body = BodyParser(recursive_body, function_name).Parse();
	std::vector<Column> columns = ParseSchema(schema, function_name);
	std::string view = Lower(view_name);
	std::vector<ParsedBody> rules;
	for (auto &sql : other_bodies) {
		rules.push_back(BodyParser(sql, function_name).Parse());
	}
	rules.push_back(body);
	auto column_index = [&](const std::string &name) {
		for (size_t k = 0; k < columns.size(); k++) {
			if (Lower(columns[k].name) == Lower(name)) {
				return static_cast<int>(k);
			}
		}
		return -1;
	};
	// Where each head column of one rule comes from: a table's column, a view column, or neither.
	struct From {
		std::optional<Origin> table;
		int view_column = -1;
	};
	auto from_of = [&](const ParsedBody &rule, size_t k) {
		From from;
		if (k >= rule.items.size() || rule.items[k].expr.kind != Operand::COLUMN) {
			return from;
		}
		const ColRef &ref = rule.items[k].expr.column;
		for (auto &source : rule.sources) {
			if (Lower(source.alias) != Lower(ref.qualifier)) {
				continue;
			}
			if (source.schema.empty() && Lower(source.table) == view) {
				from.view_column = column_index(ref.column);
			} else {
				from.table = Origin(TableKey(source), Lower(ref.column));
			}
		}
		return from;
	};
	// A view column's origin holds when every rule's head puts in it values of that one
	// table column, directly or from a view column of the same origin: then every row of
	// the fixpoint the rules derive from the tables has such a value there.
	std::vector<std::optional<Origin>> origin(columns.size());
	for (size_t k = 0; k < columns.size(); k++) {
		for (auto &rule : rules) {
			From from = from_of(rule, k);
			if (from.table && !origin[k]) {
				origin[k] = from.table;
			}
		}
	}
	for (bool changed = true; changed;) {
		changed = false;
		for (size_t k = 0; k < columns.size(); k++) {
			if (!origin[k]) {
				continue;
			}
			for (auto &rule : rules) {
				From from = from_of(rule, k);
				bool holds = from.table ? *from.table == *origin[k]
				                        : from.view_column >= 0 && origin[from.view_column] == origin[k];
				if (!holds) {
					origin[k].reset();
					changed = true;
					break;
				}
			}
		}
	}
	// The view's one source in the recursive body; any column read without its source named leaves the body as it is.
	int view_source = -1;
	for (size_t i = 0; i < body.sources.size(); i++) {
		if (body.sources[i].schema.empty() && Lower(body.sources[i].table) == view) {
			if (view_source >= 0) {
				return JoinsOf(body, view_name);
			}
			view_source = static_cast<int>(i);
		}
	}
	std::vector<Operand *> operands;
	for (auto &item : body.items) {
		operands.push_back(&item.expr);
	}
	for (auto &condition : body.conditions) {
		operands.push_back(&condition.left);
		operands.push_back(&condition.right);
	}
	for (auto *operand : operands) {
		if (operand->kind == Operand::COLUMN && operand->column.qualifier.empty()) {
			return JoinsOf(body, view_name);
		}
	}
	if (view_source < 0) {
		return JoinsOf(body, view_name);
	}
	std::string view_alias = Lower(body.sources[view_source].alias);
	// A source is left out when its one column read is equal to a view column of the same
	// origin: the view's row has a value of that column already, so the source checks nothing.
	for (size_t i = 0; i < body.sources.size();) {
		if (static_cast<int>(i) == view_source) {
			i++;
			continue;
		}
		std::string alias = Lower(body.sources[i].alias);
		std::optional<std::string> read;
		bool one_column = true;
		for (auto *operand : operands) {
			if (operand->kind == Operand::COLUMN && Lower(operand->column.qualifier) == alias) {
				if (read && *read != Lower(operand->column.column)) {
					one_column = false;
				}
				read = Lower(operand->column.column);
			}
		}
		int tied = -1;
		size_t tie = body.conditions.size();
		if (one_column && read) {
			Origin own(TableKey(body.sources[i]), *read);
			for (size_t c = 0; c < body.conditions.size() && tied < 0; c++) {
				auto &condition = body.conditions[c];
				if (condition.op != "=" || condition.left.kind != Operand::COLUMN ||
				    condition.right.kind != Operand::COLUMN) {
					continue;
				}
				for (auto pair : {std::make_pair(&condition.left, &condition.right),
				                  std::make_pair(&condition.right, &condition.left)}) {
					if (Lower(pair.first->column.qualifier) == alias && Lower(pair.second->column.qualifier) == view_alias) {
						int k = column_index(pair.second->column.column);
						if (k >= 0 && origin[k] && *origin[k] == own) {
							tied = k;
							tie = c;
						}
					}
				}
			}
		}
		if (tied < 0) {
			i++;
			continue;
		}
		// The view's column stands for the source's: equal, and never NULL where the equality held.
		ColRef replacement {body.sources[view_source].alias, columns[tied].name};
		for (auto *operand : operands) {
			if (operand->kind == Operand::COLUMN && Lower(operand->column.qualifier) == alias) {
				operand->column = replacement;
			}
		}
		Condition present;
		present.left.kind = Operand::COLUMN;
		present.left.column = replacement;
		present.op = "IS NOT NULL";
		body.conditions[tie] = present;
		body.sources.erase(body.sources.begin() + static_cast<std::ptrdiff_t>(i));
		if (static_cast<int>(i) < view_source) {
			view_source--;
		}
		operands.clear();
		for (auto &item : body.items) {
			operands.push_back(&item.expr);
		}
		for (auto &condition : body.conditions) {
			operands.push_back(&condition.left);
			operands.push_back(&condition.right);
		}
		i = 0;
	}
	return JoinsOf(body, view_name);
}

namespace {

std::string JoinsOf(const ParsedBody &body, const std::string &first_table) {
	size_t n = body.sources.size();
	// The aliases a condition reads; empty when a column is not qualified (then it stays in WHERE).
	auto aliases_of = [&](const Condition &condition, std::set<size_t> &out) {
		for (const Operand *operand : {&condition.left, &condition.right}) {
			if (operand->kind != Operand::COLUMN) {
				continue;
			}
			bool found = false;
			for (size_t i = 0; i < n; i++) {
				if (Lower(body.sources[i].alias) == Lower(operand->column.qualifier)) {
					out.insert(i);
					found = true;
				}
			}
			if (!found) {
				return false;
			}
		}
		return true;
	};
	std::vector<std::set<size_t>> reads(body.conditions.size());
	std::vector<bool> qualified(body.conditions.size());
	for (size_t c = 0; c < body.conditions.size(); c++) {
		qualified[c] = aliases_of(body.conditions[c], reads[c]);
	}
	// Order: the source reading `first_table` first, then each next one joined to a placed one by an equality.
	std::vector<size_t> order;
	std::vector<bool> placed(n, false);
	for (size_t i = 0; i < n && order.empty(); i++) {
		if (Lower(body.sources[i].table) == Lower(first_table)) {
			order.push_back(i);
			placed[i] = true;
		}
	}
	while (order.size() < n) {
		size_t pick = n;
		for (size_t c = 0; c < body.conditions.size() && pick == n; c++) {
			if (!qualified[c] || body.conditions[c].op != "=" || reads[c].size() != 2) {
				continue;
			}
			size_t a = *reads[c].begin(), b = *reads[c].rbegin();
			if (placed[a] != placed[b]) {
				pick = placed[a] ? b : a;
			}
		}
		for (size_t i = 0; i < n && pick == n; i++) {
			if (!placed[i]) {
				pick = i;
			}
		}
		order.push_back(pick);
		placed[pick] = true;
	}
	std::string sql = "SELECT ";
	for (size_t i = 0; i < body.items.size(); i++) {
		sql += (i ? ", " : "") + RenderOperand(body.items[i].expr);
		if (!body.items[i].alias.empty()) {
			sql += " AS " + sql::Ident(body.items[i].alias);
		}
	}
	auto source_text = [&](size_t i) {
		auto &source = body.sources[i];
		return (source.schema.empty() ? "" : sql::Ident(source.schema) + ".") + sql::Ident(source.table) + " AS " +
		       sql::Ident(source.alias);
	};
	std::vector<bool> used(body.conditions.size(), false);
	std::vector<bool> in(n, false);
	sql += " FROM " + source_text(order[0]);
	in[order[0]] = true;
	for (size_t k = 1; k < n; k++) {
		in[order[k]] = true;
		std::string on;
		for (size_t c = 0; c < body.conditions.size(); c++) {
			if (used[c] || !qualified[c] || !reads[c].count(order[k])) {
				continue;
			}
			bool ready = true;
			for (size_t a : reads[c]) {
				ready = ready && in[a];
			}
			if (ready) {
				on += (on.empty() ? "" : " AND ") + RenderCondition(body.conditions[c]);
				used[c] = true;
			}
		}
		sql += " JOIN " + source_text(order[k]) + " ON " + (on.empty() ? "TRUE" : on);
	}
	std::string where;
	for (size_t c = 0; c < body.conditions.size(); c++) {
		if (!used[c]) {
			where += (where.empty() ? "" : " AND ") + RenderCondition(body.conditions[c]);
		}
	}
	if (!where.empty()) {
		sql += " WHERE " + where;
	}
	return sql;
}

} // namespace

std::vector<Column> ParseSchema(const std::string &schema, const std::string &function_name) {
	std::vector<Column> columns;
	size_t i = 0, n = schema.size();
	auto fail = [&](const std::string &what) {
		throw FivmError(function_name + ": cannot read the column schema '" + schema + "' (" + what +
		                "); write it as \"name\" TYPE, \"name\" TYPE.");
	};
	while (i < n) {
		while (i < n && std::isspace(static_cast<unsigned char>(schema[i]))) {
			i++;
		}
		Column column;
		if (i < n && schema[i] == '"') {
			i++;
			while (true) {
				if (i >= n) {
					fail("unterminated quoted name");
				}
				if (schema[i] == '"') {
					if (i + 1 < n && schema[i + 1] == '"') {
						column.name += '"';
						i += 2;
						continue;
					}
					i++;
					break;
				}
				column.name += schema[i++];
			}
		} else {
			while (i < n && (std::isalnum(static_cast<unsigned char>(schema[i])) || schema[i] == '_')) {
				column.name += schema[i++];
			}
		}
		if (column.name.empty()) {
			fail("a column has no name");
		}
		int depth = 0;
		std::string type;
		while (i < n && !(schema[i] == ',' && depth == 0)) {
			if (schema[i] == '(') {
				depth++;
			} else if (schema[i] == ')') {
				depth--;
			}
			type += schema[i++];
		}
		column.sql_type = Trim(type);
		if (column.sql_type.empty()) {
			fail("column '" + column.name + "' has no type");
		}
		column.kind = KindOfType(column.sql_type);
		columns.push_back(column);
		if (i < n) {
			i++; // the comma
		}
	}
	if (columns.empty()) {
		fail("no columns");
	}
	return columns;
}

// ---------------------------------------------------------------------------
// View

View::View(std::string name, Semiring semiring, bool recursive, std::vector<Column> columns)
    : name_(std::move(name)), semiring_(semiring), recursive_(recursive), columns_(std::move(columns)),
      state_(columns_.size()) {
	state_.StartTracking();
	BaseRelation self;
	self.name = Lower(name_);
	self.columns = columns_;
	self.present = Table(columns_.size());
	relations_.push_back(std::move(self));
}

void View::SetColumns(std::vector<Column> columns) {
	columns_ = std::move(columns);
	state_ = Table(columns_.size());
	state_.StartTracking();
	relations_[0].columns = columns_;
	relations_[0].present = Table(columns_.size());
}

std::vector<std::string> View::BaseTables() const {
	std::vector<std::string> names;
	for (size_t i = 1; i < relations_.size(); i++) {
		names.push_back(relations_[i].name);
	}
	return names;
}

bool View::ReadsTable(const std::string &table) const {
	return RelationIndex(Lower(table)) > 0;
}

int View::RelationIndex(const std::string &lower_name) const {
	for (size_t i = 0; i < relations_.size(); i++) {
		if (relations_[i].name == lower_name) {
			return static_cast<int>(i);
		}
	}
	return -1;
}

int View::EnsureRelation(const std::string &schema, const std::string &table, const ColumnLookup &lookup,
                         const std::string &function_name) {
	std::string lower = Lower(table);
	int existing = RelationIndex(lower);
	if (existing >= 0) {
		return existing;
	}
	auto columns = lookup(schema, table);
	if (columns.empty()) {
		throw FivmError(function_name + ": the body of view '" + name_ + "' reads table '" + table +
		                "', which does not exist (or has no columns); create and commit the table before the view.");
	}
	BaseRelation relation;
	relation.name = lower;
	relation.columns = columns;
	relation.present = Table(columns.size());
	relations_.push_back(std::move(relation));
	return static_cast<int>(relations_.size() - 1);
}

double View::Times(double a, double b) const {
	switch (semiring_) {
	case Semiring::TROPICAL:
		return a + b;
	case Semiring::REAL:
	case Semiring::NATURAL:
		return a * b;
	default:
		// A non-recursive Boolean view counts derivations: a retracted row's
		// negative delta must stay negative through the join.
		return recursive_ ? 1 : a * b;
	}
}

double View::Plus(double a, double b) const {
	switch (semiring_) {
	case Semiring::TROPICAL:
		return std::min(a, b);
	case Semiring::REAL:
	case Semiring::NATURAL:
		return a + b;
	default:
		return 1;
	}
}

bool View::Improves(double candidate, const double *current) const {
	if (!current) {
		return true;
	}
	return semiring_ == Semiring::TROPICAL && candidate < *current;
}

double View::CombinedPayload(const std::map<double, int64_t> &payloads) const {
	if (semiring_ == Semiring::NATURAL) {
		int64_t total = 0;
		for (auto &entry : payloads) {
			total += entry.second;
		}
		return static_cast<double>(total);
	}
	if (semiring_ == Semiring::BOOLEAN) {
		return 1;
	}
	bool first = true;
	double result = 0;
	for (auto &entry : payloads) {
		if (entry.second <= 0) {
			continue;
		}
		result = first ? entry.first : Plus(result, entry.first);
		first = false;
	}
	return result;
}

void View::AddRule(const std::string &body_sql, const ColumnLookup &lookup, const std::string &function_name) {
	SettleLoads(); // the new rule's rows are derived from complete shadows
	ParsedBody body = BodyParser(body_sql, function_name).Parse();
	Rule rule;
	// Atoms and their aliases.
	std::vector<std::string> aliases;
	for (auto &source : body.sources) {
		Atom atom;
		if (Lower(source.table) == Lower(name_)) {
			atom.relation = 0;
			rule.recursive = true;
		} else {
			atom.relation = EnsureRelation(source.schema, source.table, lookup, function_name);
		}
		atom.column_vars.assign(relations_[atom.relation].columns.size(), -1);
		for (auto &alias : aliases) {
			if (Lower(alias) == Lower(source.alias)) {
				throw FivmError(function_name + ": the alias '" + source.alias + "' is used twice in the body of view '" +
				                name_ + "'; give every table its own alias.");
			}
		}
		aliases.push_back(source.alias);
		rule.atoms.push_back(atom);
	}
	if (!recursive_ && !rule.recursive) {
		std::set<int> seen;
		for (auto &atom : rule.atoms) {
			if (!seen.insert(atom.relation).second) {
				throw FivmError(function_name + ": the body of view '" + name_ + "' names table '" +
				                relations_[atom.relation].name +
				                "' twice; a non-recursive incremental view reads each table once.");
			}
		}
	}
	if (rule.recursive && !recursive_) {
		throw FivmError(function_name + ": view '" + name_ +
		                "' is not recursive, so its body cannot read the view itself; create it with "
		                "sovra_create_incremental_view_recursive.");
	}
	// Terms: (atom, column) -> union-find slot.
	std::vector<std::pair<int, int>> terms;
	std::map<std::pair<int, int>, int> term_of;
	std::vector<int> parent;
	auto find = [&](int x) {
		while (parent[x] != x) {
			parent[x] = parent[parent[x]];
			x = parent[x];
		}
		return x;
	};
	auto resolve = [&](const ColRef &ref) -> int {
		int atom_index = -1, column_index = -1;
		for (size_t a = 0; a < rule.atoms.size(); a++) {
			if (!ref.qualifier.empty() && Lower(aliases[a]) != Lower(ref.qualifier)) {
				continue;
			}
			auto &columns = relations_[rule.atoms[a].relation].columns;
			for (size_t c = 0; c < columns.size(); c++) {
				if (Lower(columns[c].name) == Lower(ref.column)) {
					if (atom_index >= 0) {
						throw FivmError(function_name + ": the column '" + ref.column + "' in the body of view '" +
						                name_ + "' is ambiguous; qualify it with its table's alias.");
					}
					atom_index = static_cast<int>(a);
					column_index = static_cast<int>(c);
				}
			}
		}
		if (atom_index < 0) {
			throw FivmError(function_name + ": the body of view '" + name_ + "' names the column '" +
			                (ref.qualifier.empty() ? "" : ref.qualifier + ".") + ref.column +
			                "', which none of its tables has.");
		}
		auto key = std::make_pair(atom_index, column_index);
		auto it = term_of.find(key);
		if (it != term_of.end()) {
			return it->second;
		}
		int id = static_cast<int>(terms.size());
		terms.push_back(key);
		term_of[key] = id;
		parent.push_back(id);
		return id;
	};
	auto kind_of = [&](int term) {
		auto &t = terms[term];
		return relations_[rule.atoms[t.first].relation].columns[t.second].kind;
	};
	// Resolve every column reference first so that all terms exist.
	struct Pending {
		int left = -1, right = -1;
		const Condition *condition;
	};
	std::vector<Pending> pending;
	for (auto &condition : body.conditions) {
		Pending p;
		p.condition = &condition;
		if (condition.left.kind == Operand::COLUMN) {
			p.left = resolve(condition.left.column);
		}
		if (condition.right.kind == Operand::COLUMN) {
			p.right = resolve(condition.right.column);
		}
		pending.push_back(p);
	}
	std::vector<int> head_terms;
	for (auto &item : body.items) {
		head_terms.push_back(item.expr.kind == Operand::COLUMN ? resolve(item.expr.column) : -1);
	}
	std::vector<int> uses(terms.size(), 0);
	for (auto &p : pending) {
		if (p.condition->op == "=" && p.left >= 0 && p.right >= 0) {
			int a = find(p.left), b = find(p.right);
			if (a != b) {
				parent[a] = b;
			}
		}
	}
	// Variables: one per class.
	std::map<int, int> var_of_root;
	for (size_t t = 0; t < terms.size(); t++) {
		int root = find(static_cast<int>(t));
		if (!var_of_root.count(root)) {
			int var = static_cast<int>(var_of_root.size());
			var_of_root[root] = var;
		}
	}
	rule.variables = static_cast<int>(var_of_root.size());
	rule.constant_of.assign(rule.variables, std::nullopt);
	rule.joined.assign(rule.variables, false);
	std::vector<int> term_count(rule.variables, 0);
	auto var_of = [&](int term) { return var_of_root[find(term)]; };
	for (size_t t = 0; t < terms.size(); t++) {
		int var = var_of(static_cast<int>(t));
		rule.atoms[terms[t].first].column_vars[terms[t].second] = var;
		term_count[var]++;
	}
	for (int v = 0; v < rule.variables; v++) {
		rule.joined[v] = term_count[v] > 1;
	}
	for (auto &p : pending) {
		const Condition &c = *p.condition;
		bool left_col = p.left >= 0, right_col = p.right >= 0;
		if (c.op == "IS NULL" || c.op == "IS NOT NULL") {
			if (!left_col) {
				bool is_null = c.left.kind == Operand::NULL_LITERAL;
				if ((c.op == "IS NULL") != is_null) {
					rule.unsatisfiable = true;
				}
				continue;
			}
			Filter f;
			f.left.var = var_of(p.left);
			f.op = c.op;
			rule.filters.push_back(f);
			continue;
		}
		if (c.op == "=" && left_col && right_col) {
			continue; // unified
		}
		if ((!left_col && c.left.kind == Operand::NULL_LITERAL) || (!right_col && c.right.kind == Operand::NULL_LITERAL)) {
			rule.unsatisfiable = true; // a comparison with NULL is never true
			continue;
		}
		if (c.op == "=" && (left_col != right_col)) {
			int term = left_col ? p.left : p.right;
			const std::string &literal = left_col ? c.right.literal : c.left.literal;
			int var = var_of(term);
			std::string value = Canonical(literal, kind_of(term));
			if (rule.constant_of[var] && *rule.constant_of[var] != value) {
				rule.unsatisfiable = true;
			}
			rule.constant_of[var] = value;
			rule.joined[var] = true;
			continue;
		}
		Filter f;
		f.op = c.op;
		if (left_col) {
			f.left.var = var_of(p.left);
			rule.joined[f.left.var] = true;
		} else {
			f.left.value = Canonical(c.left.literal, right_col ? kind_of(p.right) : ValueKind::TEXT);
		}
		if (right_col) {
			f.right.var = var_of(p.right);
			rule.joined[f.right.var] = true;
		} else {
			f.right.value = Canonical(c.right.literal, left_col ? kind_of(p.left) : ValueKind::TEXT);
		}
		rule.filters.push_back(f);
	}
	(void)uses;
	// Head.
	for (size_t i = 0; i < body.items.size(); i++) {
		auto &item = body.items[i];
		Term term;
		std::string name = item.alias;
		if (head_terms[i] >= 0) {
			term.var = var_of(head_terms[i]);
			auto &t = terms[head_terms[i]];
			auto &column = relations_[rule.atoms[t.first].relation].columns[t.second];
			rule.head_kinds.push_back(column.kind);
			rule.head_types.push_back(column.sql_type);
			if (name.empty()) {
				name = column.name;
			}
		} else if (item.expr.kind == Operand::NULL_LITERAL) {
			term.value = kNull;
			rule.head_kinds.push_back(ValueKind::TEXT);
			rule.head_types.push_back("VARCHAR");
		} else {
			term.value = item.expr.literal;
			double number;
			bool numeric = ParseNumber(item.expr.literal, number) && item.expr.literal != "true" && item.expr.literal != "false";
			rule.head_kinds.push_back(numeric ? ValueKind::FLOAT : ValueKind::TEXT);
			rule.head_types.push_back(numeric ? "DOUBLE" : "VARCHAR");
		}
		if (name.empty()) {
			name = "column" + std::to_string(i);
		}
		rule.head_names.push_back(name);
		rule.head.push_back(term);
	}
	if (!columns_.empty() && rule.head.size() != columns_.size()) {
		throw FivmError(function_name + ": the body selects " + std::to_string(rule.head.size()) +
		                " column(s) but view '" + name_ + "' has " + std::to_string(columns_.size()) +
		                "; select the view's key columns in order.");
	}
	for (size_t i = 0; i < rule.head.size() && !columns_.empty(); i++) {
		if (rule.head[i].var < 0 && rule.head[i].value != kNull) {
			rule.head[i].value = Canonical(rule.head[i].value, columns_[i].kind);
		}
	}
	if (columns_.empty()) {
		std::vector<Column> columns;
		for (size_t i = 0; i < rule.head.size(); i++) {
			Column column;
			column.name = rule.head_names[i];
			column.sql_type = rule.head_types[i];
			column.kind = rule.head_kinds[i];
			columns.push_back(column);
		}
		SetColumns(std::move(columns));
	}
	for (auto &atom : rule.atoms) {
		auto &read = relations_[atom.relation].read;
		read.resize(atom.column_vars.size(), false);
		for (size_t c = 0; c < atom.column_vars.size(); c++) {
			if (atom.column_vars[c] >= 0) {
				read[c] = true;
			}
		}
	}
	rules_.push_back(rule);
	// Rows of the new rule over what the view holds already.
	const Rule &added = rules_.back();
	if (semiring_ == Semiring::TROPICAL || semiring_ == Semiring::REAL) {
		dirty_ = true;
		return;
	}
	std::vector<Source> sources;
	for (auto &atom : added.atoms) {
		sources.push_back(FullSource(atom.relation));
	}
	std::vector<std::pair<Row, double>> rows;
	Evaluate(added, sources, std::vector<const std::string *>(added.variables, nullptr), [&](const Row &head, double payload) {
		rows.emplace_back(head, payload);
		return true;
	});
	if (recursive_) {
		InsertDerived(std::move(rows), std::numeric_limits<int64_t>::max());
	} else {
		for (auto &entry : rows) {
			const double *current = state_.Find(entry.first);
			state_.Put(entry.first, (current ? *current : 0) + entry.second);
		}
	}
}

View::Source View::FullSource(int relation) {
	Source source;
	source.table = relation == 0 ? &state_ : &relations_[relation].present;
	return source;
}

void View::Evaluate(const Rule &rule, const std::vector<Source> &sources, std::vector<const std::string *> binding,
                    const Emit &emit) {
	if (rule.unsatisfiable) {
		return;
	}
	for (int v = 0; v < rule.variables; v++) {
		if (rule.constant_of[v]) {
			if (binding[v] && *binding[v] != *rule.constant_of[v]) {
				return;
			}
			binding[v] = &*rule.constant_of[v];
		} else if (binding[v] && *binding[v] == kNull && rule.joined[v]) {
			return;
		}
	}
	size_t n = rule.atoms.size();
	// An atom over an empty relation joins nothing (a view still empty, say).
	for (size_t a = 0; a < n; a++) {
		if (sources[a].rows ? sources[a].rows->empty() : sources[a].table->Size() == 0) {
			return;
		}
	}
	// Join order: deltas first, then the atom with most bound columns.
	std::vector<int> order;
	std::vector<bool> bound(rule.variables, false), used(n, false);
	for (int v = 0; v < rule.variables; v++) {
		bound[v] = binding[v] != nullptr;
	}
	for (size_t step = 0; step < n; step++) {
		int best = -1;
		double best_score = -1e300;
		for (size_t a = 0; a < n; a++) {
			if (used[a]) {
				continue;
			}
			const Atom &atom = rule.atoms[a];
			double size = sources[a].rows ? static_cast<double>(sources[a].rows->size())
			                               : static_cast<double>(sources[a].table->Size());
			int bound_columns = 0;
			for (int var : atom.column_vars) {
				if (var >= 0 && bound[var]) {
					bound_columns++;
				}
			}
			double score = (sources[a].rows ? 1e12 : 0) + bound_columns * 1e6 - std::log1p(size);
			if (score > best_score) {
				best_score = score;
				best = static_cast<int>(a);
			}
		}
		used[best] = true;
		order.push_back(best);
		for (int var : rule.atoms[best].column_vars) {
			if (var >= 0) {
				bound[var] = true;
			}
		}
	}
	// Per step: the columns bound before it (lookup key) and the ones it binds.
	struct StepPlan {
		std::vector<int> key_columns;
		std::vector<int> key_vars;
	};
	std::vector<StepPlan> plans(n);
	std::fill(bound.begin(), bound.end(), false);
	for (int v = 0; v < rule.variables; v++) {
		bound[v] = binding[v] != nullptr;
	}
	for (size_t step = 0; step < n; step++) {
		const Atom &atom = rule.atoms[order[step]];
		for (size_t c = 0; c < atom.column_vars.size(); c++) {
			int var = atom.column_vars[c];
			if (var >= 0 && bound[var]) {
				plans[step].key_columns.push_back(static_cast<int>(c));
				plans[step].key_vars.push_back(var);
			}
		}
		for (int var : atom.column_vars) {
			if (var >= 0) {
				bound[var] = true;
			}
		}
	}
	bool stop = false;
	Row key;
	std::function<void(size_t, double)> step_fn = [&](size_t step, double payload) {
		if (stop) {
			return;
		}
		if (step == n) {
			for (auto &filter : rule.filters) {
				const std::string *l = filter.left.var >= 0 ? binding[filter.left.var] : &filter.left.value;
				if (filter.op == "IS NULL" || filter.op == "IS NOT NULL") {
					if ((*l == kNull) != (filter.op == "IS NULL")) {
						return;
					}
					continue;
				}
				const std::string *r = filter.right.var >= 0 ? binding[filter.right.var] : &filter.right.value;
				if (*l == kNull || *r == kNull) {
					return;
				}
				int cmp = CompareValues(*l, *r);
				bool ok = filter.op == "=" ? cmp == 0
				          : filter.op == "<>" ? cmp != 0
				          : filter.op == "<"  ? cmp < 0
				          : filter.op == "<=" ? cmp <= 0
				          : filter.op == ">"  ? cmp > 0
				                              : cmp >= 0;
				if (!ok) {
					return;
				}
			}
			Row head;
			head.reserve(rule.head.size());
			for (auto &term : rule.head) {
				head.push_back(term.var >= 0 ? (binding[term.var] ? *binding[term.var] : kNull) : term.value);
			}
			if (!emit(head, payload)) {
				stop = true;
			}
			return;
		}
		int a = order[step];
		const Atom &atom = rule.atoms[a];
		const StepPlan &plan = plans[step];
		auto try_row = [&](const Row &row, double row_payload) {
			std::vector<int> newly;
			bool ok = true;
			for (size_t c = 0; c < atom.column_vars.size() && ok; c++) {
				int var = atom.column_vars[c];
				if (var < 0) {
					continue;
				}
				const std::string &value = row[c];
				if (binding[var]) {
					if (*binding[var] != value || (value == kNull && rule.joined[var])) {
						ok = false;
					}
				} else if (value == kNull && rule.joined[var]) {
					ok = false;
				} else {
					binding[var] = &value;
					newly.push_back(var);
				}
			}
			if (ok) {
				step_fn(step + 1, std::isnan(payload) ? row_payload : Times(payload, row_payload));
			}
			for (int var : newly) {
				binding[var] = nullptr;
			}
		};
		if (sources[a].rows) {
			for (auto &entry : *sources[a].rows) {
				try_row(entry.first, entry.second);
				if (stop) {
					return;
				}
			}
			return;
		}
		Table &table = *sources[a].table;
		if (plan.key_columns.empty()) {
			std::vector<std::pair<const Row *, double>> all;
			all.reserve(table.Size());
			for (auto &entry : table.Rows()) {
				all.emplace_back(&entry.first, entry.second);
			}
			for (auto &entry : all) {
				try_row(*entry.first, entry.second);
				if (stop) {
					return;
				}
			}
			return;
		}
		std::vector<const std::string *> lookup_key;
		lookup_key.reserve(plan.key_vars.size());
		for (int var : plan.key_vars) {
			if (*binding[var] == kNull) {
				return;
			}
			lookup_key.push_back(binding[var]);
		}
		if (plan.key_columns.size() == atom.column_vars.size()) {
			// Every column bound: a membership test, which needs no index.
			Row probe(atom.column_vars.size());
			for (size_t k = 0; k < plan.key_columns.size(); k++) {
				probe[plan.key_columns[k]] = *lookup_key[k];
			}
			auto stored = table.Rows().find(probe);
			if (stored != table.Rows().end()) {
				try_row(stored->first, stored->second);
			}
			return;
		}
		// A list of its own: the rows tried may change the table's indexes.
		std::vector<const Row *> matches;
		table.Lookup(plan.key_columns, lookup_key, matches);
		for (const Row *row : matches) {
			try_row(*row, *table.Find(*row));
			if (stop) {
				return;
			}
		}
	};
	(void)key;
	double start = std::numeric_limits<double>::quiet_NaN(); // "no payload yet"
	if (n == 0) {
		start = semiring_ == Semiring::TROPICAL ? 0 : 1;
	}
	step_fn(0, start);
}

std::vector<std::pair<Row, double>> View::Consequences(int relation, const std::vector<std::pair<Row, double>> &rows) {
	std::vector<std::pair<Row, double>> out;
	for (auto &rule : rules_) {
		for (size_t a = 0; a < rule.atoms.size(); a++) {
			if (rule.atoms[a].relation != relation) {
				continue;
			}
			std::vector<Source> sources;
			for (size_t b = 0; b < rule.atoms.size(); b++) {
				if (b == a) {
					Source delta;
					delta.rows = &rows;
					sources.push_back(delta);
				} else {
					sources.push_back(FullSource(rule.atoms[b].relation));
				}
			}
			Evaluate(rule, sources, std::vector<const std::string *>(rule.variables, nullptr),
			         [&](const Row &head, double payload) {
				         out.emplace_back(head, payload);
				         return true;
			         });
		}
	}
	return out;
}

int64_t View::InsertDerived(std::vector<std::pair<Row, double>> delta, int64_t max_iterations) {
	int64_t added = 0;
	std::vector<std::pair<Row, double>> fresh;
	for (auto &entry : delta) {
		if (!state_.Find(entry.first)) {
			state_.Put(entry.first, 1);
			fresh.push_back(std::move(entry));
			added++;
		}
	}
	int64_t rounds = 0;
	while (!fresh.empty()) {
		if (++rounds > max_iterations) {
			throw FivmError("sovra_fivm_propagate: view '" + name_ + "' did not converge within " +
			                std::to_string(max_iterations) + " rounds (sovra_max_fixpoint_iterations).");
		}
		auto next = Consequences(0, fresh);
		fresh.clear();
		for (auto &entry : next) {
			if (!state_.Find(entry.first)) {
				state_.Put(entry.first, 1);
				fresh.push_back(std::move(entry));
				added++;
			}
		}
	}
	return added;
}

bool View::Rederivable(const Row &row) {
	if (relations_[0].present.Find(row)) {
		return true;
	}
	for (auto &rule : rules_) {
		std::vector<const std::string *> binding(rule.variables, nullptr);
		bool possible = true;
		for (size_t i = 0; i < rule.head.size() && possible; i++) {
			const Term &term = rule.head[i];
			if (term.var < 0) {
				possible = term.value == row[i];
			} else if (binding[term.var]) {
				possible = *binding[term.var] == row[i];
			} else {
				binding[term.var] = &row[i];
			}
		}
		if (!possible) {
			continue;
		}
		std::vector<Source> sources;
		for (auto &atom : rule.atoms) {
			sources.push_back(FullSource(atom.relation));
		}
		bool found = false;
		Evaluate(rule, sources, binding, [&](const Row &, double) {
			found = true;
			return false;
		});
		if (found) {
			return true;
		}
	}
	return false;
}

int64_t View::RetractBoolean(int relation, const Row &row, int64_t max_iterations) {
	// Over-delete: everything with a derivation through the row, in the old state.
	std::vector<std::pair<Row, double>> start;
	if (relation == 0) {
		start.emplace_back(row, 1);
	} else {
		start = Consequences(relation, {{row, 1}});
	}
	std::unordered_map<Row, bool, RowHash> doomed;
	std::vector<std::pair<Row, double>> frontier;
	for (auto &entry : start) {
		if (state_.Find(entry.first) && doomed.emplace(entry.first, true).second) {
			frontier.push_back(entry);
		}
	}
	int64_t rounds = 0;
	while (!frontier.empty()) {
		if (++rounds > max_iterations) {
			throw FivmError("sovra_fivm_propagate: retraction in view '" + name_ + "' did not converge within " +
			                std::to_string(max_iterations) + " rounds (sovra_max_fixpoint_iterations).");
		}
		auto next = Consequences(0, frontier);
		frontier.clear();
		for (auto &entry : next) {
			if (state_.Find(entry.first) && doomed.emplace(entry.first, true).second) {
				frontier.push_back(entry);
			}
		}
	}
	// The row leaves its relation, the over-deleted rows leave the view.
	relations_[relation].present.Erase(row);
	for (auto &entry : doomed) {
		state_.Erase(entry.first);
	}
	// Rederive what still has a derivation, then let it propagate.
	std::vector<std::pair<Row, double>> back;
	for (auto &entry : doomed) {
		if (Rederivable(entry.first)) {
			back.emplace_back(entry.first, 1);
		}
	}
	int64_t restored = InsertDerived(std::move(back), max_iterations);
	return static_cast<int64_t>(doomed.size()) - restored;
}

int64_t View::RelaxTropical(std::vector<std::pair<Row, double>> candidates, int64_t max_iterations) {
	int64_t changed = 0;
	int64_t rounds = 0;
	while (!candidates.empty()) {
		if (++rounds > max_iterations) {
			throw FivmError("sovra_fivm_propagate: view '" + name_ + "' did not converge within " +
			                std::to_string(max_iterations) +
			                " rounds (sovra_max_fixpoint_iterations); a cycle of negative weight has no shortest path.");
		}
		std::unordered_map<Row, double, RowHash> best;
		for (auto &entry : candidates) {
			auto it = best.find(entry.first);
			if (it == best.end() || entry.second < it->second) {
				best[entry.first] = entry.second;
			}
		}
		std::vector<std::pair<Row, double>> improved;
		for (auto &entry : best) {
			if (Improves(entry.second, state_.Find(entry.first))) {
				state_.Put(entry.first, entry.second);
				improved.emplace_back(entry.first, entry.second);
				changed++;
			}
		}
		candidates.clear();
		if (improved.empty()) {
			break;
		}
		candidates = Consequences(0, improved);
	}
	return changed;
}

void View::Recompute(int64_t max_iterations) {
	state_.Clear();
	dirty_ = false;
	// Seeds and the rules that do not read the view.
	std::unordered_map<Row, double, RowHash> initial;
	auto add = [&](const Row &row, double payload) {
		auto it = initial.find(row);
		if (it == initial.end()) {
			initial.emplace(row, payload);
		} else {
			it->second = Plus(it->second, payload);
		}
	};
	for (auto &entry : relations_[0].present.Rows()) {
		add(entry.first, entry.second);
	}
	for (auto &rule : rules_) {
		if (rule.recursive) {
			continue;
		}
		std::vector<Source> sources;
		for (auto &atom : rule.atoms) {
			sources.push_back(FullSource(atom.relation));
		}
		Evaluate(rule, sources, std::vector<const std::string *>(rule.variables, nullptr),
		         [&](const Row &head, double payload) {
			         add(head, payload);
			         return true;
		         });
	}
	if (semiring_ == Semiring::TROPICAL) {
		std::vector<std::pair<Row, double>> candidates(initial.begin(), initial.end());
		RelaxTropical(std::move(candidates), max_iterations);
		return;
	}
	// Real: iterate x = initial + rules(x) until nothing moves by more than 1e-6.
	for (auto &entry : initial) {
		state_.Put(entry.first, entry.second);
	}
	for (int64_t round = 1;; round++) {
		if (round > max_iterations) {
			dirty_ = true;
			throw FivmError("sovra_fivm_view: view '" + name_ + "' (real semiring) did not converge within " +
			                std::to_string(max_iterations) + " rounds (sovra_max_fixpoint_iterations).");
		}
		std::unordered_map<Row, double, RowHash> next = initial;
		for (auto &rule : rules_) {
			if (!rule.recursive) {
				continue;
			}
			std::vector<Source> sources;
			for (auto &atom : rule.atoms) {
				sources.push_back(FullSource(atom.relation));
			}
			Evaluate(rule, sources, std::vector<const std::string *>(rule.variables, nullptr),
			         [&](const Row &head, double payload) {
				         auto it = next.find(head);
				         if (it == next.end()) {
					         next.emplace(head, payload);
				         } else {
					         it->second += payload;
				         }
				         return true;
			         });
		}
		bool same = next.size() == state_.Size();
		if (same) {
			for (auto &entry : next) {
				const double *current = state_.Find(entry.first);
				if (!current || std::fabs(*current - entry.second) > 1e-6 * std::max(1.0, std::fabs(entry.second))) {
					same = false;
					break;
				}
			}
		}
		state_.Clear();
		for (auto &entry : next) {
			state_.Put(entry.first, entry.second);
		}
		if (same) {
			return;
		}
	}
}

int64_t View::CountDelta(int relation, const Row &row, double delta) {
	auto derived = Consequences(relation, {{row, delta}});
	int64_t changed = 0;
	for (auto &entry : derived) {
		const double *current = state_.Find(entry.first);
		double count = (current ? *current : 0) + entry.second;
		if (count <= 0.5) {
			if (current) {
				state_.Erase(entry.first);
				changed++;
			}
		} else {
			if (!current) {
				changed++;
			}
			state_.Put(entry.first, count);
		}
	}
	return changed;
}

int64_t View::Propagate(const std::string &relation_name, int64_t weight,
                        const std::vector<std::optional<std::string>> &values, const std::optional<std::string> &payload,
                        int64_t max_iterations) {
	static const std::string fn = "sovra_fivm_propagate";
	SettleLoads();
	int relation = RelationIndex(Lower(relation_name));
	if (relation < 0) {
		std::string tables;
		for (auto &name : BaseTables()) {
			tables += (tables.empty() ? "" : ", ") + name;
		}
		throw FivmError(fn + ": view '" + name_ + "' reads no table named '" + relation_name + "'; pass one of its tables (" +
		                tables + ") or the view's own name to seed it.");
	}
	if (relation == 0 && !recursive_) {
		throw FivmError(fn + ": view '" + name_ + "' is not recursive and cannot be seeded; propagate rows of its tables.");
	}
	BaseRelation &base = relations_[relation];
	if (values.size() != base.columns.size()) {
		throw FivmError(fn + ": the row for '" + relation_name + "' in view '" + name_ + "' has " +
		                std::to_string(values.size()) + " value(s) but " + std::to_string(base.columns.size()) +
		                " are expected, one per column in the table's order.");
	}
	double payload_value = 1;
	if (!payload || Lower(Trim(*payload)) == "none" || Lower(Trim(*payload)) == "null") {
		throw FivmError(fn + ": the payload for view '" + name_ + "' is NULL; pass 'true' for a payload-free view or "
		                "the row's weight as text.");
	}
	if (!IsPayloadFree(semiring_)) {
		if (!ParseNumber(*payload, payload_value) || std::isnan(payload_value)) {
			throw FivmError(fn + ": the payload '" + *payload + "' for view '" + name_ + "' (" + SemiringName(semiring_) +
			                " semiring) is not a number; pass the row's weight as text, e.g. '2.5'.");
		}
	}
	Row row;
	row.reserve(values.size());
	for (size_t i = 0; i < values.size(); i++) {
		bool kept = relation == 0 || (i < base.read.size() && base.read[i]);
		row.push_back(kept ? Canonical(values[i], base.columns[i].kind) : kNull);
	}
	if (weight == 0) {
		return 0;
	}
	if (semiring_ == Semiring::NATURAL) {
		payload_value = 1;
	}
	// Shadow relation: multiplicity per payload, clamped at zero. A row loaded in
	// bulk is kept in `present` alone, as one copy at payload 1.
	auto counted = base.counts.find(row);
	if (counted == base.counts.end()) {
		bool loaded = relation != 0 && base.present.Find(row) != nullptr;
		counted = base.counts.emplace(row, loaded ? std::map<double, int64_t> {{1.0, 1}} : std::map<double, int64_t> {})
		              .first;
	}
	auto &payloads = counted->second;
	bool was_present = false;
	for (auto &entry : payloads) {
		was_present = was_present || entry.second > 0;
	}
	double old_combined = was_present ? CombinedPayload(payloads) : 0;
	auto &count = payloads[payload_value];
	count = std::max<int64_t>(0, count + weight);
	if (count == 0) {
		payloads.erase(payload_value);
	}
	bool now_present = !payloads.empty();
	double new_combined = now_present ? CombinedPayload(payloads) : 0;
	if (!now_present) {
		base.counts.erase(row);
	}
	if (was_present == now_present && old_combined == new_combined) {
		return 0;
	}
	if (!recursive_) {
		base.present.Erase(row);
		if (now_present) {
			base.present.Put(row, new_combined);
		}
		double delta = semiring_ == Semiring::NATURAL ? new_combined - old_combined : (now_present ? 1.0 : -1.0);
		return CountDelta(relation, row, delta);
	}
	if (semiring_ == Semiring::BOOLEAN) {
		if (now_present) {
			base.present.Put(row, 1);
			if (relation == 0) {
				return InsertDerived({{row, 1}}, max_iterations);
			}
			return InsertDerived(Consequences(relation, {{row, 1}}), max_iterations);
		}
		return RetractBoolean(relation, row, max_iterations);
	}
	// Weighted.
	if (now_present) {
		base.present.Put(row, new_combined);
	} else {
		base.present.Erase(row);
	}
	bool better_only = semiring_ == Semiring::TROPICAL && now_present && (!was_present || new_combined <= old_combined);
	if (dirty_ || !better_only) {
		dirty_ = true;
		return 0;
	}
	std::vector<std::pair<Row, double>> candidates;
	if (relation == 0) {
		candidates.emplace_back(row, new_combined);
	} else {
		candidates = Consequences(relation, {{row, new_combined}});
	}
	return RelaxTropical(std::move(candidates), max_iterations);
}

int64_t View::Load(const std::string &relation_name, const std::vector<std::optional<std::string>> &values) {
	return LoadMany(relation_name, {values});
}

namespace {
constexpr size_t kAnyWidth = static_cast<size_t>(-1);
} // namespace

int View::LoadedRelation(const std::string &relation_name, size_t width, const std::string &function_name) {
	if (!recursive_ || semiring_ != Semiring::BOOLEAN) {
		throw FivmError(function_name + ": view '" + name_ + "' is not a recursive Boolean view; feed its rows with "
		                "sovra_fivm_propagate.");
	}
	int relation = RelationIndex(Lower(relation_name));
	if (relation < 0) {
		throw FivmError(function_name + ": view '" + name_ + "' reads no table named '" + relation_name +
		                "'; pass one of its tables or the view's own name.");
	}
	size_t expected = relation == 0 ? columns_.size() : relations_[relation].columns.size();
	if (width != kAnyWidth && width != expected) {
		throw FivmError(function_name + ": the row for '" + relation_name + "' in view '" + name_ + "' has " +
		                std::to_string(width) + " value(s) but " + std::to_string(expected) +
		                " are expected, one per column in the table's order.");
	}
	return relation;
}

bool View::LoadRow(int relation, Row row, bool versioned) {
	if (relation == 0) {
		return state_.PutUnlogged(std::move(row), 1, versioned);
	}
	BaseRelation &base = relations_[relation];
	// A row present once has no count of its own (see Propagate); a second copy counts both.
	// (A row already there is left as it is: try_emplace moves nothing then.)
	if (base.present.PutUnlogged(std::move(row), 1)) {
		return true;
	}
	auto counted = base.counts.find(row);
	if (counted == base.counts.end()) {
		counted = base.counts.emplace(row, std::map<double, int64_t> {{1.0, 1}}).first;
	}
	counted->second[1] += 1;
	return false;
}

int64_t View::LoadMany(const std::string &relation_name,
                       const std::vector<std::vector<std::optional<std::string>>> &rows) {
	static const std::string fn = "sovra_fivm_load";
	SettleLoads();
	int relation = LoadedRelation(relation_name, rows.empty() ? kAnyWidth : rows[0].size(), fn);
	const auto &columns = relation == 0 ? columns_ : relations_[relation].columns;
	const BaseRelation &base = relations_[relation];
	if (relation == 0) {
		state_.Reserve(state_.Size() + rows.size());
	} else {
		relations_[relation].present.Reserve(base.present.Size() + rows.size());
	}
	int64_t added = 0;
	for (auto &values : rows) {
		if (values.size() != columns.size()) {
			LoadedRelation(relation_name, values.size(), fn); // throws, naming the row's width
		}
		Row row;
		row.reserve(values.size());
		for (size_t i = 0; i < values.size(); i++) {
			bool kept = relation == 0 || (i < base.read.size() && base.read[i]);
			row.push_back(kept ? Canonical(values[i], columns[i].kind) : kNull);
		}
		added += LoadRow(relation, std::move(row), true) ? 1 : 0;
	}
	return added;
}

void View::LoadIntegers(const std::string &relation_name, size_t width, const int64_t *values, const uint8_t *nulls,
                        size_t rows) {
	int relation = LoadedRelation(relation_name, width, "sovra_fivm_load_columns");
	if (rows == 0) {
		return;
	}
	if (pending_.empty() || pending_.back().relation != relation) {
		PendingLoad load;
		load.relation = relation;
		load.width = width;
		pending_.push_back(std::move(load));
	}
	auto &load = pending_.back();
	load.values.insert(load.values.end(), values, values + rows * width);
	load.nulls.insert(load.nulls.end(), nulls, nulls + rows * width);
	if (relation == 0) {
		state_.Advance(); // the view's rows change now, as far as its version tells
	}
}

void View::SettleLoads() {
	if (pending_.empty()) {
		return;
	}
	std::vector<PendingLoad> pending;
	pending.swap(pending_);
	std::vector<size_t> incoming(relations_.size(), 0);
	for (auto &load : pending) {
		incoming[load.relation] += load.values.size() / load.width;
	}
	for (size_t r = 0; r < relations_.size(); r++) {
		if (incoming[r]) {
			Table &table = r == 0 ? state_ : relations_[r].present;
			table.Reserve(table.Size() + incoming[r]);
		}
	}
	for (auto &load : pending) {
		const auto &columns = load.relation == 0 ? columns_ : relations_[load.relation].columns;
		const BaseRelation &base = relations_[load.relation];
		size_t count = load.values.size() / load.width;
		for (size_t n = 0; n < count; n++) {
			Row row(load.width);
			for (size_t i = 0; i < load.width; i++) {
				size_t at = n * load.width + i;
				bool kept = load.relation == 0 || (i < base.read.size() && base.read[i]);
				if (!kept || load.nulls[at]) {
					row[i] = kNull;
				} else if (columns[i].kind == ValueKind::INTEGER || columns[i].kind == ValueKind::TEXT) {
					row[i] = std::to_string(load.values[at]); // its canonical text already
				} else {
					row[i] = Canonical(std::to_string(load.values[at]), columns[i].kind);
				}
			}
			LoadRow(load.relation, std::move(row), false);
		}
		// Each load's memory goes as soon as its rows are in.
		std::vector<int64_t>().swap(load.values);
		std::vector<uint8_t>().swap(load.nulls);
	}
}

std::vector<std::pair<Row, double>> View::Snapshot(int64_t max_iterations) {
	SettleLoads();
	if (dirty_) {
		Recompute(max_iterations);
	}
	std::vector<std::pair<Row, double>> rows(state_.Rows().begin(), state_.Rows().end());
	std::sort(rows.begin(), rows.end());
	return rows;
}

std::vector<View::Change> View::Changes(int64_t max_iterations, uint64_t &version) {
	SettleLoads();
	if (dirty_) {
		Recompute(max_iterations);
	}
	version = state_.Version();
	std::vector<Change> changes;
	changes.reserve(state_.Changed().size());
	for (auto &entry : state_.Changed()) {
		Change change;
		change.row = entry.first;
		const double *payload = state_.Find(entry.first);
		change.present = payload != nullptr;
		change.payload = payload ? *payload : 0;
		change.was_present = entry.second.was_present;
		changes.push_back(std::move(change));
	}
	std::sort(changes.begin(), changes.end(), [](const Change &a, const Change &b) { return a.row < b.row; });
	return changes;
}

View::NetCounts View::NetChanges(int64_t max_iterations) {
	SettleLoads();
	if (dirty_) {
		Recompute(max_iterations);
	}
	NetCounts counts;
	counts.version = state_.Version();
	for (auto &entry : state_.Changed()) {
		bool present = state_.Find(entry.first) != nullptr;
		if (present && !entry.second.was_present) {
			counts.added++;
		} else if (!present && entry.second.was_present) {
			counts.removed++;
		}
	}
	return counts;
}

// ---------------------------------------------------------------------------
// ViewRegistry

std::shared_ptr<ViewRegistry::Slot> ViewRegistry::Find(const std::string &name,
                                                                const std::string &function_name) const {
	std::lock_guard<std::mutex> guard(mutex_);
	auto it = views_.find(Lower(name));
	if (it == views_.end()) {
		throw FivmError(function_name + ": there is no incremental view named '" + name +
		                "'; create it with sovra_create_incremental_view_recursive or sovra_create_incremental_view.");
	}
	return it->second;
}

void ViewRegistry::CreateRecursive(const std::string &name, const std::string &schema, const std::string &body_sql,
                                   const std::string &semiring, const ColumnLookup &lookup) {
	static const std::string fn = "sovra_create_incremental_view_recursive";
	if (Trim(name).empty()) {
		throw FivmError(fn + ": the view name is empty; pass a name such as '__fivm__edges'.");
	}
	Semiring parsed = ParseSemiring(semiring, fn);
	if (parsed == Semiring::NATURAL) {
		throw FivmError(fn + ": a recursive view cannot use the 'natural' semiring (its counts need not converge); use "
		                "'boolean', 'tropical' or 'real'.");
	}
	auto entry = std::make_shared<Slot>(View(name, parsed, true, ParseSchema(schema, fn)));
	entry->view.AddRule(body_sql, lookup, fn);
	std::lock_guard<std::mutex> guard(mutex_);
	views_[Lower(name)] = entry;
}

void ViewRegistry::Create(const std::string &name, const std::string &select_sql, const std::string &semiring,
                          const ColumnLookup &lookup) {
	static const std::string fn = "sovra_create_incremental_view";
	if (Trim(name).empty()) {
		throw FivmError(fn + ": the view name is empty; pass a name for the view.");
	}
	Semiring parsed = ParseSemiring(semiring.empty() ? "natural" : semiring, fn);
	if (!IsPayloadFree(parsed)) {
		throw FivmError(fn + ": a non-recursive view uses the 'natural' or 'boolean' semiring, not '" + semiring +
		                "'; create weighted views with sovra_create_incremental_view_recursive.");
	}
	auto entry = std::make_shared<Slot>(View(name, parsed, false, {}));
	entry->view.AddRule(select_sql, lookup, fn);
	std::lock_guard<std::mutex> guard(mutex_);
	views_[Lower(name)] = entry;
}

void ViewRegistry::AddRule(const std::string &name, const std::string &body_sql, const ColumnLookup &lookup) {
	static const std::string fn = "sovra_add_incremental_view_rule";
	auto entry = Find(name, fn);
	std::lock_guard<std::mutex> guard(entry->mutex);
	entry->view.AddRule(body_sql, lookup, fn);
}

int64_t ViewRegistry::Propagate(const std::string &name, const std::string &relation, int64_t weight,
                                const std::vector<std::optional<std::string>> &values,
                                const std::optional<std::string> &payload, int64_t max_iterations) {
	auto entry = Find(name, "sovra_fivm_propagate");
	std::lock_guard<std::mutex> guard(entry->mutex);
	return entry->view.Propagate(relation, weight, values, payload, max_iterations);
}

int64_t ViewRegistry::Load(const std::string &name, const std::string &relation,
                           const std::vector<std::vector<std::optional<std::string>>> &rows) {
	auto entry = Find(name, "sovra_fivm_load");
	std::lock_guard<std::mutex> guard(entry->mutex);
	return entry->view.LoadMany(relation, rows);
}

void ViewRegistry::LoadIntegers(const std::string &name, const std::string &relation, size_t width,
                                const int64_t *values, const uint8_t *nulls, size_t rows) {
	auto entry = Find(name, "sovra_fivm_load_columns");
	std::lock_guard<std::mutex> guard(entry->mutex);
	entry->view.LoadIntegers(relation, width, values, nulls, rows);
}

ViewRegistry::Contents ViewRegistry::Read(const std::string &name, int64_t max_iterations) {
	auto entry = Find(name, "sovra_fivm_view");
	std::lock_guard<std::mutex> guard(entry->mutex);
	Contents contents;
	contents.columns = entry->view.Columns();
	contents.semiring = entry->view.GetSemiring();
	contents.rows = entry->view.Snapshot(max_iterations);
	return contents;
}

ViewRegistry::ChangeList ViewRegistry::Changes(const std::string &name, int64_t max_iterations) {
	auto entry = Find(name, "sovra_fivm_view_changes");
	std::lock_guard<std::mutex> guard(entry->mutex);
	ChangeList list;
	list.columns = entry->view.Columns();
	list.semiring = entry->view.GetSemiring();
	list.changes = entry->view.Changes(max_iterations, list.version);
	return list;
}

uint64_t ViewRegistry::ChangeVersion(const std::string &name, int64_t max_iterations) {
	auto entry = Find(name, "sovra_fivm_change_version");
	std::lock_guard<std::mutex> guard(entry->mutex);
	return entry->view.ChangeVersion(max_iterations);
}

View::NetCounts ViewRegistry::NetChanges(const std::string &name, uint64_t copied, int64_t max_iterations) {
	auto entry = Find(name, "sovra_fivm_net_changes");
	std::lock_guard<std::mutex> guard(entry->mutex);
	if (copied > 0) {
		entry->view.AcknowledgeChanges(copied);
	}
	return entry->view.NetChanges(max_iterations);
}

void ViewRegistry::AcknowledgeChanges(const std::string &name, uint64_t version) {
	auto entry = Find(name, "sovra_fivm_acknowledge_changes");
	std::lock_guard<std::mutex> guard(entry->mutex);
	entry->view.AcknowledgeChanges(version);
}

std::vector<std::string> ViewRegistry::ViewsForTable(const std::string &table, bool payload_free_only) const {
	std::vector<std::shared_ptr<Slot>> all;
	{
		std::lock_guard<std::mutex> guard(mutex_);
		for (auto &entry : views_) {
			all.push_back(entry.second);
		}
	}
	std::vector<std::string> names;
	for (auto &entry : all) {
		std::lock_guard<std::mutex> guard(entry->mutex);
		if (payload_free_only && !IsPayloadFree(entry->view.GetSemiring())) {
			continue;
		}
		if (entry->view.ReadsTable(table)) {
			names.push_back(entry->view.Name());
		}
	}
	return names;
}

} // namespace fivm
} // namespace sovra

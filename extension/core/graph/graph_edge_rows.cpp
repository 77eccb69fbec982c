/*
 * Turns announced row writes into changes of a graph's edges without running the join.
 * ReadKeyedJoin takes the edge query apart into tables, key columns and column references, or
 * refuses it; EdgeRows is built from that result and filled row by row through Add. Follow then
 * parses the announced rows, counts the edges of each touched key with sign -1, applies the rows
 * through Insert and Remove, and counts the same keys again with +1, so whatever stayed the same
 * sums to zero. All tables share one numbering of keys, which indexes the list heads of each.
 */
#include "graph_edge_rows.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

namespace sovra {
namespace graph {

namespace {

// Cuts spaces only, not tabs or line breaks. A text of nothing but spaces has to be caught here,
// since substr would throw on npos.
std::string Trim(const std::string &text) {
	size_t first = text.find_first_not_of(' '), last = text.find_last_not_of(' ');
	return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The parts of `text` between the separators `separator` (matched in any case) outside quotes and
// parentheses.
std::vector<std::string> SplitOutside(const std::string &text, const std::string &separator) {
	bool closed = false;
	std::vector<bool> outside = OutsideQuotes(text, closed);
	std::vector<std::string> parts;
	int depth = 0;
	size_t start = 0;
	// The separator is compared with this lower-case copy, so it must be passed in lower case; the
	// parts are cut from `text` itself and keep their case.
	std::string lower = Lower(text);
	for (size_t at = 0; at < text.size(); at++) {
		if (!outside[at]) {
			continue;
		}
		if (text[at] == '(') {
			depth++;
		} else if (text[at] == ')') {
			depth--;
		} else if (depth == 0 && lower.compare(at, separator.size(), separator) == 0) {
			// A separator can start outside quotes and run into them, so each of its characters is
			// checked, not just the first.
			bool quoted = false;
			for (size_t in = at; in < at + separator.size(); in++) {
				quoted = quoted || !outside[in];
			}
			if (!quoted) {
				parts.push_back(text.substr(start, at - start));
				start = at + separator.size();
				// The loop's at++ then lands on `start`. For "a and b" split at " and ", the match
				// is at 1, `start` becomes 6 and `at` 5.
				at = start - 1;
			}
		}
	}
	// The tail is a part even when empty, so a text without the separator gives exactly one part.
	parts.push_back(text.substr(start));
	return parts;
}

// "<alias>.<column>", each part quoted or not: the alias as written and the column lower case, unquoted.
bool ReadColumnRef(const std::string &text, std::string &alias, std::string &column) {
	std::string ref = Trim(text);
	bool closed = false;
	std::vector<bool> outside = OutsideQuotes(ref, closed);
	if (!closed) {
		return false;
	}
	size_t dot = std::string::npos;
	for (size_t at = 0; at < ref.size(); at++) {
		if (outside[at] && ref[at] == '.') {
			// Exactly two parts are read, so a second dot outside quotes, as in a schema-qualified
			// name, is refused. `"a.b"."c"` passes, because its first dot is quoted.
			if (dot != std::string::npos) {
				return false;
			}
			dot = at;
		}
	}
	if (dot == std::string::npos) {
		return false;
	}
	std::string alias_part, column_part;
	if (!NamePart(ref.substr(0, dot), alias_part) || !NamePart(ref.substr(dot + 1), column_part)) {
		return false;
	}
	// Written only once both parts have read, so a failed call leaves the outputs untouched.
	alias = Lower(alias_part);
	column = Lower(column_part);
	return true;
}

// The closing shifts and multiplication mix high bits into low ones. Both halves have to vary: the
// low bits pick the slot, and the high 32 bits are kept in the slot to tell keys apart.
uint64_t HashText(std::string_view text) {
	uint64_t hash = 1469598103934665603ULL;
	for (unsigned char c : text) {
		hash = (hash ^ c) * 1099511628211ULL;
	}
	hash ^= hash >> 29;
	hash *= 0xBF58476D1CE4E5B9ULL;
	hash ^= hash >> 32;
	return hash;
}

} // namespace

// Reads the tables, then the conditions, then the select list, since the later steps look up the
// aliases gathered by the first. Whatever is not recognised ends in nullopt, never in a partly
// filled join.
std::optional<KeyedJoin> ReadKeyedJoin(const JoinQuery &query) {
	KeyedJoin join;
	std::vector<std::string> aliases;
	for (auto &item : query.from) {
		std::string alias;
		if (!NamePart(item.alias, alias)) {
			return std::nullopt;
		}
		alias = Lower(alias);
		for (size_t at = 0; at < aliases.size(); at++) {
			if (aliases[at] == alias || join.tables[at].table == item.table) {
				return std::nullopt;  // a table named twice: its rows would meet themselves
			}
		}
		aliases.push_back(alias);
		KeyedJoin::Table table;
		table.table = item.table;
		join.tables.push_back(table);
	}
	if (join.tables.empty()) {
		return std::nullopt;
	}
	// A position in `aliases` is also the position in join.tables, as both grow together; -1 marks
	// an alias the FROM list does not have.
	auto table_of = [&](const std::string &alias) {
		auto found = std::find(aliases.begin(), aliases.end(), alias);
		return found == aliases.end() ? -1 : static_cast<int>(found - aliases.begin());
	};
	// Gives a column its place in the table's `columns` on first use and the same place
	// afterwards, so one read both as an end and by IS NOT NULL is held once. New columns go at
	// the end, which keeps earlier Refs valid.
	auto use = [&](const std::string &alias, const std::string &column, KeyedJoin::Ref &ref) {
		ref.table = table_of(alias);
		if (ref.table < 0) {
			return false;
		}
		auto &columns = join.tables[ref.table].columns;
		auto found = std::find(columns.begin(), columns.end(), column);
		if (found == columns.end()) {
			columns.push_back(column);
			found = columns.end() - 1;
		}
		ref.column = static_cast<int>(found - columns.begin());
		return true;
	};
	// The conditions: equalities on the key, and IS NOT NULL.
	std::vector<std::pair<int, std::string>> keys;  // per equality side: table, column
	// Set aside here and given their places after the select list, whose columns therefore come
	// first in `columns`.
	std::vector<std::pair<std::string, std::string>> not_null;
	std::string where = Trim(query.where);
	if (Lower(where) != "true") {
		for (auto &part : SplitOutside(where, " and ")) {
			std::string condition = Trim(part);
			std::string lower = Lower(condition);
			const std::string suffix = " is not null";
			std::string alias, column;
			// The strict size test leaves something in front of the suffix and keeps the
			// subtraction from wrapping.
			if (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
				if (!ReadColumnRef(condition.substr(0, condition.size() - suffix.size()), alias, column)) {
					return std::nullopt;
				}
				not_null.emplace_back(alias, column);
				continue;
			}
			auto sides = SplitOutside(condition, "=");
			if (sides.size() != 2) {
				return std::nullopt;
			}
			for (auto &side : sides) {
				// `<=`, `>=` and `!=` are split at their `=` as well; the rest of the operator is
				// then the last character of the left side.
				if (!side.empty() && (side.back() == '<' || side.back() == '>' || side.back() == '!')) {
					return std::nullopt;
				}
				if (!ReadColumnRef(side, alias, column) || table_of(alias) < 0) {
					return std::nullopt;
				}
				// Two entries per equality, left side then right, so entries 2n and 2n + 1 belong
				// together. The grouping below steps through them in these pairs.
				keys.emplace_back(table_of(alias), column);
			}
		}
	}
	// Every table meets the others on one column of its own, and each equality names two such columns:
	// one class of columns, one of each table.
	for (auto &key : keys) {
		auto &table = join.tables[key.first];
		// `"s"."a" = "e"."id" AND "s"."b" = "d"."id"` ends here: "s" would need both a and b as
		// its key, and a row is held under one.
		if (!table.key.empty() && table.key != key.second) {
			return std::nullopt;
		}
		table.key = key.second;
	}
	if (join.tables.size() > 1) {
		// The equalities join every table (a chain or a star of them, on one column each).
		std::vector<int> group(join.tables.size());
		for (size_t at = 0; at < group.size(); at++) {
			group[at] = static_cast<int>(at);
		}
		std::function<int(int)> root = [&](int at) { return group[at] == at ? at : group[at] = root(group[at]); };
		// Merges the groups of the two tables of each equality. With s, d, e at positions 0, 1, 2
		// and the conditions s = e and d = e, `group` goes from {0, 1, 2} to {2, 2, 2}.
		for (size_t at = 0; at + 1 < keys.size(); at += 2) {
			group[root(keys[at].first)] = root(keys[at + 1].first);
		}
		for (size_t at = 0; at < join.tables.size(); at++) {
			// A table without a key, or outside the group of table 0, would join as a cross
			// product, which rows looked up by one key cannot give.
			if (join.tables[at].key.empty() || root(static_cast<int>(at)) != root(0)) {
				return std::nullopt;
			}
		}
	} else if (!keys.empty()) {
		return std::nullopt;  // a table met with itself
	}
	// The select list: two columns and CAST(<a column or NULL> AS DOUBLE).
	auto items = SplitOutside(query.select, ",");
	if (items.size() != 3) {
		return std::nullopt;
	}
	std::string alias, column;
	if (!ReadColumnRef(items[0], alias, column) || !use(alias, column, join.src) ||
	    !ReadColumnRef(items[1], alias, column) || !use(alias, column, join.dst)) {
		return std::nullopt;
	}
	std::string weight = Trim(items[2]);
	std::string lower = Lower(weight);
	// The prefix has 5 characters and the suffix 11, so below 16 they would overlap; the size is
	// tested before the suffix compare, whose start could otherwise wrap. `CAST("e"."w" AS
	// DOUBLE)` has 23 characters and leaves the 7 of `"e"."w"` as `inner`.
	if (lower.compare(0, 5, "cast(") != 0 || lower.size() < 16 ||
	    lower.compare(lower.size() - 11, 11, " as double)") != 0) {
		return std::nullopt;
	}
	std::string inner = Trim(weight.substr(5, weight.size() - 16));
	// For NULL, join.weight keeps its table of -1, which Edges refuses if the graph is weighted.
	if (Lower(inner) != "null") {
		if (!ReadColumnRef(inner, alias, column) || !use(alias, column, join.weight)) {
			return std::nullopt;
		}
	}
	// The aliases of these conditions have not been checked until now; `use` refuses one that
	// names no table.
	for (auto &condition : not_null) {
		KeyedJoin::Ref ref;
		if (!use(condition.first, condition.second, ref)) {
			return std::nullopt;
		}
		join.not_null.push_back(ref);
	}
	return join;
}

// `join` must be one that ReadKeyedJoin returned, since the Refs of src and dst index uses_
// unchecked. In an unweighted graph the weight column stays OTHER, so its text is never parsed and
// cannot make Add or Follow fail.
EdgeRows::EdgeRows(KeyedJoin join, const GraphSettings &settings) : join_(std::move(join)), settings_(settings) {
	uses_.resize(join_.tables.size());
	guess_.assign(join_.tables.size(), -1);
	held_.resize(join_.tables.size());
	for (size_t table = 0; table < join_.tables.size(); table++) {
		uses_[table].assign(join_.tables[table].columns.size(), Use::OTHER);
		held_[table].width = join_.tables[table].columns.size();
	}
	uses_[join_.src.table][join_.src.column] = Use::END;
	uses_[join_.dst.table][join_.dst.column] = Use::END;
	if (join_.weight.table >= 0 && settings_.weighted) {
		uses_[join_.weight.table][join_.weight.column] = Use::WEIGHT;
	}
}

// Counts the elements in use, not the capacity reserved for them, so the memory taken can be
// higher.
size_t EdgeRows::Bytes() const {
	size_t bytes = key_text_.size() + key_start_.size() * sizeof(uint32_t) + slots_.size() * sizeof(uint64_t);
	for (auto &held : held_) {
		bytes += held.head.size() * sizeof(int32_t) + held.next.size() * sizeof(int32_t) +
		         held.cells.size() * sizeof(int64_t) + held.free.size() * sizeof(int32_t);
	}
	return bytes;
}

// Probes slot after slot from the one the low bits of the hash name. The loop ends because
// KeyNumber keeps at least half of the slots empty.
int32_t EdgeRows::KnownKey(std::string_view key, uint64_t hash) const {
	if (slots_.empty()) {
		return -1;
	}
	for (uint64_t at = hash & slot_mask_;; at = (at + 1) & slot_mask_) {
		uint64_t slot = slots_[at];
		if (slot == 0) {
			return -1;
		}
		// Equal high halves are only a hint that saves comparing texts; the text decides.
		if ((slot >> 32) == (hash >> 32)) {
			uint32_t number = static_cast<uint32_t>(slot) - 1;
			std::string_view known(key_text_.data() + key_start_[number], key_start_[number + 1] - key_start_[number]);
			if (known == key) {
				return static_cast<int32_t>(number);
			}
		}
	}
}

// Numbers follow the order in which keys are first met and are never given back, even when the
// last row of a key goes.
int32_t EdgeRows::KeyNumber(std::string_view key, bool make) {
	uint64_t hash = HashText(key);
	int32_t known = KnownKey(key, hash);
	if (known >= 0) {
		return known;
	}
	// key_start_ holds 32-bit offsets, so the texts of all keys together may not pass UINT32_MAX
	// bytes.
	if (!make || key_text_.size() + key.size() > UINT32_MAX) {
		return -1;
	}
	size_t count = key_start_.empty() ? 0 : key_start_.size() - 1;
	// Grows before more than half of the slots would be used: 1024 slots take 512 keys, and the
	// 513th doubles them. The size has to stay a power of two for slot_mask_ to work.
	if ((count + 1) * 2 > slots_.size()) {
		// Twice the slots, the keys placed again.
		size_t size = std::max<size_t>(1024, slots_.size() * 2);
		slots_.assign(size, 0);
		slot_mask_ = size - 1;
		for (size_t number = 0; number < count; number++) {
			std::string_view known(key_text_.data() + key_start_[number], key_start_[number + 1] - key_start_[number]);
			// Hashed again from the text, because a slot keeps the high half of the hash while its
			// place depends on the low bits.
			uint64_t known_hash = HashText(known);
			uint64_t at = known_hash & slot_mask_;
			while (slots_[at] != 0) {
				at = (at + 1) & slot_mask_;
			}
			slots_[at] = (known_hash & 0xFFFFFFFF00000000ULL) | (number + 1);
		}
	}
	// key_start_ has one entry more than there are keys, so key n runs from entry n to entry n +
	// 1.
	if (key_start_.empty()) {
		key_start_.push_back(0);
	}
	key_text_.append(key.data(), key.size());
	key_start_.push_back(key_text_.size());
	uint64_t at = hash & slot_mask_;
	while (slots_[at] != 0) {
		at = (at + 1) & slot_mask_;
	}
	slots_[at] = (hash & 0xFFFFFFFF00000000ULL) | (count + 1);
	// Every table gets a head for the new key, with or without a row for it, so head[key] can be
	// read in any table for any key number.
	for (auto &held : held_) {
		held.head.push_back(-1);
	}
	return static_cast<int32_t>(count);
}

// Keeps only what the edges need of a value, not its text. Two different texts that are no node
// both become -1, so Remove treats them as equal.
bool EdgeRows::Cell(int table, size_t column, Text value, const FindNode &find, int64_t &cell) const {
	cell = NULL_CELL;
	if (!value) {
		return true;
	}
	switch (uses_[table][column]) {
	case Use::END:
		cell = find(*value);
		return true;
	case Use::WEIGHT: {
		// DuckDB's text of a double reads back as the same double; an integer's as itself.
		std::string text(*value);
		char *end = nullptr;
		double weight = std::strtod(text.c_str(), &end);
		// The whole text has to be the number: `1.5x` stops early, and a leading space, which
		// strtod would skip, is tested for apart. `inf` and `nan` do read, and Edges refuses them
		// later.
		if (text.empty() || end != text.c_str() + text.size() || std::isspace(static_cast<unsigned char>(text[0]))) {
			return false;
		}
		std::memcpy(&cell, &weight, sizeof(cell));
		return true;
	}
	case Use::OTHER:
		cell = 0;
		return true;
	}
	return true;
}

// Puts the row at the front of its key's list, reusing a row number freed by Remove before the
// arrays grow. `cells` must hold exactly `width` values, or the cells of later rows would shift.
void EdgeRows::Insert(int table, int32_t key, const std::vector<int64_t> &cells) {
	Held &held = held_[table];
	int32_t row;
	if (!held.free.empty()) {
		row = held.free.back();
		held.free.pop_back();
		std::copy(cells.begin(), cells.end(), held.cells.begin() + static_cast<std::ptrdiff_t>(size_t(row) * held.width));
	} else {
		row = static_cast<int32_t>(held.next.size());
		held.next.push_back(-1);
		held.cells.insert(held.cells.end(), cells.begin(), cells.end());
	}
	// Has to be read before the head changes: a row is extra when its key already has one, so
	// three rows on one key count 2.
	held.extra += held.head[key] >= 0 ? 1 : 0;
	held.strays += Strays(table, cells.data());
	held.next[row] = held.head[key];
	held.head[key] = row;
	rows_++;
}

// NULL_CELL does not count, since it still says NULL, whereas -1 no longer tells which text it
// came from.
size_t EdgeRows::Strays(int table, const int64_t *cells) const {
	size_t strays = 0;
	for (size_t column = 0; column < uses_[table].size(); column++) {
		strays += uses_[table][column] == Use::END && cells[column] == -1 ? 1 : 0;
	}
	return strays;
}

// A join of one table is refused because its rows all go under a single key.
bool EdgeRows::RowsGiveTexts(int table) const {
	if (table < 0 || static_cast<size_t>(table) >= held_.size() || join_.tables.size() < 2) {
		return false;
	}
	const Held &held = held_[table];
	return held.extra == 0 && held.strays == 0 &&
	       std::all_of(uses_[table].begin(), uses_[table].end(), [](Use use) { return use == Use::END; });
}

// Looks the key up without making it, so asking for an unknown key changes nothing. A row with a
// `next` is not the only one and gives nothing.
std::optional<std::vector<int64_t>> EdgeRows::OnlyRow(int table, std::string_view key) const {
	if (table < 0 || static_cast<size_t>(table) >= held_.size()) {
		return std::nullopt;
	}
	int32_t number = KnownKey(key, HashText(key));
	if (number < 0) {
		return std::nullopt;
	}
	const Held &held = held_[table];
	int32_t row = held.head[number];
	if (row < 0 || held.next[row] >= 0) {
		return std::nullopt;
	}
	auto first = held.cells.begin() + static_cast<std::ptrdiff_t>(size_t(row) * held.width);
	return std::vector<int64_t>(first, first + static_cast<std::ptrdiff_t>(held.width));
}

// Takes out one matching row, so of two equal rows the other stays held.
bool EdgeRows::Remove(int table, int32_t key, const std::vector<int64_t> &cells) {
	Held &held = held_[table];
	// `link` points at whatever names the current row, the head or the `next` of the row before,
	// so both cases unlink alike. Neither vector grows in the loop, which keeps the pointer valid.
	int32_t *link = &held.head[key];
	while (*link >= 0) {
		int32_t row = *link;
		if (std::equal(cells.begin(), cells.end(), held.cells.begin() + static_cast<std::ptrdiff_t>(size_t(row) * held.width))) {
			*link = held.next[row];
			// Read after the unlinking: with two rows the head is still set and `extra` falls from
			// 1 to 0; with one row the head is now -1 and `extra` stays 0.
			held.extra -= held.head[key] >= 0 ? 1 : 0;
			held.strays -= Strays(table, cells.data());
			held.free.push_back(row);
			rows_--;
			return true;
		}
		link = &held.next[row];
	}
	return false;
}

bool EdgeRows::Add(int table, Text key, const std::vector<Text> &cells, const FindNode &find) {
	if (!key && join_.tables.size() > 1) {
		return true;  // a NULL key meets no row
	}
	// The cells are read before the key is made, so a value that does not read leaves neither a
	// key nor a row behind.
	row_.resize(cells.size());
	for (size_t column = 0; column < cells.size(); column++) {
		if (!Cell(table, column, cells[column], find, row_[column])) {
			return false;
		}
	}
	// Tables loaded together list their keys in the same order: the key after the one this table met last
	// is looked at first.
	std::string_view text = key ? *key : std::string_view();
	int32_t number = -1;
	// The starting -1 wraps round to 0 here, so the first row is compared with key 0. After key 41
	// the text of key 42 is tried, and a match saves hashing and probing.
	size_t guess = static_cast<size_t>(guess_[table]) + 1;
	if (guess + 1 < key_start_.size() &&
	    std::string_view(key_text_.data() + key_start_[guess], key_start_[guess + 1] - key_start_[guess]) == text) {
		number = static_cast<int32_t>(guess);
	} else {
		number = KeyNumber(text, true);
	}
	guess_[table] = number;
	if (number < 0) {
		return false;
	}
	Insert(table, number, row_);
	return true;
}

bool EdgeRows::Edges(int32_t key, int64_t sign,
                     std::vector<std::pair<std::tuple<int32_t, int32_t, uint64_t>, int64_t>> &out) const {
	// Per table, the rows of the key that pass its conditions.
	std::vector<std::vector<int32_t>> rows(join_.tables.size());
	for (size_t table = 0; table < join_.tables.size(); table++) {
		const Held &held = held_[table];
		for (int32_t row = held.head[key]; row >= 0; row = held.next[row]) {
			bool passes = true;
			for (auto &ref : join_.not_null) {
				passes = passes && (ref.table != static_cast<int>(table) ||
				                    held.cells[size_t(row) * held.width + ref.column] != NULL_CELL);
			}
			if (passes) {
				rows[table].push_back(row);
			}
		}
		// A key that one table lacks joins to nothing: no edges, and no failure either.
		if (rows[table].empty()) {
			return true;
		}
	}
	size_t combinations = 1;
	for (auto &list : rows) {
		// Tested after each factor, so the product is stopped long before it could overflow. 64
		// rows meeting 64 make 4096 and pass; 65 meeting 64 make 4160 and fail.
		combinations *= list.size();
		if (combinations > MOST_PER_KEY) {
			return false;
		}
	}
	std::vector<size_t> at(rows.size(), 0);
	auto cell = [&](const KeyedJoin::Ref &ref) -> int64_t {
		const Held &held = held_[ref.table];
		return held.cells[size_t(rows[ref.table][at[ref.table]]) * held.width + ref.column];
	};
	for (size_t combination = 0; combination < combinations; combination++) {
		size_t rest = combination;
		for (size_t table = 0; table < rows.size(); table++) {
			// Reads `combination` as digits, one per table, each in the base of that table's row
			// count. With 2 and 3 rows, combination 5 picks row 5 % 2 = 1 and then row 2 % 3 = 2.
			at[table] = rest % rows[table].size();
			rest /= rows[table].size();
		}
		int64_t src = cell(join_.src), dst = cell(join_.dst);
		if (src < 0 || dst < 0) {
			return false;  // a NULL end, or one that is not a node: the graph read again says which
		}
		double weight = 1.0;
		if (settings_.weighted) {
			if (join_.weight.table < 0 || cell(join_.weight) == NULL_CELL) {
				return false;
			}
			int64_t bits = cell(join_.weight);
			std::memcpy(&weight, &bits, sizeof(weight));
			if (!std::isfinite(weight)) {
				return false;
			}
		}
		int32_t u = static_cast<int32_t>(src), v = static_cast<int32_t>(dst);
		// Without direction both ends are put in one order, so (7, 3) and (3, 7) count as the same
		// edge.
		if (!settings_.directed && u > v) {
			std::swap(u, v);
		}
		uint64_t bits;
		std::memcpy(&bits, &weight, sizeof(bits));
		out.emplace_back(std::make_tuple(u, v, bits), sign);
	}
	return true;
}

// Parses every row before touching the held ones. `changes` is only appended to, at the very end,
// so a false return leaves it as it was passed in.
bool EdgeRows::Follow(const std::vector<AnnouncedRows> &rows, const FindNode &find,
                      std::vector<Graph::EdgeChange> &changes) {
	struct Parsed {
		int table;
		int64_t sign;
		int32_t key;
		std::vector<int64_t> cells;
	};
	std::vector<Parsed> parsed;
	for (auto &announced : rows) {
		const auto &values = *announced.values;
		size_t columns = join_.tables[announced.table].columns.size();
		for (size_t row = 0; row < announced.count; row++) {
			// A row takes width + 1 cells, its sign and then its columns. With a width of 3 and
			// announced.first 0, row 2 starts at cell 8 and its last cell is 11, the index tested
			// below.
			size_t first = announced.first + row * (announced.width + 1);
			if (first + announced.width >= values.size() || !values[first]) {
				return false;
			}
			Parsed entry;
			entry.table = announced.table;
			entry.sign = *values[first] == "-1" ? -1 : 1;
			if (join_.tables.size() == 1) {
				entry.key = KeyNumber(std::string_view(), true);
			} else {
				const JournalValue &key = values[first + 1 + announced.positions[0]];
				if (!key) {
					continue;  // a NULL key meets no row
				}
				// Made even for a row being taken away, so that Edges and Remove find a head to
				// read.
				entry.key = KeyNumber(*key, true);
			}
			if (entry.key < 0) {
				return false;
			}
			entry.cells.resize(columns);
			for (size_t column = 0; column < columns; column++) {
				const JournalValue &value = values[first + 1 + announced.positions[column + 1]];
				if (!Cell(announced.table, column, value ? Text(*value) : Text(), find, entry.cells[column])) {
					return false;
				}
			}
			parsed.push_back(std::move(entry));
		}
	}
	std::vector<std::pair<std::tuple<int32_t, int32_t, uint64_t>, int64_t>> edges;
	if (join_.tables.size() == 1) {
		// Each row is an edge of its own: nothing is held.
		for (auto &entry : parsed) {
			// Held just long enough for Edges to read it. All rows of a single table share the key
			// of the empty text, so any other row left under it would be counted as well.
			Insert(0, entry.key, entry.cells);
			bool made = Edges(entry.key, entry.sign, edges);
			Remove(0, entry.key, entry.cells);
			if (!made) {
				return false;
			}
		}
	} else {
		std::vector<int32_t> keys;
		for (auto &entry : parsed) {
			keys.push_back(entry.key);
		}
		// Each key must be counted once per pass; listed twice, it would double its changes, and a
		// new edge would come out as +2.
		std::sort(keys.begin(), keys.end());
		keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
		for (int32_t key : keys) {
			if (!Edges(key, -1, edges)) {
				return false;
			}
		}
		// The rows added first: a row taken is among those held then or those added.
		for (auto &entry : parsed) {
			if (entry.sign > 0) {
				Insert(entry.table, entry.key, entry.cells);
			}
		}
		for (auto &entry : parsed) {
			if (entry.sign < 0 && !Remove(entry.table, entry.key, entry.cells)) {
				return false;
			}
		}
		for (int32_t key : keys) {
			if (!Edges(key, 1, edges)) {
				return false;
			}
		}
	}
	// An edge the write left alone has met -1 and +1 and drops out at 0. A weight going from 2.0
	// to 3.0 on edge (1, 4) leaves two entries, -1 with the old bits and +1 with the new.
	std::map<std::tuple<int32_t, int32_t, uint64_t>, int64_t> counts;
	for (auto &edge : edges) {
		counts[edge.first] += edge.second;
	}
	for (auto &entry : counts) {
		if (entry.second != 0) {
			double weight;
			uint64_t bits = std::get<2>(entry.first);
			std::memcpy(&weight, &bits, sizeof(weight));
			changes.push_back(Graph::EdgeChange {std::get<0>(entry.first), std::get<1>(entry.first), weight, entry.second});
		}
	}
	return true;
}

} // namespace graph
} // namespace sovra

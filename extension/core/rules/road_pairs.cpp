// Sets of integer pairs derived in memory, and the keys the derived columns hold.
#include "road_pairs.hpp"
#include "rule_roads.hpp"

#include "pair_rounds.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

namespace sovra {
namespace rule_internal {

namespace {

// The table and the two columns of the rows a statement reads when it is the plain read of a stored
// relation's two columns CallRows compiles a relationship call to:
//   SELECT "a" AS "__c0", "b" AS "__c1" FROM "t" AS "alias" [WHERE "a" IS NOT NULL AND "b" IS NOT NULL]
// (each condition one of those two on either column); nullopt for any other text.
struct PlainRows {
	std::string table, from, to;
};

class TextCursor {
public:
	explicit TextCursor(const std::string &text) : text_(text) {
	}
	bool Word(const char *word) {
		size_t length = std::char_traits<char>::length(word);
		if (text_.compare(at_, length, word) != 0) {
			return false;
		}
		at_ += length;
		return true;
	}
	bool Quoted(std::string &name) {
		name.clear();
		if (at_ >= text_.size() || text_[at_] != '"') {
			return false;
		}
		for (size_t at = at_ + 1; at < text_.size(); at++) {
			if (text_[at] != '"') {
				name += text_[at];
			} else if (at + 1 < text_.size() && text_[at + 1] == '"') {
				name += '"';
				at++;
			} else {
				at_ = at + 1;
				return !name.empty();
			}
		}
		return false;
	}
	bool AtEnd() const {
		return at_ == text_.size();
	}

private:
	const std::string &text_;
	size_t at_ = 0;
};

std::optional<PlainRows> PlainRowsOf(const std::string &select) {
	TextCursor text(select);
	PlainRows rows;
	std::string alias;
	if (!text.Word("SELECT ") || !text.Quoted(rows.from) || !text.Word(" AS \"__c0\", ") || !text.Quoted(rows.to) ||
	    !text.Word(" AS \"__c1\" FROM ") || !text.Quoted(rows.table) || !text.Word(" AS ") || !text.Quoted(alias)) {
		return std::nullopt;
	}
	if (text.Word(" WHERE ")) {
		do {
			std::string column;
			if (!text.Quoted(column) || !text.Word(" IS NOT NULL") || (column != rows.from && column != rows.to)) {
				return std::nullopt;
			}
		} while (text.Word(" AND "));
	}
	if (!text.AtEnd()) {
		return std::nullopt;
	}
	return rows;
}

} // namespace

namespace pair_statements {

std::string StagedColumns() {
	return "SELECT CAST(NULL AS BIGINT) AS \"__a\", CAST(NULL AS BIGINT) AS \"__b\" LIMIT 0";
}

std::string PairsOf(const std::string &select, const std::string &first, const std::string &second) {
	std::string a = sql::Qualified("__p", first), b = sql::Qualified("__p", second);
	return "SELECT CAST(" + a + " AS BIGINT), CAST(" + b + " AS BIGINT) FROM (" + select + ") AS \"__p\" WHERE " + a +
	       " IS NOT NULL AND " + b + " IS NOT NULL";
}

std::string StoredPairs(const HeadRelation &head) {
	std::string a = Ident(head.row_columns[0]), b = Ident(head.row_columns[1]);
	return "SELECT CAST(" + a + " AS BIGINT), CAST(" + b + " AS BIGINT) FROM " + Ident(head.relation.table) +
	       " WHERE " + a + " IS NOT NULL AND " + b + " IS NOT NULL";
}

std::string CountStored(const HeadRelation &head) {
	return "SELECT count(*) FROM " + Ident(head.relation.table);
}

std::string DeleteNulls(const HeadRelation &head) {
	return "DELETE FROM " + Ident(head.relation.table) + " WHERE " + Ident(head.row_columns[0]) + " IS NULL OR " +
	       Ident(head.row_columns[1]) + " IS NULL";
}

std::string DeletePairs(const HeadRelation &head, const std::string &pairs, bool hashes,
                        const std::vector<int64_t> *first) {
	const std::string &table = head.relation.table;
	std::string a = sql::Qualified(table, head.row_columns[0]), b = sql::Qualified(table, head.row_columns[1]);
	// The join alone has DuckDB read every row of the row groups that might hold a pair and look each up;
	// a test of one column that the pairs' first ends pass is made in the scan (and skips row groups and
	// the rows between), so that only the rows near them are looked up.
	std::string near = first && !first->empty() ? NearAll(a, *first) : std::string();
	return "DELETE FROM " + Ident(table) + " USING " + pairs + " AS \"__d\" WHERE " + a + " = \"__d\".\"__a\" AND " +
	       b + " = \"__d\".\"__b\"" + (near.empty() ? std::string() : " AND " + near) +
	       (hashes ? " RETURNING hash(row(" + a + ", " + b + "))" : std::string());
}

std::string DeletePlaced(const HeadRelation &head, const PairRowPlaces &places, const std::vector<int64_t> &first,
                         const std::vector<int64_t> &second) {
	size_t placed = places.last_first.size();
	if (first.empty() || first.size() != second.size() || places.end < 0 || placed == 0 ||
	    places.last_second.size() != placed || static_cast<uint64_t>(places.end) < placed) {
		return std::string();
	}
	for (auto &column : head.row_columns) {
		if (Lower(column) == "rowid") {
			return std::string();
		}
	}
	std::map<std::pair<int64_t, int64_t>, size_t> at;
	for (size_t idx = 0; idx < placed; idx++) {
		at.emplace(std::make_pair(places.last_first[idx], places.last_second[idx]), idx);
	}
	std::vector<size_t> spots;
	spots.reserve(first.size());
	for (size_t idx = 0; idx < first.size(); idx++) {
		auto found = at.find(std::make_pair(first[idx], second[idx]));
		if (found == at.end()) {
			return std::string();
		}
		spots.push_back(found->second);
	}
	size_t low = *std::min_element(spots.begin(), spots.end());
	size_t high = *std::max_element(spots.begin(), spots.end());
	int64_t from = places.end - static_cast<int64_t>(placed) + static_cast<int64_t>(low);
	int64_t to = from + static_cast<int64_t>(high - low);
	std::string a = Ident(head.row_columns[0]), b = Ident(head.row_columns[1]);
	std::set<size_t> taken(spots.begin(), spots.end());
	if (taken.size() == high - low + 1) {
		// Every id of the span is a pair's: no test of the values in the scan (half the statement's cost); the
		// values come back beside the hashes to be checked.
		return "DELETE FROM " + Ident(head.relation.table) + " WHERE rowid BETWEEN " + std::to_string(from) +
		       " AND " + std::to_string(to) + " RETURNING hash(row(" + a + ", " + b + ")), " + a + ", " + b;
	}
	// Each id from the first to the last of the pairs' is given the pair it holds, or NULL (never equal)
	// for the rows kept among them.
	std::vector<std::string> firsts(high - low + 1, "NULL"), seconds(high - low + 1, "NULL");
	for (size_t idx = 0; idx < first.size(); idx++) {
		firsts[spots[idx] - low] = std::to_string(first[idx]);
		seconds[spots[idx] - low] = std::to_string(second[idx]);
	}
	auto list = [](const std::vector<std::string> &items) {
		std::string text;
		for (auto &item : items) {
			text += (text.empty() ? "" : ",") + item;
		}
		return "CAST('[" + text + "]' AS BIGINT[])";
	};
	// The id's test is made in the scan, which then reads only the row groups and rows of those ids.
	std::string spot = "[rowid - " + std::to_string(from) + " + 1]";
	return "DELETE FROM " + Ident(head.relation.table) + " WHERE rowid BETWEEN " + std::to_string(from) + " AND " +
	       std::to_string(to) + " AND " + a + " = " + list(firsts) + spot + " AND " + b + " = " + list(seconds) +
	       spot + " RETURNING hash(row(" + a + ", " + b + "))";
}

std::string PlacedNotGone(const HeadRelation &head, std::vector<SqlRunner::Row> &deleted,
                          const std::vector<int64_t> &first, const std::vector<int64_t> &second) {
	std::map<std::pair<int64_t, int64_t>, size_t> wanted;
	for (size_t idx = 0; idx < first.size() && idx < second.size(); idx++) {
		wanted[std::make_pair(first[idx], second[idx])]++;
	}
	auto number = [](const std::optional<std::string> &value, int64_t &into) {
		return value && std::from_chars(value->data(), value->data() + value->size(), into).ptr ==
		                    value->data() + value->size();
	};
	auto literal = [&](const std::optional<std::string> &value) {
		int64_t at = 0;
		return number(value, at) ? std::to_string(at) : value ? sql::Literal(*value) : std::string("NULL");
	};
	std::string back;
	std::vector<SqlRunner::Row> gone;
	for (auto &row : deleted) {
		if (row.size() < 3) {
			gone.push_back(std::move(row));
			continue;
		}
		int64_t x = 0, y = 0;
		auto found = number(row[1], x) && number(row[2], y) ? wanted.find(std::make_pair(x, y)) : wanted.end();
		if (found != wanted.end() && found->second > 0) {
			found->second--;
			gone.push_back({row[0]});
		} else {
			back += (back.empty() ? "" : ", ") + std::string("(") + literal(row[1]) + ", " + literal(row[2]) + ")";
		}
	}
	deleted = std::move(gone);
	if (back.empty()) {
		return back;
	}
	return "INSERT INTO " + Ident(head.relation.table) + " (" + Ident(head.row_columns[0]) + ", " +
	       Ident(head.row_columns[1]) + ") VALUES " + back;
}

std::string RowsEnd(const std::string &table) {
	// The count the catalog keeps of the rows a table's storage numbered, deleted ones included.
	return "SELECT estimated_size FROM duckdb_tables() WHERE database_name = current_database() AND schema_name = "
	       "'main' AND table_name = " +
	       sql::Literal(table);
}

std::string NearAll(const std::string &column, std::vector<int64_t> values) {
	// Numbers closer than this share a range; beyond this many ranges the test costs more than it saves.
	constexpr int64_t kClose = 1024;
	constexpr size_t kMostRanges = 8;
	std::sort(values.begin(), values.end());
	std::vector<std::pair<int64_t, int64_t>> ranges;
	for (int64_t value : values) {
		if (value == std::numeric_limits<int64_t>::min()) {
			return std::string();
		}
		// (Ascending: the difference is whole as unsigned numbers.)
		if (!ranges.empty() && static_cast<uint64_t>(value) - static_cast<uint64_t>(ranges.back().second) <=
		                           static_cast<uint64_t>(kClose)) {
			ranges.back().second = value;
		} else if (ranges.size() == kMostRanges) {
			return std::string();
		} else {
			ranges.emplace_back(value, value);
		}
	}
	std::string test;
	for (auto &range : ranges) {
		test += (test.empty() ? "(" : " OR ") + column + " BETWEEN " + std::to_string(range.first) + " AND " +
		        std::to_string(range.second);
	}
	return test + ")";
}

std::string WrittenOut(const std::vector<int64_t> &first, const std::vector<int64_t> &second) {
	// Each end's numbers as one list literal: DuckDB reads a list's text at a fraction of the cost of
	// parsing a VALUES row per pair (about 0.7 ms against 1.3 for 74 pairs, 1.0 against 4.9 for 512).
	std::string firsts, seconds;
	for (size_t at = 0; at < first.size(); at++) {
		if (first[at] == INT64_MIN || second[at] == INT64_MIN) {
			return std::string();
		}
		firsts += (at ? "," : "") + std::to_string(first[at]);
		seconds += (at ? "," : "") + std::to_string(second[at]);
	}
	// Two unnests of lists of one length in one select list pair their elements up by place.
	return "(SELECT unnest(CAST('[" + firsts + "]' AS BIGINT[])) AS \"__a\", unnest(CAST('[" + seconds +
	       "]' AS BIGINT[])) AS \"__b\")";
}

std::string InsertFrom(const HeadRelation &head, const std::string &rows, bool hashes) {
	std::string columns = Ident(head.row_columns[0]) + ", " + Ident(head.row_columns[1]);
	return "INSERT INTO " + Ident(head.relation.table) + " (" + columns + ") SELECT \"__a\", \"__b\" FROM " + rows +
	       (hashes ? " RETURNING hash(row(" + columns + "))" : std::string());
}

std::string ContentsAfterInsert(const std::string &count, const std::string &sum, const std::string &rows) {
	return "SELECT CAST(" + count + " + count(*) AS VARCHAR) || ':' || CAST(CAST(" + (sum.empty() ? std::string("0") : sum) +
	       " AS HUGEINT) + sum(hash(row(\"__a\", \"__b\"))) AS VARCHAR) FROM " + rows;
}

std::string ContentsAfterDelete(const std::string &count, const std::string &sum, const std::string &rows) {
	// An empty table's sum is empty.
	std::string left = count + " - count(*)";
	return "SELECT CAST(" + left + " AS VARCHAR) || ':' || CASE WHEN " + left + " = 0 THEN '' ELSE CAST(CAST(" +
	       (sum.empty() ? std::string("0") : sum) +
	       " AS HUGEINT) - coalesce(sum(hash(row(\"__a\", \"__b\"))), 0) AS VARCHAR) END FROM " + rows;
}

} // namespace pair_statements

bool ContentsParts(const std::string &contents, std::string &count, std::string &sum) {
	size_t colon = contents.find(':');
	if (colon == std::string::npos) {
		return false;
	}
	count = contents.substr(0, colon);
	sum = contents.substr(colon + 1);
	return !count.empty() && count.find_first_not_of("0123456789") == std::string::npos &&
	       (sum.empty() || sum.find_first_not_of("-0123456789") == std::string::npos);
}

std::optional<PairRoundsRoad::MovesWritten> PairRoundsRoad::MovesWrittenSince(const std::vector<std::string> &moves_sql,
                                                                            uint64_t mark) {
	if (!options_.rows_written_since || mark == 0) {
		return std::nullopt;
	}
	MovesWritten written;
	for (auto &select : moves_sql) {
		auto plain = PlainRowsOf(select);
		if (!plain) {
			return std::nullopt;
		}
		// A relation the rules write may have moved in a stratum before this one, by no write announced:
		// its rows are read.
		for (auto &head_table : *hooks_.head_tables) {
			if (Lower(head_table) == Lower(plain->table)) {
				return std::nullopt;
			}
		}
		auto rows = options_.rows_written_since(plain->table, {plain->from, plain->to}, mark);
		if (!rows) {
			return std::nullopt;
		}
		PairMoves &added = written.added.emplace_back();
		PairMoves &removed = written.removed.emplace_back();
		for (auto &row : *rows) {
			if (row.size() != 3 || !row[0]) {
				return std::nullopt;
			}
			if (!row[1] || !row[2]) {
				continue;  // a row with a NULL end is no row the statement reads
			}
			// Each text read as the number it spells, as the read's cast to BIGINT would take it; any other
			// text (a fraction, a value of another type): the relation is read.
			int64_t ends[2] = {0, 0};
			for (int end = 0; end < 2; end++) {
				const std::string &value = *row[static_cast<size_t>(end) + 1];
				auto read = std::from_chars(value.data(), value.data() + value.size(), ends[end]);
				if (read.ec != std::errc() || read.ptr != value.data() + value.size()) {
					return std::nullopt;
				}
			}
			if (*row[0] == "1") {
				added.from.push_back(ends[0]);
				added.to.push_back(ends[1]);
				continue;
			}
			// A row taken away that was added since takes that addition back; any other was among the rows
			// the rounds ran over (or the relation is read).
			bool taken_back = false;
			for (size_t at = added.from.size(); at-- > 0;) {
				if (added.from[at] == ends[0] && added.to[at] == ends[1]) {
					added.from.erase(added.from.begin() + static_cast<std::ptrdiff_t>(at));
					added.to.erase(added.to.begin() + static_cast<std::ptrdiff_t>(at));
					taken_back = true;
					break;
				}
			}
			if (!taken_back) {
				removed.from.push_back(ends[0]);
				removed.to.push_back(ends[1]);
				written.any_removed = true;
			}
		}
	}
	return written;
}

std::vector<std::string> PairRoundsRoad::IntegerColumns(const std::string &select, size_t count) {
	auto rows = sql_.Query("SELECT column_name, column_type FROM (DESCRIBE " + select + ")");
	std::vector<std::string> names;
	if (rows.size() != count) {
		return names;
	}
	for (auto &row : rows) {
		if (row.size() < 2 || !row[0] || !row[1] || !sql::FitsBigint(*row[1])) {
			return {};
		}
		names.push_back(*row[0]);
	}
	return names;
}

bool PairRoundsRoad::ReadPairs(const std::string &select, std::vector<int64_t> &first, std::vector<int64_t> &second) {
	auto names = IntegerColumns(select, 2);
	if (names.empty()) {
		return false;
	}
	SqlRunner::Columns columns;
	if (!sql_.ReadColumns(pair_statements::PairsOf(select, names[0], names[1]), "ii", columns)) {
		return false;
	}
	first = std::move(columns.ints[0]);
	second = std::move(columns.ints[1]);
	return true;
}

size_t PairRoundsRoad::MemoryBudget() {
	if (options_.pair_budget) {
		*options_.pair_budget = PairBudgetMemo();
	}
	// The limit as the database prints it ("1.8 GiB", "976.5 KiB", "512 bytes"), and the bytes it
	// holds in memory now.
	auto rows = sql_.Query("SELECT current_setting('memory_limit'), (SELECT CAST(coalesce(sum(memory_usage_bytes), 0) "
	                       "AS VARCHAR) FROM duckdb_memory())");
	if (rows.size() != 1 || rows[0].size() != 2 || !rows[0][0] || !rows[0][1]) {
		return SIZE_MAX;
	}
	const std::string &text = *rows[0][0];
	char *end = nullptr;
	double amount = std::strtod(text.c_str(), &end);
	if (end == text.c_str() || !(amount >= 0)) {
		return SIZE_MAX;
	}
	std::string unit = Lower(std::string(end));
	unit.erase(0, unit.find_first_not_of(' '));
	static const std::map<std::string, double> units = {
	    {"bytes", 1.0},     {"byte", 1.0},           {"b", 1.0},
	    {"kib", 0x1p10},    {"mib", 0x1p20},         {"gib", 0x1p30},
	    {"tib", 0x1p40},    {"pib", 0x1p50},         {"kb", 1e3},
	    {"mb", 1e6},        {"gb", 1e9},             {"tb", 1e12},
	    {"pb", 1e15}};
	auto found = units.find(unit);
	if (found == units.end()) {
		return SIZE_MAX;
	}
	double limit = amount * found->second;
	double used = std::strtod(rows[0][1]->c_str(), nullptr);
	double share = limit - used;
	size_t budget = !(share > 0) ? 0 : share >= static_cast<double>(SIZE_MAX) ? SIZE_MAX : static_cast<size_t>(share);
	if (options_.pair_budget) {
		options_.pair_budget->memory_limit = options_.memory_limit;
		options_.pair_budget->budget = budget;
	}
	return budget;
}

size_t PairRoundsRoad::KeptMemoryBudget() {
	if (options_.pair_budget && !options_.memory_limit.empty() &&
	    options_.pair_budget->memory_limit == options_.memory_limit) {
		return options_.pair_budget->budget;
	}
	return MemoryBudget();
}

void PairRoundsRoad::NoteRowsAdded(const HeadRelation &head, const std::string &before, const std::string &after,
                                   const SqlRunner::Columns &add, const SqlRunner::Columns *taken) {
	std::string table = Lower(head.relation.table);
	if (state_.rows_not_added.count(table)) {
		return;
	}
	auto found = state_.rows_added.find(table);
	bool taking = taken && !taken->ints[0].empty();
	// Rows taken away after rows added might be some of those added: only a first change takes rows away.
	if (found != state_.rows_added.end() && (found->second.after != before || taking)) {
		state_.rows_added.erase(found);
		state_.rows_not_added.insert(table);
		return;
	}
	RowsAdded &rows = state_.rows_added[table];
	if (found == state_.rows_added.end()) {
		rows.table = head.relation.table;
		rows.before = before;
		rows.columns = {head.row_columns[0], head.row_columns[1]};
		if (taking) {
			rows.taken_first = taken->ints[0];
			rows.taken_second = taken->ints[1];
		}
	}
	if (rows.taken_first.size() + rows.first.size() + add.ints[0].size() > kRowsAddedHandedBack) {
		state_.rows_added.erase(table);
		state_.rows_not_added.insert(table);
		return;
	}
	rows.after = after;
	rows.first.insert(rows.first.end(), add.ints[0].begin(), add.ints[0].end());
	rows.second.insert(rows.second.end(), add.ints[1].begin(), add.ints[1].end());
}

void PairRoundsRoad::KnowContents(HeadRelation &head, const std::string &contents) {
	state_.known_contents[Lower(head.relation.table)] = contents;
	// The table's rows, as the count of its contents says: not counted again.
	size_t colon = contents.find(':');
	if (colon != std::string::npos && colon > 0 && contents.find_first_not_of("0123456789") == colon) {
		head.written = std::stoll(contents.substr(0, colon));
	}
}

std::optional<bool> PairRoundsRoad::RunKept(HeadRelation &head, KeptPairRounds &kept, const PairProgram &program,
                                            const std::string &kept_key, bool rows_known, size_t inputs,
                                            size_t budget) {
	// The table holds what the last evaluation left when the data version says nothing moved it
	// since (the package names the tables its own writes reach; any other writer's change moves
	// every table); otherwise its rows are read to find out. Either way its definition is the one
	// the rounds wrote under (read with its columns above): renamed columns keep every row's hash.
	bool unmoved = kept.mark != 0 && options_.unmoved_since &&
	               options_.unmoved_since(kept.mark, {head.relation.table});
	auto definition = context_.DefinitionOf(head.relation.table);
	if (inputs < budget && kept.fixpoint && kept.fixpoint->Extendable() && definition &&
	    *definition == kept.definition &&
	    (unmoved || TableContents(sql_, head.relation.table, context_.GeneratedListed()) == kept.contents)) {
		if (unmoved && options_.took_table_on_word) {
			*options_.took_table_on_word = true;
		}
		size_t before = kept.fixpoint->Size();
		// Where the rows lie holds while nothing but the rules' own evaluations wrote the table: on the data
		// version's word, or when its rows, read, are the ones they left and it numbered no row since (any
		// row appended takes a number; a checkpoint that compacts it numbers fewer).
		PairRowPlaces places;
		if (kept.places.end >= 0 && (unmoved || RowsEndOf(head) == kept.places.end)) {
			places = std::move(kept.places);
		}
		// Rows read whole may have lost some since: what those supported is taken out first, and what
		// still follows put back.
		bool extended = false, usable = true;
		if (!rows_known && RetractKept(head, kept, program, budget - inputs, usable, places)) {
			state_.kept_out[kept_key] = {kept.fixpoint, head.relation.table, std::string(), 0, std::string(),
			                             std::move(places)};
			return true;
		}
		try {
			extended = usable && kept.fixpoint->Extend(program, options_.interrupted, budget - inputs);
		} catch (const PairRoundsInterrupted &) {
			Refuse(kEvaluate, "the evaluation of the rules was interrupted");
		} catch (const PairRoundsTooLarge &) {
			extended = false;
		}
		if (extended) {
			context_.CheckInterrupt();
			SqlRunner::Columns add;
			add.ints.resize(2);
			kept.fixpoint->PairsBetween(before, kept.fixpoint->Size(), add.ints[0], add.ints[1]);
			std::string contents = add.ints[0].empty() ? kept.contents : InsertPairsCounted(head, add, kept.contents);
			if (contents.empty() && !add.ints[0].empty() && !InsertPairs(head, add)) {
				return false;
			}
			if (!contents.empty()) {
				KnowContents(head, contents);
				NoteRowsAdded(head, kept.contents, contents, add);
				if (!add.ints[0].empty()) {
					Placed(head, places, add, add.ints[0].size() <= kWrittenOut);
				}
			} else {
				state_.rows_not_added.insert(Lower(head.relation.table));
				places = PairRowPlaces();
			}
			hooks_.note_keys(head, kept.fixpoint->Keys());
			state_.kept_out[kept_key] = {kept.fixpoint, head.relation.table, std::string(), 0, std::string(),
			                             std::move(places)};
			return true;
		}
	}
	return std::nullopt;
}

bool PairRoundsRoad::Run(HeadRelation &head) {
	PairProgram program = std::move(head.pair_steps);
	const std::vector<std::string> &moves_sql = head.moves_sql;
	const std::vector<std::string> &base = head.pair_base;
	std::string seeds_sql = base.empty() ? std::string() : CombinedRows(head, base, false, false);
	// The rounds the last evaluation kept for the same statements: while the relation's table holds
	// what that evaluation left and the rows read now hold every row the rounds ran over, only the
	// rounds the added rows start run, and only the pairs they find are written.
	std::string kept_key = head.relation.table + "\x01" + seeds_sql;
	for (auto &select : moves_sql) {
		kept_key += "\x01" + select;
	}
	for (auto *steps : {&program.steps, &program.seed_steps}) {
		kept_key += "\x02";
		for (auto &step : *steps) {
			kept_key += "\x01" + std::to_string(step.start[0]) + std::to_string(step.start[1]) + "," +
			            std::to_string(step.moves[0]) + "," + std::to_string(step.moves[1]);
		}
	}
	auto found = state_.kept_in.find(kept_key);
	// Kept rounds whose relations moved along were only added to since, by writes announced with their
	// rows: the rows they ran over and those rows are the relations now, which are not read again.
	// Rows taken away are known the same way, when the journal names every one of them: the rounds then
	// take out what those rows supported without the relations read.
	// The base rules' rows (closure's `path(x, y) <- edge(x, y)`) are known so too when each base rule is
	// the plain read of a stored relation: the seeds are the kept ones with those rows' changes.
	bool rows_known = false, rows_lost = false;
	if (found != state_.kept_in.end() && found->second.fixpoint) {
		auto written = MovesWrittenSince(moves_sql, found->second.mark);
		auto seeds = written && !base.empty() ? MovesWrittenSince(base, found->second.mark)
		                                      : std::optional<MovesWritten>(MovesWritten());
		if (written && seeds) {
			// The base rules' rows are read as one list, each rule's after the one before (UNION ALL).
			PairMoves seeds_added, seeds_removed;
			auto append = [](PairMoves &into, const PairMoves &rows) {
				into.from.insert(into.from.end(), rows.from.begin(), rows.from.end());
				into.to.insert(into.to.end(), rows.to.begin(), rows.to.end());
			};
			for (size_t idx = 0; idx < seeds->added.size(); idx++) {
				append(seeds_added, seeds->added[idx]);
				append(seeds_removed, seeds->removed[idx]);
			}
			if (auto now = found->second.fixpoint->KeptRowsWith(written->added, written->removed, seeds_added,
			                                                    seeds_removed)) {
				program.moves = std::move(now->moves);
				program.seed_first = std::move(now->seed_first);
				program.seed_second = std::move(now->seed_second);
				rows_known = true;
				rows_lost = written->any_removed || seeds->any_removed;
			}
		}
	}
	if (!base.empty() && !rows_known && !ReadPairs(seeds_sql, program.seed_first, program.seed_second)) {
		return false;
	}
	size_t keys = program.seed_first.size() * 2;
	for (size_t idx = 0; idx < moves_sql.size(); idx++) {
		if (!rows_known) {
			program.moves.emplace_back();
			if (!ReadPairs(moves_sql[idx], program.moves.back().from, program.moves.back().to)) {
				return false;
			}
		}
		keys += program.moves[idx].from.size() * 2;
	}
	// The rounds number the keys they meet with 32 bits: no more keys than that, counted generously.
	if (keys >= std::numeric_limits<uint32_t>::max() - 1) {
		return false;
	}
	// The rows read stay held while the rounds run (each key a number of 8 bytes); the rows stored
	// are read as numbers to compare with the result (two columns, and as many again for the rows
	// to delete).
	size_t inputs = keys * sizeof(int64_t);
	std::shared_ptr<PairFixpoint> fixpoint;
	// Kept rounds extended under the memory limit they ran under take the budget found then (what they
	// add lives outside the database's memory); rounds run whole ask the database what it holds now.
	bool kept_budget = found != state_.kept_in.end();
	size_t budget = kept_budget ? KeptMemoryBudget() : MemoryBudget();
	if (found != state_.kept_in.end()) {
		KeptPairRounds kept = std::move(found->second);
		state_.kept_in.erase(found);
		if (auto ran = RunKept(head, kept, program, kept_key, rows_known && !rows_lost, inputs, budget)) {
			return *ran;
		}
	}
	// Rounds run whole write the table some other way than by rows added alone.
	state_.rows_not_added.insert(Lower(head.relation.table));
	state_.rows_added.erase(Lower(head.relation.table));
	if (kept_budget) {
		budget = MemoryBudget();
	}
	int64_t stored = CountOf(sql_, pair_statements::CountStored(head));
	size_t comparing = static_cast<size_t>(stored) * 4 * sizeof(int64_t);
	if (inputs >= budget || comparing >= budget - inputs) {
		return false;
	}
	try {
		fixpoint = std::make_shared<PairFixpoint>(program, options_.interrupted, budget - inputs - comparing);
	} catch (const PairRoundsInterrupted &) {
		Refuse(kEvaluate, "the evaluation of the rules was interrupted");
	} catch (const PairRoundsTooLarge &) {
		return false;
	}
	// Kept for the next evaluation when the rounds and the rows they ran over are small beside the
	// memory the rounds may hold (they stay outside the database's memory between evaluations).
	// Seeds found from the moves (siblings) weigh as the rows read for them would have: keeping
	// rounds that a smaller read lets through would hold memory the database then counts on (under a
	// cap on the process, a later statement ran out of it).
	size_t held = inputs + (program.seed_steps.empty() ? 0 : fixpoint->Size() * 2 * sizeof(int64_t));
	bool keep = options_.kept_pair_rounds && held < budget && fixpoint->ExtendableBytes() + held <= (budget - held) / 4;
	if (!keep) {
		// The rounds hold their own numbering of the rows read.
		program = PairProgram();
	}
	context_.CheckInterrupt();
	size_t appended = 0;
	if (!WritePairs(head, *fixpoint, stored, budget, keep, appended)) {
		return false;
	}
	hooks_.note_keys(head, fixpoint->Keys());
	if (keep) {
		fixpoint->KeepRows(std::move(program));
		if (fixpoint->Extendable()) {
			// The rows appended take their ids after the ones committed, at the commit.
			PairRowPlaces places;
			int64_t end = RowsEndOf(head);
			if (end >= 0) {
				places.end = end + static_cast<int64_t>(appended);
			}
			state_.kept_out[kept_key] = {fixpoint, head.relation.table, std::string(), 0, std::string(),
			                             std::move(places)};
		}
	}
	return true;
}

bool PairRoundsRoad::WritePairs(const HeadRelation &head, PairFixpoint &fixpoint, int64_t stored, size_t budget,
                           bool keep, size_t &appended) {
	SqlRunner::Columns add, remove;
	add.ints.resize(2);
	remove.ints.resize(2);
	bool remove_nulls = false;
	if (stored == 0) {
		// Nothing stored to compare with: the set of pairs seen is not needed any more, and the pairs go
		// straight into the table in slices when it takes them as they are (the memory outside DuckDB's
		// stays the fixpoint's list, not a second copy of it), unless the rounds are kept.
		if (!keep) {
			fixpoint.ForgetSeen();
		}
		// The head's table keys the pairs: its index takes them fastest in key order.
		if (fixpoint.Keys().size() * 2 * sizeof(uint32_t) < budget - std::min(budget, fixpoint.Bytes())) {
			fixpoint.SortByKeys();
		}
		appended = fixpoint.Size();
		if (fixpoint.Size() > 0) {
			auto append = [&](const std::string &into) { return AppendFixpointInSlices(into, fixpoint); };
			if (FillBeforeKey(head, fixpoint.Size(), append)) {
				return true;
			}
			std::string name = DirectTable(head);
			if (!name.empty() && append(name)) {
				return true;
			}
		}
		if (fixpoint.Size() * 2 * sizeof(int64_t) > budget - std::min(budget, fixpoint.Bytes())) {
			return false;
		}
		fixpoint.Pairs(add.ints[0], add.ints[1]);
	} else {
		// The rows stored and the rows to delete (as many at most), a byte per slot of the set of
		// pairs seen or per pair held (fewer than a quarter of the fixpoint's bytes) and the pairs
		// to insert (every pair at most).
		size_t comparing = static_cast<size_t>(stored) * 4 * sizeof(int64_t) + fixpoint.Bytes() / 4 +
		                   fixpoint.Size() * 2 * sizeof(int64_t);
		if (comparing > budget - std::min(budget, fixpoint.Bytes())) {
			return false;
		}
		SqlRunner::Columns rows;
		if (!sql_.ReadColumns(pair_statements::StoredPairs(head), "ii", rows)) {
			return false;
		}
		remove_nulls = static_cast<int64_t>(rows.ints[0].size()) != stored;
		auto difference = fixpoint.Against(rows.ints[0], rows.ints[1]);
		add.ints[0] = std::move(difference.add_first);
		add.ints[1] = std::move(difference.add_second);
		appended = add.ints[0].size();
		remove.ints[0] = std::move(difference.remove_first);
		remove.ints[1] = std::move(difference.remove_second);
	}
	// Only rows to add: straight into the table when it takes the pairs as they are.
	if (remove.ints[0].empty() && !remove_nulls && !add.ints[0].empty()) {
		return InsertPairs(head, add);
	}
	return StagePairs(head, add, remove, remove_nulls);
}

bool PairRoundsRoad::InsertPairs(const HeadRelation &head, const SqlRunner::Columns &add) {
	SqlRunner::Columns none;
	none.ints.resize(2);
	std::string name = DirectTable(head);
	if (!name.empty() && AppendInSlices(name, add, true)) {
		return true;
	}
	return StagePairs(head, add, none, false);
}

bool PairRoundsRoad::FillBeforeKey(const HeadRelation &head, size_t rows,
                              const std::function<bool(const std::string &table)> &append) {
	// The catalog statements below and the table made again cost some milliseconds, which the key built
	// once repays from about a hundred thousand rows.
	constexpr size_t kFewestRows = 100000;
	if (rows < kFewestRows || !options_.table_feeds_views) {
		return false;
	}
	std::string name = DirectTable(head);
	if (name.empty() || options_.table_feeds_views(name)) {
		return false;
	}
	// A database file is left alone, as the loader leaves it (DuckDB cannot replay from its log every
	// key added to a table in the transaction that made it), and so is anything the table made again
	// would lose. (The columns are found by the table's name and the dependencies as one list: a
	// subquery joined to the table's oid costs several times as much.)
	auto table = sql_.Query(
	    "SELECT t.sql, t.temporary OR t.comment IS NOT NULL OR cardinality(t.tags) > 0 OR t.index_count <> 1 OR "
	    "t.check_constraint_count > 0 OR (SELECT NOT (path IS NULL OR path = '' OR path = ':memory:') FROM "
	    "duckdb_databases() WHERE database_name = current_database()) OR EXISTS (SELECT 1 FROM duckdb_columns() AS c "
	    "WHERE c.table_name = " + sql::Literal(name) + " AND c.database_name = current_database() AND c.schema_name = "
	    "'main' AND (c.comment IS NOT NULL OR c.column_default IS NOT NULL)) OR coalesce(t.table_oid IN (SELECT objid "
	    "FROM duckdb_dependencies() UNION ALL SELECT refobjid FROM duckdb_dependencies()), false) FROM duckdb_tables() AS t WHERE "
	    "t.table_name = " + sql::Literal(name) + " AND t.database_name = current_database() AND t.schema_name = 'main'");
	if (table.size() != 1 || table[0].size() != 2 || !table[0][0] || !table[0][1] || *table[0][1] != "false") {
		return false;
	}
	const std::string definition = *table[0][0];
	auto constraints = sql_.Query(
	    "SELECT constraint_type, constraint_text, table_name = " + sql::Literal(name) +
	    " FROM duckdb_constraints() WHERE database_name = current_database() AND schema_name = 'main' AND "
	    "(table_name = " + sql::Literal(name) + " OR (constraint_type = 'FOREIGN KEY' AND lower(referenced_table) = " +
	    sql::Literal(Lower(name)) + "))");
	std::string key;
	for (auto &row : constraints) {
		if (row.size() != 3 || !row[0] || !row[1] || !row[2]) {
			return false;
		}
		bool own = *row[2] == "true";
		if (own && *row[0] == "NOT NULL") {
			continue;
		}
		if (!own || *row[0] != "PRIMARY KEY" || !key.empty()) {
			return false;
		}
		key = *row[1];
	}
	size_t at = key.empty() ? std::string::npos : definition.find(", " + key);
	if (at == std::string::npos || definition.find(", " + key, at + 1) != std::string::npos) {
		return false;
	}
	std::string keyless = definition;
	keyless.erase(at, key.size() + 2);
	// From here on a failure is the evaluation's, and its transaction (the table's definition with it)
	// is rolled back.
	sql_.Query("DROP TABLE " + Ident(name));
	sql_.Query(keyless);
	if (!append(name)) {
		throw RuleError(std::string(kEvaluate) + ": could not append the derived rows to " + name + ".");
	}
	sql_.Query("ALTER TABLE " + Ident(name) + " ADD " + key);
	auto now = sql_.Query("SELECT sql FROM duckdb_tables() WHERE table_name = " + sql::Literal(name) +
	                      " AND database_name = current_database() AND schema_name = 'main'");
	if (now.size() != 1 || now[0].empty() || !now[0][0] || *now[0][0] != definition) {
		throw RuleError(std::string(kEvaluate) + ": the table " + name + " came out of its fill with another "
		                "definition than it had; nothing was written. Please report this.");
	}
	return true;
}

namespace {

// A whole number's decimal text (a sum of row hashes, as DuckDB writes a HUGEINT) and back.
std::optional<__int128> ReadWhole(const std::string &text) {
	size_t at = text.size() > 1 && text[0] == '-' ? 1 : 0;
	if (at == text.size() || text.size() - at > 38) {
		return std::nullopt;
	}
	__int128 value = 0;
	for (size_t i = at; i < text.size(); i++) {
		if (text[i] < '0' || text[i] > '9') {
			return std::nullopt;
		}
		value = value * 10 + (text[i] - '0');
	}
	return at ? -value : value;
}

std::string WholeText(__int128 value) {
	bool negative = value < 0;
	unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
	std::string digits;
	do {
		digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
		magnitude /= 10;
	} while (magnitude);
	return negative ? "-" + digits : digits;
}

} // namespace

std::optional<std::string> ContentsMovedBy(const std::string &count, const std::string &sum,
                                           const std::vector<SqlRunner::Row> &hashes, bool added) {
	std::optional<__int128> total = ReadWhole(sum.empty() ? std::string("0") : sum);
	long long before = 0;
	if (!total || std::from_chars(count.data(), count.data() + count.size(), before).ptr != count.data() + count.size()) {
		return std::nullopt;
	}
	for (auto &row : hashes) {
		uint64_t hash = 0;
		if (row.empty() || !row[0] ||
		    std::from_chars(row[0]->data(), row[0]->data() + row[0]->size(), hash).ptr != row[0]->data() + row[0]->size()) {
			return std::nullopt;
		}
		*total += added ? static_cast<__int128>(hash) : -static_cast<__int128>(hash);
	}
	long long after = added ? before + static_cast<long long>(hashes.size()) : before - static_cast<long long>(hashes.size());
	if (after < 0) {
		return std::nullopt;
	}
	// An empty table's sum is empty.
	return std::to_string(after) + ":" + (after == 0 ? std::string() : WholeText(*total));
}

std::string PairRoundsRoad::InsertPairsCounted(const HeadRelation &head, const SqlRunner::Columns &add,
                                          const std::string &before) {
	std::string count, sum;
	if (before.find(':') == std::string::npos || DirectTable(head).empty() || !ContentsParts(before, count, sum)) {
		return std::string();
	}
	// The new rows' hashes are the table's own rows' (a row hashes as the values of its columns, whatever
	// their names), so the sum is found without reading the table. A few pairs are written out in the
	// statement that inserts them; more are staged in a table first.
	std::string written_out =
	    add.ints[0].size() <= kWrittenOut ? pair_statements::WrittenOut(add.ints[0], add.ints[1]) : std::string();
	if (!written_out.empty()) {
		// One statement: the rows it writes come back as their hashes, summed here as DuckDB sums them.
		auto hashes = sql_.Query(pair_statements::InsertFrom(head, written_out, true));
		auto after = ContentsMovedBy(count, sum, hashes, true);
		if (!after || hashes.size() != add.ints[0].size()) {
			throw RuleError(std::string(kEvaluate) + ": could not count the rows written to " + head.relation.table + ".");
		}
		return *after;
	}
	std::string from;
	{
		context_.CreateTable(head.new_table, pair_statements::StagedColumns());
		if (!AppendInSlices(head.new_table, add, false)) {
			return std::string();
		}
		from = Ident(head.new_table);
	}
	sql_.Query(pair_statements::InsertFrom(head, from, false));
	auto rows = sql_.Query(pair_statements::ContentsAfterInsert(count, sum, from));
	if (rows.empty() || rows[0].empty() || !rows[0][0]) {
		throw RuleError(std::string(kEvaluate) + ": could not count the rows written to " + head.relation.table + ".");
	}
	return *rows[0][0];
}

bool PairRoundsRoad::AppendInSlices(const std::string &table, const SqlRunner::Columns &pairs, bool to_table) {
	constexpr size_t kSlice = size_t(1) << 18;
	size_t rows = pairs.ints[0].size();
	if (rows <= kSlice) {
		return to_table ? sql_.AppendToTable(table, "ii", pairs) : sql_.AppendRows(table, "ii", pairs);
	}
	SqlRunner::Columns slice;
	slice.ints.resize(2);
	for (size_t start = 0; start < rows; start += kSlice) {
		context_.CheckInterrupt();
		size_t end = std::min(rows, start + kSlice);
		for (size_t col = 0; col < 2; col++) {
			slice.ints[col].assign(pairs.ints[col].begin() + start, pairs.ints[col].begin() + end);
		}
		bool appended = to_table ? sql_.AppendToTable(table, "ii", slice) : sql_.AppendRows(table, "ii", slice);
		if (!appended) {
			if (start == 0) {
				return false;
			}
			throw RuleError(std::string(kEvaluate) + ": could not append the derived rows to " + table + ".");
		}
	}
	return true;
}

bool PairRoundsRoad::AppendFixpointInSlices(const std::string &table, const PairFixpoint &fixpoint) {
	constexpr size_t kSlice = size_t(1) << 18;
	SqlRunner::Columns slice;
	slice.ints.resize(2);
	for (size_t start = 0; start < fixpoint.Size(); start += kSlice) {
		context_.CheckInterrupt();
		fixpoint.PairsBetween(start, start + kSlice, slice.ints[0], slice.ints[1]);
		if (!sql_.AppendToTable(table, "ii", slice)) {
			if (start == 0) {
				return false;
			}
			throw RuleError(std::string(kEvaluate) + ": could not append the derived rows to " + table + ".");
		}
	}
	return true;
}

std::string PairRoundsRoad::DirectTable(const HeadRelation &head) {
	const HeadTableShape &shape = context_.ShapeOf(head.relation.table);
	if (!shape.found || shape.columns.size() != 2) {
		return std::string();
	}
	for (size_t idx = 0; idx < 2; idx++) {
		if (shape.columns[idx].first != Lower(head.row_columns[idx]) || shape.columns[idx].second != "BIGINT") {
			return std::string();
		}
	}
	return shape.name;
}

bool PairRoundsRoad::StagePairs(const HeadRelation &head, const SqlRunner::Columns &add, const SqlRunner::Columns &remove,
                bool remove_nulls) {
	// Both sets of rows are staged first, so that a runner that cannot append writes nothing.
	const std::string pair_columns = pair_statements::StagedColumns();
	if (!add.ints[0].empty()) {
		context_.CreateTable(head.new_table, pair_columns);
		if (!AppendInSlices(head.new_table, add, false)) {
			return false;
		}
	}
	if (!remove.ints[0].empty()) {
		context_.CreateTable(head.all_table, pair_columns);
		if (!AppendInSlices(head.all_table, remove, false)) {
			return false;
		}
	}
	if (remove_nulls) {
		sql_.Query(pair_statements::DeleteNulls(head));
	}
	if (!remove.ints[0].empty()) {
		sql_.Query(pair_statements::DeletePairs(head, Ident(head.all_table), false));
	}
	if (!add.ints[0].empty()) {
		sql_.Query(pair_statements::InsertFrom(head, Ident(head.new_table), false));
	}
	return true;
}

} // namespace rule_internal
} // namespace sovra
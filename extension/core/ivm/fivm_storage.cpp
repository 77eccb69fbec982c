// The rows a view keeps: tables of rows with their payloads, and the key indexes rules look rows up by.
#include "fivm.hpp"
#include "fivm_body.hpp"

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

namespace {

// Room for `wanted` entries, grown at least twofold: loads arrive a chunk at a
// time, and reserving each chunk's few more entries would rehash every time.
template <class Map>
void ReserveFor(Map &map, size_t wanted) {
	// The map's present capacity is its bucket count times its load factor; a request that fits
	// leaves the map untouched.
	if (wanted <= static_cast<size_t>(static_cast<double>(map.bucket_count()) * map.max_load_factor())) {
		return;
	}
	// With 1000 entries held and 1010 wanted, this makes room for 2000, so the next chunks fit
	// without another rehash.
	map.reserve(std::max(wanted, 2 * map.size()));
}

} // namespace

// The seed starts at the column count and feeds back into each step, so a value's position counts
// as well as the value itself.
size_t RowHash::operator()(const Row &row) const {
	size_t seed = row.size();
	std::hash<std::string> hasher;
	for (auto &value : row) {
		seed ^= hasher(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
	}
	return seed;
}

// ---------------------------------------------------------------------------
// IntegerRows

namespace {

// The integer whose digits `text` is, exactly as std::to_string writes them; false for any other text.
bool IntegerDigits(const std::string &text, int64_t &out) {
	// `start` is 1 when a minus sign leads, and the digits are counted from there.
	size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
	size_t digits = text.size() - start;
	// Refuses "", "-", "007" and "-0": std::to_string writes none of them, so a text that reads as
	// a number is also the text Write gives back. An int64_t never needs more than 19 digits.
	if (digits == 0 || digits > 19 || (text[start] == '0' && (digits > 1 || start == 1))) {
		return false;
	}
	uint64_t magnitude = 0;
	for (size_t i = start; i < text.size(); i++) {
		char c = text[i];
		if (c < '0' || c > '9') {
			return false;
		}
		uint64_t digit = static_cast<uint64_t>(c - '0');
		if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
			return false;
		}
		magnitude = magnitude * 10 + digit;
	}
	// The negative side reaches one further: "-9223372036854775808" is taken,
	// "9223372036854775808" is not.
	uint64_t limit = start ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
	if (magnitude > limit) {
		return false;
	}
	// The negation is done on the unsigned value, because the smallest int64_t has no positive
	// counterpart to negate.
	out = start ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
	return true;
}

// One more column's value in a hash; the low bits of the result are fit for picking a bucket.
uint64_t MixValue(uint64_t hash, int64_t value, uint8_t null) {
	// A NULL adds a constant of its own, so it hashes apart from a stored 0 although both have the
	// value 0.
	return MixBits(hash * 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(value) + (null ? 0x632be59bd9b4e019ULL : 0));
}

} // namespace

// Every column is kept as int64_t, so a TEXT column fits only as far as its texts are the digits
// of an integer; Read and Write convert both ways.
bool IntegerRows::Holds(ValueKind kind) {
	return kind == ValueKind::INTEGER || kind == ValueKind::TEXT || kind == ValueKind::BOOLEAN;
}

// The arrays are flat, row after row: column c of row r is at r * width + c. With 3 columns, 6
// values make rows 0 and 1, while 7 values are refused.
IntegerRows::IntegerRows(std::vector<ValueKind> kinds, std::vector<int64_t> values, std::vector<uint8_t> nulls)
    : kinds_(std::move(kinds)), values_(std::move(values)), nulls_(std::move(nulls)) {
	size_t width = kinds_.size();
	// The zero width is tested first because the later tests divide by it. The row count is
	// bounded because buckets store row numbers as uint32_t.
	if (width == 0 || values_.size() != nulls_.size() || nulls_.size() % width != 0 ||
	    nulls_.size() / width >= std::numeric_limits<uint32_t>::max()) {
		throw FivmError("integer rows: " + std::to_string(values_.size()) + " values do not make rows of " +
		                std::to_string(width) + " columns.");
	}
	// Hashing and comparing read the flags and values as they stand, so each NULL is brought to
	// the one form, flag 1 and value 0; otherwise two NULLs could differ.
	for (size_t i = 0; i < nulls_.size(); i++) {
		if (nulls_[i]) {
			nulls_[i] = 1;
			values_[i] = 0; // a NULL's value is no part of the row
		}
	}
	// Removing a row only sets its flag here. Rows never move, so the row numbers held in the
	// buckets stay valid. `live_` counts copies, not distinct rows.
	gone_.assign(nulls_.size() / width, 0);
	live_ = gone_.size();
}

// CopiesOf and Lookup compute the same hash from a key: start at the number of columns, then mix
// in each value in column order. A change here must be made in both, or probes look in the wrong
// bucket.
uint64_t IntegerRows::HashAt(size_t at, const std::vector<int> &columns) const {
	size_t width = kinds_.size();
	uint64_t hash = columns.size();
	for (int column : columns) {
		hash = MixValue(hash, values_[at * width + column], nulls_[at * width + column]);
	}
	return hash;
}

// Finds or builds the buckets for a column list, where {0, 1} and {1, 0} are different lists. Each
// is allocated on its own, so references and `whole_` stay good when `by_keys_` grows. A bucket is
// a chain of row numbers: `head` gives its first row, `next[row]` the one after, kEnd the end.
const IntegerRows::Buckets &IntegerRows::Group(const std::vector<int> &columns) const {
	for (auto &made : by_keys_) {
		if (made->columns == columns) {
			return *made;
		}
	}
	std::unique_ptr<Buckets> buckets(new Buckets());
	buckets->columns = columns;
	size_t count = gone_.size();
	size_t capacity = 1;
	// The capacity stays a power of two so that the mask can pick a bucket. For 100 live rows it
	// doubles up to 64, as 2 * 32 is below 100 and 2 * 64 is not.
	while (2 * capacity < live_) { // two rows a bucket on average
		capacity *= 2;
	}
	buckets->mask = capacity - 1;
	buckets->head.assign(capacity, kEnd);
	// Indexed by row number, so it needs an entry for gone rows too, though no chain leads to
	// theirs.
	buckets->next.resize(count);
	// A block of rows at a time: their buckets are fetched into the cache before any is written.
	constexpr size_t kBlock = 32;
	uint32_t slot[kBlock];
	for (size_t begin = 0; begin < count; begin += kBlock) {
		size_t end = std::min(count, begin + kBlock);
		for (size_t at = begin; at < end; at++) {
			slot[at - begin] = static_cast<uint32_t>(HashAt(at, buckets->columns) & buckets->mask);
			__builtin_prefetch(buckets->head.data() + slot[at - begin]);
		}
		for (size_t at = begin; at < end; at++) {
			if (gone_[at]) {
				continue; // gone rows never come back
			}
			// The row goes in front of its chain. Rows removed after this stay linked, which is
			// why every walk tests `gone_`.
			uint32_t &head = buckets->head[slot[at - begin]];
			buckets->next[at] = head;
			head = static_cast<uint32_t>(at);
		}
	}
	by_keys_.push_back(std::move(buckets));
	return *by_keys_.back();
}

// Groups by all columns in order, once, and remembers the result. Equal rows then share a bucket,
// and few others do.
const IntegerRows::Buckets &IntegerRows::Whole() const {
	if (!whole_) {
		std::vector<int> all(kinds_.size());
		for (size_t c = 0; c < all.size(); c++) {
			all[c] = static_cast<int>(c);
		}
		whole_ = &Group(all);
	}
	return *whole_;
}

// A plain comparison is enough for NULLs, since the constructor gave them all the value 0.
bool IntegerRows::SameAt(size_t a, size_t b) const {
	size_t width = kinds_.size();
	for (size_t c = 0; c < width; c++) {
		if (values_[a * width + c] != values_[b * width + c] || nulls_[a * width + c] != nulls_[b * width + c]) {
			return false;
		}
	}
	return true;
}

// The inverse of Write. False means that no stored value would be written as `text`, so a caller
// can stop with no match: "007" reads false even where 7 is stored.
bool IntegerRows::Read(int column, const std::string &text, int64_t &value, uint8_t &null) const {
	if (text == kNull) {
		value = 0;
		null = 1;
		return true;
	}
	null = 0;
	if (kinds_[column] == ValueKind::BOOLEAN) {
		if (text == "true" || text == "false") {
			value = text == "true" ? 1 : 0;
			return true;
		}
		// 0 and 1 read as false and true, so their digits are no Boolean's text.
		return IntegerDigits(text, value) && value != 0 && value != 1;
	}
	return IntegerDigits(text, value);
}

Row IntegerRows::Write(size_t at) const {
	size_t width = kinds_.size();
	Row row(width);
	for (size_t c = 0; c < width; c++) {
		int64_t value = values_[at * width + c];
		if (nulls_[at * width + c]) {
			row[c] = kNull;
		} else if (kinds_[c] == ValueKind::BOOLEAN && (value == 0 || value == 1)) {
			row[c] = value ? "true" : "false";
		} else {
			row[c] = std::to_string(value);
		}
	}
	return row;
}

// Calls `fn` with one row number for each distinct live row. Copies hash alike over all columns,
// so comparing within a bucket finds them all.
void IntegerRows::ForEachFirst(const std::function<void(size_t)> &fn) const {
	const Buckets &whole = Whole();
	// Copies share a bucket, and a bucket's distinct rows are few.
	std::vector<uint32_t> distinct;
	for (uint32_t first : whole.head) {
		distinct.clear();
		for (uint32_t at = first; at != kEnd; at = whole.next[at]) {
			if (gone_[at]) {
				continue;
			}
			bool copy = false;
			for (uint32_t seen : distinct) {
				if (SameAt(at, seen)) {
					copy = true;
					break;
				}
			}
			if (!copy) {
				distinct.push_back(at);
				fn(at);
			}
		}
	}
}

// Counted by a full walk at the first call, then kept; Remove keeps the count right from there on.
size_t IntegerRows::Distinct() const {
	if (!distinct_) {
		size_t count = 0;
		ForEachFirst([&](size_t) { count++; });
		distinct_ = count;
	}
	return *distinct_;
}

void IntegerRows::ForEach(const std::function<void(Row &&)> &fn) const {
	ForEachFirst([&](size_t at) { fn(Write(at)); });
}

// Gives the row numbers of all live copies of `row`, or none when the width differs or a value
// cannot be read in its column's kind.
std::vector<uint32_t> IntegerRows::CopiesOf(const Row &row) const {
	std::vector<uint32_t> found;
	size_t width = kinds_.size();
	if (row.size() != width || live_ == 0) {
		return found;
	}
	std::vector<int64_t> value(width);
	std::vector<uint8_t> null(width);
	for (size_t c = 0; c < width; c++) {
		if (!Read(static_cast<int>(c), row[c], value[c], null[c])) {
			return found;
		}
	}
	// Any grouping will do, since each row walked is compared on all columns. The full one is
	// preferred, then the first one made; only when there is none is one built, on column 0.
	const Buckets *buckets = whole_ ? whole_ : &Group(by_keys_.empty() ? std::vector<int> {0} : by_keys_[0]->columns);
	// Hashes just the columns of the chosen grouping, in its order, as HashAt did when it was
	// built.
	uint64_t hash = buckets->columns.size();
	for (int column : buckets->columns) {
		hash = MixValue(hash, value[column], null[column]);
	}
	// Gone rows count here too, as they make the walk just as long.
	size_t others = 0; // rows walked that are no copy of `row`
	for (uint32_t at = buckets->head[hash & buckets->mask]; at != kEnd; at = buckets->next[at]) {
		bool same = !gone_[at];
		for (size_t c = 0; c < width && same; c++) {
			same = values_[at * width + c] == value[c] && nulls_[at * width + c] == null[c];
		}
		if (same) {
			found.push_back(at);
		} else {
			others++;
		}
	}
	if (buckets != whole_ && others > 64) {
		Whole(); // the columns walked keep many rows apart: later probes take every column
	}
	return found;
}

size_t IntegerRows::Copies(const Row &row) const {
	return CopiesOf(row).size();
}

// All copies go at once, because to the outside they are one row. So `live_` falls by the number
// of copies and the distinct count by one.
bool IntegerRows::Remove(const Row &row) {
	auto copies = CopiesOf(row);
	for (uint32_t at : copies) {
		gone_[at] = 1;
	}
	live_ -= copies.size();
	if (!copies.empty() && distinct_) {
		*distinct_ -= 1;
	}
	return !copies.empty();
}

// Appends each distinct row whose `columns` equal `key`, where key[k] belongs to columns[k]. A key
// of kNull matches rows that are NULL there.
void IntegerRows::Lookup(const std::vector<int> &columns, const std::vector<const std::string *> &key,
                         std::deque<Row> &out) {
	if (live_ == 0) {
		return;
	}
	const Buckets &buckets = Group(columns);
	size_t width = kinds_.size();
	std::vector<int64_t> value(columns.size());
	std::vector<uint8_t> null(columns.size());
	uint64_t hash = columns.size();
	for (size_t k = 0; k < columns.size(); k++) {
		// A text the column could not have written matches no row.
		if (!Read(columns[k], *key[k], value[k], null[k])) {
			return;
		}
		hash = MixValue(hash, value[k], null[k]);
	}
	std::vector<uint32_t> found;
	for (uint32_t at = buckets.head[hash & buckets.mask]; at != kEnd; at = buckets.next[at]) {
		bool same = !gone_[at];
		for (size_t i = 0; i < columns.size() && same; i++) {
			same = values_[at * width + columns[i]] == value[i] && nulls_[at * width + columns[i]] == null[i];
		}
		if (same) {
			found.push_back(at);
		}
	}
	// Copies of a row are one row: ordered by their values, each run of equal rows is written once.
	if (found.size() > 1) {
		// Flags compare before values, so NULLs sort last in a column. The order itself does not
		// matter, only that equal rows end up side by side for std::unique.
		auto less = [&](uint32_t a, uint32_t b) {
			for (size_t c = 0; c < width; c++) {
				auto x = std::make_pair(nulls_[a * width + c], values_[a * width + c]);
				auto y = std::make_pair(nulls_[b * width + c], values_[b * width + c]);
				if (x != y) {
					return x < y;
				}
			}
			return false;
		};
		std::sort(found.begin(), found.end(), less);
		found.erase(std::unique(found.begin(), found.end(), [&](uint32_t a, uint32_t b) { return SameAt(a, b); }),
		            found.end());
	}
	for (uint32_t at : found) {
		out.push_back(Write(at));
	}
}

// ---------------------------------------------------------------------------
// Table

const double *Table::Find(const Row &row) const {
	// The pointer leads to the payload in the map, or for a bulk row to the one payload all of
	// them share. Null means the row is absent.
	auto it = rows_.find(row);
	if (it != rows_.end()) {
		return &it->second;
	}
	return integers_ && integers_->Copies(row) > 0 ? &integer_payload_ : nullptr;
}

// A row in `rows_` is there once; only bulk rows can have several copies.
size_t Table::Copies(const Row &row) const {
	if (rows_.count(row)) {
		return 1;
	}
	return integers_ ? integers_->Copies(row) : 0;
}

// Takes the rows over with a single payload for all of them. A row later given another payload is
// moved out to `rows_` by Put.
void Table::Adopt(IntegerRows rows, double payload) {
	if (!CanAdopt()) {
		throw FivmError("integer rows: a table that holds rows cannot take rows in bulk.");
	}
	integer_payload_ = payload;
	integers_.reset(new IntegerRows(std::move(rows)));
}

// Keeps each row in one place only, `rows_` or the bulk rows. Touch is told whether the row was
// present before and whether it is after; putting the payload a row already has logs nothing.
void Table::Put(const Row &row, double payload) {
	if (integers_ && !rows_.count(row) && integers_->Copies(row) > 0) {
		if (payload != integer_payload_) {
			// Another payload: the row joins the others.
			integers_->Remove(row);
			auto placed = rows_.emplace(row, payload).first;
			Touch(row, true, true);
			Index(&placed->first);
		}
		return;
	}
	auto placed = rows_.try_emplace(row, payload);
	if (!placed.second) {
		if (placed.first->second != payload) {
			Touch(row, true, true);
		}
		placed.first->second = payload;
		return;
	}
	// A new row: absent before, present now.
	Touch(row, false, true);
	Index(&placed.first->first);
}

// The indexes keep this pointer, not a copy, so `stored` must be the key inside `rows_` and must
// leave the indexes before it is erased.
void Table::Index(const Row *stored) {
	for (auto &index : indexes_) {
		index.Insert(stored);
	}
}

// Only adds: a row already present, in either place, gives false and keeps its payload.
bool Table::PutUnlogged(Row &&row, double payload, bool versioned) {
	if (integers_ && integers_->Copies(row) > 0) {
		return false;
	}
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

void Table::ReserveMore(size_t more) {
	ReserveFor(rows_, rows_.size() + more);
}

KeyIndex *Table::IndexOn(const std::vector<int> &columns) {
	for (auto &index : indexes_) {
		if (index.Columns() == columns) {
			return &index;
		}
	}
	return nullptr;
}

// Builds both sides ahead of time, the index over `rows_` and the buckets of the bulk rows;
// otherwise the first Lookup on these columns would build them.
void Table::PrepareLookup(const std::vector<int> &columns) {
	BuildIndex(columns);
	if (integers_) {
		integers_->PrepareLookup(columns);
	}
}

// Indexes the rows held now; those added later reach it through Index. The bulk rows are left out,
// as they have buckets of their own.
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
		if (!integers_ || !integers_->Remove(row)) {
			return false;
		}
		Touch(row, true, false);
		return true;
	}
	// The order matters: the indexes read the row through this pointer to find its slot, and Touch
	// reads it too, so the map entry goes last.
	const Row *stored = &it->first;
	for (auto &index : indexes_) {
		index.Erase(stored);
	}
	Touch(it->first, true, false);
	rows_.erase(it);
	return true;
}

void Table::Clear() {
	// Each row is logged as removed while it can still be read. Without tracking the walk is
	// skipped.
	if (tracking_) {
		ForEach([&](const Row &row, double) { Touch(row, true, false); });
	}
	rows_.clear();
	// The indexes point into `rows_`, so they go with it; the next Lookup builds what it needs.
	indexes_.clear();
	integers_.reset();
}

// Visits copies of a bulk row once. Such a row is written out just for the call, so `fn` must copy
// it to keep it.
void Table::ForEach(const std::function<void(const Row &, double)> &fn) const {
	for (auto &entry : rows_) {
		fn(entry.first, entry.second);
	}
	if (integers_) {
		integers_->ForEach([&](Row &&row) { fn(row, integer_payload_); });
	}
}

void Table::All(Matches &out) const {
	out.Clear();
	out.rows.reserve(Estimate());
	for (auto &entry : rows_) {
		out.rows.emplace_back(&entry.first, entry.second);
	}
	if (integers_) {
		integers_->ForEach([&](Row &&row) {
			// Bulk rows have no Row in the table to point at, so `out` owns them. `written` is a
			// deque, whose elements keep their addresses as more are appended.
			out.written.push_back(std::move(row));
			out.rows.emplace_back(&out.written.back(), integer_payload_);
		});
	}
}

// Forgets the changes up to `version`. Each row's steps pair a version with whether the row was
// present after it, oldest first, and are never left empty.
void Table::Acknowledge(uint64_t version) {
	for (auto it = changed_.begin(); it != changed_.end();) {
		auto &steps = it->second.steps;
		if (steps.back().first <= version) {
			it = changed_.erase(it);
			continue;
		}
		// The row as it was at `version`: after its last change up to then.
		size_t kept = 0;
		// With steps (3, present), (5, absent), (8, present) and version 5, two steps are dropped,
		// `was_present` becomes false and only (8, present) stays.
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

void Table::Lookup(const std::vector<int> &columns, const std::vector<const std::string *> &key, Matches &out) {
	out.Clear();
	KeyIndex *index = IndexOn(columns);
	if (!index) {
		BuildIndex(columns);
		index = IndexOn(columns);
	}
	std::vector<const Row *> found;
	index->Find(key, found);
	for (const Row *row : found) {
		// The index holds only rows, so the payload is looked up in the map, which keeps it
		// current after a Put.
		out.rows.emplace_back(row, rows_.find(*row)->second);
	}
	if (integers_) {
		// All rows are written before any pointer to them is taken.
		integers_->Lookup(columns, key, out.written);
		for (auto &row : out.written) {
			out.rows.emplace_back(&row, integer_payload_);
		}
	}
}

void Table::Lookup(const std::vector<int> &columns, const Row &key, Matches &out) {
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

// Must agree with the overload for keys: same start, same column order. The mask may give
// different keys one hash, so Find compares the values as well.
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

// Gives the slot that holds `hash`, or the free slot where it would go. It needs a power-of-two
// table with at least one free slot, or the loop would not end; Insert's load limit keeps one
// free.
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
	// For 100 keys 151 slots are wanted, which the doubling below rounds up to 256.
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

// Slots carry their hash, so no row is read again. One hash has one slot, so each probe ends at a
// free one.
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
	// Grows before the table is over two thirds full. Of 16 slots 10 can be used; at the eleventh,
	// 3 * 11 exceeds 2 * 16 and the table doubles. An empty table starts at 16.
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

// Compares addresses, not values: `row` must be the pointer given to Insert. The last listed row
// fills the gap, so the order of a key's rows is not kept.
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
		// A slot may fill the hole only if that is not before its home. With the hole at 3 and a
		// slot at 5, home 2 gives 3 >= 2 and it moves; home 4 gives 1 < 2 and it stays. Masking
		// keeps the distances right past the table's end.
		if (((next - home) & mask) >= ((next - at) & mask)) {
			slots_[at] = std::move(slots_[next]);
			at = next;
		}
		next = (next + 1) & mask;
	}
	// Moving a slot copies its raw pointer, so the last hole must be cleared by hand to count as
	// free.
	slots_[at].first = nullptr;
	slots_[at].more.clear();
	slots_[at].more.shrink_to_fit();
	used_--;
}

// Appends to `out`, and compares every listed row with the key since a slot stands for a hash, not
// for one key.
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

} // namespace fivm
} // namespace sovra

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

} // namespace fivm
} // namespace sovra

/*
 * Remembers which second values were announced with a first value, per table and column pair, and
 * counts the distinct edges. Bulk and single adds both go through Batch::Add, which finds the
 * adjacency entry, then the first value's targets, and raises the count when Targets::Insert
 * reports a new value. One mutex guards the map and the count. A Batch holds it for its whole
 * life, so a thread must end its Batch before it calls a method of the same cache.
 */
#include "edge_cache.hpp"

#include <algorithm>

namespace sovra {

namespace {

constexpr size_t kLinearTargets = 8;

bool SameText(const std::string &held, std::string_view text) {
	return held.size() == text.size() && std::char_traits<char>::compare(held.data(), text.data(), text.size()) == 0;
}

} // namespace

// Returns true only for a value not held yet. Up to eight values stay in `few`; the ninth distinct
// one moves them all into `many`, which takes the later inserts. `scratch` lends its buffer for
// the set's string key.
bool EdgeCache::Targets::Insert(std::string_view value, std::string &scratch) {
	if (many) {
		scratch.assign(value.data(), value.size());
		return many->insert(scratch).second;
	}
	for (auto &known : few) {
		if (SameText(known, value)) {
			return false;
		}
	}
	if (few.size() < kLinearTargets) {
		few.emplace_back(value);
		return true;
	}
	many = std::make_unique<std::unordered_set<std::string>>();
	many->reserve(few.size() * 2);
	for (auto &known : few) {
		many->insert(std::move(known));
	}
	std::vector<std::string>().swap(few);
	many->emplace(value);
	return true;
}

EdgeCache::Batch::Batch(EdgeCache &cache, size_t expected_edges)
    : guard_(cache.mutex_), cache_(cache), remaining_(expected_edges) {
}

void EdgeCache::Batch::Add(std::string_view table, std::string_view first_column, std::string_view second_column,
                           std::string_view first_value, std::string_view second_value) {
	if (!pair_ || !SameText(table_, table) || !SameText(first_column_, first_column) ||
	    !SameText(second_column_, second_column)) {
		table_.assign(table.data(), table.size());
		first_column_.assign(first_column.data(), first_column.size());
		second_column_.assign(second_column.data(), second_column.size());
		pair_ = &cache_.adjacency_[Key(table_, first_column_, second_column_)];
		// These targets belong to the previous entry. Without the reset, an equal first value
		// would add its target under the old table.
		targets_ = nullptr;
		auto &by_first = pair_->by_first;
		size_t wanted = by_first.size() + remaining_;
		// Asks for at least twice the present size, so that a run of small batches does not rehash
		// the table every time.
		if (wanted > by_first.bucket_count() * by_first.max_load_factor()) {
			by_first.reserve(std::max(wanted, by_first.size() * 2));
		}
	}
	if (remaining_ > 0) {
		remaining_--;
	}
	if (!targets_ || !SameText(first_value_, first_value)) {
		first_value_.assign(first_value.data(), first_value.size());
		targets_ = &pair_->by_first[first_value_];
	}
	if (targets_->Insert(second_value, scratch_)) {
		cache_.edge_count_++;
	}
}

void EdgeCache::Add(std::string_view table, std::string_view first_column, std::string_view second_column,
                    std::string_view first_value, std::string_view second_value) {
	Batch batch(*this, 1);
	batch.Add(table, first_column, second_column, first_value, second_value);
}

std::vector<std::string> EdgeCache::Neighbours(const std::string &table, const std::string &first_column,
                                               const std::string &second_column,
                                               const std::string &first_value) const {
	std::lock_guard<std::mutex> guard(mutex_);
	auto pair = adjacency_.find(Key(table, first_column, second_column));
	if (pair == adjacency_.end()) {
		return {};
	}
	auto targets = pair->second.by_first.find(first_value);
	if (targets == pair->second.by_first.end()) {
		return {};
	}
	std::vector<std::string> values;
	if (targets->second.many) {
		values.assign(targets->second.many->begin(), targets->second.many->end());
	} else {
		values = targets->second.few;
	}
	std::sort(values.begin(), values.end());
	return values;
}

size_t EdgeCache::EdgeCount() const {
	std::lock_guard<std::mutex> guard(mutex_);
	return edge_count_;
}

void EdgeCache::Clear() {
	std::lock_guard<std::mutex> guard(mutex_);
	adjacency_.clear();
	edge_count_ = 0;
}

} // namespace sovra

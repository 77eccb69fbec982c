/*
 * Collects announced edges as flat text batches per entry and turns them into distinct target
 * lists on demand. AddMany packs rows into batches and queues them; Neighbours and EdgeCount fold
 * an entry's queue before reading it, and AddMany folds every entry once the pending bytes pass
 * the budget. Locks are taken in the order lifetime_, fold_mutex, pending_mutex, while
 * entries_mutex_ is held just for map access. Entry pointers stay usable as long as the caller
 * holds lifetime_.
 */
#include "edge_cache.hpp"

#include <algorithm>

namespace sovra {

namespace {

// The ninth distinct target of a value moves its list into a hash set.
constexpr size_t kLinearTargets = 8;

bool SameText(std::string_view left, std::string_view right) {
	// The same text of every row of a constant column points at one place.
	return left.size() == right.size() &&
	       (left.data() == right.data() || std::char_traits<char>::compare(left.data(), right.data(), left.size()) == 0);
}

// What a kept batch costs beyond its values: one length per value.
size_t BatchBytes(size_t value_bytes, size_t rows) {
	return value_bytes + rows * 2 * sizeof(size_t);
}

} // namespace

// Returns true only when the value is new, which FoldLocked relies on to count distinct edges. The
// caller's scratch string is reused so that a set lookup need not build a new string each time.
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
		if (few.empty()) {
			few.reserve(4);
		}
		few.emplace_back(value);
		return true;
	}
	// Reached only when the full list does not contain the value, so the final insertion is
	// certain to be new.
	many = std::make_unique<std::unordered_set<std::string>>();
	many->reserve(few.size() * 2);
	for (auto &known : few) {
		many->insert(std::move(known));
	}
	// Swapping with a temporary releases the list's storage, which clear() would keep.
	std::vector<std::string>().swap(few);
	many->emplace(value);
	return true;
}

EdgeCache::Pair &EdgeCache::Resolve(std::string_view table, std::string_view first_column,
                                    std::string_view second_column) {
	std::lock_guard<std::mutex> guard(entries_mutex_);
	auto &entry = adjacency_[Key(std::string(table), std::string(first_column), std::string(second_column))];
	if (!entry) {
		entry = std::make_unique<Pair>();
	}
	return *entry;
}

EdgeCache::Pair *EdgeCache::Find(const std::string &table, const std::string &first_column,
                                       const std::string &second_column) const {
	std::lock_guard<std::mutex> guard(entries_mutex_);
	auto found = adjacency_.find(Key(table, first_column, second_column));
	return found == adjacency_.end() ? nullptr : found->second.get();
}

void EdgeCache::FoldLocked(Pair &pair) const {
	std::vector<Batch> batches;
	{
		std::lock_guard<std::mutex> guard(pair.pending_mutex);
		// Taking the whole queue in one swap lets writers hand over further batches while this
		// fold runs.
		batches.swap(pair.batches);
	}
	if (batches.empty()) {
		return;
	}
	size_t rows = 0;
	size_t bytes = 0;
	for (auto &batch : batches) {
		rows += batch.ends.size() / 2;
		bytes += BatchBytes(batch.values.size(), batch.ends.size() / 2);
	}
	auto &by_first = pair.by_first;
	// An upper bound that treats each row as a new key. Growing to at least twice the current size
	// keeps many small folds from rehashing every time.
	size_t wanted = by_first.size() + rows;
	if (wanted > by_first.bucket_count() * by_first.max_load_factor()) {
		by_first.reserve(std::max(wanted, by_first.size() * 2));
	}
	std::string key;
	std::string scratch;
	Targets *targets = nullptr;
	for (auto &batch : batches) {
		const char *values = batch.values.data();
		size_t begin = 0;
		// For the pairs (a, bc) and (a, d), values is "abcad" and ends is 1, 3, 4, 5: the first
		// round reads [0,1) and [1,3), the second [3,4) and [4,5).
		for (size_t at = 0; at < batch.ends.size(); at += 2) {
			std::string_view first(values + begin, batch.ends[at] - begin);
			std::string_view second(values + batch.ends[at], batch.ends[at + 1] - batch.ends[at]);
			begin = batch.ends[at + 1];
			// Runs of one first value skip the map lookup, even across batches. The null test
			// matters when the very first value is empty, since it would equal the initial key.
			// The pointer survives rehashing because unordered_map does not move its elements.
			if (!targets || !SameText(key, first)) {
				key.assign(first.data(), first.size());
				targets = &by_first[key];
			}
			if (targets->Insert(second, scratch)) {
				pair.edges++;
			}
		}
	}
	pending_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
}

std::vector<EdgeCache::Pair *> EdgeCache::Entries() const {
	std::lock_guard<std::mutex> guard(entries_mutex_);
	std::vector<Pair *> pairs;
	for (auto &entry : adjacency_) {
		pairs.push_back(entry.second.get());
	}
	return pairs;
}

void EdgeCache::FoldAll() const {
	for (auto pair : Entries()) {
		std::lock_guard<std::mutex> guard(pair->fold_mutex);
		FoldLocked(*pair);
	}
}

void EdgeCache::AddMany(const std::vector<EdgeRow> &rows) {
	if (rows.empty()) {
		return;
	}
	std::shared_lock<std::shared_mutex> alive(lifetime_);
	size_t added = 0;
	for (size_t begin = 0; begin < rows.size();) {
		auto &head = rows[begin];
		size_t end = begin + 1;
		size_t value_bytes = head.first_value.size() + head.second_value.size();
		// Only adjacent rows are grouped: entries in the order A, B, A give three batches, two of
		// them queued on A.
		while (end < rows.size() && SameText(head.table, rows[end].table) &&
		       SameText(head.first_column, rows[end].first_column) &&
		       SameText(head.second_column, rows[end].second_column)) {
			value_bytes += rows[end].first_value.size() + rows[end].second_value.size();
			end++;
		}
		Batch batch;
		batch.values.reserve(value_bytes);
		batch.ends.reserve((end - begin) * 2);
		for (size_t idx = begin; idx < end; idx++) {
			batch.values.append(rows[idx].first_value.data(), rows[idx].first_value.size());
			batch.ends.push_back(batch.values.size());
			batch.values.append(rows[idx].second_value.data(), rows[idx].second_value.size());
			batch.ends.push_back(batch.values.size());
		}
		auto &pair = Resolve(head.table, head.first_column, head.second_column);
		{
			std::lock_guard<std::mutex> guard(pair.pending_mutex);
			pair.batches.push_back(std::move(batch));
		}
		added += BatchBytes(value_bytes, end - begin);
		begin = end;
	}
	// fetch_add returns the earlier total, so this call's bytes are added again for the
	// comparison. A total equal to the budget does not fold.
	if (pending_bytes_.fetch_add(added, std::memory_order_relaxed) + added > pending_budget_) {
		FoldAll();
	}
}

void EdgeCache::Add(std::string_view table, std::string_view first_column, std::string_view second_column,
                    std::string_view first_value, std::string_view second_value) {
	AddMany({EdgeRow {table, first_column, second_column, first_value, second_value}});
}

std::vector<std::string> EdgeCache::Neighbours(const std::string &table, const std::string &first_column,
                                               const std::string &second_column,
                                               const std::string &first_value) const {
	std::shared_lock<std::shared_mutex> alive(lifetime_);
	auto pair = Find(table, first_column, second_column);
	if (!pair) {
		return {};
	}
	std::vector<std::string> values;
	{
		std::lock_guard<std::mutex> guard(pair->fold_mutex);
		FoldLocked(*pair);
		auto targets = pair->by_first.find(first_value);
		if (targets == pair->by_first.end()) {
			return {};
		}
		if (targets->second.many) {
			values.assign(targets->second.many->begin(), targets->second.many->end());
		} else {
			values = targets->second.few;
		}
	}
	// Neither the list nor the set is in text order. The values are copies, so sorting needs no
	// fold_mutex.
	std::sort(values.begin(), values.end());
	return values;
}

size_t EdgeCache::EdgeCount() const {
	std::shared_lock<std::shared_mutex> alive(lifetime_);
	size_t count = 0;
	for (auto pair : Entries()) {
		std::lock_guard<std::mutex> guard(pair->fold_mutex);
		FoldLocked(*pair);
		count += pair->edges;
	}
	return count;
}

size_t EdgeCache::PendingBytes() const {
	return pending_bytes_.load(std::memory_order_relaxed);
}

void EdgeCache::Clear() {
	// Waits until running adders and readers finish, so no batch is queued but still uncounted
	// when the counter is reset.
	std::unique_lock<std::shared_mutex> exclusive(lifetime_);
	adjacency_.clear();
	pending_bytes_ = 0;
}

} // namespace sovra

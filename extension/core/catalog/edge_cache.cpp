#include "edge_cache.hpp"

#include <algorithm>
#include <functional>

namespace sovra {

namespace {

constexpr size_t kLinearTargets = 8;

bool SameText(std::string_view left, std::string_view right) {
	return left.size() == right.size() && std::char_traits<char>::compare(left.data(), right.data(), left.size()) == 0;
}

size_t ShardOf(std::string_view first_value) {
	// High bits: the maps inside a shard bucket by the low ones.
	size_t hash = std::hash<std::string_view>()(first_value);
	return (hash >> 40) % EdgeCache::kShards;
}

} // namespace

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
	many = std::make_unique<std::unordered_set<std::string>>();
	many->reserve(few.size() * 2);
	for (auto &known : few) {
		many->insert(std::move(known));
	}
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

void EdgeCache::AddMany(const std::vector<EdgeRow> &rows) {
	if (rows.empty()) {
		return;
	}
	std::shared_lock<std::shared_mutex> alive(lifetime_);
	// Rows grouped by (entry, shard), in arrival order within a group.
	struct Placed {
		Pair *pair;
		size_t shard;
		const EdgeRow *row;
	};
	std::vector<Placed> placed;
	placed.reserve(rows.size());
	Pair *pair = nullptr;
	const EdgeRow *run = nullptr;
	for (auto &row : rows) {
		if (!run || !SameText(run->table, row.table) || !SameText(run->first_column, row.first_column) ||
		    !SameText(run->second_column, row.second_column)) {
			pair = &Resolve(row.table, row.first_column, row.second_column);
			run = &row;
		}
		placed.push_back(Placed {pair, ShardOf(row.first_value), &row});
	}
	std::stable_sort(placed.begin(), placed.end(), [](const Placed &left, const Placed &right) {
		return left.pair != right.pair ? std::less<Pair *>()(left.pair, right.pair) : left.shard < right.shard;
	});
	std::string key;
	std::string scratch;
	for (size_t begin = 0; begin < placed.size();) {
		size_t end = begin;
		while (end < placed.size() && placed[end].pair == placed[begin].pair &&
		       placed[end].shard == placed[begin].shard) {
			end++;
		}
		auto &shard = placed[begin].pair->shards[placed[begin].shard];
		size_t added = 0;
		{
			std::lock_guard<std::mutex> guard(shard.mutex);
			auto &by_first = shard.by_first;
			size_t wanted = by_first.size() + (end - begin);
			if (wanted > by_first.bucket_count() * by_first.max_load_factor()) {
				by_first.reserve(std::max(wanted, by_first.size() * 2));
			}
			Targets *targets = nullptr;
			for (size_t idx = begin; idx < end; idx++) {
				auto &row = *placed[idx].row;
				if (!targets || !SameText(key, row.first_value)) {
					key.assign(row.first_value.data(), row.first_value.size());
					targets = &by_first[key];
				}
				if (targets->Insert(row.second_value, scratch)) {
					added++;
				}
			}
		}
		edge_count_.fetch_add(added, std::memory_order_relaxed);
		begin = end;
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
	const Pair *pair = nullptr;
	{
		std::lock_guard<std::mutex> guard(entries_mutex_);
		auto found = adjacency_.find(Key(table, first_column, second_column));
		if (found == adjacency_.end()) {
			return {};
		}
		pair = found->second.get();
	}
	auto &shard = pair->shards[ShardOf(first_value)];
	std::vector<std::string> values;
	{
		std::lock_guard<std::mutex> guard(shard.mutex);
		auto targets = shard.by_first.find(first_value);
		if (targets == shard.by_first.end()) {
			return {};
		}
		if (targets->second.many) {
			values.assign(targets->second.many->begin(), targets->second.many->end());
		} else {
			values = targets->second.few;
		}
	}
	std::sort(values.begin(), values.end());
	return values;
}

size_t EdgeCache::EdgeCount() const {
	std::unique_lock<std::shared_mutex> exclusive(lifetime_);
	return edge_count_.load();
}

void EdgeCache::Clear() {
	std::unique_lock<std::shared_mutex> exclusive(lifetime_);
	adjacency_.clear();
	edge_count_ = 0;
}

} // namespace sovra

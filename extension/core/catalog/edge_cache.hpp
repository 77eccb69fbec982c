// Adjacency learnt from sovra_add_edge calls, per (table, first column, second
// column). A hint only: deletions are never announced, so it never answers queries.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sovra {

// One announced edge; the texts belong to the caller.
struct EdgeRow {
	std::string_view table;
	std::string_view first_column;
	std::string_view second_column;
	std::string_view first_value;
	std::string_view second_value;
};

class EdgeCache {
public:
	// Adds a batch of edges (one data chunk of a bulk announcement). The
	// (table, columns) entry is looked up once per run of rows with equal
	// texts there, and each shard of an entry is locked once for the batch, so
	// worker threads adding chunks at once mostly work side by side.
	void AddMany(const std::vector<EdgeRow> &rows);
	void Add(std::string_view table, std::string_view first_column, std::string_view second_column,
	         std::string_view first_value, std::string_view second_value);
	// Values seen with first_value, in text order.
	std::vector<std::string> Neighbours(const std::string &table, const std::string &first_column,
	                                    const std::string &second_column, const std::string &first_value) const;
	size_t EdgeCount() const;
	void Clear();

	static constexpr size_t kShards = 32;

private:
	// A value's distinct targets: a short list scanned linearly, moved into a
	// hash set once it outgrows that.
	struct Targets {
		std::vector<std::string> few;
		std::unique_ptr<std::unordered_set<std::string>> many;
		bool Insert(std::string_view value, std::string &scratch);
	};
	// First values are spread over shards by hash, each with its own lock.
	struct Shard {
		mutable std::mutex mutex;
		std::unordered_map<std::string, Targets> by_first;
	};
	struct Pair {
		Shard shards[kShards];
	};
	using Key = std::tuple<std::string, std::string, std::string>;

	Pair &Resolve(std::string_view table, std::string_view first_column, std::string_view second_column);

	// Held shared while adding or reading, exclusively by Clear (which frees entries).
	mutable std::shared_mutex lifetime_;
	// Guards the entry map itself; entries never move once made.
	mutable std::mutex entries_mutex_;
	std::map<Key, std::unique_ptr<Pair>> adjacency_;
	std::atomic<size_t> edge_count_ {0};
};

} // namespace sovra

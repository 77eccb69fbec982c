// Adjacency learnt from sovra_add_edge calls, per (table, first column, second
// column). A hint only, which nothing answers from: deletions, rolled-back writes
// and writes of other connections are never announced to it, so what it holds may
// be out of date at any time (sovra_edge_neighbours reads the tables instead).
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

// Announcements are kept as they came, one copy of each batch's values, and
// folded into the adjacency (distinct targets per value) only when something
// reads it or when the batches kept outgrow their budget. A write announces
// its pairs inside its own statement and nothing the package runs reads them,
// so the statement pays for a copy of its values, not for the folding.
class EdgeCache {
public:
	// The most the kept batches may hold (values plus their lengths) before
	// every entry is folded.
	static constexpr size_t kPendingBudget = size_t(64) << 20;

	explicit EdgeCache(size_t pending_budget = kPendingBudget) : pending_budget_(pending_budget) {
	}

	// Adds a batch of edges (one data chunk of a bulk announcement). The
	// (table, columns) entry is looked up once per run of rows with equal
	// texts there; worker threads adding chunks at once only meet while
	// handing their copies over.
	void AddMany(const std::vector<EdgeRow> &rows);
	void Add(std::string_view table, std::string_view first_column, std::string_view second_column,
	         std::string_view first_value, std::string_view second_value);
	// Values seen with first_value, in text order: every edge announced before the call.
	std::vector<std::string> Neighbours(const std::string &table, const std::string &first_column,
	                                    const std::string &second_column, const std::string &first_value) const;
	// Distinct edges announced, over every entry.
	size_t EdgeCount() const;
	void Clear();
	// Bytes of announcements not yet folded, over every entry.
	size_t PendingBytes() const;

private:
	// A value's distinct targets: a short list scanned linearly, moved into a
	// hash set once it outgrows that.
	struct Targets {
		std::vector<std::string> few;
		std::unique_ptr<std::unordered_set<std::string>> many;
		bool Insert(std::string_view value, std::string &scratch);
	};
	// One run of announced pairs, their values back to back: first, second, first, ...
	struct Batch {
		std::string values;
		// Where each value ends in `values`.
		std::vector<size_t> ends;
	};
	struct Pair {
		// Guards `batches` only; held while a batch is handed over or taken.
		std::mutex pending_mutex;
		std::vector<Batch> batches;
		// Held by whoever folds or reads the adjacency: a reader waits for a
		// fold that took batches announced before it, so it sees them.
		std::mutex fold_mutex;
		std::unordered_map<std::string, Targets> by_first;
		size_t edges = 0;
	};
	using Key = std::tuple<std::string, std::string, std::string>;

	Pair &Resolve(std::string_view table, std::string_view first_column, std::string_view second_column);
	Pair *Find(const std::string &table, const std::string &first_column, const std::string &second_column) const;
	std::vector<Pair *> Entries() const;
	// Folds the entry's kept batches into its adjacency; the caller holds its fold_mutex.
	void FoldLocked(Pair &pair) const;
	void FoldAll() const;

	// Held shared while adding or reading, exclusively by Clear (which frees entries).
	mutable std::shared_mutex lifetime_;
	// Guards the entry map itself; entries never move once made.
	mutable std::mutex entries_mutex_;
	std::map<Key, std::unique_ptr<Pair>> adjacency_;
	const size_t pending_budget_;
	mutable std::atomic<size_t> pending_bytes_ {0};
};

} // namespace sovra

// Adjacency learnt from sovra_add_edge calls, per (table, first column, second
// column). A hint only: deletions are never announced, so it never answers queries.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sovra {

class EdgeCache {
	struct Targets;
	struct Pair;

public:
	// Adds many edges under one hold of the lock (one data chunk of a bulk
	// announcement). The (table, columns) entry is looked up again only when
	// those texts change from the previous edge, so a statement whose first
	// three arguments are constants resolves it once per batch.
	class Batch {
	public:
		// `expected_edges` sizes the first entry's table up front.
		Batch(EdgeCache &cache, size_t expected_edges);
		Batch(const Batch &) = delete;
		Batch &operator=(const Batch &) = delete;

		void Add(std::string_view table, std::string_view first_column, std::string_view second_column,
		         std::string_view first_value, std::string_view second_value);

	private:
		std::lock_guard<std::mutex> guard_;
		EdgeCache &cache_;
		size_t remaining_;
		Pair *pair_ = nullptr;
		std::string table_;
		std::string first_column_;
		std::string second_column_;
		// The previous edge's first value and its targets (node addresses of an
		// unordered_map survive rehashing).
		Targets *targets_ = nullptr;
		std::string first_value_;
		std::string scratch_;
	};

	void Add(std::string_view table, std::string_view first_column, std::string_view second_column,
	         std::string_view first_value, std::string_view second_value);
	// Values seen with first_value, in text order.
	std::vector<std::string> Neighbours(const std::string &table, const std::string &first_column,
	                                    const std::string &second_column, const std::string &first_value) const;
	size_t EdgeCount() const;
	void Clear();

private:
	// A value's distinct targets: a short list scanned linearly, moved into a
	// hash set once it outgrows that.
	struct Targets {
		std::vector<std::string> few;
		std::unique_ptr<std::unordered_set<std::string>> many;
		bool Insert(std::string_view value, std::string &scratch);
	};
	struct Pair {
		std::unordered_map<std::string, Targets> by_first;
	};
	using Key = std::tuple<std::string, std::string, std::string>;

	mutable std::mutex mutex_;
	std::map<Key, Pair> adjacency_;
	size_t edge_count_ = 0;
};

} // namespace sovra

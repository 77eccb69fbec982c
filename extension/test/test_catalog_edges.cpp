#include "edge_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace sovra;

namespace {

constexpr int kThreads = 8;
constexpr int kEdges = 20000;

struct Edge {
	std::string table, first_column, second_column, first_value, second_value;
};

std::vector<EdgeRow> Rows(const std::vector<Edge> &edges) {
	std::vector<EdgeRow> rows;
	for (auto &edge : edges) {
		rows.push_back(EdgeRow {edge.table, edge.first_column, edge.second_column, edge.first_value, edge.second_value});
	}
	return rows;
}

TEST(EdgeCacheBatch, ResolvesEachRunOfColumnsToItsOwnEntry) {
	// One chunk mixing entries, as a VALUES list of several announcements gives.
	const std::vector<Edge> chunk = {
	    {"likes", "src", "tgt", "1", "2"}, {"likes", "src", "tgt", "1", "3"}, {"likes", "tgt", "src", "2", "1"},
	    {"likes", "src", "tgt", "1", "2"}, {"other", "src", "tgt", "1", "9"}, {"likes", "src", "tgt", "4", "2"},
	    {"likes", "src", "tgt", "", ""},
	};
	EdgeCache cache;
	cache.AddMany(Rows(chunk));
	cache.AddMany({});
	EXPECT_EQ(cache.EdgeCount(), 6u);
	EXPECT_EQ(cache.Neighbours("likes", "src", "tgt", "1"), (std::vector<std::string> {"2", "3"}));
	EXPECT_EQ(cache.Neighbours("likes", "tgt", "src", "2"), std::vector<std::string> {"1"});
	EXPECT_EQ(cache.Neighbours("other", "src", "tgt", "1"), std::vector<std::string> {"9"});
	EXPECT_EQ(cache.Neighbours("likes", "src", "tgt", "4"), std::vector<std::string> {"2"});
	EXPECT_EQ(cache.Neighbours("likes", "src", "tgt", ""), std::vector<std::string> {""});
	EXPECT_TRUE(cache.Neighbours("likes", "src", "other", "1").empty());
	// A later single edge and a later batch land in the same entries.
	cache.Add("likes", "src", "tgt", "1", "3");
	cache.AddMany(Rows({{"likes", "tgt", "src", "2", "7"}}));
	EXPECT_EQ(cache.EdgeCount(), 7u);
	EXPECT_EQ(cache.Neighbours("likes", "tgt", "src", "2"), (std::vector<std::string> {"1", "7"}));
}

TEST(EdgeCacheBatch, CountsDistinctTargetsOfHighDegreeValues) {
	// A value's targets outgrow the short list; repeats before and after must not count.
	std::vector<Edge> chunk;
	std::vector<std::string> expected;
	for (int round = 0; round < 3; round++) {
		for (int target = 0; target < 50; target++) {
			chunk.push_back({"bridge", "tag", "item", "hub", "item_" + std::to_string(target)});
			chunk.push_back({"bridge", "tag", "item", "spoke_" + std::to_string(target), "hub"});
		}
	}
	for (int target = 0; target < 50; target++) {
		expected.push_back("item_" + std::to_string(target));
	}
	std::sort(expected.begin(), expected.end());
	EdgeCache cache;
	cache.AddMany(Rows(chunk));
	EXPECT_EQ(cache.EdgeCount(), 100u);
	EXPECT_EQ(cache.Neighbours("bridge", "tag", "item", "hub"), expected);
	EXPECT_EQ(cache.Neighbours("bridge", "tag", "item", "spoke_7"), std::vector<std::string> {"hub"});
	cache.Clear();
	EXPECT_EQ(cache.EdgeCount(), 0u);
	EXPECT_TRUE(cache.Neighbours("bridge", "tag", "item", "hub").empty());
}

TEST(EdgeCacheBatch, ParallelBatchesKeepEveryEdgeOnce) {
	// Worker threads announce overlapping chunks of both orientations at once.
	EdgeCache cache;
	std::vector<std::thread> workers;
	for (int worker = 0; worker < kThreads; worker++) {
		workers.emplace_back([&cache, worker] {
			for (int start = 0; start < kEdges; start += 2048) {
				std::vector<Edge> chunk;
				for (int edge = start; edge < std::min(start + 2048, kEdges); edge++) {
					auto item = std::to_string((edge + worker * 997) % kEdges);
					auto tag = "t" + std::to_string(((edge + worker * 997) % kEdges) % 100);
					if (worker % 2 == 0) {
						chunk.push_back({"bridge", "item", "tag", item, tag});
					} else {
						chunk.push_back({"bridge", "tag", "item", tag, item});
					}
				}
				cache.AddMany(Rows(chunk));
			}
		});
	}
	for (auto &worker : workers) {
		worker.join();
	}
	EXPECT_EQ(cache.EdgeCount(), 2u * kEdges);
	EXPECT_EQ(cache.Neighbours("bridge", "item", "tag", "123"), std::vector<std::string> {"t23"});
	EXPECT_EQ(cache.Neighbours("bridge", "tag", "item", "t5").size(), static_cast<size_t>(kEdges / 100));
}

} // namespace

namespace {

std::vector<std::string> Sorted(std::vector<std::string> values) {
	std::sort(values.begin(), values.end());
	return values;
}

TEST(EdgeCacheKeptBatches, ReadsAndCountsSeeEveryEdgeAnnouncedBeforeThem) {
	// Kept batches of several entries, read before and after a fold, then cleared with batches kept.
	EdgeCache cache;
	cache.AddMany(Rows({{"b", "s", "t", "1", "2"}, {"b", "s", "t", "1", "3"}, {"b", "t", "s", "2", "1"}}));
	EXPECT_GT(cache.PendingBytes(), 0u);
	EXPECT_EQ(cache.Neighbours("b", "s", "t", "1"), (std::vector<std::string> {"2", "3"}));
	cache.AddMany(Rows({{"b", "s", "t", "1", "2"}, {"b", "s", "t", "1", "0"}, {"b", "s", "t", "5", "1"}}));
	EXPECT_EQ(cache.Neighbours("b", "s", "t", "1"), (std::vector<std::string> {"0", "2", "3"}));
	// The other entry's batch is folded by the count, which reads every entry.
	cache.AddMany(Rows({{"b", "t", "s", "2", "9"}}));
	EXPECT_EQ(cache.EdgeCount(), 6u);
	EXPECT_EQ(cache.PendingBytes(), 0u);
	EXPECT_EQ(cache.Neighbours("b", "t", "s", "2"), (std::vector<std::string> {"1", "9"}));
	cache.AddMany(Rows({{"b", "s", "t", "7", "8"}}));
	cache.Clear();
	EXPECT_EQ(cache.PendingBytes(), 0u);
	EXPECT_EQ(cache.EdgeCount(), 0u);
	EXPECT_TRUE(cache.Neighbours("b", "s", "t", "7").empty());
}

TEST(EdgeCacheKeptBatches, FoldsWhenTheKeptBatchesOutgrowTheirBudget) {
	// A budget of a few batches: announcing the same pairs again and again keeps the batches under it,
	// and what was folded and what is kept answer together.
	constexpr size_t kBudget = 4096;
	EdgeCache cache(kBudget);
	std::vector<Edge> chunk;
	for (int value = 0; value < 100; value++) {
		chunk.push_back({"bridge", "src", "dst", "v" + std::to_string(value), "w" + std::to_string(value % 7)});
	}
	size_t most = 0;
	for (int round = 0; round < 50; round++) {
		cache.AddMany(Rows(chunk));
		most = std::max(most, cache.PendingBytes());
	}
	EXPECT_LE(most, kBudget);
	cache.AddMany(Rows({{"bridge", "src", "dst", "v3", "late"}}));
	EXPECT_EQ(cache.Neighbours("bridge", "src", "dst", "v3"), (std::vector<std::string> {"late", "w3"}));
	EXPECT_EQ(cache.EdgeCount(), 101u);
}

TEST(EdgeCacheKeptBatches, EachThreadReadsWhatItAnnouncedWhileOthersFold) {
	// Every thread announces its own values and reads them back at once, while the others' reads
	// fold batches of the same entry: a read never misses an edge its thread announced before it.
	EdgeCache cache(1 << 14);
	std::vector<std::thread> workers;
	std::vector<int> missed(kThreads, 0);
	for (int worker = 0; worker < kThreads; worker++) {
		workers.emplace_back([&cache, &missed, worker] {
			for (int step = 0; step < 300; step++) {
				auto value = std::to_string(worker) + ":" + std::to_string(step);
				std::vector<Edge> chunk;
				for (int target = 0; target < 5; target++) {
					chunk.push_back({"bridge", "a", "b", value, std::to_string(target)});
				}
				cache.AddMany(Rows(chunk));
				if (cache.Neighbours("bridge", "a", "b", value).size() != 5) {
					missed[worker]++;
				}
			}
		});
	}
	for (auto &worker : workers) {
		worker.join();
	}
	EXPECT_EQ(missed, std::vector<int>(kThreads, 0));
	EXPECT_EQ(cache.EdgeCount(), static_cast<size_t>(kThreads) * 300 * 5);
	EXPECT_EQ(Sorted(cache.Neighbours("bridge", "a", "b", "3:299")), (std::vector<std::string> {"0", "1", "2", "3", "4"}));
}

} // namespace

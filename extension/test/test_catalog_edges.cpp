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

TEST(EdgeCacheBatch, ResolvesEachRunOfColumnsToItsOwnEntry) {
	// One chunk mixing entries, as a VALUES list of several announcements gives.
	const std::vector<Edge> chunk = {
	    {"likes", "src", "tgt", "1", "2"}, {"likes", "src", "tgt", "1", "3"}, {"likes", "tgt", "src", "2", "1"},
	    {"likes", "src", "tgt", "1", "2"}, {"other", "src", "tgt", "1", "9"}, {"likes", "src", "tgt", "4", "2"},
	    {"likes", "src", "tgt", "", ""},
	};
	EdgeCache cache;
	{
		EdgeCache::Batch batch(cache, chunk.size());
		for (auto &edge : chunk) {
			batch.Add(edge.table, edge.first_column, edge.second_column, edge.first_value, edge.second_value);
		}
	}
	EXPECT_EQ(cache.EdgeCount(), 6u);
	EXPECT_EQ(cache.Neighbours("likes", "src", "tgt", "1"), (std::vector<std::string> {"2", "3"}));
	EXPECT_EQ(cache.Neighbours("likes", "tgt", "src", "2"), std::vector<std::string> {"1"});
	EXPECT_EQ(cache.Neighbours("other", "src", "tgt", "1"), std::vector<std::string> {"9"});
	EXPECT_EQ(cache.Neighbours("likes", "src", "tgt", "4"), std::vector<std::string> {"2"});
	EXPECT_EQ(cache.Neighbours("likes", "src", "tgt", ""), std::vector<std::string> {""});
	// A later single-edge call and a later batch see the same entries.
	cache.Add("likes", "src", "tgt", "1", "3");
	EdgeCache::Batch(cache, 1).Add("likes", "tgt", "src", "2", "7");
	EXPECT_EQ(cache.EdgeCount(), 7u);
	EXPECT_EQ(cache.Neighbours("likes", "tgt", "src", "2"), (std::vector<std::string> {"1", "7"}));
}

TEST(EdgeCacheBatch, CountsDistinctTargetsOfHighDegreeValues) {
	// Targets outgrow the short list of a value; repeats before and after must not count.
	EdgeCache cache;
	std::vector<std::string> expected;
	{
		EdgeCache::Batch batch(cache, 0);
		for (int round = 0; round < 3; round++) {
			for (int target = 0; target < 50; target++) {
				batch.Add("bridge", "tag", "item", "hub", "item_" + std::to_string(target));
			}
		}
	}
	for (int target = 0; target < 50; target++) {
		expected.push_back("item_" + std::to_string(target));
	}
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(cache.EdgeCount(), 50u);
	EXPECT_EQ(cache.Neighbours("bridge", "tag", "item", "hub"), expected);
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
				EdgeCache::Batch batch(cache, 2048);
				for (int edge = start; edge < std::min(start + 2048, kEdges); edge++) {
					auto item = std::to_string((edge + worker * 997) % kEdges);
					auto tag = "t" + std::to_string(((edge + worker * 997) % kEdges) % 100);
					if (worker % 2 == 0) {
						batch.Add("bridge", "item", "tag", item, tag);
					} else {
						batch.Add("bridge", "tag", "item", tag, item);
					}
				}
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

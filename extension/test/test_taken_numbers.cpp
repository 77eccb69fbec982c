// The transaction numbers an idle watcher records for its own statements, and the release text that
// decides whether it records any.
#include "../shared/taken_numbers.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using sovra_shared::MajorRelease;
using sovra_shared::TakenNumbers;

TEST(TakenNumbers, CountsOnlyRecordedNumbersStrictlyBetweenTheTwo) {
	TakenNumbers taken;
	for (int64_t number : {5, 7, 8, 12}) {
		taken.Add(number);
	}
	struct Case {
		int64_t after, before, expected;
	};
	for (const auto &c : std::vector<Case> {
	         {4, 6, 1},    // 5 alone
	         {5, 6, 0},    // the ends are never counted
	         {4, 13, 4},   // every one
	         {6, 9, 2},    // 7 and 8: the probe after 6 got 9
	         {8, 12, 0},   // 9..11 are someone else's
	         {12, 13, 0},  // adjacent: nothing lies between
	         {13, 12, 0},  // reversed
	         {-1, 100, 4},
	     }) {
		EXPECT_EQ(taken.CountBetween(c.after, c.before), c.expected) << c.after << ".." << c.before;
	}
}

TEST(TakenNumbers, ForgetsTheOldestBeyondItsCapacityAndStaysCorrectUnderThreads) {
	TakenNumbers small(3);
	for (int64_t number = 1; number <= 5; number++) {
		small.Add(number);
	}
	// 1 and 2 are forgotten: a reader then counts fewer, and takes the gap for someone else's.
	EXPECT_EQ(small.CountBetween(0, 6), 3);
	EXPECT_EQ(small.CountBetween(0, 3), 0);

	TakenNumbers shared;
	std::vector<std::thread> writers;
	for (int w = 0; w < 4; w++) {
		writers.emplace_back([&shared, w] {
			for (int64_t i = 0; i < 500; i++) {
				shared.Add(i * 4 + w);
			}
		});
	}
	for (auto &writer : writers) {
		writer.join();
	}
	EXPECT_EQ(shared.CountBetween(-1, 2000), 2000);
	EXPECT_EQ(shared.CountBetween(99, 200), 100);
}

TEST(MajorRelease, ReadsTheLibraryVersionText) {
	struct Case {
		const char *text;
		int major;
	};
	for (const auto &c : std::vector<Case> {
	         {"v1.5.6", 1}, {"v2.0.1", 2}, {"2.0.0", 2}, {"v10.1.0-dev42", 10}, {"", 0}, {"dev", 0}, {nullptr, 0}}) {
		EXPECT_EQ(MajorRelease(c.text), c.major) << (c.text ? c.text : "(null)");
	}
}

} // namespace

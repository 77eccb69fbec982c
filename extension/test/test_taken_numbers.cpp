// The transaction numbers an idle watcher records for its own statements, and the release text that
// decides whether it records any.
#include "../shared/taken_numbers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

// A reader inside a statement that took its number waits for the watcher statements begun before it asked,
// and only for those: afterwards every number they took is counted.
TEST(TakenNumbers, AReaderWaitsForTheStatementsInFlightWhenItAsksAndThenCountsTheirNumbers) {
	using std::chrono::milliseconds;
	TakenNumbers taken;
	EXPECT_TRUE(taken.AwaitEarlier(milliseconds(0))); // nothing in flight

	// In flight when the reader asks: two statements whose numbers (11, 12) come in later, and one that then
	// takes none it could report (a failed count).
	auto first = std::make_unique<TakenNumbers::Recording>(taken);
	auto second = std::make_unique<TakenNumbers::Recording>(taken);
	auto failed = std::make_unique<TakenNumbers::Recording>(taken);
	uint64_t asked = taken.Mark();
	// Begun after the reader asked: its number is larger than the reader's, it is never waited for.
	auto later = std::make_unique<TakenNumbers::Recording>(taken);
	std::thread watcher([&] {
		std::this_thread::sleep_for(milliseconds(20));
		first->Record(11);
		failed.reset();
		std::this_thread::sleep_for(milliseconds(20));
		second->Record(12);
	});
	bool all = taken.AwaitBefore(asked, milliseconds(60000));
	int64_t counted = taken.CountBetween(10, 13);
	watcher.join();
	EXPECT_TRUE(all);
	EXPECT_EQ(counted, 2);

	// `later` is still in flight: a new reader waits for it, up to its bound, and then says so.
	EXPECT_FALSE(taken.AwaitEarlier(milliseconds(30)));
	later->Record(14);
	EXPECT_TRUE(taken.AwaitEarlier(milliseconds(0)));
	EXPECT_EQ(taken.CountBetween(10, 15), 3);
	later.reset(); // recorded already: its end adds nothing
	second.reset();
	EXPECT_EQ(taken.CountBetween(10, 15), 3);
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

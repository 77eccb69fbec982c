#include "data_version.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

using sovra::DataVersion;

namespace {

// What was read of some tables at a mark, the moves made after it, and whether what was read still holds.
struct Case {
	const char *what;
	std::vector<std::string> read;  // none: rests on every table
	std::function<void(DataVersion &)> after;
	bool holds;
};

} // namespace

TEST(DataVersion, AReadHoldsUntilATableItReadOrEveryTableMoves) {
	const std::vector<Case> cases = {
	    {"nothing moved", {"orders", "customer"}, [](DataVersion &) {}, true},
	    {"nothing moved, every table read", {}, [](DataVersion &) {}, true},
	    {"another table moved", {"orders", "customer"}, [](DataVersion &v) { v.TablesMoved({"stock"}); }, true},
	    {"a table it read moved", {"orders", "customer"}, [](DataVersion &v) { v.TablesMoved({"customer"}); }, false},
	    {"names compared in any case", {"Orders"}, [](DataVersion &v) { v.TablesMoved({"ORDERS"}); }, false},
	    {"moved by its schema and quoted name", {"orders"}, [](DataVersion &v) { v.TablesMoved({"main.\"Orders\""}); },
	     false},
	    {"read by its database and schema", {"shop.main.orders"}, [](DataVersion &v) { v.TablesMoved({"orders"}); }, false},
	    {"a quoted name holding a dot", {"\"a.orders\""}, [](DataVersion &v) { v.TablesMoved({"orders"}); }, true},
	    {"every table moved", {"orders"}, [](DataVersion &v) { v.Moved(); }, false},
	    {"any move, every table read", {}, [](DataVersion &v) { v.TablesMoved({"stock"}); }, false},
	    {"every table moved, then another", {"orders"}, [](DataVersion &v) {
		     v.Moved();
		     v.TablesMoved({"stock"});
	     }, false},
	    {"an own write after another change", {"orders"}, [](DataVersion &v) {
		     uint64_t since = v.Mark();
		     v.TablesMoved({"stock"});
		     EXPECT_FALSE(v.MoveOwnTables({"orders"}, since).has_value());
	     }, false},
	};
	for (const Case &c : cases) {
		DataVersion version;
		// Moves made before the mark never count against it.
		version.TablesMoved({"orders", "customer"});
		version.Moved();
		uint64_t mark = version.Mark();
		EXPECT_NE(mark, 0u) << c.what;
		c.after(version);
		EXPECT_EQ(version.Holds(mark, c.read), c.holds) << c.what;
		// A read begun after the moves holds, whatever it read.
		EXPECT_TRUE(version.Holds(version.Mark(), c.read)) << c.what;
	}
}

TEST(DataVersion, AnOwnWriteKeepsWhatItFoundOnlyWhenNothingMovedSinceItBegan) {
	DataVersion version;
	uint64_t since = version.Mark();
	auto at = version.MoveOwnTables({"edge"}, since);
	ASSERT_TRUE(at.has_value());
	// What it found holds at its own version, and what was read of "edge" before it does not.
	EXPECT_TRUE(version.Holds(*at, {"edge", "node"}));
	EXPECT_FALSE(version.Holds(since, {"edge"}));
	EXPECT_TRUE(version.Holds(since, {"node"}));
	// A change of every table while it ran: its tables still move, and nothing it found is kept.
	since = version.Mark();
	uint64_t moved = version.Moved();
	EXPECT_FALSE(version.MoveOwnTables({"edge"}, since).has_value());
	EXPECT_FALSE(version.Holds(moved, {"edge"}));
	EXPECT_EQ(version.MovedAllAt(), moved);
}

TEST(DataVersion, MarksNeverRepeatAndAStrangeMarkHoldsNothing) {
	DataVersion version;
	EXPECT_FALSE(version.Holds(0, {"orders"}));
	EXPECT_FALSE(version.Holds(version.Mark() + 1, {"orders"}));
	// Moves from several threads at once: every one moves the version once.
	uint64_t before = version.Mark();
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([&version, t]() {
			for (int i = 0; i < 1000; i++) {
				if (i % 2) {
					version.TablesMoved({"t" + std::to_string(t)});
				} else {
					version.Moved();
				}
			}
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}
	EXPECT_EQ(version.Mark(), before + 4000);
	EXPECT_FALSE(version.Holds(before, {"orders"}));
}

// The process-wide idle watcher: it ticks what it watches, forgets what is gone, and once stopped (at
// process exit) starts no tick and has ended the one that was under way.
#include "../shared/idle_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct Watched {
	std::atomic<bool> open {true};
	std::atomic<int> ticks {0};
	std::atomic<bool> in_tick {false};
	std::chrono::milliseconds tick_takes {0};
};

sovra_shared::IdleWatcher<Watched> *MakeWatcher() {
	// Leaked on purpose, as in the extensions: the detached thread outlives the test.
	return new sovra_shared::IdleWatcher<Watched>(
	    [](Watched &item) { return item.open.load(); },
	    [](Watched &item) {
		    item.in_tick = true;
		    std::this_thread::sleep_for(item.tick_takes);
		    item.ticks++;
		    item.in_tick = false;
	    });
}

template <class Predicate>
bool Within(std::chrono::milliseconds limit, Predicate done) {
	auto deadline = std::chrono::steady_clock::now() + limit;
	while (!done()) {
		if (std::chrono::steady_clock::now() > deadline) {
			return false;
		}
		std::this_thread::sleep_for(5ms);
	}
	return true;
}

TEST(IdleWatcher, TicksWhatIsOpenAndForgetsWhatIsClosedOrGone) {
	auto *watcher = MakeWatcher();
	auto open = std::make_shared<Watched>();
	auto closed = std::make_shared<Watched>();
	auto gone = std::make_shared<Watched>();
	std::weak_ptr<Watched> gone_weak = gone;
	closed->open = false;
	watcher->Watch(open);
	watcher->Watch(closed);
	watcher->Watch(gone);
	gone.reset();
	ASSERT_TRUE(Within(5000ms, [&] { return open->ticks >= 2; }));
	EXPECT_EQ(closed->ticks, 0);
	EXPECT_TRUE(gone_weak.expired());
	watcher->Stop(2000ms);
}

TEST(IdleWatcher, StopWaitsForTheTickUnderWayAndNoTickStartsAfter) {
	auto *watcher = MakeWatcher();
	auto item = std::make_shared<Watched>();
	item->tick_takes = 300ms;
	watcher->Watch(item);
	ASSERT_TRUE(Within(5000ms, [&] { return item->in_tick.load(); }));
	watcher->Stop(5000ms);
	// The tick that was running when Stop was called has ended, and none follows it.
	EXPECT_FALSE(item->in_tick);
	int ticks = item->ticks;
	EXPECT_EQ(ticks, 1);
	std::this_thread::sleep_for(700ms);
	EXPECT_EQ(item->ticks, ticks);
	EXPECT_FALSE(item->in_tick);
}

TEST(IdleWatcher, StopGivesUpOnATickThatOutlastsItsWait) {
	auto *watcher = MakeWatcher();
	auto item = std::make_shared<Watched>();
	item->tick_takes = 1500ms;
	watcher->Watch(item);
	ASSERT_TRUE(Within(5000ms, [&] { return item->in_tick.load(); }));
	auto began = std::chrono::steady_clock::now();
	watcher->Stop(100ms);
	EXPECT_LT(std::chrono::steady_clock::now() - began, 1000ms);
	EXPECT_TRUE(item->in_tick);
	// The item outlives the tick: the watcher's thread still holds it until the tick ends.
	ASSERT_TRUE(Within(5000ms, [&] { return !item->in_tick.load(); }));
}

// A static object made after the watcher's exit handler, as a library makes its statics on first use or
// a library opened later makes all of its own: exit() destroys it before it runs the handlers registered
// earlier.
std::atomic<bool> late_static_destroyed {false};
struct LateStatic {
	~LateStatic() {
		late_static_destroyed = true;
	}
};

// The process exits while a tick is under way, from its main thread (the static made during the tick, as
// by a library opened late) or from another thread (the static made before the watcher's first tick, as
// the first statements after a load make theirs): the tick never runs on past the static's destruction.
TEST(IdleWatcherExitDeathTest, AProcessExitingDuringATickStopsTheWatcherBeforeTheStaticsGo) {
	GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process of its own, with no other test's threads
	for (bool from_main_thread : {true, false}) {
		SCOPED_TRACE(from_main_thread ? "exit from the main thread" : "exit from another thread");
		EXPECT_EXIT(
		    {
			    static std::atomic<int> ticks {0};
			    static std::atomic<bool> holding {false};
			    auto *watcher = new sovra_shared::IdleWatcher<Watched>(
			        [](Watched &item) { return item.open.load(); },
			        [](Watched &) {
				        if (++ticks == 1) {
					        return;
				        }
				        holding = true;
				        // Under way while the process exits: a tick that outlives the static calls into a
				        // destroyed object (the process would crash; here it leaves with 3).
				        for (int i = 0; i < 50; i++) {
					        if (late_static_destroyed) {
						        _exit(3);
					        }
					        std::this_thread::sleep_for(10ms);
				        }
			        });
			    watcher->StopAtExit();
			    auto make_late_static = [] {
				    static LateStatic late;
				    (void)late;
			    };
			    if (!from_main_thread) {
				    make_late_static();
			    }
			    auto item = std::make_shared<Watched>();
			    watcher->Watch(item);
			    while (!holding) {
				    std::this_thread::sleep_for(1ms);
			    }
			    if (from_main_thread) {
				    make_late_static();
				    std::exit(0);
			    }
			    std::thread([] { std::exit(0); }).join();
		    },
		    ::testing::ExitedWithCode(0), "");
	}
}

} // namespace

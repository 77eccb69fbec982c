// The process-wide watcher both extensions use to close their internal
// connections once nobody else can reach the database. Plain C++: it never
// calls DuckDB itself, the two callbacks do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sovra_shared {

// Every 200 ms, from one detached thread started by the first Watch(): forgets
// the watched objects that are gone or closed (`is_open` false, asked under the
// watcher's lock) and calls `tick` on each of the others, outside the lock.
//
// Keep the instance alive for the whole process (allocate it and never delete
// it), and call StopAtExit() once after making it: a tick that ran while the
// process exits called into a library whose statics exit() was destroying
// (the crash of a process ending with a database still open).
template <class T>
class IdleWatcher {
public:
	using IsOpen = bool (*)(T &);
	using Tick = void (*)(T &);

	IdleWatcher(IsOpen is_open, Tick tick) : is_open_(is_open), tick_(tick) {
	}
	IdleWatcher(const IdleWatcher &) = delete;
	IdleWatcher &operator=(const IdleWatcher &) = delete;

	void Watch(const std::shared_ptr<T> &item) {
		std::lock_guard<std::mutex> guard(mutex_);
		items_.push_back(item);
		if (!started_) {
			started_ = true;
			std::thread([this] { Loop(); }).detach();
		}
	}

	// No tick starts after this returns, and the one under way, if any, has ended (waited for at most
	// `wait`: a tick blocked on a lock the exiting thread holds would otherwise hang the exit).
	void Stop(std::chrono::milliseconds wait) {
		std::unique_lock<std::mutex> lock(tick_mutex_);
		stopping_ = true;
		tick_ended_.wait_for(lock, wait, [this] { return !ticking_; });
	}

private:
	void Loop() {
		while (true) {
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
			if (!BeginTick()) {
				return;
			}
			std::vector<std::shared_ptr<T>> alive;
			{
				std::lock_guard<std::mutex> guard(mutex_);
				std::vector<std::weak_ptr<T>> kept;
				for (auto &weak : items_) {
					if (auto item = weak.lock()) {
						if (is_open_(*item)) {
							alive.push_back(item);
							kept.push_back(weak);
						}
					}
				}
				items_.swap(kept);
			}
			for (auto &item : alive) {
				if (Stopping()) {
					break;
				}
				tick_(*item);
			}
			// The watched objects are let go before the tick counts as ended: the last reference may be
			// this one, and releasing it closes a connection.
			alive.clear();
			EndTick();
		}
	}

	bool BeginTick() {
		std::lock_guard<std::mutex> lock(tick_mutex_);
		ticking_ = !stopping_;
		return ticking_;
	}

	bool Stopping() {
		std::lock_guard<std::mutex> lock(tick_mutex_);
		return stopping_;
	}

	void EndTick() {
		{
			std::lock_guard<std::mutex> lock(tick_mutex_);
			ticking_ = false;
		}
		tick_ended_.notify_all();
	}

	IsOpen is_open_;
	Tick tick_;
	std::mutex mutex_;
	std::vector<std::weak_ptr<T>> items_;
	bool started_ = false;
	std::mutex tick_mutex_;
	std::condition_variable tick_ended_;
	bool ticking_ = false;
	bool stopping_ = false;
};

} // namespace sovra_shared

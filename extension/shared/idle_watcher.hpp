// The process-wide watcher both extensions use to close their internal
// connections once nobody else can reach the database. Plain C++: it never
// calls DuckDB itself, the two callbacks do.
#pragma once

#include <chrono>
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
// it): the thread may still run during process exit.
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

private:
	void Loop() {
		while (true) {
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
				tick_(*item);
			}
		}
	}

	IsOpen is_open_;
	Tick tick_;
	std::mutex mutex_;
	std::vector<std::weak_ptr<T>> items_;
	bool started_ = false;
};

} // namespace sovra_shared

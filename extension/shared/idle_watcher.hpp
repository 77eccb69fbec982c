// The process-wide watcher both extensions use to close their internal
// connections once nobody else can reach the database. Plain C++: it never
// calls DuckDB itself, the two callbacks do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <pthread.h>
#endif

namespace sovra_shared {

// What stops the process's idle watchers when it exits, before its static objects are destroyed: a tick
// that ran on meanwhile called into objects exit() had destroyed (the crash of a process ending just
// as a tick ran).
//
// An exit handler registered when the watcher is made comes too late: exit() runs the handlers
// registered after it first, and those destroy the statics a library makes on first use (DuckDB's,
// made by the first statements after the load) and every static of a library opened afterwards (ONNX
// Runtime's, opened at the first inference call). What runs before every static destructor is the
// exiting thread's own thread_local destructors; so each thread that binds one of the extension's
// calls carries a sentinel, whose destructor stops the watchers when its thread is the process's main
// thread (whose thread_locals go when the process exits; a main thread that ends itself by pthread_exit
// leaves the internal connections open from then on). For an exit from another thread an exit handler
// stays, registered again after the watcher's first tick (and after a tick that forgot a
// closed connection), so that at least the statics of the watcher's own calls go after it.
class ExitStops {
public:
	static constexpr std::chrono::milliseconds kWait {2000};

	// Has `stop` run when the process exits (from the calling thread too, when it is the main thread).
	static void Add(std::function<void()> stop) {
		{
			std::lock_guard<std::mutex> guard(Mutex());
			Stops().push_back(std::move(stop));
		}
		RegisterHandler();
		ArmThisThread();
	}

	// Gives the calling thread its sentinel (once; cheap after that). Call it where the thread that runs
	// statements enters the extension (a bind), as the load may run on any of the database's threads.
	static void ArmThisThread() {
		thread_local Sentinel sentinel;
		(void)&sentinel;
	}

	// Registers another exit handler running the stops, which runs before every handler registered until now.
	static void RegisterHandler() {
		std::atexit([] { RunAll(); });
	}

	static void RunAll() {
		std::vector<std::function<void()>> stops;
		{
			std::lock_guard<std::mutex> guard(Mutex());
			stops = Stops();
		}
		for (auto &stop : stops) {
			stop();
		}
	}

private:
	struct Sentinel {
		~Sentinel() {
			if (OnMainThread()) {
				RunAll();
			}
		}
	};

	// Whether the calling thread is the process's main thread; no where that cannot be told.
	static bool OnMainThread() {
#if defined(__linux__)
		return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
#elif defined(__APPLE__)
		return pthread_main_np() != 0;
#else
		return false;
#endif
	}

	// Never destroyed: read during exit.
	static std::vector<std::function<void()>> &Stops() {
		static auto *stops = new std::vector<std::function<void()>>();
		return *stops;
	}
	static std::mutex &Mutex() {
		static auto *mutex = new std::mutex();
		return *mutex;
	}
};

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
		ExitStops::ArmThisThread();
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

	// Has the watcher stopped (Stop with kExitWait) when the process exits, before its static objects are
	// destroyed (see ExitStops). Call once, after making it.
	void StopAtExit() {
		ExitStops::Add([this] { Stop(ExitStops::kWait); });
	}

private:
	void Loop() {
		while (true) {
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
			if (!BeginTick()) {
				return;
			}
			std::vector<std::shared_ptr<T>> alive;
			bool forgot = false;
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
				forgot = kept.size() < items_.size();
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
			// The statics this tick's calls made on first use (the first tick's, and those of closing a
			// connection, which the tick after it forgets) now go after the handler stopping the watcher.
			if (!ticked_ || forgot) {
				ticked_ = true;
				ExitStops::RegisterHandler();
			}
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
	bool ticked_ = false;  // on the watcher's thread only
};

} // namespace sovra_shared

// The transaction numbers an extension's own background statements took (the idle watcher's), kept so
// that a reader of the database's transaction counter can tell them from anyone else's. Plain C++: the
// caller records the number its statement reported for itself.
#pragma once

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace sovra_shared {

class TakenNumbers {
public:
	// The newest `capacity` numbers are kept; an older one is forgotten, so a reader then finds a number
	// it cannot account for (it takes it for someone else's, the safe side).
	explicit TakenNumbers(size_t capacity = 4096) : capacity_(capacity) {
	}

	void Add(int64_t number) {
		std::lock_guard<std::mutex> guard(mutex_);
		AddLocked(number);
	}

	// One statement whose number is to be recorded, marked in flight from before it is handed to DuckDB
	// until its number is recorded (or it took none it could report: the mark goes when this does). A
	// statement takes its number when it begins, so a statement begun after AwaitEarlier() was called has
	// a larger number than whatever the waiting reader's own statement took before the call.
	class Recording {
	public:
		explicit Recording(TakenNumbers &taken) : taken_(taken) {
			std::lock_guard<std::mutex> guard(taken_.mutex_);
			ticket_ = taken_.next_ticket_++;
			taken_.in_flight_.insert(ticket_);
		}
		~Recording() {
			Finish(nullptr);
		}
		Recording(const Recording &) = delete;
		Recording &operator=(const Recording &) = delete;

		void Record(int64_t number) {
			Finish(&number);
		}

	private:
		void Finish(const int64_t *number) {
			{
				std::lock_guard<std::mutex> guard(taken_.mutex_);
				if (done_) {
					return;
				}
				done_ = true;
				if (number) {
					taken_.AddLocked(*number);
				}
				taken_.in_flight_.erase(ticket_);
			}
			taken_.finished_.notify_all();
		}

		TakenNumbers &taken_;
		uint64_t ticket_ = 0;
		bool done_ = false;
	};

	// Where a reader stands now: the Recordings made so far are before it.
	uint64_t Mark() const {
		std::lock_guard<std::mutex> guard(mutex_);
		return next_ticket_;
	}

	// Waits until every Recording made before `mark` has finished, at most `bound`; whether they all did.
	bool AwaitBefore(uint64_t mark, std::chrono::milliseconds bound) const {
		std::unique_lock<std::mutex> guard(mutex_);
		return finished_.wait_for(guard, bound, [&] { return in_flight_.empty() || *in_flight_.begin() >= mark; });
	}

	// Waits until every Recording made before this call has finished, at most `bound`; whether they all
	// did. A reader calls it from inside a statement that already took its own number: once it returns
	// true, every number below the reader's that a Recording will ever record is recorded. When the bound
	// passes first, a number still to come is missing from the count, which the reader takes for someone
	// else's (the safe side).
	bool AwaitEarlier(std::chrono::milliseconds bound) const {
		return AwaitBefore(Mark(), bound);
	}

	// How many of the numbers strictly between `after` and `before` were taken here (0 when none lie there).
	int64_t CountBetween(int64_t after, int64_t before) const {
		std::lock_guard<std::mutex> guard(mutex_);
		if (before <= after + 1) {
			return 0;
		}
		int64_t count = 0;
		for (auto it = numbers_.upper_bound(after); it != numbers_.end() && *it < before; ++it) {
			count++;
		}
		return count;
	}

private:
	void AddLocked(int64_t number) {
		numbers_.insert(number);
		while (numbers_.size() > capacity_) {
			numbers_.erase(numbers_.begin());
		}
	}

	size_t capacity_;
	mutable std::mutex mutex_;
	mutable std::condition_variable finished_;
	std::set<int64_t> numbers_;
	// The Recordings not finished yet, by ticket (tickets are handed out in order).
	std::set<uint64_t> in_flight_;
	uint64_t next_ticket_ = 0;
};

// The major release in a library version text such as "v2.0.1" (0 when there is none). From DuckDB 2 on,
// every statement of any connection takes the next number of the database's transaction counter
// (`txid_current()` is that statement's own number); before, a statement that reads only the system
// catalog takes none.
inline int MajorRelease(const char *version) {
	if (!version) {
		return 0;
	}
	const char *at = version;
	if (*at == 'v' || *at == 'V') {
		at++;
	}
	int major = 0;
	bool digits = false;
	for (; std::isdigit(static_cast<unsigned char>(*at)); at++) {
		major = major * 10 + (*at - '0');
		digits = true;
	}
	return digits ? major : 0;
}

} // namespace sovra_shared

// The transaction numbers an extension's own background statements took (the idle watcher's), kept so
// that a reader of the database's transaction counter can tell them from anyone else's. Plain C++: the
// caller records the number its statement reported for itself.
#pragma once

#include <cctype>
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
		numbers_.insert(number);
		while (numbers_.size() > capacity_) {
			numbers_.erase(numbers_.begin());
		}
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
	size_t capacity_;
	mutable std::mutex mutex_;
	std::set<int64_t> numbers_;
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

/*
 * Counts interrupt requests in one atomic, so a request stays visible to whoever noted an earlier
 * count.
 */
#include "interrupt.hpp"

#include <atomic>

namespace sovra {

namespace {
std::atomic<uint64_t> interrupt_epoch {0};
} // namespace

uint64_t InterruptEpoch() {
	return interrupt_epoch.load(std::memory_order_relaxed);
}

void RequestInterrupt() {
	interrupt_epoch.fetch_add(1, std::memory_order_relaxed);
}

} // namespace sovra

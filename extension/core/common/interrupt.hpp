// The process-wide interrupt count: sovra_interrupt() moves it; a long search,
// a rule fixpoint, a graph algorithm or a solve notes it when it starts and
// stops once it has moved.
#pragma once

#include <cstdint>

namespace sovra {

uint64_t InterruptEpoch();
void RequestInterrupt();

} // namespace sovra

// Spreads the bits of a 64-bit word over the whole word, so an open-addressing table
// may take its slot from the low bits of any key or hash.
#pragma once

#include <cstdint>

namespace sovra {

inline uint64_t MixBits(uint64_t value) {
	value ^= value >> 33;
	value *= 0xff51afd7ed558ccdULL;
	value ^= value >> 33;
	value *= 0xc4ceb9fe1a85ec53ULL;
	value ^= value >> 33;
	return value;
}

} // namespace sovra

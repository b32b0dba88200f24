// Numbers a peer must not guess, from a generator seeded with host entropy.
#pragma once
#include <cstdint>

namespace emu {
uint32_t good_random32();
void good_random_bytes(void* buf, unsigned len);
void good_random_seed_for_tests(uint64_t seed);   // deterministic runs
}  // namespace emu

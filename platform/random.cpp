// Numbers a peer must not guess (initial sequence numbers, DNS identifiers,
// transaction ids): a ChaCha20 key stream keyed from the host's entropy, so
// seeing some outputs tells nothing of the next. Tests may key it from a
// seed for repeatable runs.
#include "platform/random.h"

#include <sys/random.h>

#include <cstring>

#include "platform/machine.h"

namespace emu {
namespace {

// Hands out random bytes from a buffered 64-byte block of key stream. A request first makes sure a
// key is present, taking one from the host if no test seed came before, then copies from the block
// and makes the next one whenever it runs out. The 32-bit call draws through the same path, so
// both consume one sequence.
struct rng_state {
  uint32_t key[8];
  uint64_t counter = 0;
  uint8_t block[64];
  unsigned used = 64;            // bytes of block already handed out
  bool keyed = false;
};

rng_state& rs() {
  static rng_state* r = new rng_state();
  return *r;
}

uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarter(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

void chacha_block(const uint32_t key[8], uint64_t counter, uint8_t out[64]) {
  uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  // The 64-bit block counter fills two words, low half first; a new value for each block keeps the
  // stream from repeating under one key.
  in[12] = uint32_t(counter);
  in[13] = uint32_t(counter >> 32);
  in[14] = in[15] = 0;
  uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  // Each pass is a column round and then a diagonal round, so ten passes make the twenty rounds.
  for (int r = 0; r < 10; ++r) {
    quarter(x, 0, 4, 8, 12); quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14); quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15); quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13); quarter(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) {
    // Adding the input back stops the rounds from being run backwards to the key.
    uint32_t v = x[i] + in[i];
    for (int b = 0; b < 4; ++b) out[4 * i + b] = uint8_t(v >> (8 * b));
  }
}

void key_from_host() {
  auto& r = rs();
  uint8_t k[32];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on until all 32 are there.
  while (got < sizeof k) {
    ssize_t n = getrandom(k + got, sizeof k - got, 0);
    if (n <= 0) fatal("getrandom failed: the host gives no entropy (is /dev/urandom there?)");
    got += size_t(n);
  }
  std::memcpy(r.key, k, sizeof k);
  r.keyed = true;
}

}  // namespace

void good_random_bytes(void* buf, unsigned len) {
  auto& r = rs();
  if (!r.keyed) key_from_host();
  auto* out = static_cast<uint8_t*>(buf);
  while (len) {
    if (r.used == sizeof r.block) {
      chacha_block(r.key, r.counter++, r.block);
      r.used = 0;
    }
    unsigned n = unsigned(sizeof r.block) - r.used;
    // With used at 60 and len 10, this pass copies 4 bytes and the next takes 6 from a new block.
    if (n > len) n = len;
    std::memcpy(out, r.block + r.used, n);
    r.used += n;
    out += n;
    len -= n;
  }
}

uint32_t good_random32() {
  uint8_t b[4];
  good_random_bytes(b, sizeof b);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void good_random_seed_for_tests(uint64_t seed) {
  auto& r = rs();
  std::memset(r.key, 0, sizeof r.key);
  r.key[0] = uint32_t(seed);
  r.key[1] = uint32_t(seed >> 32);
  r.counter = 0;
  // Marks the block as spent, so bytes left from an earlier key are never handed out after
  // seeding.
  r.used = sizeof r.block;
  r.keyed = true;
}

}  // namespace emu

/*
 * Sits between the card and another backend and drops or damages frames at random. Each send or
 * poll first draws from one generator in the shared state, then passes the frame on, skips it or
 * flips one bit in it. Because both directions use that generator, a run repeats only if its sends
 * and received frames come in the same order. lossy_parse fills the options that
 * backend_lossy_wrap copies into the state.
 */
#include "platform/backend_lossy.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace emu {
namespace {

struct lossy_state {
  backend inner;
  lossy_options opt;
  uint64_t rng;
  std::vector<uint8_t> scratch;
};

// splitmix64: small, and the same sequence on every host for one seed.
uint64_t next_random(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A rate of 0 draws nothing, so a fault that is switched off does not shift the sequence for the
// others. A rate of 5 hits on remainders 0 to 4; 100 hits every time.
bool happens(lossy_state& s, unsigned percent) {
  if (percent == 0) return false;
  return next_random(s.rng) % 100 < percent;
}

// The whole draw picks the byte and its upper half the bit, so exactly one bit changes.
void flip_one_bit(lossy_state& s, uint8_t* frame, size_t len) {
  if (len == 0) return;
  uint64_t r = next_random(s.rng);
  frame[r % len] ^= uint8_t(1u << ((r >> 32) % 8));
}

int lossy_send(void* st, const uint8_t* frame, size_t len) {
  auto& s = *static_cast<lossy_state*>(st);
  // A lost frame left the card: the sender cannot tell.
  if (happens(s, s.opt.tx_loss)) return 0;
  if (happens(s, s.opt.tx_corrupt)) {
    // The caller's frame is const, so the damage is done to a copy.
    s.scratch.assign(frame, frame + len);
    flip_one_bit(s, s.scratch.data(), len);
    return s.inner.ops->send(s.inner.state, s.scratch.data(), len);
  }
  return s.inner.ops->send(s.inner.state, frame, len);
}

long lossy_poll(void* st, uint8_t* buf, size_t room) {
  auto& s = *static_cast<lossy_state*>(st);
  for (;;) {
    long n = s.inner.ops->poll(s.inner.state, buf, room);
    if (n <= 0) return n;
    // A lost frame is skipped and the next one fetched at once, so the caller sees 0 only when the
    // inner backend has nothing.
    if (happens(s, s.opt.rx_loss)) continue;
    if (happens(s, s.opt.rx_corrupt)) flip_one_bit(s, buf, size_t(n));
    return n;
  }
}

int lossy_wait_fd(void* st) {
  auto& s = *static_cast<lossy_state*>(st);
  return s.inner.ops->wait_fd(s.inner.state);
}

void lossy_close(void* st) {
  auto* s = static_cast<lossy_state*>(st);
  backend_close(s->inner);
  delete s;
}

const backend_ops lossy_ops = {lossy_send, lossy_poll, lossy_wait_fd, lossy_close};

bool parse_percent(const char* text, size_t len, unsigned* out) {
  if (len == 0 || len > 3) return false;
  unsigned v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + unsigned(text[i] - '0');
  }
  if (v > 100) return false;
  *out = v;
  return true;
}

bool parse_seed(const char* text, size_t len, uint64_t* out) {
  // 19 digits at most: even 9999999999999999999 fits in 64 bits, so v cannot overflow.
  if (len == 0 || len > 19) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + uint64_t(text[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

backend backend_lossy_wrap(backend inner, const lossy_options& opt) {
  auto* s = new lossy_state{inner, opt, opt.seed, {}};
  return backend{&lossy_ops, s};
}

// Items are stored as they are read, so a false return can leave earlier ones set: "tx=5,rx=x"
// fails with tx already 5.
bool lossy_parse(const char* text, bool corrupt, lossy_options* opt) {
  unsigned& tx = corrupt ? opt->tx_corrupt : opt->tx_loss;
  unsigned& rx = corrupt ? opt->rx_corrupt : opt->rx_loss;
  if (!std::strchr(text, '=')) {
    unsigned v;
    if (!parse_percent(text, std::strlen(text), &v)) return false;
    tx = rx = v;
    return true;
  }
  const char* p = text;
  while (*p) {
    const char* end = std::strchr(p, ',');
    size_t len = end ? size_t(end - p) : std::strlen(p);
    const char* eq = static_cast<const char*>(std::memchr(p, '=', len));
    if (!eq) return false;
    size_t klen = size_t(eq - p);
    const char* val = eq + 1;
    // For "tx=10,rx=5" the first item has len 5 and klen 2, so vlen is 5 - 2 - 1 = 2, the "10".
    size_t vlen = len - klen - 1;
    bool ok;
    if (klen == 2 && std::strncmp(p, "tx", 2) == 0) ok = parse_percent(val, vlen, &tx);
    else if (klen == 2 && std::strncmp(p, "rx", 2) == 0) ok = parse_percent(val, vlen, &rx);
    else if (klen == 4 && std::strncmp(p, "seed", 4) == 0) ok = parse_seed(val, vlen, &opt->seed);
    else ok = false;
    if (!ok) return false;
    p = end ? end + 1 : p + len;
  }
  return true;
}

}  // namespace emu

// One checked view over received bytes: every header the stack parses is read
// through it, so a field or a "rest of the packet" never reaches past what the
// link layer really delivered, whatever the header claims. Reads outside the
// view yield 0 and mark the view failed; callers test has() first or ok() after.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kiwa {

inline uint16_t get_be16(const void* p) {
  uint8_t b[2];
  std::memcpy(b, p, 2);
  return uint16_t(b[0] << 8 | b[1]);
}
inline uint32_t get_be32(const void* p) {
  uint8_t b[4];
  std::memcpy(b, p, 4);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
inline void put_be16(void* p, uint16_t v) {
  uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
  std::memcpy(p, b, 2);
}
inline void put_be32(void* p, uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  std::memcpy(p, b, 4);
}
// Between host order and network order (big-endian), for values held in
// memory order: the same swap both ways on this little-endian machine.
constexpr uint16_t net16(uint16_t v) { return uint16_t(v >> 8 | v << 8); }
constexpr uint16_t host16(uint16_t v) { return net16(v); }
constexpr uint32_t net32(uint32_t v) {
  return v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24;
}
constexpr uint32_t host32(uint32_t v) { return net32(v); }

// Host-order (memory-order) 16- and 32-bit values at any alignment.
inline uint16_t get_mem16(const void* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t get_mem32(const void* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline void put_mem16(void* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void put_mem32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }

class bounded_reader {
 public:
  bounded_reader() = default;
  bounded_reader(const void* data, size_t len)
      : p_(static_cast<const uint8_t*>(data)), n_(data ? len : 0) {}

  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  bool ok() const { return ok_; }
  bool has(size_t len) const { return len <= n_; }
  bool has(size_t off, size_t len) const { return off <= n_ && len <= n_ - off; }

  uint8_t u8(size_t off) { return has(off, 1) ? p_[off] : fail<uint8_t>(); }
  uint16_t be16(size_t off) { return has(off, 2) ? get_be16(p_ + off) : fail<uint16_t>(); }
  uint32_t be32(size_t off) { return has(off, 4) ? get_be32(p_ + off) : fail<uint32_t>(); }
  uint16_t mem16(size_t off) { return has(off, 2) ? get_mem16(p_ + off) : fail<uint16_t>(); }
  uint32_t mem32(size_t off) { return has(off, 4) ? get_mem32(p_ + off) : fail<uint32_t>(); }

  // The bytes from off to the end, or the first len of them when fewer are
  // asked for; an offset past the end gives an empty, failed view.
  bounded_reader sub(size_t off, size_t len = SIZE_MAX) const {
    if (off > n_) { bounded_reader r; r.ok_ = false; return r; }
    size_t left = n_ - off;
    return bounded_reader(p_ + off, len < left ? len : left);
  }

 private:
  template <class T> T fail() { ok_ = false; return T(0); }
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
  bool ok_ = true;
};

}  // namespace kiwa

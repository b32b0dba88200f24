#include "core/crc.h"

#include "core/fortify.h"

namespace kiwa {

uint32_t* crc_table = nullptr;

// Entry i is i * x^32 modulo the generator. Doubling an entry is a shift,
// reduced once when its top bit falls out; the odd neighbour adds the
// generator itself (entry 1), so no bit loop is needed.
int crc_table_init() {
  if (crc_table) return 1;
  auto* t = static_cast<uint32_t*>(KIWA_MALLOC(256 * sizeof(uint32_t)));
  if (!t) return 0;
  t[0] = 0;
  t[1] = CRC_GENERATOR;
  for (int i = 1; i < 128; ++i) {
    const uint32_t d = t[i] << 1;
    if (t[i] & 0x80000000u) {
      t[2 * i] = d ^ CRC_GENERATOR;
      t[2 * i + 1] = d;
    } else {
      t[2 * i] = d;
      t[2 * i + 1] = d ^ CRC_GENERATOR;
    }
  }
  crc_table = t;
  return 1;
}

uint32_t crc_string_hash(const void* bytes, size_t len) {
  if (!crc_table) return 0;
  const auto* b = static_cast<const uint8_t*>(bytes);
  uint32_t hash = 0;
  for (size_t i = 0; i < len; ++i) hash = (hash << 8) ^ crc_table[(hash >> 24) ^ b[i]];
  return hash;
}

void crc_reset() { crc_table = nullptr; }

}  // namespace kiwa

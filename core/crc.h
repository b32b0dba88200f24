// The 32-bit CRC that keys the translation table: most significant bit
// first, generator x^32 + 0x864CFB, no reflection and no final XOR.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kiwa {

constexpr uint32_t CRC_GENERATOR = 0x864CFB;

// The 256-entry table, null until crc_table_init built it.
extern uint32_t* crc_table;

// 1 when the table exists (built on the first call, from the checking
// allocator), 0 when its allocation failed.
int crc_table_init();
// The hash of len bytes; 0 without the table.
uint32_t crc_string_hash(const void* bytes, size_t len);

// Back to the state at program start (the stack's reset).
void crc_reset();

}  // namespace kiwa

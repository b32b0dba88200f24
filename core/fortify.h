// Fortify, the checking heap allocator. Every allocation of the stack goes
// through it: stack code allocates with the KIWA_* macros below, which pass the
// caller's file and line so that every report names the place at fault.
//
//   char* buf = static_cast<char*>(KIWA_MALLOC(len));
//   ...
//   KIWA_FREE(buf);
//
// Each block is one allocation from the C library: a checksummed header, a
// front guard, the user area and a rear guard. Every allocation and release
// checks every block; released blocks are kept (filled) while a scope is open
// so that writes after release and double releases are caught.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/misc.h"

namespace kiwa {

// Block layout, fixed by the 32-bit build: the user pointer lies 80 bytes
// into the allocation and every block costs 112 bytes more than requested.
constexpr uint32_t FORTIFY_HEADER_SIZE = 44;
constexpr uint32_t FORTIFY_BEFORE_SIZE = 36;   // front guard
constexpr uint32_t FORTIFY_AFTER_SIZE  = 32;   // rear guard
constexpr uint32_t FORTIFY_USER_OFFSET = FORTIFY_HEADER_SIZE + FORTIFY_BEFORE_SIZE;
constexpr uint32_t FORTIFY_OVERHEAD    = FORTIFY_USER_OFFSET + FORTIFY_AFTER_SIZE;

constexpr uint8_t  FORTIFY_BEFORE_VALUE = 0xA3;
constexpr uint8_t  FORTIFY_AFTER_VALUE  = 0xA5;
constexpr uint8_t  FORTIFY_FILL_ON_ALLOC = 0xA7;
constexpr uint8_t  FORTIFY_FILL_ON_FREE  = 0xA9;
constexpr uint16_t FORTIFY_CHECKSUM_VALUE = 0x0AD0;  // 16-bit sum of the header's words

constexpr uint32_t FORTIFY_MAX_KEPT_BYTES = 0x100000;  // 1 MiB of released blocks
constexpr uint32_t FORTIFY_OUTPUT_SIZE = 4096;

// Allocation kinds (index into the names printed in messages).
enum fortify_allocator : uint8_t {
  FORTIFY_MALLOC = 0, FORTIFY_CALLOC, FORTIFY_REALLOC, FORTIFY_STRDUP,
  FORTIFY_NEW, FORTIFY_NEW_ARRAY, FORTIFY_GLOBALALLOC, FORTIFY_UNKNOWN_ALLOCATOR,
  FORTIFY_NUM_ALLOCATORS
};

// Release kinds; 0 marks a block that is still live.
enum fortify_deallocator : uint8_t {
  FORTIFY_NOBODY = 0, FORTIFY_FREE, FORTIFY_DEALLOC_REALLOC, FORTIFY_DELETE,
  FORTIFY_DELETE_ARRAY, FORTIFY_GLOBALFREE, FORTIFY_NUM_DEALLOCATORS
};

// The header in front of every block. Its 22 16-bit words sum to
// FORTIFY_CHECKSUM_VALUE; every change of a field is followed by a reseal.
struct fortify_header {
  uint16_t        checksum;
  uint16_t        pad0;
  const char*     file;
  uint32_t        line;
  const char*     freed_file;
  uint32_t        freed_line;
  uint8_t         deallocator;
  uint8_t         pad1[3];
  uint32_t        size;
  fortify_header* prev;
  fortify_header* next;
  char*           label;
  uint8_t         scope;
  uint8_t         allocator;
  uint16_t        pad2;
};
static_assert(sizeof(void*) == 4, "the block layout is that of the 32-bit build");
static_assert(sizeof(fortify_header) == FORTIFY_HEADER_SIZE);
static_assert(offsetof(fortify_header, file) == 4);
static_assert(offsetof(fortify_header, line) == 8);
static_assert(offsetof(fortify_header, freed_file) == 12);
static_assert(offsetof(fortify_header, freed_line) == 16);
static_assert(offsetof(fortify_header, deallocator) == 20);
static_assert(offsetof(fortify_header, size) == 24);
static_assert(offsetof(fortify_header, prev) == 28);
static_assert(offsetof(fortify_header, next) == 32);
static_assert(offsetof(fortify_header, label) == 36);
static_assert(offsetof(fortify_header, scope) == 40);
static_assert(offsetof(fortify_header, allocator) == 41);
static_assert(FORTIFY_USER_OFFSET == 80 && FORTIFY_OVERHEAD == 112);

// The output function takes one text; null silences the checker.
using fortify_output_fn = void (*)(const char* text);

void* fortify_malloc(size_t size, const char* file, unsigned line);
void* fortify_calloc(size_t count, size_t size, const char* file, unsigned line);
void* fortify_realloc(void* ptr, size_t size, const char* file, unsigned line);
char* fortify_strdup(const char* text, const char* file, unsigned line);
void  fortify_free(void* ptr, const char* file, unsigned line);

fortify_output_fn fortify_set_output(fortify_output_fn fn);  // returns the previous one
void fortify_default_output(const char* text);               // standard output, flushed
int  fortify_set_fail_rate(int percent);                     // returns the previous rate
int  fortify_enter_scope();                                  // the new level
int  fortify_leave_scope(const char* file, unsigned line);   // the new level
void fortify_output_statistics(const char* file, unsigned line);
// Number of lists (live, kept) in which damage was found; -1 when disabled.
int  fortify_check_all(const char* file, unsigned line);
int  fortify_check_pointer(const void* ptr, const char* file, unsigned line);  // 1 valid
void fortify_set_label(void* ptr, const char* text, const char* file, unsigned line);
unsigned long fortify_get_current();
void fortify_set_limit(unsigned long bytes);
void fortify_list_all(const char* file, unsigned line);
void fortify_dump_all(const char* file, unsigned line);
void fortify_disable(const char* file, unsigned line);
// Give back kept blocks: the oldest until `bytes` are returned (true when any
// was), and all of a scope level and above.
bool fortify_release_oldest(unsigned long bytes, const char* file, unsigned line);
void fortify_release_scope(int level);

// Back to the state at program start (the stack's reset): every block is
// given back, every statistic and setting is cleared.
void fortify_reset();

}  // namespace kiwa

// Reports name the calling module and line, as the stack's diagnostics do ("pcarp.123").
#define KIWA_MALLOC(size)        ::kiwa::fortify_malloc((size), KIWA_SOURCE, __LINE__)
#define KIWA_CALLOC(count, size) ::kiwa::fortify_calloc((count), (size), KIWA_SOURCE, __LINE__)
#define KIWA_REALLOC(ptr, size)  ::kiwa::fortify_realloc((ptr), (size), KIWA_SOURCE, __LINE__)
#define KIWA_STRDUP(text)        ::kiwa::fortify_strdup((text), KIWA_SOURCE, __LINE__)
#define KIWA_FREE(ptr)           ::kiwa::fortify_free((ptr), KIWA_SOURCE, __LINE__)

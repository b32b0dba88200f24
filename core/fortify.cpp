// Fortify, the checking heap allocator: guard areas and a checksummed header
// around every block, a list of live blocks and one of released blocks kept
// for a while, scopes with leak reports, simulated failures and statistics.
#include "core/fortify.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kiwa {
namespace {

// describe() cuts its text to this size, terminator included, so a long label or file name
// shortens a report instead of running past the buffer.
constexpr unsigned long FORTIFY_DESCRIPTION_SIZE = 512;

// Indexed by fortify_allocator, so the order must follow the enum. An entry left out would leave a
// null pointer that ends up as a %s argument.
const char* const allocator_names[FORTIFY_NUM_ALLOCATORS] = {
  "malloc()", "calloc()", "realloc()", "strdup()", "new", "new[]",
  "GlobalAllocPtr()", "unknown",
};

// Indexed by fortify_deallocator, in enum order. The text for 0 is also what dealloc_name()
// returns for a kind out of range.
const char* const deallocator_names[FORTIFY_NUM_DEALLOCATORS] = {
  "nobody", "free()", "realloc()", "delete", "delete[]", "GlobalFreePtr()",
};

// Which release kinds may give back a block of each allocation kind: a C
// allocation must not be deleted, nor an object freed.
constexpr uint8_t bit(fortify_deallocator d) { return uint8_t(1u << d); }
// The masks hold one bit per release kind: free() is kind 1 and realloc() kind 2, which gives 2 |
// 4 = 6; the two delete forms are kinds 3 and 4, which gives 8 | 16 = 24.
constexpr uint8_t c_releases   = bit(FORTIFY_FREE) | bit(FORTIFY_DEALLOC_REALLOC);
constexpr uint8_t cpp_releases = bit(FORTIFY_DELETE) | bit(FORTIFY_DELETE_ARRAY);
// One mask per allocation kind, in enum order. Both forms of new accept both forms of delete, so
// mixing delete and delete[] draws no report.
const uint8_t allowed_releases[FORTIFY_NUM_ALLOCATORS] = {
  c_releases, c_releases, c_releases, c_releases, cpp_releases, cpp_releases, 0, 0,
};

// Everything the checker remembers between calls. The member initialisers are the start state that
// fortify_reset() restores by building the object anew, so a new field needs an initialiser here
// and nothing there.
struct fortify_state {
  // Head of the list of blocks the program still holds. A block leaves it only through
  // retire_live(), which keeps the counters below in step, or when everything is reset.
  fortify_header* live = nullptr;        // newest first
  fortify_header* kept = nullptr;        // released blocks, newest first
  // Tail of the kept list, where release_oldest() starts. It is null exactly when the kept list is
  // empty.
  fortify_header* kept_oldest = nullptr;
  // Sum of the user sizes in the kept list, without the overhead; keep_block() holds it against
  // FORTIFY_MAX_KEPT_BYTES.
  unsigned long kept_bytes = 0;
  // Current scope level. allocate() stamps it into each header, and release() keeps blocks only
  // while it is above 0.
  uint8_t scope = 0;
  bool disabled = false;
  int fail_rate = 0;
  // Upper bound for cur_bytes; the start value is the largest 32-bit number, so it restricts
  // nothing but requests that would exceed 32 bits.
  unsigned long limit = 0xFFFFFFFFul;
  // User bytes and blocks now live; guard areas and headers are not counted.
  unsigned long cur_bytes = 0, cur_blocks = 0;
  unsigned long max_bytes = 0, max_blocks = 0;
  unsigned long total_bytes = 0, allocations = 0, releases = 0;
  // Place of the last check_all() that found no damage. Reports on live blocks print it to narrow
  // down when the damage happened.
  const char* last_file = nullptr;
  unsigned long last_line = 0;
  fortify_output_fn output = fortify_default_output;
  // Separate from the description buffer because the result of describe() is passed as an argument
  // while this one is being written.
  char out_buf[FORTIFY_OUTPUT_SIZE];
  char description[FORTIFY_DESCRIPTION_SIZE];
};
fortify_state st;

// Result of checking one block: repaired means damage was reported and the filled bytes were
// restored, so the block's links are still good; bad_header means neither its links nor its size
// may be used.
enum class block_state { ok, repaired, bad_header };

// ---- output ---------------------------------------------------------------

// A report starts a new line with the checker's name; continuation lines
// (dumps, lists, the lines that begin with blanks) go out as they are.
enum class line_kind { report, continuation };

__attribute__((format(printf, 2, 0)))
void voutput(line_kind kind, const char* fmt, va_list ap) {
  // A null output function drops the text before any formatting, but the checks and repairs around
  // it still run.
  if (!st.output) return;
  size_t len = 0;
  if (kind == line_kind::report) {
    int n = std::snprintf(st.out_buf, sizeof st.out_buf, "\nFortify: ");
    len = n > 0 ? size_t(n) : 0;
  }
  // The message goes behind the prefix in the same buffer and is cut at its end, so prefix and
  // message reach the output function as one text.
  std::vsnprintf(st.out_buf + len, sizeof st.out_buf - len, fmt, ap);
  st.output(st.out_buf);
}

__attribute__((format(printf, 1, 2)))
void report(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  voutput(line_kind::report, fmt, ap);
  va_end(ap);
}

__attribute__((format(printf, 1, 2)))
void more(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  voutput(line_kind::continuation, fmt, ap);
  va_end(ap);
}

// ---- block helpers --------------------------------------------------------

unsigned long addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

uint8_t* raw(fortify_header* h) { return reinterpret_cast<uint8_t*>(h); }
uint8_t* front_guard(fortify_header* h) { return raw(h) + FORTIFY_HEADER_SIZE; }
uint8_t* user_area(fortify_header* h) { return raw(h) + FORTIFY_USER_OFFSET; }
// Depends on the size field, so the header must have passed its checksum before this address is
// used.
uint8_t* rear_guard(fortify_header* h) { return user_area(h) + h->size; }

// The header address of a user pointer, computed without pointer arithmetic
// on memory the pointer may not belong to; it is only dereferenced once found
// in one of the lists.
fortify_header* header_of(const void* user) {
  return reinterpret_cast<fortify_header*>(reinterpret_cast<uintptr_t>(user) - FORTIFY_USER_OFFSET);
}

// Header fields are only trusted once their checksum holds; pointers found
// in them are tested before they are read.
bool usable(const void* p, size_t len) { return is_valid_address(p, len) != 0; }

// Adds the header as 22 16-bit words, wrapping at 16 bits. The copy into an array avoids reading
// the structure through a pointer of another type.
uint16_t header_sum(const fortify_header* h) {
  uint16_t words[FORTIFY_HEADER_SIZE / 2];
  std::memcpy(words, h, sizeof words);
  uint16_t sum = 0;
  for (uint16_t w : words) sum = uint16_t(sum + w);
  return sum;
}

bool header_valid(const fortify_header* h) { return header_sum(h) == FORTIFY_CHECKSUM_VALUE; }

// Must follow every change to a header field, or the next check reports the block as corrupted.
// The checksum is zeroed first so that its old value does not enter the sum: if the other words
// add up to 0x1234, it becomes 0xF89C, and the total wraps to 0x0AD0.
void seal(fortify_header* h) {
  h->checksum = 0;
  h->checksum = uint16_t(FORTIFY_CHECKSUM_VALUE - header_sum(h));
}

// A header whose fields may be read: valid memory and an intact checksum
// (the pointers in a damaged header may point anywhere).
bool readable(const fortify_header* h) { return usable(h, FORTIFY_USER_OFFSET) && header_valid(h); }

// Headers hold only the pointer to the file name, so the name is tested before printing and
// replaced by a fixed text if its memory cannot be read.
const char* file_text(const char* f) { return usable(f, 13) ? f : "file?"; }
// The kind may come from a header, so values beyond the table are mapped to its last entry.
const char* alloc_name(unsigned k) { return allocator_names[std::min(k, unsigned(FORTIFY_UNKNOWN_ALLOCATOR))]; }
const char* dealloc_name(unsigned k) { return k < FORTIFY_NUM_DEALLOCATORS ? deallocator_names[k] : "nobody"; }

// Returns the shared description buffer, so each call overwrites the previous text; use it at most
// once per message.
const char* describe(fortify_header* h) {
  char* d = st.description;
  if (!readable(h)) {
    std::snprintf(d, FORTIFY_DESCRIPTION_SIZE, "(invalid header %p)", static_cast<void*>(h));
  } else if (h->label) {
    std::snprintf(d, FORTIFY_DESCRIPTION_SIZE, "(%08lX,%lu,%s.%lu,%s)", addr(user_area(h)),
                  static_cast<unsigned long>(h->size), file_text(h->file),
                  static_cast<unsigned long>(h->line), h->label);
  } else {
    std::snprintf(d, FORTIFY_DESCRIPTION_SIZE, "(%08lX,%lu,%s.%lu)", addr(user_area(h)),
                  static_cast<unsigned long>(h->size), file_text(h->file),
                  static_cast<unsigned long>(h->line));
  }
  return d;
}

// Compares addresses before looking at a header, so the target is never read unless it is in the
// list, and a target whose own header is damaged is still found. Blocks behind a damaged header
// count as absent.
bool in_list(fortify_header* list, const fortify_header* target) {
  // A damaged header ends the walk: its link cannot be trusted.
  for (fortify_header* h = list; h; h = h->next) {
    if (h == target) return true;
    if (!header_valid(h)) return false;
  }
  return false;
}

bool all_bytes(const uint8_t* p, size_t len, uint8_t value) {
  for (size_t i = 0; i < len; ++i)
    if (p[i] != value) return false;
  return true;
}

// ---- dumps ----------------------------------------------------------------

// Bounded formatting into a fixed buffer: a long label or file name is cut
// short, never written past the end.
class text_builder {
 public:
  // Needs a capacity of at least 1, for the terminator.
  text_builder(char* buf, size_t cap) : buf_(buf), cap_(cap) { buf_[0] = 0; }
  __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf_ + len_, cap_ - len_, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, so the sum is capped: with a
    // capacity of 128, 120 characters held and 20 more wanted, the length becomes 127 and later
    // calls add nothing.
    if (n > 0) len_ = std::min(len_ + size_t(n), cap_ - 1);
  }
  const char* text() const { return buf_; }

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
};

// Prints up to 16 bytes in hexadecimal and as characters. A short last row is padded with blanks
// in the hexadecimal part so that the text column stays aligned; bytes outside printable ASCII
// appear as dots.
void dump_row(const uint8_t* p, size_t offset, size_t n) {
  char line[128];
  text_builder t(line, sizeof line);
  t.add("\n%08lX %8lu ", addr(p), static_cast<unsigned long>(offset));
  for (size_t i = 0; i < 16; ++i) {
    if (i < n) t.add("%02x", unsigned(p[i]));
    else t.add("  ");
    if (i % 4 == 3) t.add(" ");
  }
  t.add("   \"");
  for (size_t i = 0; i < n; ++i) t.add("%c", (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : '.');
  t.add("\"");
  more("%s", t.text());
}

// A damaged area: stretches that still hold the fill value are skipped, so
// the bytes that were hit stand out.
void dump_damaged(const uint8_t* p, size_t len, uint8_t fill) {
  // Skipping starts only if the next 48 bytes, or all that remain, hold the fill value, and then
  // grows in steps of 16. For a 36-byte guard hit at offset 20, the rows at 0 and 16 are printed
  // and the last 4 bytes are reported as skipped.
  more("   Address   Offset Data (%02x)", unsigned(fill));
  size_t off = 0;
  while (off < len) {
    size_t stretch = std::min<size_t>(48, len - off);
    if (all_bytes(p + off, stretch, fill)) {
      while (off + stretch < len) {
        size_t step = std::min<size_t>(16, len - off - stretch);
        if (!all_bytes(p + off + stretch, step, fill)) break;
        stretch += step;
      }
      more("\n                        ...%lu bytes skipped...", static_cast<unsigned long>(stretch));
      off += stretch;
    } else {
      size_t n = std::min<size_t>(16, len - off);
      dump_row(p + off, off, n);
      off += n;
    }
  }
  more("\n");
}

void dump_plain(const uint8_t* p, size_t len) {
  more("   Address   Offset Data");
  for (size_t off = 0; off < len; off += 16) dump_row(p + off, off, std::min<size_t>(16, len - off));
  more("\n");
}

// ---- checking -------------------------------------------------------------

void last_verified_line() {
  more("         Memory integrity was last verified at %s.%lu\n", file_text(st.last_file), st.last_line);
}

void deallocated_by_line(fortify_header* h) {
  more("         Memory block was deallocated by \"%s\" at %s.%lu\n", dealloc_name(h->deallocator),
       file_text(h->freed_file), static_cast<unsigned long>(h->freed_line));
}

// Both guards of a block; a damaged guard is reported, dumped and refilled.
// Live and kept blocks differ only in their texts and in the line that
// explains the block's history.
block_state check_guards(fortify_header* h, bool kept, const char* file, unsigned line) {
  block_state r = block_state::ok;
  const char* where = file_text(file);
  unsigned long at = line;
  if (!all_bytes(front_guard(h), FORTIFY_BEFORE_SIZE, FORTIFY_BEFORE_VALUE)) {
    if (kept) {
      report("Underwrite detected before deallocated block %s at %s.%lu\n", describe(h), where, at);
      deallocated_by_line(h);
    } else {
      report("Underwrite detected before block %s at %s.%lu\n", describe(h), where, at);
      last_verified_line();
    }
    dump_damaged(front_guard(h), FORTIFY_BEFORE_SIZE, FORTIFY_BEFORE_VALUE);
    std::memset(front_guard(h), FORTIFY_BEFORE_VALUE, FORTIFY_BEFORE_SIZE);
    r = block_state::repaired;
  }
  if (!all_bytes(rear_guard(h), FORTIFY_AFTER_SIZE, FORTIFY_AFTER_VALUE)) {
    if (kept) {
      report("Overwrite detected after deallocated block %s at %s.%lu\n", describe(h), where, at);
      deallocated_by_line(h);
    } else {
      report("Overwrite detected after block %s at %s.%lu\n", describe(h), where, at);
      last_verified_line();
    }
    dump_damaged(rear_guard(h), FORTIFY_AFTER_SIZE, FORTIFY_AFTER_VALUE);
    std::memset(rear_guard(h), FORTIFY_AFTER_VALUE, FORTIFY_AFTER_SIZE);
    r = block_state::repaired;
  }
  return r;
}

// The checksum comes first because everything check_guards() computes rests on the header.
block_state check_live(fortify_header* h, const char* file, unsigned line) {
  if (!header_valid(h)) {
    report("Invalid pointer (%08lX) or corrupted header detected at %s.%lu\n", addr(user_area(h)),
           file_text(file), static_cast<unsigned long>(line));
    last_verified_line();
    return block_state::bad_header;
  }
  return check_guards(h, false, file, line);
}

block_state check_kept(fortify_header* h, const char* file, unsigned line) {
  if (!header_valid(h)) {
    report("Invalid deallocated pointer (%08lX) or corrupted header detected at %s.%lu\n",
           addr(user_area(h)), file_text(file), static_cast<unsigned long>(line));
    // Reads the release place from the damaged header; this is tolerable because the file pointer
    // is tested and the kind is range-checked before either is used.
    deallocated_by_line(h);
    return block_state::bad_header;
  }
  block_state r = check_guards(h, true, file, line);
  // keep_block() filled the user area when the block was released, so any other value here was
  // written afterwards.
  if (!all_bytes(user_area(h), h->size, FORTIFY_FILL_ON_FREE)) {
    report("Write to deallocated block %s detected at %s.%lu\n", describe(h), file_text(file),
           static_cast<unsigned long>(line));
    deallocated_by_line(h);
    dump_damaged(user_area(h), h->size, FORTIFY_FILL_ON_FREE);
    // Filled again so that the next check reports only new writes.
    std::memset(user_area(h), FORTIFY_FILL_ON_FREE, h->size);
    r = block_state::repaired;
  }
  return r;
}

// Stops at the first damaged block of each list, so the result is 0, 1 or 2 and further damage
// shows up in later calls. The kept list is walked even if the live one was damaged.
int check_all(const char* file, unsigned line) {
  int damaged = 0;
  for (fortify_header* h = st.live; h; h = h->next) {
    if (check_live(h, file, line) != block_state::ok) { ++damaged; break; }
  }
  for (fortify_header* h = st.kept; h; h = h->next) {
    if (check_kept(h, file, line) != block_state::ok) { ++damaged; break; }
  }
  // Without a file name the previous place stays, since a report could not print the new one.
  if (damaged == 0 && file) {
    st.last_file = file;
    st.last_line = line;
  }
  return damaged;
}

void twice_messages(fortify_header* h, unsigned kind, const char* file, unsigned line) {
  report("\"%s\" twice of %s detected at %s.%lu\n", dealloc_name(kind), describe(h), file_text(file),
         static_cast<unsigned long>(line));
  deallocated_by_line(h);
}

// ---- lists ----------------------------------------------------------------

// Unlink from a doubly linked list; each neighbour's header must be sound
// before the checker writes a link into it and reseals it.
bool unlink_block(fortify_header*& head, fortify_header** oldest, fortify_header* h,
                  bool (*neighbour_ok)(fortify_header*, const char*, unsigned), const char* file,
                  unsigned line) {
  // Both neighbours are checked before anything is written, so a refusal leaves the list as it
  // was.
  if (h->prev && !neighbour_ok(h->prev, file, line)) return false;
  if (h->next && !neighbour_ok(h->next, file, line)) return false;
  if (h->prev) {
    h->prev->next = h->next;
    seal(h->prev);
  } else {
    head = h->next;
  }
  if (h->next) {
    h->next->prev = h->prev;
    seal(h->next);
  } else if (oldest) {
    *oldest = h->prev;
  }
  // The block is resealed with empty links, so its header is still valid for the caller, which
  // goes on to keep or destroy it.
  h->prev = h->next = nullptr;
  seal(h);
  return true;
}

// Stricter than its counterpart for kept blocks: even a guard that was just repaired refuses the
// unlinking, and the block stays live until a later attempt.
bool live_neighbour_ok(fortify_header* h, const char* file, unsigned line) {
  return check_live(h, file, line) == block_state::ok;
}

// Repaired damage does not matter here, as only the header is about to be written.
bool kept_neighbour_ok(fortify_header* h, const char* file, unsigned line) {
  return check_kept(h, file, line) != block_state::bad_header;
}

// The block must already be out of its list. The label is freed first because the fill overwrites
// the pointer to it, and the fill covers header, guards and user area.
void destroy(fortify_header* h) {
  std::free(h->label);
  std::memset(raw(h), FORTIFY_FILL_ON_FREE, size_t(h->size) + FORTIFY_OVERHEAD);
  std::free(h);
}

// Gives one kept block back to the C library. A block whose header is
// damaged stays: neither its size nor its links can be trusted.
bool release_kept(fortify_header* h, const char* file, unsigned line) {
  if (check_kept(h, file, line) == block_state::bad_header) return false;
  if (!unlink_block(st.kept, &st.kept_oldest, h, kept_neighbour_ok, file, line)) return false;
  st.kept_bytes -= h->size;
  destroy(h);
  return true;
}

// Gives back whole blocks from the tail until at least the requested user bytes are freed: asked
// for 100 with sizes 60, 30 and 50 at the tail, it releases all three. A request for 0 bytes
// releases nothing and returns false.
bool release_oldest(unsigned long bytes, const char* file, unsigned line) {
  unsigned long given = 0;
  bool any = false;
  while (given < bytes && st.kept_oldest) {
    fortify_header* h = st.kept_oldest;
    // Read before the release, after which the header no longer exists.
    unsigned long size = header_valid(h) ? h->size : 0;
    // A block that cannot be released would stay the oldest, so going on would loop forever.
    if (!release_kept(h, file, line)) break;
    given += size;
    any = true;
  }
  return any;
}

void release_scope(int level, const char* file, unsigned line) {
  fortify_header* h = st.kept;
  while (h) {
    if (!header_valid(h)) return;
    // Taken before release_kept() can free the block.
    fortify_header* next = h->next;
    if (h->scope >= level && !release_kept(h, file, line)) return;
    h = next;
  }
}

// Takes over a block that retire_live() has already unlinked. The release place goes into the
// header for later reports; the file name is stored as a pointer, so it must outlive the block.
void keep_block(fortify_header* h, unsigned kind, const char* file, unsigned line) {
  std::memset(user_area(h), FORTIFY_FILL_ON_FREE, h->size);
  h->freed_file = file;
  h->freed_line = line;
  h->deallocator = uint8_t(kind);
  if (st.kept && !header_valid(st.kept)) {
    // Linking in front of a damaged header would reseal it and hide the damage.
    destroy(h);
    return;
  }
  h->prev = nullptr;
  h->next = st.kept;
  seal(h);
  if (st.kept) {
    st.kept->prev = h;
    seal(st.kept);
  } else {
    st.kept_oldest = h;
  }
  st.kept = h;
  st.kept_bytes += h->size;
  // Only the excess is given back, oldest first. A single block larger than the limit pushes out
  // everything, itself included.
  if (st.kept_bytes > FORTIFY_MAX_KEPT_BYTES)
    release_oldest(st.kept_bytes - FORTIFY_MAX_KEPT_BYTES, file, line);
}

// ---- the cores ------------------------------------------------------------

void* allocate(size_t size, fortify_allocator kind, const char* file, unsigned line) {
  if (st.disabled) {
    // malloc(0) may return null, which new must not take for a failure, so one byte is requested.
    if (size == 0 && (kind == FORTIFY_NEW || kind == FORTIFY_NEW_ARRAY)) size = 1;
    return std::malloc(size);
  }
  if (kind != FORTIFY_GLOBALALLOC) check_all(file, line);
  const char* name = alloc_name(kind);
  const char* where = file_text(file);
  unsigned long at = line;
  unsigned long n = size;
  // The remainder lies in 0 to 99: a rate of 30 fails for 0 to 29, a rate of 100 fails every time
  // and 0 skips the test.
  if (st.fail_rate > 0 && std::rand() % 100 < st.fail_rate) {
    report("A \"%s\" of %lu bytes failed at %s.%lu\n", name, n, where, at);
    return nullptr;
  }
  // Added in 64 bits, because a 32-bit sum could wrap and slip under the limit.
  if (uint64_t(st.cur_bytes) + size > st.limit) {
    report("A \"%s\" of %lu bytes \"false failed\" at %s.%lu\n", name, n, where, at);
    return nullptr;
  }
  // Covers malloc, calloc and realloc, which get null for 0 bytes. The new kinds go on and receive
  // a block with an empty user area.
  if (size == 0 && kind <= FORTIFY_REALLOC) {
    report("A \"%s\" of 0 bytes attempted at %s.%lu\n", name, where, at);
    report("A \"%s\" of %lu bytes failed at %s.%lu\n", name, 0ul, where, at);
    return nullptr;
  }
  // The overhead of 112 bytes must fit as well, so the largest size that passes is 0xFFFFFF8F.
  if (uint64_t(size) + FORTIFY_OVERHEAD > 0xFFFFFFFFull) {
    report("A \"%s\" of %lu bytes has overflowed size_t at %s.%lu\n", name, n, where, at);
    return nullptr;
  }
  void* mem = std::malloc(size + FORTIFY_OVERHEAD);
  // Kept blocks are given up before the request fails. Each round releases at least one, so the
  // loop ends once malloc succeeds or nothing more can be released.
  while (!mem) {
    if (!release_oldest(size, file, line)) {
      report("A \"%s\" of %lu bytes failed at %s.%lu\n", name, n, where, at);
      return nullptr;
    }
    mem = std::malloc(size + FORTIFY_OVERHEAD);
  }
  if (st.live && check_live(st.live, file, line) != block_state::ok) {
    // The newest block's header is damaged: linking in front of it would
    // reseal it and hide the damage.
    std::free(mem);
    return nullptr;
  }
  auto* h = static_cast<fortify_header*>(mem);
  // Zeroing also sets the release kind to FORTIFY_NOBODY, the label and the previous link to null,
  // and the padding to a fixed value, which matters because the checksum covers it.
  std::memset(h, 0, sizeof *h);
  h->file = file;
  h->line = line;
  h->size = uint32_t(size);
  h->scope = st.scope;
  h->allocator = kind;
  h->next = st.live;
  seal(h);
  if (st.live) {
    // The old head changes too and needs its own reseal.
    st.live->prev = h;
    seal(st.live);
  }
  st.live = h;
  std::memset(front_guard(h), FORTIFY_BEFORE_VALUE, FORTIFY_BEFORE_SIZE);
  // A recognisable non-zero fill, so code that reads memory before writing it does not happen to
  // find zeros.
  std::memset(user_area(h), FORTIFY_FILL_ON_ALLOC, size);
  std::memset(rear_guard(h), FORTIFY_AFTER_VALUE, FORTIFY_AFTER_SIZE);

  st.cur_blocks++;
  st.cur_bytes += size;
  st.max_blocks = std::max(st.max_blocks, st.cur_blocks);
  st.max_bytes = std::max(st.max_bytes, st.cur_bytes);
  st.total_bytes += size;
  st.allocations++;
  return user_area(h);
}

// Takes a block out of the live list for good and counts the release.
bool retire_live(fortify_header* h, const char* file, unsigned line) {
  if (!unlink_block(st.live, nullptr, h, live_neighbour_ok, file, line)) return false;
  st.releases++;
  st.cur_blocks--;
  st.cur_bytes -= h->size;
  return true;
}

void release(void* ptr, fortify_deallocator kind, const char* file, unsigned line) {
  fortify_check_all(file, line);
  fortify_header* h = header_of(ptr);
  if (st.disabled) {
    // Blocks handed out before the checker was disabled still have a header in front and must be
    // freed from its address; any other pointer came straight from the C library.
    if (in_list(st.live, h)) {
      if (retire_live(h, file, line)) destroy(h);
    } else {
      std::free(ptr);
    }
    return;
  }
  if (!in_list(st.live, h)) {
    // A block found among the kept ones is certainly a second release and its history can be
    // printed. Once it has left that list, the pointer is merely unknown.
    if (in_list(st.kept, h)) {
      twice_messages(h, kind, file, line);
    } else {
      report("Possible \"%s\" twice of (%08lX) was detected at %s.%lu\n", dealloc_name(kind), addr(ptr),
             file_text(file), static_cast<unsigned long>(line));
    }
    return;
  }
  // The full check above stops at the first damaged block, so this one may not have been looked at
  // yet. If it is damaged it stays live.
  if (check_live(h, file, line) != block_state::ok) return;
  if (h->deallocator != FORTIFY_NOBODY) {
    twice_messages(h, kind, file, line);
    return;
  }
  // A wrong kind is only reported; the block is released all the same.
  if (!(allowed_releases[std::min<unsigned>(h->allocator, FORTIFY_UNKNOWN_ALLOCATOR)] & bit(kind))) {
    report("Incorrect deallocator \"%s\" detected at %s.%lu\n", dealloc_name(kind), file_text(file),
           static_cast<unsigned long>(line));
    more("         %s was allocated with \"%s\"\n", describe(h), alloc_name(h->allocator));
  }
  if (!retire_live(h, file, line)) return;
  // At scope 0 blocks are destroyed at once, so writes after release are caught only inside a
  // scope.
  if (st.scope > 0) keep_block(h, kind, file, line);
  else destroy(h);
}

// ---- memory lists ---------------------------------------------------------

void column_line() { more("%8s %8s %s\n", "Address", "Size", "Allocator"); }

// One line per block; false when the header cannot be read, which ends the list.
bool list_line(fortify_header* h) {
  if (!readable(h)) {
    more("Invalid header %p\n", static_cast<void*>(h));
    return false;
  }
  // Labels are tested like file names, over 50 bytes, and a null label prints as nothing.
  const char* label = !h->label ? "" : usable(h->label, 50) ? h->label : "label?";
  more("%08lX %8lu %s.%lu  %s\n", addr(user_area(h)), static_cast<unsigned long>(h->size),
       file_text(h->file), static_cast<unsigned long>(h->line), label);
  return true;
}

}  // namespace

// ---- interface ------------------------------------------------------------

void fortify_default_output(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

fortify_output_fn fortify_set_output(fortify_output_fn fn) {
  fortify_output_fn old = st.output;
  st.output = fn;
  return old;
}

// Values outside 0 to 100 are brought to the nearer end.
int fortify_set_fail_rate(int percent) {
  int old = st.fail_rate;
  st.fail_rate = std::clamp(percent, 0, 100);
  return old;
}

void* fortify_malloc(size_t size, const char* file, unsigned line) {
  return allocate(size, FORTIFY_MALLOC, file, line);
}

void* fortify_calloc(size_t count, size_t size, const char* file, unsigned line) {
  if (st.disabled) return std::calloc(count, size);
  // In 64 bits the product of two 32-bit values cannot wrap: 0x10000 times 0x10000 gives
  // 0x100000000 and is refused, where 32 bits would give 0.
  uint64_t total = uint64_t(count) * size;
  if (total > 0xFFFFFFFFull) {
    // A product that wraps would hand out a small block for a large request.
    report("A \"%s\" of %llu bytes has overflowed size_t at %s.%lu\n", alloc_name(FORTIFY_CALLOC),
           static_cast<unsigned long long>(total), file_text(file), static_cast<unsigned long>(line));
    return nullptr;
  }
  void* p = allocate(size_t(total), FORTIFY_CALLOC, file, line);
  // Replaces the allocation fill with the zeros calloc promises.
  if (p) std::memset(p, 0, size_t(total));
  return p;
}

char* fortify_strdup(const char* text, const char* file, unsigned line) {
  if (st.disabled) return ::strdup(text);
  // Counts the terminator, so even an empty string asks for one byte. The text must not be null.
  size_t len = std::strlen(text) + 1;
  auto* p = static_cast<char*>(allocate(len, FORTIFY_STRDUP, file, line));
  if (p) std::memcpy(p, text, len);
  return p;
}

void fortify_free(void* ptr, const char* file, unsigned line) {
  // Caught here because release() would compute a header address from null.
  if (!ptr) {
    report("freeing of NULL ptr at %s.%lu\n", file_text(file), static_cast<unsigned long>(line));
    return;
  }
  release(ptr, FORTIFY_FREE, file, line);
}

// Never resizes in place while the block is in the live list: it allocates, copies and releases,
// so every successful call moves the data. On failure, a size of 0 included, it returns null and
// the old block stays live.
void* fortify_realloc(void* ptr, size_t size, const char* file, unsigned line) {
  if (!ptr) return allocate(size, FORTIFY_REALLOC, file, line);
  fortify_header* h = header_of(ptr);
  if (in_list(st.live, h)) {
    if (!st.disabled && check_live(h, file, line) != block_state::ok) return nullptr;
    void* fresh = allocate(size, FORTIFY_REALLOC, file, line);
    if (!fresh) return nullptr;
    // Copies the smaller of both sizes: growing from 10 to 20 bytes copies 10, and the rest keeps
    // the allocation fill.
    std::memcpy(fresh, ptr, std::min<size_t>(h->size, size));
    release(ptr, FORTIFY_DEALLOC_REALLOC, file, line);
    return fresh;
  }
  // With the checker disabled, a pointer outside the live list belongs to the C library.
  if (st.disabled) return std::realloc(ptr, size);
  if (in_list(st.kept, h)) {
    report("Deallocated memory block passed to \"%s\" at %s.%lu\n", dealloc_name(FORTIFY_DEALLOC_REALLOC),
           file_text(file), static_cast<unsigned long>(line));
    more("         Memory block %s was deallocated by \"%s\" at %s.%lu\n", describe(h),
         dealloc_name(h->deallocator), file_text(h->freed_file), static_cast<unsigned long>(h->freed_line));
  } else {
    report("Invalid pointer (%08lX) passed to realloc at %s.%lu\n", addr(h), file_text(file),
           static_cast<unsigned long>(line));
  }
  return nullptr;
}

int fortify_check_all(const char* file, unsigned line) {
  if (st.disabled) return -1;
  return check_all(file, line);
}

// Returns 1 only for a live block without damage. Damaged guards give 0 once and are refilled, so
// a second call can return 1.
int fortify_check_pointer(const void* ptr, const char* file, unsigned line) {
  fortify_header* h = header_of(ptr);
  if (in_list(st.live, h)) return check_live(h, file, line) == block_state::ok ? 1 : 0;
  if (in_list(st.kept, h)) {
    report("Deallocated pointer (%08lX) detected at %s.%lu\n", addr(ptr), file_text(file),
           static_cast<unsigned long>(line));
    deallocated_by_line(h);
  } else {
    report("Invalid pointer (%08lX) detected at %s.%lu\n", addr(ptr), file_text(file),
           static_cast<unsigned long>(line));
  }
  return 0;
}

void fortify_set_label(void* ptr, const char* text, const char* file, unsigned line) {
  if (fortify_check_pointer(ptr, file, line) != 1) return;
  fortify_header* h = header_of(ptr);
  std::free(h->label);
  // The header owns this copy and destroy() frees it, so the caller may reuse its text; null
  // removes the label.
  h->label = text ? ::strdup(text) : nullptr;
  seal(h);
}

// The level rises from 0 and is stored in one byte, here and in each header. Calls must be paired
// with fortify_leave_scope().
int fortify_enter_scope() { return ++st.scope; }

int fortify_leave_scope(const char* file, unsigned line) {
  // Lowered first, so that the blocks above the new level are those of the scope being left: going
  // from 2 to 1, blocks of level 2 are listed and those of level 1 passed over. Listed blocks stay
  // live.
  --st.scope;
  unsigned long count = 0, bytes = 0;
  bool heading = false;
  for (fortify_header* h = st.live; h; h = h->next) {
    bool ok = readable(h);
    if (ok && h->scope <= st.scope) continue;
    if (!heading) {
      report("Memory leak detected leaving scope at %s.%lu\n", file_text(file), static_cast<unsigned long>(line));
      column_line();
      heading = true;
    }
    // An unreadable header is printed as such and ends the list, before its size could enter the
    // total.
    if (!list_line(h)) break;
    ++count;
    bytes += h->size;
  }
  if (heading)
    more("%8s %8lu bytes in %lu blocks with %lu bytes overhead\n", "total", bytes, count,
         count * FORTIFY_OVERHEAD);
  // Includes the new level itself: after going from 2 to 1, kept blocks of levels 1 and 2 are
  // given back.
  release_scope(st.scope, file, line);
  return st.scope;
}

void fortify_output_statistics(const char* file, unsigned line) {
  if (st.disabled) return;
  report("Statistics at %s.%lu\n", file_text(file), static_cast<unsigned long>(line));
  more("         Memory currently allocated: %lu bytes in %lu blocks\n", st.cur_bytes, st.cur_blocks);
  more("         Maximum memory allocated at one time: %lu bytes in %lu blocks\n", st.max_bytes, st.max_blocks);
  more("         There have been %lu allocations and %lu deallocations\n", st.allocations, st.releases);
  more("         There was a total of %lu bytes allocated\n", st.total_bytes);
  // Avoids a division by zero; the average is rounded down, so 100 bytes in 3 allocations print as
  // 33.
  if (st.allocations > 0)
    more("         The average allocation was %lu bytes\n", st.total_bytes / st.allocations);
}

unsigned long fortify_get_current() { return st.cur_bytes; }

// Applies to later allocations only; a limit below the current total makes them fail until enough
// is released.
void fortify_set_limit(unsigned long bytes) { st.limit = bytes; }

void fortify_list_all(const char* file, unsigned line) {
  if (st.disabled) {
    more("Fortify: disabled\n");
    return;
  }
  // Run first so that damage is reported ahead of the list; the list is printed whatever it finds.
  check_all(file, line);
  if (!st.live) return;
  more("\n\nFortify: Memory List at %s.%lu\n", file_text(file), static_cast<unsigned long>(line));
  column_line();
  unsigned long count = 0, bytes = 0;
  for (fortify_header* h = st.live; h; h = h->next) {
    if (!list_line(h)) break;
    ++count;
    bytes += h->size;
  }
  more("%8s %8lu bytes in %lu blocks and %lu bytes overhead\n", "total", bytes, count,
       count * FORTIFY_OVERHEAD);
}

void fortify_dump_all(const char* file, unsigned line) {
  check_all(file, line);
  for (fortify_header* h = st.live; h; h = h->next) {
    if (!readable(h)) {
      more("Invalid header %p\n", static_cast<void*>(h));
      return;
    }
    // The checksum was tested just before because the dump length comes from the header.
    report("Hex Dump of %s at %s.%lu\n", describe(h), file_text(file), static_cast<unsigned long>(line));
    dump_plain(user_area(h), h->size);
  }
}

bool fortify_release_oldest(unsigned long bytes, const char* file, unsigned line) {
  return release_oldest(bytes, file, line);
}

void fortify_release_scope(int level) { release_scope(level, KIWA_SOURCE, __LINE__); }

// Kept blocks are given back, but the live list stays, so that fortify_free() and
// fortify_realloc() still recognise blocks that carry a header.
void fortify_disable(const char* file, unsigned line) {
  release_scope(0, file, line);
  st.disabled = true;
}

// Every block the stack holds or keeps goes back to the C library; a block
// whose header is damaged ends the walk of its list, since its links cannot
// be trusted.
void fortify_reset() {
  for (fortify_header* list : {st.live, st.kept}) {
    for (fortify_header* h = list; h && readable(h);) {
      // Read before the block is freed, as the link lies inside it.
      fortify_header* next = h->next;
      std::free(h->label);
      std::free(h);
      h = next;
    }
  }
  // Building the object anew restores every default, the output function and the limit included.
  // It must come after the walk, which needs the old list heads.
  std::destroy_at(&st);
  std::construct_at(&st);
}

}  // namespace kiwa

#include "link/pcqueue.h"

#include <cstring>
#include <utility>

#include "core/bounded.h"
#include "core/misc.h"
#include "core/pcconfig.h"
#include "link/asmpkt.h"
#include "platform/dpmi.h"
#include "platform/memory.h"

namespace kiwa {

namespace {

uint32_t far_pkt_info;   // linear address of pkt_info, set by pktq_far_init

void require(bool ok, unsigned line, const char* expr) {
  if (!ok) assert_failed("pcqueue", line, expr);
}

uint8_t* slot_ptr(const pkt_ringbuf* q, unsigned k) {
  return reinterpret_cast<uint8_t*>(uintptr_t(q->buf_start)) + size_t(k) * q->slot_size;
}

uint32_t read_marker(const uint8_t* slot_end) { return get_mem32(slot_end - 4); }

// The receiver's own ring has one geometry: its markers lie at fixed
// distances from the first, each compared with no address arithmetic.
template <unsigned... K>
[[gnu::always_inline]] inline bool own_ring_markers_whole(const uint8_t* first_end, std::integer_sequence<unsigned, K...>) {
  return ((read_marker(first_end + K * RX_SLOT_SIZE) == PKTQ_MARKER) && ...);
}

unsigned next_index(unsigned i, unsigned count) { return i + 1 >= count ? 0 : i + 1; }

uint32_t far_hdr() { return far_pkt_info + PKTQ_FAR_HEADER_OFS; }

// A slot's end, and so its marker, must lie in the segment of the ring's
// record and in the first megabyte.
bool slot_end_inside(uint64_t end) {
  return end >= uint64_t(far_pkt_info) + 4 && end <= uint64_t(far_pkt_info) + 0x10000 &&
         end <= emu::conv_mem_size;
}

}  // namespace

irq_off::irq_off() : was_on_(emu::interrupts_enabled()) { emu::disable(); }
irq_off::~irq_off() { if (was_on_) emu::enable(); }

int pktq_init(pkt_ringbuf* q, int size, int num, uint8_t* buf) {
  require(size > 0, __LINE__, "size > 0");
  require(num > 0, __LINE__, "num > 0");
  require(buf != nullptr, __LINE__, "buf != NULL");
  require(size >= 4, __LINE__, "size >= sizeof(marker)");
  q->slot_size = uint16_t(size);
  q->slot_count = uint16_t(num);
  q->buf_start = uint32_t(uintptr_t(buf));
  q->in_slot = q->out_slot = 0;
  for (int k = 0; k < num; ++k) {
    uint32_t m = PKTQ_MARKER;
    std::memcpy(slot_ptr(q, unsigned(k)) + size - 4, &m, 4);
  }
  return 1;
}

int pktq_check(const pkt_ringbuf* q) {
  if (!q || q->slot_count == 0 || q->buf_start == 0 || q->slot_size < 4) return 0;
  for (unsigned k = 0; k < q->slot_count; ++k) {
    if (read_marker(slot_ptr(q, k + 1)) != PKTQ_MARKER) return 0;
  }
  return 1;
}

unsigned pktq_in_index(const pkt_ringbuf* q) { return next_index(q->in_slot, q->slot_count); }

unsigned pktq_inc_in(pkt_ringbuf* q) {
  q->in_slot = uint16_t(next_index(q->in_slot, q->slot_count));
  return q->in_slot;
}

unsigned pktq_inc_out(pkt_ringbuf* q) {
  q->out_slot = uint16_t(next_index(q->out_slot, q->slot_count));
  return q->out_slot;
}

uint8_t* pktq_in_buf(const pkt_ringbuf* q) { return slot_ptr(q, q->in_slot); }
uint8_t* pktq_out_buf(const pkt_ringbuf* q) { return slot_ptr(q, q->out_slot); }

int pktq_queued(const pkt_ringbuf* q) {
  unsigned in, out, n;
  {
    irq_off cli;
    in = q->in_slot, out = q->out_slot, n = q->slot_count;
  }
  // Stepping from out to in never ends when an index lies outside the ring;
  // the distance is the same number for every valid pair.
  if (in >= n || out >= n) return 0;
  return int(in >= out ? in - out : in + n - out);
}

int pktq_far_init(int size, int num, uint32_t pkt_info_linear) {
  require(size > 0, __LINE__, "size > 0");
  require(num > 0, __LINE__, "num > 0");
  far_pkt_info = pkt_info_linear;
  pkt_ringbuf h{};
  h.slot_size = uint16_t(size);
  h.slot_count = uint16_t(num);
  h.drop_count = 0;
  h.buf_start = pkt_info_linear + PKTQ_FAR_FIRST_SLOT;
  h.first_ofs = uint16_t(PKTQ_FAR_FIRST_SLOT);
  for (int k = 0; k < num; ++k) {
    emu::pokel(h.buf_start + uint32_t(k + 1) * uint32_t(size) - 4, PKTQ_MARKER);
  }
  emu::dosmemput(&h, sizeof h, far_hdr());
  return 1;
}

uint32_t pktq_far_header() { return far_pkt_info ? far_hdr() : 0; }

namespace {

// The receiver's own ring as the open laid it, whole and with both indexes
// inside: the case of every poll, read straight from conventional memory,
// the header as two words and the address. Anything else (another geometry,
// a header outside plain memory, damage) takes the full check below, which
// gives the same answer here and says what is wrong elsewhere.
bool own_ring_whole(const pkt_ringbuf* pm_copy) {
  static_assert(PKTQ_FAR_FIRST_SLOT + RX_SLOTS * RX_SLOT_SIZE <= 0x10000);
  constexpr uint32_t own_geometry = RX_SLOT_SIZE | RX_SLOTS << 16;
  constexpr uint32_t own_end = PKTQ_FAR_FIRST_SLOT + RX_SLOTS * RX_SLOT_SIZE;
  const uint32_t info = far_pkt_info;
  const uint8_t* conv = emu::detail::conv_bytes;   // null while the machine is down
  if (!conv || info < emu::detail::plain_from || info > emu::conv_mem_size - own_end) return false;
  const uint8_t* hdr = conv + info + PKTQ_FAR_HEADER_OFS;
  const uint32_t indexes = get_mem32(hdr + offsetof(pkt_ringbuf, in_slot));
  return get_mem32(hdr + offsetof(pkt_ringbuf, slot_size)) == own_geometry &&
         pm_copy->slot_count == RX_SLOTS &&
         get_mem32(hdr + offsetof(pkt_ringbuf, buf_start)) == info + PKTQ_FAR_FIRST_SLOT &&
         uint16_t(indexes) < RX_SLOTS &&
         (indexes >> 16) < RX_SLOTS &&
         own_ring_markers_whole(conv + info + PKTQ_FAR_FIRST_SLOT + RX_SLOT_SIZE,
                                std::make_integer_sequence<unsigned, RX_SLOTS>());
}

// The full check, its messages and the dump of the area: out of line, so
// the poll's case does not pay for its frame.
[[gnu::noinline]] int far_check_full(const pkt_ringbuf* pm_copy) {
  pkt_ringbuf h;
  emu::dosmemget(far_hdr(), sizeof h, &h);
  if (h.slot_count != pm_copy->slot_count) {
    (*print_hook)("pktq_far_check(): num = %d\n", h.slot_count);
    pkt_dump_dos_area();
    return 0;
  }
  // A damaged index would send the receiver and the dequeue outside the
  // slots; it is damage like a broken marker.
  if (h.in_slot >= h.slot_count || h.out_slot >= h.slot_count) {
    (*print_hook)("pktq_far_check(): illegal index in %u, out %u, num %d\n",
                  h.in_slot, h.out_slot, h.slot_count);
    pkt_dump_dos_area();
    return 0;
  }
  // The markers are read straight from conventional memory, each slot end
  // checked to lie inside it first. The ends rise with the slot, so when the
  // first and the last lie inside, all do, and only the markers are left to
  // read. For a ring of up to 1024 slots that starts in the first megabyte
  // the ends fit in 32 bits.
  const uint8_t* conv = emu::conv_base();
  if (h.slot_count > 0 && h.slot_count <= 1024 && h.buf_start <= emu::conv_mem_size) {
    const uint32_t step = h.slot_size;
    const uint32_t first_end = h.buf_start + step;
    const uint32_t last_end = h.buf_start + h.slot_count * step;
    if (first_end >= far_pkt_info + 4 && last_end <= far_pkt_info + 0x10000 &&
        last_end <= emu::conv_mem_size) {
      const uint8_t* end = conv + first_end;
      // Every marker is whole when the AND and the OR of them all are the
      // marker: two instructions a slot and one test for the ring, four
      // slots a round.
      uint32_t all = ~0u, any = 0;
      auto take = [&](const uint8_t* at) {
        const uint32_t m = read_marker(at);
        all &= m;
        any |= m;
      };
      unsigned k = h.slot_count;
      for (; k >= 4; k -= 4, end += 4 * step) {
        take(end);
        take(end + step);
        take(end + 2 * step);
        take(end + 3 * step);
      }
      for (; k > 0; --k, end += step) take(end);
      if (all == PKTQ_MARKER && any == PKTQ_MARKER) return 1;
    }
  }
  for (unsigned k = 0; k < h.slot_count; ++k) {
    uint32_t end = h.buf_start + (k + 1) * uint32_t(h.slot_size);
    if (!slot_end_inside(end)) {
      (*print_hook)("pktq_far_check(): illegal buf = %08lX, size %d\n",
                    static_cast<unsigned long>(end), h.slot_size);
      pkt_dump_dos_area();
      return 0;
    }
    uint32_t marker = read_marker(conv + end);
    if (marker != PKTQ_MARKER) {
      (*print_hook)("pktq_far_check(): size = %d, buf_start = %08lX, marker[%d] = %08lX\n",
                    h.slot_size, static_cast<unsigned long>(h.buf_start), int(k),
                    static_cast<unsigned long>(marker));
      pkt_dump_dos_area();
      return 0;
    }
  }
  return 1;
}

}  // namespace

int pktq_far_check(const pkt_ringbuf* pm_copy) {
  return own_ring_whole(pm_copy) ? 1 : far_check_full(pm_copy);
}

void pktq_far_clear(const pkt_ringbuf*) {
  if (!far_pkt_info) return;
  irq_off cli;
  emu::pokew(far_hdr() + offsetof(pkt_ringbuf, in_slot),
             emu::peekw(far_hdr() + offsetof(pkt_ringbuf, out_slot)));
}

void pcqueue_reset() {
  far_pkt_info = 0;
}

}  // namespace kiwa

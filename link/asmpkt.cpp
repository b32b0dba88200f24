#include "link/asmpkt.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <cstring>

#include "core/bounded.h"
#include "core/copy.h"
#include "core/misc.h"
#include "diag/pcstat.h"
#include "core/pcconfig.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "platform/clock.h"
#include "platform/memory.h"

namespace kiwa {

// Data words first, then the receiver's entry. The receiver's instructions
// are carried out by PktReceiver below, which works only on this image's
// words, the ring in DOS memory and the register block; the image keeps the
// bytes that the open checks and patches.
namespace {
std::array<uint8_t, ASMPKT_SIZE> build_image() {
  std::array<uint8_t, ASMPKT_SIZE> img{};
  const uint8_t words[] = {
      0x00, 0x00,                 // offset of pkt_info (written at open)
      0x00, 0x00,                 // segment of the block (written at open)
      0xFF, 0xFF,                 // pending next in-index
      ASMPKT_TSC_CALL, 0x00,      // where the time-stamp call stands
      0x04, 0xF2,                 // sizeof(pkt_info) = 61956
      0x40, 0x06,                 // reserved: 1600
      0x0F, 0xA8, 0x0F, 0xA0,     // PktReceiver: push gs; push fs
  };
  std::copy(std::begin(words), std::end(words), img.begin());
  const uint8_t tsc_call[] = {0xE8, 0x47, 0x00};   // call the time-stamp routine
  std::copy(std::begin(tsc_call), std::end(tsc_call), img.begin() + ASMPKT_TSC_CALL);
  return img;
}
std::array<uint8_t, ASMPKT_SIZE> image = build_image();
}  // namespace

uint8_t* const asmpkt_image = image.data();

pkt_rx_copy pkt_rx_buf;

namespace {

uint32_t latched_drops;
// The copy's bytes from here on are zero: a frame clears only what the
// frames before it left past its own end, not the whole room each time.
unsigned rx_clean_from;

uint16_t rd16(uint32_t lin) { return emu::peekw(lin); }

uint32_t block_base() { return _pkt_inf ? rm_base : 0; }
uint32_t info_base() { return block_base() + ASMPKT_SIZE; }
uint32_t ring_field(uint32_t info, size_t field) {
  return info + PKTQ_FAR_HEADER_OFS + uint32_t(field);
}
uint32_t slot_linear(uint32_t info, unsigned k) {
  return info + PKTQ_FAR_FIRST_SLOT + k * RX_SLOT_SIZE;
}

// pkt_info in the host's memory (see pkt_block_mem), while there is a block.
uint8_t* info_mem() { return pkt_block_mem(PKT_INFO_OFS); }
uint8_t* ring_at(uint8_t* info, size_t field) { return info + PKTQ_FAR_HEADER_OFS + field; }

// The ring's in and out indexes, side by side in its header, in one read
// (in the low half): each pass asks for both.
uint32_t ring_indexes(uint8_t* info) {
  static_assert(offsetof(pkt_ringbuf, out_slot) == offsetof(pkt_ringbuf, in_slot) + 2);
  return get_mem32(ring_at(info, offsetof(pkt_ringbuf, in_slot)));
}

unsigned next_slot(unsigned i) { return i + 1 >= RX_SLOTS ? 0 : i + 1; }

// The receiver runs twice for every frame: it reaches its code block, the
// ring's header and the slot through one pointer into conventional memory,
// whose reach over the whole block is checked once a call.
struct rm_block {
  uint8_t* mem;                  // linear address 0
  uint32_t cs;                   // linear address of the code block
  uint32_t info;                 // linear address of pkt_info
  uint16_t w(uint32_t lin) const { return get_mem16(mem + lin); }
  void put(uint32_t lin, uint16_t v) const { put_mem16(mem + lin, v); }
  uint32_t ring(size_t field) const { return ring_field(info, field); }
};

// The drop counter is kept as two 16-bit halves with carry, as the receiver
// increments it.
void count_drop(const rm_block& b) {
  uint32_t at = b.ring(offsetof(pkt_ringbuf, drop_count));
  uint16_t lo = uint16_t(b.w(at) + 1);
  b.put(at, lo);
  if (lo == 0) b.put(at + 2, uint16_t(b.w(at + 2) + 1));
}

bool stamps_on(const rm_block& b) {
  const uint8_t* at = b.mem + b.cs + b.w(b.cs + ASMPKT_W_TSC_OFS);
  return !(at[0] == 0x90 && at[1] == 0x90 && at[2] == 0x90);
}

void upcall_buffer(emu::dpmi_regs& r, const rm_block& b) {
  r.x.es = 0;
  r.x.di = 0;
  uint16_t in = b.w(b.ring(offsetof(pkt_ringbuf, in_slot)));
  uint16_t out = b.w(b.ring(offsetof(pkt_ringbuf, out_slot)));
  if (r.x.cx > RX_FRAME_ROOM || in >= RX_SLOTS || out >= RX_SLOTS) {
    count_drop(b);
    return;
  }
  uint16_t next = uint16_t(next_slot(in));
  b.put(b.cs + ASMPKT_W_PENDING, next);
  if (next == out) {   // one slot always stays free: at most 39 frames wait
    count_drop(b);
    return;
  }
  uint32_t slot = slot_linear(b.info, in);
  if (stamps_on(b)) {
    uint64_t t = emu::rdtsc();
    put_mem32(b.mem + slot, uint32_t(t));
    put_mem32(b.mem + slot + 4, uint32_t(t >> 32));
  }
  b.put(slot + offsetof(pkt_rx_header, handle), r.x.bx);
  b.put(slot + offsetof(pkt_rx_header, len1), r.x.cx);
  uint32_t buf = slot + offsetof(pkt_rx_element, rx_buf);
  r.x.es = uint16_t(b.cs >> 4);
  r.x.di = uint16_t(buf - b.cs);
}

void upcall_commit(emu::dpmi_regs& r, const rm_block& b) {
  // DS is the caller's: read through the checked access.
  uint16_t es = rd16(emu::linear(r.x.ds, ASMPKT_W_INFO_SEG));
  if (r.x.si == 0 || r.x.ds != es) {
    count_drop(b);
    return;
  }
  // Commit only the buffer the first call handed out, and only once: a stray
  // second call must neither publish a stale index (which can make a full
  // ring look empty) nor write outside the slot.
  uint16_t in = b.w(b.ring(offsetof(pkt_ringbuf, in_slot)));
  uint16_t out = b.w(b.ring(offsetof(pkt_ringbuf, out_slot)));
  uint16_t pending = b.w(b.cs + ASMPKT_W_PENDING);
  uint32_t expect = slot_linear(b.info, in) + offsetof(pkt_rx_element, rx_buf);
  if (in >= RX_SLOTS || pending != next_slot(in) || pending == out ||
      emu::linear(r.x.ds, r.x.si) != expect) {
    count_drop(b);
    return;
  }
  b.put(expect - 4, r.x.cx);
  b.put(b.ring(offsetof(pkt_ringbuf, in_slot)), pending);
  b.put(b.cs + ASMPKT_W_PENDING, 0xFFFF);
}

void put_header(uint32_t slot, const pkt_rx_header& h) { emu::dosmemput(&h, sizeof h, slot); }

}  // namespace

void PktReceiver(emu::dpmi_regs& r, void* ctx) {
  uint16_t cs = uint16_t(reinterpret_cast<uintptr_t>(ctx));
  const uint32_t code = emu::linear(cs, 0);
  // The far pointer at CS:0 leads to pkt_info; until the open wrote it there
  // is no ring to fill. The block with every slot lies below 640 KiB.
  uint16_t info_ofs = rd16(code + ASMPKT_W_INFO_OFS);
  uint16_t info_seg = rd16(code + ASMPKT_W_INFO_SEG);
  if (info_seg != cs || info_ofs != ASMPKT_SIZE ||
      code + ASMPKT_SIZE + sizeof(pkt_info) > emu::conv_mem_size) {
    r.x.es = r.x.di = 0;
    return;
  }
  // The reads above started the machine, if it was not up.
  const rm_block b{emu::detail::conv_bytes, code, emu::linear(info_seg, info_ofs)};
  if (r.h.al == 0)
    upcall_buffer(r, b);
  else
    upcall_commit(r, b);
}

int asmpkt_install(uint16_t segment) {
  uint8_t* img = asmpkt_image;
  auto put16 = [img](unsigned at, uint16_t v) { img[at] = uint8_t(v); img[at + 1] = uint8_t(v >> 8); };
  auto get16 = [img](unsigned at) { return uint16_t(img[at] | img[at + 1] << 8); };
  put16(ASMPKT_W_INFO_OFS, ASMPKT_SIZE);
  put16(ASMPKT_W_INFO_SEG, segment);
  uint16_t built_for = get16(ASMPKT_W_INFO_LEN);
  if (built_for != sizeof(pkt_info)) {
    if (debug_level >= 0)
      (*print_hook)("%s (%u): Development error:\n  sizeof(pkt_info) = %ld in pcpkt\n"
                    "  sizeof(pkt_info) = %u in asmpkt, (diff %ld)\n",
                    __FILE__, unsigned(__LINE__), long(sizeof(pkt_info)), unsigned(built_for),
                    long(sizeof(pkt_info)) - long(built_for));
    return 0;
  }
  static const uint8_t entry[4] = {0x0F, 0xA8, 0x0F, 0xA0};
  if (std::memcmp(img + ASMPKT_ENTRY, entry, 4) != 0) {
    if (debug_level >= 0)
      (*print_hook)("%s (%u): Development error:\n  PktReceiver misaligned\n", __FILE__,
                    unsigned(__LINE__));
    return 0;
  }
  unsigned tsc_at = get16(ASMPKT_W_TSC_OFS);
  if (tsc_at + 3 > ASMPKT_SIZE) return 0;
  if (!(rdtsc_in_use && emu::tsc_available())) {
    if (debug_level > 3)
      (*print_hook)("patch_it (%04X): %02X,%02X,%02X\n", tsc_at, img[tsc_at], img[tsc_at + 1],
                    img[tsc_at + 2]);
    std::memset(img + tsc_at, 0x90, 3);
  }
  emu::dosmemput(img, ASMPKT_SIZE, emu::linear(segment, 0));
  return 1;
}

static_assert(RX_FRAME_ROOM >= RX_MAX_LEN);
unsigned pkt_rx_limit() {
  switch (_pktdevclass) {
    case PDCLASS_TOKEN:
    case PDCLASS_TOKEN_ALT:
    case PDCLASS_FDDI:
      return RX_FRAME_ROOM;
    default:
      return RX_MAX_LEN;
  }
}

pkt_rx_copy* pkt_poll_recv() {
  if (!block_base()) return nullptr;
  uint8_t* const info = info_mem();
  uint8_t* const out_at = ring_at(info, offsetof(pkt_ringbuf, out_slot));
  const uint32_t indexes = ring_indexes(info);
  uint16_t in = uint16_t(indexes), out = uint16_t(indexes >> 16);
  if (in == out || in >= RX_SLOTS || out >= RX_SLOTS) return nullptr;

  const uint8_t* slot = info + PKTQ_FAR_FIRST_SLOT + out * RX_SLOT_SIZE;
  std::memcpy(&pkt_rx_buf.hdr, slot, sizeof(pkt_rx_header));
  pkt_rx_header& h = pkt_rx_buf.hdr;
  const char* err = nullptr;
  if (h.handle != _pkt_inf->handle) {
    ++mac_counters.wrong_handle;
    pkt_release_handle(h.handle);
  } else if (h.len1 != h.len2) {
    err = "Bad sync";
    ++mac_counters.bad_sync;
  } else if (h.len1 > RX_MAX_LEN && h.len1 > pkt_rx_limit()) {   // no class limit is lower
    err = "Large size";
    ++mac_counters.too_large;
  }
  if (err) {
    if (debug_level > 0) {
      (*print_hook)("pkt-error %s\n", err);
      std::fflush(stdout);
    }
    put_mem16(out_at, uint16_t(next_slot(out)));
    return nullptr;
  }
  h.tstamp_get = rdtsc_in_use ? emu::rdtsc() : 0;
  unsigned len = h.len1 > RX_FRAME_ROOM ? RX_FRAME_ROOM : h.len1;
  copy_short(pkt_rx_buf.frame, slot + offsetof(pkt_rx_element, rx_buf), len);
  if (rx_clean_from > len) std::memset(pkt_rx_buf.frame + len, 0, rx_clean_from - len);
  rx_clean_from = len;
  // The slot belongs to the receiver again before the frame is processed.
  put_mem16(out_at, uint16_t(next_slot(out)));
  return &pkt_rx_buf;
}

int pkt_rx_waiting() {
  if (!block_base()) return 0;
  const uint32_t indexes = ring_indexes(info_mem());
  return uint16_t(indexes) != uint16_t(indexes >> 16);
}

int pkt_append_recv(const void* frame, int len) {
  if (!block_base()) return 0;
  uint32_t info = info_base();
  irq_off cli;
  uint32_t in_at = ring_field(info, offsetof(pkt_ringbuf, in_slot));
  uint16_t in = rd16(in_at);
  uint16_t out = rd16(ring_field(info, offsetof(pkt_ringbuf, out_slot)));
  if (in >= RX_SLOTS) {
    (*print_hook)("pkt_append_recv(): illegal index %d\n", in);
    return 0;
  }
  // A frame must fit the slot's frame area, and the ring must keep its free
  // slot: advancing onto the out-index would make a full ring look empty.
  if (len <= 0 || unsigned(len) > RX_FRAME_ROOM || next_slot(in) == out) return 0;
  pkt_rx_header h{};
  h.tstamp_put = rdtsc_in_use ? emu::rdtsc() : 0;
  h.handle = _pkt_inf->handle;
  h.len1 = h.len2 = uint16_t(len);
  uint32_t slot = slot_linear(info, in);
  put_header(slot, h);
  emu::dosmemput(frame, size_t(len), slot + offsetof(pkt_rx_element, rx_buf));
  emu::pokew(in_at, uint16_t(next_slot(in)));
  return len;
}

int pkt_rx_queued() {
  if (!block_base()) return 0;
  uint32_t info = info_base();
  irq_off cli;
  unsigned in = emu::peekb(ring_field(info, offsetof(pkt_ringbuf, in_slot)));
  unsigned out = emu::peekb(ring_field(info, offsetof(pkt_ringbuf, out_slot)));
  return int(in >= out ? in - out : in + RX_SLOTS - out);
}

uint32_t pkt_rx_dropped() {
  if (!block_base()) return 0;
  return get_mem32(ring_at(info_mem(), offsetof(pkt_ringbuf, drop_count)));
}

int pkt_buffers_used() { return block_base() ? pkt_rx_queued() : -1; }

uint32_t pkt_dropped() { return block_base() ? pkt_rx_dropped() : latched_drops; }

uint32_t pkt_free_pkt(const void*) {
  latched_drops = block_base() ? pkt_rx_dropped() : 0;
  return latched_drops;
}

int pkt_rx_flush() {
  // After release the block may belong to someone else.
  if (block_base()) pktq_far_clear();
  return 1;
}

void pkt_dump_dos_area() {
  if (block_base()) {
    uint32_t info = info_base();
    for (uint32_t i = 0; i < sizeof(pkt_info); ++i) {
      if (i % 16 == 0) std::printf("\n%04X: ", unsigned(i));
      std::printf("%02X,", emu::peekb(info + i));
    }
  }
  std::printf("done\n");
  std::fflush(stdout);
}

int pkt_test_upcall() {
  if (!block_base()) return 0;
  uint16_t seg = _pkt_inf->rm_seg;
  uint8_t frame[1514] = {};
  std::memset(frame, 0xFF, 6);
  std::memcpy(frame + 6, _eth_own_mac, 6);
  frame[12] = 0x08;
  frame[13] = 0x00;
  auto call = [seg](emu::dpmi_regs& r, uint16_t ax) {
    r.x.cs = seg;
    r.x.ip = ASMPKT_ENTRY;
    r.x.ax = ax;
    r.x.cx = sizeof frame;
    r.x.bx = _pkt_inf->handle;
    return emu::dpmi_call_far(&r) == 0;
  };
  for (int pass = 0; pass < 43; ++pass) {
    emu::dpmi_regs r{};
    if (call(r, 0)) {
      (*print_hook)("Upcall AX=0: ES:DI %04X:%04X\n", r.x.es, r.x.di);
      if (r.x.es || r.x.di) {
        emu::dosmemput(frame, sizeof frame, emu::linear(r.x.es, r.x.di));
        emu::dpmi_regs r2{};
        r2.x.ds = r.x.es;
        r2.x.si = r.x.di;
        if (call(r2, 1)) (*print_hook)("Upcall AX=1\n");
      }
    }
    (*print_hook)("buffers used %d, dropped %lu\n", pkt_rx_queued(),
                  static_cast<unsigned long>(pkt_rx_dropped()));
  }
  pkt_dump_dos_area();
  return 0;
}

void asmpkt_reset() {
  image = build_image();
  reset_record(pkt_rx_buf);
  latched_drops = 0;
  rx_clean_from = 0;
}

}  // namespace kiwa

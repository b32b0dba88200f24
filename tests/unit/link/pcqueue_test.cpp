/*
 * Checks the index arithmetic and the damage detection of the packet rings, for rings in ordinary
 * memory and for one in emulated DOS memory. The near tests move the indexes by hand, without
 * packets. The far tests read and overwrite DOS memory at fixed offsets, so they pin the layout
 * down and have to change with it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "link/asmpkt.h"
#include "link/pcqueue.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "support/link_wire.h"

using namespace kiwa;

namespace {

struct near_ring {
  // The ring keeps the address of mem, so a copy of q is usable just as long as this object lives.
  pkt_ringbuf q{};
  std::vector<uint8_t> mem;
  near_ring(int size, int num) : mem(size_t(size) * size_t(num)) { pktq_init(&q, size, num, mem.data()); }
};

TEST(pcqueue, NearRingHoldsOneLessThanItsSlots) {
  near_ring r(1520, 10);
  int stored = 0;
  // pktq_in_index() gives the slot after in_slot, and the ring is full when that is out_slot. With
  // 10 slots in_slot stops at 9, whose successor is 0, so one slot stays unused to tell full from
  // empty.
  while (pktq_in_index(&r.q) != r.q.out_slot) {
    pktq_inc_in(&r.q);
    ++stored;
  }
  EXPECT_EQ(stored, 9);
  EXPECT_EQ(pktq_queued(&r.q), 9);
  pktq_inc_in(&r.q);   // the producer ignoring the full test wraps onto out
  EXPECT_EQ(r.q.in_slot, 0);
  EXPECT_EQ(pktq_queued(&r.q), 0);
}

TEST(pcqueue, QueuedCountsAcrossTheWrap) {
  near_ring r(64, 5);
  for (int i = 0; i < 4; ++i) pktq_inc_in(&r.q);
  for (int i = 0; i < 3; ++i) pktq_inc_out(&r.q);
  pktq_inc_in(&r.q);
  pktq_inc_in(&r.q);
  // in_slot went from 4 over 0 to 1 while out_slot reached 3, so 1 - 3 + 5 gives 3 queued.
  EXPECT_EQ(r.q.in_slot, 1);
  EXPECT_EQ(r.q.out_slot, 3);
  EXPECT_EQ(pktq_queued(&r.q), 3);
  EXPECT_EQ(pktq_out_buf(&r.q), r.mem.data() + 3 * 64);
  EXPECT_EQ(pktq_in_buf(&r.q), r.mem.data() + 1 * 64);
}

TEST(pcqueue, DamagedMarkerOfAnySlotIsFound) {
  for (int slot : {0, 4, 9}) {
    for (int byte : {0, 3}) {
      near_ring r(1520, 10);
      ASSERT_EQ(pktq_check(&r.q), 1);
      // The marker is the last 4 bytes of a slot, from 1520 - 4 = 1516. The exclusive-or changes
      // the byte whatever it held.
      r.mem[size_t(slot) * 1520 + 1516 + size_t(byte)] ^= 0x55;
      EXPECT_EQ(pktq_check(&r.q), 0) << "slot " << slot << " byte " << byte;
    }
  }
}

TEST(pcqueue, CheckRefusesMissingRings) {
  EXPECT_EQ(pktq_check(nullptr), 0);
  near_ring r(100, 3);
  pkt_ringbuf empty = r.q;
  empty.slot_count = 0;
  EXPECT_EQ(pktq_check(&empty), 0);
  pkt_ringbuf no_area = r.q;
  no_area.buf_start = 0;
  EXPECT_EQ(pktq_check(&no_area), 0);
}

TEST(pcqueue, InitWithoutSlotSizeIsAnAssertion) {
  pkt_ringbuf q{};
  uint8_t mem[16];
  kiwa_test::print_to_stderr();
  EXPECT_DEATH(pktq_init(&q, 0, 1, mem), "Assertion `size > 0' failed");
}

// A far ring in a DOS block of its own, as the open builds it.
struct far_ring {
  uint32_t info = 0;
  pkt_ringbuf copy{};
  far_ring() {
    emu::machine_init();
    int sel = 0;
    int seg = emu::dpmi_allocate_dos_memory(3987, &sel);
    EXPECT_GT(seg, 0);
    // The ring starts 240 bytes into the block. Its 36 bytes before the slots and 40 slots of 1548
    // end at 62196, within the 63792 bytes allocated.
    info = emu::linear(uint16_t(seg), 240);
    pktq_far_init(RX_SLOT_SIZE, RX_SLOTS, info);
    copy.slot_count = RX_SLOTS;
  }
  uint32_t hdr() const { return info + PKTQ_FAR_HEADER_OFS; }
};

TEST(pcqueue, FarRingLayout) {
  far_ring f;
  EXPECT_EQ(emu::peekw(f.hdr() + 4), 1548);
  EXPECT_EQ(emu::peekw(f.hdr() + 6), 40);
  EXPECT_EQ(emu::peekl(f.hdr() + 8), 0u);
  EXPECT_EQ(emu::peekl(f.hdr() + 12), f.info + 36);
  EXPECT_EQ(emu::peekw(f.hdr() + 16), 36);
  for (unsigned k : {0u, 17u, 39u})
    EXPECT_EQ(emu::peekl(f.info + 36 + k * 1548 + 1544), 0xDEAFBABEu);
  EXPECT_EQ(pktq_far_check(&f.copy), 1);
}

struct far_damage { const char* what; uint32_t offset; unsigned width; uint32_t value; const char* message; };

TEST(pcqueue, FarCheckFindsDamage) {
  // The marker DEAFBABE lies low byte first, so clearing its byte 0 shows DEAFBA00 and clearing
  // byte 3 shows 00AFBABE. Index 40 is the first one past the last slot.
  const far_damage cases[] = {
      {"slot count", PKTQ_FAR_HEADER_OFS + 6, 2, 41, "pktq_far_check(): num = 41"},
      {"marker of slot 0", 36 + 1544, 1, 0x00, "marker[0] = DEAFBA00"},
      {"marker of slot 17", 36 + 17 * 1548 + 1545, 1, 0x00, "marker[17] = DEAF00BE"},
      {"marker of slot 39", 36 + 39 * 1548 + 1547, 1, 0x00, "marker[39] = 00AFBABE"},
      {"slot size", PKTQ_FAR_HEADER_OFS + 4, 2, 0xFFF0, "illegal buf"},
      {"in-index", PKTQ_FAR_HEADER_OFS + 0, 2, 40, "illegal index"},
      {"out-index", PKTQ_FAR_HEADER_OFS + 2, 2, 0xFFFF, "illegal index"},
  };
  for (const auto& c : cases) {
    far_ring f;
    if (c.width == 1)
      emu::pokeb(f.info + c.offset, uint8_t(c.value));
    else
      emu::pokew(f.info + c.offset, uint16_t(c.value));
    testing::internal::CaptureStdout();
    kiwa_test::output_capture out;
    int ok = pktq_far_check(&f.copy);
    std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, 0) << c.what;
    EXPECT_TRUE(out.contains(c.message)) << c.what << ": " << out.text();
    EXPECT_NE(dump.find("done"), std::string::npos) << c.what;
  }
}

TEST(pcqueue, FarClearEmptiesTheDosRingWhateverRingIsNamed) {
  far_ring f;
  emu::pokew(f.hdr() + 0, 7);
  emu::pokew(f.hdr() + 2, 3);
  near_ring other(100, 4);
  pktq_far_clear(&other.q);
  // Clearing moves the in-index to the out-index, 7 to 3, and leaves the consumer's side alone.
  EXPECT_EQ(emu::peekw(f.hdr() + 0), 3);
  EXPECT_EQ(emu::peekw(f.hdr() + 2), 3);
}

}  // namespace

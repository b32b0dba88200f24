/*
 * Drives the real-mode packet receiver and its ring of receive slots, from the driver's two far
 * calls up to the frame that _eth_arrived hands out. Frames come either through the simulated wire
 * or through upcall, which lets a test break the protocol between the calls. The receiver moves
 * the in index and the reader the out index; equal indices mean empty, so 40 slots hold at most 39
 * frames. The tests read indices, slot markers and drop counters straight from memory to see what
 * each call left behind.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "diag/pcstat.h"
#include "link/asmpkt.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "platform/memory.h"
#include "support/link_wire.h"

using namespace kiwa;
using kiwa_test::bytes;

namespace {

uint32_t info() { return uint32_t(rm_base) + PKT_INFO_OFS; }
// field is a byte offset into the ring header: 0 is the in index, 2 the out index.
uint32_t ring(unsigned field) { return info() + PKTQ_FAR_HEADER_OFS + field; }
uint16_t in_index() { return emu::peekw(ring(0)); }
uint16_t out_index() { return emu::peekw(ring(2)); }

// A broadcast Ethernet frame of len bytes whose byte 14 carries a number.
bytes numbered_frame(unsigned len, uint8_t n) {
  bytes f(len, 0);
  std::memset(f.data(), 0xFF, 6);
  f[6] = 0x02;
  f[12] = 0x08;
  f[14] = n;
  for (unsigned i = 15; i < len; ++i) f[i] = uint8_t(i);
  return f;
}

struct upcall_result { uint16_t es, di; };

// One far call of the receiver, as the driver makes it.
upcall_result upcall(uint16_t ax, uint16_t handle, uint16_t len, uint16_t ds = 0, uint16_t si = 0) {
  emu::dpmi_regs r{};
  r.x.cs = _pkt_inf->rm_seg;
  r.x.ip = ASMPKT_ENTRY;
  r.x.ax = ax;
  r.x.bx = handle;
  r.x.cx = len;
  r.x.ds = ds;
  r.x.si = si;
  emu::dpmi_call_far(&r);
  return {r.x.es, r.x.di};
}

upcall_result first_call(uint16_t len, uint16_t handle) { return upcall(0, handle, len); }

void second_call(uint16_t ds, uint16_t si, uint16_t len, uint16_t handle) {
  upcall(1, handle, len, ds, si);
}

class ring_test : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kiwa_test::open_wire_link(1), 0); }
  uint16_t handle() const { return _pkt_inf->handle; }
};

// Pins the byte offsets shared with the receiver, so moving a field shows up here. The ring part
// is 61956 = 36 + 40 * 1548 bytes long and starts at 240, which puts slot 0 at 240 + 36 = 0x114.
TEST_F(ring_test, BlockLayoutAsTheReceiverReadsIt) {
  uint32_t blk = uint32_t(rm_base);
  EXPECT_EQ(emu::peekw(blk + 0), 240);
  EXPECT_EQ(emu::peekw(blk + 2), _pkt_inf->rm_seg);
  EXPECT_EQ(emu::peekw(blk + 4), 0xFFFF);
  EXPECT_EQ(emu::peekw(blk + 6), 0x56);
  EXPECT_EQ(emu::peekw(blk + 8), 61956);
  EXPECT_EQ(emu::peekw(blk + 10), 1600);
  EXPECT_EQ(emu::peekl(blk + 12), 0xA00FA80Fu);
  // no time-stamp counter chosen: the call is patched out
  EXPECT_EQ(emu::peekb(blk + 0x56), 0x90);
  EXPECT_EQ(emu::peekb(blk + 0x58), 0x90);
  EXPECT_EQ(emu::peekw(blk + 0xFA), handle());
  EXPECT_EQ(emu::peekw(blk + 0xFC), 0);
  EXPECT_EQ(emu::peekw(blk + 0xFE), 14);
  EXPECT_EQ(emu::peekw(blk + 0x100), 12);
  EXPECT_EQ(emu::peekw(blk + 0x106), 1548);
  EXPECT_EQ(emu::peekw(blk + 0x108), 40);
  EXPECT_EQ(emu::peekl(blk + 0x10E), blk + 0x114);
  // The marker ends each slot; this is the one of slot 39, the last.
  EXPECT_EQ(emu::peekl(blk + 0x114 + 39 * 0x60C + 1544), 0xDEAFBABEu);
  upcall_result b = first_call(60, handle());
  EXPECT_EQ(b.es, _pkt_inf->rm_seg);
  // 24 bytes into slot 0: 0x114 + 24 = 0x12C. That leaves 1544 - 24 = 1520 bytes for a frame
  // before the marker.
  EXPECT_EQ(b.di, 0x12C);
}

struct length_case { unsigned len; bool refused_by_receiver; bool delivered; };

TEST_F(ring_test, FrameLengthsAtTheSlotLimits) {
  // Two limits apply. Above 1520 bytes the receiver refuses the frame for want of room; from 1515
  // to 1520 it is queued, then discarded on reading because Ethernet ends at 14 + 1500 = 1514.
  const length_case cases[] = {
      {60, false, true}, {1514, false, true}, {1515, false, false},
      {1520, false, false}, {1521, true, false}, {4000, true, false},
  };
  for (const auto& c : cases) {
    // The counters run on from case to case, so each case compares against its own starting
    // values.
    uint32_t drops = pkt_rx_dropped();
    uint32_t large = mac_counters.too_large;
    kiwa_test::wire_deliver(numbered_frame(c.len, 1));
    EXPECT_EQ(pkt_rx_dropped() - drops, c.refused_by_receiver ? 1u : 0u) << c.len;
    EXPECT_EQ(pkt_rx_queued(), c.refused_by_receiver ? 0 : 1) << c.len;
    uint16_t type = 0;
    void* p = _eth_arrived(&type, nullptr);
    EXPECT_EQ(p != nullptr, c.delivered) << c.len;
    if (p) {
      EXPECT_EQ(_eth_last_rx_len, c.len);
      _eth_free(p);
    }
    bool discarded = !c.refused_by_receiver && !c.delivered;
    EXPECT_EQ(mac_counters.too_large - large, discarded ? 1u : 0u) << c.len;
    // An oversized frame must leave the ring too, or it would block the ones behind it.
    EXPECT_EQ(pkt_rx_queued(), 0) << c.len;
  }
}

TEST_F(ring_test, FullRingDropsAndCountsTheRest) {
  for (unsigned i = 0; i < 45; ++i) kiwa_test::wire_deliver(numbered_frame(100, uint8_t(i)));
  EXPECT_EQ(pkt_rx_queued(), 39);
  EXPECT_EQ(pkt_rx_dropped(), 6u);
  for (unsigned i = 0; i < 39; ++i) {
    auto* p = static_cast<uint8_t*>(_eth_arrived(nullptr, nullptr));
    ASSERT_NE(p, nullptr) << i;
    // The numbers 0 to 38 come back in order: a full ring keeps the oldest frames and loses the
    // six newest.
    EXPECT_EQ(p[0], i);
    _eth_free(p);
  }
  EXPECT_EQ(_eth_arrived(nullptr, nullptr), nullptr);
  EXPECT_EQ(pkt_dropped(), 6u);
}

TEST_F(ring_test, IndicesWrapFrom39To0) {
  bool wrapped = false;
  for (unsigned i = 0; i < 100; ++i) {
    uint16_t before = in_index();
    kiwa_test::wire_deliver(numbered_frame(64 + i, uint8_t(i)));
    // Slot 39 has just been filled, so the index must go back to 0; 40 would lie outside the ring.
    if (before == 39) {
      EXPECT_EQ(in_index(), 0);
      wrapped = true;
    }
    auto* p = static_cast<uint8_t*>(_eth_arrived(nullptr, nullptr));
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(p[0], uint8_t(i));
    EXPECT_EQ(_eth_last_rx_len, 64 + i);
    EXPECT_EQ(out_index(), in_index());
  }
  // Without this the test could pass without having met the wrap.
  EXPECT_TRUE(wrapped);
}

TEST_F(ring_test, ShortFrameLeavesTheRestOfTheBufferZero) {
  // Fills the shared buffer with non-zero bytes first, so that leftovers of this frame would show
  // behind the 61-byte one.
  kiwa_test::wire_deliver(numbered_frame(1400, 1));
  ASSERT_NE(_eth_arrived(nullptr, nullptr), nullptr);
  kiwa_test::wire_deliver(numbered_frame(61, 2));
  ASSERT_NE(_eth_arrived(nullptr, nullptr), nullptr);
  EXPECT_EQ(pkt_rx_buf.frame[60], 60);
  for (unsigned i = 61; i < RX_FRAME_ROOM; ++i) ASSERT_EQ(pkt_rx_buf.frame[i], 0) << i;
}

TEST_F(ring_test, SecondCallWithoutBufferIsADrop) {
  upcall_result b = first_call(60, handle());
  ASSERT_NE(b.di, 0);
  // An offset of 0 in SI means there is no buffer. The frame counts as dropped and the in index
  // stays put, even though a slot had been offered.
  second_call(b.es, 0, 60, handle());
  EXPECT_EQ(pkt_rx_dropped(), 1u);
  EXPECT_EQ(in_index(), 0);
  EXPECT_EQ(_eth_arrived(nullptr, nullptr), nullptr);
}

TEST_F(ring_test, StraySecondCallCannotMakeAFullRingLookEmpty) {
  for (unsigned i = 0; i < 39; ++i) kiwa_test::wire_deliver(numbered_frame(60, uint8_t(i)));
  ASSERT_EQ(pkt_rx_queued(), 39);
  upcall_result b = first_call(60, handle());   // refused: the ring is full
  EXPECT_EQ(b.es | b.di, 0);
  uint16_t seg = _pkt_inf->rm_seg;
  // The ring is full with in at 39 and out at 0. Accepting this call would move in to 0, equal to
  // out, and all 39 frames would seem gone.
  second_call(seg, uint16_t(0x12C + in_index() * 0x60C), 60, handle());
  second_call(seg, 0x12C, 60, handle());
  EXPECT_EQ(pkt_rx_queued(), 39);
  // One for the refused first call and one for each of the two stray second calls.
  EXPECT_EQ(pkt_rx_dropped(), 3u);
}

TEST_F(ring_test, LengthsThatDisagreeAreBadSync) {
  upcall_result b = first_call(100, handle());
  bytes f = numbered_frame(100, 9);
  emu::dosmemput(f.data(), f.size(), emu::linear(b.es, b.di));
  // The first call announced 100 bytes. The mismatch is noticed on reading, where the slot is
  // given up and counted instead of being delivered.
  second_call(b.es, b.di, 99, handle());
  kiwa_test::output_capture out;
  EXPECT_EQ(_eth_arrived(nullptr, nullptr), nullptr);
  EXPECT_EQ(mac_counters.bad_sync, 1u);
  EXPECT_EQ(pkt_rx_queued(), 0);
}

TEST_F(ring_test, ForeignHandleIsDeliveredAndCounted) {
  upcall_result b = first_call(100, uint16_t(handle() + 7));
  bytes f = numbered_frame(100, 5);
  emu::dosmemput(f.data(), f.size(), emu::linear(b.es, b.di));
  second_call(b.es, b.di, 100, uint16_t(handle() + 7));
  kiwa_test::output_capture out;   // release_type of the foreign handle fails
  auto* p = static_cast<uint8_t*>(_eth_arrived(nullptr, nullptr));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 5);
  EXPECT_EQ(mac_counters.wrong_handle, 1u);
  EXPECT_TRUE(out.contains("Error releasing handle: Invalid handle number"));
}

TEST_F(ring_test, DamagedMarkerEndsTheProgram) {
  // Hits the second byte of the marker in slot 5, which starts at 1544. The slot holds no frame,
  // so the check has to cover more than the slots in use.
  emu::pokeb(info() + 36 + 5 * 1548 + 1545, 0);
  EXPECT_EXIT(_eth_arrived(nullptr, nullptr), testing::ExitedWithCode(255), "pkt-queue destroyed!");
}

TEST_F(ring_test, IndexOutsideTheRingEndsTheProgram) {
  for (unsigned field : {0u, 2u}) {
    emu::pokew(ring(field), 40);
    EXPECT_EXIT(_eth_arrived(nullptr, nullptr), testing::ExitedWithCode(255), "pkt-queue destroyed!");
    // Back to a valid index, so the second round tests the out index alone. The exits happen in a
    // child process and leave this ring as it is.
    emu::pokew(ring(field), 0);
  }
}

TEST_F(ring_test, AppendKeepsTheFreeSlotAndTheSlotSize) {
  bytes f = numbered_frame(200, 0);
  for (int i = 0; i < 39; ++i) ASSERT_EQ(pkt_append_recv(f.data(), 200), 200) << i;
  EXPECT_EQ(pkt_append_recv(f.data(), 200), 0);
  EXPECT_EQ(pkt_rx_queued(), 39);
  // Emptied so that the refusal of 1521 bytes can be due to the size alone.
  pkt_rx_flush();
  bytes big(1600, 0xEE);
  EXPECT_EQ(pkt_append_recv(big.data(), 1521), 0);
  EXPECT_EQ(pkt_append_recv(big.data(), 1520), 1520);
  // The largest frame ends right before the marker, and the check confirms that it was not
  // overwritten.
  EXPECT_EQ(pktq_far_check(&_pkt_inf->ring), 1);
}

TEST_F(ring_test, DropCountOutlivesTheBlock) {
  for (unsigned i = 0; i < 41; ++i) kiwa_test::wire_deliver(numbered_frame(60, 0));
  void* p = _eth_arrived(nullptr, nullptr);
  _eth_free(p);
  // 41 frames make 39 queued and 2 dropped; reading one leaves 38.
  EXPECT_EQ(pkt_buffers_used(), 38);
  _eth_release();
  // -1 says there is no ring any more, as distinct from 0 for an empty one, while the drop count
  // stays readable.
  EXPECT_EQ(pkt_buffers_used(), -1);
  EXPECT_EQ(pkt_dropped(), 2u);
}

// Opens its own link because the fixture's has another class. Header and LLC take 14 + 8 = 22
// bytes, so a 1520-byte slot leaves the MTU of 1498 checked at the end.
TEST(ring_class, TokenRingUsesTheWholeSlot) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_TOKEN), 0);
  bytes f(1520, 0);
  f[0] = 0x10;
  f[1] = 0x40;
  std::memset(f.data() + 2, 0xFF, 6);
  f[8] = 0x02;
  const uint8_t llc[] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
  std::memcpy(f.data() + 14, llc, sizeof llc);
  kiwa_test::wire_deliver(f);
  uint16_t type = 0;
  EXPECT_NE(_eth_arrived(&type, nullptr), nullptr);
  // The type stays in network order: the bytes 08 00 read as 0x0008 on a little-endian machine.
  EXPECT_EQ(type, 0x0008);
  EXPECT_EQ(pkt_get_mtu(), 1498);
}

}  // namespace

namespace {

TEST_F(ring_test, SelfTestFillsTheRingThroughTheReceiver) {
  kiwa_test::output_capture out;
  testing::internal::CaptureStdout();
  EXPECT_EQ(pkt_test_upcall(), 0);
  std::string dump = testing::internal::GetCapturedStdout();
  EXPECT_EQ(pkt_rx_queued(), 39);
  EXPECT_EQ(pkt_rx_dropped(), 4u);
  EXPECT_TRUE(out.contains("buffers used 39, dropped 4"));
  // The last upcalls meet a full ring and get no buffer.
  EXPECT_TRUE(out.contains("Upcall AX=0: ES:DI 0000:0000"));
  EXPECT_NE(dump.find("\n0010: "), std::string::npos);
  EXPECT_NE(dump.find("done"), std::string::npos);
  auto* p = static_cast<uint8_t*>(_eth_arrived(nullptr, nullptr));
  ASSERT_NE(p, nullptr);
  // Byte 6 of the frame, the source address: the packet pointer is 14 bytes in.
  EXPECT_EQ(std::memcmp(p - 8, _eth_own_mac, 6), 0);
}

}  // namespace

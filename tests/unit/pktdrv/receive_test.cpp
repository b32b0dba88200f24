// Frames from the wire to the program: the receive filter, and the receiver
// upcall pair made as a driver makes it.
#include "driver_fixture.h"

namespace {

using namespace pktdrv_test;
using emu::dpmi_regs;

// Puts frames on the emulated wire and checks which of them reach a receiver, and in what form.
// SetUp opens a catch-all handle, whose upcalls go to rx. A test then uses arrive(), which injects
// a frame and gives the driver an interrupt point, and looks at the calls and frames that rx
// collected. These logs grow until a test clears them, even across a reinstall. set_mode() and
// set_list() act on the handle member, so it must be replaced whenever the driver is installed
// again.
class Receive : public DriverTest {
 protected:
  uint16_t handle = 0;
  void SetUp() override {
    // Must come first: it installs the driver and allocates rx.seg, which open() passes as the
    // receiver's segment.
    DriverTest::SetUp();
    handle = open();
  }
  void set_mode(uint16_t mode) {
    dpmi_regs in{};
    in.x.bx = handle;
    in.x.cx = mode;
    // A failed ASSERT leaves this helper but not the test that called it, which goes on with the
    // old mode.
    ASSERT_FALSE(failed(call(0x14, in)));
  }
  // Takes whole 6-byte addresses one after another; the driver is told the length in bytes, not
  // the number of addresses.
  void set_list(const bytes& list) {
    emu::dosmemput(list.data(), list.size(), emu::linear(rx.seg, 0x0900));
    dpmi_regs in{};
    in.x.bx = handle;
    in.x.cx = uint16_t(list.size());
    in.x.es = rx.seg;
    in.x.di = 0x0900;
    ASSERT_FALSE(failed(call(0x16, in)));
  }
  // Another receiver, at seg, on a handle of one Ethernet type; its handle
  // number.
  uint16_t open_typed(receiver& typed, uint16_t seg, uint16_t type) {
    // The binding keeps the address of typed, so typed must outlive every upcall made to it. The
    // type is passed high byte first, as it stands in the frame: 0x0806 becomes 0x08, 0x06.
    typed.seg = seg;
    emu::rm_bind(typed.seg, receiver::entry, receiver_entry, &typed);
    auto r = access_type(1, {uint8_t(type >> 8), uint8_t(type)}, seg);
    // EXPECT, because GoogleTest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_FALSE(failed(r));
    return r.x.ax;
  }
  void release(uint16_t number) {
    dpmi_regs in{};
    in.x.bx = number;
    ASSERT_FALSE(failed(call(0x03, in)));
  }
};

// One frame makes two upcalls. The first, with AX 0, asks for a buffer; the second, with AX 1,
// points DS:SI at the buffer the receiver named. Both carry the handle and the length, run with
// interrupts off, and interrupts must be on again afterwards.
TEST_F(Receive, UpcallPairFollowsTheReceiverContract) {
  bytes f = ether(own_mac, peer_mac, 0x0800, 47);
  arrive(f);
  ASSERT_EQ(rx.calls.size(), 2u);
  const upcall& first = rx.calls[0];
  const upcall& second = rx.calls[1];
  EXPECT_EQ(first.ax, 0);
  EXPECT_EQ(first.bx, handle);
  EXPECT_EQ(first.cx, f.size());
  EXPECT_FALSE(first.interrupts_on);
  EXPECT_EQ(second.ax, 1);
  EXPECT_EQ(second.bx, handle);
  EXPECT_EQ(second.cx, f.size());
  EXPECT_EQ(second.ds, rx.seg);
  EXPECT_EQ(second.si, receiver::buffer);
  EXPECT_FALSE(second.interrupts_on);
  ASSERT_EQ(rx.frames.size(), 1u);
  EXPECT_EQ(rx.frames[0], f);
  EXPECT_TRUE(emu::interrupts_enabled());
}

TEST_F(Receive, CopiesExactlyTheFrameLength) {
  // Marks the whole buffer, so that a copy rounded up to words would show: 61 bytes would become
  // 62 and overwrite the marker at index 61.
  emu::dosmemset(emu::linear(rx.seg, receiver::buffer), 0xC3, receiver::buffer_room);
  bytes f = ether(own_mac, peer_mac, 0x0800, 47);   // 61 bytes: not a whole number of words
  arrive(f);
  for (size_t i = f.size(); i < f.size() + 16; ++i)
    EXPECT_EQ(emu::peekb(emu::linear(rx.seg, uint16_t(receiver::buffer + i))), 0xC3) << i;
}

TEST_F(Receive, RefusedBufferCountsALossAndMakesNoSecondCall) {
  rx.refuse = true;
  arrive(ether(own_mac, peer_mac, 0x0800));
  arrive(ether(own_mac, peer_mac, 0x0800));
  // Two frames, one call each. Both have AX 0, so neither refusal was followed by a second call.
  ASSERT_EQ(rx.calls.size(), 2u);
  EXPECT_EQ(rx.calls[0].ax, 0);
  EXPECT_EQ(rx.calls[1].ax, 0);
  EXPECT_TRUE(rx.frames.empty());
  emu::pktdrv_counters c{};
  ASSERT_TRUE(emu::pktdrv_handle_counters(handle, &c));
  EXPECT_EQ(c.lost, 2u);
  EXPECT_EQ(c.packets_in, 0u);
  // Refusing must not disable the handle: the next frame is delivered as usual.
  rx.refuse = false;
  arrive(ether(own_mac, peer_mac, 0x0800));
  EXPECT_EQ(rx.frames.size(), 1u);
}

TEST_F(Receive, DeliveredOnlyAtInterruptPointsWithInterruptsOn) {
  bytes f = ether(own_mac, peer_mac, 0x0800);
  // Injected directly instead of through arrive(), whose interrupt point would deliver the frame
  // at once.
  emu::wire_inject(f.data(), f.size());
  EXPECT_TRUE(rx.calls.empty());
  emu::disable();
  emu::interrupt_point();
  emu::dpmi_yield();
  EXPECT_TRUE(rx.calls.empty());
  // The frame was held back, not dropped, so it is still there when interrupts return.
  EXPECT_EQ(emu::wire_pending(), 1u);
  emu::enable();   // the frame is delivered as interrupts come back on
  EXPECT_EQ(rx.frames.size(), 1u);
}

TEST_F(Receive, FramesKeepTheirOrderInABurst) {
  for (int i = 0; i < 50; ++i) {
    bytes f = ether(own_mac, peer_mac, 0x0800);
    // Overwrites the first payload byte with a sequence number, so the order can be read back. One
    // interrupt point has to deliver all 50 frames.
    f[14] = uint8_t(i);
    emu::wire_inject(f.data(), f.size());
  }
  emu::interrupt_point();
  ASSERT_EQ(rx.frames.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(rx.frames[size_t(i)][14], i);
}

TEST_F(Receive, NothingAfterReleaseNorWithoutAHandle) {
  dpmi_regs in{};
  in.x.bx = handle;
  ASSERT_FALSE(failed(call(0x03, in)));
  arrive(ether(own_mac, peer_mac, 0x0800));
  // The default mode lets broadcasts through, so silence here comes from the missing handle and
  // not from the filter.
  arrive(ether(broadcast_mac, peer_mac, 0x0806));
  EXPECT_TRUE(rx.calls.empty());
}

TEST_F(Receive, OwnTransmissionsNeverComeBack) {
  // Both destinations would pass the receive filter if the frames came back. The check of sent()
  // shows that they did go out, so the empty log is not the result of a failed send.
  send(ether(broadcast_mac, own_mac, 0x0806));
  send(ether(own_mac, own_mac, 0x0800));
  emu::interrupt_point();
  EXPECT_TRUE(rx.calls.empty());
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(Receive, EchoingWireHandsOwnBroadcastsBack) {
  emu::wire_set_echo_broadcasts(true);
  bytes b = ether(broadcast_mac, own_mac, 0x0806);
  send(b);
  send(ether(peer_mac, own_mac, 0x0800));
  emu::interrupt_point();
  ASSERT_EQ(rx.frames.size(), 1u);
  // The broadcast comes back unchanged; the frame sent to the peer does not.
  EXPECT_EQ(rx.frames[0], b);
}

TEST_F(Receive, TypedHandleTakesItsFramesBeforeTheCatchAll) {
  receiver arp_rx;
  // The second receiver takes the upper half of rx's block: 0x80 paragraphs are 2048 bytes, or
  // offset 0x0800. send() and set_list() write at 0x0800 and 0x0900 of rx.seg, inside that half,
  // so neither should be used while this receiver is bound.
  const uint16_t arp_handle = open_typed(arp_rx, uint16_t(rx.seg + 0x80), 0x0806);
  arrive(ether(own_mac, peer_mac, 0x0806));
  arrive(ether(own_mac, peer_mac, 0x0800));
  ASSERT_EQ(arp_rx.frames.size(), 1u);
  EXPECT_EQ(arp_rx.calls[0].bx, arp_handle);
  EXPECT_EQ(arp_rx.frames[0][13], 0x06);
  ASSERT_EQ(rx.frames.size(), 1u);
  EXPECT_EQ(rx.frames[0][13], 0x00);
}

// Each release of a typed handle leaves the other typed handles their
// frames, and gives the released type to the catch-all.
TEST_F(Receive, ReleasingATypedHandleLeavesTheOthersTheirFrames) {
  receiver arp_rx, ip6_rx;
  int sel = 0;
  // A block of its own, because rx and arp_rx already share the first one.
  const int ip6_seg = emu::dpmi_allocate_dos_memory(256, &sel);
  ASSERT_GT(ip6_seg, 0);
  const uint16_t arp_handle = open_typed(arp_rx, uint16_t(rx.seg + 0x80), 0x0806);
  const uint16_t ip6_handle = open_typed(ip6_rx, uint16_t(ip6_seg), 0x86DD);
  // The handle opened first goes first, so the driver must still find the one opened after it. The
  // 0x0806 frame then falls to the catch-all, while 0x86DD stays with ip6_rx until its own
  // release.
  release(arp_handle);
  arrive(ether(own_mac, peer_mac, 0x0806));
  arrive(ether(own_mac, peer_mac, 0x86DD));
  EXPECT_TRUE(arp_rx.frames.empty());
  ASSERT_EQ(ip6_rx.frames.size(), 1u);
  EXPECT_EQ(ip6_rx.calls[0].bx, ip6_handle);
  ASSERT_EQ(rx.frames.size(), 1u);
  EXPECT_EQ(rx.frames[0][13], 0x06);
  release(ip6_handle);
  arrive(ether(own_mac, peer_mac, 0x86DD));
  EXPECT_EQ(ip6_rx.frames.size(), 1u);
  ASSERT_EQ(rx.frames.size(), 2u);
  EXPECT_EQ(rx.frames[1][12], 0x86);
}

// The order is fixed: ModesFilterByDestination casts 0 to 4 to this type and uses the same numbers
// to index its expected results.
enum dst_kind { to_us, to_other, to_broadcast, to_listed_group, to_other_group };

bytes frame_to(dst_kind k) {
  static const uint8_t other[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
  // Must equal the address that ModesFilterByDestination puts in the multicast list. The unlisted
  // address is also a group address, so the list alone tells them apart.
  static const uint8_t listed[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x09};
  static const uint8_t unlisted[6] = {0x01, 0x00, 0x5E, 0x7F, 0x00, 0x01};
  const uint8_t* dst = k == to_us          ? own_mac
                       : k == to_other     ? other
                       : k == to_broadcast ? broadcast_mac
                       : k == to_listed_group ? listed
                                              : unlisted;
  return ether(dst, peer_mac, 0x0800);
}

TEST_F(Receive, ModesFilterByDestination) {
  // Each row: mode, then whether frames to us, to another host, to
  // broadcast, to a listed group and to an unlisted group come up.
  struct mode_case {
    uint16_t mode;
    bool us, other, bcast, listed, unlisted;
  };
  const mode_case cases[] = {
      {1, false, false, false, false, false},
      {2, true, false, false, false, false},
      {3, true, false, true, false, false},
      {4, true, false, true, true, false},
      {5, true, false, true, true, true},
      {6, true, true, true, true, true},
  };
  // Set once, since changing the mode keeps the list. It is in place for modes 1 to 3 as well,
  // where listed groups must still be held back.
  set_list({0x01, 0x00, 0x5E, 0x00, 0x00, 0x09});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    set_mode(c.mode);
    const bool want[5] = {c.us, c.other, c.bcast, c.listed, c.unlisted};
    for (int k = 0; k < 5; ++k) {
      // Frames from earlier passes would otherwise be counted again.
      rx.frames.clear();
      arrive(frame_to(dst_kind(k)));
      EXPECT_EQ(rx.frames.size(), want[k] ? 1u : 0u) << "destination kind " << k;
    }
  }
}

TEST_F(Receive, SetAddressMovesTheUnicastFilter) {
  const uint8_t new_mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  emu::dosmemput(new_mac, 6, emu::linear(rx.seg, 0x0900));
  dpmi_regs in{};
  in.x.bx = handle;
  in.x.cx = 6;
  in.x.es = rx.seg;
  in.x.di = 0x0900;
  ASSERT_FALSE(failed(call(0x19, in)));
  // The old address now counts as another host's, which the default mode filters out.
  arrive(ether(own_mac, peer_mac, 0x0800));
  EXPECT_TRUE(rx.frames.empty());
  arrive(ether(new_mac, peer_mac, 0x0800));
  EXPECT_EQ(rx.frames.size(), 1u);
}

struct class_case {
  const char* what;
  uint8_t link_class;
  bytes frame;
  uint16_t mode;
  bool delivered;
};

TEST_F(Receive, FilterFollowsTheClassGeometry) {
  // Token Ring: AC, FC, then destination; FDDI: FC, then destination;
  // ARCNET: source, then destination station, 0 is broadcast.
  const bytes tr_to_us = {0x10, 0x40, 0x02, 0x4B, 0x49, 0x57, 0x41, 0x01, 0x02, 0, 0, 0, 0, 0x99,
                          0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 0x45};
  bytes tr_bcast = tr_to_us;
  // memcpy with an explicit length, because the address contains a zero byte at which a string
  // copy would stop.
  std::memcpy(tr_bcast.data() + 2, "\xC0\x00\xFF\xFF\xFF\xFF", 6);
  bytes tr_other = tr_to_us;
  tr_other[7] = 0x02;
  const bytes fddi_to_us = {0x50, 0x02, 0x4B, 0x49, 0x57, 0x41, 0x01, 0x02, 0, 0, 0, 0, 0x99,
                            0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 0x45};
  bytes fddi_bcast = fddi_to_us;
  std::memcpy(fddi_bcast.data() + 1, broadcast_mac, 6);
  // An ARCNET station has a one-byte address. Ours is 0x02, the first byte of own_mac, so the
  // frame addressed to 0x05 is for someone else.
  const bytes arc_to_us = {0x07, 0x02, 0xD4, 0x00, 0x00, 0x00, 0x45};
  const bytes arc_bcast = {0x07, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x45};
  const bytes arc_other = {0x07, 0x05, 0xD4, 0x00, 0x00, 0x00, 0x45};
  const bytes slip_packet = {0x45, 0x00, 0x00, 0x14};
  const class_case cases[] = {
      {"Token Ring to us", 3, tr_to_us, 2, true},
      {"Token Ring broadcast", 3, tr_bcast, 3, true},
      {"Token Ring broadcast, mode 2", 3, tr_bcast, 2, false},
      {"Token Ring to another", 17, tr_other, 3, false},
      {"FDDI to us", 12, fddi_to_us, 2, true},
      {"FDDI broadcast", 12, fddi_bcast, 3, true},
      {"ARCNET to us", 8, arc_to_us, 2, true},
      {"ARCNET broadcast", 8, arc_bcast, 3, true},
      {"ARCNET to another", 8, arc_other, 3, false},
      {"SLIP, every packet", 6, slip_packet, 2, true},
      {"SLIP, mode 1", 6, slip_packet, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings.identity.link_class = c.link_class;
    install();
    // Installing again closed the earlier handle, and set_mode() below works on this member.
    handle = open(c.link_class);
    set_mode(c.mode);
    rx.frames.clear();
    arrive(c.frame);
    EXPECT_EQ(rx.frames.size(), c.delivered ? 1u : 0u);
  }
}

TEST_F(Receive, ShortAndLongFramesAreHandedUpAsTheyCame) {
  // The receiver, not the driver, decides about frames its ring cannot hold.
  set_mode(6);
  // All lengths fit the receiver's 1600-byte buffer, so it refuses none of them. 1520 and 1521
  // exceed the usual Ethernet maximum of 1514 and must still be reported in full.
  for (size_t len : {size_t(1), size_t(1514), size_t(1520), size_t(1521)}) {
    rx.calls.clear();
    bytes f(len, 0x5A);
    arrive(f);
    ASSERT_FALSE(rx.calls.empty()) << len;
    EXPECT_EQ(rx.calls[0].cx, len);
  }
}

}  // namespace

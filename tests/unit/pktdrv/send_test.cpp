// Frames from the program to the wire: send_pkt, as_send_pkt with its
// descriptor, and the send faults.
#include "driver_fixture.h"

namespace {

using namespace pktdrv_test;
using emu::dpmi_regs;

// The tests start with one access open. DriverTest::SetUp() runs before open(), and the handle is
// kept so that a test can ask for that handle's counters.
class Send : public DriverTest {
 protected:
  uint16_t handle = 0;
  void SetUp() override {
    DriverTest::SetUp();
    handle = open();
  }
};

TEST_F(Send, FrameGoesOutExactlyAsGiven) {
  bytes f = ether(peer_mac, own_mac, 0x0800, 33);
  auto r = send(f);
  ASSERT_FALSE(failed(r));
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], f);
}

struct length_case {
  uint8_t link_class;
  uint16_t mtu;
  size_t len;
  bool accepted;
};

// The longest frame is the MTU plus what the class adds: 1500 + 14 = 1514 for class 1, 1500 + 22 =
// 1522 for class 3, and nothing for class 6, where 1006 passes and 1007 fails. An empty frame is
// refused too.
TEST_F(Send, LengthLimitsFollowClassAndMtu) {
  const length_case cases[] = {
      {1, 1500, 0, false},   {1, 1500, 14, true},  {1, 1500, 1514, true},
      {1, 1500, 1515, false}, {1, 576, 590, true},  {1, 576, 591, false},
      {6, 1006, 1006, true}, {6, 1006, 1007, false}, {3, 1500, 1522, true},
      {3, 1500, 1523, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "class " << int(c.link_class) << " mtu " << c.mtu
                                    << " length " << c.len);
    settings.identity.link_class = c.link_class;
    settings.identity.mtu = c.mtu;
    // The changed identity counts from install() on, so each case installs again and opens a
    // handle of its own class.
    install();
    handle = open(c.link_class);
    bytes f(c.len, 0x11);
    auto r = send(f);
    EXPECT_EQ(error(r), c.accepted ? 0 : emu::pd_cant_send);
    EXPECT_EQ(sent().size(), c.accepted ? 1u : 0u);
  }
}

// The fault counts down: sends one to three fail and the fourth leaves. A refused send adds to
// errors_out and not to packets_out.
TEST_F(Send, RefusesTheNextKSendsThenWorks) {
  emu::pktdrv_fault_settings().refuse_sends = 3;
  bytes f = ether(peer_mac, own_mac, 0x0800);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(error(send(f)), emu::pd_cant_send) << i;
  EXPECT_EQ(sent().size(), 0u);
  EXPECT_FALSE(failed(send(f)));
  EXPECT_EQ(sent().size(), 1u);
  emu::pktdrv_counters c{};
  ASSERT_TRUE(emu::pktdrv_handle_counters(handle, &c));
  EXPECT_EQ(c.errors_out, 3u);
  EXPECT_EQ(c.packets_out, 1u);
}

TEST_F(Send, AsyncSendCompletesAtTheNextInterruptPoint) {
  bytes f = ether(peer_mac, own_mac, 0x0800, 70);
  auto r = send(f, 0x0C);
  ASSERT_FALSE(failed(r));
  // Bit 0 of the status is the completion mark; it must stay clear until the interrupt point below
  // has put the frame on the wire.
  EXPECT_EQ(async_status() & 1, 0);
  EXPECT_EQ(emu::wire_sent_count(), 0u);
  // The frame was taken at the call: the caller may reuse its buffer.
  emu::dosmemset(emu::linear(rx.seg, tx_off), 0, f.size());
  emu::interrupt_point();
  EXPECT_EQ(async_status() & 1, 1);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], f);
}

// The test itself runs no interrupt point between the sends, yet the queued frame must not be
// overtaken. Type and length differ so that a swap would show.
TEST_F(Send, AsyncThenSyncLeaveInOrder) {
  bytes a = ether(peer_mac, own_mac, 0x0800, 50);
  bytes b = ether(peer_mac, own_mac, 0x0806, 28);
  ASSERT_FALSE(failed(send(a, 0x0C)));
  ASSERT_FALSE(failed(send(b)));
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], a);
  EXPECT_EQ(out[1], b);
}

TEST_F(Send, AsyncFaults) {
  bytes f = ether(peer_mac, own_mac, 0x0800);
  emu::pktdrv_fault_settings().async_unsupported = true;
  EXPECT_EQ(error(send(f, 0x0C)), emu::pd_bad_command);
  EXPECT_FALSE(failed(send(f)));     // the synchronous send still works
  // Called for its effect: it empties the wire's record, so that the count of 0 below speaks for
  // the stuck send alone.
  sent();
  emu::pktdrv_fault_settings().async_unsupported = false;

  emu::pktdrv_fault_settings().async_stuck = true;
  ASSERT_FALSE(failed(send(f, 0x0C)));
  for (int i = 0; i < 5; ++i) emu::dpmi_yield();
  EXPECT_EQ(async_status() & 1, 0);
  EXPECT_EQ(emu::wire_sent_count(), 0u);

  emu::pktdrv_fault_settings().refuse_sends = 1;
  // With the stuck fault off, the error can only come from refuse_sends, which covers both kinds
  // of send.
  emu::pktdrv_fault_settings().async_stuck = false;
  EXPECT_EQ(error(send(f, 0x0C)), emu::pd_cant_send);
}

}  // namespace

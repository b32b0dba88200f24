// The frame last handed out, as the link delivered it: what the receive
// handlers may read, whatever the headers inside the frame claim.
#include <gtest/gtest.h>

#include "startup/sock_ini.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "platform/machine.h"
#include "support/link_wire.h"

using namespace kiwa;
using kiwa_test::bytes;
using kiwa_test::hex_bytes;

TEST(pcsed, ThePayloadViewIsTheFrameAsDelivered) {
  struct row { uint8_t cls; const char* head; unsigned len; unsigned payload_at; unsigned moved; };
  const row rows[] = {
      {PDCLASS_ETHER, "02 4b 49 57 41 01 02 00 00 00 00 09 08 00 45", 60, 14, 0},
      {PDCLASS_ETHER, "02 4b 49 57 41 01 02 00 00 00 00 09 08 00 45", 1514, 14, 0},
      {PDCLASS_SLIP, "45 00", 28, 0, 0},
      // A 6-byte route field is moved over: the frame starts later, and ends
      // where it ended.
      {PDCLASS_TOKEN, "10 40 02 4b 49 57 41 01 82 00 00 00 00 09 06 00 11 22 33 44 "
                      "aa aa 03 00 00 00 08 00 45", 100, 28, 6},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(int(r.cls));
    stack_reset();
    emu::machine_stop();
    ASSERT_EQ(kiwa_test::open_wire_link(r.cls), 0);
    bytes f = hex_bytes(r.head);
    f.resize(r.len, 0);
    kiwa_test::wire_deliver(f);
    auto* p = static_cast<uint8_t*>(_eth_arrived(nullptr, nullptr));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(_eth_rx.payload, p);
    EXPECT_EQ(_eth_rx.frame, p - (r.payload_at - r.moved));
    EXPECT_EQ(_eth_rx.len, r.len - r.moved);
    bounded_reader v = _eth_rx_payload();
    EXPECT_EQ(v.data(), p);
    EXPECT_EQ(v.size(), r.len - r.payload_at);
    _eth_free(p);
  }
}

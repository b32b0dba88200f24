// The extent of the frame last handed out: what the receive handlers may
// read, whatever the headers inside the frame claim.
#include <gtest/gtest.h>

#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "support/link_wire.h"

using namespace kiwa;
using kiwa_test::bytes;
using kiwa_test::hex_bytes;

TEST(pcsed, RoomAfterThePayloadIsTheFrameAsDelivered) {
  struct row { uint8_t cls; const char* head; unsigned len; unsigned payload_at; };
  const row rows[] = {
      {PDCLASS_ETHER, "02 4b 49 57 41 01 02 00 00 00 00 09 08 00 45", 60, 14},
      {PDCLASS_ETHER, "02 4b 49 57 41 01 02 00 00 00 00 09 08 00 45", 1514, 14},
      {PDCLASS_SLIP, "45 00", 28, 0},
      // A 6-byte route field is moved over: the payload starts later, the
      // frame still ends where it ended.
      {PDCLASS_TOKEN, "10 40 02 4b 49 57 41 01 82 00 00 00 00 09 06 00 11 22 33 44 "
                      "aa aa 03 00 00 00 08 00 45", 100, 28},
  };
  for (const auto& r : rows) {
    EXPECT_EXIT(
        {
          if (kiwa_test::open_wire_link(r.cls) != 0) std::exit(2);
          bytes f = hex_bytes(r.head);
          f.resize(r.len, 0);
          kiwa_test::wire_deliver(f);
          auto* p = static_cast<uint8_t*>(_eth_arrived(nullptr, nullptr));
          if (!p) std::exit(3);
          bool ok = _eth_rx_room(p) == r.len - r.payload_at && _eth_rx_room(p + 10) ==
                    r.len - r.payload_at - 10 && _eth_rx_room(p + (r.len - r.payload_at)) == 0 &&
                    _eth_rx_room(p + (r.len - r.payload_at) + 1) == 0 && _eth_rx_room(&r) == 0 &&
                    _eth_rx_contains(p) && _eth_rx_contains(p + (r.len - r.payload_at)) &&
                    !_eth_rx_contains(p + (r.len - r.payload_at) + 1) && !_eth_rx_contains(&r);
          std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << int(r.cls) << " " << r.len;
  }
}

// The RARP client on the wire: its request, the replies it takes and
// those it gives back, the growing retry delay, what it leaves unanswered,
// and the EADDR probe built on it.
#include <string>

#include <tcp.h>

#include "address_wire.h"
#include "core/hostid.h"
#include "core/pcconfig.h"
#include "link/pcpkt.h"
#include "services/pcrarp.h"
#include "startup/cfgkeys.h"

namespace address_test {
namespace {

using namespace kiwa;

class Rarp : public AddressWire {
 protected:
  // The server answers each request with the frames.
  void serve(std::vector<bytes> frames) {
    // The lambda copies the vector, so the frames outlive this call, and the same ones go out
    // again for a repeated request.
    rarp_server = [frames](const sent_rarp&) { return frames; };
  }
};

TEST_F(Rarp, OneRequestToAllAndNothingAfterTwoSeconds) {
  rarp_timeout = 2;
  kiwa_test::output_capture out;
  double t0 = now();
  EXPECT_EQ(rarp_configure(), 0);
  EXPECT_NEAR(now() - t0, 2.0, 0.2);
  EXPECT_EQ(out.text(), "Configuring through RARP...");
  ASSERT_EQ(rarps.size(), 1u);
  EXPECT_EQ(0, std::memcmp(rarps[0].eth_dst, BROADCAST, 6));
  bytes want = {0, 1, 8, 0, 6, 4, 0, 3};
  // The two IP fields stay zero because the asking host has no address yet; its own MAC stands in
  // both the sender and the target hardware fields. 8 + 6 + 4 + 6 + 4 bytes make up the 28
  // compared below.
  want.insert(want.end(), _eth_own_mac, _eth_own_mac + 6);
  want.insert(want.end(), 4, 0);
  want.insert(want.end(), _eth_own_mac, _eth_own_mac + 6);
  want.insert(want.end(), 4, 0);
  // The driver pads the frame; the packet is its first 28 bytes.
  ASSERT_GE(rarps[0].packet.size(), 28u);
  EXPECT_EQ(bytes(rarps[0].packet.begin(), rarps[0].packet.begin() + 28), want);
}

TEST_F(Rarp, ASerialLinkAsksNothing) {
  // SLIP, PPP and AX.25 carry bare IP: a request would reach the peer as a
  // broken datagram, and no reply could name this host.
  rarp_timeout = 2;
  _pkt_is_serial = 1;
  double t0 = now();
  EXPECT_EQ(rarp_configure(), 0);
  EXPECT_LT(now() - t0, 0.1);
  EXPECT_TRUE(rarps.empty());
}

TEST_F(Rarp, RequestsAreRepeatedWithGrowingGaps) {
  rarp_timeout = 60;
  EXPECT_EQ(rarp_configure(), 0);
  ASSERT_GE(sent_at.size(), 4u);
  double first = sent_at[1] - sent_at[0];
  EXPECT_GE(first, 6.9);
  EXPECT_LE(first, 14.2);
  // A difference of gaps needs three send times, so the loop starts at 2; the four requests
  // asserted above give at least two comparisons.
  for (size_t i = 2; i < sent_at.size(); ++i) {
    double grow = (sent_at[i] - sent_at[i - 1]) - (sent_at[i - 1] - sent_at[i - 2]);
    EXPECT_GE(grow, 0.8) << i;
    EXPECT_LE(grow, 7.2) << i;
  }
}

TEST_F(Rarp, WhichRepliesAreTaken) {
  const uint32_t WRONG = ip4(10, 9, 0, 99);
  const uint8_t other_mac[6] = {0x02, 0, 0, 0, 0, 0x55};
  // This reply is well formed but goes to the broadcast address instead of this host's MAC, and it
  // is expected to be dropped like the damaged ones.
  bytes to_all = rarp_reply(WRONG);
  std::memcpy(to_all.data(), BROADCAST, 6);
  bytes short_frame = rarp_reply(WRONG);
  // After the 14-byte Ethernet header this leaves one byte less than the 28 of a full packet.
  short_frame.resize(14 + 27);
  bytes long_hw = rarp_reply(WRONG);
  long_hw[14 + 4] = 7;
  bytes long_proto = rarp_reply(WRONG);
  long_proto[14 + 5] = 16;
  bytes request = rarp_reply(WRONG);
  request[14 + 7] = 3;
  bytes other_proto = rarp_reply(WRONG);
  other_proto[14 + 2] = 0x86;
  other_proto[14 + 3] = 0xDD;
  struct row {
    const char* what;
    bytes first;
  };
  const row rows[] = {
      {"a reply to all", to_all},
      {"a reply for another station", rarp_reply(WRONG, other_mac)},
      {"27 bytes", short_frame},
      {"hardware length 7", long_hw},
      {"protocol length 16", long_proto},
      {"a request", request},
      {"another protocol", other_proto},
      {"address 0", rarp_reply(0)},
      {"address all ones", rarp_reply(0xFFFFFFFFu)},
      {"a loopback address", rarp_reply(ip4(127, 0, 0, 9))},
      {"a group", rarp_reply(ip4(239, 1, 1, 1))},
      {"class E", rarp_reply(ip4(250, 1, 1, 1))},
  };
  for (const row& c : rows) {
    // Reset before each row, so that an address or a frame left by the row before cannot decide
    // this one.
    stack_reset();
    emu::machine_stop();
    pending.clear();
    last_delivery = -1;
    start();
    // The bad frame comes first and a good reply right behind it. A result of GIVEN shows that the
    // wait went on after the drop; had the first been taken, the rows built with WRONG would end
    // with 10.9.0.99.
    serve({c.first, rarp_reply(GIVEN)});
    EXPECT_EQ(rarp_configure(), 1) << c.what;
    EXPECT_EQ(my_ip_addr, GIVEN) << c.what;
    EXPECT_TRUE(pending.empty()) << c.what;   // the first frame was taken and dropped
  }
}

TEST_F(Rarp, NothingElseIsServedDuringTheWait) {
  // With this address set, the ARP query below asks for this very host. The wait has to read the
  // frame, so pending empties, yet send no ARP answer.
  my_ip_addr = ip4(10, 9, 0, 9);
  kiwa_test::arp_fields q;
  q.sender_ip = SERVER;
  std::memcpy(q.sender_hw, SERVER_MAC, 6);
  q.target_ip = my_ip_addr;
  serve({kiwa_test::arp_eth_frame(q, BROADCAST)});
  rarp_timeout = 3;
  EXPECT_EQ(rarp_configure(), 0);
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(arps.empty());
}

TEST_F(Rarp, TheHandlerTakesWhatTheWaitTakes) {
  bytes good = rarp_reply(GIVEN);
  // The reader starts behind the 14-byte Ethernet header. The refused calls come before the
  // accepted one, so that my_ip_addr can still be checked for 0.
  bounded_reader p(good.data() + 14, good.size() - 14);
  EXPECT_EQ(_rarp_handler(p, 1), 0);
  EXPECT_EQ(my_ip_addr, 0u);
  EXPECT_EQ(_rarp_handler(bounded_reader(good.data() + 14, 27), 0), 0);
  EXPECT_EQ(_rarp_handler(p, 0), 1);
  EXPECT_EQ(my_ip_addr, GIVEN);
}

TEST_F(Rarp, TheEaddrProbeWarnsWhenAServerGivesTheNewAddressOursAlready) {
  const uint32_t OURS = ip4(10, 9, 0, 20);
  struct row {
    const char* what;
    bool answer;
    uint32_t given;
    bool warns;
  };
  const row rows[] = {
      {"the server maps the MAC to our address", true, OURS, true},
      {"the server maps it to another address", true, ip4(10, 9, 0, 21), false},
      {"no server knows the MAC", false, 0, false},
  };
  for (const row& c : rows) {
    stack_reset();
    emu::machine_stop();
    pending.clear();
    rarps.clear();
    last_delivery = -1;
    start();
    my_ip_addr = OURS;
    uint32_t given = c.given;
    if (c.answer) rarp_server = [given](const sent_rarp&) { return std::vector<bytes>{rarp_reply(given)}; };
    else rarp_server = nullptr;
    kiwa_test::output_capture out;
    double t0 = now();
    EXPECT_EQ(cfg_set_eaddr("02:4b:69:77:61:42", 0), 1) << c.what;
    EXPECT_EQ(_eth_own_mac[5], 0x42) << c.what;
    ASSERT_EQ(rarps.size(), 1u) << c.what;
    EXPECT_EQ(rarps[0].packet[8 + 5], 0x42) << c.what;   // the probe asks for the new address
    EXPECT_EQ(out.contains("Warning: MAC-addr already in use"), c.warns) << c.what << ": " << out.text();
    EXPECT_EQ(my_ip_addr, OURS) << c.what;
    // An unanswered probe lasts about 2 s, yet rarp_timeout must read 5 afterwards: the shorter
    // wait may not stick.
    EXPECT_EQ(rarp_timeout, 5) << c.what;
    if (!c.answer) {
      EXPECT_NEAR(now() - t0, 2.0, 0.2) << c.what;
    }
  }
}

}  // namespace
}  // namespace address_test

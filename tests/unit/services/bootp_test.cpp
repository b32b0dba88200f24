// The BOOTP client on the wire: the request's bytes, the replies it takes
// and those it leaves, what the vendor area sets, and the failures.
#include <cstdio>
#include <string>

#include <tcp.h>

#include "address_wire.h"
#include "core/hostid.h"
#include "core/netaddr.h"
#include "services/pcbootp.h"
#include "services/syslog.h"

namespace address_test {
namespace {

using namespace kiwa;
using kiwa_test::cat;
using kiwa_test::dhcp_option;
using kiwa_test::dhcp_option_addr;
using kiwa_test::dhcp_option_text;

// Runs bootp_configure against a scripted server in virtual time and compares what it sends,
// prints and leaves in the stack's globals. A reply_spec describes one reply; serve() installs a
// hook that turns the specs into datagrams when the request is seen, and the fixture delivers them
// one by one while the client waits. outcome() then flattens the settings into one string for
// comparison. The settings are globals, so tests that loop reset the stack and start the wire
// again before each case.
const bytes END = {kiwa_test::DHCP_END};
const uint32_t R1 = ip4(10, 9, 0, 1), R2 = ip4(10, 9, 0, 5);
const uint32_t D1 = ip4(10, 9, 0, 1), D2 = ip4(10, 9, 0, 3), D3 = ip4(10, 9, 0, 4);


// A reply to the request as a server builds it; the test changes fields.
struct reply_spec {
  uint8_t op = 2;
  bool same_xid = true;
  bool same_mac = true;
  bool cookie = true;
  uint32_t yiaddr = GIVEN;
  bytes options = END;
  size_t size = 300;   // the datagram's length (the vendor area cut or padded)
};

// The transaction number and hardware address come from the request itself, so a reply can only be
// built once the request is seen. A wrong one differs as little as possible: the number by one,
// the address by one bit of its last byte.
bytes build_reply(const kiwa_test::sent_dhcp& d, const reply_spec& r) {
  kiwa_test::dhcp_fields f;
  f.op = r.op;
  f.xid = r.same_xid ? d.xid : d.xid + 1;
  f.yiaddr = r.yiaddr;
  f.chaddr.assign(d.chaddr.begin(), d.chaddr.begin() + 6);
  if (!r.same_mac) f.chaddr[5] ^= 1;
  f.cookie = r.cookie;
  f.options = r.options;
  f.min_size = r.size;
  bytes m = kiwa_test::dhcp_message(f);
  // min_size only pads, so this also cuts: the datagram is exactly r.size bytes, even if that
  // drops the end of the options.
  m.resize(r.size, 0);
  return m;
}

std::string ip_text(uint32_t ip) {
  char t[20];
  // The text becomes a std::string before t goes out of scope.
  return ip4_to_text(t, ip);
}

// What the reply left: address, netmask, routers, name servers, log host,
// cookie servers, host name.
std::string outcome() {
  std::string s = "ip=" + ip_text(my_ip_addr) + " mask=" + ip_text(my_netmask) + " gw=";
  for (int i = 0; i < gateway_count; ++i) s += (i ? "," : "") + ip_text(gateway_table[i].gateway);
  s += " ns=";
  for (int i = 0; i < nameserver_count; ++i) s += (i ? "," : "") + ip_text(nameserver_list[i]);
  s += " log=" + std::string(syslog_host) + " cookie=";
  for (int i = 0; i < cookie_count; ++i) s += (i ? "," : "") + ip_text(cookie_list[i]);
  s += " host=" + std::string(host_name);
  return s;
}

class Bootp : public AddressWire {
 protected:
  void SetUp() override {
    AddressWire::SetUp();
    std::snprintf(host_name, sizeof host_name, "pc");
    my_netmask = 0;
    bootp_timeout = 3;
  }
  // The server answers the request with each reply in turn.
  void serve(std::vector<reply_spec> replies) {
    // The list is captured by value because the hook is called long after serve() has returned.
    dhcp_server = [replies](const kiwa_test::sent_dhcp& d) {
      std::vector<bytes> v;
      for (const reply_spec& r : replies) v.push_back(build_reply(d, r));
      return v;
    };
  }
};

TEST_F(Bootp, TheRequestIs300BytesToTheBroadcastOrTheServer) {
  struct row { uint32_t host; uint32_t dst; };
  for (row c : {row{0xFFFFFFFFu, 0xFFFFFFFFu}, row{SERVER, SERVER}}) {
    stack_reset();
    emu::machine_stop();
    dhcps.clear();
    start();
    bootp_timeout = 1;
    bootp_host = c.host;
    // An old address makes two things visible: the request must still leave from 0, and the failed
    // attempt must clear it.
    my_ip_addr = ip4(10, 9, 0, 9);
    kiwa_test::output_capture out;
    EXPECT_EQ(bootp_configure(), 0);
    EXPECT_EQ(out.text(), "Configuring through BOOTP..failed\r\n");
    EXPECT_EQ(my_ip_addr, 0u);
    ASSERT_EQ(dhcps.size(), 1u);
    const kiwa_test::sent_dhcp& d = dhcps[0];
    EXPECT_EQ(d.udp.ip.dst, c.dst);
    EXPECT_EQ(d.udp.ip.src, 0u);
    EXPECT_EQ(d.udp.sport, 68);
    EXPECT_EQ(d.udp.dport, 67);
    ASSERT_EQ(d.udp.data.size(), 300u);
    const bytes& m = d.udp.data;
    EXPECT_EQ(m[0], 1);
    EXPECT_EQ(m[1], 1);
    EXPECT_EQ(m[2], 6);
    // The seconds field is derived from the transaction number: its low three bits plus 7, so a
    // number ending in binary 101 gives 12 and the range is 7 to 14.
    EXPECT_EQ(unsigned(m[8] << 8 | m[9]), (d.xid & 7) + 7);
    EXPECT_EQ(m[10] | m[11], 0);   // flags: the server answers by unicast
    EXPECT_EQ(0, std::memcmp(&m[28], _eth_own_mac, 6));
    EXPECT_EQ(bytes(m.begin() + 236, m.begin() + 240), bytes({99, 130, 83, 99}));
    // The 60 bytes behind the cookie are all zero: the client sends no options, not even an end
    // mark.
    size_t nonzero = 0;
    for (size_t i = 240; i < 300; ++i) nonzero += m[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    EXPECT_TRUE(d.sname_file_zero);
  }
}

TEST_F(Bootp, WhichRepliesAreTakenAndWhatTheirVendorAreaSets) {
  const std::string long_name(90, 'n');
  const std::string none = "ip=0.0.0.0 mask=0.0.0.0 gw= ns= log= cookie= host=pc";
  auto with = [](const std::string& rest) { return "ip=10.9.0.77 " + rest; };
  struct row {
    const char* what;
    std::vector<reply_spec> replies;
    int result;
    std::string expect;
  };
  reply_spec good;
  reply_spec cut = good;
  cut.size = 299;
  reply_spec other_xid = good;
  other_xid.same_xid = false;
  reply_spec other_mac = good;
  other_mac.same_mac = false;
  reply_spec request = good;
  request.op = 1;
  auto opts = [](bytes o) {
    reply_spec r;
    r.options = o;
    return r;
  };
  auto yi = [](uint32_t ip) {
    reply_spec r;
    r.yiaddr = ip;
    return r;
  };
  // A vendor area beyond 64 bytes, as slirp sends it.
  auto long_reply = [](bytes o) {
    reply_spec r;
    r.options = o;
    r.size = 548;
    return r;
  };
  // The netmask is there to be ignored: without the cookie the vendor area must not be read as
  // options.
  reply_spec no_cookie = opts(cat({dhcp_option_addr(1, ip4(255, 255, 255, 0)), END}));
  no_cookie.cookie = false;
  const std::string plain = "mask=0.0.0.0 gw= ns= log= cookie= host=pc";
  // An option of a wrong length is skipped whole while the address is still taken: six bytes of
  // name servers give none, not one. In "an option past the end" 6 + 50 + 4 bytes fill the 60
  // behind the cookie, and the host name claims 20 with two left. The 548-byte case comes to 549
  // and is cut by one, so its last two bytes are the code 12 and the length 9. Of two routers only
  // the first is kept.
  const row rows[] = {
      {"a plain reply", {good}, 1, with(plain)},
      {"299 bytes", {cut}, 0, none},
      {"another transaction", {other_xid}, 0, none},
      {"another hardware address", {other_mac}, 0, none},
      {"a request, not a reply", {request}, 0, none},
      {"the wrong ones do not stall the right one", {cut, other_xid, other_mac, request, good}, 1, with(plain)},
      {"no cookie: the address only", {no_cookie}, 1, with(plain)},
      {"all options",
       {opts(cat({dhcp_option_addr(1, ip4(255, 255, 255, 0)), dhcp_option(3, kiwa_test::dhcp_addrs({R1, R2})),
                  dhcp_option(6, kiwa_test::dhcp_addrs({D1, D2, D3})), dhcp_option(7, kiwa_test::dhcp_addrs({ip4(10, 9, 0, 7)})),
                  dhcp_option(8, kiwa_test::dhcp_addrs({ip4(10, 9, 0, 8)})), dhcp_option_text(12, "kiwa7"), END}))},
       1,
       with("mask=255.255.255.0 gw=10.9.0.1 ns=10.9.0.1,10.9.0.3,10.9.0.4 log=10.9.0.7 cookie=10.9.0.8 "
            "host=kiwa7")},
      {"a 90-byte name keeps 80", {long_reply(cat({dhcp_option_text(12, long_name), END}))}, 1,
       with("mask=0.0.0.0 gw= ns= log= cookie= host=" + long_name.substr(0, 80))},
      {"netmask of 3", {opts(cat({dhcp_option(1, {255, 255, 255}), END}))}, 1, with(plain)},
      {"router of 3", {opts(cat({dhcp_option(3, {10, 9, 0}), END}))}, 1, with(plain)},
      {"name servers of 6", {opts(cat({dhcp_option(6, {10, 9, 0, 1, 10, 9}), END}))}, 1, with(plain)},
      {"name servers of 0", {opts(cat({dhcp_option(6, {}), END}))}, 1, with(plain)},
      {"log host of 0", {opts(cat({dhcp_option(7, {}), dhcp_option_addr(9, ip4(1, 2, 3, 4)), END}))}, 1,
       with(plain)},
      {"log host of 5", {opts(cat({dhcp_option(7, {10, 9, 0, 7, 0}), END}))}, 1, with(plain)},
      {"cookie servers of 0", {opts(cat({dhcp_option(8, {}), END}))}, 1, with(plain)},
      {"host name of 0", {opts(cat({dhcp_option(12, {}), END}))}, 1, with(plain)},
      // The vendor area ends at byte 300: an option claiming more is not
      // read, nor what lies behind the datagram.
      {"an option past the end",
       {opts(cat({dhcp_option_addr(1, ip4(255, 255, 0, 0)), bytes(50, 0), bytes{12, 20, 'x', 'y'}}))}, 1,
       with("mask=255.255.0.0 gw= ns= log= cookie= host=pc")},
      {"a length byte at the very end", {opts(cat({bytes(59, 0), bytes{6}}))}, 1, with(plain)},
      {"548 bytes, an option past the end",
       {long_reply(cat({bytes(300, 0), dhcp_option_addr(1, ip4(255, 255, 0, 0)), bytes{12, 9, 'x'}}))}, 1,
       with("mask=255.255.0.0 gw= ns= log= cookie= host=pc")},
      {"address 0", {yi(0)}, 0, none},
      {"address all ones", {yi(0xFFFFFFFFu)}, 0, none},
      {"a loopback address", {yi(ip4(127, 0, 0, 1))}, 0, none},
      {"a group", {yi(ip4(224, 0, 0, 1))}, 0, none},
      {"class E", {yi(ip4(240, 0, 0, 1))}, 0, none},
      {"a bad address does not stall a good one", {yi(ip4(224, 0, 0, 1)), good}, 1, with(plain)},
  };
  for (const row& c : rows) {
    stack_reset();
    emu::machine_stop();
    dhcps.clear();
    pending.clear();
    // start() sets the clock back, so a delivery time kept from the row before would lie in the
    // future and hold the replies up. With -1 the first reply can go out at once.
    last_delivery = -1;
    start();
    std::snprintf(host_name, sizeof host_name, "pc");
    my_netmask = 0;
    // Long enough for the longest list: five replies 600 ms apart put the good one 2.4 s behind
    // the first.
    bootp_timeout = 6;
    serve(c.replies);
    kiwa_test::output_capture out;
    EXPECT_EQ(bootp_configure(), c.result) << c.what;
    EXPECT_EQ(outcome(), c.expect) << c.what;
    EXPECT_EQ(out.text(), std::string("Configuring through BOOTP..") + (c.result ? "okay" : "failed") + "\r\n")
        << c.what;
    EXPECT_EQ(dhcps.size(), 1u) << c.what;   // no retransmission
  }
}

TEST_F(Bootp, NoReplyFailsAfterTheTimeOutWithTheAddressCleared) {
  bootp_timeout = 4;
  my_ip_addr = ip4(10, 9, 0, 9);
  double t0 = now();
  EXPECT_EQ(bootp_configure(), 0);
  // The clock moves 100 ms with each turn of the wait, so the tolerance is three turns.
  EXPECT_NEAR(now() - t0, 4.0, 0.3);
  EXPECT_EQ(my_ip_addr, 0u);
  EXPECT_EQ(bootp_sock, nullptr);
}

// Compare the time-out test above: there the request went out and the old address was cleared,
// while here the attempt ends before anything is sent and the address stays.
TEST_F(Bootp, ASocketThatCannotOpenKeepsTheOldAddress) {
  // A server that does not answer ARP cannot be sent to.
  answer_arp = false;
  bootp_host = SERVER;
  my_ip_addr = ip4(10, 9, 0, 9);
  kiwa_test::output_capture out;
  EXPECT_EQ(bootp_configure(), 0);
  EXPECT_EQ(my_ip_addr, ip4(10, 9, 0, 9));
  EXPECT_TRUE(dhcps.empty());
  std::string t = out.text();
  // rfind with position 0 tests for a prefix. Between this prefix and the closing "failed" stands
  // a text whose wording is left open; only the greater length shows that it is there.
  EXPECT_EQ(t.rfind("Configuring through BOOTP..", 0), 0u) << t;
  EXPECT_GT(t.size(), std::string("Configuring through BOOTP..failed\r\n").size()) << t;   // the socket's error text
  EXPECT_EQ(t.substr(t.size() - 8), "failed\r\n") << t;
}

}  // namespace
}  // namespace address_test

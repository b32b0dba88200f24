// The control calls: the interface's name by link class, every request of
// ioctlsocket with the bytes it stores (canaries around the argument), and
// fcntlsocket's commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bsd/fcntl.h"
#include "bsd/ioctl.h"
#include "bsd/socket.h"
#include "bsd_fixture.h"
#include "core/hostid.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "net/pcmulti.h"
#include "transport/sock_io.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

TEST(IfaceName, EachLinkClassHasItsName) {
  const struct {
    uint16_t cls;
    const char* name;
  } rows[] = {
      {PDCLASS_ETHER, "eth0"}, {PDCLASS_TOKEN, "tr0"},   {PDCLASS_SLIP, "slp0"},
      {PDCLASS_ARCNET, "arch0"}, {PDCLASS_FDDI, "fddi0"}, {PDCLASS_PPP, "ppp0"},
      {PDCLASS_AX25, "??"},    {PDCLASS_TOKEN_ALT, "??"}, {0, "??"},
  };
  for (const auto& r : rows) {
    _pktdevclass = r.cls;
    ifreq ifr;
    std::memset(&ifr, 'x', sizeof ifr);  // a longer name left before
    _sock_iface_name(&ifr);
    EXPECT_STREQ(ifr.ifr_name, r.name) << "class " << r.cls;
    // With "tr0", bytes 3 to 15 must all be zero. The fill of 'x' makes any byte that was skipped
    // show up, where a plain string comparison would stop at the first zero.
    for (size_t i = std::strlen(r.name); i < sizeof ifr.ifr_name; ++i)
      EXPECT_EQ(ifr.ifr_name[i], 0) << "class " << r.cls << " byte " << i;
  }
}

constexpr uint8_t CANARY = 0xA5;
constexpr size_t GUARD = 8;

// The argument with guard bytes on both sides; the call must touch only the
// request's own bytes.
struct guarded {
  // The 64 bytes in the middle hold the longest record a request here is checked for, that of
  // SIOCAIFADDR; shorter ones leave canaries behind them as well as in the guards.
  uint8_t mem[GUARD + 64 + GUARD];
  guarded() { std::memset(mem, CANARY, sizeof mem); }
  uint8_t* arg() { return mem + GUARD; }
  bytes stored(size_t n) const { return bytes(mem + GUARD, mem + GUARD + n); }
  // Everything outside the first n bytes of the argument is as it was.
  ::testing::AssertionResult untouched_beyond(size_t n) const {
    // With n = 0 this says that the call stored nothing at all. The byte reported counts from the
    // start of the argument, so mem[7], the last one of the front guard, is shown as -1.
    for (size_t i = 0; i < sizeof mem; ++i) {
      if (i >= GUARD && i < GUARD + n) continue;
      if (mem[i] != CANARY) return ::testing::AssertionFailure() << "byte " << int(i) - int(GUARD);
    }
    return ::testing::AssertionSuccess();
  }
};

// An interface request as bytes: the name, then the family and the data.
bytes request(const char* name, uint16_t family, const bytes& data = {}) {
  // All 32 bytes start as zero, so whatever a test does not give is expected to be zero in the
  // result too. The name fills bytes 0 to 15, the family 16 and 17, the data 18 to 31.
  bytes r(32, 0);
  // At most 15 characters are copied, so the sixteenth byte stays zero and ends the name.
  std::strncpy(reinterpret_cast<char*>(r.data()), name, 15);
  put_mem16(r.data() + 16, family);
  // Longer data is cut at 14 bytes, which is what is left: 18 + 14 = 32.
  std::copy_n(data.begin(), data.size() < 14 ? data.size() : 14, r.begin() + 18);
  return r;
}

bytes in_data(uint32_t ip) { return {0, 0, uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip)}; }

// What one link class is expected to answer; the tests below run once for each of these.
struct class_case {
  const char* test_name;
  uint8_t cls;
  const char* name;
  // The family SIOCGIFHWADDR stores in front of the hardware address; 0 for the serial classes,
  // which have no such address.
  uint16_t hw_family;
  size_t hw_len;       // bytes of the own address SIOCGIFHWADDR gives
  bool mac_link;       // SIOCGIFADDR of another family gives the address
  uint16_t link_flag;  // broadcast or point-to-point
};

// Brings the stack up on the link class of the parameter and opens one datagram socket, which
// serves only as the handle for the requests.
class ControlByClass : public bsd_fixture, public ::testing::WithParamInterface<class_case> {
 public:
  // Done in the constructor because that runs before SetUp, so the class is already chosen when
  // the base fixture starts the stack.
  ControlByClass() { wire_class = GetParam().cls; }
  void SetUp() override {
    bsd_fixture::SetUp();
    sock_promisc_requested = 1;   // serial drivers take no receive mode
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 3) << stack_errno;
    my_ip_addr = ip4(192, 168, 1, 5);
    my_netmask = ip4(255, 255, 255, 0);
  }
  void TearDown() override {
    // The socket goes while the stack is still up; the base class takes that down afterwards.
    close_socket(fd);
    bsd_fixture::TearDown();
  }
  int fd = -1;
};

bytes mac_bytes(size_t n) { return bytes(_eth_own_mac, _eth_own_mac + n); }

// Runs each reading request once and compares all 32 bytes of the answer, so that a field left
// over from the caller is caught as well as a wrong one.
TEST_P(ControlByClass, InterfaceRequests) {
  const class_case& c = GetParam();
  _mcast_enabled = 1;
  // Names such as "" and "x" show that the interface's name is written over the caller's, while
  // "mine" must survive the hardware request. The 0xEE filling must be gone afterwards: on a
  // serial link the link address comes back as fourteen zeros. The metric, 1, lies where the other
  // answers have the family.
  const struct {
    const char* what;
    uint32_t cmd;
    bytes in;
    bytes out;
  } rows[] = {
      {"address", SIOCGIFADDR, request("", AF_INET), request(c.name, AF_INET, in_data(my_ip_addr))},
      {"old address", OSIOCGIFADDR, request("x", AF_INET), request(c.name, AF_INET, in_data(my_ip_addr))},
      {"link address", SIOCGIFADDR, request("", 1, bytes(14, 0xEE)),
       request(c.name, 1, c.mac_link ? mac_bytes(6) : bytes{})},
      {"netmask", SIOCGIFNETMASK, request("", 0), request(c.name, AF_INET, in_data(my_netmask))},
      {"old netmask", OSIOCGIFNETMASK, request("", 0), request(c.name, AF_INET, in_data(my_netmask))},
      {"broadcast", SIOCGIFBRDADDR, request("", 0), request(c.name, AF_INET, in_data(ip4(192, 168, 1, 255)))},
      {"old broadcast", OSIOCGIFBRDADDR, request("", 0), request(c.name, AF_INET, in_data(ip4(192, 168, 1, 255)))},
      {"metric", SIOCGIFMETRIC, request("", 0), request(c.name, 1)},
      {"hardware", SIOCGIFHWADDR, request("mine", 0x7777, bytes(14, 0xEE)),
       request("mine", c.hw_family, mac_bytes(c.hw_len))},
  };
  for (const auto& r : rows) {
    guarded g;
    std::memcpy(g.arg(), r.in.data(), r.in.size());
    ASSERT_EQ(ioctlsocket(fd, r.cmd, g.arg()), 0) << r.what << " " << stack_errno;
    EXPECT_EQ(g.stored(32), r.out) << r.what;
    EXPECT_TRUE(g.untouched_beyond(32)) << r.what;
  }

  // The flag word and the MTU: the name is the caller's.
  guarded g;
  std::memcpy(g.arg(), request("z", 0).data(), 32);
  ASSERT_EQ(ioctlsocket(fd, SIOCGIFFLAGS, g.arg()), 0);
  // The flag word replaces the family at offset 16. Multicast is reported only while
  // _mcast_enabled is set, which the second reading below shows by clearing it.
  EXPECT_EQ(get_mem16(g.arg() + 16), uint16_t(IFF_UP | IFF_RUNNING | c.link_flag | IFF_MULTICAST));
  EXPECT_EQ(g.arg()[0], 'z');
  EXPECT_TRUE(g.untouched_beyond(32));
  _mcast_enabled = 0;
  ASSERT_EQ(ioctlsocket(fd, SIOCGIFFLAGS, g.arg()), 0);
  EXPECT_EQ(get_mem16(g.arg() + 16), uint16_t(IFF_UP | IFF_RUNNING | c.link_flag));
  ASSERT_EQ(ioctlsocket(fd, SIOCGIFMTU, g.arg()), 0);
  // The MTU is a 32-bit number at the same offset, so it also covers the two bytes behind the flag
  // word.
  EXPECT_EQ(int32_t(get_mem32(g.arg() + 16)), link_mtu);
  EXPECT_TRUE(g.untouched_beyond(32));
}

// ARCNET is the odd one among the classes with addresses: SIOCGIFHWADDR gives just its one byte,
// but SIOCGIFADDR still gives six. The serial classes give neither. The function at the end puts
// the class into the test's name, so a failure says which link it was on.
INSTANTIATE_TEST_SUITE_P(
    Classes, ControlByClass,
    ::testing::Values(class_case{"ethernet", PDCLASS_ETHER, "eth0", 1, 6, true, IFF_BROADCAST},
                      class_case{"token_ring", PDCLASS_TOKEN, "tr0", 6, 6, true, IFF_BROADCAST},
                      class_case{"fddi", PDCLASS_FDDI, "fddi0", 10, 6, true, IFF_BROADCAST},
                      class_case{"arcnet", PDCLASS_ARCNET, "arch0", 7, 1, true, IFF_BROADCAST},
                      class_case{"slip", PDCLASS_SLIP, "slp0", 0, 0, false, IFF_POINTOPOINT},
                      class_case{"ppp", PDCLASS_PPP, "ppp0", 0, 0, false, IFF_POINTOPOINT}),
    [](const auto& info) { return std::string(info.param.test_name); });

// The same single datagram socket as above, but on the link the base fixture sets up by itself,
// which the tests below find under the name eth0.
class Control : public bsd_fixture {
 public:
  void SetUp() override {
    bsd_fixture::SetUp();
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 3) << stack_errno;
  }
  void TearDown() override {
    close_socket(fd);
    bsd_fixture::TearDown();
  }
  int fd = -1;
};

// One interface record takes 32 bytes. A buffer of 100 gets one and the length comes back as 32;
// one of 31 is a byte short, so nothing is written and the length comes back as 0. Neither that
// nor a negative length is an error.
TEST_F(Control, TheConfigurationListHasOneInterfaceOrNothing) {
  const struct {
    int32_t len;
    int32_t stored;
    bool written;
  } rows[] = {{100, 32, true}, {32, 32, true}, {31, 0, false}, {0, 0, false}, {-5, 0, false}};
  for (uint32_t cmd : {SIOCGIFCONF, OSIOCGIFCONF}) {
    for (const auto& r : rows) {
      // Two guarded areas, one for the small record with length and pointer, one for the buffer it
      // points to, since the call writes to both.
      guarded conf, buf;
      ifconf c{r.len, buf.arg()};
      std::memcpy(conf.arg(), &c, sizeof c);
      ASSERT_EQ(ioctlsocket(fd, cmd, conf.arg()), 0) << r.len;
      EXPECT_EQ(int32_t(get_mem32(conf.arg())), r.stored) << r.len;
      // The pointer is the caller's own, and only the length in front of it is meant to change.
      EXPECT_TRUE(conf.untouched_beyond(sizeof c)) << r.len;
      if (r.written) {
        EXPECT_EQ(buf.stored(32), request("eth0", AF_INET, in_data(TCP_OWN))) << r.len;
        EXPECT_TRUE(buf.untouched_beyond(32)) << r.len;
      } else {
        EXPECT_TRUE(buf.untouched_beyond(0)) << r.len;
      }
    }
  }
  // A buffer outside memory is a fault, the length stored back first.
  guarded conf;
  // 64 bytes would be room enough, so it is the address 16 alone that makes the request fail.
  ifconf c{64, reinterpret_cast<void*>(16)};
  std::memcpy(conf.arg(), &c, sizeof c);
  EXPECT_EQ(ioctlsocket(fd, SIOCGIFCONF, conf.arg()), -1);
  EXPECT_EQ(stack_errno, E_FAULT);
}

// The steps build on each other: each set or delete is checked in the stack's own variables, and
// the address set first is the one the deletes then work on.
TEST_F(Control, SettingTheAddressesAndTheLinkAddress) {
  guarded g;
  std::memcpy(g.arg(), request("eth0", AF_INET, in_data(ip4(10, 1, 2, 3))).data(), 32);
  ASSERT_EQ(ioctlsocket(fd, SIOCSIFADDR, g.arg()), 0);
  EXPECT_EQ(my_ip_addr, ip4(10, 1, 2, 3));
  std::memcpy(g.arg(), request("eth0", AF_INET, in_data(ip4(255, 255, 0, 0))).data(), 32);
  ASSERT_EQ(ioctlsocket(fd, SIOCSIFNETMASK, g.arg()), 0);
  EXPECT_EQ(my_netmask, ip4(255, 255, 0, 0));
  std::memcpy(g.arg(), request("eth0", 0).data(), 32);
  // The family decides what is deleted. With 0 the call still returns success but the address
  // stays; the same request with AF_INET then clears it to 0.
  ASSERT_EQ(ioctlsocket(fd, SIOCDIFADDR, g.arg()), 0);   // another family: nothing
  EXPECT_EQ(my_ip_addr, ip4(10, 1, 2, 3));
  std::memcpy(g.arg(), request("eth0", AF_INET).data(), 32);
  ASSERT_EQ(ioctlsocket(fd, SIOCDIFADDR, g.arg()), 0);
  EXPECT_EQ(my_ip_addr, 0u);
  EXPECT_TRUE(g.untouched_beyond(32));

  const bytes mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(g.arg(), request("eth0", 1, mac).data(), 32);
  // With family 1 in place of AF_INET the same request sets the hardware address, the six bytes
  // straight behind the family.
  ASSERT_EQ(ioctlsocket(fd, SIOCSIFADDR, g.arg()), 0) << stack_errno;
  EXPECT_EQ(mac_bytes(6), mac);
}

// An AF_INET6 request is 40 bytes: the name, family, port, flow information
// and the address; the scope behind it is neither read nor written.
TEST_F(Control, TheIpv6AddressRequests) {
  const uint8_t own[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x20, 0x01, 0x80, 0xFF, 0xFE, 1, 2, 3};
  const uint8_t other[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  set_my_ip6(own);
  const uint32_t v4 = my_ip_addr;
  guarded g;
  // request() reaches only to byte 31, which is the first half of the IPv6 address; the eight
  // bytes set next bring the filling up to byte 39, the end of what the call writes.
  std::memcpy(g.arg(), request("", AF_INET6, bytes(14, 0xEE)).data(), 32);
  std::memset(g.arg() + 32, 0xEE, 8);
  ASSERT_EQ(ioctlsocket(fd, SIOCGIFADDR, g.arg()), 0) << stack_errno;
  // Port and flow information, bytes 18 to 23, are expected as zero although 0xEE went in. The
  // address then covers bytes 24 to 39.
  bytes want = request("eth0", AF_INET6);
  want.insert(want.end(), 8, 0);
  std::copy_n(own, 16, want.begin() + 24);
  EXPECT_EQ(g.stored(40), want);
  EXPECT_TRUE(g.untouched_beyond(40));

  guarded s;
  std::memcpy(s.arg(), request("eth0", AF_INET6).data(), 32);
  std::memcpy(s.arg() + 24, other, 16);
  ASSERT_EQ(ioctlsocket(fd, SIOCSIFADDR, s.arg()), 0) << stack_errno;
  EXPECT_EQ(0, std::memcmp(my_ip6_addr, other, 16));
  EXPECT_EQ(my_ip_addr, v4) << "the IPv4 address stays";
  // The argument still holds the address just set, and the delete clears all sixteen bytes of it,
  // again without touching the IPv4 side.
  ASSERT_EQ(ioctlsocket(fd, SIOCDIFADDR, s.arg()), 0) << stack_errno;
  EXPECT_EQ(0, std::memcmp(my_ip6_addr, bytes(16, 0).data(), 16));
  EXPECT_EQ(my_ip_addr, v4);
  EXPECT_TRUE(s.untouched_beyond(40));
}

// These requests are accepted with 0, yet the argument comes back exactly as it was. A caller who
// asks for SIOCGHIWAT, say, gets success and no value.
TEST_F(Control, WordsThatDoNothingStoreNothing) {
  for (uint32_t cmd : {SIOCATMARK, SIOCGHIWAT, SIOCGLOWAT, SIOCSHIWAT, SIOCSLOWAT, SIOCGIFDSTADDR,
                       OSIOCGIFDSTADDR, SIOCSIFDSTADDR, SIOCSIFBRDADDR, SIOCSIFMETRIC, SIOCAIFADDR}) {
    guarded g;
    EXPECT_EQ(ioctlsocket(fd, cmd, g.arg()), 0) << std::hex << cmd;
    EXPECT_TRUE(g.untouched_beyond(0)) << std::hex << cmd;
  }
  // Flags only change on a packet socket.
  guarded g;
  put_mem16(g.arg() + 16, IFF_PROMISC);
  // Noted beforehand, because the point is that the promiscuous flag on this datagram socket
  // changes nothing in the driver.
  const int mode = _pkt_current_rx_mode;
  EXPECT_EQ(ioctlsocket(fd, SIOCSIFFLAGS, g.arg()), 0);
  EXPECT_EQ(_pkt_current_rx_mode, mode);
}

TEST_F(Control, PacketSocketsSwitchTheReceiveMode) {
  int p = socket(AF_PACKET, SOCK_PACKET, 0);
  ASSERT_GE(p, 3) << stack_errno;
  // Opening the packet socket is itself enough to make the driver promiscuous; no request has been
  // made yet.
  EXPECT_EQ(_pkt_current_rx_mode, RXMODE_PROMISCOUS);
  guarded g;
  put_mem16(g.arg() + 16, 0);
  ASSERT_EQ(ioctlsocket(p, SIOCGIFFLAGS, g.arg()), 0);
  // The promiscuous and all-multicast flags are not stored anywhere by the caller: they were never
  // set here and show the receive mode the driver is in.
  EXPECT_EQ(get_mem16(g.arg() + 16), uint16_t(IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_PROMISC | IFF_ALLMULTI));
  put_mem16(g.arg() + 16, IFF_UP);
  ASSERT_EQ(ioctlsocket(p, SIOCSIFFLAGS, g.arg()), 0) << stack_errno;
  // IFF_UP without either of the two receive flags takes the driver back to broadcast mode.
  EXPECT_EQ(_pkt_current_rx_mode, RXMODE_BROADCAST);
  put_mem16(g.arg() + 16, IFF_PROMISC);
  ASSERT_EQ(ioctlsocket(p, SIOCSIFFLAGS, g.arg()), 0);
  // The driver is made promiscuous once, for the first packet socket.
  EXPECT_EQ(_pkt_current_rx_mode, RXMODE_BROADCAST);
  // The all-multicast flag runs the IPv6 set-up: the link-local address,
  // and the mode neighbour discovery needs.
  std::memset(my_ip6_addr, 0, sizeof my_ip6_addr);
  put_mem16(g.arg() + 16, IFF_ALLMULTI);
  EXPECT_EQ(ioctlsocket(p, SIOCSIFFLAGS, g.arg()), 0) << stack_errno;
  EXPECT_EQ(_pkt_current_rx_mode, RXMODE_MULTICAST2);
  // The first two bytes are the link-local prefix fe80. Byte 8 begins the lower half, so the
  // interface's own part has been filled in as well.
  EXPECT_EQ(my_ip6_addr[0], 0xFE);
  EXPECT_EQ(my_ip6_addr[1], 0x80);
  EXPECT_EQ(my_ip6_addr[8], 0x20);
  close_socket(p);
}

TEST_F(Control, ArpEntries) {
  // Builds the 36 bytes of an ARP request: two address records of 16 bytes and the flags at 32.
  // The IP address stands straight behind the first family, at offset 2 with no port between, and
  // the hardware address at 18 in the second record.
  auto arp = [](uint32_t ip, const bytes& mac, int32_t flags) {
    bytes r(36, 0);
    put_be32(r.data() + 2, ip);
    std::copy(mac.begin(), mac.end(), r.begin() + 18);
    put_mem32(r.data() + 32, uint32_t(flags));
    return r;
  };
  const bytes mac = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  const uint32_t host = ip4(10, 0, 0, 9);
  guarded g;
  std::memcpy(g.arg(), arp(host, mac, 0).data(), 36);
  ASSERT_EQ(ioctlsocket(fd, SIOCSARP, g.arg()), 0) << stack_errno;
  uint8_t got[6];
  // The lookup of fixed entries finds it, so what SIOCSARP makes is a permanent entry, although
  // the flags given were 0.
  ASSERT_TRUE(arp_lookup_fixed(host, got));
  EXPECT_EQ(bytes(got, got + 6), mac);

  for (uint32_t cmd : {SIOCGARP, OSIOCGARP}) {
    guarded q;
    std::memcpy(q.arg(), arp(host, {}, 0x10).data(), 36);
    ASSERT_EQ(ioctlsocket(fd, cmd, q.arg()), 0);
    // The flags found are added to those passed in: 0x10 is no flag the answer sets, and it is
    // still there afterwards.
    EXPECT_EQ(q.stored(36), arp(host, mac, 0x10 | ATF_INUSE | ATF_COM | ATF_PERM));
    EXPECT_TRUE(q.untouched_beyond(36));
  }
  // A peer learnt from the wire is complete but not permanent.
  const uint8_t learnt[6] = {0x02, 1, 2, 3, 4, 5};
  ASSERT_TRUE(_arp_add_cache(ip4(10, 0, 0, 7), learnt, 1));
  std::memcpy(g.arg(), arp(ip4(10, 0, 0, 7), {}, 0).data(), 36);
  ASSERT_EQ(ioctlsocket(fd, SIOCGARP, g.arg()), 0);
  EXPECT_EQ(g.stored(36), arp(ip4(10, 0, 0, 7), bytes(learnt, learnt + 6), ATF_INUSE | ATF_COM));

  std::memcpy(g.arg(), arp(host, {}, 0).data(), 36);
  ASSERT_EQ(ioctlsocket(fd, SIOCDARP, g.arg()), 0);
  EXPECT_FALSE(arp_lookup_fixed(host, got));
  // The entry is gone after the first delete, so repeating it is an error and not a silent
  // success.
  EXPECT_EQ(ioctlsocket(fd, SIOCDARP, g.arg()), -1);
  EXPECT_EQ(stack_errno, E_NOENT);
  // Asks with 0x10 in the flags so that the failing call can be seen to clear the word: it returns
  // -1 and still stores 0 there.
  std::memcpy(g.arg(), arp(host, {}, 0x10).data(), 36);
  EXPECT_EQ(ioctlsocket(fd, SIOCGARP, g.arg()), -1);
  EXPECT_EQ(stack_errno, E_NOENT);
  EXPECT_EQ(get_mem32(g.arg() + 32), 0u);
  // Off the subnet no permanent entry is taken.
  std::memcpy(g.arg(), arp(ip4(172, 16, 0, 1), mac, 0).data(), 36);
  EXPECT_EQ(ioctlsocket(fd, SIOCSARP, g.arg()), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
}

TEST_F(Control, BlockingModeAndWaitingBytes) {
  // Associating the datagram socket first sets the peer from which the datagram further down will
  // come, port 7.
  ASSERT_EQ(connect_to(fd, TCP_PEER, 7), 0);
  Socket* sk = record_of(fd);
  uint32_t on = 1;
  ASSERT_EQ(ioctlsocket(fd, FIONBIO, &on), 0);
  EXPECT_TRUE(sk->state_bits & SS_NONBLOCK);
  // Switching the mode changes two fields together: the bit, and the wait in seconds, which is 0
  // while non-blocking and cfg_sockdelay again afterwards.
  EXPECT_EQ(sk->wait_s, 0u);
  char buf[16];
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), -1);
  EXPECT_EQ(stack_errno, E_WOULDBLOCK);
  // Only the first byte counts.
  uint32_t off = 0x100;
  // The word 0x100 is not zero, but on a little-endian machine its first byte is, so this switches
  // blocking back on.
  ASSERT_EQ(ioctlsocket(fd, FIONBIO, &off), 0);
  EXPECT_FALSE(sk->state_bits & SS_NONBLOCK);
  EXPECT_EQ(sk->wait_s, uint32_t(cfg_sockdelay));

  guarded g;
  ASSERT_EQ(ioctlsocket(fd, FIONREAD, g.arg()), 0);
  // With nothing waiting the call stores a zero of four bytes over the canaries; it does not leave
  // the argument alone.
  EXPECT_EQ(g.stored(4), bytes(4, 0));
  peer_udp(7, sk->udp->own_port, text("hello"));
  run_for(20);   // the frame reaches the ring at the first pass, the socket at the next
  ASSERT_EQ(ioctlsocket(fd, FIONREAD, g.arg()), 0);
  EXPECT_EQ(get_mem32(g.arg()), 5u);
  EXPECT_TRUE(g.untouched_beyond(4));

  int s = connected_stream();
  peer_sends(ACK | PSH, text("abcdefgh"));
  // On a stream the count is of the bytes received and not yet read, here the eight just sent.
  ASSERT_EQ(ioctlsocket(s, FIONREAD, g.arg()), 0);
  EXPECT_EQ(get_mem32(g.arg()), 8u);
  close_socket(s);

  int r = socket(AF_INET, SOCK_RAW, 1);
  // A raw socket is a valid descriptor, yet FIONREAD answers E_BADF for it and not
  // E_SOCKTNOSUPPORT.
  EXPECT_EQ(ioctlsocket(r, FIONREAD, g.arg()), -1);
  EXPECT_EQ(stack_errno, E_BADF);
  close_socket(r);
}

TEST_F(Control, BadRequests) {
  trace_log log;
  uint8_t arg[64] = {};
  // A request word carries the argument's length from bit 16 on, the group letter in the byte
  // below and the command in the lowest: 0xC0207801 is 32 bytes, group 0x78, which is 'x', and
  // command 1.
  EXPECT_EQ(ioctlsocket(fd, 0xC0207801u, arg), -1);   // group 'x'
  EXPECT_EQ(stack_errno, E_SOCKTNOSUPPORT);
  EXPECT_TRUE(log.has("??unknown, unsupported cmd 1, group x")) << log.text();
  // These fall in groups the call does know, but are no commands it carries out; the error is the
  // same and only the trace tells the cases apart.
  for (uint32_t cmd : {0xC0204999u, FIOASYNC, FIOCLEX, SIOCSPGRP}) {
    EXPECT_EQ(ioctlsocket(fd, cmd, arg), -1) << std::hex << cmd;
    EXPECT_EQ(stack_errno, E_SOCKTNOSUPPORT) << std::hex << cmd;
  }
  EXPECT_TRUE(log.has("iface cmd: ?")) << log.text();
  EXPECT_TRUE(log.has("file cmd: FIOASYNC, unsupported cmd 125, group f")) << log.text();

  // Each argument is checked for the size its word gives, or for the
  // record the request really reads and writes when that is longer.
  const struct {
    uint32_t cmd;
    const char* len;
  } rows[] = {{FIONREAD, "len 4)"}, {FIONBIO, "len 4)"}, {SIOCGLOWAT, "len 4)"},
              {SIOCGIFADDR, "len 32)"}, {SIOCGIFCONF, "len 8)"}, {SIOCGIFHWADDR, "len 32)"},
              {SIOCSARP, "len 36)"}, {SIOCAIFADDR, "len 64)"}};
  for (const auto& r : rows) {
    // Null and 100 both have to fail the memory check before anything is read or written, and the
    // trace shows the length that was checked.
    for (void* p : {static_cast<void*>(nullptr), reinterpret_cast<void*>(100)}) {
      EXPECT_EQ(ioctlsocket(fd, r.cmd, p), -1) << std::hex << r.cmd;
      EXPECT_EQ(stack_errno, E_FAULT) << std::hex << r.cmd;
    }
    EXPECT_TRUE(log.has(r.len)) << std::hex << r.cmd;
  }
  // The descriptor is checked too, with the same two errors as in connect: no such descriptor, and
  // one that is no socket.
  EXPECT_EQ(ioctlsocket(50, FIONBIO, arg), -1);
  EXPECT_EQ(stack_errno, E_BADF);
  EXPECT_EQ(ioctlsocket(1, FIONBIO, arg), -1);
  EXPECT_EQ(stack_errno, E_NOTSOCK);

  // A link class without a hardware address: -1, the error number kept.
  _pktdevclass = PDCLASS_AX25;
  // Given a number that this request does not set itself, so that finding it again proves that it
  // was not touched.
  set_stack_errno(E_NOENT);
  guarded g;
  EXPECT_EQ(ioctlsocket(fd, SIOCGIFHWADDR, g.arg()), -1);
  EXPECT_EQ(stack_errno, E_NOENT);
  EXPECT_TRUE(g.untouched_beyond(0));
  // The class is a global of the stack, so it is put back before the fixture closes the socket and
  // shuts down.
  _pktdevclass = PDCLASS_ETHER;
}

TEST_F(Control, FcntlCommands) {
  trace_log log;
  Socket* sk = record_of(fd);
  EXPECT_EQ(fcntlsocket(fd, F_GETFL, 0), 0);
  // O_NONBLOCK has the same effect as FIONBIO: the bit is set and the wait goes to 0, and both are
  // undone by flags of 0.
  EXPECT_EQ(fcntlsocket(fd, F_SETFL, O_NONBLOCK), 0);
  EXPECT_TRUE(sk->state_bits & SS_NONBLOCK);
  EXPECT_EQ(sk->wait_s, 0u);
  EXPECT_EQ(fcntlsocket(fd, F_GETFL, 0), 0x2000);
  EXPECT_EQ(fcntlsocket(fd, F_SETFL, 0), 0);
  EXPECT_FALSE(sk->state_bits & SS_NONBLOCK);
  EXPECT_EQ(sk->wait_s, uint32_t(cfg_sockdelay));
  EXPECT_EQ(fcntlsocket(fd, F_GETFD, 0), 0);
  // Duplicating makes no new descriptor: the same number comes back and the record counts one more
  // holder.
  EXPECT_EQ(fcntlsocket(fd, F_DUPFD, 0), fd);
  EXPECT_EQ(sk->dup_count, 1);
  EXPECT_TRUE(log.has("F_DUPFD: dup 1")) << log.text();
  // The commands for setting descriptor flags, for locks and for ownership are known by name but
  // not supported.
  for (int cmd : {F_SETFD, F_GETLK, F_SETLK, F_SETLKW, F_GETOWN, F_SETOWN}) {
    EXPECT_EQ(fcntlsocket(fd, cmd, 0), -1) << cmd;
    EXPECT_EQ(stack_errno, E_SOCKTNOSUPPORT) << cmd;
  }
  // Other commands are control requests.
  uint32_t on = 1;
  // A command that is none of the F_ ones goes on to ioctlsocket, with the long taken as the
  // argument's address; this relies on a pointer fitting into a long.
  EXPECT_EQ(fcntlsocket(fd, int(FIONBIO), long(reinterpret_cast<uintptr_t>(&on))), 0);
  EXPECT_TRUE(sk->state_bits & SS_NONBLOCK);
  // 77 is neither an F_ command nor a control request, so it ends as unsupported after both have
  // been tried.
  EXPECT_EQ(fcntlsocket(fd, 77, 0), -1);
  EXPECT_EQ(stack_errno, E_SOCKTNOSUPPORT);
  EXPECT_TRUE(log.has(", unknown cmd 77")) << log.text();
  EXPECT_EQ(fcntlsocket(49, F_GETFL, 0), -1);
  EXPECT_EQ(stack_errno, E_BADF);
  // The descriptor's own calls reach the same; the dup's close leaves the
  // socket open.
  EXPECT_EQ(kiwa::fcntl(fd, F_GETFL, 0), 0x2000);
  // Starts at 99 so that the zero stored by the call can be told from a variable left alone.
  uint32_t waiting = 99;
  EXPECT_EQ(kiwa::ioctl(fd, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0u);
  // This close only uses up the duplicate made above. The record is still there, and the close in
  // TearDown is the one that ends the socket.
  EXPECT_EQ(kiwa::close(fd), 0);
  EXPECT_EQ(record_of(fd), sk);
}

}  // namespace
}  // namespace kiwa

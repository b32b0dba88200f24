#include "core/hostid.h"
#include "core/pcconfig.h"
#include "services/pcdhcp.h"
#include "startup/hostid_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "startup/sock_ini.h"
#include "transport/pctcp.h"
#include "platform/dos.h"
#include "sys/kiwa_errno.h"

namespace kiwa {
namespace {

TEST(HostIdentity, StartsWithTheDefaults) {
  EXPECT_EQ(my_ip_addr, 0u);
  EXPECT_EQ(my_netmask, 0xFFFFFF00u);
  EXPECT_STREQ(host_name, "random-pc");
  ASSERT_NE(domain_name, nullptr);
  EXPECT_GT(std::strlen(domain_name), 0u);
}

TEST(HostIdentity, NetworkOrderSetterStoresHostOrder) {
  const uint8_t wire[4] = {10, 0, 0, 5};
  uint32_t net;
  std::memcpy(&net, wire, 4);
  set_my_ip_net(net);
  EXPECT_EQ(get_my_ip(), 0x0A000005u);
}

TEST(HostIdentity, ListAddSkipsZeroDuplicatesAndOverflow) {
  struct step {
    uint32_t value;
    uint16_t count_after;
  };
  const step steps[] = {
      {0x0A000001, 1}, {0, 1}, {0x0A000001, 1}, {0x0A000002, 2}, {0x0A000003, 3},
      {0x0A000004, 3},   // the list is full at 3
      {0x0A000002, 3},
  };
  uint32_t list[3] = {};
  uint16_t count = 0;
  for (const step& s : steps) {
    ip_list_add(&count, 3, list, s.value);
    EXPECT_EQ(count, s.count_after) << std::hex << s.value;
  }
  EXPECT_EQ(std::vector<uint32_t>(list, list + 3),
            (std::vector<uint32_t>{0x0A000001, 0x0A000002, 0x0A000003}));
}

void set_names(const char* host, const char* domain) {
  std::strcpy(host_name, host);
  ASSERT_EQ(set_domain_name(domain, 80), 0);
}

TEST(HostIdentity, HostNameWithDomainIntoBuffersOfEverySize) {
  set_names("pc1", "lan");
  struct {
    int len;
    int rc;
    const char* want;   // null: the buffer stays untouched
    bool terminated;
  } rows[] = {
      {20, 0, "pc1.lan", true}, {8, 0, "pc1.lan", true},  {7, 0, "pc1.lan", false},
      {5, 0, "pc1.l", false},   {0, 0, nullptr, false},  {-1, -1, nullptr, false},
  };
  for (const auto& row : rows) {
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    stack_errno = 0;
    EXPECT_EQ(get_host_name(buf, row.len), row.rc) << row.len;
    if (row.rc < 0) {
      EXPECT_EQ(stack_errno, E_INVAL);
    }
    if (!row.want) {
      EXPECT_EQ(buf[0], '#') << row.len;
      continue;
    }
    size_t n = std::strlen(row.want);
    EXPECT_EQ(std::string(buf, n), row.want) << row.len;
    EXPECT_EQ(buf[n], row.terminated ? '\0' : '#') << row.len;
  }
  EXPECT_EQ(get_host_name(nullptr, 5), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
}

TEST(HostIdentity, EmptyNamesGiveLocalhost) {
  host_name[0] = '\0';
  char buf[40];
  ASSERT_EQ(get_host_name(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "localhost.localdomain");
  set_names("pc1", "");
  ASSERT_EQ(get_host_name(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "pc1");
}

TEST(HostIdentity, SetHostNameSplitsOffTheDomain) {
  struct {
    const char* text;
    int len;
    int rc;
    const char* host;
    const char* domain;
  } rows[] = {
      {"pc1.lan", 7, 0, "pc1", "lan"},
      {"pc2.lan", 3, 0, "pc2", "lan"},           // the domain lies beyond the length
      {"pc3.corp.example", 16, 0, "pc3", "corp.example"},
      {"pc4", 10, -1, "pc3", "corp.example"},    // a NUL inside the length
      {".lan", 4, -1, "pc3", "corp.example"},
      {"", 1, -1, "pc3", "corp.example"},
      {"pc5", -1, -1, "pc3", "corp.example"},
      {"pc6", 81, -1, "pc3", "corp.example"},
  };
  set_names("start", "lan");
  for (const auto& row : rows) {
    EXPECT_EQ(set_host_name(row.text, row.len), row.rc) << row.text << "/" << row.len;
    EXPECT_STREQ(host_name, row.host) << row.text;
    EXPECT_STREQ(domain_name, row.domain) << row.text;
    if (row.rc < 0) {
      EXPECT_EQ(stack_errno, E_INVAL);
    }
  }
  EXPECT_EQ(set_host_name(nullptr, 3), -1);
}

TEST(HostIdentity, DomainNameBounds) {
  EXPECT_EQ(set_domain_name("lan", 0), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
  EXPECT_EQ(set_domain_name("lan", 81), -1);
  EXPECT_EQ(set_domain_name(nullptr, 10), -1);
  ASSERT_EQ(set_domain_name("example.org", 8), 0);   // size counts the terminator
  EXPECT_STREQ(domain_name, "example");

  char buf[16];
  std::memset(buf, '#', sizeof buf);
  ASSERT_EQ(get_domain_name(buf, 10), 0);
  EXPECT_EQ(std::string(buf, 10), std::string("example\0\0\0", 10));   // padded
  std::memset(buf, '#', sizeof buf);
  ASSERT_EQ(get_domain_name(buf, 7), 0);
  EXPECT_EQ(std::string(buf, 8), "example#");             // no room for the terminator
  EXPECT_EQ(get_domain_name(buf, 6), -1);
  EXPECT_EQ(stack_errno, E_INVAL);
  domain_name = nullptr;
  ASSERT_EQ(get_domain_name(buf, 1), 0);
  EXPECT_EQ(buf[0], '\0');
}

TEST(HostIdentity, DosMachineName) {
  char buf[20] = "unchanged";
  EXPECT_EQ(get_dos_machine_name(buf, sizeof buf), -1);   // no name defined
  EXPECT_STREQ(buf, "unchanged");
  emu::dos_set_machine_name("WORKPC");
  ASSERT_EQ(get_dos_machine_name(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "workpc");
  emu::dos_set_machine_name("ABCDEFGHIJKLMNO");
  EXPECT_EQ(get_dos_machine_name(buf, 15), -1);
  EXPECT_EQ(stack_errno, E_RANGE);
  ASSERT_EQ(get_dos_machine_name(buf, 16), 0);
  EXPECT_STREQ(buf, "abcdefghijklmno");
}

TEST(HostIdentity, NetworkOrderAddressNeedsAStartedStack) {
  dhcp_retries = 0;   // no server would answer the start-up's DISCOVER
  EXPECT_EQ(get_my_ip_net(), 0xFFFFFFFFu);   // no address: the start-up fails
  static const uint8_t zero[16] = {};
  EXPECT_EQ(std::memcmp(get_my_ip6(), zero, 16), 0);
}

TEST(HostIdentity, NetworkOrderAddressOfAStartedStack) {
  no_config_file = 1;   // the address is fixed: none is asked for
  my_ip_addr = 0x0A000005;
  my_ip6_addr[15] = 1;
  uint32_t net = get_my_ip_net();
  uint8_t wire[4];
  std::memcpy(wire, &net, 4);
  EXPECT_EQ(wire[0], 10);
  EXPECT_EQ(wire[3], 5);
  EXPECT_EQ(get_my_ip6(), my_ip6_addr);
}

TEST(HostIdentity, SocketNamesOfBothEnds) {
  _tcp_Socket tcp{};
  tcp.proto_kind = PROTO_KIND_TCP;
  tcp.state = ESTAB;
  tcp.own_ip = 0x0A000002;
  tcp.own_port = 1025;
  tcp.peer_ip = 0x0A000007;
  tcp.peer_port = 80;
  sock_name_rec rec;
  std::memset(&rec, 0xEE, sizeof rec);
  int len = 100;
  ASSERT_EQ(sock_get_peer_name(&tcp, &rec, &len), 0);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(rec.proto, 6);
  EXPECT_EQ(rec.port, 80);
  EXPECT_EQ(rec.ip, 0x0A000007u);
  EXPECT_EQ(std::memcmp(rec.zero, "\0\0\0\0\0\0\0\0", 8), 0);
  ASSERT_EQ(sock_get_own_name(&tcp, &rec, nullptr), 0);
  EXPECT_EQ(rec.port, 1025);
  EXPECT_EQ(rec.ip, 0x0A000002u);

  uint8_t part[16];
  std::memset(part, 0xEE, sizeof part);
  len = 4;
  ASSERT_EQ(sock_get_own_name(&tcp, part, &len), 0);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(part[4], 0xEE);   // only what was asked for

  _udp_Socket udp{};
  udp.proto_kind = PROTO_KIND_UDP;
  udp.own_port = 53;          // passive: no address of its own, no peer
  struct {
    const sock_header* s;
    bool peer;
  } refused[] = {{&udp, true}, {&udp, false}, {nullptr, true}};
  for (const auto& r : refused) {
    len = 16;
    EXPECT_EQ(r.peer ? sock_get_peer_name(r.s, &rec, &len) : sock_get_own_name(r.s, &rec, &len), -1);
    EXPECT_EQ(len, 0);
  }
  tcp.proto_kind = 0;          // closed
  len = 16;
  EXPECT_EQ(sock_get_peer_name(&tcp, &rec, &len), -1);
}

}  // namespace
}  // namespace kiwa

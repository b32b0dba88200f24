/*
 * Feeds keyword and value pairs to the main configuration table and checks what they change: plain
 * variables, address lists, console text, or entries that a later lookup finds. Pairs go in either
 * directly through the injection call, or through a temporary file when the position in the file
 * matters to the result. The settings are process-wide globals and the fixture neither saves nor
 * restores them. The test of the defaults therefore needs them untouched, while several others
 * rely on the value left by the step before.
 */
#include "startup/cfgkeys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/hostid.h"
#include "core/profile.h"
#include "startup/sock_ini.h"
#include "core/strings.h"
#include "support/link_wire.h"
#include "support/temp_dir.h"
#include "link/pcsed.h"
#include "net/ip4_frag.h"
#include "net/ip4_out.h"
#include "net/loopback.h"
#include "net/pcarp.h"
#include "net/pcicmp.h"
#include "net/pcicmp6.h"
#include "resolver/geteth.h"
#include "resolver/gethost.h"
#include "resolver/udp_dom.h"
#include "services/pcbootp.h"
#include "transport/pctcp.h"
#include "transport/ports.h"
#include "transport/sock_io.h"

namespace kiwa {
namespace {

// Holds no state of its own; it only gives the tests the two ways of feeding the table. Both
// helpers are static and act on globals.
class MainKeys : public ::testing::Test {
 protected:
  // Skips the file parser, so a diagnostic raised this way has no file name or line to show.
  static void key(const char* k, const char* v) { cfg_inject_pair(main_cfg_table, k, v); }

  // Reads text as a configuration file, so diagnostics carry its name and line.
  static void read_file(const std::string& text) {
    kiwa_test::temp_dir dir("kiwa-keys-");
    // A result of zero or less fails the calling test, so a file that could not be read is not
    // mistaken for a keyword without effect.
    EXPECT_GT(cfg_read_file(dir.write("kiwano.cfg", text).c_str()), 0);
  }
};

TEST_F(MainKeys, TheTableHoldsEveryMainKeywordInOrder) {
  // The table ends at the first entry with a null keyword, so n counts the real rows and stops on
  // the terminator.
  int n = 0;
  while (main_cfg_table[n].keyword) ++n;
  // Adding or removing a keyword means changing this count and the indexes below it. With 69 rows
  // the last one is at index 68, checked as TCP.RECV_WIN.
  EXPECT_EQ(n, 69);
  EXPECT_STREQ(main_cfg_table[0].keyword, "MY_IP");
  EXPECT_STREQ(main_cfg_table[8].keyword, "DEBUG");
  EXPECT_STREQ(main_cfg_table[15].keyword, "DOMAIN.SUFFIX");
  EXPECT_STREQ(main_cfg_table[42].keyword, "IP.DEF_TTL");
  EXPECT_STREQ(main_cfg_table[68].keyword, "TCP.RECV_WIN");
  // Both table pointers must refer to the main table before any file has been read.
  EXPECT_EQ(cfg_main_table, main_cfg_table);
  EXPECT_EQ(cfg_table, main_cfg_table);
}

// Reads the globals as they stand and injects nothing, so a setting changed earlier in the same
// process would show up here as a wrong default.
TEST_F(MainKeys, DefaultsOfTheSettings) {
  struct {
    const char* what;
    long value;
    long want;
  } rows[] = {
      {"NETMASK", long(my_netmask), long(0xFFFFFF00u)},
      {"BOOTP", long(bootp_host), long(0xFFFFFFFFu)},
      {"BOOTPTO", bootp_timeout, 15},
      {"SOCKDELAY", cfg_sockdelay, 30},
      {"MSS", tcp_mss_default, 1460},
      {"MTU", link_mtu, 1500},
      {"RAND_LPORT", rand_lport, 1},
      {"DOMAIN.RECURSE", domain_recurse, 1},
      {"DOMAIN.IDNA", domain_idna, 1},
      {"DOMAIN.DO_IPV6", domain_do_ipv6, 1},
      {"NETDB_ALIVE", netdb_alive, 900},
      {"IP.DEF_TTL", _ip4_def_ttl, 254},
      {"IP.ID_INCR", _ip4_id_increment, 1},
      {"IP.FRAG_REASM", _ip4_frag_reasm, 15},
      {"IP.LOOPBACK", loopback_mode, 1},
      {"TCP.NAGLE", tcp_nagle, 1},
      {"TCP.TIMER.OPEN_TO", tcp_open_timeout, 1000},
      {"TCP.TIMER.CLOSE_TO", tcp_close_timeout, 1000},
      {"TCP.TIMER.RTO_ADD", tcp_rto_add, 100},
      {"TCP.TIMER.RTO_BASE", tcp_rto_base, 10},
      {"TCP.TIMER.RTO_SCALE", tcp_rto_scale, 64},
      {"TCP.TIMER.RESET_TO", tcp_reset_timeout, 100},
      {"TCP.TIMER.RETRAN_TO", tcp_retran_timeout, 10},
      {"TCP.TIMER.KEEPALIVE", tcp_keepalive_time, 120},
      {"TCP.TIMER.KEEPINTVL", tcp_keepalive_intvl, 30},
      {"TCP.TIMER.MAX_IDLE", tcp_max_idle, 60},
      {"TCP.TIMER.MAX_VJSA", tcp_max_vjsa, 60000},
      {"TCP.TIMER.MAX_VJSD", tcp_max_vjsd, 20000},
      {"TCP.RECV_WIN", tcp_recv_win, 16384},
  };
  for (const auto& row : rows) EXPECT_EQ(row.value, row.want) << row.what;
  EXPECT_STREQ(profile_file_name, ".\\KIWANO.PRO");
}

// Where a setting also has a row in the test of the defaults, the value here differs from that
// default, for example SOCKDELAY 45 against 30, so a keyword that did nothing would be caught.
// BOOTPTO and BOOTP_TO share one variable and use 20 and 25 for the same reason.
TEST_F(MainKeys, EachSettingReachesItsVariable) {
  struct {
    const char* key;
    const char* value;
    // The targets have different types, so the row keeps an untyped address, and size says how
    // many bytes to read back there.
    const void* target;
    int size;
    long want;
  } rows[] = {
      {"NETMASK", "255.255.0.0", &my_netmask, 4, long(0xFFFF0000u)},
      {"BOOTP", "10.0.0.9", &bootp_host, 4, 0x0A000009},
      {"BOOTPTO", "20", &bootp_timeout, 4, 20},
      {"BOOTP_TO", "25", &bootp_timeout, 4, 25},
      {"SOCKDELAY", "45", &cfg_sockdelay, 4, 45},
      {"MSS", "1200", &tcp_mss_default, 4, 1200},
      {"MTU", "1000", &link_mtu, 4, 1000},
      {"DOMAIN.TIMEOUT", "7", &domain_timeout, 4, 7},
      {"DOMAIN.RECURSE", "0", &domain_recurse, 4, 0},
      {"DOMAIN.IDNA", "0", &domain_idna, 4, 0},
      {"DOMAIN.DO_IPV6", "0", &domain_do_ipv6, 4, 0},
      {"DOMAIN.WINDNS", "0x1F", &domain_windns, 2, 31},
      {"MULTIHOMES", "3", &multihomes, 4, 3},
      {"ICMP_MASK_REQ", "1", &icmp_mask_req, 4, 1},
      {"DYNAMIC_HOST", "1", &dynamic_host, 4, 1},
      {"RAND_LPORT", "0", &rand_lport, 4, 0},
      {"PROFILE.ENABLE", "1", &profile_enable, 4, 1},
      {"NETDB_ALIVE", "60", &netdb_alive, 4, 60},
      {"IP.DEF_TTL", "32", &_ip4_def_ttl, 4, 32},
      {"IP.DEF_TOS", "0x10", &_ip4_def_tos, 1, 16},
      {"IP.ID_INCR", "2", &_ip4_id_increment, 4, 2},
      {"IP.DONT_FRAG", "1", &_ip4_dont_frag, 4, 1},
      {"IP.FRAG_REASM", "5", &_ip4_frag_reasm, 4, 5},
      {"IP.LOOPBACK", "0", &loopback_mode, 2, 0},
      {"DATATIMEOUT", "9", &cfg_datatimeout, 4, 9},
      {"INACTIVE", "11", &cfg_inactive, 4, 11},
      {"TCP.NAGLE", "0", &tcp_nagle, 4, 0},
      {"TCP.OPT.TS", "1", &tcp_opt_ts, 4, 1},
      {"TCP.OPT.SACK", "1", &tcp_opt_sack, 4, 1},
      {"TCP.OPT.WSCALE", "1", &tcp_opt_wscale, 4, 1},
      {"TCP.TIMER.OPEN_TO", "2000", &tcp_open_timeout, 4, 2000},
      {"TCP.TIMER.CLOSE_TO", "3000", &tcp_close_timeout, 4, 3000},
      {"TCP.TIMER.RTO_ADD", "50", &tcp_rto_add, 4, 50},
      {"TCP.TIMER.RTO_BASE", "20", &tcp_rto_base, 4, 20},
      {"TCP.TIMER.RTO_SCALE", "32", &tcp_rto_scale, 4, 32},
      {"TCP.TIMER.RESET_TO", "200", &tcp_reset_timeout, 4, 200},
      {"TCP.TIMER.RETRAN_TO", "5", &tcp_retran_timeout, 4, 5},
      {"TCP.TIMER.KEEPALIVE", "60", &tcp_keepalive_time, 4, 60},
      {"TCP.TIMER.KEEPINTVL", "15", &tcp_keepalive_intvl, 4, 15},
      {"TCP.TIMER.MAX_IDLE", "30", &tcp_max_idle, 4, 30},
      {"TCP.TIMER.MAX_VJSA", "30000", &tcp_max_vjsa, 4, 30000},
      {"TCP.TIMER.MAX_VJSD", "10000", &tcp_max_vjsd, 4, 10000},
      {"TCP.MTU_DISCOVERY", "1", &tcp_mtu_discovery, 4, 1},
      {"TCP.BLACKHOLE_DETECT", "1", &tcp_blackhole_detect, 4, 1},
  };
  for (const auto& row : rows) {
    key(row.key, row.value);
    // The width must match the variable: reading four bytes from a one-byte setting such as
    // IP.DEF_TOS would take in its neighbours. Hexadecimal text is accepted too, so "0x10" reads
    // back as 16.
    long got = row.size == 4 ? long(*static_cast<const int32_t*>(row.target))
               : row.size == 2 ? long(*static_cast<const uint16_t*>(row.target))
                               : long(*static_cast<const uint8_t*>(row.target));
    EXPECT_EQ(got, row.want) << row.key;
  }
  // A string setting cannot be compared as a number, so it is checked apart from the rows.
  key("PROFILE.FILE", "c:\\prof.txt");
  EXPECT_STREQ(profile_file_name, "c:\\prof.txt");
}

// The method words are matched whatever their case: DHCP, Bootp and rarp each set their own flag
// and leave the address at 0.
TEST_F(MainKeys, MyIpChoosesAMethodOrAnAddress) {
  key("MY_IP", "DHCP");
  EXPECT_EQ(dhcp_on, 1);
  key("MY_IP", "Bootp");
  EXPECT_EQ(bootp_on, 1);
  key("MY_IP", "rarp");
  EXPECT_EQ(rarp_on, 1);
  EXPECT_EQ(my_ip_addr, 0u);
  key("MY_IP", "10.0.0.5");
  EXPECT_EQ(my_ip_addr, 0x0A000005u);
  key("MY_IP", "no.such.host");
  EXPECT_EQ(my_ip_addr, 0u);
}

TEST_F(MainKeys, NamesAndGateways) {
  // A name of 100 characters is cut to its first 80. The short name set afterwards must leave
  // nothing of the long one behind.
  std::string long_name(100, 'h');
  key("HOSTNAME", long_name.c_str());
  EXPECT_EQ(std::string(host_name), std::string(80, 'h'));
  key("HOSTNAME", "pc1");
  EXPECT_STREQ(host_name, "pc1");
  key("DOMAIN.SUFFIX", "corp.example");
  EXPECT_STREQ(domain_name, "corp.example");
  key("GATEWAY", "10.0.0.1,172.16.0.0");
  gateway_entry g[2];
  ASSERT_EQ(_arp_get_gateways(g, 2), 1);
  EXPECT_EQ(g[0].gateway, 0x0A000001u);
  EXPECT_EQ(g[0].mask, 0xFFFF0000u);
}

TEST_F(MainKeys, NameServersKeepTheFirstTenDistinct) {
  // As while the start-up reads the file: a name looked up does not start it.
  sock_init_called = 1;
  for (int i = 1; i <= 11; ++i) {
    std::string a = "10.0.1." + std::to_string(i);
    key("NAMESERVER", a.c_str());
    key("NAMESERVER", a.c_str());
  }
  key("NAMESERVER", "not.an.address");
  ASSERT_EQ(nameserver_count, 10);
  EXPECT_EQ(nameserver_list[0], 0x0A000101u);
  EXPECT_EQ(nameserver_list[9], 0x0A00010Au);
  key("COOKIE", "10.0.2.1");
  key("COOKIE", "10.0.2.1");
  ASSERT_EQ(cookie_count, 1);
  EXPECT_EQ(cookie_list[0], 0x0A000201u);
}

TEST_F(MainKeys, TheFirstDebugLevelWins) {
  key("DEBUG", "1");
  key("DEBUG", "3");
  EXPECT_EQ(debug_level, 1);
  // The level is global and an earlier one wins over a later one, so it is put back to 0 for
  // whatever runs next.
  debug_level = 0;
}

TEST_F(MainKeys, ReceiveWindowIsKeptInItsRange) {
  struct {
    const char* value;
    int want;
  } rows[] = {{"100", 2048}, {"100000", 65536}, {"30000", 30000}, {"2048", 2048}, {"65536", 65536}};
  // Values outside the range move to the nearest limit instead of being refused: 100 becomes 2048
  // and 100000 becomes 65536. Both limits are themselves valid.
  for (const auto& row : rows) {
    key("TCP.RECV_WIN", row.value);
    EXPECT_EQ(tcp_recv_win, row.want) << row.value;
  }
}

// IPv4 needs every link to carry 68-byte datagrams: a smaller MTU would
// leave no room for a header with options and a fragment.
TEST_F(MainKeys, AnMtuBelow68IsRefused) {
  // The order of the rows matters. The first sets 576, and the three refused values must leave
  // that in place, so they all expect 576. The limit itself, 68, is accepted.
  struct {
    const char* value;
    int want;
    bool refused;
  } rows[] = {{"576", 576, false}, {"67", 576, true}, {"0", 576, true}, {"-5", 576, true},
              {"68", 68, false},   {"1500", 1500, false}};
  for (const auto& row : rows) {
    // A fresh capture for each row keeps the message of one refused value from being counted for
    // the next.
    kiwa_test::output_capture out;
    key("MTU", row.value);
    EXPECT_EQ(link_mtu, row.want) << row.value;
    EXPECT_EQ(out.contains("below 68 refused"), row.refused) << out.text();
  }
}

TEST_F(MainKeys, DeprecatedKeysSayWhereTheyStand) {
  testing::internal::CaptureStdout();
  read_file("# old names\nDOMAIN_TO = 5\nDOMAINSLIST = old.example\nDOMAIN_RECURSE = 0\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(domain_timeout, 5);
  EXPECT_STREQ(domain_name, "old.example");
  EXPECT_EQ(domain_recurse, 0);
  EXPECT_NE(out.find(" (2): Keyword \"DOMAIN_TO\" is deprecated. Use \"DOMAIN.TIMEOUT\" instead.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" (3): Keyword \"DOMAINSLIST\" is deprecated. Use \"DOMAIN.SUFFIX\" instead.\n"),
            std::string::npos)
      << out;
  // Fetching the captured text ended the first capture, so the injected key needs a new one. Its
  // whole output is compared, which proves that no position is printed in front.
  testing::internal::CaptureStdout();
  key("DOMAINTO", "8");   // not from a file: no position
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Keyword \"DOMAINTO\" is deprecated. Use \"DOMAIN.TIMEOUT\" instead.\n");
  EXPECT_EQ(domain_timeout, 8);
}

TEST_F(MainKeys, PrintGoesToTheConsoleOrTheHook) {
  {
    kiwa_test::output_capture out;
    read_file("PRINT =   hello there\n");
    EXPECT_TRUE(out.contains("hello there\r\n")) << out.text();
  }
  // Static because the hook is a plain function pointer: a lambda converted to one cannot capture
  // a local variable.
  static std::string hooked;
  cfg_print_hook = [](const char* t) { hooked = t; };
  key("PRINT", "to the hook");
  EXPECT_EQ(hooked, "to the hook");
  // Clears the hook so that later PRINT keys go to the console again.
  cfg_print_hook = nullptr;
}

TEST_F(MainKeys, HardwareAddressKeysIgnoreTheOwnAddress) {
  kiwa_test::output_capture out;
  my_ip_addr = 0x0A000002;
  char own[40];
  std::snprintf(own, sizeof own, "%02x:%02x:%02x:%02x:%02x:%02x, 10.0.0.7", _eth_driver_mac[0],
                _eth_driver_mac[1], _eth_driver_mac[2], _eth_driver_mac[3], _eth_driver_mac[4],
                _eth_driver_mac[5]);
  // The driver's own hardware address paired with another host's IP address must add no entry.
  key("ETHIP", own);
  EXPECT_FALSE(arp_lookup_fixed(0x0A000007, nullptr));
  // The same IP address with a foreign hardware address is accepted, which shows that the refusal
  // above came from the hardware address.
  key("ETHIP", "02:11:22:33:44:55, 10.0.0.7");
  uint8_t hw[6];
  ASSERT_TRUE(arp_lookup_fixed(0x0A000007, hw));
  EXPECT_EQ(hw[5], 0x55);
  key("ETHIP", "02:11:22:33:44:56");   // no address: nothing
  key("ETHIP", "not a mac, 10.0.0.8");
  EXPECT_FALSE(arp_lookup_fixed(0x0A000008, nullptr));
  key("EADDR", own);   // the driver's own address: nothing to change
  EXPECT_FALSE(out.contains("Cannot set Ether-addr"));
}

TEST_F(MainKeys, HardwareAddressKeyTakesAnIpv6Neighbour) {
  uint8_t addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
  key("ETHIP", "02:11:22:33:44:57, 2001:db8::7");
  const nd_cache_entry* e = icmp6_nd_lookup(addr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mac[5], 0x57);
  // The buffer now holds 2001:db8::8. The text below has a second "::", which an IPv6 address may
  // not contain, so no neighbour may be stored for it.
  addr[15] = 8;
  key("ETHIP", "02:11:22:33:44:58, 2001:db8::8::");
  EXPECT_EQ(icmp6_nd_lookup(addr), nullptr);
}

TEST_F(MainKeys, EveryRowHasItsStorage) {
  // Walks to the null keyword that ends the table; a row without a target would have nowhere to
  // put its value.
  for (const config_table_entry* e = main_cfg_table; e->keyword; ++e) EXPECT_NE(e->target, nullptr) << e->keyword;
  // The database keys: a hosts file is loaded at once, the ethers file only named.
  kiwa_test::temp_dir dir("kiwa-keys-");
  sock_init_called = 1;   // as while the start-up reads the file
  const std::string hosts = dir.write("hosts", "10.0.0.5 alpha\n");
  key("HOSTS", hosts.c_str());
  ASSERT_NE(get_hosts_file(), nullptr);
  EXPECT_EQ(std::string(get_hosts_file()), hosts);
  hostent* h = gethostbyname("alpha");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "alpha");
  key("ETHERS", "ethers.txt");
  EXPECT_STREQ(get_ethers_file(), "ethers.txt");
  // No ethers.txt is written by this test, and the count of -1 shows that naming the file has not
  // loaded it.
  EXPECT_EQ(get_ethers_count(), -1);
  endhostent();
}

}  // namespace
}  // namespace kiwa

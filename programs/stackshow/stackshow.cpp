// stackshow: starts the stack whatever fails on the way and prints what it
// found and set up: the packet driver, addresses, gateways, ARP cache, names,
// name servers, address configuration, IPv6, MTU and MSS, TCP timers, record
// sizes, network database files, version and features. It changes nothing.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include <tcp.h>

#include "core/errtext.h"
#include "core/hostid.h"
#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "startup/sock_ini.h"
#include "core/timer.h"
#include "core/version.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/ip6_in.h"
#include "net/pcarp.h"
#include "platform/dos.h"
#include "resolver/geteth.h"
#include "resolver/gethost.h"
#include "resolver/gethost6.h"
#include "resolver/getnet.h"
#include "resolver/getprot.h"
#include "resolver/getserv.h"
#include "resolver/udp_dom.h"
#include "services/pcbootp.h"
#include "services/pcdhcp.h"
#include "transport/pctcp.h"
#include "transport/sock_io.h"

using namespace kiwa;

namespace {

const char* const usage_text =
    " Usage: stackshow [-d]\n"
    "   -d sets debug-mode (KIWANO.CFG \"debug_on = 1\")";

// Only the first argument counts. 1 when the program is to end at once.
int handle_options(int argc, char** argv) {
  // The texts cover an empty argument too: it fails the test on its first character, so the second
  // is not read. The match on `?` looks at two characters only, so `-?x` also prints the usage and
  // ends the program.
  if (argc < 2) return 0;
  const char* arg = argv[1];
  if ((arg[0] == '-' || arg[0] == '/') && arg[1] == '?') {
    puts(usage_text);
    return 1;
  }
  // Has to run before start_stack, which opens the debug trace only for a level other than 0. The
  // compare ignores case, so `-D` works as well.
  if (strcasecmp(arg, "-d") == 0 || strcasecmp(arg, "/d") == 0) debug_level = 2;
  return 0;
}

// Settings that break other programs or makefiles are worth a bell before
// the report.
void check_environment() {
  const char* cfg_env = getenv("KIWANO.CFG");
  const char* root = getenv("KIWA_ROOT");
  char path[256];
  // On failure the reason is taken from errno, so no other call may come between the search and
  // the message.
  if (cfg_find_file(path, sizeof path))
    printf("Reading configuration file `%s'\n", path);
  else
    printf("Failed to find KIWANO.CFG; %s\n", stack_strerror(errno));

  if (!root) {
    // This text goes through puts because of its percent signs: printf would take `%K` as the
    // start of a conversion.
    puts("\aWarning: %KIWA_ROOT% not set.\n"
         "This is okay if you're not planning to program with Kiwa-32");
  } else {
    // Asks for the `.` entry below the root, so C:\KIWA is looked up as C:\KIWA\. and the string
    // grows to fit a root of any length.
    const std::string dir = std::string(root) + "\\.";
    if (!emu::dos_exists(dir.c_str())) printf("\aWarning: KIWA_ROOT incorrectly set: `%s'.\n", root);
    if (strchr(root, '/'))
      puts("\aWarning: %KIWA_ROOT% contains forward ('/') slashes.\n"
           "This may break some Makefiles.");
  }
  if (cfg_env && strchr(cfg_env, '/'))
    puts("\aWarning: %KIWANO.CFG% contains forward slashes ('/').\n"
         "This will break non-djgpp Kiwa-32 programs.");
}

// The report is about what the stack got, so no failed step may stop it.
void start_stack() {
  // These switches are read while the stack starts, so they must be set before sock_init. The
  // first keeps a failed step from ending the program, without which there would be no report in
  // just the cases where it is wanted.
  survive_init_errors = 1;
  dhcp_after_bootp = 1;
  rarp_after_dhcp = 1;
  rarp_fail_code8 = 1;
  if (debug_level != 0) dbug_init();
  sock_init(0, 0);
  // Comes after sock_init, once the link has been brought up as far as it will go.
  _ip6_init_link_local();
}

// The text lives in one static buffer that the next call overwrites, so use it at most once in a
// printf. An Arcnet address is a single byte; the others print as six, 17 characters and the
// terminator in the 20 bytes.
const char* hw_addr_text(const uint8_t* hw) {
  static char buf[20];
  if (_pktdevclass == PDCLASS_ARCNET)
    snprintf(buf, sizeof buf, "%02X", hw[0]);
  else
    snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", hw[0], hw[1], hw[2], hw[3],
             hw[4], hw[5]);
  return buf;
}

const char* class_name(unsigned cls) {
  switch (cls) {
    case PDCLASS_ETHER: return "Ethernet";
    case PDCLASS_TOKEN: return "Token";
    case PDCLASS_SLIP: return "SLIP";
    case PDCLASS_ARCNET: return "Arcnet";
    case PDCLASS_AX25: return "AX25";
    case PDCLASS_FDDI: return "FDDI";
    case PDCLASS_PPP: return "PPP";
    default: return "Unknown";
  }
}

// Without a driver it stops after the first line, since the remaining lines are answers from the
// driver or facts about it.
void show_driver() {
  printf("PKTDRVR Name     : ");
  if (!_pkt_inf) {
    puts("<NO DRIVER>");
    return;
  }
  char drvr_ver[16], api_ver[16];
  uint32_t ver = 0;
  // The high byte is the major number and the low byte the minor, printed in decimal with two
  // digits: 0x010B gives 1.11.
  if (pkt_get_drvr_ver(&ver))
    snprintf(drvr_ver, sizeof drvr_ver, "%d.%02d", int((ver >> 8) & 0xFF), int(ver & 0xFF));
  else
    snprintf(drvr_ver, sizeof drvr_ver, "unknown");
  if (!pkt_get_api_ver(&ver))
    snprintf(api_ver, sizeof api_ver, "?");
  else if (ver > 254)
    snprintf(api_ver, sizeof api_ver, "%d.%02d", int((ver >> 8) & 0xFF), int(ver & 0xFF));
  else
    snprintf(api_ver, sizeof api_ver, "%lu", (unsigned long)ver);

  printf("%s, version %s, API %s, intr 0x%02X\n        Class    : %s, level %u", _pkt_drvr_name,
         drvr_ver, api_ver, unsigned(pkt_get_vector()), class_name(_pktdevclass),
         unsigned(_pkt_func_level));
  // The parameters call belongs to the high-performance functions of the packet driver interface,
  // which begin at level 5. The struct is zeroed first so that a field the driver leaves alone
  // prints from 0 and not from stack leftovers.
  if (_pkt_func_level > 4) {
    struct pkt_params p;
    memset(&p, 0, sizeof p);
    pkt_get_params(&p);
    // The interface gives both buffer counts less one, so a field of 0 stands for one buffer.
    printf(", addr-len %d, MTU %d, MC avail %d\n        RX bufs  : %d, TX bufs %d, EOI intr %d",
           p.addr_len, p.mtu, p.multicast_avail, p.rcv_bufs + 1, p.xmt_bufs + 1, p.int_num);
  }
  if (!_pkt_is_serial) printf(", RX mode %d", pkt_get_rcv_mode());
  printf("\n        Address  : %s\n\n", hw_addr_text(_eth_own_mac));
}

void show_addresses() {
  char a[20], b[20];
  // multihomes counts the addresses that follow the first, so the range ends at the sum: 3 makes a
  // range of four addresses. Two buffers are needed because both texts are made before printf
  // prints either.
  if (multihomes)
    printf("IP Addresses     : %s - %s\n", ip4_to_text(a, my_ip_addr),
           ip4_to_text(b, my_ip_addr + uint32_t(multihomes)));
  else
    printf("IP Address       : %s\n", ip4_to_text(a, my_ip_addr));
  printf("Network Mask     : %s\n\n", ip4_to_text(a, my_netmask));
}

// A value of 0 gives the constant word and leaves buf untouched, so use the returned pointer and
// not the buffer.
const char* route_text(char* buf, uint32_t value) {
  return value ? ip4_to_text(buf, value) : "DEFAULT";
}

void show_gateways() {
  gateway_entry gw[10];
  const int n = _arp_get_gateways(gw, 10);
  printf("Gateways         : ");
  if (n <= 0) {
    puts("NONE\n");
    return;
  }
  puts("GATEWAY'S IP     SUBNET           SUBNET MASK");
  for (int i = 0; i < n; ++i) {
    char g[20], s[20], m[20];
    // All three texts exist at once while printf runs, hence a buffer for each. The width of 15 is
    // that of the longest address, 255.255.255.255.
    printf("                 : %-15s  %-15s  %-15s\n", ip4_to_text(g, gw[i].gateway),
           route_text(s, gw[i].subnet), route_text(m, gw[i].mask));
  }
  puts("");
}

// The first flag that matches wins, so an entry both fixed and dynamic shows as fixed. Every word
// is padded to seven characters to keep the timeout column straight; an unknown 0x08 becomes
// `0x08?` and two spaces. That text is in a static buffer, good until the next unknown entry.
const char* arp_type_word(uint16_t flags) {
  static char unknown[16];
  if (flags & ARP_FIXED) return "fixed  ";
  if (flags & ARP_DYNAMIC) return "dynamic";
  if (flags & ARP_PENDING) return "pending";
  snprintf(unknown, sizeof unknown, "0x%02X?  ", unsigned(flags));
  return unknown;
}

void show_arp_cache() {
  static arp_entry cache[100];
  const int n = _arp_get_cache(cache, 100);
  puts("ARP Cache        : IP Address       MAC Address        Type    Timeout");
  if (n <= 0) {
    puts("                   <None>           <None>\n");
    return;
  }
  for (int i = 0; i < n; ++i) {
    const arp_entry& e = cache[i];
    char ip[20];
    printf("                 : %-15s  %s  ", ip4_to_text(ip, e.ip), hw_addr_text(e.hw));
    printf("%s ", arp_type_word(e.flags));
    // An expiry of 0 marks an entry without a timeout, so it must be caught before the subtraction
    // below.
    if (e.expiry == 0) {
      puts("N/A");
      continue;
    }
    // Taking the difference as a signed 32-bit number keeps it right when the millisecond clock
    // wraps: an expiry of 0x10 seen at 0xFFFFFFF0 leaves 32 ms. A time already past comes out
    // negative.
    const long left = long(int32_t(e.expiry - timer_set(0)));
    if (left < 0)
      puts("< 0 ms");
    else
      printf("%ld ms\n", left);
  }
  puts("");
}

// A name that fills the buffer comes without terminator: shown cut.
void show_name(const char* label, int (*get)(char*, int)) {
  char buf[50];
  printf("%s", label);
  // The getters return 0 for success; with another result the buffer is not looked at.
  if (get(buf, sizeof buf) != 0) {
    puts("<NONE>");
    return;
  }
  buf[sizeof buf - 1] = '\0';
  puts(buf);
}

void show_names() {
  show_name("Host name        : ", get_host_name);
  show_name("Domain name      : ", get_domain_name);
}

void show_nameservers() {
  printf("Nameserver%c      : ", nameserver_count >= 2 ? 's' : ' ');
  if (nameserver_count == 0) {
    puts("NONE DEFINED");
    return;
  }
  // Without a timeout of its own the resolver's limit is shown as four times the socket delay, so
  // a delay of 30 gives 120 seconds. One value serves all the servers.
  const unsigned timeout = unsigned(domain_timeout ? domain_timeout : 4 * cfg_sockdelay);
  for (int i = 0; i < nameserver_count; ++i) {
    char ip[20];
    if (i > 0) printf("                 : ");
    printf("%s  Timeout %us\n", ip4_to_text(ip, nameserver_list[i]), timeout);
  }
}

void show_address_configuration() {
  // Success is judged by one thing, whether the stack has an address now. When both protocols are
  // on, only the BOOTP part is printed.
  const char* outcome = my_ip_addr ? "SUCCEEDED" : "FAILED";
  char ip[20];
  if (bootp_on) {
    printf("\nBOOTP            : Enabled and %s\n", outcome);
    printf("BOOTP Server     : %s\n", ip4_to_text(ip, bootp_host));
    printf("BOOTP Timeout    : %i seconds\n\n", bootp_timeout);
  } else if (dhcp_on) {
    printf("\nDHCP             : Enabled and %s\n", outcome);
    printf("DHCP Server      : %s\n", ip4_to_text(ip, get_dhcp_server()));
  }
}

void show_ipv6() {
  char ip[20];
  printf("\nIPv6-address     : %s\n", ip6_to_text(my_ip6_addr));
  printf("6-to-4 gateway   : %s\n\n", ip4_to_text(ip, _ip6_6to4_gateway));
}

void show_sizes() {
  printf("Max Seg Size,MSS : %u bytes\n", unsigned(tcp_mss_default));
  printf("Max Transmit,MTU : %u bytes\n\n", unsigned(link_mtu));
}

// The first line is in seconds and the two below it in milliseconds.
void show_tcp_timers() {
  printf("TCP timers       : ");
  printf("Sock delay %us, Inactivity %us, Keep-alive %ds/%ds\n", unsigned(cfg_sockdelay),
         unsigned(cfg_inactive), tcp_keepalive_time, tcp_keepalive_intvl);
  printf("                 : Open %ums, Close %ums, RST time %ums\n", unsigned(tcp_open_timeout),
         unsigned(tcp_close_timeout), unsigned(tcp_reset_timeout));
  printf("                 : RTO base %ums, RTO add %ums, Retrans %ums\n\n",
         unsigned(tcp_rto_base), unsigned(tcp_rto_add), unsigned(tcp_retran_timeout));
}

void show_record_sizes() {
  printf("_tcp_Socket size : %u bytes\n", TCP_SOCKET_USED);
  printf("_udp_Socket size : %u bytes\n\n", UDP_SOCKET_USED);
}

// One network database file: its name and how many entries it has, or that
// none is configured.
struct database_file {
  const char* label;
  const char* (*file_name)();
  int (*entry_count)();
};

// The entries of a file, read one by one to its end; -1 when the first read
// already finds none.
int entries_read(bool (*next)()) {
  // Each call of next moves the file's reading position on, so a count leaves that file read to
  // its end.
  int n = 0;
  while (next()) ++n;
  return n ? n : -1;
}

// The lambdas capture nothing, so they convert to the plain function pointers the struct and
// entries_read take. The inner one turns a record pointer into a yes or no. ETHERS has no such
// reader here and shows whatever its own counter returns.
const database_file database_files[] = {
    {"HOSTS file       : ", get_hosts_file,
     [] { return entries_read([] { return gethostent() != nullptr; }); }},
    {"HOSTS6 file      : ", get_hosts6_file,
     [] { return entries_read([] { return gethostent6() != nullptr; }); }},
    {"SERVICES file    : ", get_services_file,
     [] { return entries_read([] { return getservent() != nullptr; }); }},
    {"PROTOCOL file    : ", get_protocols_file,
     [] { return entries_read([] { return getprotoent() != nullptr; }); }},
    {"NETWORKS file    : ", get_networks_file,
     [] { return entries_read([] { return getnetent() != nullptr; }); }},
    {"ETHERS file      : ", get_ethers_file, get_ethers_count},
};

void show_database_files() {
  for (const database_file& f : database_files) {
    printf("%s", f.label);
    // The name is asked for first, and the entries are not counted when there is none.
    const char* name = f.file_name();
    if (!name)
      puts("<NONE>");
    else
      printf("%-40s %4d entries\n", name, f.entry_count());
  }
}

void show_version() {
  printf("\nVersion info     : %s\n", stack_version_string());
  printf("Capabilities     : %s\n", stack_capabilities());
}

using report_block = void (*)();
// Printed in this order. Some blocks end with a blank line and others start with one, so moving a
// block can double or drop the gap between two parts.
const report_block report_blocks[] = {
    show_driver,      show_addresses,  show_gateways,   show_arp_cache,
    show_names,       show_nameservers, show_address_configuration,
    show_ipv6,        show_sizes,      show_tcp_timers, show_record_sizes,
    show_database_files, show_version,
};

}  // namespace

int main(int argc, char** argv) {
  // The usage text is answered before anything is searched or started. After that the environment
  // warnings come first, so they are on the screen before the stack starts to talk, and the blocks
  // run last because they read what start_stack set up.
  if (handle_options(argc, argv)) return 0;
  check_environment();
  start_stack();
  if (debug_level > 1) puts("");
  for (report_block block : report_blocks) block();
  return 0;
}

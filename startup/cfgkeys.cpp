/*
 * Turns the main keywords of the configuration file into settings. main_cfg_table ties a keyword
 * either to a variable, which the table parser fills according to the entry's type, or to a
 * handler for values that need a check, a choice or further work. A handler's 0 means the value
 * was not taken; several return 1 whatever came of it. Keys act as they are read, so their order
 * in the file matters where one uses what another has set, as the hardware address probe uses the
 * host's address.
 */
#include "startup/cfgkeys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "core/hostid.h"
#include "core/language.h"
#include "core/netaddr.h"
#include "core/profile.h"
#include "startup/sock_ini.h"
#include "core/strings.h"
#include "diag/pcdbug.h"
#include "dumps/pcdbug_dump.h"
#include "link/pcsed.h"
#include "net/ip4_frag.h"
#include "net/ip4_out.h"
#include "net/loopback.h"
#include "net/pcarp.h"
#include "net/pcicmp6.h"
#include "net/pcicmp.h"
#include "resolver/geteth.h"
#include "resolver/gethost.h"
#include "resolver/getnet.h"
#include "resolver/getprot.h"
#include "resolver/getserv.h"
#include "resolver/udp_dom.h"
#include "services/pcbootp.h"
#include "services/pcrarp.h"
#include "transport/pctcp.h"
#include "transport/ports.h"
#include "transport/sock_io.h"

namespace kiwa {

void (*cfg_print_hook)(const char* text);

namespace {


// Takes host names as well as dotted addresses, so a value here can start a lookup while the file
// is still being read. Keys the resolver depends on, such as NAMESERVER, have to come earlier in
// the file.
uint32_t resolve_value(const char* value) { return resolve(value); }

// Where a handler's diagnostic points: the file and line being read.
void print_position() {
  if (cfg_current_file && cfg_current_line) std::printf("%s (%u): ", cfg_current_file, cfg_current_line);
}

// Only tells the user; the calling handler must still store the value itself.
void deprecated(const char* old_key, const char* new_key) {
  print_position();
  std::printf("Keyword \"%s\" is deprecated. Use \"%s\" instead.\n", old_key, new_key);
  std::fflush(stdout);
}

// A refused value leaves link_mtu as it was: with the minimum at 68, 67 is refused and 68 is
// taken. A negative debug_level silences the message but not the refusal.
int cfg_set_mtu(const char* value, int) {
  int32_t mtu;
  if (!cfg_parse_number(0, value, &mtu, 4)) return 0;
  if (mtu < MIN_LINK_MTU) {
    if (debug_level >= 0) {
      if (cfg_current_file)
        (*print_hook)("%s (%u): ", cfg_current_file, cfg_current_line);
      else
        (*print_hook)("CONFIG: ");
      (*print_hook)("MTU %ld below %d refused; keeping %d\n", long(mtu), MIN_LINK_MTU, link_mtu);
      std::fflush(stdout);
    }
    return 0;
  }
  link_mtu = mtu;
  return 1;
}

// A RARP server that knows the new hardware address, and gives it the
// address this host already has, says another station uses it.
void probe_eaddr() {
  // rarp_configure stores its answer in my_ip_addr, so the host's address is saved, cleared for
  // the probe and put back whatever the outcome; otherwise a probe without an answer would leave
  // the host with address 0. The shortened time-out limits the stall when no server replies.
  uint32_t ip = my_ip_addr;
  uint16_t timeout = rarp_timeout;
  rarp_timeout = 2;
  my_ip_addr = 0;
  if (rarp_configure() && my_ip_addr == ip) con_putsnl(lang_translate("Warning: MAC-addr already in use"));
  my_ip_addr = ip;
  rarp_timeout = timeout;
}

}  // namespace

void cfg_mark_secrets() {
  for (const char* key : {"DYNIP.PASSWD", "PPPOE.PASSWD"}) cfg_mark_secret(key);
}

// The three words, in any letter case, only raise a flag for a later configuration step and leave
// my_ip_addr alone. Anything else is resolved at once, so a host name works here too.
int cfg_set_my_ip(const char* value, int) {
  if (!strcasecmp(value, "bootp"))
    bootp_on = 1;
  else if (!strcasecmp(value, "dhcp"))
    dhcp_on = 1;
  else if (!strcasecmp(value, "rarp"))
    rarp_on = 1;
  else
    my_ip_addr = resolve_value(value);
  return 1;
}

int cfg_set_hostname(const char* value, int) {
  str_copy_bounded(host_name, value, sizeof host_name);
  return 1;
}

int cfg_set_gateway(const char* value, int) { return _arp_add_gateway(value, 0); }

// Each NAMESERVER line adds to the list instead of replacing it, with MAX_NAMESERVERS as the
// bound; COOKIE works the same way on its own list.
int cfg_set_nameserver(const char* value, int) {
  ip_list_add(&nameserver_count, MAX_NAMESERVERS, nameserver_list, resolve_value(value));
  return 1;
}

int cfg_set_cookie(const char* value, int) {
  ip_list_add(&cookie_count, MAX_COOKIES, cookie_list, resolve_value(value));
  return 1;
}

// Text that does not parse, or the address already in _eth_driver_mac, ends here without touching
// the driver or costing a probe. The new address is set before the probe because RARP asks about
// the hardware address in use. The probe can only warn: the new address stays and the result is 1
// even when the answer matches.
int cfg_set_eaddr(const char* value, int) {
  uint8_t mac[6];
  if (!mac_from_text(value, mac) || !std::memcmp(mac, _eth_driver_mac, 6)) return 0;
  if (!_eth_set_addr(mac)) {
    con_putsnl(lang_translate("Cannot set Ether-addr"));
    return 0;
  }
  // The probe of the new address belongs in the debug file.
  if (dbug_xmit_hook) dbug_open();
  probe_eaddr();
  return 1;
}

// Expects a hardware address followed by an IP address and makes a fixed ARP or neighbour entry of
// the pair. The host's own hardware address is refused.
int cfg_set_ethip(const char* value, int) {
  uint8_t mac[6];
  const char* rest = mac_from_text(value, mac);
  if (!rest || !std::memcmp(mac, _eth_driver_mac, 6)) return 0;
  // A result of 0 means the text was not an IPv4 address, so "fe80::1" falls through to the IPv6
  // reader below.
  if (uint32_t ip = text_to_ip4(rest)) return _arp_add_cache(ip, mac, 0);
  // The IPv4 reader passes over the separator itself; the IPv6 one does not.
  while (*rest == ',' || *rest == ' ' || *rest == '\t') ++rest;
  uint8_t ip6[16];
  if (text_to_addr(addr_family_ip6, rest, ip6) != 1) return 0;
  return icmp6_nd_add_static(ip6, mac) != nullptr;
}

int cfg_set_debug(const char* value, int) {
  // The first non-zero level wins: after DEBUG = 2 a later DEBUG = 5 changes nothing, and a level
  // set before the file was read is kept as well.
  if (debug_level == 0) debug_level = std::atoi(value);
  return 1;
}

// set_domain_name reports success as 0 while handlers report it as 1, hence the comparison.
int cfg_set_domain_suffix(const char* value, int) { return set_domain_name(value, 80) == 0; }

int cfg_old_domainslist(const char* value, int len) {
  deprecated("DOMAINSLIST", "DOMAIN.SUFFIX");
  return cfg_set_domain_suffix(value, len);
}

int cfg_old_domain_list(const char* value, int len) {
  deprecated("DOMAIN_LIST", "DOMAIN.SUFFIX");
  return cfg_set_domain_suffix(value, len);
}

// The new key is a plain ARG_ATOI entry with no handler to call, so the old spelling converts and
// stores the number itself.
int cfg_old_domainto(const char* value, int) {
  deprecated("DOMAINTO", "DOMAIN.TIMEOUT");
  domain_timeout = std::atoi(value);
  return 1;
}

int cfg_old_domain_to(const char* value, int) {
  deprecated("DOMAIN_TO", "DOMAIN.TIMEOUT");
  domain_timeout = std::atoi(value);
  return 1;
}

int cfg_old_domain_recurse(const char* value, int) {
  deprecated("DOMAIN_RECURSE", "DOMAIN.RECURSE");
  domain_recurse = std::atoi(value);
  return 1;
}

int cfg_print(const char* value, int) {
  if (cfg_print_hook)
    cfg_print_hook(value);
  else
    con_putsnl(value);
  return 1;
}

// Clamps to 2048 through 65536: 1000 becomes 2048 and 100000 becomes 65536. Text without a leading
// number reads as 0 and so gives 2048 too.
int cfg_set_recv_win(const char* value, int) {
  int win = std::atoi(value);
  tcp_recv_win = win < 2048 ? 2048 : win > 65536 ? 65536 : win;
  return 1;
}

#define FUNC(fn) cfg_handler(fn)

// The parser gets no element count, so the null keyword must stay last. An entry's type has to fit
// the variable behind its pointer, since the compiler cannot check the pair. The extern
// declaration in the header is what makes this const array visible to other modules.
const config_table_entry main_cfg_table[] = {
    {"MY_IP", ARG_FUNC, FUNC(cfg_set_my_ip)},
    {"HOSTNAME", ARG_FUNC, FUNC(cfg_set_hostname)},
    {"NETMASK", ARG_ATOIP, &my_netmask},
    {"GATEWAY", ARG_FUNC, FUNC(cfg_set_gateway)},
    {"NAMESERVER", ARG_FUNC, FUNC(cfg_set_nameserver)},
    {"COOKIE", ARG_FUNC, FUNC(cfg_set_cookie)},
    {"EADDR", ARG_FUNC, FUNC(cfg_set_eaddr)},
    {"ETHIP", ARG_FUNC, FUNC(cfg_set_ethip)},
    {"DEBUG", ARG_FUNC, FUNC(cfg_set_debug)},
    {"BOOTP", ARG_RESOLVE, &bootp_host},
    {"BOOTPTO", ARG_ATOI, &bootp_timeout},
    {"BOOTP_TO", ARG_ATOI, &bootp_timeout},
    {"SOCKDELAY", ARG_ATOI, &cfg_sockdelay},
    {"MSS", ARG_ATOI, &tcp_mss_default},
    {"MTU", ARG_FUNC, FUNC(cfg_set_mtu)},
    {"DOMAIN.SUFFIX", ARG_FUNC, FUNC(cfg_set_domain_suffix)},
    {"DOMAIN.TIMEOUT", ARG_ATOI, &domain_timeout},
    {"DOMAIN.RECURSE", ARG_ATOI, &domain_recurse},
    {"DOMAIN.IDNA", ARG_ATOI, &domain_idna},
    {"DOMAIN.DO_IPV6", ARG_ATOI, &domain_do_ipv6},
    {"DOMAIN.WINDNS", ARG_ATOX_W, &domain_windns},
    {"DOMAINSLIST", ARG_FUNC, FUNC(cfg_old_domainslist)},
    {"DOMAIN_LIST", ARG_FUNC, FUNC(cfg_old_domain_list)},
    {"DOMAINTO", ARG_FUNC, FUNC(cfg_old_domainto)},
    {"DOMAIN_TO", ARG_FUNC, FUNC(cfg_old_domain_to)},
    {"DOMAIN_RECURSE", ARG_FUNC, FUNC(cfg_old_domain_recurse)},
    {"MULTIHOMES", ARG_ATOI, &multihomes},
    {"ICMP_MASK_REQ", ARG_ATOI, &icmp_mask_req},
    {"DYNAMIC_HOST", ARG_ATOI, &dynamic_host},
    {"RAND_LPORT", ARG_ATOI, &rand_lport},
    {"REDIRECTS", ARG_FUNC, FUNC(cfg_set_redirects)},
    {"PRINT", ARG_FUNC, FUNC(cfg_print)},
    {"INCLUDE", ARG_FUNC, FUNC(cfg_set_include)},
    {"PROFILE.ENABLE", ARG_ATOI, &profile_enable},
    {"PROFILE.FILE", ARG_STRCPY, profile_file_name},
    {"LANGUAGE", ARG_FUNC, FUNC(cfg_set_language)},
    {"HOSTS", ARG_FUNC, FUNC(load_hosts_file)},
    {"SERVICES", ARG_FUNC, FUNC(load_services_file)},
    {"PROTOCOLS", ARG_FUNC, FUNC(load_protocols_file)},
    {"NETWORKS", ARG_FUNC, FUNC(load_networks_file)},
    {"NETDB_ALIVE", ARG_ATOI, &netdb_alive},
    {"ETHERS", ARG_FUNC, FUNC(set_ethers_file)},
    {"IP.DEF_TTL", ARG_ATOI, &_ip4_def_ttl},
    {"IP.DEF_TOS", ARG_ATOX_B, &_ip4_def_tos},
    {"IP.ID_INCR", ARG_ATOI, &_ip4_id_increment},
    {"IP.DONT_FRAG", ARG_ATOI, &_ip4_dont_frag},
    {"IP.FRAG_REASM", ARG_ATOI, &_ip4_frag_reasm},
    {"IP.LOOPBACK", ARG_ATOX_W, &loopback_mode},
    {"DATATIMEOUT", ARG_ATOI, &cfg_datatimeout},
    {"INACTIVE", ARG_ATOI, &cfg_inactive},
    {"TCP.NAGLE", ARG_ATOI, &tcp_nagle},
    {"TCP.OPT.TS", ARG_ATOI, &tcp_opt_ts},
    {"TCP.OPT.SACK", ARG_ATOI, &tcp_opt_sack},
    {"TCP.OPT.WSCALE", ARG_ATOI, &tcp_opt_wscale},
    {"TCP.TIMER.OPEN_TO", ARG_ATOI, &tcp_open_timeout},
    {"TCP.TIMER.CLOSE_TO", ARG_ATOI, &tcp_close_timeout},
    {"TCP.TIMER.RTO_ADD", ARG_ATOI, &tcp_rto_add},
    {"TCP.TIMER.RTO_BASE", ARG_ATOI, &tcp_rto_base},
    {"TCP.TIMER.RTO_SCALE", ARG_ATOI, &tcp_rto_scale},
    {"TCP.TIMER.RESET_TO", ARG_ATOI, &tcp_reset_timeout},
    {"TCP.TIMER.RETRAN_TO", ARG_ATOI, &tcp_retran_timeout},
    {"TCP.TIMER.KEEPALIVE", ARG_ATOI, &tcp_keepalive_time},
    {"TCP.TIMER.KEEPINTVL", ARG_ATOI, &tcp_keepalive_intvl},
    {"TCP.TIMER.MAX_IDLE", ARG_ATOI, &tcp_max_idle},
    {"TCP.TIMER.MAX_VJSA", ARG_ATOI, &tcp_max_vjsa},
    {"TCP.TIMER.MAX_VJSD", ARG_ATOI, &tcp_max_vjsd},
    {"TCP.MTU_DISCOVERY", ARG_ATOI, &tcp_mtu_discovery},
    {"TCP.BLACKHOLE_DETECT", ARG_ATOI, &tcp_blackhole_detect},
    {"TCP.RECV_WIN", ARG_FUNC, FUNC(cfg_set_recv_win)},
    {nullptr, ARG_ATOI, nullptr},
};

#undef FUNC

// The hook is the only variable defined here; the settings the table points to belong to other
// modules.
void cfgkeys_reset() { cfg_print_hook = nullptr; }

}  // namespace kiwa

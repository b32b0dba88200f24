// The DHCP client: the messages it sends, the option parser, the six state
// handlers, the daemon that feeds them and the start-up run.
#include "services/pcdhcp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <tcp.h>

#include "core/fortify.h"
#include "core/hostid.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/timer.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/ip4_in.h"
#include "net/ip4_out.h"
#include "net/pcarp.h"
#include "services/syslog.h"
#include "services/tftp.h"
#include "transport/pctcp.h"

namespace kiwa {

dhcp_msg dhcp_out;
dhcp_msg dhcp_in;
size_t dhcp_in_len = 0;
_udp_Socket* dhcp_sock = nullptr;
dhcp_state_fn dhcp_state = dhcp_init_state;
uint32_t dhcp_xid = 0;
int dhcp_discover_count = 0;
int dhcp_request_count = 0;
ms_timeout dhcp_send_timer = 0;
uint32_t dhcp_lease = 0;
uint32_t dhcp_renewal = 0;
uint32_t dhcp_rebind = 0;
uint32_t dhcp_lease_end = 0;
uint32_t dhcp_t1_time = 0;
uint32_t dhcp_t2_time = 0;
uint32_t dhcp_server = 0;
int dhcp_got_offer = 0;
int dhcp_have_lease = 0;
uint32_t dhcp_saved_gateway = 0;
uint32_t dhcp_saved_nameserver = 0;
uint32_t dhcp_ip_at_renewal = 0;
uint32_t dhcp_offered_ip = 0;
int dhcp_probing = 0;

namespace {

const uint8_t magic_cookie[4] = {99, 130, 83, 99};
const char vendor_class[] = "Kiwa-32";

// The options of one message collected from dh_file and dh_sname: at most
// what those two areas hold.
constexpr int overload_cap = int(sizeof dhcp_in.dh_file + sizeof dhcp_in.dh_sname);
uint8_t* overload_buf = nullptr;
int overload_size = 0;
int overload_len = 0;
bool overload_taken = false;          // by the message being parsed
bounded_reader parsing;               // that message, as it arrived

// The gateway table and the name-server list are emptied once in the
// process, before the first server's routers and name servers go in.
bool gateways_emptied = false;
bool nameservers_emptied = false;

struct state_row {
  dhcp_state_fn fn;
  const char* name;
};
const state_row state_names[] = {
    {dhcp_init_state, "INIT"},         {dhcp_selecting_state, "SELECTING"},
    {dhcp_requesting_state, "REQUESTING"}, {dhcp_bound_state, "BOUND"},
    {dhcp_renewing_state, "RENEWING"}, {dhcp_rebinding_state, "REBINDING"},
};

bool holds_lease() {
  return dhcp_state == dhcp_bound_state || dhcp_state == dhcp_renewing_state ||
         dhcp_state == dhcp_rebinding_state;
}

bool infinite_lease() { return dhcp_lease == 0 || dhcp_lease == DHCP_INFINITE_LEASE; }

char* ip_text(uint32_t ip) { return ip4_to_text(nullptr, ip); }

// --- Messages sent --------------------------------------------------------------

uint8_t* const options_end = reinterpret_cast<uint8_t*>(&dhcp_out) + DHCP_MSG_SIZE;

// One option, when it fits in front of the end option.
uint8_t* put_option(uint8_t* p, uint8_t code, const void* data, size_t len) {
  if (len > 255 || size_t(options_end - p) < len + 3) return p;
  *p++ = code;
  *p++ = uint8_t(len);
  if (len) std::memcpy(p, data, len);
  return p + len;
}

uint8_t* put_byte_option(uint8_t* p, uint8_t code, uint8_t value) { return put_option(p, code, &value, 1); }

uint8_t* put_be32_option(uint8_t* p, uint8_t code, uint32_t value) {
  uint8_t b[4];
  put_be32(b, value);
  return put_option(p, code, b, 4);
}

int send_message(uint8_t* end_of_options) {
  *end_of_options++ = 255;
  int len = int(end_of_options - reinterpret_cast<uint8_t*>(&dhcp_out));
  if (!dhcp_sock) return 0;
  return sock_fastwrite(dhcp_sock, reinterpret_cast<const uint8_t*>(&dhcp_out), len);
}

uint32_t new_xid() { return random_range(1, 0xFFFFFFFFu); }

int send_discover() {
  uint8_t* p = dhcp_msg_header();
  p = put_byte_option(p, 53, DHCP_DISCOVER);
  p = dhcp_put_client_id(p);
  uint8_t size[2];
  put_be16(size, uint16_t(DHCP_MSG_SIZE));
  p = put_option(p, 57, size, 2);
  if (dhcp_req_list_len > 0)
    p = put_option(p, 55, dhcp_req_list, size_t(dhcp_req_list_len < 255 ? dhcp_req_list_len : 255));
  return send_message(p);
}

// --- Options received -----------------------------------------------------------

// What an option's length must be for its value to be taken; an option of
// another length is ignored.
enum option_length { LEN_ANY, LEN_FOUR, LEN_BYTES, LEN_LIST };

bool length_fits(option_length rule, size_t len) {
  switch (rule) {
    case LEN_FOUR: return len == 4;
    case LEN_BYTES: return len >= 1;
    case LEN_LIST: return len >= 4 && len % 4 == 0;
    default: return true;
  }
}

struct option_data {
  uint8_t code;
  bounded_reader data;
};

uint32_t addr_at(bounded_reader d, size_t off) { return d.be32(off); }

void opt_netmask(option_data& o) {
  my_netmask = addr_at(o.data, 0);
  dhcp_tracef("Net-mask:  %s\n", ip_text(my_netmask));
}

void opt_time_offset(option_data& o) {
  dhcp_tracef("Time-ofs:  %.2fh\n", double(int32_t(addr_at(o.data, 0))) / 3600.0);
}

void opt_gateway(option_data& o) {
  if (!gateways_emptied) {
    _arp_kill_gateways();
    gateways_emptied = true;
  }
  dhcp_saved_gateway = addr_at(o.data, 0);
  _arp_add_gateway(nullptr, dhcp_saved_gateway);
  dhcp_tracef("Gateway:   %s\n", ip_text(dhcp_saved_gateway));
}

void opt_nameserver(option_data& o) {
  if (!nameservers_emptied) {
    nameserver_count = 0;
    nameservers_emptied = true;
  }
  dhcp_saved_nameserver = addr_at(o.data, 0);
  ip_list_add(&nameserver_count, MAX_NAMESERVERS, nameserver_list, dhcp_saved_nameserver);
  for (size_t i = 0; i < o.data.size(); i += 4) dhcp_tracef("DNS:       %s\n", ip_text(addr_at(o.data, i)));
}

void opt_log_server(option_data& o) {
  uint32_t ip = addr_at(o.data, 0);
  if (syslog_host[0] == '\0') ip4_to_text(syslog_host, ip);
  dhcp_tracef("Syslog:    %s\n", ip_text(ip));
}

void opt_host_name(option_data& o) {
  name_copy(host_name, sizeof host_name, o.data.data(), o.data.size());
  dhcp_tracef("Host name:  `%s'\n", host_name);
}

void opt_domain(option_data& o) {
  char name[HOST_NAME_MAX_LEN + 1];
  if (o.data.size() <= 79) {
    size_t n = name_copy(name, sizeof name, o.data.data(), o.data.size());
    set_domain_name(name, int(n) + 1);
  }
  dhcp_tracef("Domain:   `%s'\n", domain_name ? domain_name : "");
}

void opt_default_ttl(option_data& o) { _ip4_def_ttl = o.data.u8(0); }

void opt_encapsulation(option_data& o) {
  uint8_t v = o.data.u8(0);
  if (v) con_putsnl(lang_translate("Only Ethernet II encapsulation supported"));
  dhcp_tracef("Encap:     %s\n", v ? "IEEE 802.3" : "Ethernet II");
}

void opt_keepalive(option_data& o) { tcp_keepalive_intvl = int(addr_at(o.data, 0)); }

void opt_wins(option_data& o) { dhcp_tracef("WINS:      %s\n", ip_text(addr_at(o.data, 0))); }

void opt_nbt_node(option_data& o) { dhcp_tracef("NBT node:  %02X\n", o.data.u8(0)); }

void trace_text(const char* label, option_data& o) {
  char text[256];
  printable_copy(text, sizeof text, o.data.data(), o.data.size());
  dhcp_tracef("%s%s\n", label, text);
}

void opt_nbt_scope(option_data& o) { trace_text("NBT scope: ", o); }

void opt_lease(option_data& o) {
  dhcp_lease = addr_at(o.data, 0);
  dhcp_tracef("IP lease:  %s\n", dhcp_secs_str(dhcp_lease));
}

void opt_overload(option_data& o) {
  // The options that overflow into dh_file and dh_sname belong to the
  // message that says so, once; inside those areas the option means nothing.
  if (overload_taken) return;
  overload_taken = true;
  bounded_reader file = parsing.sub(offsetof(dhcp_msg, dh_file), sizeof dhcp_in.dh_file);
  bounded_reader sname = parsing.sub(offsetof(dhcp_msg, dh_sname), sizeof dhcp_in.dh_sname);
  switch (o.data.u8(0)) {
    case 1:
      dhcp_get_overload(file);
      dhcp_tracef("Overload:  `dh_file' options\n");
      break;
    case 2:
      dhcp_get_overload(sname);
      dhcp_tracef("Overload:  `dh_sname' options\n");
      break;
    case 3:
      dhcp_get_overload(file);
      dhcp_get_overload(sname);
      dhcp_tracef("Overload:  `dh_file/dh_sname' options\n");
      break;
    default: break;
  }
}

void opt_message_type(option_data& o) {
  if (o.data.u8(0) == DHCP_OFFER) dhcp_got_offer = 1;
}

void opt_server(option_data& o) {
  dhcp_server = addr_at(o.data, 0);
  dhcp_tracef("Server:    %s\n", ip_text(dhcp_server));
}

void opt_message(option_data& o) {
  char text[256];
  printable_copy(text, sizeof text, o.data.data(), o.data.size());
  con_putsn(text, int(o.data.size()));
}

void opt_renewal(option_data& o) {
  dhcp_renewal = addr_at(o.data, 0);
  dhcp_tracef("Renewal:   %s\n", dhcp_secs_str(dhcp_renewal));
}

void opt_rebind(option_data& o) {
  dhcp_rebind = addr_at(o.data, 0);
  dhcp_tracef("Rebind:    %s\n", dhcp_secs_str(dhcp_rebind));
}

void opt_silent(option_data&) {}

void opt_tftp_server(option_data& o) {
  char name[sizeof tftp_server_name];
  size_t n = name_copy(name, sizeof name, o.data.data(), o.data.size());
  dhcp_tracef("TFTP-serv: `%s'\n", tftp_set_server(name, int(n)));
}

void opt_boot_file(option_data& o) {
  char name[256];
  size_t n = name_copy(name, sizeof name, o.data.data(), o.data.size());
  const char* stored = tftp_set_boot_file(name, int(n));
  dhcp_tracef("BOOT-file: `%s'\n", stored ? stored : "");
}

void opt_grub(option_data& o) { trace_text("GRUB:      ", o); }

struct option_row {
  uint8_t code;
  option_length length;
  void (*apply)(option_data& o);
};

// Texts need at least one byte (RFC 2132); addresses and times are four
// bytes, lists of them a whole number of addresses.
const option_row option_table[] = {
    {1, LEN_FOUR, opt_netmask},        {2, LEN_FOUR, opt_time_offset},
    {3, LEN_LIST, opt_gateway},        {6, LEN_LIST, opt_nameserver},
    {7, LEN_LIST, opt_log_server},     {12, LEN_BYTES, opt_host_name},
    {15, LEN_BYTES, opt_domain},       {23, LEN_BYTES, opt_default_ttl},
    {36, LEN_BYTES, opt_encapsulation}, {37, LEN_BYTES, opt_default_ttl},
    {38, LEN_FOUR, opt_keepalive},     {44, LEN_LIST, opt_wins},
    {46, LEN_BYTES, opt_nbt_node},     {47, LEN_ANY, opt_nbt_scope},
    {51, LEN_FOUR, opt_lease},         {52, LEN_BYTES, opt_overload},
    {53, LEN_BYTES, opt_message_type}, {54, LEN_FOUR, opt_server},
    {56, LEN_ANY, opt_message},        {58, LEN_FOUR, opt_renewal},
    {59, LEN_FOUR, opt_rebind},        {60, LEN_ANY, opt_silent},
    {66, LEN_BYTES, opt_tftp_server},  {67, LEN_BYTES, opt_boot_file},
    {77, LEN_ANY, opt_silent},         {150, LEN_ANY, opt_grub},
};

void apply_option(uint8_t code, bounded_reader data) {
  option_data o{code, data};
  for (const option_row& row : option_table) {
    if (row.code != o.code) continue;
    if (length_fits(row.length, o.data.size())) {
      row.apply(o);
      return;
    }
    break;
  }
  dhcp_tracef("Ignoring option %d\n", o.code);
}

// --- Lease timers and the address check --------------------------------------------

bool due(uint32_t t, uint32_t now) { return t != 0 && t != DHCP_NEVER && now >= t; }

// The client's messages go out from the address it holds; without one
// (before a binding, after a NAK or a conflict) from 0 (RFC 2131 4.1).
void sock_address(uint32_t ip) {
  if (dhcp_sock) dhcp_sock->own_ip = ip;
}

// Back to INIT after a NAK or a conflict, without an address, after a
// random 4-6 s, so that clients refused together do not ask again together.
void back_off() {
  dhcp_send_timer = timer_set(random_range(4000, 6000));
  my_ip_addr = 0;
  sock_address(0);
  dhcp_state = dhcp_init_state;
}

// A NAK of a renewal takes the lease away: the next run must not take up
// the saved one again, and there is nothing left to release.
void lease_refused() {
  dhcp_erase_lease();
  dhcp_lease_saved = 0;
  dhcp_lease_in_force = 0;
  dhcp_have_lease = 0;
  back_off();
}

// The subnet learns who holds the address: a gratuitous ARP reply to the
// subnet's broadcast address, so ARP need not send its own at start-up.
void announce_address() {
  _arp_reply(nullptr, net32(my_ip_addr | ~my_netmask), net32(my_ip_addr));
  arp_gratuitous = 0;
}

void learn_server_mac() {
  if (!dhcp_server || !dhcp_sock) return;
  if (_pktdevclass != PDCLASS_ETHER && _pktdevclass != PDCLASS_TOKEN) return;
  if (std::memcmp(dhcp_sock->peer_mac, _eth_broadcast_mac, sizeof dhcp_sock->peer_mac) == 0) return;
  _arp_add_cache(dhcp_server, dhcp_sock->peer_mac, 1);
}

void bind_address() {
  my_ip_addr = dhcp_offered_ip;
  if (!_pkt_is_serial) {
    announce_address();
    learn_server_mac();
  }
  sock_address(my_ip_addr);
  dhcp_have_lease = 1;
  dhcp_set_timers();
  dhcp_send_timer = 0;
  dhcp_state = dhcp_bound_state;
}

// The probe of the acknowledged address (RFC 5227): ARP requests with the
// sender address 0 go out from the ARP module's own daemon, and whoever
// answers lands in the ARP cache through ARP input, where the daemon of
// this client looks. It runs while frames come in: in tcp_tick, never in a
// wait of its own.
void start_probe() {
  dhcp_tracef("Checking ARP..");
  dhcp_probing = 1;
  LAN_start_lookup(dhcp_offered_ip);
}

void address_taken(const uint8_t* mac) {
  dhcp_probing = 0;
  if (dhcp_trace)
    dhcp_tracef("station %s claims to have my IP %s! Declining..\n", mac_to_text(mac), ip_text(dhcp_offered_ip));
  else
    con_putsnl(lang_translate("Someone claims to have my IP! Declining..\a"));
  dhcp_send_release(DHCP_DECLINE, "IP is not free");
  back_off();
}

void probe_step() {
  uint8_t mac[6] = {};
  static const uint8_t no_mac[6] = {};
  if (LAN_lookup(dhcp_offered_ip, mac) && std::memcmp(mac, no_mac, 6) != 0) {
    address_taken(mac);
  } else if (!LAN_lookup_pending(dhcp_offered_ip)) {
    dhcp_tracef("\n");
    dhcp_probing = 0;
    bind_address();
  }
}

void address_acknowledged() {
  if (!_pkt_is_serial && dhcp_arpcheck) {
    dhcp_send_timer = 0;
    start_probe();
    return;
  }
  bind_address();
}

// An offer is taken only for an address a host may hold: not 0, not a
// group, not class E (the limited broadcast among them).
bool address_usable(uint32_t ip) { return ip != 0 && (ip >> 28) < 0xE; }

// --- The daemon ----------------------------------------------------------------

void trace_event(const char* event) { dhcp_tracef("%s/%s: ", dhcp_state_name(), event); }

void take_datagram() {
  uint8_t datagram[1520];
  int n = sock_fastread(dhcp_sock, datagram, int(sizeof datagram));
  if (n <= 0) return;
  size_t len = size_t(n) < DHCP_MSG_SIZE ? size_t(n) : DHCP_MSG_SIZE;
  reset_record(dhcp_in);
  std::memcpy(&dhcp_in, datagram, len);
  dhcp_in_len = len;
  if (len < DHCP_MIN_REPLY || dhcp_in.dh_op != 2) return;
  if (get_be32(dhcp_in.dh_xid) != get_be32(dhcp_out.dh_xid)) return;
  if (std::memcmp(dhcp_in.dh_chaddr, _eth_own_mac, 6) != 0) return;
  bounded_reader opts = bounded_reader(&dhcp_in, len).sub(DHCP_OPTIONS_OFS);
  dhcp_event event = EVENT_OFFER;
  if (opts.u8(0) == 53 && opts.u8(1) == 1) {
    if (opts.u8(2) == DHCP_ACK) event = EVENT_ACK;
    else if (opts.u8(2) == DHCP_NAK) event = EVENT_NAK;
  }
  trace_event(event == EVENT_ACK ? "ACK" : event == EVENT_NAK ? "NAK" : "OFFER");
  dhcp_state(event);
}

}  // namespace

// --- Public calls ---------------------------------------------------------------

// A name a server gives is kept only up to its first control byte (a NUL
// included): names are written to the lease file and shown, and no byte of
// them may end a line or a field there.
size_t name_copy(char* dst, size_t size, const uint8_t* src, size_t len) {
  size_t n = 0;
  while (n < len && n < size - 1 && src[n] >= 0x20 && src[n] != 0x7F) {
    dst[n] = char(src[n]);
    ++n;
  }
  dst[n] = '\0';
  return n;
}

bool dhcp_walk_options(bounded_reader opts, dhcp_option_fn apply) {
  size_t i = 0;
  while (i < opts.size()) {
    uint8_t code = opts.u8(i);
    if (code == 0) {
      ++i;
      continue;
    }
    if (code == 255) return true;
    if (!opts.has(i, 2)) return false;
    size_t len = opts.u8(i + 1);
    if (!opts.has(i + 2, len)) return false;
    apply(code, opts.sub(i + 2, len));
    i += 2 + len;
  }
  return false;
}

void dhcp_tracef(const char* fmt, ...) {
  if (!dhcp_trace) return;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  (*print_hook)("%s", text);
}

uint32_t dhcp_time_now() {
  stack_timeval tv{};
  stack_gettimeofday(&tv, nullptr);
  return tv.tv_sec;
}

uint32_t dhcp_time_after(uint32_t now, uint32_t seconds) {
  uint64_t t = uint64_t(now) + seconds;
  return t >= DHCP_NEVER ? DHCP_NEVER : uint32_t(t);
}

uint32_t get_dhcp_server() { return dhcp_server; }

const char* dhcp_state_name() {
  for (const state_row& row : state_names)
    if (row.fn == dhcp_state) return row.name;
  return "??";
}

const char* dhcp_secs_str(uint32_t seconds) {
  static char text[32];
  unsigned long s = seconds;
  if (s < 60) snprintf(text, sizeof text, "%lus", s);
  else if (s < 3600) snprintf(text, sizeof text, "%lu:%02lu", s / 60, s % 60);
  else snprintf(text, sizeof text, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
  return text;
}

_udp_Socket* dhcp_open_socket(int bcast) {
  auto* s = static_cast<_udp_Socket*>(KIWA_CALLOC(1, sizeof(_udp_Socket)));
  if (!s) {
    con_puts(lang_translate("DHCP: malloc failed\n"));
    return nullptr;
  }
  if (!udp_open(s, DHCP_CLIENT_PORT, bcast ? 0xFFFFFFFFu : dhcp_server, DHCP_SERVER_PORT, nullptr)) {
    if (dhcp_trace || debug_level) {
      con_puts("DHCP: ");
      con_putsnl(sock_error_text(s));
    }
    KIWA_FREE(s);
    return nullptr;
  }
  return s;
}

uint8_t* dhcp_msg_header() {
  reset_record(dhcp_out);
  dhcp_out.dh_op = 1;
  _eth_get_hwtype(&dhcp_out.dh_htype, &dhcp_out.dh_hlen);
  put_be32(dhcp_out.dh_xid, dhcp_xid);
  if (dhcp_bcast) put_be16(dhcp_out.dh_flags, 0x8000);
  if (holds_lease()) put_be32(dhcp_out.dh_ciaddr, my_ip_addr);
  size_t n = _eth_hw_addr_len < sizeof _eth_own_mac ? _eth_hw_addr_len : sizeof _eth_own_mac;
  std::memcpy(dhcp_out.dh_chaddr, _eth_own_mac, n);
  std::memcpy(dhcp_out.dh_cookie, magic_cookie, sizeof magic_cookie);
  return dhcp_out.dh_options;
}

uint8_t* dhcp_put_client_id(uint8_t* p) {
  uint8_t id[17] = {dhcp_out.dh_htype};
  size_t hlen = dhcp_out.dh_hlen < 16 ? dhcp_out.dh_hlen : 16;
  std::memcpy(id + 1, _eth_own_mac, hlen < sizeof _eth_own_mac ? hlen : sizeof _eth_own_mac);
  return put_option(p, 61, id, hlen + 1);
}

int dhcp_send_request(int renew) {
  uint8_t* p = dhcp_msg_header();
  p = put_byte_option(p, 53, DHCP_REQUEST);
  if (!renew) {
    p = put_be32_option(p, 54, dhcp_server);
    p = put_be32_option(p, 50, dhcp_offered_ip);
  }
  p = dhcp_put_client_id(p);
  if (dhcp_lease != 0 && dhcp_lease != DHCP_INFINITE_LEASE) p = put_be32_option(p, 51, dhcp_lease);
  if (dhcp_userclass_len > 0) p = put_option(p, 77, dhcp_userclass, size_t(dhcp_userclass_len));
  p = put_option(p, 60, vendor_class, sizeof vendor_class - 1);
  return send_message(p);
}

int dhcp_send_release(uint8_t type, const char* text) {
  dhcp_xid = new_xid();
  uint8_t* p = dhcp_msg_header();
  p = put_byte_option(p, 53, type);
  p = put_be32_option(p, 54, dhcp_server);
  // A server takes a DECLINE only for the address it names (RFC 2131):
  // the one found taken.
  if (type == DHCP_DECLINE) p = put_be32_option(p, 50, dhcp_offered_ip);
  if (text) {
    size_t room = size_t(options_end - p) - 3;
    size_t n = std::strlen(text);
    if (n > 255) n = 255;
    if (n > room) n = room;
    p = put_option(p, 56, text, n);
  }
  return send_message(p);
}

void dhcp_set_timers() {
  uint32_t now = dhcp_time_now();
  dhcp_lease_end = infinite_lease() ? DHCP_NEVER : dhcp_time_after(now, dhcp_lease);
  dhcp_t1_time = dhcp_renewal ? dhcp_time_after(now, dhcp_renewal) : DHCP_NEVER;
  dhcp_t2_time = dhcp_rebind ? dhcp_time_after(now, dhcp_rebind) : DHCP_NEVER;
  if (dhcp_t2_time != DHCP_NEVER && dhcp_t2_time == dhcp_t1_time)
    dhcp_t2_time = dhcp_time_after(dhcp_t2_time, 10);
  if (infinite_lease()) dhcp_tracef("Infinite lease!!\n");
}

void dhcp_update_sockets() {
  if (my_ip_addr == dhcp_ip_at_renewal) return;
  for (sock_header* s = tcp_socket_list; s; s = s->next)
    if (s->own_ip) s->own_ip = my_ip_addr;
  for (sock_header* s = udp_socket_list; s; s = s->next)
    if (s->own_ip) s->own_ip = my_ip_addr;
}

void dhcp_get_overload(bounded_reader area) {
  size_t i = 0;
  while (i < area.size()) {
    uint8_t code = area.u8(i);
    if (code == 0) {
      ++i;
      continue;
    }
    if (code == 255 || !area.has(i, 2)) return;
    size_t whole = 2 + size_t(area.u8(i + 1));
    if (!area.has(i, whole)) return;
    if (overload_len + int(whole) > overload_size) {
      int want = overload_len + int(whole) > overload_cap ? overload_cap : overload_len + int(whole);
      if (want <= overload_size) return;
      auto* grown = static_cast<uint8_t*>(KIWA_REALLOC(overload_buf, size_t(want)));
      if (!grown) return;
      overload_buf = grown;
      overload_size = want;
      if (overload_len + int(whole) > overload_size) return;
    }
    std::memcpy(overload_buf + overload_len, area.data() + i, whole);
    overload_len += int(whole);
    i += whole;
  }
}

int dhcp_parse_options(bounded_reader msg) {
  overload_len = 0;
  overload_taken = false;
  parsing = msg;
  bool ended = dhcp_walk_options(msg.sub(DHCP_OPTIONS_OFS), apply_option);
  if (!ended && overload_len > 0)
    ended = dhcp_walk_options(bounded_reader(overload_buf, size_t(overload_len)), apply_option);
  if (ended) dhcp_tracef("got end-option\n");
  return dhcp_got_offer;
}

// --- The states ----------------------------------------------------------------

void dhcp_init_state(dhcp_event event) {
  if (event != EVENT_SEND_TIMEOUT) return;
  ++dhcp_discover_count;
  dhcp_tracef("Sending DHCP discover (%d)\n", dhcp_discover_count);
  dhcp_send_timer = timer_set(uint32_t(dhcp_timeout) * 1000u);
  dhcp_xid = new_xid();
  // A new DISCOVER starts a new choice among the servers' offers.
  dhcp_got_offer = 0;
  send_discover();
  dhcp_state = dhcp_selecting_state;
}

void dhcp_selecting_state(dhcp_event event) {
  if (event == EVENT_SEND_TIMEOUT) {
    dhcp_state = dhcp_init_state;
    dhcp_init_state(event);
    return;
  }
  if (event != EVENT_OFFER || dhcp_got_offer) return;
  uint32_t offered = get_be32(dhcp_in.dh_yiaddr);
  if (!address_usable(offered)) return;
  // The lease times are the offer's own; one it does not give is derived.
  dhcp_lease = dhcp_renewal = dhcp_rebind = 0;
  if (!dhcp_parse_options(bounded_reader(&dhcp_in, dhcp_in_len))) return;
  dhcp_tracef("Got DHCP offer\n");
  if (!infinite_lease()) {
    if (!dhcp_renewal) dhcp_renewal = dhcp_lease / 2;
    if (!dhcp_rebind) dhcp_rebind = uint32_t(uint64_t(dhcp_lease) * 7 / 8);
  }
  // Until the address is bound the client has none: its REQUEST goes out
  // from 0 (RFC 2131 4.1), never from an address another host may hold,
  // which that host would drop as its own.
  dhcp_offered_ip = offered;
  dhcp_tracef("my_ip_addr = %s\n", ip_text(offered));
  dhcp_request_count = 0;
  dhcp_send_timer = timer_set(100);
  dhcp_state = dhcp_requesting_state;
}

void dhcp_requesting_state(dhcp_event event) {
  if (dhcp_probing) {
    // While the address is probed only a NAK still counts.
    if (event == EVENT_NAK) {
      dhcp_probing = 0;
      _arp_delete_cache(dhcp_offered_ip);
      back_off();
    }
    return;
  }
  switch (event) {
    case EVENT_SEND_TIMEOUT:
      // Neither ACK nor NAK after the last REQUEST: the offer is given up
      // and a new DISCOVER, which counts as an attempt, goes out at once.
      if (dhcp_request_count >= DHCP_REQUEST_SENDS) {
        dhcp_state = dhcp_init_state;
        dhcp_init_state(EVENT_SEND_TIMEOUT);
        return;
      }
      dhcp_tracef("Sending DHCP request\n");
      dhcp_send_request(0);
      ++dhcp_request_count;
      dhcp_send_timer = timer_set(uint32_t(dhcp_timeout) * 1000u);
      break;
    case EVENT_ACK:
      dhcp_tracef("Got DHCP ack\n");
      address_acknowledged();
      break;
    case EVENT_NAK: back_off(); break;
    default: break;
  }
}

void dhcp_bound_state(dhcp_event event) {
  if (event != EVENT_T1_TIMEOUT) return;
  dhcp_ip_at_renewal = my_ip_addr;
  dhcp_got_offer = 0;
  dhcp_tracef("Sending DHCP request\n");
  dhcp_send_request(1);
  dhcp_state = dhcp_renewing_state;
}

namespace {

void renewed() {
  dhcp_tracef("Got DHCP ack\n");
  dhcp_set_timers();
  dhcp_update_sockets();
  dhcp_state = dhcp_bound_state;
}

}  // namespace

void dhcp_renewing_state(dhcp_event event) {
  switch (event) {
    case EVENT_SEND_TIMEOUT:
      dhcp_tracef("Sending DHCP request\n");
      dhcp_send_request(1);
      break;
    case EVENT_T2_TIMEOUT:
      dhcp_tracef("Sending DHCP request\n");
      dhcp_bcast = 1;
      dhcp_send_request(1);
      dhcp_state = dhcp_rebinding_state;
      break;
    case EVENT_ACK: renewed(); break;
    case EVENT_NAK:
      dhcp_tracef("Got DHCP nack\n");
      lease_refused();
      break;
    default: break;
  }
}

void dhcp_rebinding_state(dhcp_event event) {
  if (event == EVENT_ACK) renewed();
  else if (event == EVENT_NAK) lease_refused();
}

void dhcp_daemon() {
  if (dhcp_sock && sock_bytes_ready(dhcp_sock)) take_datagram();
  if (timer_expired(dhcp_send_timer)) {
    dhcp_send_timer = 0;
    trace_event("SEND_TIMEOUT");
    dhcp_state(EVENT_SEND_TIMEOUT);
  }
  uint32_t now = dhcp_time_now();
  if (due(dhcp_t1_time, now)) {
    dhcp_t1_time = 0;
    trace_event("T1_TIMEOUT");
    dhcp_state(EVENT_T1_TIMEOUT);
  }
  if (due(dhcp_t2_time, now)) {
    dhcp_t2_time = 0;
    trace_event("T2_TIMEOUT");
    dhcp_state(EVENT_T2_TIMEOUT);
  }
  if (dhcp_probing) probe_step();
}

int dhcp_configure() {
  if (dhcp_lease_in_force) return 1;
  con_puts(lang_translate("Configuring through DHCP.."));
  if (!dhcp_sock && !(dhcp_sock = dhcp_open_socket(dhcp_bcast))) return 0;
  int mtu = link_mtu;
  link_mtu = 1500;
  my_ip_addr = 0;
  my_netmask = 0;
  dhcp_discover_count = 0;
  dhcp_erase_lease();
  tcp_daemon_remove(dhcp_daemon);
  tcp_daemon_add(dhcp_daemon);
  dhcp_send_timer = timer_set(100);
  dhcp_state = dhcp_init_state;
  for (;;) {
    tcp_tick(nullptr);
    if (dhcp_discover_count >= dhcp_retries || dhcp_state == dhcp_bound_state) break;
    idle_yield();
  }
  dhcp_got_offer = 0;
  link_mtu = mtu;
  if (my_ip_addr == 0) return 0;
  dhcp_save_lease();
  con_putsnl(lang_translate("okay"));
  return 1;
}

void pcdhcp_reset() {
  reset_record(dhcp_out);
  reset_record(dhcp_in);
  dhcp_in_len = 0;
  dhcp_sock = nullptr;
  dhcp_state = dhcp_init_state;
  dhcp_xid = 0;
  dhcp_discover_count = 0;
  dhcp_request_count = 0;
  dhcp_send_timer = 0;
  dhcp_lease = dhcp_renewal = dhcp_rebind = 0;
  dhcp_lease_end = dhcp_t1_time = dhcp_t2_time = 0;
  dhcp_server = 0;
  dhcp_got_offer = 0;
  dhcp_have_lease = 0;
  dhcp_saved_gateway = dhcp_saved_nameserver = 0;
  dhcp_ip_at_renewal = 0;
  dhcp_offered_ip = 0;
  dhcp_probing = 0;
  overload_buf = nullptr;
  overload_size = 0;
  overload_len = 0;
  overload_taken = false;
  parsing = bounded_reader();
  gateways_emptied = false;
  nameservers_emptied = false;
}

void dhcp_free_overload() {
  if (overload_buf) KIWA_FREE(overload_buf);
  overload_buf = nullptr;
  overload_size = overload_len = 0;
}

}  // namespace kiwa

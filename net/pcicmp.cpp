// ICMP for IPv4. Every received message is read within its ICMP length, which
// IPv4 input has already checked against the frame; errors are acted on only
// when they quote a datagram this host sent, and redirects only when they come
// from the gateway the host uses for that destination (RFC 1122, 3.2.2.2).
#include "net/pcicmp.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/bounded.h"
#include "core/copy.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/timer.h"
#include "diag/pcdbug.h"
#include "diag/pcstat.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/ip4_out.h"
#include "net/pcarp.h"
#include "net/pcping.h"

namespace kiwa {

const char* const icmp_type_names[19] = {
    "Echo Reply",    "1",
    "2",             "Destination Unreachable",
    "Source Quench", "Redirect",
    "6",             "7",
    "Echo Request",  "Router Advert",
    "Router Solic",  "TTL exceeded",
    "Param Problem", "Timestamp Message",
    "Timestamp Reply", "Info Request",
    "Info Reply",    "Mask Request",
    "Mask Reply",
};

const char* const icmp_unreach_names[16] = {
    "Network Unreachable",
    "Host Unreachable",
    "Protocol Unreachable",
    "Port Unreachable",
    "Fragmentation needed and DF set",
    "Source Route Failed",
    "Network unknown",
    "Host unknown",
    "Source host isolated",
    "Net-access denied",
    "Host-access denied",
    "Bad TOS for net",
    "Bad TOS for host",
    "Admin prohibited",
    "Host precedence violation",
    "Precedence cutoff",
};

const char* const icmp_exceed_names[2] = {
    "TTL exceeded in transit",
    "Frag ReAsm time exceeded",
};

const char* const icmp_redirect_names[4] = {
    "Redirect for Network",
    "Redirect for Host",
    "Redirect for TOS and Network",
    "Redirect for TOS and Host",
};

uint8_t icmp_redirect_flags[4] = {1, 1, 1, 1};
ms_timeout icmp_unreach_timer = 0;
uint16_t mask_req_id = 0;
uint16_t mask_req_seq = 0;
int icmp_mask_req = 0;
uint32_t icmp_input_off = 0;

namespace {


constexpr unsigned ICMP_HDR = 8;            // type, code, checksum, 4 bytes

enum redirect_flag { RF_ICMP, RF_IGMP, RF_UDP, RF_TCP };

struct icmp_error_route {
  uint32_t proto;   // a full word: the rows carry no padding
  icmp_cancel_fn fn;
};
constexpr int ICMP_ERROR_ROUTES = 4;
icmp_error_route icmp_error_routes[ICMP_ERROR_ROUTES];

}  // namespace

void _icmp_set_error_route(uint8_t proto, icmp_cancel_fn fn) {
  icmp_error_route* free_row = nullptr;
  for (auto& r : icmp_error_routes) {
    if (r.fn && r.proto == proto) {
      r.fn = fn;
      return;
    }
    if (!r.fn && !free_row) free_row = &r;
  }
  STACK_ASSERT(free_row != nullptr);
  if (fn) *free_row = {proto, fn};
}

namespace {

// The quoted datagram of an error message: present with its full header and
// `need` bytes after it, or null.
const uint8_t* quoted(bounded_reader& m, unsigned need) {
  if (!m.has(ICMP_HDR, IP4_HDR_LEN)) return nullptr;
  unsigned ihl = (m.u8(ICMP_HDR) & 0x0Fu) * 4u;
  if (ihl < IP4_HDR_LEN || !m.has(ICMP_HDR, ihl + need)) return nullptr;
  return m.data() + ICMP_HDR;
}

// Hands an error to the transport whose datagram it quotes. The transport
// reads its ports behind the quoted header, so the quote must hold at least
// the 8 data bytes every error carries (RFC 792); a shorter one is dropped.
void deliver_error(bounded_reader& m, uint8_t type, uint8_t code, const char* text,
                   const void* arg) {
  const uint8_t* inner = quoted(m, 8);
  if (!inner) {
    ++icmp_counters.tooshort;
    return;
  }
  for (const auto& r : icmp_error_routes)
    if (r.fn && r.proto == inner[9]) r.fn(m.sub(ICMP_HDR), type, code, lang_translate(text), arg);
}

// Where an answer to a received datagram goes on the link: the source
// address in the link header in front of it (reassembly keeps one there).
const uint8_t* link_source(const ip4_header* ip) {
  static const uint8_t none[6] = {};
  if (_pkt_is_serial) return none;
  return static_cast<const uint8_t*>(_eth_mac_src(ip));
}

ip4_header* new_ip_frame(const uint8_t* mac) {
  auto* out = static_cast<ip4_header*>(_eth_formatpacket(mac, net16(ETYPE_IP4)));
  out->frag_ofs = 0;
  return out;
}

bool inner_is_transport(const uint8_t* inner) {
  return inner[9] == IP4_PROTO_TCP || inner[9] == IP4_PROTO_UDP;
}

// The redirect's sender must be the first hop now in use for the quoted
// destination; compared by the hardware address the host sends to, without
// asking the network.
bool from_current_gateway(const ip4_header* ip, uint32_t inner_dst) {
  if (_pkt_is_serial) return true;   // the link's peer is the only first hop
  uint8_t via[6], sender[6];
  if (!arp_lookup(inner_dst, via)) return false;
  if (!LAN_lookup(ip4_src(ip), sender)) return false;
  return std::memcmp(via, sender, sizeof via) == 0;
}

int send_built(ip4_header* ip, uint32_t src, uint32_t dst, unsigned len) {
  return _ip4_output(ip, src, dst, IP4_PROTO_ICMP, 0, 0, 0, len, nullptr, KIWA_SOURCE, __LINE__);
}

// The reply differs from the request, whose checksum held, only in its
// first word (the type): its checksum follows from the request's (RFC 1624,
// HC' = ~(~HC + ~m + m')). A sum of zero has two forms, and only a sum over
// the bytes tells which one they give (all zero give 0000, so FFFF goes out).
// The three words are added at once and folded: the same sum as two
// additions with their carries, zero only when all three are.
void echo_reply_checksum(uint8_t* reply, unsigned len, uint16_t request_word) {
  const uint16_t hc = get_mem16(reply + 2);
  const uint16_t sum =
      inet_fold(uint32_t(uint16_t(~hc)) + uint16_t(~request_word) + get_mem16(reply));
  if (sum == 0xFFFF) {
    put_mem16(reply + 2, 0);
    put_mem16(reply + 2, uint16_t(~inet_checksum(reply, len)));
    return;
  }
  put_mem16(reply + 2, uint16_t(~sum));
}

void handle_echo_request(ip4_header* ip, uint8_t* msg, unsigned len) {
  icmp_print(2, "PING requested of us", ip->source);
  if (!icmp_may_answer(ip, ICMP_ECHO)) return;
  icmp_print(2, "PING reply sent", 0);
  if (link_mtu < int(IP4_HDR_LEN) || len > unsigned(link_mtu) - IP4_HDR_LEN) {
    // Too large for one frame (it came reassembled): answer in place, in
    // fragments, to the link address the request came from, so no ARP wait
    // runs inside the receive path.
    msg[0] = ICMP_ECHOREPLY;
    put_mem16(msg + 2, 0);
    put_mem16(msg + 2, uint16_t(~inet_checksum(msg, len)));
    _ip4_send_fragments(nullptr, IP4_PROTO_ICMP, ip->source, msg, len, KIWA_SOURCE, __LINE__,
                        link_source(ip));
    return;
  }
  ip4_header* out = new_ip_frame(link_source(ip));
  auto* reply = reinterpret_cast<uint8_t*>(out + 1);
  copy_short(reply, msg, len);
  const uint16_t request_word = get_mem16(reply);
  reply[0] = ICMP_ECHOREPLY;
  echo_reply_checksum(reply, len, request_word);
  send_built(out, ip->destination, ip->source, len);
}

void handle_echo_reply(const ip4_header* ip, bounded_reader& m) {
  if (!m.has(12)) return;   // not one of ours: _ping always sends its number
  uint16_t id = m.mem16(4);
  uint32_t from = ip4_src(ip);
  // Only replies to requests this host sent recently take a row, so that
  // unsolicited or spoofed replies cannot fill the table.
  if (!_ping_request_known(from, id)) return;
  _ping_reply_add(from, int32_t(timer_set(0) - id), m.mem32(8));
}

void handle_unreach(const ip4_header* ip, bounded_reader& m, uint8_t code) {
  if (code > 15) {
    ++icmp_counters.badcode;
    return;
  }
  const char* text = icmp_unreach_names[code];
  icmp_print(1, text, ip->source);
  // A router quotes a short datagram whole, so a UDP datagram of a few bytes
  // comes back with no more than its 8-byte header; TCP reads its 20.
  const uint8_t* inner = quoted(m, 8);
  if (inner && inner[9] == IP4_PROTO_TCP) inner = quoted(m, 20);
  if (!inner) {
    ++icmp_counters.tooshort;
    return;
  }
  uint16_t mtu = code == 4 ? m.be16(6) : 0;
  deliver_error(m, ICMP_UNREACH, code, text, &mtu);
}

void handle_redirect(const ip4_header* ip, bounded_reader& m, uint8_t code) {
  if (code > 3) {
    ++icmp_counters.badcode;
    return;
  }
  const uint8_t* inner = quoted(m, 0);
  if (!inner) {
    ++icmp_counters.tooshort;
    return;
  }
  uint32_t gw = m.be32(4);
  uint32_t inner_dst = get_be32(inner + 16);
  if (gw != inner_dst && !_arp_on_subnet(gw)) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "%s%s", lang_translate(", GW = "), ip4_to_text(nullptr, gw));
    icmp_print_bogus(ip, ICMP_REDIRECT, suffix);
    return;
  }
  if (!from_current_gateway(ip, inner_dst)) {
    icmp_print_bogus(ip, ICMP_REDIRECT, nullptr);
    return;
  }
  const char* text = icmp_redirect_names[code];
  icmp_print(1, text, ip->source);
  switch (inner[9]) {
    case IP4_PROTO_ICMP:
      if (icmp_redirect_flags[RF_ICMP]) _arp_register(gw, inner_dst);
      break;
    case IP4_PROTO_IGMP:
      if (icmp_redirect_flags[RF_IGMP]) _arp_register(gw, inner_dst);
      break;
    case IP4_PROTO_UDP:
      if (icmp_redirect_flags[RF_UDP]) deliver_error(m, ICMP_REDIRECT, code, text, &gw);
      break;
    case IP4_PROTO_TCP:
      if (icmp_redirect_flags[RF_TCP]) deliver_error(m, ICMP_REDIRECT, code, text, &gw);
      break;
    default:
      break;
  }
}

void handle_time_exceeded(const ip4_header* ip, bounded_reader& m, uint8_t code) {
  if (code > 1) {
    ++icmp_counters.badcode;
    return;
  }
  if (code == 1) return;   // our own reassembly time-outs are not errors of ours
  const uint8_t* inner = quoted(m, 0);
  if (!inner || !inner_is_transport(inner)) return;
  icmp_print(1, icmp_exceed_names[0], ip->source);
  deliver_error(m, ICMP_TIMXCEED, 0, icmp_exceed_names[0], nullptr);
}

// Errors passed on under their type's name: source quench (about TCP only)
// and parameter problem (about TCP or UDP).
void handle_named_error(const ip4_header* ip, bounded_reader& m, uint8_t type, uint8_t code,
                        int level, bool tcp_only) {
  const uint8_t* inner = quoted(m, 0);
  if (!inner || !(tcp_only ? inner[9] == IP4_PROTO_TCP : inner_is_transport(inner))) return;
  icmp_print(level, icmp_type_names[type], ip->source);
  deliver_error(m, type, code, icmp_type_names[type], nullptr);
}

void handle_mask_reply(bounded_reader& m) {
  icmp_print(0, icmp_type_names[ICMP_MASKREPLY], 0);
  if (m.has(12) && mask_req_id != 0 && m.mem16(4) == mask_req_id &&
      m.mem16(6) == uint16_t(mask_req_seq - 1) && m.be32(8) != my_netmask)
    con_putsnl("Conflicting net-mask from \"ICMP Addr Mask Reply\"\a");
  mask_req_id = 0;
}

}  // namespace

void _icmp_handler(ip4_header* ip, bounded_reader m, int broadcast) {
  DBUG_RECV(nullptr, ip);
  if (icmp_input_off || broadcast || !_ip4_is_my_addr(ip4_dst(ip))) return;

  const auto len = unsigned(m.size());
  // The message lies in the stack's own receive buffer: an echo reply is
  // built in place there.
  auto* msg = const_cast<uint8_t*>(m.data());
  if (len <= 7) {
    ++icmp_counters.tooshort;
    return;
  }
  if (inet_checksum(msg, len) != 0xFFFF) {
    ++icmp_counters.checksum;
    icmp_print(1, "bad checksum", ip->source);
    return;
  }
  const uint8_t type = m.u8(0);
  const uint8_t code = m.u8(1);

  if (type == ICMP_MASKREPLY) {
    if (icmp_mask_req) handle_mask_reply(m);
    return;
  }
  if (type != ICMP_ECHOREPLY && type != ICMP_ECHO && type != ICMP_TSTAMP &&
      type != ICMP_IREQREPLY) {
    // Errors count only when they quote a datagram of ours: the quoted source
    // must be one of the host's addresses (under any netmask, /32 included).
    uint32_t inner_src = m.has(ICMP_HDR + 12, 4) ? m.be32(ICMP_HDR + 12) : 0;
    if (!ip4_is_ours(inner_src)) {
      icmp_print_bogus(ip, type, nullptr);
      return;
    }
  }

  switch (type) {
    case ICMP_ECHOREPLY:
      handle_echo_reply(ip, m);
      break;
    case ICMP_UNREACH:
      handle_unreach(ip, m, code);
      break;
    case ICMP_SOURCEQUENCH:
      handle_named_error(ip, m, ICMP_SOURCEQUENCH, code, 1, true);
      break;
    case ICMP_REDIRECT:
      handle_redirect(ip, m, code);
      break;
    case ICMP_ECHO:
      handle_echo_request(ip, msg, len);
      break;
    case ICMP_ROUTERADVERT:
    case ICMP_ROUTERSOLICIT:
    case ICMP_TSTAMP:
    case ICMP_TSTAMPREPLY:
    case ICMP_IREQ:
    case ICMP_IREQREPLY:
      icmp_print(1, icmp_type_names[type], ip->source);
      break;
    case ICMP_TIMXCEED:
      handle_time_exceeded(ip, m, code);
      break;
    case ICMP_PARAMPROB:
      handle_named_error(ip, m, ICMP_PARAMPROB, code, 0, false);
      break;
    default:   // 1, 2, 6, 7, mask requests and types above 18
      break;
  }
}

int icmp_may_answer(const ip4_header* ip, int type) {
  uint32_t src = ip4_src(ip);
  uint32_t dst = ip4_dst(ip);
  const char* why = nullptr;
  if (ip4_is_bcast_under_mask(src))
    why = " (broadcast)";
  else if (src == 0)
    why = " (network)";
  // A group or class E source names no single host: an answer would go to
  // many, or nowhere (RFC 1122, 3.2.2).
  else if ((dst >> 28) == 0xE || (src >> 28) == 0xE)
    why = " (multicast)";
  else if ((dst >> 28) == 0xF || (src >> 28) == 0xF)
    why = " (experimental)";
  if (!why) return 1;
  icmp_print_bogus(ip, type, why);
  return 0;
}

int icmp_send(ip4_header* ip, uint32_t src, uint32_t dst, unsigned len) {
  auto* msg = reinterpret_cast<uint8_t*>(ip + 1);
  put_mem16(msg + 2, 0);
  put_mem16(msg + 2, uint16_t(~inet_checksum(msg, len)));
  return send_built(ip, src, dst, len);
}

int icmp_send_unreach(const ip4_header* ip, int code) {
  if (!icmp_may_answer(ip, ICMP_UNREACH)) return 0;
  if (icmp_unreach_timer && !timer_expired(icmp_unreach_timer)) return 0;
  icmp_unreach_timer = timer_set(50);

  unsigned hlen = ip4_hlen(ip);
  unsigned total = ip4_total_len(ip);
  unsigned data = total > hlen ? total - hlen : 0;
  unsigned quote = hlen + (data < 8 ? data : 8);

  ip4_header* out = new_ip_frame(link_source(ip));
  auto* msg = reinterpret_cast<uint8_t*>(out + 1);
  std::memset(msg, 0, ICMP_HDR);
  msg[0] = ICMP_UNREACH;
  msg[1] = uint8_t(code);
  std::memcpy(msg + ICMP_HDR, ip, quote);
  icmp_print(1, code >= 0 && code <= 15 ? icmp_unreach_names[code] : "?", ip->destination);
  return icmp_send(out, ip->destination, ip->source, ICMP_HDR + quote);
}

int icmp_send_timexceed(const ip4_header* ip, const uint8_t* mac) {
  if (!icmp_may_answer(ip, ICMP_TIMXCEED)) return 0;
  ip4_header* out = new_ip_frame(mac);
  icmp_print(1, icmp_exceed_names[1], ip->destination);
  auto* msg = reinterpret_cast<uint8_t*>(out + 1);
  // The message carries the 8 data bytes of an error's quote, left zero.
  constexpr unsigned LEN = ICMP_HDR + IP4_HDR_LEN + 8;
  std::memset(msg, 0, LEN);
  msg[0] = ICMP_TIMXCEED;
  msg[1] = 1;
  // Only the lost datagram's identity is quoted, in a header built afresh.
  auto* lost = reinterpret_cast<ip4_header*>(msg + ICMP_HDR);
  lost->ver_ihl = 0x45;
  lost->length = net16(uint16_t(IP4_HDR_LEN));
  lost->identification = ip->identification;
  lost->proto = ip->proto;
  lost->ttl = uint8_t(_ip4_def_ttl);
  lost->checksum = uint16_t(~inet_checksum(lost, IP4_HDR_LEN));
  return icmp_send(out, ip->destination, ip->source, LEN);
}

int icmp_send_mask_req() {
  ip4_header* out = new_ip_frame(_pkt_is_serial ? nullptr : _eth_broadcast_mac);
  auto* msg = reinterpret_cast<uint8_t*>(out + 1);
  mask_req_id = uint16_t(timer_set(0));
  msg[0] = ICMP_MASKREQ;
  msg[1] = 0;
  put_mem16(msg + 4, mask_req_id);
  put_mem16(msg + 6, mask_req_seq++);
  put_mem32(msg + 8, 0);
  return icmp_send(out, net32(my_ip_addr), 0xFFFFFFFFu, 12);
}

namespace {

void print_line(int level, const char* text, uint32_t addr) {
  if (debug_level < level) return;
  con_puts("\nICMP: ");
  if (addr) {
    con_puts("(");
    con_puts(ip4_to_text(nullptr, host32(addr)));
    con_puts("): ");
  }
  con_putsnl(text);
}

}  // namespace

// Asked twice for every echo request: the text is translated only when it
// is printed.
void icmp_print(int level, const char* text, uint32_t addr) {
  if (debug_level >= level) print_line(level, lang_translate(text), addr);
}

void icmp_print_bogus(const ip4_header* ip, int type, const char* suffix) {
  char text[120];
  char num[8];
  const char* name;
  if (type >= 0 && type <= 18) {
    name = lang_translate(icmp_type_names[type]);
  } else {
    std::snprintf(num, sizeof num, "%d", type);
    name = num;
  }
  std::snprintf(text, sizeof text, "%s%s%s", lang_translate("Bogus "), name, suffix ? lang_translate(suffix) : "");
  print_line(1, text, ip->source);
}

int cfg_set_redirects(const char* value, int len) {
  if (len < 0) return 0;
  auto* copy = static_cast<char*>(fortify_malloc(size_t(len) + 1, KIWA_SOURCE, __LINE__));
  if (!copy) return 0;
  std::memcpy(copy, value, size_t(len));
  copy[len] = '\0';
  for (char* p = copy; *p; ++p) *p = char(std::toupper(static_cast<unsigned char>(*p)));
  static const char* const words[4] = {"ICMP", "IGMP", "UDP", "TCP"};
  for (int i = 0; i < 4; ++i) icmp_redirect_flags[i] = std::strstr(copy, words[i]) ? 1 : 0;
  fortify_free(copy, KIWA_SOURCE, __LINE__);
  return 1;
}

void pcicmp_reset() {
  for (uint8_t& f : icmp_redirect_flags) f = 1;
  icmp_unreach_timer = 0;
  mask_req_id = mask_req_seq = 0;
  icmp_mask_req = 0;
  icmp_input_off = 0;
  reset_record(icmp_error_routes);
}

}  // namespace kiwa

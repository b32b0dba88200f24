#include "diag/split.h"

#include <cstring>

#include "core/bounded.h"
#include "core/misc.h"
#include "diag/bsddbug.h"

namespace kiwa {

// Both lists carry their end marker from the start, so a list handed out
// before the first frame reads as empty rather than as damaged.
split_entry split_list_in[MAX_SPLITS] = {
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {int(MARKER), nullptr, 0}};
split_entry split_list_out[MAX_SPLITS] = {
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {int(MARKER), nullptr, 0}};
static_assert(MAX_SPLITS == 10, "the initialisers above name ten rows");

namespace {

// One list being filled. Rows 0 .. MAX_SPLITS-2 take layers; the last row is
// the marker row and is never written by a splitter.
struct splitter {
  split_entry* list;
  bounded_reader frame;
  int row = 0;

  bool full() const { return row >= MAX_SPLITS - 1; }

  // A layer that starts at off and claims claimed bytes. It is recorded only
  // when at least one of its bytes is there (or it claims none), and its
  // length is cut to what is there.
  // The row is written last and whole: a field written through the list
  // could be any int or pointer, so each would make the splitter's own
  // fields be read again.
  bool add(int type, size_t off, size_t claimed) {
    const int r = row;
    if (r >= MAX_SPLITS - 1 || !frame.has(off, claimed ? 1 : 0)) return false;
    const split_entry e{type, frame.data() + off, int(frame.sub(off, claimed).size())};
    row = r + 1;
    list[r] = e;
    return true;
  }
  // Header fields: false when the field is not in the frame.
  bool u8(size_t off, uint8_t* v) {
    if (!frame.has(off, 1)) return false;
    *v = frame.u8(off);
    return true;
  }
  bool be16(size_t off, uint16_t* v) {
    if (!frame.has(off, 2)) return false;
    *v = frame.be16(off);
    return true;
  }
  void end() {
    if (row < MAX_SPLITS) list[row].data = nullptr;
  }
};

// a - b without wrapping below zero: a lying length gives an empty layer
size_t less(size_t a, size_t b) { return a > b ? a - b : 0; }
size_t smaller(size_t a, size_t b) { return a < b ? a : b; }

constexpr uint8_t IP_ICMP = 1, IP_IGMP = 2, IP_TCP = 6, IP_UDP = 17;

// TCP header length from the data offset; a header that claims less than the
// fixed 20 bytes is taken as 20, so no layer starts inside the fixed header.
bool tcp_header_len(splitter& s, size_t tcp, size_t* thl) {
  uint8_t off_byte;
  if (!s.u8(tcp + 12, &off_byte)) return false;
  size_t n = size_t(off_byte >> 4) * 4;
  *thl = n > 20 ? n : 20;
  return true;
}

void split_tcp4(splitter& s, size_t tcp, size_t total, size_t ihl_len) {
  size_t thl;
  if (!s.add(SPLIT_TCP, tcp, 20) || !tcp_header_len(s, tcp, &thl)) return;
  if (thl > 20) s.add(SPLIT_TCP_OPT, tcp + 20, thl - 20);
  s.add(SPLIT_TCP_DATA, tcp + thl, smaller(less(total, ihl_len + thl), less(total, 20)));
}

// The rows after the IPv4 header's (and its options'), from the header's
// total length, fragment field and protocol.
void split_ip4_upper(splitter& s, size_t ip, size_t ihl_len, size_t total, uint16_t frag,
                     uint8_t proto) {
  size_t payload = ip + ihl_len;
  size_t payload_len = less(total, ihl_len);
  if (frag & 0x1FFF) {
    s.add(SPLIT_IP4_FRAG, payload, payload_len);
    return;
  }
  switch (proto) {
    case IP_ICMP:
      s.add(SPLIT_ICMP, payload, payload_len);
      break;
    case IP_IGMP:
      s.add(SPLIT_IGMP, payload, payload_len);
      break;
    case IP_UDP: {
      if (!s.add(SPLIT_UDP, payload, 8)) break;
      uint16_t udp_len;
      if (!s.be16(payload + 4, &udp_len)) break;
      s.add(SPLIT_UDP_DATA, payload + 8, smaller(less(udp_len, 8), less(payload_len, 8)));
      break;
    }
    case IP_TCP:
      split_tcp4(s, payload, total, ihl_len);
      break;
    default:
      break;
  }
}

void split_ip4(splitter& s, size_t ip) {
  uint8_t vhl, proto;
  uint16_t total, frag;
  if (!s.u8(ip, &vhl)) return;
  size_t ihl_len = size_t(vhl & 0x0F) * 4;
  if (ihl_len < 20) return;
  if (!s.add(SPLIT_IP4, ip, ihl_len)) return;
  if (ihl_len > 20) s.add(SPLIT_IP4_OPT, ip + 20, ihl_len - 20);
  if (!s.be16(ip + 2, &total) || !s.be16(ip + 6, &frag) || !s.u8(ip + 9, &proto)) return;
  split_ip4_upper(s, ip, ihl_len, total, frag, proto);
}

void split_ip6(splitter& s, size_t ip) {
  uint16_t payload_len;
  uint8_t kind;
  if (!s.add(SPLIT_IP6, ip, 40)) return;
  if (!s.be16(ip + 4, &payload_len) || !s.u8(ip + 6, &kind)) return;
  if (payload_len == 0) return;
  size_t end = ip + 40 + payload_len;
  size_t pos = ip + 40;
  while (pos < end && !s.full()) {
    uint8_t next, hlen;
    switch (kind) {
      case 0:
      case 43:
      case 60: {
        if (!s.u8(pos, &next) || !s.u8(pos + 1, &hlen)) return;
        int code = kind == 0 ? SPLIT_IP6_HOP : kind == 43 ? SPLIT_IP6_ROUTE : SPLIT_IP6_DEST;
        size_t len = (size_t(hlen) + 1) * 8;
        s.add(code, pos, len);
        kind = next;
        pos += len;
        break;
      }
      case 41:
      case 44:
      case 50:
      case 51:
        if (!s.u8(pos, &next) || !s.u8(pos + 1, &hlen)) return;
        s.add(SPLIT_IP6_UNSUPP, pos, 0);
        kind = next;
        pos += (size_t(hlen) + 1) * 8;
        break;
      case 59:
        s.add(SPLIT_IP6_NONE, pos, 0);
        return;
      case 58:
        s.add(SPLIT_ICMP6, pos, end - pos);
        return;
      case 6: {
        size_t thl;
        if (s.add(SPLIT_TCP, pos, 20) && tcp_header_len(s, pos, &thl) && thl > 20)
          s.add(SPLIT_TCP_OPT, pos + 20, thl - 20);
        return;
      }
      case 17:
        s.add(SPLIT_UDP, pos, 8);
        return;
      default:
        s.add(SPLIT_IP6_UNSUPP, pos, 0);
        return;
    }
  }
}

void split_pppoe_session(splitter& s) {
  constexpr size_t ppp = 14 + 6;
  constexpr size_t inner = 22;
  if (!s.add(SPLIT_PPPOE_SESS, 14, 6)) return;
  uint16_t proto, len;
  if (!s.be16(ppp, &proto)) return;
  switch (proto) {
    case 0x0021:
      split_ip4(s, inner);
      break;
    case 0xC021:
      if (s.be16(inner + 2, &len)) s.add(SPLIT_LCP, inner, len);
      break;
    case 0x8021:
      if (s.be16(inner + 2, &len)) s.add(SPLIT_IPCP, inner, len);
      break;
    default:
      break;
  }
}

void split_by_type(splitter& s, uint16_t type, size_t payload) {
  // Nearly every frame is IPv4: it is tested before the search of the rest.
  if (type == 0x0800) {
    split_ip4(s, payload);
    return;
  }
  uint16_t len;
  switch (type) {
    case 0x86DD:
      split_ip6(s, payload);
      break;
    case 0x0806:
      s.add(SPLIT_ARP, payload, 28);
      break;
    case 0x8035:
      s.add(SPLIT_RARP, payload, 28);
      break;
    case 0x8863:
      if (s.be16(14 + 4, &len)) s.add(SPLIT_PPPOE_DISC, 14, len);
      break;
    case 0x8864:
      split_pppoe_session(s);
      break;
    default:
      if (type <= 1499) s.add(SPLIT_LLC, 14, type);
      break;
  }
}

constexpr split_link_layout ethernet_layout = {SPLIT_ETHER, 14, 12, false};
split_link_layout link_layout = ethernet_layout;
// The open link's frames have Ethernet's shape (a 14-byte header with the
// type word at 12).
bool ether_shaped = true;

bool is_ether_shaped(const split_link_layout& l) {
  return !l.serial && l.code != SPLIT_ARCNET && l.header == 14 && l.type_at == 12;
}

// Nearly every frame is IPv4 with the plain 20-byte header, all of it in the
// frame: the link's row and the header's are known at once; the rest are the
// same rows the general splitter makes.
bool split_plain_ip4(splitter& s) {
  constexpr size_t ip = 14;
  bounded_reader& f = s.frame;
  if (!ether_shaped || !f.has(ip + 20) || f.mem16(12) != net16(0x0800) || f.u8(ip) != 0x45)
    return false;
  s.list[0] = {link_layout.code, f.data(), int(ip)};
  s.list[1] = {SPLIT_IP4, f.data() + ip, 20};
  s.row = 2;
  split_ip4_upper(s, ip, 20, f.be16(ip + 2), f.be16(ip + 6), f.u8(ip + 9));
  return true;
}

[[gnu::flatten]] split_entry* split_frame(split_entry* list, const uint8_t* frame, unsigned frame_len) {
  list[MAX_SPLITS - 1].type = int(MARKER);
  list[MAX_SPLITS - 1].data = nullptr;
  list[MAX_SPLITS - 1].length = 0;
  splitter s{list, bounded_reader(frame, frame_len)};
  if (link_layout.serial) {
    uint8_t v;
    if (s.u8(0, &v) && (v >> 4) == 6)
      split_ip6(s, 0);
    else
      split_ip4(s, 0);
    s.end();
    return list;
  }
  if (split_plain_ip4(s)) {
    s.end();
    return list;
  }
  // An ARCNET frame carries a protocol id, not a type word: only its link row.
  const split_link_layout& link = link_layout;
  uint16_t type;
  if (s.add(link.code, 0, link.header) && link.code != SPLIT_ARCNET &&
      s.be16(link.type_at, &type))
    split_by_type(s, type, link.header);
  s.end();
  return list;
}

split_entry* checked(split_entry* list, const char* expr, unsigned line) {
  if (uint32_t(list[MAX_SPLITS - 1].type) != MARKER) assert_failed("split", line, expr);
  return list;
}

const split_entry* find(split_entry* list, int type) {
  for (int i = 0; i < MAX_SPLITS && list[i].data; ++i)
    if (list[i].type == type) return &list[i];
  return nullptr;
}

const id_name_row split_names[] = {
    {SPLIT_TOKEN, "token"},         {SPLIT_FDDI, "fddi"},
    {SPLIT_ETHER, "ether"},         {SPLIT_ARP, "arp"},
    {SPLIT_RARP, "rarp"},           {SPLIT_PPPOE_DISC, "pppoe-disc"},
    {SPLIT_PPPOE_SESS, "pppoe-sess"}, {SPLIT_LCP, "lcp"},
    {SPLIT_IPCP, "ipcp"},           {SPLIT_LLC, "llc"},
    {SPLIT_IP4, "ip4"},             {SPLIT_IP4_OPT, "ip4-opt"},
    {SPLIT_IP4_FRAG, "ip4-frag"},   {SPLIT_ICMP, "icmp"},
    {SPLIT_IGMP, "igmp"},           {SPLIT_UDP, "udp"},
    {SPLIT_UDP_DATA, "udp-data"},   {SPLIT_TCP, "tcp"},
    {SPLIT_TCP_OPT, "tcp-opt"},     {SPLIT_TCP_DATA, "tcp-data"},
    {SPLIT_IP6, "ip6"},             {SPLIT_IP6_HOP, "ip6-hop"},
    {SPLIT_IP6_IP6, "ip6-ip6"},     {SPLIT_IP6_ROUTE, "ip6-route"},
    {SPLIT_IP6_FRAG, "ip6-frag"},   {SPLIT_IP6_ESP, "ip6-esp"},
    {SPLIT_IP6_AUTH, "ip6-auth"},   {SPLIT_ICMP6, "icmp6"},
    {SPLIT_IP6_DEST, "ip6-dest"},   {SPLIT_IP6_NONE, "ip6-none"},
    {SPLIT_IP6_UNSUPP, "ip6-unsupp"},
};

}  // namespace

void _split_set_link(const split_link_layout& layout) {
  link_layout = layout;
  ether_shaped = is_ether_shaped(layout);
}

split_entry* _split_frame_in(const uint8_t* frame, unsigned frame_len) {
  return split_frame(split_list_in, frame, frame_len);
}

split_entry* _split_frame_out(const uint8_t* frame, unsigned frame_len) {
  return split_frame(split_list_out, frame, frame_len);
}

split_entry* _split_in_list() {
  return checked(split_list_in, "*(DWORD*)&split_list_in[MAX_SPLITS-1] == MARKER", __LINE__);
}

split_entry* _split_out_list() {
  return checked(split_list_out, "*(DWORD*)&split_list_out[MAX_SPLITS-1] == MARKER", __LINE__);
}

const split_entry* _split_find_in(int type) { return find(_split_in_list(), type); }
const split_entry* _split_find_out(int type) { return find(_split_out_list(), type); }

namespace {

void dump(const split_entry* list, bool outbound) {
  if (outbound)
    bsddbug_printf("\nTx:\n");
  else
    bsddbug_printf("\nRx:\n");
  for (int i = 0; i < MAX_SPLITS && list[i].data; ++i)
    bsddbug_printf("%10s: %5u bytes\n", split_type_name(list[i].type), unsigned(list[i].length));
}

}  // namespace

void _split_dump_in() { dump(_split_in_list(), false); }
void _split_dump_out() { dump(_split_out_list(), true); }

const char* split_type_name(int type) {
  return id_to_name(type, split_names, int(sizeof(split_names) / sizeof(split_names[0])));
}

void split_reset() {
  static const split_entry empty[MAX_SPLITS] = {
      {}, {}, {}, {}, {}, {}, {}, {}, {}, {int(MARKER), nullptr, 0}};
  reset_record(split_list_in, empty);
  reset_record(split_list_out, empty);
  reset_record(link_layout, ethernet_layout);
  ether_shaped = true;
}

}  // namespace kiwa

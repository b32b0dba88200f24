// IPv4 output and the fragmenting send.
#include "net/ip4_out.h"

#include <cstdio>
#include <cstring>

#include "core/bounded.h"
#include "core/daemon.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/hostid.h"
#include "diag/bsddbug.h"
#include "diag/pcstat.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/pcarp.h"
#include "sys/kiwa_errno.h"

namespace kiwa {

// Stands in for a ttl argument of 0 in _ip4_output, so no datagram leaves from there with a
// caller's zero TTL.
int     _ip4_def_ttl = 254;
uint8_t _ip4_def_tos = 0;
int     _ip4_id_increment = 1;
int     _ip4_dont_frag = 0;

namespace {

// Kept in host order so that the increment carries correctly; the id functions swap it as they
// hand it out.
uint16_t ip4_id_counter = 0;


constexpr unsigned IP4_MAX_DATAGRAM = 65535;

}  // namespace

uint16_t _ip4_next_id() {
  // The cast wraps the sum to 16 bits: 65535 plus an increment of 1 gives 0.
  ip4_id_counter = uint16_t(ip4_id_counter + _ip4_id_increment);
  return net16(ip4_id_counter);
}

uint16_t _ip4_current_id() { return net16(ip4_id_counter); }

// Takes src, dst and id in network order and len as the bytes behind the header. Every header
// field is written here except frag_ofs, which the caller must have set before the call.
int _ip4_output(ip4_header* ip, uint32_t src, uint32_t dst, uint8_t proto, uint8_t ttl,
                uint8_t tos, uint16_t id, unsigned len, const void* sock, const char* file,
                unsigned line) {
  if (src == 0) src = net32(my_ip_addr);
  if (_ip4_dont_frag) ip->frag_ofs |= net16(IP4_DF);
  ip->ver_ihl = 0x45;
  ip->length = net16(uint16_t(len + sizeof(ip4_header)));
  // Keeps bits 1 to 4 and clears the precedence bits and the lowest one: 0xFF goes out as 0x1E.
  ip->tos = tos & 0x1E;
  ip->ttl = ttl ? ttl : uint8_t(_ip4_def_ttl);
  ip->identification = id ? id : _ip4_next_id();
  ip->proto = proto;
  ip->source = src;
  ip->destination = dst;
  // The sum covers this field too, so it has to be zero first, and all other fields must be final
  // by now.
  ip->checksum = 0;
  ip->checksum = uint16_t(~inet_checksum(ip, sizeof(ip4_header)));
  return int(_eth_send(uint16_t(len + sizeof(ip4_header)), sock, file, line));
}

namespace {

struct frag_row {
  uint32_t proto;   // a full word: the rows carry no padding
  const ip4_frag_transport* t;
};
frag_row frag_transports[2];

const ip4_frag_transport* frag_transport(uint8_t proto) {
  for (const auto& r : frag_transports)
    if (r.t && r.proto == proto) return r.t;
  return nullptr;
}

int fail(int err) {
  set_stack_errno(err);
  return -1;
}

}  // namespace

// Treats hdr and data as one run of bytes. With an 8-byte hdr, off 0 and n 1480 take 8 bytes from
// hdr and 1472 from data; the next call, at off 1480, starts at data + 1472. The caller keeps off
// + n within size().
void ip4_frag_payload::copy(uint8_t* out, unsigned off, unsigned n) const {
  if (off < hdr_len) {
    unsigned h = hdr_len - off < n ? hdr_len - off : n;
    std::memcpy(out, hdr + off, h);
    out += h;
    off += h;
    n -= h;
  }
  if (n) std::memcpy(out, data + (off - hdr_len), n);
}

// The header length is even, so the sums of pseudo header, header and data add.
uint16_t ip4_frag_payload::checksum(uint32_t src, uint32_t dst, uint8_t proto) const {
  uint16_t sum = inet_sum_add(inet_checksum(hdr, hdr_len), inet_checksum(data, data_len));
  return uint16_t(~ip4_pseudo_sum(src, dst, proto, uint16_t(size()), sum));
}

// A protocol already listed has its row overwritten, and a null t then frees that row. A new
// protocol needs a free row, or the assertion fails.
void _ip4_set_frag_transport(uint8_t proto, const ip4_frag_transport* t) {
  frag_row* free_row = nullptr;
  for (auto& r : frag_transports) {
    if (r.t && r.proto == proto) {
      r.t = t;
      return;
    }
    // The search goes on past a free row, since the protocol may still be listed in a later one.
    if (!r.t && !free_row) free_row = &r;
  }
  STACK_ASSERT(free_row != nullptr);
  if (t) *free_row = {proto, t};
}

namespace {

// The offset field counts 8-byte units up to 65528 and the total length
// stops at 65535: what cannot be one datagram is refused, and so is an MTU
// too small to carry a single 8-byte unit. The bytes each fragment carries,
// or 0 with EMSGSIZE.
unsigned fragment_piece(unsigned payload_len) {
  // Signed, so that an MTU below 20 gives a negative room and not a huge unsigned one.
  int room = link_mtu - int(sizeof(ip4_header));
  // Rounded down to whole 8-byte units: an MTU of 1500 gives 1480, one of 576 gives 552 rather
  // than 556.
  unsigned piece = room > 0 ? unsigned(room) & ~7u : 0;
  if (payload_len > IP4_MAX_DATAGRAM - sizeof(ip4_header) || piece == 0) {
    set_stack_errno(E_MSGSIZE);
    return 0;
  }
  return piece;
}

int send_pieces(const ip4_frag_payload& payload, unsigned piece, uint8_t proto, uint32_t dst,
                const uint8_t mac[6], uint8_t ttl, uint8_t tos, const void* sock, const char* file,
                unsigned line) {
  const uint16_t id = _ip4_next_id();
  // Success reports the caller's data bytes, without the transport header.
  int result = int(payload.data_len);
  for (unsigned off = 0; off < payload.size(); off += piece) {
    unsigned n = payload.size() - off < piece ? payload.size() - off : piece;
    bool last = off + n >= payload.size();
    auto* ip = static_cast<ip4_header*>(_eth_formatpacket(mac, net16(ETYPE_IP4)));
    if (!ip) {
      result = -1;
      break;
    }
    // With 3000 bytes and a piece of 1480 the offsets are 0, 185 and 370 units; the last carries
    // 40 bytes and no IP4_MF.
    ip->frag_ofs = net16(uint16_t((off / 8) | (last ? 0 : IP4_MF)));
    payload.copy(reinterpret_cast<uint8_t*>(ip + 1), off, n);
    if (_ip4_output(ip, 0, dst, proto, ttl, tos, id, n, sock, file, line) < 1) {
      bsddbug_printf(", ENETDOWN");
      result = fail(E_NETDOWN);
      break;
    }
    ++ip4_counters.ofragments;
  }
  // Reached after a failed piece as well, when earlier fragments may already be on their way.
  stack_poll();
  return result;
}

}  // namespace

int _ip4_send_fragments(sock_header* sock, uint8_t proto, uint32_t dst, const void* data,
                        unsigned len, const char* file, unsigned line, const uint8_t* next_hop) {
  ip4_frag_payload payload;
  payload.data = static_cast<const uint8_t*>(data);
  payload.data_len = len;
  uint8_t mac[6] = {};

  const ip4_frag_transport* transport = frag_transport(proto);
  if (proto != IP4_PROTO_ICMP && !transport) {
    if (debug_level >= 0) {
      (*print_hook)("%s (%d): Illegal protocol %04X\n", KIWA_SOURCE, __LINE__, proto);
      std::fflush(stdout);
    }
    return 0;
  }
  if (transport && transport->ready && !transport->ready(sock)) return 0;
  const unsigned hdr_len = transport ? transport->hdr_len : 0;
  // Checked before the two lengths are added, so the sum passed on below cannot wrap.
  if (len > IP4_MAX_DATAGRAM - hdr_len) return fail(E_MSGSIZE);
  unsigned piece = fragment_piece(len + hdr_len);
  if (piece == 0) return -1;

  if (transport) transport->build(sock, payload, mac);

  // Only ICMP uses next_hop or ARP here; for other protocols the link address has to come from the
  // transport's build.
  if (proto == IP4_PROTO_ICMP) {
    if (next_hop) {
      std::memcpy(mac, next_hop, sizeof mac);
    } else if (!_arp_resolve(host32(dst), mac)) {
      if (debug_level) con_putsnl(lang_translate("make_ip_pkt(): ARP failed"));
      bsddbug_printf(", EHOSTUNREACH");
      return fail(E_HOSTUNREACH);
    }
  }
  return send_pieces(payload, piece, proto, dst, mac, 0, 0, sock, file, line);
}

// Sends data as the complete IPv4 payload: no transport header is built and no address resolved,
// so the caller supplies both the upper-layer header and the link address.
int _ip4_send_payload_fragments(uint8_t proto, uint32_t dst, const void* data, unsigned len,
                                const uint8_t next_hop[6], uint8_t ttl, uint8_t tos,
                                const void* sock, const char* file, unsigned line) {
  unsigned piece = fragment_piece(len);
  if (piece == 0) return -1;
  ip4_frag_payload payload;
  payload.data = static_cast<const uint8_t*>(data);
  payload.data_len = len;
  return send_pieces(payload, piece, proto, dst, next_hop, ttl, tos, sock, file, line);
}

void ip4_out_reset() {
  _ip4_def_ttl = 254;
  _ip4_def_tos = 0;
  _ip4_id_increment = 1;
  _ip4_dont_frag = 0;
  ip4_id_counter = 0;
  reset_record(frag_transports);
}

}  // namespace kiwa

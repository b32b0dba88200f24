// IPv4 output and the fragmenting send.
#include "net/ip4_out.h"

#include <cstdio>
#include <cstring>

#include <tcp.h>

#include "core/bounded.h"
#include "core/misc.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/hostid.h"
#include "diag/pcstat.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/pcarp.h"
#include "sys/kiwa_errno.h"
#include "transport/pctcp.h"

namespace kiwa {

// Message translation is a module of its own; without it texts stay English.
[[gnu::weak]] const char* lang_translate(const char* text);

int     _ip4_def_ttl = 254;
uint8_t _ip4_def_tos = 0;
int     _ip4_id_increment = 1;
int     _ip4_dont_frag = 0;

namespace {

uint16_t ip4_id_counter = 0;

const char* tr(const char* text) { return lang_translate ? lang_translate(text) : text; }

constexpr uint16_t ETH_TYPE_IP4 = 0x0008;   // 0x0800 in network order
constexpr unsigned IP4_MAX_DATAGRAM = 65535;

}  // namespace

uint16_t _ip4_next_id() {
  ip4_id_counter = uint16_t(ip4_id_counter + _ip4_id_increment);
  return __builtin_bswap16(ip4_id_counter);
}

uint16_t _ip4_current_id() { return __builtin_bswap16(ip4_id_counter); }

int _ip4_output(ip4_header* ip, uint32_t src, uint32_t dst, uint8_t proto, uint8_t ttl,
                uint8_t tos, uint16_t id, unsigned len, const void* sock, const char* file,
                unsigned line) {
  if (src == 0) src = __builtin_bswap32(my_ip_addr);
  if (_ip4_dont_frag) ip->frag_ofs |= __builtin_bswap16(IP4_DF);
  ip->ver_ihl = 0x45;
  ip->length = __builtin_bswap16(uint16_t(len + sizeof(ip4_header)));
  ip->tos = tos & 0x1E;
  ip->ttl = ttl ? ttl : uint8_t(_ip4_def_ttl);
  ip->identification = id ? id : _ip4_next_id();
  ip->proto = proto;
  ip->source = src;
  ip->destination = dst;
  ip->checksum = 0;
  ip->checksum = uint16_t(~inet_checksum(ip, sizeof(ip4_header)));
  return int(_eth_send(uint16_t(len + sizeof(ip4_header)), sock, file, line));
}

namespace {

// The payload of the datagram: the transport header built here, then the
// caller's data, read piece by piece without joining them in a buffer.
struct frag_payload {
  uint8_t hdr[20];
  unsigned hdr_len = 0;
  const uint8_t* data = nullptr;
  unsigned data_len = 0;

  unsigned size() const { return hdr_len + data_len; }
  void copy(uint8_t* out, unsigned off, unsigned n) const {
    if (off < hdr_len) {
      unsigned h = hdr_len - off < n ? hdr_len - off : n;
      std::memcpy(out, hdr + off, h);
      out += h;
      off += h;
      n -= h;
    }
    if (n) std::memcpy(out, data + (off - hdr_len), n);
  }
};

// One's-complement sum of the pseudo header, the transport header and the
// data; the header length is even, so the three sums add.
uint16_t transport_checksum(uint32_t src, uint32_t dst, uint8_t proto, unsigned tlen,
                            const frag_payload& p) {
  uint8_t ph[12];
  put_be32(ph, src);
  put_be32(ph + 4, dst);
  ph[8] = 0;
  ph[9] = proto;
  put_be16(ph + 10, uint16_t(tlen));
  uint32_t sum = uint32_t(inet_checksum(ph, sizeof ph)) + inet_checksum(p.hdr, p.hdr_len) +
                 inet_checksum(p.data, p.data_len);
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

void build_udp_header(const sock_header* s, frag_payload& p) {
  p.hdr_len = 8;
  put_be16(p.hdr, s->own_port);
  put_be16(p.hdr + 2, s->peer_port);
  put_be16(p.hdr + 4, uint16_t(p.size()));
  put_mem16(p.hdr + 6, 0);
  if (s->mode_bits & SOCK_MODE_UDPCHK) {
    uint16_t c = transport_checksum(s->own_ip, s->peer_ip, IP4_PROTO_UDP, p.size(), p);
    // A computed zero goes out as all ones: zero means "no checksum" (RFC 768).
    put_mem16(p.hdr + 6, c ? c : 0xFFFF);
  }
}

void build_tcp_header(const _tcp_Socket* s, frag_payload& p) {
  p.hdr_len = 20;
  std::memset(p.hdr, 0, sizeof p.hdr);
  put_be16(p.hdr, s->own_port);
  put_be16(p.hdr + 2, s->peer_port);
  put_be32(p.hdr + 4, s->snd_una + uint32_t(s->unacked));
  put_be32(p.hdr + 8, s->rcv_nxt);
  p.hdr[12] = 0x50;
  p.hdr[13] = uint8_t(s->flags);
  put_be16(p.hdr + 14, uint16_t(s->max_rx_data - s->rx_len));
  put_mem16(p.hdr + 16, transport_checksum(s->own_ip, s->peer_ip, IP4_PROTO_TCP, p.size(), p));
}

int fail(int err) {
  set_stack_errno(err);
  return -1;
}

}  // namespace

int _ip4_send_fragments(sock_header* sock, uint8_t proto, uint32_t dst, const void* data,
                        unsigned len, const char* file, unsigned line, const uint8_t* next_hop) {
  frag_payload payload;
  payload.data = static_cast<const uint8_t*>(data);
  payload.data_len = len;
  uint8_t mac[6] = {};

  unsigned hdr_len;
  switch (proto) {
    case IP4_PROTO_ICMP: hdr_len = 0; break;
    case IP4_PROTO_UDP:  hdr_len = 8; break;
    case IP4_PROTO_TCP:
      if (reinterpret_cast<_tcp_Socket*>(sock)->state != ESTAB) return 0;
      hdr_len = 20;
      break;
    default:
      if (debug_level >= 0) {
        (*print_hook)("%s (%d): Illegal protocol %04X\n", KIWA_SOURCE, __LINE__, proto);
        std::fflush(stdout);
      }
      return 0;
  }

  // The offset field counts 8-byte units up to 65528 and the total length
  // stops at 65535: refuse what cannot be one datagram, and an MTU too small
  // to carry a single 8-byte unit.
  if (len > IP4_MAX_DATAGRAM - sizeof(ip4_header) - hdr_len) return fail(E_MSGSIZE);
  int room = link_mtu - int(sizeof(ip4_header));
  unsigned piece = room > 0 ? unsigned(room) & ~7u : 0;
  if (piece == 0) return fail(E_MSGSIZE);

  if (proto == IP4_PROTO_UDP) build_udp_header(sock, payload);
  if (proto == IP4_PROTO_TCP) build_tcp_header(reinterpret_cast<_tcp_Socket*>(sock), payload);
  if (proto != IP4_PROTO_ICMP) std::memcpy(mac, sock->peer_mac, sizeof mac);

  const uint16_t id = _ip4_next_id();
  if (proto == IP4_PROTO_ICMP) {
    if (next_hop) {
      std::memcpy(mac, next_hop, sizeof mac);
    } else if (!_arp_resolve(__builtin_bswap32(dst), mac)) {
      if (debug_level) con_putsnl(tr("make_ip_pkt(): ARP failed"));
      return fail(E_HOSTUNREACH);
    }
  }

  int result = int(len);
  for (unsigned off = 0; off < payload.size(); off += piece) {
    unsigned n = payload.size() - off < piece ? payload.size() - off : piece;
    bool last = off + n >= payload.size();
    auto* ip = static_cast<ip4_header*>(_eth_formatpacket(mac, ETH_TYPE_IP4));
    if (!ip) {
      result = -1;
      break;
    }
    ip->frag_ofs = __builtin_bswap16(uint16_t((off / 8) | (last ? 0 : IP4_MF)));
    payload.copy(reinterpret_cast<uint8_t*>(ip + 1), off, n);
    if (_ip4_output(ip, 0, dst, proto, 0, 0, id, n, sock, file, line) < 1) {
      result = fail(E_NETDOWN);
      break;
    }
    ++ip4_counters.ofragments;
  }
  tcp_tick(nullptr);
  return result;
}

}  // namespace kiwa

// The transmit module: write_s, send, sendto, writev_s and sendmsg on one
// core. Datagram and raw sockets are aimed at their destination through
// connect and aimed again when it changes; raw IPv4 datagrams are built
// here and packet sockets' frames go to the link as they are.
#include "bsd/transmit.h"

#include <cstring>

#include "bsd/signal.h"
#include "core/bounded.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "core/netaddr.h"
#include "diag/bsddbug.h"
#include "diag/pcstat.h"
#include "link/pcpkt.h"
#include "link/pcqueue.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/ip4_in.h"
#include "net/ip4_out.h"
#include "net/ip6_in.h"
#include "net/pcarp.h"
#include "net/pcicmp6.h"
#include "transport/pcbuf.h"
#include "transport/pctcp.h"
#include "transport/ports.h"

namespace kiwa {

namespace {

constexpr int UDP4_MAX_PAYLOAD = 65507;       // 65535 less both headers
constexpr unsigned IP_OPTS_MAX = 40;
constexpr uint32_t ALL_ONES = 0xFFFFFFFF;

sockaddr_in in4_of(const void* a) {
  sockaddr_in in;
  std::memcpy(&in, a, sizeof in);
  return in;
}

const char* ip_text(uint32_t ip_net) {
  static char text[20];
  return ip4_to_text(text, ntohl(ip_net));
}

sockaddr_in6 in6_of(const void* a) {
  sockaddr_in6 in;
  std::memcpy(&in, a, sizeof in);
  return in;
}

// The peer's address text and port (host order), in either family.
struct peer_text {
  const char* addr;
  unsigned port;
};
peer_text text_of(const Socket* sk, const sockaddr* a) {
  if (sk->family == AF_INET6) {
    const sockaddr_in6 in = in6_of(a);
    return {ip6_to_text(in.sin6_addr.s6_addr), ntohs(in.sin6_port)};
  }
  const sockaddr_in in = in4_of(a);
  return {ip_text(in.sin_addr.s_addr), ntohs(in.sin_port)};
}

// --- Before sending: the socket's state and its destination --------------------

int connected_refuses(const Socket* sk) {
  if (sk->type != SOCK_STREAM && !(sk->state_bits & SS_CONNECTED)) return 0;
  if (!sk->local_addr) return sock_fail_traced(", no local_addr", E_NOTCONN);
  if (!sk->remote_addr) return sock_fail_traced(", no remote_addr", E_NOTCONN);
  if (sk->state_bits & SS_ERROR_RECVD)
    return sk->pending_errno == E_CONNRESET ? sock_fail_traced(", ECONNRESET", E_CONNRESET)
                                            : sock_fail_traced(", ECONNREFUSED", E_CONNREFUSED);
  return 0;
}

struct destination {
  const sockaddr* addr = nullptr;
  int len = 0;
};

int find_destination(const Socket* sk, const sockaddr* to, int tolen, int to_given, destination* d) {
  int need = _sock_addr_len(sk);
  if (to_given) {
    d->addr = to;
    d->len = tolen;
  } else {
    d->addr = sk->remote_addr;
    d->len = need;
  }
  if (!d->addr || d->len < need) {
    bsddbug_printf(", illegal to-addr (tolen = %d, sa_len %d)", d->len, need);
    return sock_fail(E_INVAL);
  }
  if (!is_valid_address(d->addr, size_t(need))) return sock_fault(d->addr, need);
  return 0;
}

bool same_peer(const Socket* sk, const sockaddr* a, const sockaddr* b) {
  if (sk->family == AF_INET6) {
    sockaddr_in6 x = in6_of(a), y = in6_of(b);
    return x.sin6_port == y.sin6_port && ip6_same(x.sin6_addr.s6_addr, y.sin6_addr.s6_addr);
  }
  sockaddr_in x = in4_of(a), y = in4_of(b);
  return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

// A datagram socket keeps its receive area and its own port while it is
// aimed elsewhere: the area is taken out of the native socket before the
// new association starts the record afresh, and put back after it.
struct kept_area {
  uint8_t* data = nullptr;
  int max = 0;
  uint16_t port = 0;
};

kept_area take_area(_udp_Socket* u) {
  kept_area k;
  k.port = u->own_port;
  if (u->rx_data && u->rx_data != u->rx_buf) {
    irq_off cli;
    k.data = u->rx_data;
    k.max = u->max_rx_data;
    u->rx_data = u->rx_buf;
    u->max_rx_data = UDP_RX_BUF_MAX;
    u->rx_len = 0;
  }
  return k;
}

void put_area_back(_udp_Socket* u, const kept_area& k) {
  if (k.data) {
    irq_off cli;
    _sock_free_rcvbuf(u);   // what the new association gave
    u->rx_data = k.data;
    u->max_rx_data = k.max;
    u->rx_len = 0;
  }
  if (k.port) mark_localport(k.port);
}

int associate(Socket* sk, const destination& d) {
  ms_timeout keepalive = sk->keepalive_at;
  kept_area kept;
  if (sk->state_bits & SS_CONNECTED) {
    if (!sk->remote_addr) sock_fatal("setup_udp_raw(): no remote_addr\n");
    if (same_peer(sk, d.addr, sk->remote_addr)) return 0;
    bsddbug_printf(", reconnecting");
    sk->state_bits &= ~(SS_ERROR_RECVD | SS_NO_RECV | SS_NO_SEND);
    sk->pending_errno = 0;
    if (sk->type == SOCK_DGRAM) kept = take_area(sk->udp);
  }
  // A peer kept from an association that failed is no association: the
  // socket is aimed afresh rather than refused as connected.
  if (sk->remote_addr) KIWA_FREE(sk->remote_addr);
  sk->remote_addr = nullptr;
  int r = connect(sk->fd, d.addr, d.len);
  if (sk->type == SOCK_DGRAM) put_area_back(sk->udp, kept);
  sk->keepalive_at = keepalive;
  return r;
}

int check_data(const Socket* sk, const void* data, int len) {
  if (len < 0) {
    bsddbug_printf(", EINVAL (len %d)", len);
    return sock_fail(E_INVAL);
  }
  if (len > 0 && !is_valid_address(data, size_t(len))) return sock_fault(data, len);
  if (sk->type != SOCK_DGRAM && (!data || len == 0)) return sock_fail_traced(", EINVAL", E_INVAL);
  return 0;
}

// --- STREAM ----------------------------------------------------------------------

bool may_send(tcp_state s) {
  switch (s) {
    case ESTAB: case ESTCLOSE: case FINWT1: case FINWT2: case CLOSWT: case CLOSING: return true;
    default: return false;
  }
}

int stream_send(Socket* sk, const uint8_t* data, int len) {
  _tcp_Socket* t = sk->tcp;
  t->data_timer = 0;
  tcp_tick(t);
  tcp_Retransmitter(1);
  if (!may_send(t->state)) {
    sk->state_bits |= SS_NO_SEND;
    return sock_fail_traced(", EPIPE", E_PIPE);
  }
  if (sk->state_bits & SS_NONBLOCK) {
    uint32_t room = sock_tx_left(t);
    if (uint32_t(len) > room) {
      if (room <= sk->send_low_water) return sock_fail_traced(", EWOULDBLOCK", E_WOULDBLOCK);
      len = int(room);
      bsddbug_printf(" [%u]", unsigned(len));
    }
  }
  const peer_text peer = text_of(sk, sk->remote_addr);
  bsddbug_printf(", %s (%u) / TCP", peer.addr, peer.port);
  int n = sock_write(t, data, len);
  sk->keepalive_at = 0;
  if (n > 0) return n;
  if (t->local_flags & SOCK_LF_GAVE_UP) return sock_fail_traced(", ECONNREFUSED", E_CONNREFUSED);
  if (t->state == ESTAB) return sock_fail_traced(", ENETDOWN", E_NETDOWN);
  return sock_fail_traced(", EPIPE", E_PIPE);
}

// --- DGRAM -----------------------------------------------------------------------

int dgram_refused(const char* text, int err) {
  ++ip4_counters.odropped;
  return sock_fail_traced(text, err);
}

int dgram_written(const _udp_Socket* u, int n, int len) {
  if (n > 0 || (len == 0 && n == 0)) return n;
  if (u->local_flags & SOCK_LF_GAVE_UP) return sock_fail_traced(", ECONNREFUSED", E_CONNREFUSED);
  return sock_fail_traced(", ENETDOWN", E_NETDOWN);
}

// An empty datagram is a UDP header with no data after it.
int dgram_write(_udp_Socket* u, const uint8_t* data, int len) {
  static const uint8_t nothing = 0;
  return len == 0 ? udp_write(u, &nothing, 0) : sock_write(u, data, len);
}

// IPv6 datagrams go unfragmented: one larger than the link carries is
// refused rather than cut.
int dgram6_send(Socket* sk, const uint8_t* data, int len) {
  _udp_Socket* u = sk->udp;
  const sockaddr_in6 peer = in6_of(sk->remote_addr);
  const uint8_t* ip6 = peer.sin6_addr.s6_addr;
  const bool mcast = ip6_is_multicast(ip6);
  const bool bcast = mcast && (ip6[1] & 0x0F) == 0x0E;
  bsddbug_printf(", %s (%u) / UDP %s", ip6_to_text(ip6), unsigned(ntohs(peer.sin6_port)),
                 mcast ? "(mcast)" : "");
  if (bcast && _pkt_is_serial) {
    ++ip6_counters.odropped;
    return sock_fail_traced(", EADDRNOTAVAIL", E_ADDRNOTAVAIL);
  }
  if (len > udp_payload_room(u)) {
    ++ip6_counters.odropped;
    return sock_fail_traced(", EMSGSIZE", E_MSGSIZE);
  }
  if (mcast) sock_set_ttl(u, sk->ttl);
  std::memcpy(u->peer_ip6, ip6, sizeof u->peer_ip6);
  u->peer_port = ntohs(peer.sin6_port);
  return dgram_written(u, dgram_write(u, data, len), len);
}

int dgram_send(Socket* sk, const uint8_t* data, int len) {
  _udp_Socket* u = sk->udp;
  if (!tcp_tick(u)) {
    sk->state_bits |= SS_NO_SEND;
    return sock_fail_traced(", EPIPE (can't send)", E_PIPE);
  }
  tcp_Retransmitter(1);
  if (sk->family == AF_INET6) return dgram6_send(sk, data, len);
  // No free-space test: a datagram is never queued, so a non-blocking
  // socket sends what a blocking one sends.
  const sockaddr_in peer = in4_of(sk->remote_addr);
  const uint32_t ip = ntohl(peer.sin_addr.s_addr);
  const bool bcast = ip == ALL_ONES || ip == 0;
  const bool mcast = (ip >> 28) == 0xE;
  bsddbug_printf(", %s (%d) / UDP %s", ip_text(peer.sin_addr.s_addr), ntohs(peer.sin_port),
                 mcast ? "(mcast)" : "");
  if (bcast && len > udp_payload_room(u)) return dgram_refused(", EMSGSIZE", E_MSGSIZE);
  if (bcast && _pkt_is_serial) return dgram_refused(", EADDRNOTAVAIL", E_ADDRNOTAVAIL);
  if (mcast) sock_set_ttl(u, sk->ttl);
  if (len > UDP4_MAX_PAYLOAD) {
    ++ip4_counters.rawout;
    return sock_fail_traced(", EMSGSIZE", E_MSGSIZE);
  }
  if (len > udp_payload_room(u)) {
    int r = _ip4_send_fragments(u, IP4_PROTO_UDP, peer.sin_addr.s_addr, data, unsigned(len),
                                KIWA_SOURCE, __LINE__);
    if (r == 0) return sock_fail_traced(", ENETDOWN", E_NETDOWN);
    return r;
  }
  u->peer_ip = bcast ? ALL_ONES : ip;
  u->peer_port = ntohs(peer.sin_port);
  int n = dgram_write(u, data, len);
  if (sk->state_bits & SS_USER_BUF) {
    // Datagrams from anyone reach the user-buffer area again.
    u->peer_ip = ALL_ONES;
    u->peer_port = 0;
  }
  return dgram_written(u, n, len);
}

// --- RAW -------------------------------------------------------------------------

uint32_t first_hop(const Socket* sk) {
  return sk->ip_opts && sk->ip_opts_len >= 4 ? get_mem32(sk->ip_opts) : 0;
}

// The options behind the first-hop word, at most 40 bytes, padded with
// end-of-list bytes to whole words.
unsigned options_len(const Socket* sk) {
  if (!sk->ip_opts || sk->ip_opts_len <= 4) return 0;
  unsigned n = unsigned(sk->ip_opts_len - 4);
  if (n > IP_OPTS_MAX) n = IP_OPTS_MAX;
  return (n + 3) & ~3u;
}

int raw_sent(unsigned sent, int len) {
  if (sent == 0) return sock_fail_traced(", ENETDOWN", E_NETDOWN);
  return len;
}

// The caller's datagram as it is, but for a source the caller left to us.
int raw_supplied(Socket* sk, const uint8_t* data, int len, const uint8_t mac[6]) {
  // A frame longer than the MTU would be cut by the link: nothing of it goes.
  if (len > link_mtu) {
    ++ip4_counters.rawout;
    return sock_fail_traced(", EMSGSIZE", E_MSGSIZE);
  }
  auto* frame = static_cast<uint8_t*>(_eth_formatpacket(mac, net16(ETYPE_IP4)));
  std::memcpy(frame, data, size_t(len));
  auto* ip = reinterpret_cast<ip4_header*>(frame);
  unsigned hlen = (ip->ver_ihl & 0x0F) * 4u;
  if (hlen > unsigned(len)) hlen = unsigned(len);
  if (ip->source == 0) {
    ip->source = htonl(my_ip_addr);
    ip->checksum = 0;
  }
  if (ip->checksum == 0) ip->checksum = uint16_t(~inet_checksum(ip, hlen));
  return raw_sent(_eth_send(uint16_t(len), sk, KIWA_SOURCE, __LINE__), len);
}

int raw_built(Socket* sk, uint32_t dst, const uint8_t* data, int len, const uint8_t mac[6]) {
  const unsigned opts = options_len(sk);
  const unsigned hlen = IP4_HDR_LEN + opts;
  const unsigned total = hlen + unsigned(len);
  // A datagram over the MTU goes in fragments whatever its protocol: the
  // link would cut a longer frame.
  if (total > unsigned(link_mtu))
    return _ip4_send_payload_fragments(uint8_t(sk->protocol), dst, data, unsigned(len), mac, sk->ttl,
                                       sk->tos, sk, KIWA_SOURCE, __LINE__);
  auto* frame = static_cast<uint8_t*>(_eth_formatpacket(mac, net16(ETYPE_IP4)));
  auto* ip = reinterpret_cast<ip4_header*>(frame);
  ip->ver_ihl = uint8_t(0x40 | (hlen / 4));
  ip->tos = sk->tos;
  ip->length = net16(uint16_t(total));
  ip->identification = _ip4_next_id();
  ip->frag_ofs = 0;
  ip->ttl = sk->ttl;
  ip->proto = uint8_t(sk->protocol);
  ip->source = htonl(my_ip_addr);
  ip->destination = dst;
  ip->checksum = 0;
  if (opts) {
    unsigned given = unsigned(sk->ip_opts_len - 4) < opts ? unsigned(sk->ip_opts_len - 4) : opts;
    std::memset(frame + IP4_HDR_LEN, 0, opts);
    std::memcpy(frame + IP4_HDR_LEN, sk->ip_opts + 4, given);
  }
  ip->checksum = uint16_t(~inet_checksum(ip, hlen));
  if (len > 0) std::memcpy(frame + hlen, data, size_t(len));
  return raw_sent(_eth_send(uint16_t(total), sk, KIWA_SOURCE, __LINE__), len);
}

// --- The core by type -------------------------------------------------------------

void end_sending(Socket* sk) {
  sk->state_bits |= SS_NO_SEND;
  if (sk->type == SOCK_DGRAM) sock_close(sk->udp);
  if (sk->type == SOCK_STREAM) sock_close(sk->tcp);
}

int by_type(Socket* sk, const void* data, int len, const destination& d) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (sk->type != SOCK_PACKET && (sk->state_bits & SS_NO_SEND))
    return sock_fail_traced(", EPIPE", E_PIPE);
  switch (sk->type) {
    case SOCK_STREAM: return stream_send(sk, bytes, len);
    case SOCK_DGRAM: return dgram_send(sk, bytes, len);
    case SOCK_RAW: return _sock_raw_send(sk, data, len);
    case SOCK_PACKET: return _sock_packet_send(sk, data, len, d.addr, d.len);
    default: return sock_fail_traced(", EPROTONOSUPPORT", E_PROTONOSUPPORT);
  }
}

int transmit_on(Socket* sk, const void* data, int len, int flags, const destination& d) {
  if ((sk->type == SOCK_DGRAM || sk->type == SOCK_RAW) && associate(sk, d) < 0) return -1;
  if (check_data(sk, data, len) < 0) return -1;
  _sock_sig_enter();
  int r = by_type(sk, data, len, d);
  if (r >= 0 && (flags & MSG_EOR) && sk->type != SOCK_PACKET) end_sending(sk);
  _sock_sig_leave();
  return r;
}

}  // namespace

int _sock_transmit(const char* label, int s, const void* data, int len, int flags,
                   const sockaddr* to, int tolen, int to_given) {
  Socket* sk = _sock_find_fd(s);
  if (label) {
    bsddbug_printf("\n%s:%d, len=%d", label, s, len);
    if (flags) bsddbug_printf(", flags %d", flags);
  }
  if (!sk) return _sock_not_socket(s);
  if (connected_refuses(sk) < 0) return -1;
  destination d;
  if (sk->type != SOCK_STREAM && find_destination(sk, to, tolen, to_given, &d) < 0) return -1;
  // The association's connect would run the daemon on its way out, which
  // deletes a closed datagram socket under this call: it waits until the
  // send is done.
  _sock_enter_crit();
  int r = transmit_on(sk, data, len, flags, d);
  // Leaving may run the daemon: the record is not touched after it.
  _sock_leave_crit();
  return r;
}

namespace {

int raw6_no_route() {
  ++ip6_counters.noroute;
  return sock_fail_traced(", no route", E_HOSTUNREACH);
}

int raw6_too_large() {
  ++ip6_counters.odropped;
  return sock_fail_traced(", EMSGSIZE", E_MSGSIZE);
}

// The caller's packet as it is, but for a source the caller left to us.
int raw6_supplied(Socket* sk, const uint8_t* data, int len, const uint8_t mac[6]) {
  if (len > link_mtu) return raw6_too_large();
  auto* frame = static_cast<uint8_t*>(_eth_formatpacket(mac, net16(ETYPE_IP6)));
  std::memcpy(frame, data, size_t(len));
  auto* ip = reinterpret_cast<ip6_header*>(frame);
  if (ip6_is_unspecified(ip->source)) std::memcpy(ip->source, my_ip6_addr, sizeof ip->source);
  return raw_sent(_eth_send(uint16_t(len), sk, KIWA_SOURCE, __LINE__), len);
}

// A 40-byte header of our own in front of the data; IPv6 sends carry no
// options, and nothing goes in fragments.
int raw6_built(Socket* sk, const uint8_t dst[16], const uint8_t* data, int len, const uint8_t mac[6]) {
  if (int64_t(len) + IP6_HDR_LEN > int64_t(link_mtu)) return raw6_too_large();
  auto* ip = static_cast<ip6_header*>(_eth_formatpacket(mac, net16(ETYPE_IP6)));
  if (len > 0) std::memcpy(reinterpret_cast<uint8_t*>(ip) + IP6_HDR_LEN, data, size_t(len));
  int sent = _ip6_output(ip, my_ip6_addr, dst, uint8_t(sk->protocol), unsigned(len),
                         uint8_t(_ip4_def_ttl), sk, KIWA_SOURCE, __LINE__);
  return raw_sent(sent > 0 ? unsigned(sent) : 0, len);
}

int raw6_send(Socket* sk, const uint8_t* data, int len) {
  const bool supplied = data && (sk->ip_flags & IP_HDRINCL_FLAG);
  // The destination is read from the caller's header: it must be there.
  if (supplied && len < int(IP6_HDR_LEN)) return sock_fail_traced(", EINVAL", E_INVAL);
  uint8_t dst[16] = {};
  if (sk->remote_addr) std::memcpy(dst, in6_of(sk->remote_addr).sin6_addr.s6_addr, sizeof dst);
  bsddbug_printf(", %s / Raw", ip6_to_text(dst));
  if (supplied) std::memcpy(dst, data + 24, sizeof dst);
  uint8_t mac[6];
  if (ip6_is_unspecified(dst) || !_sock_nd_resolve(dst, mac)) return raw6_no_route();
  return supplied ? raw6_supplied(sk, data, len, mac) : raw6_built(sk, dst, data, len, mac);
}

}  // namespace

int _sock_raw_send(Socket* sk, const void* data, int len) {
  if (sk->family == AF_INET6) return raw6_send(sk, static_cast<const uint8_t*>(data), len);
  if (sk->family != AF_INET) return sock_fail_traced(", EAFNOSUPPORT ", E_AFNOSUPPORT);
  const auto* bytes = static_cast<const uint8_t*>(data);
  const bool supplied = bytes && (sk->ip_flags & IP_HDRINCL_FLAG);
  // The destination is read from the caller's header: it must be there.
  if (supplied && len < int(IP4_HDR_LEN)) return sock_fail_traced(", EINVAL", E_INVAL);
  uint32_t dst = sk->remote_addr ? in4_of(sk->remote_addr).sin_addr.s_addr : 0;
  bsddbug_printf(", %s / Raw", ip_text(dst));
  if (supplied) dst = get_mem32(bytes + 16);
  if (uint32_t hop = first_hop(sk)) dst = hop;
  if (dst == 0) {
    ++ip4_counters.noroute;
    return sock_fail_traced(", no dest", E_HOSTUNREACH);
  }
  uint8_t mac[6];
  if (!_arp_resolve(ntohl(dst), mac)) return sock_fail_traced(", no route", E_HOSTUNREACH);
  return supplied ? raw_supplied(sk, bytes, len, mac) : raw_built(sk, dst, bytes, len, mac);
}

int _sock_packet_send(Socket* sk, const void* frame, int len, const sockaddr* to, int) {
  const unsigned hdr = _pkt_link_hdr_len;
  if (len <= int(hdr)) return sock_fail(E_INVAL);
  // The link cuts what is longer than its largest frame: none of it goes.
  if (unsigned(len) > _eth_max_frame_len()) return sock_fail_traced(", EMSGSIZE", E_MSGSIZE);
  sockaddr_ll a;
  std::memcpy(&a, to, sizeof a);
  auto* payload = static_cast<uint8_t*>(_eth_formatpacket(a.sll_addr, a.sll_protocol));
  std::memcpy(payload - hdr, frame, size_t(len));
  unsigned sent = _eth_send(uint16_t(len - int(hdr)), sk, KIWA_SOURCE, __LINE__);
  if (sent == 0) return sock_fail(E_NETDOWN);
  // A short frame went out padded; the caller sent what it gave.
  return sent + hdr < unsigned(len) ? int(sent + hdr) : len;
}

int write_s(int s, const void* buf, int len) {
  return _sock_transmit("write_s", s, buf, len, 0, nullptr, 0, 0);
}

int send(int s, const void* buf, int len, int flags) {
  return _sock_transmit("send", s, buf, len, flags, nullptr, 0, 0);
}

int sendto(int s, const void* buf, int len, int flags, const sockaddr* to, int tolen) {
  return _sock_transmit("sendto", s, buf, len, flags, to, tolen, 1);
}

// --- Vector calls ------------------------------------------------------------------

namespace {

constexpr int64_t DATAGRAM_MAX = 65535;

// The elements of a datagram or raw socket go as one datagram.
int gathered_send(int s, const iovec* v, int count, int64_t total, int flags, const sockaddr* to,
                  int tolen, int to_given) {
  if (total > DATAGRAM_MAX) return sock_fail_traced(", EMSGSIZE", E_MSGSIZE);
  auto* gather = static_cast<uint8_t*>(KIWA_MALLOC(size_t(total) + 1));
  if (!gather) return sock_fail_traced(", ENOMEM", E_NOMEM);
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    if (v[i].iov_len) std::memcpy(gather + at, v[i].iov_base, v[i].iov_len);
    at += v[i].iov_len;
  }
  int r = _sock_transmit(nullptr, s, gather, int(total), flags, to, tolen, to_given);
  KIWA_FREE(gather);
  return r;
}

// Stream and packet sockets send element by element. Once bytes went, a
// failure gives their count, so that nothing is sent twice; a stream stops
// at a short write, which would leave a gap before the next element's
// bytes. Ending the sending waits for the last element.
int element_send(int s, const iovec* v, int count, int flags, const sockaddr* to, int tolen,
                 int to_given) {
  int last = count - 1;
  while (last >= 0 && v[last].iov_len == 0) --last;
  int total = 0;
  for (int i = 0; i <= last; ++i) {
    if (v[i].iov_len == 0) continue;
    int len = v[i].iov_len > uint32_t(INT32_MAX - total) ? INT32_MAX - total : int(v[i].iov_len);
    int r = _sock_transmit(nullptr, s, v[i].iov_base, len, i == last ? flags : flags & ~MSG_EOR, to,
                           tolen, to_given);
    if (r < 0) return total > 0 ? total : -1;
    total += r;
    if (r < len) break;
  }
  return total;
}

int vector_send(int s, const iovec* v, int count, int flags, const sockaddr* to, int tolen,
                int to_given, const char* element_trace) {
  int64_t total = sock_vector_total(v, count, element_trace);
  if (total < 0) return -1;
  Socket* sk = _sock_find_fd(s);
  if (!sk) return _sock_not_socket(s);
  int r;
  if (sk->type == SOCK_DGRAM || sk->type == SOCK_RAW)
    r = gathered_send(s, v, count, total, flags, to, tolen, to_given);
  else
    r = element_send(s, v, count, flags, to, tolen, to_given);
  bsddbug_printf(", total %d", r);
  return r;
}

}  // namespace

int writev_s(int s, const iovec* vector, int count) {
  bsddbug_printf("\nwritev_s:%d, iovecs=%lu", s, static_cast<unsigned long>(count));
  return vector_send(s, vector, count, 0, nullptr, 0, 0, ", EFAULT (iovec[%d] = %p, len %u)");
}

int sendmsg(int s, const msghdr* msg, int flags) {
  if (!is_valid_address(msg, sizeof *msg)) {
    bsddbug_printf("\nsendmsg:%d", s);
    return sock_fault(msg, long(sizeof *msg));
  }
  bsddbug_printf("\nsendmsg:%d, iovecs=%d", s, msg->msg_iovlen);
  if (!msg->msg_iov) return sock_fail_traced(", EFAULT", E_FAULT);
  // Without a name the message goes to the socket's peer, as send does.
  const auto* name = static_cast<const sockaddr*>(msg->msg_name);
  return vector_send(s, msg->msg_iov, msg->msg_iovlen, flags, name, msg->msg_namelen, name != nullptr,
                     ", EFAULT (iovec[%d] = %p/%u)");
}

}  // namespace kiwa

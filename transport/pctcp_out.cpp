// TCP output: segments with their options, resets, round-trip estimation
// and its cache, keep-alives.
#define KIWA_MODULE_NAME "pctcp"
#include "transport/pctcp.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/bounded.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcbreak.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/timer.h"
#include "core/trace2com.h"
#include "diag/pcdbug.h"
#include "diag/pcstat.h"
#include "link/asmpkt.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/ip4_in.h"
#include "net/ip4_out.h"
#include "net/ip6_in.h"
#include "net/pcarp.h"
#include "net/pcicmp.h"
#include "sys/kiwa_errno.h"
#include "transport/pcbuf.h"
#include "transport/ports.h"
#include "transport/sock_io.h"
#include "transport/tcp_fsm.h"
#include "transport/tcp_md5.h"

// --- TCP output ---------------------------------------------------------------

namespace kiwa {

void tcp_set_rto(_tcp_Socket* s, uint32_t rto) { s->rto = rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX; }

uint32_t tcp_rto_estimate(const _tcp_Socket* s) {
  return (((s->vj_sa >> 2) + s->vj_sd) >> 1) + uint32_t(tcp_rto_base);
}

int tcp_opt_timestamp(_tcp_Socket* s, uint8_t* opt, uint32_t echo) {
  uint32_t tsval = tcp_now() - stack_start_time;
  opt[0] = 1;
  opt[1] = 1;
  opt[2] = 8;
  opt[3] = 10;
  put_be32(opt + 4, tsval);
  put_be32(opt + 8, echo);
  s->ts_sent = tsval;
  return 12;
}

uint8_t* tcp_md5_pending;

int tcp_opt_md5(uint8_t* opt) {
  opt[0] = TCPOPT_MD5;
  opt[1] = TCPOPT_MD5_LEN;
  std::memset(opt + 2, 0, TCP_MD5_DIGEST_LEN);
  opt[18] = 1;
  opt[19] = 1;
  tcp_md5_pending = opt + 2;
  return 20;
}

void tcp_md5_sign(const ip4_header* ip, const uint8_t* tcp, int data_len, const char* key) {
  if (key && tcp_md5_pending) tcp_md5_compute(ip, tcp, unsigned(data_len), key, tcp_md5_pending);
  tcp_md5_pending = nullptr;
}

namespace {

// The IP header in front of a segment of this record's family.
unsigned ip_hdr_len(const _tcp_Socket* s) { return s->is_ip6 ? IP6_HDR_LEN : sizeof(ip4_header); }

}  // namespace

int tcp_build_options(_tcp_Socket* s, uint8_t* opt, int is_syn) {
  if (s->local_flags & SOCK_LF_NO_OPTIONS) return 0;
  int len = 0;
  if (is_syn) {
    // Our own segment size: what this end can take, whatever the peer asked,
    // and no more than a frame holds behind this family's headers.
    uint32_t mss = s->state == SYNREC ? uint32_t(tcp_mss_default) : s->max_seg;
    int link_mss = link_mtu - int(ip_hdr_len(s) + TCP_HDR_LEN);
    if (link_mss > 0 && uint32_t(link_mss) < mss) mss = uint32_t(link_mss);
    opt[0] = 2;
    opt[1] = 4;
    put_be16(opt + 2, uint16_t(mss));
    len = 4;
    if (tcp_opt_ts) {
      uint32_t echo = (s->local_flags & SOCK_LF_TS_ECHO_DUE) ? s->ts_recent : 0;
      len += tcp_opt_timestamp(s, opt + len, echo);
      s->local_flags &= ~SOCK_LF_TS_ECHO_DUE;
    }
  } else if (tcp_opt_ts && !(s->flags & (tcp_FlagFIN | tcp_FlagRST)) &&
             (s->local_flags & SOCK_LF_TS_ECHO_DUE)) {
    len += tcp_opt_timestamp(s, opt + len, s->ts_recent);
    s->local_flags &= ~SOCK_LF_TS_ECHO_DUE;
  }
  if (s->secret && !s->is_ip6) len += tcp_opt_md5(opt + len);
  STACK_ASSERT(len == 0 || (len % 4) == 0);
  return len;
}

namespace {

// A send that must wait a little: the timer engine does it when rtt_time
// passes. The delay of an acknowledgement is bounded whatever the rto.
void tcp_schedule_send(_tcp_Socket* s) {
  uint32_t delay;
  if (s->state == SYNSENT) {
    delay = uint32_t(tcp_open_timeout);
  } else {
    uint32_t scale = tcp_rto_scale > 0 ? uint32_t(tcp_rto_scale) : 1;
    delay = s->rto / scale;
    if (delay > TCP_DELACK_MAX) delay = TCP_DELACK_MAX;
  }
  s->rtt_time = tcp_timer_set(delay);
  s->karn_count = 1;
}

// Room for data in one segment: the segment size and the link's MTU both
// bound it.
int tcp_segment_room(const _tcp_Socket* s, int optlen) {
  int room = int(s->max_seg) - optlen;
  int link_room = link_mtu - int(ip_hdr_len(s) + TCP_HDR_LEN) - optlen;
  if (link_room < room) room = link_room;
  return room > 0 ? room : 0;
}

// The checksum over the IPv6 pseudo header, then out: the header at frame,
// the segment of len bytes at tcp behind it, whose sum is seg_sum. The hop
// limit is the host's.
int tcp6_output(uint8_t* frame, const uint8_t* src, const uint8_t* dst, uint8_t* tcp, uint16_t len,
                uint16_t seg_sum, const void* s, const char* file, unsigned line) {
  auto* ip = reinterpret_cast<ip6_header*>(frame);
  std::memcpy(ip->source, src, 16);
  std::memcpy(ip->destination, dst, 16);
  put_mem16(tcp + 16, ip6_checksum_field(ip6_pseudo_checksum_of(ip, IP6_NEXT_TCP, len, seg_sum)));
  return _ip6_output(ip, ip->source, ip->destination, IP6_NEXT_TCP, len, 0, s, file, line);
}

}  // namespace

const uint8_t* tcp_own_ip6(const _tcp_Socket* s) {
  return ip6_is_unspecified(s->own_ip6) ? my_ip6_addr : s->own_ip6;
}

// A peer may send a whole window at once, and the card puts every frame of it
// into the receive ring before the stack can take one out: more segments than
// the ring has slots would lose the last of them, and without selective
// acknowledgements the peer resends them only after a time-out. So no more is
// announced than the ring holds, one slot left for the rest of the traffic.
uint32_t tcp_rx_window(const _tcp_Socket* s) {
  const uint32_t room = uint32_t(s->max_rx_data - s->rx_len);
  const uint32_t ring = (RX_SLOTS - 2) * s->max_seg;
  return room < ring ? room : ring;
}

int _tcp_send(_tcp_Socket* s, const char* file, unsigned line) {
  break_deferral hold;
  s->recent = 0;
  const void* dest = _pkt_is_serial ? nullptr : s->peer_mac;
  int32_t start, remaining;
  uint32_t wanted = s->window < uint32_t(s->tx_len) ? s->window : uint32_t(s->tx_len);
  if (s->karn_count == 2) {
    start = 0;
    remaining = int32_t(wanted);
  } else {
    start = s->unacked;
    remaining = int32_t(wanted) - s->unacked;
    if (remaining < 0) remaining = 0;
  }

  int total = 0;
  unsigned segments = 0;
  do {
    if (s->safetysig != SAFETY_TCP || s->safetytcp != SAFETY_TCP) {
      con_putsnl(lang_translate("Error in _tcp_send()"));
      s->safetysig = s->safetytcp = SAFETY_TCP;
      return 0;
    }
    auto* frame = static_cast<uint8_t*>(
        _eth_formatpacket(dest, net16(s->is_ip6 ? ETYPE_IP6 : ETYPE_IP4)));
    auto* tcp = frame + ip_hdr_len(s);
    uint8_t flags = uint8_t(s->flags);
    bool syn = segments == 0 && (flags & tcp_FlagSYN);
    s->adv_window = tcp_rx_window(s);
    put_be16(tcp, s->own_port);
    put_be16(tcp + 2, s->peer_port);
    put_be32(tcp + 4, s->snd_una + uint32_t(start));
    put_be32(tcp + 8, s->rcv_nxt);
    put_be16(tcp + 14, uint16_t(s->adv_window));
    put_mem16(tcp + 16, 0);
    put_mem16(tcp + 18, 0);
    int optlen = tcp_build_options(s, tcp + TCP_HDR_LEN, syn);
    int bytes = 0;
    if (!syn) {
      bytes = tcp_segment_room(s, optlen);
      if (remaining < bytes) bytes = remaining;
    }
    // Our FIN takes the number after the last queued byte: it rides only on
    // the segment that carries that byte.
    if ((flags & tcp_FlagFIN) && start + bytes < s->tx_len) flags &= uint8_t(~tcp_FlagFIN);
    if (s->local_flags & SOCK_LF_NO_PSH) flags &= uint8_t(~tcp_FlagPUSH);
    tcp[12] = uint8_t(((TCP_HDR_LEN + unsigned(optlen)) / 4) << 4);
    tcp[13] = flags;
    const unsigned hdr_len = TCP_HDR_LEN + unsigned(optlen);
    // The data is summed while it is copied; the header, a multiple of four
    // bytes long, is summed once it is complete.
    const uint16_t data_sum = bytes > 0 ? tcp_tx_copy_sum(s, uint32_t(start), tcp + hdr_len,
                                                          uint32_t(bytes))
                                        : 0;
    auto seg_len = uint16_t(hdr_len + unsigned(bytes));
    if (!s->is_ip6) {
      auto* ip = reinterpret_cast<ip4_header*>(frame);
      // The signature covers the addresses the IP header is about to carry.
      ip->source = net32(s->own_ip);
      ip->destination = net32(s->peer_ip);
      tcp_md5_sign(ip, tcp, bytes, s->secret);
    }
    const uint16_t sum = inet_sum_add(inet_checksum(tcp, hdr_len), data_sum);
    int sent;
    if (s->is_ip6) {
      sent = tcp6_output(frame, tcp_own_ip6(s), s->peer_ip6, tcp, seg_len, sum, s, file, line);
    } else {
      put_mem16(tcp + 16, uint16_t(~ip4_pseudo_sum(s->own_ip, s->peer_ip, IP4_PROTO_TCP, seg_len, sum)));
      sent = _ip4_output(reinterpret_cast<ip4_header*>(frame), net32(s->own_ip), net32(s->peer_ip),
                         IP4_PROTO_TCP, s->ttl, s->tos, 0, seg_len, s, file, line);
    }
    if (sent <= 0) {
      // Try again shortly from the timer engine; never from here.
      tcp_schedule_send(s);
      return -1;
    }
    start += bytes;
    remaining -= bytes;
    total += bytes;
    ++segments;
    // Never more than the peer's 16-bit window is out at once.
    if (uint32_t(start) > s->sent_span) s->sent_span = uint16_t(start);
    if (syn || bytes == 0) break;
  } while (remaining > 0 && segments < s->cwindow);

  s->unacked = start;
  // A closed window we announced must be reopened once there is room again.
  if (s->adv_window == 0) s->local_flags |= SOCK_LF_WIN_UPDATE;
  if (debug_level > 1) {
    (*print_hook)("tcp_send (called from %s/%u): sent %u bytes in %u packets with (%ld) unacked. "
                  "SND.NXT %lu\n",
                  file, line, unsigned(total), segments, long(s->unacked), (unsigned long)s->snd_una);
    std::fflush(stdout);
  }

  s->vj_last = 0;
  if (s->karn_count == 2) {
    // Karn: a retransmission gives no round-trip sample; the timer backs off.
    uint64_t rto = s->rto ? uint64_t(s->rto) * 3 / 2 : uint64_t(2 * tcp_rto_add);
    tcp_set_rto(s, uint32_t(rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX));
  } else {
    if (s->unhappy || s->tx_len > 0) s->vj_last = tcp_now();
    s->karn_count = 0;
  }
  s->rtt_time = tcp_timer_set(s->rto + uint32_t(tcp_rto_add));
  if (total > 0) s->rtt_last_tx = s->rtt_time;
  return total;
}

int _tcp_sendsoon(_tcp_Socket* s, const char* file, unsigned line) {
  if (!is_tcp(s)) return 0;
  ms_timeout horizon = tcp_timer_set(uint32_t(s->state > FINWT2 ? tcp_close_timeout : tcp_rto_base));
  if (s->rto <= uint32_t(tcp_rto_base) && !s->recent &&
      (s->rtt_time == 0 || timer_compare(s->rtt_time, horizon) <= 0)) {
    s->karn_count = 0;
    int r = _tcp_send(s, file, line);
    s->recent = 1;
    return r;
  }
  if ((s->unhappy || s->tx_len > 0 || s->karn_count == 1) && s->rtt_time &&
      timer_compare(s->rtt_time, horizon) < 0)
    return 0;
  tcp_schedule_send(s);
  return 0;
}

int tcp_write(_tcp_Socket* s, const uint8_t* data, int len) {
  if (s->state != ESTAB) return 0;
  // A zero-copy send owns the queue until the peer has taken all of it.
  if (s->user_tx_len > 0) return 0;
  uint32_t room = uint32_t(s->max_tx_data - s->tx_len - 1);
  if (uint32_t(len) > room) len = int(room);
  if (len <= 0) return 0;
  tcp_clock_hold clock;
  tcp_check_buffers(s);
  tcp_tx_append(s, data, uint32_t(len));
  s->unhappy = 1;
  s->data_timer = cfg_datatimeout ? tcp_timer_set(uint32_t(cfg_datatimeout) * 1000u) : 0;
  if (s->mode_bits & SOCK_MODE_NOFLUSH) {
    s->mode_bits &= uint16_t(~SOCK_MODE_NOFLUSH);
    return len;
  }
  int r;
  if (s->mode_bits & SOCK_MODE_NAGLE) {
    int32_t full = int32_t(s->max_seg) < tcp_mss_default ? int32_t(s->max_seg) : tcp_mss_default;
    if (s->tx_len == len || s->tx_len >= full)
      r = TCP_SEND(s);
    else
      r = TCP_SENDSOON(s);
  } else {
    r = TCP_SEND(s);
  }
  return r < 0 ? -1 : len;
}

namespace {

uint32_t tx_ring_size(const _tcp_Socket* s) { return uint32_t(s->max_tx_data) + 1; }

// The place of the queue's byte `at` in the ring (at is below the ring's size).
uint32_t tx_place(const _tcp_Socket* s, uint32_t at) {
  uint32_t p = uint32_t(s->tx_start) + at;
  return p >= tx_ring_size(s) ? p - tx_ring_size(s) : p;
}

}  // namespace

void tcp_tx_append(_tcp_Socket* s, const uint8_t* data, uint32_t len) {
  uint32_t at = tx_place(s, uint32_t(s->tx_len));
  uint32_t first = tx_ring_size(s) - at < len ? tx_ring_size(s) - at : len;
  std::memcpy(s->tx_data + at, data, first);
  if (len > first) std::memcpy(s->tx_data, data + first, len - first);
  s->tx_len += int32_t(len);
}

void tcp_tx_copy(const _tcp_Socket* s, uint32_t from, uint8_t* out, uint32_t len) {
  uint32_t at = tx_place(s, from);
  uint32_t first = tx_ring_size(s) - at < len ? tx_ring_size(s) - at : len;
  std::memcpy(out, s->tx_data + at, first);
  if (len > first) std::memcpy(out + first, s->tx_data, len - first);
}

uint16_t tcp_tx_copy_sum(const _tcp_Socket* s, uint32_t from, uint8_t* out, uint32_t len) {
  if (s->user_tx_len > 0) return inet_copy_sum(out, s->user_tx_buf + from, len);
  uint32_t at = tx_place(s, from);
  uint32_t first = tx_ring_size(s) - at < len ? tx_ring_size(s) - at : len;
  uint16_t sum = inet_copy_sum(out, s->tx_data + at, first);
  if (len == first) return sum;
  uint16_t rest = inet_copy_sum(out + first, s->tx_data, len - first);
  // After an odd first piece the rest's bytes pair the other way round
  // (the sum's byte-order independence): its sum is swapped.
  return inet_sum_add(sum, (first & 1) ? byte_swap16(rest) : rest);
}

void tcp_tx_drop(_tcp_Socket* s, uint32_t len) {
  // An emptied queue starts again at the front.
  s->tx_start = s->tx_len > int32_t(len) ? uint16_t(tx_place(s, len)) : 0;
  s->tx_len -= int32_t(len);
}

namespace {

// A segment of a header alone, sent without touching a connection's
// timers or queue: resets, and acknowledgements of what was not taken.
struct bare_segment {
  const void* dest = nullptr;
  uint32_t own_ip = 0, peer_ip = 0;   // host order
  const uint8_t* own_ip6 = nullptr;   // both set: the segment goes over IPv6
  const uint8_t* peer_ip6 = nullptr;
  uint16_t own_port = 0, peer_port = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint8_t ttl = 0, tos = 0;
};

int send_bare_segment(const bare_segment& b, _tcp_Socket* s, const char* file, unsigned line) {
  const bool ip6 = b.own_ip6 && b.peer_ip6;
  auto* frame = static_cast<uint8_t*>(_eth_formatpacket(b.dest, net16(ip6 ? ETYPE_IP6 : ETYPE_IP4)));
  auto* tcp = frame + (ip6 ? IP6_HDR_LEN : sizeof(ip4_header));
  put_be16(tcp, b.own_port);
  put_be16(tcp + 2, b.peer_port);
  put_be32(tcp + 4, b.seq);
  put_be32(tcp + 8, b.ack);
  // A keyed connection's peer takes only signed segments, resets among them.
  const char* key = s && !ip6 ? s->secret : nullptr;
  auto hlen = uint16_t(TCP_HDR_LEN + (key ? unsigned(tcp_opt_md5(tcp + TCP_HDR_LEN)) : 0u));
  tcp[12] = uint8_t((hlen / 4) << 4);
  tcp[13] = b.flags;
  put_be16(tcp + 14, b.window);
  put_mem16(tcp + 16, 0);
  put_mem16(tcp + 18, 0);
  if (ip6)
    return tcp6_output(frame, b.own_ip6, b.peer_ip6, tcp, hlen, inet_checksum(tcp, hlen), s, file,
                       line);
  auto* out = reinterpret_cast<ip4_header*>(frame);
  out->source = net32(b.own_ip);
  out->destination = net32(b.peer_ip);
  tcp_md5_sign(out, tcp, 0, key);
  uint16_t sum = inet_checksum(tcp, hlen);
  put_mem16(tcp + 16, uint16_t(~ip4_pseudo_sum(b.own_ip, b.peer_ip, IP4_PROTO_TCP, hlen, sum)));
  return _ip4_output(out, net32(b.own_ip), net32(b.peer_ip), IP4_PROTO_TCP, b.ttl, b.tos, 0, hlen,
                     s, file, line);
}

}  // namespace

namespace {

// A received IP header of either family, told by its version nibble.
bool is_ip6_header(const void* ip) { return (*static_cast<const uint8_t*>(ip) >> 4) == 6; }

// Data bytes of a received segment: what follows its header up to the end
// of the IP payload (behind any IPv6 extension headers).
unsigned segment_data_len(const void* ip, const uint8_t* tcp) {
  const auto* p = static_cast<const uint8_t*>(ip);
  unsigned hdr = unsigned(tcp[12] >> 4) * 4u;
  if (!is_ip6_header(ip)) {
    const auto* ip4 = static_cast<const ip4_header*>(ip);
    return ip4_total_len(ip4) - ip4_hlen(ip4) - hdr;
  }
  unsigned before = unsigned(tcp - p);
  return IP6_HDR_LEN + get_be16(p + 4) - before - hdr;
}

}  // namespace

int _tcp_send_reset(_tcp_Socket* s, const void* ip, const tcp_header* tcp_in,
                    const char* file, unsigned line) {
  if (tcp_reset_timeout > 0) {
    if (tcp_reset_timer && !tcp_timer_expired(tcp_reset_timer)) return -1;
    tcp_reset_timer = tcp_timer_set(uint32_t(tcp_reset_timeout));
  }
  const auto* in = reinterpret_cast<const uint8_t*>(tcp_in);
  uint8_t in_flags = in[13] & tcp_FlagMASK;
  if (in_flags == 0 || (in_flags & tcp_FlagRST)) return -1;

  uint32_t in_seq = get_be32(in + 4), in_ack = get_be32(in + 8);
  uint8_t flags;
  uint32_t seq = 0, ack = 0;
  if ((in_flags & tcp_FlagSYN) && !(in_flags & tcp_FlagACK)) {
    flags = tcp_FlagRST | tcp_FlagACK;
    ack = in_seq + 1;
  } else if (in_flags & tcp_FlagACK) {
    flags = tcp_FlagRST;
    seq = in_ack;
  } else {
    flags = tcp_FlagRST | tcp_FlagACK;
    ack = in_seq + segment_data_len(ip, in);
  }
  bare_segment b;
  b.dest = _pkt_is_serial ? nullptr : _eth_mac_src(ip);
  if (is_ip6_header(ip)) {
    b.own_ip6 = my_ip6_addr;
    b.peer_ip6 = static_cast<const ip6_header*>(ip)->source;
  } else {
    b.own_ip = ip4_dst(static_cast<const ip4_header*>(ip));
    b.peer_ip = ip4_src(static_cast<const ip4_header*>(ip));
    b.tos = static_cast<const ip4_header*>(ip)->tos;
  }
  b.own_port = get_be16(in + 2);
  b.peer_port = get_be16(in);
  b.seq = seq;
  b.ack = ack;
  b.flags = flags;
  b.ttl = s ? s->ttl : uint8_t(_ip4_def_ttl);
  return send_bare_segment(b, s, file, line);
}

int _tcp_send_ack(_tcp_Socket* s, const char* file, unsigned line) {
  s->adv_window = uint32_t(s->max_rx_data - s->rx_len);
  if (s->adv_window == 0) s->local_flags |= SOCK_LF_WIN_UPDATE;
  bare_segment b;
  b.dest = _pkt_is_serial ? nullptr : s->peer_mac;
  b.own_ip = s->own_ip;
  b.peer_ip = s->peer_ip;
  if (s->is_ip6) {
    b.own_ip6 = tcp_own_ip6(s);
    b.peer_ip6 = s->peer_ip6;
  }
  b.own_port = s->own_port;
  b.peer_port = s->peer_port;
  // Behind everything sent: the peer must take the acknowledgement it
  // carries, whatever it has received of ours.
  b.seq = tcp_send_edge(s);
  b.ack = s->rcv_nxt;
  b.flags = tcp_FlagACK;
  b.window = uint16_t(s->adv_window);
  b.ttl = s->ttl;
  b.tos = s->tos;
  return send_bare_segment(b, s, file, line);
}

// --- Round-trip estimation and its cache -------------------------------------------

tcp_rtt_entry& tcp_rtt_row(const _tcp_Socket* s) {
  uint32_t key = s->is_ip6 ? s->peer_ip6[15] : s->peer_ip;
  return tcp_rtt_cache[key & (TCP_RTT_CACHE_SIZE - 1)];
}

bool tcp_rtt_holds(const tcp_rtt_entry& e, const _tcp_Socket* s) {
  if (s->is_ip6) return e.ip == 0 && !ip6_is_unspecified(s->peer_ip6) && ip6_same(e.ip6, s->peer_ip6);
  return s->peer_ip != 0 && e.ip == s->peer_ip && ip6_is_unspecified(e.ip6);
}

namespace {

bool rtt_row_empty(const tcp_rtt_entry& e) { return e.ip == 0 && ip6_is_unspecified(e.ip6); }

// A peer that is no single host has no round trip of its own.
bool rtt_peer_cacheable(const _tcp_Socket* s) {
  if (s->is_ip6) return !ip6_is_unspecified(s->peer_ip6) && !ip6_is_multicast(s->peer_ip6);
  return (s->peer_ip | my_netmask) != 0xFFFFFFFF;
}

const char* rtt_peer_text(const _tcp_Socket* s) {
  return s->is_ip6 ? ip6_to_text(s->peer_ip6) : ip4_to_text(nullptr, s->peer_ip);
}

}  // namespace

void tcp_rtt_add(_tcp_Socket* s, uint32_t rto, uint32_t mtu) {
  if (!rtt_peer_cacheable(s)) return;
  tcp_rtt_entry& e = tcp_rtt_row(s);
  if (!rtt_row_empty(e) && !tcp_rtt_holds(e, s)) return;
  e = {};
  if (s->is_ip6)
    std::memcpy(e.ip6, s->peer_ip6, 16);
  else
    e.ip = s->peer_ip;
  e.rto = rto;
  e.mtu = mtu;
  ++tcp_counters.cachedrtt;
}

int tcp_rtt_get(_tcp_Socket* s, uint32_t* rto, uint32_t* mtu) {
  ++tcp_counters.segstimed;
  const tcp_rtt_entry& e = tcp_rtt_row(s);
  if (!tcp_rtt_holds(e, s) || e.rto == 0) return 0;
  dbug_printf("\nRTT-cache: host %s: %ss\n\n", rtt_peer_text(s), timer_value_text(e.rto));
  ++tcp_counters.cachehit;
  if (rto) *rto = e.rto;
  if (mtu) *mtu = e.mtu;
  return 1;
}

void tcp_rtt_win(_tcp_Socket* s) {
  __trace2com("tcp_rtt_win");
  if (s->karn_count == 2) {
    if (debug_level > 1)
      (*print_hook)("Finally got it safely zapped from %ld to ???\n", long(s->unacked));
  } else if (s->vj_last) {
    int64_t m = int32_t(tcp_now() - s->vj_last);
    if (m >= 0) {
      int64_t err = m - int64_t(s->vj_sa >> 3);
      int64_t sa = int64_t(s->vj_sa) + err;
      int64_t sd = int64_t(s->vj_sd) + (err < 0 ? -err : err) - int64_t(s->vj_sd >> 2);
      s->vj_sa = uint32_t(sa < int64_t(uint32_t(tcp_max_vjsa)) ? sa : int64_t(uint32_t(tcp_max_vjsa)));
      s->vj_sd = uint32_t(sd < int64_t(uint32_t(tcp_max_vjsd)) ? sd : int64_t(uint32_t(tcp_max_vjsd)));
    }
    tcp_set_rto(s, tcp_rto_estimate(s));
    tcp_rtt_add(s, s->rto, uint32_t(link_mtu));
    if (debug_level > 1)
      (*print_hook)("RTO %u  sa %lu  sd %lu  cwindow %u  wwindow %u  unacked %ld\n", unsigned(s->rto),
                    (unsigned long)s->vj_sa, (unsigned long)s->vj_sd, unsigned(s->cwindow),
                    unsigned(s->wwindow), long(s->unacked));
  }
  s->karn_count = 0;
  if (s->wwindow != 255) {
    if (s->wwindow + 1 < s->cwindow) {
      ++s->wwindow;
    } else {
      if (s->cwindow < 255) ++s->cwindow;
      s->wwindow = 0;
    }
  }
  ms_timeout due = tcp_timer_set(s->rto + uint32_t(tcp_rto_add));
  if (s->rtt_time == 0 || timer_compare(s->rtt_time, due) < 0) s->rtt_time = due;
}

// --- Keep-alive ---------------------------------------------------------------------

int _tcp_keepalive(_tcp_Socket* s) {
  if (!is_tcp(s) || s->state < ESTAB || s->state > LASTACK || s->tx_len > 0) return 0;
  uint32_t snd_una = s->snd_una, rto = s->rto;
  uint8_t karn = s->karn_count;
  int32_t unacked = s->unacked;
  uint16_t span = s->sent_span;
  // One byte below the send edge: the peer must answer with an ACK.
  s->flags = tcp_FlagACK;
  const uint8_t probe = '0';
  tcp_tx_append(s, &probe, 1);
  s->snd_una = snd_una + uint32_t(unacked) - 1;
  s->unacked = 0;
  s->karn_count = 2;
  int r = TCP_SEND(s);
  s->snd_una = snd_una;
  s->karn_count = karn;
  s->unacked = unacked;
  s->sent_span = span;
  s->tx_len = 0;
  // A probe is no retransmission of data: the timer keeps its estimate.
  s->rto = rto;
  s->local_flags &= ~SOCK_LF_KEEPALIVE_SEEN;
  ++tcp_counters.keepprobe;
  ++tcp_counters.keeptimeo;
  return r;
}

int sock_keepalive(sock_header* s) {
  return is_tcp(s) ? _tcp_keepalive(static_cast<_tcp_Socket*>(s)) : 0;
}

}  // namespace kiwa

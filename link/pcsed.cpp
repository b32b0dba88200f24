#include "link/pcsed.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bounded.h"
#include "core/misc.h"
#include "core/pcbreak.h"
#include "core/trace2com.h"
#include "diag/pcstat.h"
#include "core/pcconfig.h"
#include "core/profile.h"
#include "diag/pcdbug.h"
#include "core/strings.h"
#include "diag/split.h"
#include "link/asmpkt.h"
#include "link/pcpkt.h"
#include "link/pcqueue.h"
#include "link/pppoe.h"
#include "platform/clock.h"
#include "sys/kiwa_errno.h"

namespace kiwa {

int      _eth_opened;
uint8_t  _eth_own_mac[6];
uint8_t  _eth_driver_mac[6];
uint8_t  _eth_broadcast_mac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
uint8_t  _eth_loop_addr[6] = {0xCF, 0, 0, 0, 0, 0};
uint8_t  _eth_hw_addr_len = 6;
int      _eth_is_ndis3pkt;
int      _eth_is_swsvpkt;
uint8_t  _eth_tx_frame[ETH_MAX_FRAME];
uint16_t _eth_last_type;
void*    _eth_last_payload;
unsigned _eth_last_tx_len;
uint64_t _eth_last_tx_tsc;
unsigned _eth_last_rx_len;
unsigned _eth_capture_len;
uint64_t _eth_last_rx_tsc;
int      _ip_recursion;
int      link_mtu = 1500;

// Ethernet until the open picks the class: a frame formatted before the link
// is open still has a buffer to go to.
mac_format_func mac_format_fn = eth_mac_format;
mac_xmit_func   mac_xmit_fn = eth_mac_xmit;
eth_frame_source_fn _eth_frame_source_hook;
eth_capture_fn      _eth_capture_hook;
eth_frame_sink_fn   _eth_frame_sink_hook;
const eth_loopback_ops* _eth_loopback;
eth_rx_frame _eth_rx;
eth_tx_frame _eth_tx;

namespace {


const uint8_t snap_llc[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};


const mac_class_ops class_ops[] = {
    {PDCLASS_ETHER, eth_mac_format, eth_mac_xmit},
    {PDCLASS_TOKEN, tok_mac_format, tok_mac_xmit},
    {PDCLASS_TOKEN_ALT, tok_mac_format, tok_mac_xmit},
    {PDCLASS_FDDI, fddi_mac_format, fddi_mac_xmit},
    {PDCLASS_ARCNET, arcnet_mac_format, arcnet_mac_xmit},
    {PDCLASS_SLIP, null_mac_format, null_mac_xmit},
    {PDCLASS_AX25, null_mac_format, null_mac_xmit},
    {PDCLASS_PPP, null_mac_format, null_mac_xmit},
};

// Where the destination, source and type word lie and where the payload
// starts, by class, and the code of the class's row in a split list.
struct class_geometry { int dst; int src; unsigned payload; unsigned type_at; int split_code; };

bool is_token(uint16_t c) { return c == PDCLASS_TOKEN || c == PDCLASS_TOKEN_ALT; }

// A row of one table, not a record built afresh: each frame in and out asks.
const class_geometry& geometry(uint16_t c) {
  static constexpr class_geometry serial{-1, -1, 0, 0, 0}, token{2, 8, 22, 20, SPLIT_TOKEN},
      fddi{1, 7, 21, 19, SPLIT_FDDI}, arcnet{1, 0, 6, 0, SPLIT_ARCNET},
      ether{0, 6, 14, 12, SPLIT_ETHER};
  if (_pkt_is_serial) return serial;
  if (c == PDCLASS_ETHER) return ether;
  if (is_token(c)) return token;
  if (c == PDCLASS_FDDI) return fddi;
  if (c == PDCLASS_ARCNET) return arcnet;
  return ether;
}

uint8_t* frame_buffer() {
  return (_pkt_inf && _pkt_inf->use_near_ptr) ? pkt_tx_buf() : _eth_tx_frame;
}

void put_addr(uint8_t* at, const void* addr) { std::memcpy(at, addr, 6); }

// Clip a frame to the class's limits; short frames are padded from the
// frame buffer, whose padding the format or this routine has zeroed.
int xmit_clipped(const void* buf, unsigned len, unsigned min, unsigned max) {
  if (len > max) len = max;
  if (len < min) {
    auto* p = static_cast<uint8_t*>(const_cast<void*>(buf));
    std::memset(p + len, 0, min - len);
    len = min;
  }
  return pkt_send(buf, int(len));
}

[[noreturn]] void accessor_misuse(const char* name) {
  (*print_hook)("Illegal use of `%s()' for class %d\n", name, _pktdevclass);
  std::fflush(stdout);
  std::exit(-1);
}


void loopback_failed(bool is_ipv6, int check, int* err) {
  if (is_ipv6)
    ++ip6_counters.odropped;
  else
    ++ip4_counters.odropped;
  *err = check;
}


// The first bytes of a Token Ring or ARCNET frame as the driver gave it, for
// the text debug file: these drivers differ in what they hand over.
void trace_frame_start(const uint8_t* frame, unsigned len) {
  if (!dbug_text_file()) return;
  for (unsigned i = 0; i < len && i < 50; ++i) dbug_printf("%02X ", frame[i]);
  dbug_printf("\n");
}

// The frame being handed up, for the protocol handlers and the debugger.
void note_rx_frame(const uint8_t* frame, unsigned len, unsigned payload_at) {
  unsigned at = len < payload_at ? len : payload_at;
  _eth_rx = {frame, len, frame + at, len - at, _eth_rx.number + 1};
}

// The type of a frame taken from the ring; false when the frame cannot be
// typed and has been given back.
bool ring_frame_type(uint8_t*& frame, unsigned len, uint16_t& type) {
  bounded_reader r(frame, len);
  if (_pkt_is_serial) {
    type = (r.u8(0) >> 4) == 4 ? ETYPE_IP4 : ETYPE_IP6;
    return true;
  }
  if (is_token(_pktdevclass) || _pktdevclass == PDCLASS_ARCNET) trace_frame_start(frame, len);
  if (is_token(_pktdevclass)) {
    // A source-routed frame: the route field follows the source address.
    // Moving AC, FC and the addresses over it leaves a plain header.
    if (r.u8(8) & 0x80) {
      uint8_t route0 = r.u8(14);
      unsigned rlen = route0 & 0x1F;
      frame[8] &= 0x7F;
      if ((route0 >> 5) > 3) frame[2] |= 0x01;
      std::memmove(frame + rlen, frame, 14);
      frame += rlen;
      r = bounded_reader(frame, len > rlen ? len - rlen : 0);
    }
    type = r.be16(20);
    return true;
  }
  if (_pktdevclass == PDCLASS_ARCNET) {
    uint8_t id = r.u8(2);
    type = (id == 0xF0 || id == 0xD4) ? ETYPE_IP4 : (id == 0xF1 || id == 0xD5) ? ETYPE_ARP : id;
    if (r.u8(3) == 0xFF || (type != ETYPE_IP4 && type != ETYPE_ARP)) {
      note_rx_frame(frame, len, 6);
      DBUG_RECV(nullptr, _eth_rx.payload);
      _eth_free(frame);
      return false;
    }
    return true;
  }
  type = r.be16(geometry(_pktdevclass).type_at);
  return true;
}

bool is_ip_or_session(uint16_t type) {
  return type == ETYPE_IP4 || type == ETYPE_IP6 || type == ETYPE_PPPOE_SESS;
}

// Hand the frame to the sink hook or the class's transmitter; the payload
// bytes accepted, 0 on failure.
unsigned transmit(const uint8_t* buf, unsigned hdr, unsigned len) {
  unsigned frame_len = hdr + len;
  int sent = 0;
  // The classes without a length limit, and the sink hook, get no more than
  // the frame buffer holds.
  bool clipped = !_eth_frame_sink_hook && !_pkt_is_serial;
  if (frame_len <= ETH_MAX_FRAME || clipped)
    sent = _eth_frame_sink_hook ? _eth_frame_sink_hook(buf, frame_len) : mac_xmit_fn(buf, frame_len);
  if (sent > int(hdr)) {
    _eth_last_tx_len = unsigned(sent);
    return unsigned(sent) - hdr;
  }
  if (debug_level != 0) con_puts("Tx failed. ");
  _eth_last_tx_len = 0;
  return 0;
}

const uint8_t* group_mac(const void* group) { return static_cast<const uint8_t*>(group) + 4; }

int mcast_fallback() {
  if (_pkt_last_error == NO_SPACE || _pkt_last_error == NO_MULTICAST)
    return pkt_set_rcv_mode(RXMODE_MULTICAST2);
  return 0;
}

}  // namespace

void* eth_mac_format(void* mac_buf, const void* dest, uint16_t type) {
  __trace2com("eth_mac_format");
  auto* b = static_cast<uint8_t*>(mac_buf);
  _eth_last_type = type;
  std::memset(b + 14, 0, 46);
  // IPv4 to the concentrator of a live PPPoE session rides in the session,
  // behind the PPPoE header and PPP's protocol field; _eth_send sets the
  // length once it is known.
  if (type == net16(ETYPE_IP4) && pppoe_is_session_mac(dest)) {
    put_addr(b, dest);
    put_addr(b + 6, _eth_own_mac);
    put_be16(b + 12, ETYPE_PPPOE_SESS);
    b[14] = 0x11;
    b[15] = 0;
    put_mem16(b + 16, pppoe_session_id);
    put_be16(b + 18, 0);
    put_be16(b + 20, 0x0021);
    _pkt_link_hdr_len = PPPOE_SESS_HDR_LEN;
    _eth_last_type = net16(ETYPE_PPPOE_SESS);
    return b + PPPOE_SESS_HDR_LEN;
  }
  if (dest) put_addr(b, dest);
  put_addr(b + 6, _eth_own_mac);
  put_mem16(b + 12, type);
  return b + 14;
}

void* tok_mac_format(void* mac_buf, const void* dest, uint16_t type) {
  __trace2com("tok_mac_format");
  auto* b = static_cast<uint8_t*>(mac_buf);
  if (dest) put_addr(b + 2, dest);
  put_addr(b + 8, _eth_own_mac);
  b[0] = 0x10;
  b[1] = 0x40;
  std::memcpy(b + 14, snap_llc, 6);
  put_mem16(b + 20, type);
  _eth_last_type = type;
  return b + 22;
}

void* fddi_mac_format(void* mac_buf, const void* dest, uint16_t type) {
  __trace2com("fddi_mac_format");
  auto* b = static_cast<uint8_t*>(mac_buf);
  std::memset(b + 21, 0, 3);
  b[0] = 0x40;
  if (dest) put_addr(b + 1, dest);
  put_addr(b + 7, _eth_own_mac);
  std::memcpy(b + 13, snap_llc, 6);
  put_mem16(b + 19, type);
  _eth_last_type = type;
  return b + 21;
}

void* arcnet_mac_format(void* mac_buf, const void* dest, uint16_t type) {
  auto* b = static_cast<uint8_t*>(mac_buf);
  uint16_t t = host16(type);
  uint8_t id = t == ETYPE_IP4 ? 0xD4 : t == ETYPE_ARP ? 0xD5 : t == ETYPE_RARP ? 0xD6
             : t == ETYPE_IP6 ? 0xC4 : uint8_t(t >> 8);
  bool bcast = !dest || std::memcmp(dest, _eth_broadcast_mac, 6) == 0;
  b[0] = _eth_own_mac[0];
  b[1] = bcast ? 0 : static_cast<const uint8_t*>(dest)[0];
  b[2] = id;
  b[3] = 0;
  b[4] = b[5] = 0;
  _eth_last_type = id;
  return b + 6;
}

void* null_mac_format(void* mac_buf, const void*, uint16_t) {
  __trace2com("null_mac_format");
  std::memset(mac_buf, 0, 20);
  _eth_last_type = net16(ETYPE_IP4);
  return mac_buf;
}

namespace {

constexpr unsigned ETH_FRAME_MAX = 1514;
constexpr unsigned TOK_FRAME_MAX = 1522;
constexpr unsigned FDDI_FRAME_MAX = 1521;
constexpr unsigned ARCNET_FRAME_MAX = 522;

}  // namespace

int eth_mac_xmit(const void* buf, unsigned len) {
  __trace2com("eth_mac_xmit, len %d", int(len));
  return xmit_clipped(buf, len, 60, ETH_FRAME_MAX);
}
int tok_mac_xmit(const void* buf, unsigned len) {
  __trace2com("tok_mac_xmit, len %d", int(len));
  return xmit_clipped(buf, len, 0, TOK_FRAME_MAX);
}
int fddi_mac_xmit(const void* buf, unsigned len) {
  __trace2com("fddi_mac_xmit, len %d", int(len));
  return xmit_clipped(buf, len, 24, FDDI_FRAME_MAX);
}
int arcnet_mac_xmit(const void* buf, unsigned len) {
  __trace2com("arcnet_mac_xmit, len %d", int(len));
  // Short ARCNET packets go out in the 256-byte format plus one, padded.
  return xmit_clipped(buf, len, 257, ARCNET_FRAME_MAX);
}

unsigned _eth_max_frame_len() {
  if (_pkt_is_serial) return ETH_MAX_FRAME;
  if (is_token(_pktdevclass)) return TOK_FRAME_MAX;
  if (_pktdevclass == PDCLASS_FDDI) return FDDI_FRAME_MAX;
  if (_pktdevclass == PDCLASS_ARCNET) return ARCNET_FRAME_MAX;
  return ETH_FRAME_MAX;
}
int null_mac_xmit(const void* buf, unsigned len) {
  __trace2com("null_mac_xmit, len %d", int(len));
  return pkt_send(buf, int(len));
}

int _eth_init() {
  __trace2com("_eth_init");
  if (_eth_opened) return 0;
  int rc = pkt_init(_eth_own_mac);
  if (rc) return rc;
  std::memcpy(_eth_driver_mac, _eth_own_mac, 6);
  mac_format_fn = eth_mac_format;
  mac_xmit_fn = eth_mac_xmit;
  for (const auto& ops : class_ops) {
    if (ops.cls == _pktdevclass) {
      mac_format_fn = ops.format;
      mac_xmit_fn = ops.xmit;
    }
  }
  std::memset(frame_buffer(), 0, ETH_MAX_FRAME);
  std::memset(_eth_broadcast_mac, 0xFF, 6);
  static const uint8_t loop[6] = {0xCF, 0, 0, 0, 0, 0};
  std::memcpy(_eth_loop_addr, loop, 6);
  pkt_rx_flush();
  uint8_t hwlen = 0;
  _eth_hw_addr_len = _eth_get_hwtype(nullptr, &hwlen) ? hwlen : 6;
  const class_geometry& g = geometry(_pktdevclass);
  _split_set_link({g.split_code, g.payload, g.type_at, _pkt_is_serial != 0});
  mac_text_bytes = _pktdevclass == PDCLASS_AX25 ? 7 : 6;
  _eth_is_ndis3pkt = std::strcmp(_pkt_drvr_name, "NDIS3PKT") == 0;
  if (!_eth_is_ndis3pkt) _eth_is_swsvpkt = std::strcmp(_pkt_drvr_name, "SwsVpkt") == 0;
  _eth_opened = 1;
  RUNDOWN_ADD(_eth_release, 10);
  return 0;
}

void _eth_release() {
  if (!_eth_opened) return;
  if (!in_fatal_signal) {
    if (!_pkt_is_serial) {
      if (std::memcmp(_eth_own_mac, _eth_driver_mac, 6) != 0) pkt_set_addr(_eth_driver_mac);
      if (_pkt_rxmode0 >= 0 && _pkt_rxmode0 != _pkt_current_rx_mode) pkt_set_rcv_mode(_pkt_rxmode0);
    }
    if (debug_level > 0 && pkt_dropped())
      (*print_hook)("%lu packets dropped\n", static_cast<unsigned long>(pkt_dropped()));
  }
  _eth_opened = 0;
  pkt_release();
}

void* _eth_formatpacket(const void* dest, uint16_t type) {
  __trace2com("_eth_formatpacket, type %04X", host16(type));
  _eth_last_payload = mac_format_fn(frame_buffer(), dest, type);
  return _eth_last_payload;
}


unsigned send_loopback(const uint8_t* frame, unsigned len, bool is_ipv6, int* err) {
  __trace2com("send_loopback");
  if (!_pkt_inf) {
    loopback_failed(is_ipv6, LOOP_NO_DRIVER, err);
    return 0;
  }
  uint8_t copy[ETH_MAX_FRAME];
  std::memcpy(copy, frame, sizeof copy);
  unsigned hdr = _pkt_link_hdr_len;
  unsigned room = len < ETH_MAX_FRAME - hdr ? len : ETH_MAX_FRAME - hdr;
  int ip_len = _eth_loopback->device(copy + hdr, room);
  // The looped frame goes back into one receive slot: a longer one would
  // overwrite the slot's end marker.
  if (ip_len > link_mtu || (ip_len > 0 && hdr + unsigned(ip_len) > RX_FRAME_ROOM)) {
    loopback_failed(is_ipv6, LOOP_TOO_LONG, err);
    return 0;
  }
  // The device took the packet (switched off, or the application's hook
  // kept it): delivered as far as the sender can tell, on every class
  // alike, serial links without a header included.
  if (ip_len <= 0) {
    *err = 0;
    return hdr + len;
  }
  if (pkt_rx_queued() >= int(RX_SLOTS) - 1) {
    loopback_failed(is_ipv6, LOOP_RING_FULL, err);
    return 0;
  }
  uint8_t local[ETH_MAX_FRAME];
  const uint8_t* out = copy + hdr;
  if (!_pkt_is_serial) {
    uint16_t saved_type = _eth_last_type;
    void* payload = mac_format_fn(local, _eth_own_mac, net16(is_ipv6 ? ETYPE_IP6 : ETYPE_IP4));
    _eth_last_type = saved_type;
    int src = geometry(_pktdevclass).src;
    put_addr(local + src, _eth_loop_addr);
    std::memcpy(payload, copy + hdr, size_t(ip_len));
    out = local;
  }
  if (!pkt_append_recv(out, int(hdr) + ip_len)) {
    loopback_failed(is_ipv6, LOOP_APPEND_FAILED, err);
    return 0;
  }
  *err = 0;
  return hdr + unsigned(ip_len);
}

unsigned _eth_send(uint16_t len, const void* sock, const char* file, unsigned line) {
  __trace2com("_eth_send, len %d", len);
  break_deferral hold;
  if (!_eth_opened) {
    set_stack_errno(E_NETDOWN);
    return 0;
  }
  uint8_t* buf = frame_buffer();
  unsigned hdr = _pkt_link_hdr_len;
  const auto* payload = static_cast<const uint8_t*>(_eth_last_payload);
  unsigned result;
  int loop_err = -1;
  // A PPPoE session frame's length counts PPP's protocol field and the payload.
  if (hdr == PPPOE_SESS_HDR_LEN && _eth_last_type == net16(ETYPE_PPPOE_SESS))
    put_be16(buf + 18, uint16_t(len + 2));
  if (dbug_xmit_hook && rdtsc_in_use) _eth_last_tx_tsc = rdtsc_read();
  // ARCNET frames carry a protocol id, never the IPv4 or IPv6 type.
  if (_pktdevclass != PDCLASS_ARCNET && payload && _eth_loopback &&
      _eth_loopback->is_loopback(_eth_last_type, payload)) {
    result = send_loopback(buf, len, _eth_last_type == net16(ETYPE_IP6), &loop_err);
    // The frame went to the loopback device as it stands; what comes back is
    // a frame of its own.
    _eth_last_tx_len = result ? hdr + len : 0;
  } else {
    result = transmit(buf, hdr, len);
  }
  _eth_tx = {buf, _eth_last_tx_len, hdr + len};
  _split_frame_out(buf, hdr + len);
  if (result) stats_count_sent();
  if (dbug_xmit_hook) dbug_xmit_hook(sock, _eth_last_payload, file, line);
  if (result == 0 && loop_err > 0) dbug_printf("** Error in loopback handler, line %u\n", unsigned(loop_err));
  if (result == 0 && loop_err < 0) {
    dbug_printf("** Transmit fault **\n");
    if (debug_level >= 0) (*print_hook)("** Transmit fault **\n");
  }
  if (_eth_last_type == net16(ETYPE_PPPOE_SESS) || _pktdevclass == PDCLASS_ETHER) _pkt_link_hdr_len = 14;
  return result;
}

void* _eth_arrived(uint16_t* type_ptr, int* broadcast_ptr) {
  __trace2com("_eth_arrived");
  if (!_eth_opened) return nullptr;
  uint8_t* frame;
  uint16_t type = 0;
  unsigned len = ETH_MAX_FRAME;
  if (_eth_frame_source_hook) {
    uint16_t net_type = 0;
    frame = _eth_frame_source_hook(&net_type);
    if (!frame) return nullptr;
    type = host16(net_type);
    _eth_capture_len = 0;
  } else {
    __trace2com("poll_recv_queue");
    if (!_pkt_inf) {
      std::fprintf(stderr, "%s (%u): _pkt_inf == NULL\n", __FILE__, unsigned(__LINE__));
      return nullptr;
    }
    if (!pktq_far_check(&_pkt_inf->ring)) {
      std::fprintf(stderr, "%s: pkt-queue destroyed!\n", __FILE__);
      std::exit(-1);
    }
    pkt_rx_copy* slot = pkt_poll_recv();
    if (!slot) return nullptr;
    const uint64_t put = slot->hdr.tstamp_put, got = slot->hdr.tstamp_get;
    profile_recv_latency(&put, &got);
    _eth_last_rx_len = slot->hdr.len1;
    _eth_last_rx_tsc = slot->hdr.tstamp_put;
    frame = slot->frame;
    len = slot->hdr.len1 < RX_FRAME_ROOM ? slot->hdr.len1 : RX_FRAME_ROOM;
    const uint8_t* start = frame;
    if (!ring_frame_type(frame, len, type)) return nullptr;
    len -= unsigned(frame - start);   // a Token Ring route field was moved over
    _eth_capture_len = len;
  }
  if (_eth_capture_hook && !_eth_capture_hook(frame)) {
    _eth_free(frame);
    return nullptr;
  }
  if (_ip_recursion && is_ip_or_session(type)) {
    ++mac_counters.ip_recursions;
    _eth_free(frame);
    return nullptr;
  }
  const class_geometry& g = geometry(_pktdevclass);
  // A frame shorter than its class's link header carries no payload: the
  // payload pointer would lie past its end.
  if (len < g.payload) {
    _eth_free(frame);
    return nullptr;
  }
  _split_frame_in(frame, len);
  stats_count_recv(_eth_own_mac);
  uint8_t* payload = frame + g.payload;
  note_rx_frame(frame, len, g.payload);
  bool bcast = false;
  if (_pktdevclass == PDCLASS_ARCNET)
    bcast = frame[1] == 0;
  else if (g.dst >= 0)
    bcast = std::memcmp(frame + g.dst, _eth_broadcast_mac, 6) == 0;
  if (_pktdevclass != PDCLASS_ARCNET && type < 0x0600) {
    DBUG_RECV(nullptr, payload);
    _eth_free(frame);
    payload = nullptr;
  }
  if (type_ptr) *type_ptr = net16(type);
  if (broadcast_ptr) *broadcast_ptr = bcast ? 1 : 0;
  return payload;
}

int _eth_rx_waiting() {
  if (!_eth_opened) return 0;
  return _eth_frame_source_hook ? 1 : pkt_rx_waiting();
}

bounded_reader _eth_rx_payload() { return bounded_reader(_eth_rx.payload, _eth_rx.payload_len); }

void _eth_free(const void* payload) {
  __trace2com("_eth_free");
  if (_eth_frame_source_hook) return;
  if (payload)
    pkt_free_pkt(payload);
  else
    pkt_rx_flush();
}

int _eth_get_hwtype(uint8_t* hwtype, uint8_t* hwlen) {
  __trace2com("_eth_get_hwtype");
  uint8_t t, l;
  switch (_pktdevclass) {
    case PDCLASS_ETHER: t = 1; l = 6; break;
    case PDCLASS_TOKEN:
    case PDCLASS_TOKEN_ALT: t = 6; l = 6; break;
    case PDCLASS_ARCNET: t = 7; l = 1; break;
    case PDCLASS_AX25: t = 3; l = 7; break;
    case PDCLASS_FDDI: t = 10; l = 6; break;
    default: return 0;
  }
  if (hwtype) *hwtype = t;
  if (hwlen) *hwlen = l;
  return t;
}

int _eth_set_addr(const uint8_t mac[6]) {
  __trace2com("_eth_set_addr");
  if (_pkt_is_serial || _pktdevclass == PDCLASS_ARCNET) return 1;
  if (!pkt_set_addr(mac)) return 0;
  std::memcpy(_eth_own_mac, mac, 6);
  return 1;
}

int _eth_join_mcast_group(const void* group) {
  __trace2com("_eth_join_mcast_group");
  if (_pkt_current_rx_mode > RXMODE_MULTICAST1) return 1;
  if (_pkt_current_rx_mode < RXMODE_MULTICAST1 && !pkt_set_rcv_mode(RXMODE_MULTICAST1))
    return pkt_set_rcv_mode(RXMODE_PROMISCOUS);
  uint8_t list[128];
  int len = 120;
  if (!pkt_get_multicast_list(list, &len))
    return _pkt_last_error == NO_MULTICAST ? pkt_set_rcv_mode(RXMODE_MULTICAST2) : 0;
  const uint8_t* mac = group_mac(group);
  for (int i = 0; i + 6 <= len; i += 6)
    if (std::memcmp(list + i, mac, 6) == 0) return 1;
  std::memcpy(list + len, mac, 6);
  if (pkt_set_multicast_list(list, len + 6)) return 1;
  return mcast_fallback();
}

int _eth_leave_mcast_group(const void* group) {
  __trace2com("_eth_leave_mcast_group");
  if (_pkt_current_rx_mode >= RXMODE_MULTICAST2) return 1;
  uint8_t list[128];
  int len = 120;
  if (!pkt_get_multicast_list(list, &len)) return 0;
  const uint8_t* mac = group_mac(group);
  int found = -1;
  for (int i = 0; i + 6 <= len; i += 6)
    if (std::memcmp(list + i, mac, 6) == 0) found = i;
  if (found < 0) return 1;
  std::memmove(list + found, list + found + 6, size_t(len - found - 6));
  if (pkt_set_multicast_list(list, len - 6)) return 1;
  return mcast_fallback();
}

namespace {
// The link header in front of a packet. A packet of the frame received last
// has that frame's header, wherever in the frame it starts: an IPv4 datagram
// of a PPPoE session lies 22 bytes in, not the 14 the link's header takes.
uint8_t* header_of(const void* payload) {
  auto* p = const_cast<uint8_t*>(static_cast<const uint8_t*>(payload));
  auto at = reinterpret_cast<uintptr_t>(p), rx = reinterpret_cast<uintptr_t>(_eth_rx.frame);
  if (rx && at >= rx && at - rx < _eth_rx.len) return const_cast<uint8_t*>(_eth_rx.frame);
  return p - _pkt_link_hdr_len;
}
}  // namespace

void* _eth_mac_hdr(const void* payload) {
  __trace2com("_eth_mac_hdr");
  if (_pkt_is_serial) accessor_misuse("_eth_mac_hdr");
  return header_of(payload);
}


void* _eth_mac_dst(const void* payload) {
  __trace2com("_eth_mac_dst");
  uint8_t* h = header_of(payload);
  switch (_pktdevclass) {
    case PDCLASS_ETHER: return h;
    case PDCLASS_TOKEN:
    case PDCLASS_TOKEN_ALT: return h + 2;
    case PDCLASS_FDDI:
    case PDCLASS_ARCNET: return h + 1;
    default: accessor_misuse("_eth_mac_dst");
  }
}

void* _eth_mac_src(const void* payload) {
  __trace2com("_eth_mac_src");
  uint8_t* h = header_of(payload);
  switch (_pktdevclass) {
    case PDCLASS_ETHER: return h + 6;
    case PDCLASS_TOKEN:
    case PDCLASS_TOKEN_ALT: return h + 8;
    case PDCLASS_FDDI: return h + 7;
    case PDCLASS_ARCNET: return h;
    default: accessor_misuse("_eth_mac_src");
  }
}

uint16_t _eth_mac_typ(const void* payload) {
  __trace2com("_eth_mac_typ");
  uint8_t* h = header_of(payload);
  switch (_pktdevclass) {
    case PDCLASS_ETHER: return get_mem16(h + 12);
    case PDCLASS_TOKEN:
    case PDCLASS_TOKEN_ALT: return get_mem16(h + 20);
    case PDCLASS_FDDI: return get_mem16(h + 19);
    case PDCLASS_ARCNET: return h[2];
    default: accessor_misuse("_eth_mac_typ");
  }
}

void pcsed_reset() {
  _eth_opened = 0;
  std::memset(_eth_own_mac, 0, sizeof _eth_own_mac);
  std::memset(_eth_driver_mac, 0, sizeof _eth_driver_mac);
  std::memset(_eth_broadcast_mac, 0xFF, sizeof _eth_broadcast_mac);
  static const uint8_t loop[6] = {0xCF, 0, 0, 0, 0, 0};
  std::memcpy(_eth_loop_addr, loop, sizeof loop);
  _eth_hw_addr_len = 6;
  _eth_is_ndis3pkt = 0;
  _eth_is_swsvpkt = 0;
  std::memset(_eth_tx_frame, 0, sizeof _eth_tx_frame);
  _eth_last_type = 0;
  _eth_last_payload = nullptr;
  _eth_last_tx_len = 0;
  _eth_last_tx_tsc = 0;
  _eth_last_rx_len = 0;
  _eth_capture_len = 0;
  _eth_last_rx_tsc = 0;
  _ip_recursion = 0;
  link_mtu = 1500;
  mac_format_fn = eth_mac_format;
  mac_xmit_fn = eth_mac_xmit;
  _eth_frame_source_hook = nullptr;
  _eth_capture_hook = nullptr;
  _eth_frame_sink_hook = nullptr;
  _eth_loopback = nullptr;
  reset_record(_eth_rx);
  reset_record(_eth_tx);
}

}  // namespace kiwa

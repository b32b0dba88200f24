// Whole Ethernet frames, as a network may deliver them, through the started
// stack: the receive ring, tcp_tick and everything above it (ARP, IPv4 with
// options and fragments, ICMP with errors that quote our own datagrams, IGMP
// queries and reports for the groups joined, UDP to open sockets and to
// closed ports, TCP; the copies raw and packet sockets take). The stack runs
// on the wire with a fixed address, a known peer and a few sockets open, on
// a virtual clock.
//
// An input is a control byte, a clock byte, then frames, each a 16-bit
// length and its bytes (repeated to the length when the input holds fewer).
// A record of length 1 is not a frame but a step of the application (close,
// write, read, wait), so that the connections reach their later states; a
// name lookup as a step takes the frames after it as the name server's
// answers, delivered while the resolver waits.
// Control bits make the entry point repair what a mutation breaks: the IPv4
// header checksum, the transport checksums, the total length, and the
// numbers only the stack knows (TCP sequence and acknowledgement numbers,
// taken as offsets from where the connection stands, and the identifier of
// our last echo request). Hand-built frames seed the mutations through
// kiwa_fuzz_seed.
//
// The bytes behind the frame in the receive buffer are poisoned while the
// stack works on it, so a read past what the network delivered is an ASan
// report, not a quiet read of stale bytes. Whatever the stack sends in
// answer must be well formed, and the receive ring must stay intact.
//
// Two control bits turn the packet debugger on (KIWA_FUZZ_DEBUG=pcap or
// text turns it on for every input): its filter, counts and headings read
// every frame too, and a capture it wrote must read back record by record.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/kiwa_socket.h>
#include <tcp.h>

#include "bsd/ioctl.h"
#include "bsd/socket.h"
#include "core/bounded.h"
#include "core/hostid.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "dumps/pcdbug_dump.h"
#include "link/asmpkt.h"
#include "link/pcpkt.h"
#include "link/pcqueue.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/ip6_in.h"
#include "net/pcicmp.h"
#include "net/pcmulti.h"
#include "net/pcarp.h"
#include "services/pcbootp.h"
#include "services/pcrarp.h"
#include "net/pcping.h"
#include "resolver/udp_dom.h"
#include "transport/pcrecv.h"
#include "transport/pctcp.h"
#include "platform/backend_wire.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "common.h"
#include "support/arp_frames.h"
#include "support/ip4_frames.h"
#include "support/ip6_frames.h"
#include "support/tcp_frames.h"
#include "support/udp_frames.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIWA_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(KIWA_FUZZ_ASAN)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

using namespace kiwa;

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t OWN = 0x0A000002;       // 10.0.0.2
constexpr uint32_t PEER = 0x0A000001;      // 10.0.0.1, also the gateway
constexpr uint32_t STRANGER = 0x0A000007;  // 10.0.0.7, not in the ARP cache
constexpr uint32_t NS = 0x0A000035;        // 10.0.0.53, the name server
constexpr uint32_t ALL_HOSTS = 0xE0000001; // joined at start-up
constexpr uint32_t GROUP = 0xEF010203;     // 239.1.2.3, joined too
const uint8_t PEER_MAC[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t NS_MAC[6] = {0x02, 0, 0, 0, 0, 0x35};
const uint8_t STRANGER_MAC[6] = {0x02, 0, 0, 0, 0, 0x07};
const uint8_t BCAST_MAC[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The sockets each input starts with.
constexpr uint16_t UDP_CONN_PORT = 4000;    // connected to PEER:7000
constexpr uint16_t UDP_PEER_PORT = 7000;
constexpr uint16_t UDP_FIRST_PORT = 5000;   // bound to the first sender
constexpr uint16_t UDP_ANY_PORT = 6000;     // takes datagrams from anyone
constexpr uint16_t UDP_UPCALL_PORT = 7001;  // anyone, through a data upcall
constexpr uint16_t UDP_SLOTS_PORT = 7002;   // anyone, into a user-buffer area of three slots
constexpr uint16_t TCP_LISTEN_PORT = 80;
constexpr uint16_t TCP_LISTEN6_PORT = 81;   // a listener marked IPv6, as the BSD layer marks its own
constexpr uint16_t TCP_CONN_PORT = 4001;    // active open to PEER:8080
constexpr uint16_t TCP_PEER_PORT = 8080;
constexpr uint16_t CLOSED_PORT = 9999;

enum control : uint8_t {
  FIX_IP_SUM = 0x01,
  FIX_L4_SUM = 0x02,
  FIX_LENGTH = 0x04,
  FIX_NUMBERS = 0x08,
  VERBOSE = 0x10,   // the diagnostics' paths run too
  DEBUGGER = 0x20,  // the packet debugger writes a capture ...
  DEBUG_TEXT = 0x40,   // ... or, with this bit, a text file
};
constexpr uint8_t FIX_ALL = FIX_IP_SUM | FIX_L4_SUM | FIX_LENGTH | FIX_NUMBERS;
const unsigned clock_steps_ms[8] = {0, 1, 20, 60, 500, 1100, 10000, 70000};

_udp_Socket udp_conn, udp_first, udp_any, udp_upcall, udp_slots;
// Three slots and a tail that must stay untouched.
constexpr size_t SLOTS_AREA = 3 * sizeof(recv_slot) + 100;
uint8_t slots_area[SLOTS_AREA];
_tcp_Socket tcp_passive, tcp_active, tcp_passive6;
uint16_t last_echo_id;
bool have_echo_id;

// The lookup in progress: our last query, and the answers still to come.
struct dns_state {
  bool asked = false;
  uint16_t port = 0, id = 0;
  std::vector<bytes> answers;
  size_t next = 0;
  uint8_t ctl = 0;
  bool rarp = false;   // the answers go to a RARP wait, which asks nothing first
} dns;

volatile uint32_t sink;

int quiet(const char* fmt, ...) {
  // Formatted for real, so that a bad argument is still noticed.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return n;
}
void no_char(int) {}

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz_frames: %s\n", what);
  std::abort();
}

// Touches every byte the stack hands up, so that bytes it claims but does
// not have are caught.
int read_all(sock_header*, const uint8_t* data, int len, const void*, const void*) {
  uint32_t sum = 0;
  for (int i = 0; i < len; ++i) sum += data[i];
  sink = sum;
  return len;
}

// --- Keeping the tail of the receive buffer poisoned -------------------------

uint8_t* poisoned_at;
size_t poisoned_len;

void unpoison() {
  if (poisoned_at) UNPOISON(poisoned_at, poisoned_len);
  poisoned_at = nullptr;
}

// A second frame taken in the same pass is copied over the poisoned bytes, so
// only a lone frame is guarded; frames from a loopback source have their
// answers looped back into the ring during the pass.
int guard_frame(const uint8_t* frame) {
  unpoison();
  uint8_t* buf = pkt_rx_buf.frame;
  if (frame != buf || pkt_rx_queued() != 0 || emu::wire_pending() != 0) return 1;
  size_t len = _eth_last_rx_len < RX_FRAME_ROOM ? _eth_last_rx_len : RX_FRAME_ROOM;
  const size_t ip = _pkt_link_hdr_len;
  if (len > ip + 12 && (buf[ip] >> 4) == 4 && buf[ip + 12] == 127) return 1;
  poisoned_at = buf + len;
  poisoned_len = RX_FRAME_ROOM - len;
  POISON(poisoned_at, poisoned_len);
  return 1;
}

// One pass of the stack; the frame it took is done with afterwards.
void tick() {
  tcp_tick(nullptr);
  unpoison();
}

// --- Start-up ----------------------------------------------------------------

bool deliver_answer();

// Waits of the stack pass time; a waiting resolver gets its answers here,
// one a pass, and only while no frame is being worked on.
void on_yield(void*) {
  if (tcp_tick_depth == 0 && dns.next < dns.answers.size() && deliver_answer()) return;
  emu::clock_advance_ms(dns.answers.empty() ? 5 : 100);
}

// The configuration every input's start-up reads, handed to the stack's
// reader pair by pair: a file would cost a directory search per input.
const char* const config_pairs[][2] = {
    {"MY_IP", "10.0.0.2"},         {"NETMASK", "255.255.255.0"},
    {"GATEWAY", "10.0.0.1"},       {"GATEWAY", "10.0.0.3, 192.168.0.0, 255.255.0.0"},
    {"ICMP_MASK_REQ", "1"},        {"TCP.OPT.TS", "1"},
    {"TCP.OPT.SACK", "1"},         {"TCP.OPT.WSCALE", "1"},
    {"NAMESERVER", "10.0.0.53"},   {"DOMAIN.TIMEOUT", "4"},
};

// Where the debugger writes, made once for the whole run and removed at its
// end.
struct debug_dir {
  std::string dir, file;
  debug_dir() {
    char tmpl[] = "/tmp/kiwa-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) fault("no temporary directory");
    dir = tmpl;
    file = dir + "/debug.out";
  }
  ~debug_dir() {
    std::remove(file.c_str());
    rmdir(dir.c_str());
  }
};
const debug_dir& debug_output() {
  static const debug_dir d;
  return d;
}

// 0 without the debugger, 1 a capture, 2 a text file.
int debugger_kind(uint8_t ctl) {
  static const char* forced = std::getenv("KIWA_FUZZ_DEBUG");
  if (forced) return !std::strcmp(forced, "text") ? 2 : 1;
  if (!(ctl & DEBUGGER)) return 0;
  return (ctl & DEBUG_TEXT) ? 2 : 1;
}

// A capture reads back as readers read it: the header, then records whose
// lengths agree with each other, the snapshot length and what follows.
void check_capture(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) fault("the capture is missing");
  uint32_t h[6];
  if (std::fread(h, 4, 6, f) != 6 || h[0] != 0xA1B2C3D4 || h[1] != 0x00040002)
    fault("the capture has no header");
  uint32_t r[4];
  uint8_t frame[ETH_MAX_FRAME];
  while (size_t n = std::fread(r, 4, 4, f)) {
    if (n != 4) fault("a capture record's header is cut");
    if (r[2] != r[3] || r[2] > h[4] || r[2] > ETH_MAX_FRAME || r[1] >= 1000000)
      fault("a capture record has bad lengths");
    if (std::fread(frame, 1, r[2], f) != r[2]) fault("a capture record is cut");
  }
  std::fclose(f);
}

int debug_kind_now;   // the debugger's output of the input being run

int read_config(int, const config_table_entry* table) {
  for (const auto& pair : config_pairs) cfg_inject_pair(table, pair[0], pair[1]);
  if (debug_kind_now) {
    cfg_inject_pair(table, "DEBUG.FILE", debug_output().file.c_str());
    cfg_inject_pair(table, "DEBUG.PCAP", debug_kind_now == 1 ? "1" : "0");
  }
  return 1;
}

// Every input starts the stack afresh, as a program would.
// BSD raw sockets of every protocol and of UDP, and a packet socket, take
// a copy of what arrives; the packet socket's capture hands each frame on
// to the guard before it. Read now and then, so that chains and the ring
// both fill and empty.
int bsd_fds[3] = {-1, -1, -1};

void open_bsd_sockets() {
  // A serial link's driver takes no receive mode, which a packet socket
  // asks for once: made here as if it had been asked before.
  if (_pkt_is_serial) sock_promisc_requested = 1;
  bsd_fds[0] = kiwa::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  bsd_fds[1] = kiwa::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  bsd_fds[2] = kiwa::socket(AF_PACKET, SOCK_PACKET, 0);
  for (int fd : bsd_fds) {
    if (fd < 0) fault("no BSD socket");
    uint32_t on = 1;
    if (ioctlsocket(fd, FIONBIO, &on) != 0) fault("FIONBIO refused");
  }
}

void read_bsd_sockets() {
  static uint8_t buf[70000];
  for (int fd : bsd_fds) {
    int n = kiwa::recv(fd, buf, sizeof buf, 0);
    if (n > int(sizeof buf) || (n < 0 && stack_errno != E_WOULDBLOCK)) fault("a BSD receive failed");
  }
}

void close_bsd_sockets() {
  for (int& fd : bsd_fds) {
    if (fd >= 0 && close_socket(fd) != 0) fault("a BSD socket did not close");
    fd = -1;
  }
}

void start_stack(uint8_t ctl = 0) {
  kiwa_fuzz::fresh_stack();
  print_hook = quiet;
  char_out_hook = no_char;
  setenv("KIWA32-NOEXC", "1", 1);   // faults go to the sanitizers, not the stack's handler
  no_config_file = 1;
  set_config_reader(read_config);
  debug_kind_now = debugger_kind(ctl);
  if (debug_kind_now) {
    // A fresh file rather than one truncated: the file system writes a
    // truncated file out at its close, which would cost each input a wait.
    std::remove(debug_output().file.c_str());
    dbug_init();
  }
  udp_conn = udp_first = udp_any = udp_upcall = udp_slots = {};
  tcp_passive = tcp_active = tcp_passive6 = {};
  last_echo_id = 0;
  have_echo_id = false;
  poisoned_at = nullptr;
  emu::clock_use_virtual(true);
  emu::set_yield_hook(on_yield, nullptr);
  _mcast_enabled = 1;
  if (sock_init(sizeof(_tcp_Socket), sizeof(_udp_Socket)) != 0) fault("the stack did not start");
  if (my_ip_addr != OWN) fault("the configuration was not read");
  _ip6_init_link_local();
  _eth_capture_hook = guard_frame;
  open_bsd_sockets();
}

void reset_state(uint8_t ctl) {
  debug_level = (ctl & VERBOSE) ? 3 : 0;
  _arp_add_cache(PEER, PEER_MAC, 0);
  _arp_add_cache(NS, NS_MAC, 0);
  _mcast_join_group(GROUP);
  udp_open(&udp_conn, UDP_CONN_PORT, PEER, UDP_PEER_PORT, nullptr);
  udp_listen(&udp_first, UDP_FIRST_PORT, 0, 0, nullptr);
  udp_listen(&udp_any, UDP_ANY_PORT, 0xFFFFFFFF, 0, nullptr);
  udp_listen(&udp_upcall, UDP_UPCALL_PORT, 0xFFFFFFFF, 0, read_all);
  udp_listen(&udp_slots, UDP_SLOTS_PORT, 0xFFFFFFFF, 0, nullptr);
  if (sock_recv_init(&udp_slots, slots_area, SLOTS_AREA) != 0) fault("no user-buffer area");
  sock_abort(&tcp_passive);
  sock_abort(&tcp_active);
  sock_abort(&tcp_passive6);
  tcp_listen(&tcp_passive, TCP_LISTEN_PORT, 0, 0, nullptr, 0);
  tcp_listen(&tcp_passive6, TCP_LISTEN6_PORT, 0, 0, nullptr, 0);
  tcp_passive6.is_ip6 = 1;
  tcp_open(&tcp_active, TCP_CONN_PORT, PEER, TCP_PEER_PORT, nullptr);
  // An echo request of ours, so that replies to it are taken in.
  _ping(PEER, 1, nullptr, 8);
  icmp_send_mask_req();
  emu::clock_advance_ms(20);   // the SYN goes out on the next timer pass
  tick();
}

// --- What the stack sent ------------------------------------------------------

// KIWA_FUZZ_TRACE=1 lists the frames of a replayed input: length, type and
// the first bytes after it.
void trace(const char* dir, const bytes& f) {
  static const bool on = std::getenv("KIWA_FUZZ_TRACE") != nullptr;
  if (!on) return;
  std::fprintf(stderr, "%s %4zu:", dir, f.size());
  for (size_t i = 0; i < f.size() && i < 62; ++i) std::fprintf(stderr, " %02x", f[i]);
  std::fprintf(stderr, "\n");
}

// The sum over the IPv4 pseudo header of the datagram at ip and its
// transport message of len bytes: 0xFFFF when the message's checksum holds.
uint16_t transport_sum(const uint8_t* ip, uint8_t proto, const uint8_t* msg, unsigned len) {
  return kiwa_test::pseudo_sum(get_be32(ip + 12), get_be32(ip + 16), proto, msg, len);
}

[[noreturn]] void bad_frame(const char* what, const bytes& f) {
  std::fprintf(stderr, "fuzz_frames: frame of %zu bytes:", f.size());
  for (size_t i = 0; i < f.size() && i < 128; ++i) std::fprintf(stderr, " %02x", f[i]);
  std::fprintf(stderr, "\n");
  fault(what);
}

// Where the IPv4 header of a frame the stack sent begins, by link class; 0
// for frames of other protocols.
size_t sent_ip_offset(const bytes& f) {
  bounded_reader r(f.data(), f.size());
  switch (_pktdevclass) {
    case PDCLASS_ETHER: return r.be16(12) == 0x0800 ? 14 : 0;
    case PDCLASS_TOKEN:
    case PDCLASS_TOKEN_ALT: return r.be16(20) == 0x0800 ? 22 : 0;
    case PDCLASS_FDDI: return r.be16(19) == 0x0800 ? 21 : 0;
    case PDCLASS_ARCNET: return r.u8(2) == 0xD4 || r.u8(2) == 0xF0 ? 6 : 0;
    default: return SIZE_MAX;   // serial: the frame is the datagram
  }
}

// An IPv6 packet the stack sent: version 6, its payload within the frame,
// ICMPv6, TCP and UDP summed right, no reset to a group.
void check_sent6(bounded_reader ip, const bytes& f) {
  if (!ip.has(40) || (ip.u8(0) >> 4) != 6) bad_frame("sent a bad IPv6 header", f);
  unsigned len = ip.be16(4);
  if (!ip.has(40 + len)) bad_frame("sent an IPv6 payload length beyond the frame", f);
  const uint8_t next = ip.u8(6);
  if ((next == 58 || next == 6 || next == 17) &&
      kiwa_test::pseudo6_sum(ip.data() + 8, ip.data() + 24, next, ip.data() + 40, len) != 0xFFFF)
    bad_frame(next == 58 ? "sent a bad ICMPv6 checksum"
              : next == 6 ? "sent a bad TCP checksum over IPv6" : "sent a bad UDP checksum over IPv6", f);
  if (next == 6 && len >= 14 && (ip.u8(40 + 13) & 0x04) && ip.u8(24) == 0xFF)
    bad_frame("sent a reset to a group", f);
}

void check_sent() {
  bytes f;
  while (emu::wire_take_sent(&f)) {
    trace("sent", f);
    if (_pktdevclass == PDCLASS_ETHER && f.size() >= 14 && f[12] == 0x86 && f[13] == 0xDD) {
      check_sent6(bounded_reader(f.data() + 14, f.size() - 14), f);
      continue;
    }
    if (_pkt_is_serial && !f.empty() && (f[0] >> 4) == 6) {
      check_sent6(bounded_reader(f.data(), f.size()), f);
      continue;
    }
    if (f.size() > (_pktdevclass == PDCLASS_ETHER ? 1514 : ETH_MAX_FRAME))
      bad_frame("sent a frame longer than its link carries", f);
    size_t at = sent_ip_offset(f);
    if (at == 0) continue;
    if (at == SIZE_MAX) at = 0;
    if (f.size() < at) bad_frame("sent a frame shorter than its link header", f);
    bounded_reader ip(f.data() + at, f.size() - at);
    if (!ip.has(20)) bad_frame("sent an IPv4 frame too short for its header", f);
    unsigned hlen = (ip.u8(0) & 0x0Fu) * 4u;
    unsigned total = ip.be16(2);
    if ((ip.u8(0) >> 4) != 4 || hlen < 20 || !ip.has(hlen)) bad_frame("sent a bad IPv4 header", f);
    if (total < hlen || !ip.has(total)) bad_frame("sent a total length beyond its frame", f);
    if (inet_checksum(ip.data(), hlen) != 0xFFFF) bad_frame("sent a bad header checksum", f);
    bool whole = (ip.be16(6) & 0x3FFF) == 0;
    if (ip.u8(9) == 1 && whole && inet_checksum(ip.data() + hlen, total - hlen) != 0xFFFF)
      bad_frame("sent a bad ICMP checksum", f);
    const uint8_t proto = ip.u8(9);
    // Errors and resets answer one host (RFC 1122, 3.2.2 and 4.2.2.12).
    const uint32_t to = ip.be32(16);
    const bool many = to == 0 || to == 0xFFFFFFFF || to == 0x0A0000FF || (to >> 28) == 0xE;
    const bool error = proto == 1 && total - hlen >= 1 &&
                       (ip.u8(hlen) == 3 || ip.u8(hlen) == 11 || ip.u8(hlen) == 12);
    const bool reset = proto == 6 && total - hlen >= 14 && (ip.u8(hlen + 13) & 0x04);
    if (many && (error || reset)) bad_frame("sent an error or reset to a broadcast address", f);
    if (whole && (proto == 6 || proto == 17) && total - hlen >= 8 &&
        !(proto == 17 && ip.mem16(hlen + 6) == 0)) {
      uint16_t sum = transport_sum(ip.data(), proto, ip.data() + hlen, total - hlen);
      if (sum != 0xFFFF) bad_frame(proto == 6 ? "sent a bad TCP checksum" : "sent a bad UDP checksum", f);
    }
    if (ip.u8(9) == 1 && whole && total - hlen >= 8 && ip.u8(hlen) == 8) {
      last_echo_id = ip.mem16(hlen + 4);
      have_echo_id = true;
    }
    if (ip.u8(9) == 17 && whole && total - hlen >= 10 && ip.be16(hlen + 2) == 53) {
      dns.port = ip.be16(hlen);
      dns.id = ip.be16(hlen + 8);
      dns.asked = true;
    }
  }
}

// The user-buffer area holds only whole slots, each free or holding a
// datagram of a length a slot can take; nothing behind them is touched.
void check_slots() {
  const auto* h = reinterpret_cast<const recv_header*>(udp_slots.rx_data);
  if (h->magic != RECV_MODE_MAGIC || h->area != slots_area || h->slots != 3) fault("the mode header changed");
  const auto* slot = reinterpret_cast<const recv_slot*>(slots_area);
  for (unsigned i = 0; i < 3; ++i) {
    if (slot[i].magic == RECV_SLOT_FREE) continue;
    if (slot[i].magic != RECV_MODE_MAGIC) fault("a slot's magic changed");
    if (slot[i].length == 0 || slot[i].length < -1 || slot[i].length > int(RECV_SLOT_DATA))
      fault("a slot holds a length it cannot");
  }
  for (size_t i = 3 * sizeof(recv_slot); i < SLOTS_AREA; ++i)
    if (slots_area[i]) fault("the area was written past its slots");
}

void check_ring() {
  if (!_pkt_inf) fault("the link is gone");
  uint32_t hdr = uint32_t(rm_base) + PKT_INFO_OFS + PKTQ_FAR_HEADER_OFS;
  if (emu::peekw(hdr) >= RX_SLOTS || emu::peekw(hdr + 2) >= RX_SLOTS ||
      !pktq_far_check(&_pkt_inf->ring))
    fault("the receive ring is damaged");
}

// --- Repairs -----------------------------------------------------------------

void store_sum(uint8_t* at, uint16_t complement) { put_mem16(at, complement); }

_tcp_Socket* tcp_by_port(uint16_t port) {
  if (port == TCP_LISTEN_PORT && tcp_passive.proto_kind == PROTO_KIND_TCP) return &tcp_passive;
  if (port == TCP_CONN_PORT && tcp_active.proto_kind == PROTO_KIND_TCP) return &tcp_active;
  if (port == TCP_LISTEN6_PORT && tcp_passive6.proto_kind == PROTO_KIND_TCP) return &tcp_passive6;
  return nullptr;
}

// Sequence numbers of the seeds count from here; a mutation of the field
// then lands near the connection's window rather than anywhere.
constexpr uint32_t SEQ_BASE = 0x10000000;

void fix_tcp_numbers(uint8_t* tcp) {
  _tcp_Socket* s = tcp_by_port(get_be16(tcp + 2));
  if (!s) return;
  if (s->state >= SYNREC) put_be32(tcp + 4, s->rcv_nxt + (get_be32(tcp + 4) - SEQ_BASE));
  uint32_t next = s->snd_una + uint32_t(s->state <= SYNREC ? 1 : s->unacked);
  put_be32(tcp + 8, next + get_be32(tcp + 8));
}

// The quoted segment of an ICMP error about our active connection carries a
// sequence number in flight.
void fix_quoted_numbers(uint8_t* icmp, unsigned len) {
  if (len < 8 + 20 + 8) return;
  const uint8_t* inner = icmp + 8;
  unsigned ihl = (inner[0] & 0x0Fu) * 4u;
  if (inner[9] != 6 || ihl < 20 || len < 8 + ihl + 8) return;
  uint8_t* tcp = icmp + 8 + ihl;
  if (get_be16(tcp) == TCP_CONN_PORT && tcp_active.proto_kind == PROTO_KIND_TCP)
    put_be32(tcp + 4, tcp_active.snd_una);
}

// An IPv6 packet: its payload length, and the numbers and checksum of the
// upper layer behind the extension headers the stack walks.
void repair6(bytes& fr, uint8_t ctl) {
  if (fr.size() < 14 + 40) return;
  uint8_t* ip = fr.data() + 14;
  size_t room = fr.size() - 14 - 40;
  if (ctl & FIX_LENGTH) put_be16(ip + 4, uint16_t(room > 0xFFFF ? 0xFFFF : room));
  size_t end = 40 + get_be16(ip + 4);
  if (end > 40 + room) return;
  uint8_t next = ip[6];
  size_t at = 40;
  while (next == 0 || next == 43 || next == 60) {
    if (at + 2 > end) return;
    next = ip[at];
    at += (size_t(ip[at + 1]) + 1) * 8;
  }
  if (at > end) return;
  uint8_t* l4 = ip + at;
  const size_t len = end - at;
  if ((ctl & FIX_NUMBERS) && next == 6 && len >= 20) fix_tcp_numbers(l4);
  if (!(ctl & FIX_L4_SUM)) return;
  size_t sum_at = next == 6 ? 16 : next == 17 ? 6 : next == 58 ? 2 : 0;
  if (sum_at == 0 || len < sum_at + 2) return;
  put_be16(l4 + sum_at, 0);
  put_be16(l4 + sum_at, uint16_t(~kiwa_test::pseudo6_sum(ip + 8, ip + 24, next, l4, len)));
}

void repair(bytes& fr, uint8_t ctl) {
  if (fr.size() >= 14 && fr[12] == 0x86 && fr[13] == 0xDD) repair6(fr, ctl);
  if (fr.size() < 14 + 20 || fr[12] != 0x08 || fr[13] != 0x00) return;
  uint8_t* ip = fr.data() + 14;
  size_t room = fr.size() - 14;
  unsigned hlen = (ip[0] & 0x0Fu) * 4u;
  if (hlen < 20 || hlen > room) return;
  if (ctl & FIX_LENGTH) put_be16(ip + 2, uint16_t(room > 0xFFFF ? 0xFFFF : room));
  unsigned total = get_be16(ip + 2);
  if (total > room) total = unsigned(room);
  bool first = (get_be16(ip + 6) & 0x1FFF) == 0;
  bool whole = first && !(ip[6] & 0x20);
  uint8_t* l4 = ip + hlen;
  unsigned l4len = total > hlen ? total - hlen : 0;
  if ((ctl & FIX_NUMBERS) && first) {
    if (ip[9] == 6 && l4len >= 20) fix_tcp_numbers(l4);
    if (ip[9] == 17 && l4len >= 10 && get_be16(l4) == 53 && dns.asked) {
      put_be16(l4 + 2, dns.port);
      put_be16(l4 + 8, dns.id);
    }
    if (ip[9] == 1 && l4len >= 8 && l4[0] == 0 && have_echo_id) put_mem16(l4 + 4, last_echo_id);
    if (ip[9] == 1 && l4len >= 8 && l4[0] == 18) {
      put_mem16(l4 + 4, mask_req_id);
      put_mem16(l4 + 6, uint16_t(mask_req_seq - 1));
    }
    if (ip[9] == 1 && l4len >= 8 && l4[0] != 0 && l4[0] != 8) fix_quoted_numbers(l4, l4len);
  }
  if ((ctl & FIX_L4_SUM) && whole) {
    if (ip[9] == 1 && l4len >= 8) {
      store_sum(l4 + 2, 0);
      store_sum(l4 + 2, uint16_t(~inet_checksum(l4, l4len)));
    } else if (ip[9] == 17 && l4len >= 8) {
      unsigned ulen = get_be16(l4 + 4);
      if (ulen >= 8 && ulen <= l4len && get_mem16(l4 + 6) != 0) {
        store_sum(l4 + 6, 0);
        uint16_t s = transport_sum(ip, 17, l4, ulen);
        store_sum(l4 + 6, uint16_t(~s));
      }
    } else if (ip[9] == 6 && l4len >= 20) {
      store_sum(l4 + 16, 0);
      uint16_t s = transport_sum(ip, 6, l4, l4len);
      store_sum(l4 + 16, uint16_t(~s));
    }
  }
  if (ctl & FIX_IP_SUM) {
    store_sum(ip + 10, 0);
    store_sum(ip + 10, uint16_t(~inet_checksum(ip, hlen)));
  }
}

// --- Other link classes -------------------------------------------------------

// The inputs are Ethernet frames; on a driver of another class (chosen with
// KIWA_PKTDRV_CLASS) the same addresses, type and payload go out in that
// class's framing, and ARP packets name the class's hardware.
bytes arp_for_class(const bytes& a) {
  uint8_t hw_type = 0, hw_len = 0;
  if (a.size() < 28 || !_eth_get_hwtype(&hw_type, &hw_len)) return a;
  bytes out{0, hw_type, a[2], a[3], hw_len, a[5], a[6], a[7]};
  out.insert(out.end(), a.begin() + 8, a.begin() + 8 + hw_len);
  out.insert(out.end(), a.begin() + 14, a.begin() + 18);
  out.insert(out.end(), a.begin() + 18, a.begin() + 18 + hw_len);
  out.insert(out.end(), a.begin() + 24, a.end());
  return out;
}

bytes in_link_framing(const bytes& eth) {
  if (_pktdevclass == PDCLASS_ETHER || eth.size() < 14) return eth;
  const uint8_t* dst = eth.data();
  const uint8_t* src = eth.data() + 6;
  const uint16_t type = get_be16(eth.data() + 12);
  bytes body(eth.begin() + 14, eth.end());
  if (type == 0x0806) body = arp_for_class(body);
  static const uint8_t snap[6] = {0xAA, 0xAA, 0x03, 0, 0, 0};
  // Token Ring (access and frame control) and FDDI (frame control): the
  // addresses, then an 802.2 SNAP header carrying the type.
  auto snap_framed = [&](std::initializer_list<uint8_t> control) {
    bytes h(control);
    h.insert(h.end(), dst, dst + 6);
    h.insert(h.end(), src, src + 6);
    h.insert(h.end(), snap, snap + 6);
    h.push_back(uint8_t(type >> 8));
    h.push_back(uint8_t(type));
    return h;
  };
  bytes f;
  switch (_pktdevclass) {
    case PDCLASS_TOKEN:
    case PDCLASS_TOKEN_ALT: f = snap_framed({0x10, 0x40}); break;
    case PDCLASS_FDDI: f = snap_framed({0x50}); break;
    case PDCLASS_ARCNET: {
      bool bcast = std::memcmp(dst, BCAST_MAC, 6) == 0;
      uint8_t id = type == 0x0800 ? 0xD4 : type == 0x0806 ? 0xD5 : uint8_t(type >> 8);
      f = {src[5], uint8_t(bcast ? 0 : dst[0]), id, 0, 0, 0};
      break;
    }
    default:
      break;   // serial links carry the datagram alone
  }
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// --- Steps of the application ------------------------------------------------

const uint8_t payload[1400] = {'k', 'i', 'w', 'a'};

// Steps 8 and 9 (modulo 10): the address of a dotted name, or of one label
// (the suffix rounds), or its IPv6 address.
// A RARP wait takes every frame itself; the fixed address is the host's
// again afterwards.
void rarp_wait() {
  uint32_t own = my_ip_addr;
  dns.rarp = true;
  rarp_timeout = 2;
  my_ip_addr = 0;
  if (rarp_configure() && !bootp_address_usable(my_ip_addr)) fault("RARP took an unusable address");
  my_ip_addr = own;
  dns.rarp = false;
}

void look_up(uint8_t what) {
  uint8_t addr6[16];
  if (what >= 200 && what % 10 == 8)
    rarp_wait();
  else if (what % 10 == 9)
    resolve_ip6("www.example", addr6);
  else
    resolve((what / 10) % 2 ? "www" : "www.example");
  // Answers the lookup no longer waited for arrive now, one a pass.
  while (emu::wire_pending() != 0 || pkt_rx_queued() != 0) {
    tick();
  }
  if (std::strlen(resolve_cname) > RESOLVE_CNAME_MAX) fault("the canonical name overran");
}

void app_step(uint8_t what) {
  uint8_t buf[2048];
  switch (what % 10) {
    case 0: sock_close(&tcp_active); break;
    case 1:
      sock_close(&tcp_passive);
      sock_close(&tcp_passive6);
      break;
    case 2: sock_fastwrite(&tcp_active, payload, 100); break;
    case 3:
      sock_fastwrite(&tcp_passive, payload, sizeof payload);
      sock_fastwrite(&tcp_passive6, payload, sizeof payload);
      break;
    case 4: {
      for (sock_header* t : {static_cast<sock_header*>(&tcp_active), static_cast<sock_header*>(&tcp_passive),
                             static_cast<sock_header*>(&tcp_passive6)})
        if (t->proto_kind == PROTO_KIND_TCP) sock_fastread(t, buf, sizeof buf);
      uint32_t from = 0;
      uint16_t port = 0;
      sock_recv_from(&udp_slots, &from, &port, buf, what < 128 ? sizeof buf : 8, what & 0x40);
      break;
    }
    case 5:
      if (udp_conn.proto_kind == PROTO_KIND_UDP) sock_write(&udp_conn, payload, 64);
      break;
    case 6: sock_keepalive(&tcp_active); break;
    case 7: emu::clock_advance_ms(what < 128 ? 1000 : 30000); break;
    default: look_up(what); break;
  }
  tick();
  check_sent();
}

// --- One input -----------------------------------------------------------------

void put_on_wire(bytes& fr, uint8_t ctl) {
  repair(fr, ctl);
  fr = in_link_framing(fr);
  trace("recv", fr);
  emu::wire_inject(fr.data(), fr.size());
}

// False until the query (with its port and identifier) has gone out.
bool deliver_answer() {
  check_sent();
  if (!dns.asked && !dns.rarp) return false;
  unpoison();
  put_on_wire(dns.answers[dns.next++], dns.ctl);
  return true;
}

void deliver(bytes& fr, uint8_t ctl, unsigned step_ms) {
  put_on_wire(fr, ctl);
  emu::interrupt_point();
  tick();
  if (fr.size() & 1) read_bsd_sockets();
  check_sent();
  check_ring();
  check_slots();
  if (step_ms) {
    emu::clock_advance_ms(step_ms);
    tick();
    check_sent();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t ctl = data[0];
  start_stack(ctl);
  const unsigned step_ms = clock_steps_ms[data[1] & 7];
  reset_state(ctl);
  check_sent();
  std::vector<bytes> records;
  for (size_t at = 2; records.size() < 8 && at + 2 <= size;) {
    size_t len = size_t(data[at] << 8 | data[at + 1]);
    at += 2;
    size_t have = size - at < len ? size - at : len;
    records.push_back(kiwa_fuzz::repeated(data + at, have, len));
    at += have;
  }
  dns = {};
  for (size_t i = 0; i < records.size(); ++i) {
    bytes& fr = records[i];
    if (fr.size() != 1) {
      deliver(fr, ctl, step_ms);
    } else if (fr[0] % 10 < 8) {
      app_step(fr[0]);
    } else {
      // The rest of the input answers the lookup.
      for (size_t j = i + 1; j < records.size(); ++j)
        if (records[j].size() != 1) dns.answers.push_back(records[j]);
      dns.ctl = ctl;
      app_step(fr[0]);
      break;
    }
  }
  dns = {};
  // The report at exit runs as at the program's end; then the file is read.
  if (int kind = debugger_kind(ctl)) {
    dbug_exit();
    if (kind == 1) check_capture(debug_output().file);
  }
  close_bsd_sockets();
  print_hook = quiet;
  char_out_hook = no_char;
  return 0;
}

// --- Hand-built frames ---------------------------------------------------------

namespace {

void be16_to(bytes& b, uint16_t v) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); }
void append(bytes& b, const bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The frames are built as the unit tests build theirs (kiwa_test); the
// entry point's repairs put in what only the stack knows.
using kiwa_test::eth_frame;
bytes eth(const uint8_t* dst, const uint8_t* src, uint16_t type, const bytes& payload) {
  return eth_frame(dst, src, type, payload);
}
bytes to_us(uint16_t type, const bytes& payload) { return eth(_eth_own_mac, PEER_MAC, type, payload); }

bytes ipv4(uint32_t src, uint32_t dst, uint8_t proto, const bytes& payload,
           const bytes& options = {}, uint16_t frag = 0) {
  kiwa_test::ip4_fields f;
  f.src = src;
  f.dst = dst;
  f.proto = proto;
  f.frag = frag;
  f.options = options;
  return kiwa_test::ip4_datagram(f, payload);
}

// An IGMP message of len bytes (a version 3 query is 12 and more), its sum
// over all of them.
bytes igmp(uint8_t vt, uint8_t code, uint32_t group, unsigned len = 8) {
  bytes m{vt, code, 0, 0};
  be16_to(m, uint16_t(group >> 16));
  be16_to(m, uint16_t(group));
  m.resize(len < 8 ? 8 : len, 0);
  if (len >= 12) m[8] = 2, m[9] = 125;
  uint16_t sum = uint16_t(~kiwa::inet_checksum(m.data(), unsigned(m.size())));
  std::memcpy(&m[2], &sum, 2);
  m.resize(len);
  return m;
}
// To a group, as its members receive it: the router-alert option of
// version 2 and 3 queriers when asked.
bytes to_group(uint32_t group, uint32_t src, const bytes& msg, bool alert = false,
               int total_delta = 0) {
  uint8_t mac[6] = {0x01, 0x00, 0x5E, uint8_t(group >> 16 & 0x7F), uint8_t(group >> 8),
                    uint8_t(group)};
  bytes d = ipv4(src, group, 2, msg, alert ? bytes{148, 4, 0, 0} : bytes{});
  if (total_delta) {
    kiwa_test::put_total_length(d, uint16_t(d.size() + total_delta));
    kiwa_test::ip4_fix_checksum(d);
  }
  return eth(mac, PEER_MAC, 0x0800, d);
}

bytes icmp(uint8_t type, uint8_t code, uint32_t rest, const bytes& data = {}) {
  bytes r;
  be16_to(r, uint16_t(rest >> 16));
  be16_to(r, uint16_t(rest));
  append(r, data);
  return kiwa_test::icmp_message(type, code, r);
}
// The transport messages are checksummed for our address and the peer's;
// the repairs make the sums right for whoever the frame names.
bytes udp(uint16_t sport, uint16_t dport, const bytes& data) {
  return kiwa_test::udp_message({PEER, OWN, sport, dport}, data);
}
bytes tcp(uint16_t sport, uint16_t dport, uint8_t flags, const bytes& options = {},
          const bytes& data = {}) {
  kiwa_test::tcp_fields t;
  t.src = PEER;
  t.dst = OWN;
  t.sport = sport;
  t.dport = dport;
  t.seq = SEQ_BASE;
  t.flags = flags;
  t.options = options;
  return kiwa_test::tcp_segment(t, data);
}
bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }
bytes with_seq(bytes t, uint32_t offset) {
  put_be32(t.data() + 4, SEQ_BASE + offset);
  return t;
}
const bytes step(uint8_t what) { return {what}; }

// The datagrams of ours that errors quote: header and the first 8 bytes.
bytes our_udp_quote() {
  bytes q = ipv4(OWN, PEER, 17, udp(UDP_CONN_PORT, UDP_PEER_PORT, text("query")));
  q.resize(28);
  return q;
}
bytes our_tcp_quote() {
  bytes q = ipv4(OWN, PEER, 6, tcp(TCP_CONN_PORT, TCP_PEER_PORT, 0x02));
  q.resize(28);
  return q;
}
bytes error_about(uint8_t type, uint8_t code, uint32_t rest, const bytes& quote,
                  uint32_t from = PEER) {
  return to_us(0x0800, ipv4(from, OWN, 1, icmp(type, code, rest, quote)));
}

bytes arp(uint16_t op, const uint8_t* sha, uint32_t spa, const uint8_t* tha, uint32_t tpa) {
  kiwa_test::arp_fields f;
  f.opcode = op;
  std::memcpy(f.sender_hw, sha, 6);
  f.sender_ip = spa;
  std::memcpy(f.target_hw, tha, 6);
  f.target_ip = tpa;
  bytes a = kiwa_test::arp_packet_bytes(f);
  a.resize(46);   // padded to the Ethernet minimum
  return a;
}

// DNS answers from the name server to our last query (port and identifier
// filled in by the repairs).
bytes ptr_to(uint16_t offset) { return {uint8_t(0xC0 | offset >> 8), uint8_t(offset)}; }
bytes dns_rr(const bytes& owner, uint16_t type, const bytes& rdata) {
  return kiwa_test::dns_rr(owner, type, 1, 3600, rdata);
}
bytes dns_msg(uint16_t flags, uint16_t answers, std::initializer_list<bytes> rrs,
              uint16_t qtype = 1, const char* qname = "www.example") {
  bytes m = kiwa_test::cat({kiwa_test::dns_header(0, flags, 1, answers),
                            kiwa_test::dns_question(qname, qtype)});
  for (const bytes& r : rrs) append(m, r);
  return m;
}
bytes dns_answer(const bytes& msg) {
  return eth(_eth_own_mac, NS_MAC, 0x0800, ipv4(NS, OWN, 17, udp(53, 0, msg)));
}

// IPv6 from the peer's link-local address to ours, or to all nodes.
const uint8_t group6_mac[6] = {0x33, 0x33, 0, 0, 0, 1};
bytes cat6(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
bytes own6_bytes() { return bytes(my_ip6_addr, my_ip6_addr + 16); }
bytes ipv6_upper(uint8_t next, const bytes& body, std::vector<std::pair<uint8_t, bytes>> ext) {
  kiwa_test::ip6_fields f;
  f.src = kiwa_test::ip6("fe80::1");
  std::memcpy(f.dst.data(), my_ip6_addr, 16);
  f.next = next;
  f.ext = std::move(ext);
  return kiwa_test::ip6_packet(f, body);
}
bytes ipv6_icmp(uint8_t type, const bytes& rest, bool to_group) {
  kiwa_test::ip6_fields f;
  f.src = kiwa_test::ip6("fe80::1");
  if (to_group)
    f.dst = kiwa_test::ip6("ff02::1");
  else
    std::memcpy(f.dst.data(), my_ip6_addr, 16);
  return kiwa_test::ip6_packet(f, kiwa_test::icmp6_message(f.src, f.dst, type, 0, rest));
}

using frame_list = std::vector<bytes>;

std::vector<frame_list> seed_frames() {
  const uint8_t zero[6] = {};
  const bytes mss{2, 4, 0x05, 0xB4};
  const bytes all_opts{2, 4, 0x05, 0xB4, 1, 3, 3, 7, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0};
  const bytes rr{7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1};   // record route, then NOP
  const bytes ts{68, 12, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // timestamp, room for two
  bytes big(1472);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i);
  bytes frag_data(32, 0x5A);
  bytes first_half(udp(UDP_ANY_PORT + 0, UDP_ANY_PORT, frag_data));
  bytes second_half(first_half.begin() + 24, first_half.end());
  first_half.resize(24);
  return {
      {eth(BCAST_MAC, PEER_MAC, 0x0806, arp(1, PEER_MAC, PEER, zero, OWN))},
      {eth(BCAST_MAC, STRANGER_MAC, 0x0806, arp(1, STRANGER_MAC, STRANGER, zero, OWN))},
      {to_us(0x0806, arp(2, STRANGER_MAC, STRANGER, _eth_own_mac, OWN))},
      {eth(BCAST_MAC, STRANGER_MAC, 0x0806, arp(1, STRANGER_MAC, OWN, zero, OWN))},
      {to_us(0x0800, ipv4(PEER, OWN, 1, icmp(8, 0, 0x00010001, text("abcdefgh"))))},
      {to_us(0x0800, ipv4(PEER, OWN, 1, icmp(8, 0, 0x00020001, text("opts")), rr))},
      {to_us(0x0800, ipv4(PEER, OWN, 1, icmp(8, 0, 0x00030001, text("time")), ts))},
      {to_us(0x0800, ipv4(PEER, OWN, 1, icmp(8, 0, 0x00040001, big)))},
      {to_us(0x0800, ipv4(PEER, OWN, 1, icmp(0, 0, 0, text("reply-data"))))},
      {to_us(0x0800, ipv4(PEER, OWN, 1, icmp(13, 0, 0, bytes(12))))},
      {to_us(0x0800, ipv4(PEER, OWN, 1, icmp(18, 0, 0, bytes{255, 255, 255, 0})))},
      {to_us(0x0800, ipv4(PEER, OWN, 1, icmp(9, 0, 0x01000708, bytes(8))))},
      {to_group(ALL_HOSTS, 0, igmp(0x11, 0, 0))},
      {to_group(ALL_HOSTS, 0, igmp(0x11, 100, 0), true)},
      {to_group(ALL_HOSTS, 0, igmp(0x11, 100, 0, 12), true)},
      {to_group(ALL_HOSTS, 0, igmp(0x11, 100, 0, 20), true)},
      {to_group(ALL_HOSTS, 0, igmp(0x11, 100, 0, 12), true, -5)},
      {to_group(ALL_HOSTS, 0, igmp(0x11, 0, 0, 7))},
      {to_group(ALL_HOSTS, PEER, igmp(0x11, 0, 0)), to_group(GROUP, PEER, igmp(0x12, 0, GROUP)),
       step(7)},
      {to_group(GROUP, PEER, igmp(0x16, 0, GROUP), true)},
      {to_us(0x0800, ipv4(PEER, OWN, 2, igmp(0x11, 0, 0)))},
      {to_us(0x0800, ipv4(PEER, OWN, 2, igmp(0x12, 0, 0xEF090909)))},
      {error_about(3, 3, 0, our_udp_quote())},
      {error_about(3, 1, 0, our_tcp_quote())},
      {error_about(3, 4, 576, our_tcp_quote())},
      {error_about(3, 4, 1200, our_udp_quote())},
      {error_about(5, 1, 0x0A000003, our_udp_quote())},
      {error_about(5, 1, 0x0A000003, our_tcp_quote())},
      {error_about(11, 0, 0, our_udp_quote())},
      {error_about(11, 0, 0, our_tcp_quote())},
      {error_about(12, 0, 0x14000000, our_tcp_quote())},
      {error_about(12, 0, 0x14000000, our_udp_quote())},
      {error_about(4, 0, 0, our_tcp_quote())},
      {to_us(0x0800, ipv4(PEER, OWN, 17, udp(UDP_PEER_PORT, UDP_CONN_PORT, text("to connected"))))},
      {to_us(0x0800, ipv4(PEER, OWN, 17, udp(1234, UDP_FIRST_PORT, text("first sender"))))},
      {eth(BCAST_MAC, PEER_MAC, 0x0800,
           ipv4(PEER, 0x0A0000FF, 17, udp(68, UDP_ANY_PORT, text("broadcast"))))},
      {to_us(0x0800, ipv4(STRANGER, OWN, 17, udp(1234, UDP_UPCALL_PORT, big)))},
      {to_us(0x0800, ipv4(PEER, OWN, 17, udp(1234, CLOSED_PORT, text("nobody"))))},
      // four datagrams for three slots, an empty one among them; reads, one
      // of 8 bytes, one a peek; then more
      {to_us(0x0800, ipv4(PEER, OWN, 17, udp(1001, UDP_SLOTS_PORT, text("first")))),
       to_us(0x0800, ipv4(STRANGER, OWN, 17, udp(1002, UDP_SLOTS_PORT, {}))),
       to_us(0x0800, ipv4(PEER, OWN, 17, udp(1003, UDP_SLOTS_PORT, big))),
       to_us(0x0800, ipv4(PEER, OWN, 17, udp(1004, UDP_SLOTS_PORT, text("dropped")))),
       step(4), step(134), step(4 + 0x40),
       to_us(0x0800, ipv4(PEER, OWN, 17, udp(1005, UDP_SLOTS_PORT, text("later")))), step(4)},
      {to_us(0x0800, ipv4(PEER, OWN, 17, udp(53, CLOSED_PORT, text("late answer"))))},
      {to_us(0x0800, ipv4(PEER, OWN, 99, text("unknown protocol")))},
      {eth(BCAST_MAC, PEER_MAC, 0x0800, ipv4(PEER, 0xFFFFFFFF, 99, text("broadcast proto")))},
      {to_us(0x0800, ipv4(PEER, OWN, 17, first_half, {}, 0x2000)),
       to_us(0x0800, ipv4(PEER, OWN, 17, second_half, {}, 3))},
      {to_us(0x0800, ipv4(PEER, OWN, 6, tcp(2000, TCP_LISTEN_PORT, 0x02, mss))),
       to_us(0x0800, ipv4(PEER, OWN, 6, tcp(2000, TCP_LISTEN_PORT, 0x10))),
       to_us(0x0800, ipv4(PEER, OWN, 6, tcp(2000, TCP_LISTEN_PORT, 0x18, {}, text("GET /\r\n")))),
       to_us(0x0800, ipv4(PEER, OWN, 6, tcp(2000, TCP_LISTEN_PORT, 0x11)))},
      {to_us(0x0800, ipv4(PEER, OWN, 6, tcp(TCP_PEER_PORT, TCP_CONN_PORT, 0x12, all_opts))),
       to_us(0x0800, ipv4(PEER, OWN, 6, tcp(TCP_PEER_PORT, TCP_CONN_PORT, 0x18, {}, bytes(big.begin(), big.begin() + 1400)))),
       to_us(0x0800, ipv4(PEER, OWN, 6, tcp(TCP_PEER_PORT, TCP_CONN_PORT, 0x11)))},
      {to_us(0x0800, ipv4(PEER, OWN, 6, tcp(TCP_PEER_PORT, TCP_CONN_PORT, 0x14)))},
      // out of order: the second half first, then the first; then our close
      {to_us(0x0800, ipv4(PEER, OWN, 6, tcp(TCP_PEER_PORT, TCP_CONN_PORT, 0x12, mss))),
       to_us(0x0800, ipv4(PEER, OWN, 6, with_seq(tcp(TCP_PEER_PORT, TCP_CONN_PORT, 0x18, {}, bytes(300, 'b')), 300))),
       to_us(0x0800, ipv4(PEER, OWN, 6, tcp(TCP_PEER_PORT, TCP_CONN_PORT, 0x18, {}, bytes(300, 'a')))),
       step(4), step(0),
       to_us(0x0800, ipv4(PEER, OWN, 6, with_seq(tcp(TCP_PEER_PORT, TCP_CONN_PORT, 0x11), 600)))},
      // our data, the peer's acknowledgements, retransmission, the peer's close
      {to_us(0x0800, ipv4(PEER, OWN, 6, tcp(2001, TCP_LISTEN_PORT, 0x02, all_opts))),
       to_us(0x0800, ipv4(PEER, OWN, 6, tcp(2001, TCP_LISTEN_PORT, 0x10))),
       step(3), step(7),
       to_us(0x0800, ipv4(PEER, OWN, 6, tcp(2001, TCP_LISTEN_PORT, 0x10))),
       step(3), step(1),
       to_us(0x0800, ipv4(PEER, OWN, 6, tcp(2001, TCP_LISTEN_PORT, 0x11))), step(7)},
      {to_us(0x0800, ipv4(0xC0A80505, OWN, 6, tcp(2002, TCP_LISTEN_PORT, 0x02, mss))), step(7)},
      {to_us(0x0800, ipv4(0xC0A80505, OWN, 17, udp(1234, UDP_FIRST_PORT, text("from afar")))),
       step(5)},
      {to_us(0x0806, arp(1, PEER_MAC, PEER, zero, OWN))},
      {error_about(5, 1, 0x0A000003, ipv4(OWN, 0xC0A80505, 1, icmp(8, 0, 0)))},
      {to_us(0x0800, ipv4(PEER, OWN, 1, icmp(18, 0, 0, bytes{255, 255, 0, 0})))},
      {step(5), step(2), step(6), step(7), step(0), step(7)},
      {step(8), dns_answer(dns_msg(0x8180, 1, {dns_rr(ptr_to(12), 1, bytes{10, 0, 0, 80})}))},
      {step(9),
       dns_answer(dns_msg(0x8180, 2, {dns_rr(ptr_to(12), 5, kiwa_test::dns_name("alias.example")),
                                      dns_rr(ptr_to(41), 28, bytes(16, 0x20))}, 28))},
      {step(18), dns_answer(dns_msg(0x8183, 0, {}, 1, "www.example")),
       dns_answer(dns_msg(0x8180, 1, {dns_rr(ptr_to(12), 1, bytes{10, 0, 0, 81})}, 1, "www"))},
      {step(8), dns_answer(dns_msg(0x8180, 1, {dns_rr(ptr_to(12), 5, {0xC0, 41})}))},
      {step(8), dns_answer(dns_msg(0x8380, 0, {})), dns_answer(bytes(600, 0x41))},
      // A RARP wait: a reply for another station, a short one, the one for us.
      {step(208), to_us(0x8035, arp(4, PEER_MAC, PEER, PEER_MAC, OWN + 1)),
       to_us(0x8035, bytes{0, 1, 8, 0, 6, 4, 0, 4}), to_us(0x8035, arp(4, PEER_MAC, PEER, _eth_own_mac, OWN + 2)),
       to_us(0x0806, arp(1, PEER_MAC, PEER, zero, OWN))},
      {to_us(0x0800, ipv4(PEER, OWN, 6, tcp(3000, CLOSED_PORT, 0x02)))},
      {to_us(0x86DD, bytes(60, 0x60))},
      {to_us(0x86DD, ipv6_icmp(128, {0, 1, 0, 1, 'p', 'i', 'n', 'g'}, false))},
      {to_us(0x86DD, ipv6_icmp(135, cat6(bytes(4, 0), own6_bytes()), false)),
       eth(group6_mac, PEER_MAC, 0x86DD, ipv6_icmp(134, bytes{64, 0, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 0, 0, 0, 0, 1, 3, 0}, true))},
      {to_us(0x86DD, ipv6_icmp(136, cat6(bytes{0x60, 0, 0, 0}, own6_bytes()), false))},
      {to_us(0x86DD, ipv6_upper(17, udp(1234, UDP_ANY_PORT, text("six")), {{0, bytes(6, 0)}})),
       to_us(0x86DD, ipv6_upper(17, udp(1234, UDP_ANY_PORT, text("frag")), {{44, bytes(6, 0)}})),
       to_us(0x86DD, ipv6_upper(6, tcp(2000, TCP_LISTEN_PORT, 0x02, mss), {}))},
      // TCP over IPv6 to the IPv6 listener: the handshake, data both ways,
      // a retransmission, the close; one behind a hop-by-hop header
      {to_us(0x86DD, ipv6_upper(6, tcp(2003, TCP_LISTEN6_PORT, 0x02, all_opts), {})),
       to_us(0x86DD, ipv6_upper(6, tcp(2003, TCP_LISTEN6_PORT, 0x10), {})),
       to_us(0x86DD, ipv6_upper(6, tcp(2003, TCP_LISTEN6_PORT, 0x18, {}, text("GET /\r\n")), {})),
       step(3), step(7),
       to_us(0x86DD, ipv6_upper(6, tcp(2003, TCP_LISTEN6_PORT, 0x10), {})),
       step(1),
       to_us(0x86DD, ipv6_upper(6, tcp(2003, TCP_LISTEN6_PORT, 0x11), {})), step(7)},
      {to_us(0x86DD, ipv6_upper(6, tcp(2004, TCP_LISTEN6_PORT, 0x02, mss), {{0, bytes(6, 0)}})),
       to_us(0x86DD, ipv6_upper(6, tcp(2004, TCP_LISTEN6_PORT, 0x14), {{60, bytes(6, 1)}}))},
      // IPv6 to no IPv6 socket, IPv4 to the IPv6 listener's port: resets
      {to_us(0x86DD, ipv6_upper(6, tcp(2005, CLOSED_PORT, 0x10, {}, text("stray")), {})),
       to_us(0x86DD, ipv6_upper(6, tcp(2005, TCP_CONN_PORT, 0x11, {}, text("fin")), {})),
       to_us(0x0800, ipv4(PEER, OWN, 6, tcp(2006, TCP_LISTEN6_PORT, 0x02, mss)))},
      {to_us(0x0060, bytes(46, 0xAA))},
      {to_us(0x8100, bytes(46, 0x00))},
  };
}

}  // namespace

extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  start_stack();   // the seeds use the card's own address
  static const std::vector<bytes> inputs = [] {
    std::vector<bytes> out;
    unsigned n = 0;
    for (const frame_list& frames : seed_frames()) {
      bytes in{FIX_ALL, uint8_t(n++ % 8)};
      for (const bytes& fr : frames) {
        be16_to(in, uint16_t(fr.size()));
        append(in, fr);
      }
      out.push_back(in);
    }
    return out;
  }();
  if (index >= inputs.size()) return 0;
  *data = inputs[index].data();
  return inputs[index].size();
}

// BSD socket calls in any order with any arguments, of both families,
// against a scripted peer on the wire (IPv4 and IPv6, a static neighbour
// of the stack's) that accepts, refuses or ignores the stack's SYNs and
// sends segments and datagrams of its own; raw and packet sockets get what
// their input would leave in their buffers and rings: each step of the
// input is one call or one move of the peer or the clock. After every step the layer's structures
// agree with each other (records, descriptor bits, the handler's data, the
// core's upcall); after the input every socket is closed and, once the
// connections have had their time, no record, host descriptor or heap
// block is left from it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/kiwa_socket.h>
#include <sys/stat.h>
#include <tcp.h>

#include "bsd/fcntl.h"
#include "bsd/ioctl.h"
#include "bsd/socket.h"
#include "common.h"
#include "core/bounded.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "core/pcconfig.h"
#include "link/pcqueue.h"
#include "link/pcsed.h"
#include "net/ip4_in.h"
#include "net/pcarp.h"
#include "net/pcicmp6.h"
#include "platform/backend_wire.h"
#include "platform/clock.h"
#include "platform/fsext.h"
#include "platform/machine.h"
#include "support/host_fds.h"
#include "support/ip4_frames.h"
#include "support/ip6_frames.h"
#include "support/tcp_frames.h"
#include "support/udp_frames.h"
#include "transport/pcbuf.h"
#include "transport/pctcp.h"
#include "transport/sock_io.h"

using namespace kiwa;

namespace {

constexpr uint32_t OWN = 0x0A000002, PEER = 0x0A000001;
const uint8_t peer_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
const kiwa_test::addr6 PEER6 = kiwa_test::ip6("fe80::1");

kiwa_test::addr6 own6() {
  kiwa_test::addr6 a;
  std::memcpy(a.data(), my_ip6_addr, 16);
  return a;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_bsd_calls: %s\n", what);
  std::abort();
}

// --- The scripted peer -------------------------------------------------------

enum peer_answer : uint8_t { ACCEPT, REFUSE, IGNORE };
peer_answer on_syn;

struct connection {
  uint16_t our_port;
  uint32_t our_next;     // what the peer acknowledges
  uint32_t peer_next;    // the peer's next sequence number
  bool ip6;              // over IPv6, from PEER6
};
connection last;         // the stack's last connection to the peer, our_port 0 when none
std::vector<connection> opened;   // every connection the peer accepted
int yields;              // in the current step

void peer_segment(uint8_t flags, uint32_t seq, uint32_t ack, const kiwa_test::bytes& data = {},
                  uint16_t to_port = 0, int ip6 = -1) {
  kiwa_test::tcp_fields t;
  t.src = PEER;
  t.dst = OWN;
  t.sport = 4000;
  t.dport = to_port ? to_port : last.our_port;
  t.seq = seq;
  t.ack = ack;
  t.flags = flags;
  kiwa_test::bytes f;
  if (ip6 == 1 || (ip6 < 0 && last.ip6)) {
    kiwa_test::ip6_fields i;
    i.src = PEER6;
    i.dst = own6();
    i.next = 6;
    i.hops = 64;
    f = kiwa_test::eth_frame(_eth_own_mac, peer_mac, 0x86DD,
                             kiwa_test::ip6_packet(i, kiwa_test::tcp6_segment(i.src, i.dst, t, data)));
  } else {
    f = kiwa_test::eth_frame(_eth_own_mac, peer_mac, 0x0800, kiwa_test::tcp_datagram(t, data));
  }
  emu::wire_inject(f.data(), f.size());
}

// A SYN the stack sent to the peer, of either family.
bool syn_to_peer(const std::vector<uint8_t>& f, kiwa_test::sent_tcp* s, bool* ip6) {
  *s = kiwa_test::parse_sent_tcp(f);
  *ip6 = false;
  if (s->ok) return s->ip.dst == PEER && s->flags == kiwa_test::SYN;
  kiwa_test::sent_tcp6 t = kiwa_test::parse_sent_tcp6(f);
  *s = t.tcp;
  *ip6 = true;
  return t.tcp.ok && t.ip.dst == PEER6 && t.tcp.flags == kiwa_test::SYN;
}

// What the stack sent: its SYNs to the peer are answered as the input says.
void peer_turn() {
  std::vector<uint8_t> f;
  while (emu::wire_take_sent(&f)) {
    kiwa_test::sent_tcp s;
    bool ip6;
    if (!syn_to_peer(f, &s, &ip6) || on_syn == IGNORE) continue;
    last = {s.sport, s.seq + 1, 900000, ip6};
    if (on_syn == ACCEPT) {
      peer_segment(kiwa_test::SYN | kiwa_test::ACK, last.peer_next, last.our_next);
      ++last.peer_next;
      opened.push_back(last);
    } else {
      peer_segment(kiwa_test::RST | kiwa_test::ACK, 0, last.our_next);
    }
  }
}

// A blocking call that waits on a peer that never sends again (a stream
// read for all it asked, a write into a window that never opens) ends when
// the peer, tired of it after a virtual minute, resets every connection.
void yield_hook(void*) {
  emu::clock_advance_ms(50);
  peer_turn();
  if (++yields < 1200) return;
  yields = 0;
  for (const connection& c : opened) {
    // The peer moves only the last connection on: its numbers are current.
    const connection& now = c.our_port == last.our_port ? last : c;
    peer_segment(kiwa_test::RST | kiwa_test::ACK, now.peer_next, now.our_next, {}, now.our_port, now.ip6);
  }
  opened.clear();
}

void time_passes(uint32_t ms, uint32_t step = 100) {
  for (uint32_t t = 0; t < ms; t += step) {
    emu::clock_advance_ms(step);
    tcp_tick(nullptr);
    peer_turn();
  }
}

// --- The calls -------------------------------------------------------------------

Socket* record_of_fd(int fd) {
  for (Socket* sk = sk_list; sk; sk = sk->next)
    if (sk->fd == fd) return sk;
  return nullptr;
}

std::vector<int> fds;   // what socket() and dup2 handed out

int pick_fd(uint8_t b) {
  static const int others[] = {-1, 0, 1, 2, 3, 4999, 5000, 70000};
  if (!fds.empty() && b < 200) return fds[b % fds.size()];
  return others[b % (sizeof others / sizeof others[0])];
}

// A socket's descriptor or one that is not open, never one of the host's.
int pick_closable(uint8_t b) {
  int fd = pick_fd(b);
  return fd < 0 || (fd >= 3 && fd < 4999 && record_of_fd(fd)) || fd >= 5000 ? fd : 4321;
}

const int families[] = {AF_INET, AF_INET, AF_UNSPEC, AF_INET6, AF_PACKET, 1};

// IPv6 peers: the one that answers, ourselves, groups, one nobody
// advertises, the unspecified address.
sockaddr_in6 peer6(uint8_t b, uint16_t port) {
  static const char* const peers[] = {"fe80::1", nullptr, "ff02::1", "fe80::4d", "::", "fe80::1", "ff0e::1", "::1"};
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  const char* text = peers[b % 8];
  if (text)
    std::memcpy(a.sin6_addr.s6_addr, kiwa_test::ip6(text).data(), 16);
  else
    std::memcpy(a.sin6_addr.s6_addr, my_ip6_addr, 16);
  return a;
}
const int types[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW, SOCK_PACKET, 0, 4};

void call_socket(bounded_reader& in, size_t& at) {
  uint8_t a = in.u8(at), b = in.u8(at + 1);
  at += 2;
  int fd = socket(families[a % 6], types[(a / 6) % 6], b == 200 ? 256 : b > 200 ? -1 : b % 20);
  if (fd >= 0) fds.push_back(fd);
}

void call_connect(bounded_reader& in, size_t& at) {
  uint8_t a = in.u8(at), b = in.u8(at + 1), c = in.u8(at + 2);
  at += 3;
  int fd = pick_fd(a);
  on_syn = peer_answer(c % 3);
  static const uint32_t peers[] = {PEER, OWN, 0xE0000001, 0x0A00004D, 0x0A0000FF, 0xC0A80505, 0, PEER};
  sockaddr_in6 wide{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&wide);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(uint16_t(4000 + (c >> 6)));
  sin->sin_addr.s_addr = htonl(peers[b % 8]);
  int len = sizeof(sockaddr_in);
  const void* where = &wide;
  switch ((b / 8) % 8) {
    case 1: sin->sin_family = AF_UNSPEC; break;
    case 2: len = 15; break;
    case 3: where = reinterpret_cast<const void*>(uintptr_t(64)); break;
    case 4: where = nullptr; break;
    case 5: wide = peer6(b, uint16_t(4000 + (c >> 6))); len = sizeof wide - (b >> 7); break;
    case 6: len = -1; break;
    default: break;
  }
  connect(fd, static_cast<const sockaddr*>(where), len);
}

// A call that may wait without limit waits only on what the peer can end:
// datagram and raw sockets without a wait limit, and streams without
// INACTIVE, are asked without blocking.
struct no_endless_wait {
  int fd;
  Socket* sk = nullptr;
  uint32_t bits = 0;
  explicit no_endless_wait(int fd_) : fd(fd_) {
    if (fd < 3 || fd >= 5000 || !(sk = _sock_find_fd(fd))) return;
    bits = sk->state_bits;
    if (sk->wait_s == 0 || !cfg_inactive) sk->state_bits |= SS_NONBLOCK;
  }
  ~no_endless_wait() {
    // The call may have closed it: only a record still found is touched.
    if (sk && fd >= 3 && fd < 5000 && _sock_find_fd(fd) == sk)
      sk->state_bits = (sk->state_bits & ~SS_NONBLOCK) | (bits & SS_NONBLOCK);
  }
};

// The control calls: every word the layer names and two it does not, with
// an argument of the input's bytes, or one outside memory. A pointer inside
// the argument (SIOCGIFCONF's buffer) is one the program owns or none.
const uint32_t control_words[] = {
    FIOCLEX, FIONCLEX, FIONREAD, FIONBIO, FIOASYNC, FIOSETOWN, FIOGETOWN, SIOCSPGRP, SIOCGPGRP,
    SIOCADDRT, SIOCDELRT, SIOCSIFADDR, OSIOCGIFADDR, SIOCGIFADDR, SIOCSIFDSTADDR, OSIOCGIFDSTADDR,
    SIOCGIFDSTADDR, SIOCSIFFLAGS, SIOCGIFFLAGS, OSIOCGIFBRDADDR, SIOCGIFBRDADDR, SIOCSIFBRDADDR,
    OSIOCGIFCONF, SIOCGIFCONF, OSIOCGIFNETMASK, SIOCGIFNETMASK, SIOCSIFNETMASK, SIOCGIFMETRIC,
    SIOCSIFMETRIC, SIOCDIFADDR, SIOCAIFADDR, SIOCGIFMTU, SIOCSARP, OSIOCGARP, SIOCGARP, SIOCDARP,
    SIOCSHIWAT, SIOCGHIWAT, SIOCSLOWAT, SIOCGLOWAT, SIOCATMARK, SIOCGIFHWADDR, 0xC0207801u, 0xC0204999u,
};
constexpr size_t CONTROL_WORDS = sizeof control_words / sizeof control_words[0];

void call_control(bool via_fcntl, bounded_reader& in, size_t& at) {
  uint8_t a = in.u8(at), b = in.u8(at + 1), c = in.u8(at + 2);
  at += 3;
  alignas(8) uint8_t arg[72] = {};
  uint8_t out[40] = {};
  for (size_t i = 0; i < 40 && in.has(at, 1); ++i) arg[i] = in.u8(at++);
  const uint32_t cmd = control_words[b % CONTROL_WORDS];
  if (cmd == SIOCGIFCONF || cmd == OSIOCGIFCONF) {
    static void* const buffers[] = {nullptr, reinterpret_cast<void*>(uintptr_t(16))};
    void* where = c & 4 ? buffers[(c >> 3) & 1] : out;
    std::memcpy(arg + 4, &where, sizeof where);
  }
  static void* const outside[] = {nullptr, reinterpret_cast<void*>(uintptr_t(16)),
                                  reinterpret_cast<void*>(uintptr_t(4090))};
  void* p = c % 4 == 3 ? outside[(c >> 4) % 3] : static_cast<void*>(arg);
  const int fd = pick_fd(a);
  if (!via_fcntl) {
    ioctlsocket(fd, cmd, p);
    return;
  }
  static const int commands[] = {F_DUPFD, F_GETFD, F_GETFL, F_GETLK, F_SETFD, F_SETFL, F_SETLK,
                                 F_SETLKW, F_GETOWN, F_SETOWN, 77, 0};
  int fc = commands[b % 12];
  long value = long(reinterpret_cast<uintptr_t>(p));
  if (fc == F_SETFL) value = c & 1 ? O_NONBLOCK : 0;
  if (fc == 0) fc = int(cmd);
  fcntlsocket(fd, fc, value);
}

void call_descriptor(uint8_t op, bounded_reader& in, size_t& at) {
  if (op == 9 || op == 10) return call_control(op == 10, in, at);
  uint8_t a = in.u8(at), b = in.u8(at + 1);
  at += 2;
  char buf[64] = {};
  struct stat st{};
  // The run-time's calls are the host's on other descriptors: they get
  // sockets' numbers and unused ones only.
  int fd = pick_closable(a);
  switch (op) {
    case 0: close_socket(pick_fd(a)); break;
    case 1: kiwa::close(fd); break;
    case 2: kiwa::dup(fd); break;
    case 3: {
      int fresh = kiwa::dup2(fd, pick_closable(b));
      if (fresh >= 0) fds.push_back(fresh);
      break;
    }
    case 4: kiwa::fstat(fd, b & 1 ? nullptr : &st); break;
    case 5: {
      no_endless_wait guard(fd);
      kiwa::read(fd, buf, b % 64);
      break;
    }
    case 6: {
      no_endless_wait guard(fd);
      kiwa::write(fd, buf, b % 64);
      break;
    }
    case 7: kiwa::fcntl(fd, b % 10); break;
    case 8: kiwa::ioctl(fd, FIONBIO, buf); break;
    default: emu::fd_ready(fd); break;
  }
}

// The non-blocking bit and the wait: set directly, as the control calls
// would.
void set_mode(bounded_reader& in, size_t& at) {
  uint8_t a = in.u8(at), b = in.u8(at + 1);
  at += 2;
  int fd = pick_fd(a);
  if (fd < 3 || fd >= 5000) return;
  if (Socket* sk = _sock_find_fd(fd)) {
    if (b & 1) sk->state_bits |= SS_NONBLOCK; else sk->state_bits &= ~SS_NONBLOCK;
    sk->wait_s = b >> 5;
  }
}


// --- Receiving, sending, select --------------------------------------------------

// Buffers the calls get: the input's own memory, never more of it than it
// has, or a pointer no program owns.
struct buffer_pick {
  void* p;
  int len;
};
std::vector<uint8_t> area(70000);

buffer_pick pick_buffer(uint8_t how, uint8_t size) {
  static const int lengths[] = {0, 1, 19, 20, 50, 100, 1472, 1473, 2000, 8192, 65507, 65508, 66620, 69999};
  int len = lengths[size % 14];
  switch (how % 8) {
    case 0: return {nullptr, len};
    case 1: return {reinterpret_cast<void*>(uintptr_t(16)), len};
    case 2: return {reinterpret_cast<void*>(uintptr_t(0xFFFFFFF0u)), 100};
    case 3: return {area.data(), -1 - size};
    default: return {area.data(), len};
  }
}


sockaddr_ll link_address(uint8_t b) {
  sockaddr_ll a{};
  a.sll_family = AF_PACKET;
  a.sll_protocol = htons(b & 1 ? 0x0806 : 0x0800);
  std::memcpy(a.sll_addr, b & 2 ? peer_mac : _eth_broadcast_mac, 6);
  return a;
}

void call_receive(bounded_reader& in, size_t& at) {
  uint8_t a = in.u8(at), b = in.u8(at + 1), c = in.u8(at + 2);
  at += 3;
  int fd = pick_fd(a);
  buffer_pick buf = pick_buffer(b, c);
  static const int flag_sets[] = {0, MSG_PEEK, MSG_WAITALL, MSG_OOB, MSG_PEEK | MSG_WAITALL, 0x80};
  int flags = flag_sets[(c >> 4) % 6];
  uint8_t from[32];
  int fromlen = (b >> 3) % 4 == 0 ? 12 : (b >> 3) % 4 == 1 ? 16 : 28;
  no_endless_wait guard(fd);
  switch ((b >> 5) % 6) {
    case 0: recv(fd, buf.p, buf.len, flags); break;
    case 1: recvfrom(fd, buf.p, buf.len, flags, reinterpret_cast<sockaddr*>(from), &fromlen); break;
    case 2: read_s(fd, buf.p, buf.len); break;
    case 3: recvfrom(fd, buf.p, buf.len, flags, nullptr, &fromlen); break;
    default: {
      int count = c % 5;
      iovec v[4];
      for (int i = 0; i < 4; ++i) v[i] = {area.data() + i * 17000, uint32_t((c * (i + 3)) % 17000)};
      if (a & 1) v[1].iov_base = reinterpret_cast<void*>(uintptr_t(16));
      msghdr m{from, fromlen, v, count};
      if ((b >> 5) % 6 == 4)
        readv_s(fd, v, c == 255 ? -1 : count);
      else
        recvmsg(fd, &m, flags);
    }
  }
}

void call_send(bounded_reader& in, size_t& at) {
  uint8_t a = in.u8(at), b = in.u8(at + 1), c = in.u8(at + 2);
  at += 3;
  int fd = pick_fd(a);
  buffer_pick buf = pick_buffer(b, c);
  static const int flag_sets[] = {0, MSG_EOR, MSG_OOB, 0x40};
  int flags = flag_sets[(c >> 4) % 4];
  static const uint32_t peers[] = {PEER, 0xFFFFFFFF, 0, 0x0A0000FF, 0xE0000001, 0x0A00004D, OWN, PEER};
  sockaddr_in6 wide{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&wide);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(uint16_t(7 + (c & 3)));
  sin->sin_addr.s_addr = htonl(peers[(c >> 2) % 8]);
  sockaddr_ll ll = link_address(c);
  const sockaddr* to = (a & 0x80) ? reinterpret_cast<const sockaddr*>(&ll) : reinterpret_cast<const sockaddr*>(&wide);
  int tolen = (b >> 3) % 3 == 0 ? 15 : (a & 0x80) ? 20 : 16;
  if ((a & 0x40) && !(a & 0x80)) {
    wide = peer6(c >> 2, uint16_t(7 + (c & 3)));
    tolen = (b >> 3) % 3 == 0 ? 27 : 28;
  }
  // A supplied header now and then, set as the option calls would.
  if (fd >= 3 && fd < 5000)
    if (Socket* sk = _sock_find_fd(fd)) sk->ip_flags = (c & 0x40) ? IP_HDRINCL_FLAG : 0;
  no_endless_wait guard(fd);
  switch ((b >> 5) % 6) {
    case 0: send(fd, buf.p, buf.len, flags); break;
    case 1: sendto(fd, buf.p, buf.len, flags, to, tolen); break;
    case 2: write_s(fd, buf.p, buf.len); break;
    case 3: sendto(fd, buf.p, buf.len, flags, nullptr, tolen); break;
    default: {
      int count = c % 5;
      iovec v[4];
      for (int i = 0; i < 4; ++i) v[i] = {area.data() + i * 17000, uint32_t((c * (i + 5)) % 17000)};
      if (a & 1) v[2].iov_base = nullptr;
      msghdr m{(a & 2) ? nullptr : const_cast<sockaddr*>(to), tolen, v, count};
      if ((b >> 5) % 6 == 4)
        writev_s(fd, v, c == 255 ? -1 : count);
      else
        sendmsg(fd, &m, flags);
    }
  }
}

void call_select(bounded_reader& in, size_t& at) {
  uint8_t a = in.u8(at), b = in.u8(at + 1), c = in.u8(at + 2);
  at += 3;
  kiwa::fd_set sets[3] = {};
  for (int i = 0; i < 3; ++i) {
    KIWA_FD_SET(pick_fd(uint8_t(a + i * 37)), &sets[i]);
    KIWA_FD_SET(c % 3, &sets[i]);
  }
  KIWA_FD_SET(1, &sets[1]);   // always writable: no wait without a time-out is endless
  // A wait of half a second or less spins on the clock without yielding, and
  // the virtual clock moves only when the stack yields: none of those here.
  static const kiwa::timeval outs[] = {{0, 0}, {0, 500001}, {1, 0}, {0, 1500000}, {-1, 0}, {0, -1}, {2, 999999}, {0, 0}};
  kiwa::timeval tv = outs[b % 8];
  static const int counts[] = {0, 1, 3, 64, 5000, 6000, -1, 4999};
  int n = (b >> 3) % 8 == 0 ? pick_fd(a) + 1 : counts[(b >> 3) % 8];
  bool endless = (b & 0x80) && !(c & 16);
  if (endless && n >= 0 && n < 2) n = 2;   // descriptor 1 in the count
  kiwa::select(n, (c & 8) ? nullptr : &sets[0], (c & 16) ? nullptr : &sets[1], (c & 32) ? nullptr : &sets[2],
               endless ? nullptr : &tv);
}

// What the raw and packet input would leave: a datagram in a raw socket's
// first free buffer (its total length field as the input says, so also
// one that claims more or less than the buffer holds), a frame in a packet
// socket's ring.
void input_arrives(bounded_reader& in, size_t& at) {
  uint8_t a = in.u8(at), b = in.u8(at + 1), c = in.u8(at + 2);
  at += 3;
  int fd = pick_fd(a);
  Socket* sk = fd >= 3 && fd < 5000 ? _sock_find_fd(fd) : nullptr;
  if (!sk) return;
  if (sk->type == SOCK_RAW && sk->raw4) {
    for (raw_ip4_record* r = sk->raw4; r; r = r->next) {
      if (r->in_use) continue;
      kiwa_test::ip4_fields f;
      f.src = PEER;
      f.dst = OWN;
      f.proto = uint8_t(c & 1 ? 1 : c);
      kiwa_test::bytes d = kiwa_test::ip4_datagram(f, kiwa_test::bytes(size_t(b) * 5, 'r'));
      std::memcpy(r->ip, d.data(), 20);
      std::memcpy(r->data, d.data() + 20, d.size() - 20);
      if (c & 0x80) put_be16(r->ip + 2, uint16_t(c * 300));
      r->in_use = 1;
      r->sequence = ++sock_raw_arrivals;
      break;
    }
  } else if (sk->type == SOCK_RAW && sk->raw6) {
    for (raw_ip6_record* r = sk->raw6; r; r = r->next) {
      if (r->in_use) continue;
      kiwa_test::ip6_fields f;
      f.src = PEER6;
      f.dst = own6();
      f.next = uint8_t(c & 1 ? 58 : c);
      kiwa_test::bytes d = kiwa_test::ip6_packet(f, kiwa_test::bytes(size_t(b) * 5, 'r'));
      std::memcpy(r->ip, d.data(), 40);
      std::memcpy(r->data, d.data() + 40, d.size() - 40);
      if (c & 0x80) put_be16(r->ip + 4, uint16_t(c * 300));
      r->in_use = 1;
      r->sequence = ++sock_raw_arrivals;
      break;
    }
  } else if (sk->type == SOCK_DGRAM && sk->udp && sk->udp->proto_kind && sk->udp->is_ip6) {
    kiwa_test::bytes packet = kiwa_test::udp6_packet(PEER6, own6(), sk->udp->peer_port ? sk->udp->peer_port : 7,
                                                     sk->udp->own_port, kiwa_test::bytes(size_t(b) * 6, 'u'));
    kiwa_test::bytes fr = kiwa_test::eth_frame(_eth_own_mac, peer_mac, 0x86DD, packet);
    emu::wire_inject(fr.data(), fr.size());
    tcp_tick(nullptr);
  } else if (sk->type == SOCK_PACKET && sk->pkt_queue) {
    pkt_ringbuf* q = sk->pkt_queue;
    if (pktq_queued(q) + 1 >= q->slot_count) return;
    uint8_t* slot = pktq_in_buf(q);
    uint16_t len = uint16_t(c & 0x80 ? 0xFFFF : b * 6);
    put_mem16(slot, len);
    std::memset(slot + 2, b, q->slot_size - 6u);
    if (c & 1) std::memcpy(slot + 2, _eth_own_mac, 6);
    pktq_inc_in(q);
  } else if (sk->type == SOCK_DGRAM && sk->udp && sk->udp->proto_kind) {
    kiwa_test::udp_addressing u;
    u.src = PEER;
    u.dst = OWN;
    u.sport = sk->udp->peer_port ? sk->udp->peer_port : 7;
    u.dport = sk->udp->own_port;
    kiwa_test::bytes f = kiwa_test::eth_frame(_eth_own_mac, peer_mac, 0x0800,
                                              kiwa_test::udp_datagram(u, kiwa_test::bytes(size_t(b) * 6, 'u')));
    emu::wire_inject(f.data(), f.size());
    tcp_tick(nullptr);
  }
}

void call_io(uint8_t op, bounded_reader& in, size_t& at) {
  switch (op % 4) {
    case 0: call_receive(in, at); break;
    case 1: call_send(in, at); break;
    case 2: call_select(in, at); break;
    default: input_arrives(in, at); break;
  }
}

// The mode bits, or a receive, send, select or input step.
void mode_or_io(uint8_t op, bounded_reader& in, size_t& at) {
  if ((op >> 3) % 5 == 0)
    set_mode(in, at);
  else
    call_io(uint8_t((op >> 3) % 5 - 1), in, at);
}

void peer_moves(bounded_reader& in, size_t& at) {
  uint8_t a = in.u8(at), b = in.u8(at + 1);
  at += 2;
  if (!last.our_port) return;
  kiwa_test::bytes data(b % 40, 'd');
  switch (a % 5) {
    case 0: peer_segment(kiwa_test::ACK | kiwa_test::PSH, last.peer_next, last.our_next, data);
            last.peer_next += uint32_t(data.size()); break;
    case 1: peer_segment(kiwa_test::FIN | kiwa_test::ACK, last.peer_next, last.our_next + (b & 1));
            ++last.peer_next; break;
    case 2: peer_segment(kiwa_test::RST | kiwa_test::ACK, last.peer_next, last.our_next); break;
    case 3: peer_segment(kiwa_test::ACK, last.peer_next, last.our_next + 1); break;
    default: peer_segment(uint8_t(b & 0x3F), last.peer_next + (a >> 3), last.our_next); break;
  }
  time_passes(100);
}

// --- The invariants ------------------------------------------------------------------

void check_layer() {
  int records = 0;
  for (const Socket* sk = sk_list; sk; sk = sk->next) {
    if (++records > SOCK_FD_MAX) fail("the record list loops");
    if (sk->magic != SOCK_MAGIC) fail("a record's magic is damaged");
    if (sk->fd < SOCK_FD_FIRST || sk->fd >= sock_fd_limit) fail("a record's descriptor is out of range");
    if (!sock_fd_in_use(sk->fd)) fail("a record's descriptor has no bit");
    if (emu::fsext_get_data(sk->fd) != sk) fail("the handler's data is not the record");
    for (const Socket* o = sk->next; o; o = o->next)
      if (o->fd == sk->fd) fail("two records share a descriptor");
  }
  int bits = 0;
  for (int fd = 0; fd < SOCK_FD_MAX; ++fd) bits += sock_fd_in_use(fd);
  if (bits != records) fail("descriptor bits without records");
  if ((sock_hook != nullptr) != (records > 0)) fail("the core's upcall does not follow the records");
}

void start() {
  kiwa_fuzz::fresh_wire_link();
  emu::clock_use_virtual(true);
  emu::set_yield_hook(yield_hook, nullptr);
  no_config_file = 1;
  my_ip_addr = OWN;
  my_netmask = 0xFFFFFF00;
  _arp_add_gateway("10.0.0.1", 0);
  fds.clear();
  last = {};
  opened.clear();
  yields = 0;
  on_syn = ACCEPT;
  cfg_inactive = 1;
  // The peer never acknowledges data: what a stream sent ends by this
  // time-out, not by retransmission for ever.
  cfg_datatimeout = 20;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  start();
  bounded_reader in(data, size);
  cfg_sockdelay = size ? 1 + data[0] % 3 : 2;
  int first = socket(AF_INET, SOCK_DGRAM, 0);   // the layer is up
  if (first < 0 || close_socket(first) != 0) fail("no first socket");
  _arp_add_cache(PEER, peer_mac, 0);
  icmp6_nd_add_static(PEER6.data(), peer_mac);
  const int descriptors = kiwa_test::host_descriptors();
  const unsigned long heap = fortify_get_current();

  size_t at = 1;
  for (int n = 0; n < 40 && in.has(at, 4); ++n) {
    uint8_t op = in.u8(at++);
    yields = 0;
    switch (op % 8) {
      case 0: case 1: call_socket(in, at); break;
      case 2: case 3: call_connect(in, at); break;
      case 4: call_descriptor(uint8_t(op >> 3), in, at); break;
      case 5: mode_or_io(op, in, at); break;
      case 6: peer_moves(in, at); break;
      default: time_passes(uint32_t(in.u8(at++)) * 20); break;
    }
    check_layer();
  }

  // Whatever the input left is closed; unanswered FINs end by time-out, and
  // the records go 120 s after their close.
  std::vector<int> left;
  for (const Socket* sk = sk_list; sk; sk = sk->next) left.push_back(sk->fd);
  for (int fd : left) close_socket(fd);
  time_passes(60000, 500);
  // A connection the peer still holds after a minute (a window it never
  // opens keeps the stack probing) is reset by it, with that connection's
  // own numbers: the yield hook's reset carries the last connection's only.
  for (const Socket* sk = sk_list; sk; sk = sk->next)
    if (sk->tcp && sk->tcp->state != CLOSED && sk->tcp->state != TIMEWT && sk->tcp->state != LISTEN)
      peer_segment(kiwa_test::RST, sk->tcp->rcv_nxt, 0, {}, sk->tcp->own_port, sk->tcp->is_ip6 ? 1 : 0);
  time_passes(140000, 500);
  check_layer();
  if (sk_list) fail("a socket outlived its close");
  if (kiwa_test::host_descriptors() != descriptors) fail("a host descriptor was left open");
  if (fortify_get_current() != heap) fail("heap blocks were left");
  emu::set_yield_hook(nullptr, nullptr);
  return 0;
}

// Hand-built inputs: the first byte is SOCKDELAY (1 to 3 s), then steps of
// an operation byte and its arguments (see the calls above).
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  static const std::vector<std::vector<uint8_t>> seeds = {
      // a connection: data from the peer, then close
      {2, 0, 0, 0, 2, 0, 0, 0, 6, 0, 10, 7, 50, 4, 0, 0, 7, 50, 7, 7, 7, 7},
      // non-blocking: in progress, already, done
      {2, 0, 0, 0, 5, 0, 1, 2, 0, 0, 0, 7, 10, 2, 0, 0, 0, 7, 40, 2, 0, 0, 0, 4, 0, 0, 7, 7, 7, 7},
      // a datagram socket aimed, dissolved, aimed again, closed
      {2, 0, 6, 0, 2, 0, 0, 0, 2, 0, 8, 0, 2, 0, 0, 64, 4, 0, 0, 7, 50, 7, 7, 7, 7},
      // raw and packet sockets, dup and dup2, closes
      {2, 0, 12, 1, 0, 4, 0, 0, 4, 0, 2, 0, 0, 0, 20, 0, 0, 28, 0, 1, 4, 1, 0, 12, 0, 0, 7, 7, 7, 7},
      // refused, dropped, and a host that never answers ARP
      {1, 0, 0, 0, 2, 0, 0, 1, 0, 0, 0, 2, 1, 0, 2, 0, 0, 0, 2, 2, 3, 0, 7, 7, 7, 7},
      // the peer resets after data; the peer closes first
      {2, 0, 0, 0, 2, 0, 0, 0, 6, 0, 5, 6, 2, 0, 7, 100, 4, 0, 0, 0, 0, 0, 2, 1, 0, 0, 6, 1, 0, 4, 1, 0, 7, 7, 7, 7},
      // a stream: data from the peer read, a line sent, select, the end read
      {2, 0, 0, 0, 2, 0, 0, 0, 6, 0, 20, 13, 0, 0x24, 5, 21, 0, 0x84, 5, 29, 0, 0x44, 5, 37, 0, 7, 0, 6, 1, 0,
       13, 0, 0x04, 5, 13, 0, 0x04, 5, 7, 7, 7, 7},
      // a datagram socket: sendto large and small, a datagram in, recvfrom, vectors
      {2, 0, 6, 0, 21, 0, 0x24, 0x0A, 21, 0, 0x24, 0x14, 29, 0, 0, 9, 13, 0, 0x2C, 0x05, 13, 0, 0x8C, 0x03,
       21, 0, 0x84, 0x43, 37, 0, 0x04, 0x04, 7, 7, 7, 7},
      // the control calls on a datagram and a packet socket: the interface's
      // address, the configuration list, an ARP entry, FIONBIO, the receive
      // mode; fcntl's F_SETFL, F_GETFL and F_DUPFD; then a receive
      {2, 0, 6, 0, 0, 4, 0, 76, 0, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0,
       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 76, 0, 23, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0,
       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 76, 0, 32,
       0, 2, 0, 10, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 85, 0, 0, 0, 85, 0, 0, 0, 0, 0, 0, 0,
       0, 0, 0, 0, 0, 0, 0, 0, 0, 76, 0, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 76, 1, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 84, 0,
       5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
       0, 0, 0, 0, 0, 0, 0, 0, 0, 84, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 84, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 13, 0,
       4, 5, 7, 7, 7, 7},
      // raw and packet sockets: sends, input, receives into short and long buffers
      {2, 0, 12, 1, 0, 18, 0, 29, 0, 0x07, 29, 1, 0x07, 13, 0, 0x22, 0x0E, 13, 1, 0x24, 0x05, 21, 0, 0x24, 0x05,
       21, 1, 0xA4, 0x07, 21, 0, 0x64, 0x4A, 37, 0, 0x07, 2, 7, 7, 7, 7},
      // IPv6: a datagram socket aimed at the peer, a send, a datagram in,
      // recvfrom with a 28-byte address, sendto, close
      {2, 0, 9, 0, 2, 0, 40, 0, 21, 0, 0x04, 3, 37, 0, 10, 0, 13, 0, 0x34, 8, 21, 0x40, 0x24, 3, 4, 0, 0,
       7, 50, 7, 7, 7, 7},
      // IPv6: a stream to the peer, data from it read, a line sent, close
      {2, 0, 3, 0, 2, 0, 40, 0, 6, 0, 10, 13, 0, 0x04, 5, 21, 0, 0x04, 3, 4, 0, 0, 7, 50, 7, 7, 7, 7},
      // IPv6: a raw socket, input of the length it holds and of one that
      // claims more, receives, a send to the peer
      {2, 0, 15, 0, 37, 0, 10, 1, 13, 0, 0x04, 8, 21, 0x40, 0x24, 3, 37, 0, 10, 0x81, 13, 0, 0x04, 8, 4, 0,
       0, 7, 7, 7, 7},
      // IPv6: a datagram socket aimed at a host nobody advertises
      {2, 0, 9, 0, 2, 0, 43, 0, 7, 7, 7, 7},
  };
  if (index >= seeds.size()) return 0;
  *data = seeds[index].data();
  return seeds[index].size();
}

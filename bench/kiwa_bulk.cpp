// The stack's side of a bulk transfer: an active open to a Linux peer
// (bench/tcp_peer), then BYTES bytes of the peer's pattern one way through the
// native blocking calls, the receiver checking every byte.
//
//   kiwa_bulk ADDRESS PORT send|recv BYTES [--rx-buffer default|max] [--chunk N]
//             [--seconds S]
//
// --rx-buffer max gives the socket the largest receive buffer the socket
// calls allow. Sending, each sock_write is handed what the transmit queue has
// room for (as bench/lwip_tap queues its send buffer's room), or N bytes a
// call with --chunk N; receiving, sock_read asks for N bytes (default 65536).
// Prints "kiwa_bulk: N bytes in S s, cpu C s, sleeps V, window
// W, dropped D, offered O" (S, C and V: the transfer's seconds, CPU seconds and
// voluntary context switches, up to the last byte read or, when sending,
// acknowledged, so without the close's wait in TIME-WAIT; W: the window
// announced with the buffer empty; D: frames the receive ring had no room
// for; O: "room" or the bytes a write) and exits 0 when everything went and
// the connection closed in order. A transfer still running after S seconds
// (default 60) is aborted and reported with what it moved so far, "time
// limit" and exit status 3.
#include <sys/resource.h>
#include <tcp.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_clock.h"
#include "core/netaddr.h"
#include "link/asmpkt.h"

using namespace kiwa;

namespace {

_tcp_Socket sock;
// sock_set_rx_buffer keeps at most this many bytes of an area.
constexpr uint32_t largest_rx_area = 0xFFFE;
uint8_t rx_area[largest_rx_area];

const char* text_of(const sock_header* s) {
  const char* t = sock_error_text(s);
  return t ? t : "-";
}

int usage() {
  std::fprintf(stderr,
               "usage: kiwa_bulk ADDRESS PORT send|recv BYTES [--rx-buffer default|max]"
               " [--chunk N] [--seconds S]\n");
  return 2;
}

struct outcome {
  uint64_t bytes = 0;
  bool ok = false;
  bool late = false;   // the time limit ended it
};


outcome receive(uint64_t bytes, int chunk, double deadline) {
  std::vector<uint8_t> buf(static_cast<size_t>(chunk));
  outcome o;
  while (o.bytes < bytes) {
    if (now_s() > deadline) {
      o.late = true;
      return o;
    }
    int want = bytes - o.bytes < uint64_t(chunk) ? int(bytes - o.bytes) : chunk;
    int n = sock_read(&sock, buf.data(), want);
    for (int i = 0; i < n; ++i) {
      if (buf[size_t(i)] != pattern_at(o.bytes + uint64_t(i))) {
        std::printf("kiwa_bulk: wrong byte at offset %llu\n",
                    static_cast<unsigned long long>(o.bytes + uint64_t(i)));
        return o;
      }
    }
    o.bytes += uint64_t(n);
    if (n < want) break;   // the peer closed early
  }
  o.ok = o.bytes == bytes;
  return o;
}

// chunk 0: each write is handed the queue's room (which grows with the
// peer's window, up to 64 KiB), and a full queue is left to a pass of the
// stack.
outcome send(uint64_t bytes, int chunk, double deadline) {
  // The pattern repeats every 251 bytes: each write starts at its phase.
  const uint32_t most = chunk > 0 ? uint32_t(chunk) : 65536;
  std::vector<uint8_t> buf(size_t(most) + 251);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = pattern_at(i);
  outcome o;
  while (o.bytes < bytes) {
    if (now_s() > deadline) {
      o.late = true;
      return o;
    }
    const uint32_t room = sock_tx_left(&sock);
    const uint32_t offer = chunk > 0 || room > most ? most : room;
    if (offer == 0) {
      if (!tcp_tick(&sock)) return o;
      continue;
    }
    int n = bytes - o.bytes < uint64_t(offer) ? int(bytes - o.bytes) : int(offer);
    if (sock_write(&sock, buf.data() + o.bytes % 251, n) != n) return o;
    o.bytes += uint64_t(n);
  }
  // The transfer ends when the peer has acknowledged the last byte.
  while (sock_tx_used(&sock) > 0) {
    if (now_s() > deadline) {
      o.late = true;
      return o;
    }
    if (!tcp_tick(&sock)) return o;
  }
  o.ok = true;
  return o;
}

long sleeps() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  const char* address = argv[1];
  uint16_t port = uint16_t(std::atoi(argv[2]));
  bool sending = std::strcmp(argv[3], "send") == 0;
  if (!sending && std::strcmp(argv[3], "recv") != 0) return usage();
  uint64_t bytes = std::strtoull(argv[4], nullptr, 10);
  bool largest = false;
  int chunk = 0;   // receiving: 65536
  double seconds = 60;
  for (int i = 5; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rx-buffer") && i + 1 < argc) {
      ++i;
      if (!std::strcmp(argv[i], "max")) largest = true;
      else if (std::strcmp(argv[i], "default") != 0) return usage();
    } else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--chunk") && i + 1 < argc) {
      chunk = std::atoi(argv[++i]);
      if (chunk <= 0) return usage();
    } else {
      return usage();
    }
  }

  sock_init(sizeof(_tcp_Socket), sizeof(_udp_Socket));
  uint32_t ip = text_to_ip4(address);
  if (!ip || !tcp_open(&sock, 0, ip, port, nullptr)) {
    std::printf("kiwa_bulk: open failed: %s\n", text_of(&sock));
    return 1;
  }
  // Before the handshake, so that the first window announced is the buffer's.
  if (largest) sock_set_rx_buffer(&sock, rx_area, sizeof rx_area);
  int status = 0;
  if (sock_wait_for_open(&sock, 20, nullptr, &status) != 0) {
    std::printf("kiwa_bulk: not connected: %s\n", text_of(&sock));
    return 1;
  }
  // The window the handshake's last segment announced, with the buffer still
  // empty: the largest the stack announces (less than the buffer when that is
  // more than the receive ring holds).
  const unsigned window = unsigned(sock.adv_window);
  double t0 = now_s(), c0 = cpu_s();
  long v0 = sleeps();
  const double deadline = t0 + seconds;
  outcome o = sending ? send(bytes, chunk, deadline)
                      : receive(bytes, chunk > 0 ? chunk : 65536, deadline);
  // The transfer's own figures, without the close and its wait in TIME-WAIT.
  const double t1 = now_s(), c1 = cpu_s();
  const long v1 = sleeps();
  char offered[16] = "room";
  if (chunk > 0 || !sending) std::snprintf(offered, sizeof offered, "%d", chunk > 0 ? chunk : 65536);
  if (o.late) {
    sock_abort(&sock);
    std::printf("kiwa_bulk: %llu bytes in %.6f s, cpu %.6f s, sleeps %ld, window %u, dropped %lu,"
                " offered %s, time limit\n",
                static_cast<unsigned long long>(o.bytes), t1 - t0, c1 - c0, v1 - v0, window,
                static_cast<unsigned long>(pkt_dropped()), offered);
    return 3;
  }
  sock_close(&sock);
  sock_wait_for_close(&sock, 30, nullptr, &status);
  std::printf("kiwa_bulk: %llu bytes in %.6f s, cpu %.6f s, sleeps %ld, window %u, dropped %lu,"
              " offered %s, close %d: %s; the close took %.3f s\n",
              static_cast<unsigned long long>(o.bytes), t1 - t0, c1 - c0, v1 - v0, window,
              static_cast<unsigned long>(pkt_dropped()), offered, status, text_of(&sock),
              now_s() - t1);
  return o.ok && status == 1 ? 0 : 1;
}

// TCP with real peers, the stack started from KIWANO.CFG as an application
// starts it. Options before the command:
//   -b SIZE   receive buffer of SIZE bytes instead of the socket's own
//   -d        the packet debugger on (the "DEBUG." keys say where to)
//   -k KEY    signs the connection with the TCP MD5 option under KEY
//   -u SIZE   receives into an area of SIZE bytes (user-buffer receive)
//   -6        turns IPv6 on (prints "addr ADDRESS") and serves over IPv6: the
//             listener is marked IPv6 after tcp_listen, as the BSD layer
//             marks its own (serve commands only)
//   -l PORT   also keeps an IPv4 listener on PORT while it runs
// Commands (an active open unless the command begins with "serve"):
//   send HOST PORT FILE          sends the file, closes, waits for the close
//   recv HOST PORT OUTFILE       receives until the peer closes
//   echo HOST PORT FILE OUTFILE  sends the file, closes its side at once and
//                                receives until the peer closes
//   lateread HOST PORT OUTFILE   reads nothing until the peer has closed,
//                                then reads what it sent
//   wait HOST PORT               opens and waits until the peer ends it
//   queue HOST PORT FILE         queues as much of the file as the connection
//                                takes until the peer's FIN, then waits for
//                                the close; prints how much went
//   serve-recv PORT OUTFILE      waits for a peer, receives until it closes
//   serve-send PORT FILE         waits for a peer, sends the file, closes
//   serve-echo PORT BYTES OUT    waits for a peer, receives BYTES bytes into
//                                OUT, sends them back, closes
//   abort HOST PORT              waits for the peer's first bytes, then aborts
// Prints a line with the outcome and the socket's text; exit 0 when the
// transfer completed, 1 otherwise, 2 on misuse.
#include <tcp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/hostid.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "net/ip6_in.h"
#include "transport/pctcp.h"

using namespace kiwa;

namespace {

_tcp_Socket sock;
_tcp_Socket ip4_listener;
bool over_ip6;
std::vector<uint8_t> user_rx;
const char* md5_key;
std::vector<uint8_t> user_area;

int usage() {
  std::fprintf(stderr,
               "usage: tcpprobe [-b SIZE] [-d] [-k KEY] [-u SIZE] [-6] [-l PORT] send HOST PORT FILE |"
               " recv HOST PORT OUT | echo HOST PORT FILE OUT | lateread HOST PORT OUT |"
               " wait HOST PORT | queue HOST PORT FILE | abort HOST PORT |"
               " serve-recv PORT OUT | serve-send PORT FILE | serve-echo PORT BYTES OUT\n");
  return 2;
}

const char* text_of(const sock_header* s) {
  const char* t = sock_error_text(s);
  return t ? t : "-";
}

bool read_file(const char* name, std::vector<uint8_t>* out) {
  FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  std::fclose(f);
  return true;
}

// What the options ask of a socket just opened: the key before the next
// tcp_tick, the receive buffer, the user-buffer area.
void set_up_socket() {
  if (md5_key) tcp_md5_secret(&sock, md5_key);
  if (!user_rx.empty()) sock_set_rx_buffer(&sock, user_rx.data(), uint32_t(user_rx.size()));
  if (!user_area.empty()) sock_recv_init(&sock, user_area.data(), uint32_t(user_area.size()));
}

// The next bytes from the user-buffer area, driving the stack until some
// come; 0 once the peer has closed (or reset) and nothing is left.
int user_read(uint8_t* buf, int len) {
  for (;;) {
    int n = sock_recv(&sock, buf, uint32_t(len));
    if (n != 0) return n > 0 ? n : 0;
    if (sock.local_flags & SOCK_LF_FIN_RECEIVED) return 0;
    if (!tcp_tick(&sock)) return 0;
    idle_yield();
  }
}

bool open_active(const char* host, const char* port) {
  uint32_t ip = text_to_ip4(host);
  if (!ip || !tcp_open(&sock, 0, ip, uint16_t(std::atoi(port)), nullptr)) {
    std::printf("open failed: %s\n", text_of(&sock));
    return false;
  }
  set_up_socket();
  int status = 0;
  if (sock_wait_for_open(&sock, 20, nullptr, &status) != 0) {
    std::printf("not connected: %s\n", text_of(&sock));
    return false;
  }
  std::printf("connected from port %u\n", sock.own_port);
  std::fflush(stdout);
  return true;
}

bool open_passive(const char* port) {
  if (!tcp_listen(&sock, uint16_t(std::atoi(port)), 0, 0, nullptr, 60)) {
    std::printf("listen failed: %s\n", text_of(&sock));
    return false;
  }
  if (over_ip6) sock.is_ip6 = 1;
  set_up_socket();
  std::printf("listening on %s\n", port);
  std::fflush(stdout);
  int status = 0;
  if (sock_wait_for_open(&sock, 60, nullptr, &status) != 0) {
    std::printf("no peer: %s\n", text_of(&sock));
    return false;
  }
  if (over_ip6)
    std::printf("accepted [%s]:%u\n", ip6_to_text(sock.peer_ip6), sock.peer_port);
  else
    std::printf("accepted %s:%u\n", ip4_to_text(nullptr, sock.peer_ip), sock.peer_port);
  std::fflush(stdout);
  return true;
}

// Everything the peer sends until it closes, or the first `limit` bytes.
long receive_all(const char* outfile, long limit = -1) {
  FILE* f = std::fopen(outfile, "wb");
  if (!f) return -1;
  static uint8_t buf[16384];
  long total = 0;
  for (;;) {
    int want = int(sizeof buf);
    if (limit >= 0 && limit - total < want) want = int(limit - total);
    if (want == 0) break;
    int n = user_area.empty() ? sock_read(&sock, buf, want) : user_read(buf, want);
    if (n > 0) {
      std::fwrite(buf, 1, size_t(n), f);
      total += n;
    }
    if (user_area.empty() ? n < want : n <= 0) break;
  }
  std::fclose(f);
  return total;
}

bool send_file(const char* file, long* sent) {
  std::vector<uint8_t> data;
  if (!read_file(file, &data)) return false;
  *sent = 0;
  const int piece = 32768;
  for (size_t at = 0; at < data.size();) {
    int n = int(data.size() - at) < piece ? int(data.size() - at) : piece;
    if (sock_write(&sock, data.data() + at, n) != n) return false;
    at += size_t(n);
    *sent += n;
  }
  return true;
}

int finish_sending(long sent, bool ok) {
  sock_close(&sock);
  int status = 0;
  sock_wait_for_close(&sock, 60, nullptr, &status);
  std::printf("sent %ld bytes, %s, close %d: %s\n", sent, ok ? "complete" : "incomplete", status,
              text_of(&sock));
  return ok && status == 1 ? 0 : 1;
}

int cmd_send(const char* file) {
  long sent = 0;
  bool ok = send_file(file, &sent);
  return finish_sending(sent, ok);
}

int cmd_recv(const char* outfile) {
  long got = receive_all(outfile);
  sock_close(&sock);
  int status = 0;
  sock_wait_for_close(&sock, 30, nullptr, &status);
  std::printf("received %ld bytes, close %d: %s\n", got, status, text_of(&sock));
  return got >= 0 && status == 1 ? 0 : 1;
}

int cmd_echo(const char* file, const char* outfile) {
  long sent = 0;
  if (!send_file(file, &sent)) {
    std::printf("send failed: %s\n", text_of(&sock));
    return 1;
  }
  sock_close(&sock);
  long got = receive_all(outfile);
  int status = 0;
  sock_wait_for_close(&sock, 30, nullptr, &status);
  std::printf("sent %ld bytes, received %ld bytes, close %d: %s\n", sent, got, status, text_of(&sock));
  return got >= 0 && status == 1 ? 0 : 1;
}

int cmd_lateread(const char* outfile) {
  // Drive the stack without reading until the peer's FIN is in.
  for (int i = 0; i < 200000 && !(sock.local_flags & SOCK_LF_FIN_RECEIVED); ++i) {
    if (!tcp_tick(&sock)) break;
  }
  std::printf("peer closed first: %s, %d bytes waiting\n",
              (sock.local_flags & SOCK_LF_FIN_RECEIVED) ? "yes" : "no", int(sock_rx_used(&sock)));
  long got = receive_all(outfile);
  std::printf("received %ld bytes after the close: %s\n", got, text_of(&sock));
  return got > 0 ? 0 : 1;
}

int cmd_queue(const char* file) {
  std::vector<uint8_t> data;
  if (!read_file(file, &data)) return usage();
  size_t queued = 0;
  while (queued < data.size() && sock.state == ESTAB) {
    int n = sock_fastwrite(&sock, data.data() + queued, int(data.size() - queued));
    queued += size_t(n > 0 ? n : 0);
    tcp_tick(&sock);
  }
  std::printf("queued %zu bytes, then %s\n", queued, tcp_state_names[sock.state]);
  std::fflush(stdout);
  int status = 0;
  sock_wait_for_close(&sock, 60, nullptr, &status);
  std::printf("close %d: %s\n", status, text_of(&sock));
  return status == 1 ? 0 : 1;
}

int cmd_serve_echo(long bytes, const char* outfile) {
  long got = receive_all(outfile, bytes);
  std::printf("received %ld bytes\n", got);
  std::fflush(stdout);
  if (got != bytes) return 1;
  return cmd_send(outfile);
}

int cmd_abort() {
  int status = 0;
  int r = sock_wait_for_data(&sock, 20, nullptr, &status);
  uint8_t buf[512];
  int n = user_area.empty() ? sock_fastread(&sock, buf, sizeof buf) : sock_recv(&sock, buf, sizeof buf);
  sock_abort(&sock);
  for (int i = 0; i < 100; ++i) tcp_tick(nullptr);
  std::printf("aborted after %d bytes (wait %d): %s\n", n, r, text_of(&sock));
  return n > 0 ? 0 : 1;
}

int cmd_wait() {
  int status = 0;
  int r = sock_wait_for_data(&sock, 30, nullptr, &status);
  while (r == 0) {
    uint8_t buf[512];
    sock_fastread(&sock, buf, sizeof buf);
    r = sock_wait_for_data(&sock, 30, nullptr, &status);
  }
  std::printf("ended %d: %s\n", r, text_of(&sock));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  int ip4_port = 0;
  for (;;) {
    if (i + 1 < argc && std::strcmp(argv[i], "-b") == 0) {
      user_rx.resize(size_t(std::atoi(argv[i + 1])));
      i += 2;
    } else if (i + 1 < argc && std::strcmp(argv[i], "-k") == 0) {
      md5_key = argv[i + 1];
      i += 2;
    } else if (i + 1 < argc && std::strcmp(argv[i], "-u") == 0) {
      user_area.resize(size_t(std::atoi(argv[i + 1])));
      i += 2;
    } else if (i + 1 < argc && std::strcmp(argv[i], "-l") == 0) {
      ip4_port = std::atoi(argv[i + 1]);
      i += 2;
    } else if (i < argc && std::strcmp(argv[i], "-6") == 0) {
      over_ip6 = true;
      ++i;
    } else if (i < argc && std::strcmp(argv[i], "-d") == 0) {
      dbug_init();
      ++i;
    } else if (i < argc && argv[i][0] == '-') {
      return usage();
    } else {
      break;
    }
  }
  if (i >= argc) return usage();
  std::string cmd = argv[i];
  char** a = argv + i + 1;
  int n = argc - i - 1;
  sock_init(sizeof(_tcp_Socket), sizeof(_udp_Socket));
  if (over_ip6) {
    _ip6_init_link_local();
    std::printf("addr %s\n", ip6_to_text(my_ip6_addr));
    std::fflush(stdout);
  }
  if (ip4_port && !tcp_listen(&ip4_listener, uint16_t(ip4_port), 0, 0, nullptr, 0)) {
    std::printf("listen failed: %s\n", text_of(&ip4_listener));
    return 1;
  }

  if (cmd == "serve-recv" && n == 2) return open_passive(a[0]) ? cmd_recv(a[1]) : 1;
  if (cmd == "serve-send" && n == 2) return open_passive(a[0]) ? cmd_send(a[1]) : 1;
  if (cmd == "serve-echo" && n == 3) return open_passive(a[0]) ? cmd_serve_echo(std::atol(a[1]), a[2]) : 1;
  if (n < 2 || over_ip6) return usage();
  bool want = (cmd == "send" && n == 3) || (cmd == "recv" && n == 3) || (cmd == "echo" && n == 4) ||
              (cmd == "lateread" && n == 3) || (cmd == "wait" && n == 2) ||
              (cmd == "queue" && n == 3) || (cmd == "abort" && n == 2);
  if (!want) return usage();
  if (!open_active(a[0], a[1])) return 1;
  if (cmd == "send") return cmd_send(a[2]);
  if (cmd == "recv") return cmd_recv(a[2]);
  if (cmd == "echo") return cmd_echo(a[2], a[3]);
  if (cmd == "lateread") return cmd_lateread(a[2]);
  if (cmd == "queue") return cmd_queue(a[2]);
  if (cmd == "abort") return cmd_abort();
  return cmd_wait();
}

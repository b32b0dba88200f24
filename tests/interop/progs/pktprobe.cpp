// A small packet-driver client for the backend tests: it finds the driver by
// its signature as a DOS program does, opens a handle for every type, sends
// the frames asked for and prints the frames it receives, one hex line each.
//
//   pktprobe [--mode N] [--arp SENDER_IP TARGET_IP]
//            [--udp SRC_IP DST_IP DST_MAC PORT TEXT] [--ping SRC_IP DST_IP]
//            [--count N] [--type XXXX] [--timeout MS] [--retry MS]
//            [--quiet IP PORT]
//
// --udp and --arp build Ethernet frames; --ping builds a bare IPv4 echo
// request for a serial (TUN) link. It prints "ready" once its handle is open
// and exits 0 when it has received --count frames (of --type, an EtherType,
// or an IP protocol number on a serial link), 1 otherwise. With --retry it
// sends its frames again every MS until then, as a client would while a
// link comes up.
//
// --quiet has the kernel send datagrams to IP:PORT (through a socket of the
// host) while the program stays out of the machine, then enters it once: by
// one interrupt point ("point: N" with the datagrams it delivered), and by
// one yield ("yield: END N", how the yield ended).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dpmi.h"
#include "platform/machine.h"
#include "platform/memory.h"

namespace {

using bytes = std::vector<uint8_t>;

struct rx_state {
  uint16_t seg = 0;
  std::deque<bytes> frames;
};

constexpr uint16_t rx_entry = 0x000C;
constexpr uint16_t rx_buffer = 0x0100;
constexpr uint16_t tx_area = 0x0800;

void receiver(emu::dpmi_regs& r, void* ctx) {
  auto& st = *static_cast<rx_state*>(ctx);
  if (r.x.ax == 0) {
    bool fits = r.x.cx <= 1600;
    r.x.es = fits ? st.seg : 0;
    r.x.di = fits ? rx_buffer : 0;
    return;
  }
  bytes f(r.x.cx);
  emu::dosmemget(emu::linear(r.x.ds, r.x.si), f.size(), f.data());
  st.frames.push_back(std::move(f));
}

int find_driver() {
  for (int v = 0x60; v <= 0x80; ++v) {
    uint32_t vec = emu::get_rm_vector(v);
    uint32_t lin = emu::linear(uint16_t(vec >> 16), uint16_t(vec));
    if (!lin) continue;
    char sig[9] = {};
    emu::dosmemget(lin + 3, 8, sig);
    if (std::strcmp(sig, "PKT DRVR") == 0) return v;
  }
  return 0;
}

bool call(int vector, uint8_t ah, emu::dpmi_regs& r) {
  r.h.ah = ah;
  emu::dpmi_int(vector, &r);
  if (r.x.flags & emu::flag_carry) {
    std::fprintf(stderr, "pktprobe: function %02Xh failed, error %d\n", ah, r.h.dh);
    return false;
  }
  return true;
}

uint32_t ip_of(const char* text) {
  in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) {
    std::fprintf(stderr, "pktprobe: bad address %s\n", text);
    std::exit(2);
  }
  return ntohl(a.s_addr);
}

bool mac_of(const char* text, uint8_t* mac) {
  unsigned v[6];
  if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    return false;
  for (int i = 0; i < 6; ++i) mac[i] = uint8_t(v[i]);
  return true;
}

void put16(bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void put32(bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

uint16_t checksum(const uint8_t* p, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (len & 1) sum += uint32_t(p[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

bytes ether_header(const uint8_t* dst, const uint8_t* src, uint16_t type) {
  bytes f(14);
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, src, 6);
  put16(f, 12, type);
  return f;
}

bytes arp_request(const uint8_t* mac, uint32_t sender, uint32_t target) {
  static const uint8_t all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  bytes f = ether_header(all, mac, 0x0806);
  f.resize(60, 0);
  uint8_t* a = f.data() + 14;
  a[1] = 1;       // hardware type Ethernet
  a[2] = 0x08;    // protocol IPv4
  a[4] = 6;
  a[5] = 4;
  a[7] = 1;       // request
  std::memcpy(a + 8, mac, 6);
  put32(f, 14 + 14, sender);
  put32(f, 14 + 24, target);
  return f;
}

bytes ipv4(uint32_t src, uint32_t dst, uint8_t proto, const bytes& payload) {
  bytes p(20 + payload.size(), 0);
  p[0] = 0x45;
  put16(p, 2, uint16_t(20 + payload.size()));
  put16(p, 4, 0x4B57);
  p[8] = 64;
  p[9] = proto;
  put32(p, 12, src);
  put32(p, 16, dst);
  put16(p, 10, checksum(p.data(), 20));
  if (!payload.empty()) std::memcpy(p.data() + 20, payload.data(), payload.size());
  return p;
}

bytes udp(uint32_t src, uint32_t dst, uint16_t port, const std::string& text) {
  bytes u(8 + text.size(), 0);
  put16(u, 0, port);
  put16(u, 2, port);
  put16(u, 4, uint16_t(u.size()));
  std::memcpy(u.data() + 8, text.data(), text.size());
  bytes pseudo(12 + u.size(), 0);
  put32(pseudo, 0, src);
  put32(pseudo, 4, dst);
  pseudo[9] = 17;
  put16(pseudo, 10, uint16_t(u.size()));
  std::memcpy(pseudo.data() + 12, u.data(), u.size());
  uint16_t c = checksum(pseudo.data(), pseudo.size());
  put16(u, 6, c ? c : 0xFFFF);
  return ipv4(src, dst, 17, u);
}

bytes echo_request(uint32_t src, uint32_t dst) {
  bytes m(16, 0);
  m[0] = 8;
  put16(m, 4, 0x4B57);
  put16(m, 6, 1);
  std::memcpy(m.data() + 8, "kiwa-32!", 8);
  put16(m, 2, checksum(m.data(), m.size()));
  return ipv4(src, dst, 1, m);
}

// The EtherType of an Ethernet frame, or the IP protocol of a bare packet.
int frame_kind(const bytes& f, bool serial) {
  if (serial) return f.size() >= 20 && (f[0] >> 4) == 4 ? f[9] : -1;
  return f.size() >= 14 ? f[12] << 8 | f[13] : -1;
}

void print_frame(const bytes& f) {
  std::printf("rx ");
  for (uint8_t b : f) std::printf("%02x", b);
  std::printf("\n");
  std::fflush(stdout);
}

// The kernel sends TEXT to ip:port now; the program makes no call into the
// machine until the frame has surely reached the device.
void kernel_sends(const char* ip, int port, const char* text) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(ip_of(ip));
  if (fd < 0 || sendto(fd, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to) < 0) {
    std::perror("pktprobe: sendto");
    std::exit(1);
  }
  close(fd);
  timespec pause{0, 50 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

int count_text(std::deque<bytes>& frames, const char* text) {
  int n = 0;
  const size_t len = std::strlen(text);
  for (const bytes& f : frames)
    if (f.size() >= len && std::memcmp(f.data() + f.size() - len, text, len) == 0) ++n;
  frames.clear();
  return n;
}

const char* end_name(emu::yield_end e) {
  switch (e) {
    case emu::yield_end::not_slept: return "not-slept";
    case emu::yield_end::device: return "device";
    case emu::yield_end::key: return "key";
    case emu::yield_end::signal: return "signal";
    case emu::yield_end::time: return "time";
  }
  return "?";
}

void quiet_checks(rx_state& st, const char* ip, int port) {
  // First until the kernel's datagrams come through: its side of the device
  // may still be coming up.
  bool through = false;
  for (int round = 0; round < 50 && !through; ++round) {
    kernel_sends(ip, port, "quiet sync");
    for (int i = 0; i < 100; ++i) emu::dpmi_yield();
    through = count_text(st.frames, "quiet sync") > 0;
  }
  if (!through) {
    std::fprintf(stderr, "pktprobe: the kernel's datagrams never arrived\n");
    std::exit(1);
  }
  kernel_sends(ip, port, "quiet point");
  emu::interrupt_point();
  std::printf("point: %d\n", count_text(st.frames, "quiet point"));
  kernel_sends(ip, port, "quiet yield");
  emu::dpmi_yield();
  const emu::yield_end e = emu::last_yield_end();
  std::printf("yield: %s %d\n", end_name(e), count_text(st.frames, "quiet yield"));
  std::fflush(stdout);
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: see the head of pktprobe.cpp\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int mode = 0, count = 0, type = -1;
  long timeout_ms = 3000, retry_ms = 0;
  std::vector<std::vector<std::string>> to_send;
  std::vector<std::string> quiet;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&](int n) {
      if (i + n >= argc) usage();
      std::vector<std::string> v{a};
      for (int k = 1; k <= n; ++k) v.push_back(argv[i + k]);
      i += n;
      return v;
    };
    if (a == "--mode") mode = std::atoi(need(1)[1].c_str());
    else if (a == "--count") count = std::atoi(need(1)[1].c_str());
    else if (a == "--type") type = int(std::strtol(need(1)[1].c_str(), nullptr, 16));
    else if (a == "--timeout") timeout_ms = std::atol(need(1)[1].c_str());
    else if (a == "--retry") retry_ms = std::atol(need(1)[1].c_str());
    else if (a == "--arp") to_send.push_back(need(2));
    else if (a == "--udp") to_send.push_back(need(5));
    else if (a == "--ping") to_send.push_back(need(2));
    else if (a == "--quiet") quiet = need(2);
    else usage();
  }

  int vector = find_driver();
  if (!vector) {
    std::fprintf(stderr, "pktprobe: no packet driver at 0x60..0x80\n");
    return 1;
  }
  emu::dpmi_regs r{};
  r.h.al = 0xFF;
  if (!call(vector, 0x01, r)) return 1;
  const uint8_t link_class = r.h.ch;
  const bool serial = link_class == 6 || link_class == 9 || link_class == 18;

  rx_state st;
  int sel = 0;
  int seg = emu::dpmi_allocate_dos_memory(256, &sel);
  if (seg <= 0) return 1;
  st.seg = uint16_t(seg);
  emu::rm_bind(st.seg, rx_entry, receiver, &st);

  r = {};
  r.h.al = link_class;
  r.x.bx = 0xFFFF;
  r.x.es = st.seg;
  r.x.di = rx_entry;
  if (!call(vector, 0x02, r)) return 1;
  const uint16_t handle = r.x.ax;

  uint8_t mac[6] = {};
  if (!serial) {
    r = {};
    r.x.bx = handle;
    r.x.cx = 6;
    r.x.es = st.seg;
    r.x.di = 0x0780;
    if (!call(vector, 0x06, r)) return 1;
    emu::dosmemget(emu::linear(st.seg, 0x0780), 6, mac);
  }
  if (mode) {
    r = {};
    r.x.bx = handle;
    r.x.cx = uint16_t(mode);
    if (!call(vector, 0x14, r)) return 1;
  }
  std::printf("ready class %d mac %02x:%02x:%02x:%02x:%02x:%02x\n", link_class, mac[0], mac[1],
              mac[2], mac[3], mac[4], mac[5]);
  std::fflush(stdout);

  auto send_all = [&]() {
    for (const auto& s : to_send) {
      bytes f;
      if (s[0] == "--arp") {
        f = arp_request(mac, ip_of(s[1].c_str()), ip_of(s[2].c_str()));
      } else if (s[0] == "--udp") {
        uint8_t dst[6];
        if (!mac_of(s[3].c_str(), dst)) usage();
        bytes p = udp(ip_of(s[1].c_str()), ip_of(s[2].c_str()), uint16_t(std::atoi(s[4].c_str())), s[5]);
        f = ether_header(dst, mac, 0x0800);
        f.resize(p.size() + 14 < 60 ? 60 : p.size() + 14, 0);
        std::memcpy(f.data() + 14, p.data(), p.size());
      } else {
        f = echo_request(ip_of(s[1].c_str()), ip_of(s[2].c_str()));
      }
      emu::dosmemput(f.data(), f.size(), emu::linear(st.seg, tx_area));
      r = {};
      r.x.cx = uint16_t(f.size());
      r.x.ds = st.seg;
      r.x.si = tx_area;
      if (!call(vector, 0x04, r)) return false;
    }
    return true;
  };
  if (!send_all()) return 1;
  if (!quiet.empty()) quiet_checks(st, quiet[1].c_str(), std::atoi(quiet[2].c_str()));

  int got = 0;
  const uint64_t end = emu::now_ns() + uint64_t(timeout_ms) * 1000000u;
  uint64_t next_send = emu::now_ns() + uint64_t(retry_ms) * 1000000u;
  while (got < count && emu::now_ns() < end) {
    emu::dpmi_yield();
    if (retry_ms > 0 && emu::now_ns() >= next_send) {
      if (!send_all()) return 1;
      next_send = emu::now_ns() + uint64_t(retry_ms) * 1000000u;
    }
    while (!st.frames.empty()) {
      bytes f = std::move(st.frames.front());
      st.frames.pop_front();
      if (type >= 0 && frame_kind(f, serial) != type) continue;
      print_frame(f);
      ++got;
    }
  }
  r = {};
  r.x.bx = handle;
  call(vector, 0x03, r);
  return got >= count ? 0 : 1;
}

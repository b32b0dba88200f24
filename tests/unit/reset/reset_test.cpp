// The stack's reset gives back the stack a program finds at its start: after
// a start-up and some traffic, every variable of every module holds again
// the bytes it held before the first test ran. The variables are found in
// this program's own symbol table, so a module added later is checked too,
// whether or not its reset was written.
#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/kiwa_socket.h>
#include <tcp.h>

#include "bsd/socket.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "startup/sock_ini.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "net/pcping.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "resolver/gethost.h"
#include "resolver/getprot.h"
#include "resolver/getserv.h"
#include "resolver/res_init.h"
#include "resolver/udp_dom.h"
#include "support/link_wire.h"
#include "support/tcp_frames.h"
#include "support/udp_frames.h"

namespace {

using kiwa_test::bytes;
using kiwa_test::ip4;

struct variable {
  std::string name;
  uintptr_t address;
  size_t size;
};

std::string demangled(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

// Buffers that only hold the text of the last call that formatted into
// them, and what lives once per process (the shut-down registered with the
// C library's exit processing): no reset needs to bring them back.
bool is_scratch(const std::string& name) {
  static const char* const scratch[] = {
      "::text", "::buf", "::unknown", "ip4_pair", "ip4_net_ring", "ip6_ring", "ip6_static",
      "text_buf", "name_buf", "expand_buf", "resolve_errbuf", "shutdown_registered",
  };
  for (const char* s : scratch)
    if (name.size() >= std::strlen(s) && name.find(s) != std::string::npos) return true;
  return false;
}

// The writable variables of namespace kiwa, from the ELF symbol table of this
// program, at their addresses in this process.
std::vector<variable> stack_variables() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(image.data());
  const auto* sh = reinterpret_cast<const Elf32_Shdr*>(image.data() + eh->e_shoff);
  std::vector<variable> out;
  uintptr_t bias = 0;
  bool bias_known = false;
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_SYMTAB) continue;
    const auto* syms = reinterpret_cast<const Elf32_Sym*>(image.data() + sh[i].sh_offset);
    const char* names = image.data() + sh[sh[i].sh_link].sh_offset;
    size_t n = sh[i].sh_size / sizeof(Elf32_Sym);
    for (size_t k = 0; k < n; ++k) {
      const Elf32_Sym& s = syms[k];
      const char* raw = names + s.st_name;
      if (ELF32_ST_TYPE(s.st_info) != STT_OBJECT || s.st_size == 0 || s.st_shndx >= eh->e_shnum)
        continue;
      if (!(sh[s.st_shndx].sh_flags & SHF_WRITE)) continue;
      if (std::strncmp(raw, "_ZN4kiwa", 8) != 0 && std::strncmp(raw, "_ZZN4kiwa", 9) != 0) continue;
      std::string name = demangled(raw);
      if (name == "kiwa::my_ip_addr") {
        bias = reinterpret_cast<uintptr_t>(&kiwa::my_ip_addr) - s.st_value;
        bias_known = true;
      }
      out.push_back({name, s.st_value, s.st_size});
    }
  }
  EXPECT_TRUE(bias_known) << "no symbol table in this program";
  for (variable& v : out) v.address += bias;
  return out;
}

struct snapshot {
  std::vector<variable> vars;
  std::vector<bytes> values;
};

snapshot take(const std::vector<variable>& vars) {
  snapshot s{vars, {}};
  for (const variable& v : vars) {
    const auto* p = reinterpret_cast<const uint8_t*>(v.address);
    s.values.emplace_back(p, p + v.size);
  }
  return s;
}

// Taken before the first test and the first reset, with the layers bound to
// each other as the reset leaves them.
snapshot& at_start() {
  static snapshot s;
  return s;
}

class program_start : public ::testing::Environment {
  void SetUp() override {
    if (!at_start().vars.empty()) return;
    kiwa::stack_bind_layers();
    at_start() = take(stack_variables());
  }
};
const auto* const the_start = ::testing::AddGlobalTestEnvironment(new program_start);

// A start-up from a configuration that touches many modules' settings, then
// traffic through ARP, ICMP, UDP and TCP.
void work_the_stack() {
  char dir[] = "/tmp/kiwa-reset-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string cfg = std::string(dir) + "/KIWANO.CFG";
  FILE* f = std::fopen(cfg.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("MY_IP = 10.0.0.2\nNETMASK = 255.255.255.0\nGATEWAY = 10.0.0.1\n"
             "NAMESERVER = 10.0.0.53\nHOSTNAME = resetting\nDOMAIN.SUFFIX = kiwa.test\n"
             "ARP.TIMEOUT = 3\nTCP.OPT.TS = 1\nTCP.NAGLE = 0\nIP.DEF_TTL = 33\n"
             "ETHIP = 02:00:00:00:00:01, 10.0.0.1\nDEBUG = 0\nNETDB_ALIVE = 60\n"
             "BIND.RES_OPTIONS = ndots:2\nBIND.HOSTALIASES = aliases\n",
             f);
  // The network database files, each loaded and left open.
  const std::string base = std::string(dir) + "/";
  const char* const files[][2] = {
      {"HOSTS", "10.0.0.5 alpha a1\n"}, {"SERVICES", "echo 7/tcp\n"}, {"PROTOCOLS", "1 icmp\n"},
      {"NETWORKS", "loopback 127\n"},   {"ETHERS", "02:00:00:00:00:05 alpha\n"},
  };
  for (const auto& kf : files) {
    FILE* db = std::fopen((base + kf[0]).c_str(), "w");
    ASSERT_TRUE(db);
    std::fputs(kf[1], db);
    std::fclose(db);
    std::fprintf(f, "%s = %s%s\n", kf[0], base.c_str(), kf[0]);
  }
  std::fclose(f);
  setenv("KIWANO_CFG", dir, 1);
  emu::clock_use_virtual(true);
  ASSERT_EQ(kiwa::sock_init(sizeof(kiwa::_tcp_Socket), sizeof(kiwa::_udp_Socket)), 0);
  std::remove(cfg.c_str());
  for (const auto& kf : files) std::remove((base + kf[0]).c_str());
  rmdir(dir);
  kiwa::gethostbyname("a1");
  kiwa::getservbyname("echo", nullptr);
  kiwa::getprotoent();
  kiwa::res_init();

  static kiwa::_udp_Socket u;
  static kiwa::_tcp_Socket t;
  const uint8_t peer_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  ASSERT_EQ(kiwa::udp_open(&u, 4000, ip4(10, 0, 0, 1), 7000, nullptr), 1);
  kiwa::sock_write(&u, reinterpret_cast<const uint8_t*>("hello"), 5);
  kiwa_test::wire_deliver(kiwa_test::eth_frame(kiwa::_eth_own_mac, peer_mac, 0x0800,
      kiwa_test::udp_datagram({ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 7000, 4000}, bytes(30, 'x'))));
  kiwa::tcp_tick(nullptr);
  ASSERT_EQ(kiwa::tcp_open(&t, 0, ip4(10, 0, 0, 1), 80, nullptr), 1);
  emu::clock_advance_ms(50);
  kiwa::tcp_tick(nullptr);
  kiwa::_ping(ip4(10, 0, 0, 1), 1, nullptr, 64);
  kiwa::arp_start_lookup(ip4(10, 0, 0, 9));   // left pending
  void* block = KIWA_MALLOC(100);
  (void)block;

  // BSD sockets of every kind, left open.
  kiwa::sockaddr_in peer{};
  peer.sin_family = kiwa::AF_INET;
  peer.sin_port = kiwa::htons(7001);
  peer.sin_addr.s_addr = kiwa::htonl(ip4(10, 0, 0, 1));
  const auto* to = reinterpret_cast<const kiwa::sockaddr*>(&peer);
  int d = kiwa::socket(kiwa::AF_INET, kiwa::SOCK_DGRAM, 0);
  ASSERT_EQ(kiwa::connect(d, to, sizeof peer), 0);
  int s = kiwa::socket(kiwa::AF_INET, kiwa::SOCK_STREAM, 0);
  kiwa::_sock_find_fd(s)->state_bits |= kiwa::SS_NONBLOCK;
  ASSERT_EQ(kiwa::connect(s, to, sizeof peer), -1);
  ASSERT_EQ(kiwa::dup(s), s);
  ASSERT_GE(kiwa::socket(kiwa::AF_INET, kiwa::SOCK_RAW, 1), 3);
  ASSERT_GE(kiwa::socket(kiwa::AF_PACKET, kiwa::SOCK_RAW, 0), 3);
  kiwa::close_socket(kiwa::socket(kiwa::AF_INET, kiwa::SOCK_DGRAM, 0));
  emu::clock_advance_ms(600);
  kiwa::tcp_tick(nullptr);
  kiwa_test::wire_sent();
}

TEST(StackReset, EveryVariableHoldsItsStartValueAgain) {
  const snapshot& start = at_start();
  ASSERT_FALSE(start.vars.empty());
  work_the_stack();
  kiwa::stack_reset();
  emu::machine_stop();
  snapshot now = take(start.vars);
  std::vector<std::string> changed;
  for (size_t i = 0; i < start.vars.size(); ++i)
    if (now.values[i] != start.values[i] && !is_scratch(start.vars[i].name))
      changed.push_back(start.vars[i].name);
  EXPECT_TRUE(changed.empty()) << [&] {
    std::string s = "not reset:";
    for (const auto& n : changed) s += "\n  " + n;
    return s;
  }();
}

// The check itself sees a variable that was left changed, wherever it lives.
TEST(StackReset, TheCheckSeesAVariableLeftChanged) {
  const snapshot& start = at_start();
  ASSERT_FALSE(start.vars.empty());
  kiwa::my_netmask = 0xFFFF0000u;
  kiwa::arp_timeout = 99;
  snapshot now = take(start.vars);
  std::vector<std::string> changed;
  for (size_t i = 0; i < start.vars.size(); ++i)
    if (now.values[i] != start.values[i] && !is_scratch(start.vars[i].name))
      changed.push_back(start.vars[i].name);
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<std::string>{"kiwa::arp_timeout", "kiwa::my_netmask"}));
}

}  // namespace

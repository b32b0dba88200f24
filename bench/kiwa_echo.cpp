// An echo responder made of the stack alone: start-up from KIWANO.CFG, then
// the poll loop and nothing else, so the ICMP echo requests that reach the
// host are answered by the stack's own input and output paths.
//
//   kiwa_echo [--echoes N] [--seconds S] [--idle-ticks K]
//
// First runs K passes with no traffic expected (the cost of a pass that finds
// nothing, and its time), prints "kiwa_echo: ready", then serves until N echo
// requests were taken in or S seconds passed. Under callgrind each phase is dumped on its
// own ("idle", "serve"), so the instructions of one echo can be told apart
// from those of the empty passes around it.
#include <tcp.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_clock.h"
#include "startup/sock_ini.h"
#include "diag/pcstat.h"
#include "platform/machine.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define PHASE_START() CALLGRIND_ZERO_STATS
#define PHASE_END(name) CALLGRIND_DUMP_STATS_AT(name)
#else
#define PHASE_START() ((void)0)
#define PHASE_END(name) ((void)0)
#endif

using namespace kiwa;

namespace {

struct serve_result {
  unsigned long ticks = 0;
  unsigned long idle_ticks = 0;   // passes that took in no IPv4 datagram
  uint32_t echoes = 0;
};

[[gnu::noinline]] void idle_phase(unsigned long ticks) {
  for (unsigned long i = 0; i < ticks; ++i) tcp_tick(nullptr);
}

[[gnu::noinline]] serve_result serve_phase(uint32_t echoes, double seconds) {
  serve_result r;
  const uint32_t start = ip4_counters.delivered;
  const double end = now_s() + seconds;
  uint32_t seen = start;
  while (seen - start < echoes) {
    tcp_tick(nullptr);
    ++r.ticks;
    if (ip4_counters.delivered == seen) {
      ++r.idle_ticks;
      // The host clock is read rarely: reading it costs more than a pass.
      if ((r.idle_ticks & 0x3FF) == 0 && now_s() > end) break;
    }
    seen = ip4_counters.delivered;
  }
  r.echoes = seen - start;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t echoes = 100000;
  double seconds = 60;
  unsigned long idle_ticks = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--echoes") && i + 1 < argc) {
      echoes = uint32_t(std::strtoul(argv[++i], nullptr, 10));
    } else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--idle-ticks") && i + 1 < argc) {
      idle_ticks = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: kiwa_echo [--echoes N] [--seconds S] [--idle-ticks K]\n");
      return 2;
    }
  }
  int code = sock_init(sizeof(_tcp_Socket), sizeof(_udp_Socket));
  if (code != 0) {
    std::printf("kiwa_echo: start-up failed: %d %s\n", code, sock_init_result_text(code));
    return 1;
  }
  const double idle_start = now_s();
  PHASE_START();
  idle_phase(idle_ticks);
  PHASE_END("idle");
  const double idle_s = now_s() - idle_start;
  std::printf("kiwa_echo: ready\n");
  std::fflush(stdout);
  PHASE_START();
  serve_result r = serve_phase(echoes, seconds);
  PHASE_END("serve");
  std::printf("kiwa_echo: %u echoes answered, %lu passes, %lu idle passes, %lu idle-phase passes"
              " in %.6f s, device looked at every %llu cycles\n",
              r.echoes, r.ticks, r.idle_ticks, idle_ticks, idle_s,
              static_cast<unsigned long long>(emu::device_sample_cycles()));
  return 0;
}

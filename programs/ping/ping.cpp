// ping: sends numbered ICMP echo requests to a host, prints one line per
// request and reply (or a dot trace when flooding) and the statistics.
#include <getopt.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tcp.h>

#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "startup/sock_ini.h"
#include "core/timer.h"
#include "core/trace2com.h"
#include "core/version.h"
#include "diag/pcstat.h"
#include "link/asmpkt.h"
#include "net/ip4_in.h"
#include "net/pcping.h"
#include "resolver/udp_dom.h"

using namespace kiwa;

namespace {

// Sends echo requests on a timer and matches the replies while polling the stack. Options are
// parsed into one shared record before the stack starts; then the host is resolved and a single
// loop sends, ticks the stack, looks for a reply and updates the totals. The loop ends on a key or
// break, when as many replies as requests asked for have come, or, when flooding, once the last
// request is out. The statistics are then printed from the same record.
constexpr const char* usage_line =
    "ping [-?dfhstv] [-c count] [-C COM-port] [-w wait] host [size]";
constexpr uint32_t MIN_SIZE = 64;
constexpr uint32_t MAX_SIZE = 65503;

// One run's options and counts; main starts from these values.
struct ping_run {
  // Zero means that no option has set it; main turns that into one request after parsing.
  uint32_t count = 0;
  // In seconds while options are parsed; main changes it to milliseconds unless flooding.
  double wait_time = 1.0;
  int flood = 0;
  int debug_count = 0;
  int rdtsc_wanted = 0;
  const char* ping_host_arg = nullptr;
  uint32_t size = 0;
  uint8_t* buffer = nullptr;
  uint32_t ping_sent = 0;
  uint32_t ping_received = 0;
  ms_timeout ping_last_send = 0;
  uint32_t last_number = 0;
  double ping_rtt_sum = 0;
  // With the sum and the count, the sum of squares is enough for the deviation, so no single time
  // has to be kept.
  double ping_rtt_sum_sq = 0;
  int ping_rtt_count = 0;
  ms_timeout timer = 0;
};
ping_run run;

[[noreturn]] void ping_usage(const char* message) {
  if (message) std::puts(message);
  std::puts(usage_line);
  std::exit(1);
}

void ping_atexit() { stats_flag = 0; }

void ping_add_rtt(double ms) {
  run.ping_rtt_sum += ms;
  run.ping_rtt_sum_sq += ms * ms;
  ++run.ping_rtt_count;
}

// The sum is in milliseconds and the result in seconds: 60 ms over 3 replies gives 0.020. The
// caller must first check that a reply came, since their number is the divisor.
double ping_avg_rtt() { return run.ping_rtt_sum / (run.ping_received * 1000.0); }

double ping_std_dev() {
  // The sample formula divides by n - 1, so a single time has no deviation to show.
  if (run.ping_rtt_count <= 1) return 0.0;
  double n = run.ping_rtt_count;
  // Times of 10, 20 and 30 ms give (3 * 1400 - 60 * 60) / 6 = 100, whose root is 10 ms, returned
  // as 0.010 seconds.
  return std::sqrt((n * run.ping_rtt_sum_sq - run.ping_rtt_sum * run.ping_rtt_sum) / (n * (n - 1))) / 1000.0;
}

int ping_print_stats() {
  std::printf("\nPing Statistics\n  Sent        : %lu\n  Received    : %lu\n",
              (unsigned long)run.ping_sent, (unsigned long)run.ping_received);
  if (pkt_dropped()) std::printf("  Dropped     : %lu\n", (unsigned long)pkt_dropped());
  if (run.ping_sent > 0) std::printf("  Success     : %.1f %%\n", run.ping_received * 100.0 / run.ping_sent);
  if (run.ping_received > 0) {
    std::printf("  Average RTT : %5.3f sec\n", ping_avg_rtt());
    std::printf("  Std Dev     : %5.3f sec\n", ping_std_dev());
  } else {
    std::printf("  There was no response from %s\n", run.ping_host_arg);
  }
  // main returns this as the exit status: 1 when at least one reply came, 0 when none did.
  return run.ping_received > 0 ? 1 : 0;
}

// The option parser's own complaints, fixed here rather than left to the C
// library's wording.
void complain(int opt, int letter) {
  if (opt == ':')
    std::fprintf(stderr, "ping: option requires an argument -- '%c'\n", letter);
  else
    std::fprintf(stderr, "ping: invalid option -- '%c'\n", letter);
}

void parse_options(int argc, char** argv) {
  opterr = 0;
  int c;
  // The leading plus stops the scan at the host name, so what follows it is not taken for options;
  // the colon makes a missing argument come back as ':' instead of '?'.
  while ((c = getopt(argc, argv, "+:vdfsthc:w:C:?")) != -1) {
    switch (c) {
      case 'c':
        run.count = uint32_t(std::strtoul(optarg, nullptr, 10));
        if (run.count == 0) ping_usage("illegal count argument\n");
        break;
      case 'C': {
        const int port = optarg[0] - '0';
        if (!com_trace_start(port, 115200)) {
          std::printf("Failed to initialise COM%d\n", port);
          std::exit(-1);
        }
        break;
      }
      case 'd':
        ++run.debug_count;
        break;
      case 'f':
        run.flood = 1;
        // Without a count the flood runs practically until a key is pressed; a count given earlier
        // is kept, so "-c 5 -f" sends five.
        if (run.count == 0) run.count = 0xFFFFFFFFu;
        if (run.wait_time != 1.0) ping_usage("`-f' option is incompatible with `-w' option\n");
        break;
      case 'h':
        run.rdtsc_wanted = 1;
        break;
      case 's':
        run.count = 10;
        break;
      case 't':
        stats_flag = 1;
        std::atexit(ping_atexit);
        break;
      case 'v':
        std::puts(stack_version_string());
        break;
      case 'w':
        // This check and the one under -f cover the two orders in which the options can come.
        if (run.flood) ping_usage("`-w' option is incompatible with `-f' option\n");
        run.wait_time = std::atof(optarg);
        if (run.wait_time < 0.001) ping_usage("wait must be >= 0.001\n");
        // A wait needs a second request to have any effect, so two are sent unless a count was
        // given; a later -c still overrides this.
        if (run.count == 0) run.count = 2;
        break;
      case '?':
        // The letter '?' arrives both for an unknown option and for a plain -?. Only an unknown
        // one leaves its letter in optopt; otherwise just the usage line is shown.
        if (optopt && optopt != '?') complain(c, optopt);
        // ping_usage does not return, so control cannot fall into the next case.
        ping_usage(nullptr);
      case ':':
        complain(c, optopt);
        ping_usage(nullptr);
      default:
        ping_usage(nullptr);
    }
  }
}

}  // namespace

// Turns a host text into a host-order address with console messages; 0 when
// it cannot be resolved or names this host.
uint32_t resolve_host_verbose(const char* host, char* out) {
  uint32_t addr;
  if (is_dotted_text(host)) {
    addr = dotted_to_ip4(host);
  } else {
    (*print_hook)("Resolving `%s'...", host);
    std::fflush(stdout);
    addr = resolve(host);
    if (addr) {
      if (resolve_cname[0] && debug_level > 0) (*print_hook)("CNAME %s ", resolve_cname);
      (*print_hook)("[%s]\n", ip4_to_text(nullptr, addr));
    }
  }
  // A loopback address passes although it is local; another address of this host is turned into 0,
  // which callers take as failure.
  if (!_ip4_is_loopback_addr(addr) && _ip4_is_my_addr(addr)) {
    (*print_hook)("Cannot connect to ourself\n");
    addr = 0;
  }
  if (out) ip4_to_text(out, addr);
  return addr;
}

int main(int argc, char** argv) {
  run = ping_run{};
  optind = 0;   // a fresh scan of the options, also when main runs again
  parse_options(argc, argv);
  if (optind >= argc) ping_usage(nullptr);
  run.ping_host_arg = argv[optind];
  const char* size_arg = optind + 1 < argc ? argv[optind + 1] : nullptr;

  if (run.debug_count > 0) dbug_init();
  // Set before sock_init so that the stack can see it while starting; the outcome is checked right
  // after. putenv keeps the pointer it is given, which a string literal outlives.
  if (run.rdtsc_wanted) putenv(const_cast<char*>("USE_RDTSC=1"));
  sock_init(4470, 1740);
  if (run.rdtsc_wanted && !rdtsc_in_use) {
    std::puts("`-h' option requires a CPU with RDTSC instruction");
    return -1;
  }

  if (size_arg) {
    long s = std::strtol(size_arg, nullptr, 10);
    // Checked as a signed long before narrowing, so a negative size is refused instead of becoming
    // a huge unsigned one.
    if (s < long(MIN_SIZE) || s > long(MAX_SIZE)) {
      std::printf("Illegal size (64 - %u)\n", unsigned(MAX_SIZE));
      ping_usage(nullptr);
    }
    run.size = uint32_t(s);
    run.buffer = static_cast<uint8_t*>(std::malloc(run.size));
    // Fills the payload with repeating digits, so byte 13 holds '3'.
    if (run.buffer)
      for (uint32_t i = 0; i < run.size; ++i) run.buffer[i] = uint8_t('0' + i % 10);
  }

  uint32_t address = is_dotted_text(run.ping_host_arg) ? dotted_to_ip4(run.ping_host_arg)
                                                   : resolve_host_verbose(run.ping_host_arg, nullptr);
  if (address == 0) {
    std::puts(resolve_strerror(resolve_error));
    return 3;
  }

  if (run.flood) {
    std::printf("pinging with %lu flood packets\n", (unsigned long)run.count);
  } else {
    if (run.count > 1)
      std::printf("pinging %lu times once every %.3fs\n", (unsigned long)run.count, run.wait_time);
    // timer_set takes milliseconds: a wait of 0.25 becomes 250.
    run.wait_time *= 1000.0;
  }
  if (run.count == 0) run.count = 1;

  for (;;) {
    // Zero means send at once, as on the first turn and on every turn of a flood.
    if (run.timer == 0 || timer_expired(run.timer)) {
      run.timer = timer_set(uint32_t(run.wait_time));
      // After the last request the timer is still set again but nothing more goes out; the loop
      // then only waits for replies or a key.
      if (run.ping_sent < run.count) {
        ++run.ping_sent;
        // A time-out of zero length is the present moment, so a later timer_set(0) minus this
        // gives the elapsed milliseconds.
        run.ping_last_send = timer_set(0);
        if (_ping(address, run.ping_sent, run.buffer, run.size)) {
          if (run.flood)
            std::fputs(".", stdout);
          else
            std::printf("\nsent PING # %lu ", (unsigned long)run.ping_sent);
        }
      }
    }
    if (key_or_break_pending()) break;
    // Runs the stack so that arrived packets are processed before the lookup below asks for a
    // reply.
    tcp_tick(nullptr);
    uint32_t number = 0;
    if (_ping_reply_lookup(address, &number) != 0xFFFFFFFFu) {
      int32_t rtt = int32_t(timer_set(0) - run.ping_last_send);
      if (rtt < 0) rtt = 0;
      ping_add_rtt(rtt);
      ++run.ping_received;
      // A gap marks only the reply after it: numbers 1, 2, 4, 5 flag 4, and 5 counts as in order
      // again because last_number has moved on to 4.
      bool in_order = number == run.last_number + 1;
      if (!run.flood)
        std::printf("PING receipt # %lu%c: response time %.3f seconds",
                    (unsigned long)run.ping_received, in_order ? ' ' : '!', rtt / 1000.0);
      else if (in_order)
        std::fputs("\b", stdout);
      else
        std::fputs("\b!", stdout);
      run.last_number = number;
      if (run.ping_received == run.count) break;
    }
    if (run.flood) {
      // Clearing the timer makes the next turn send without waiting. The flood stops with its last
      // request, whether or not all replies are in.
      run.timer = 0;
      if (run.ping_sent >= run.count) break;
    }
    // The progress text ends without a newline, so it would otherwise stay in the output buffer
    // during the wait.
    std::fflush(stdout);
  }
  return ping_print_stats();
}

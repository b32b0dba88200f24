/*
 * Times stretches of code in CPU clocks and appends one line for each to a text file. profile_init
 * opens the file, and the open handle then acts as the switch: while it is null, starts, stops and
 * dumps return at once. A start and its stop share one saved counter value, so measurements cannot
 * nest; a second start replaces the first one's time.
 */
#include "core/profile.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/language.h"
#include "core/misc.h"
#include "core/pcconfig.h"
#include "core/timer.h"
#include "platform/clock.h"
#include "sys/kiwa_errno.h"

namespace kiwa {

int profile_enable;
char profile_file_name[80] = ".\\KIWANO.PRO";

std::FILE* profile_file = nullptr;

namespace {

char profile_stream_buf[256];
uint64_t start_clock = 0;
uint64_t samples = 0;

// cpu_mhz times 1000 is the number of clocks in a millisecond: at 500 MHz, 1,000,000 clocks give
// 2.000. Callers rule out a zero cpu_mhz first.
double clocks_to_ms(uint64_t clocks) { return double(clocks) / (double(cpu_mhz) * 1000.0); }

void write_time(uint64_t clocks) {
  std::fprintf(profile_file, "%10.3f msec (%" PRId64 " clk)\n", clocks_to_ms(clocks),
               int64_t(clocks));
}

}  // namespace

int profile_init() {
  if (!profile_enable || !profile_file_name[0]) return 0;
  if (!rdtsc_in_use || cpu_mhz == 0) {
    profile_enable = 0;
    (*print_hook)("%s", lang_translate("Profiling not available (no RDTSC or $USE_RDTSC=1)\n"));
    return 0;
  }
  FILE* f = stack_fopen(profile_file_name, "at");
  if (!f) {
    const int why = errno;
    (*print_hook)(lang_translate("Failed to open %s: %s\n"), profile_file_name, _stack_strerror(why));
    return 0;
  }
  // setvbuf has to precede any other operation on the stream, and the buffer is static because the
  // stream uses it until fclose.
  setvbuf(f, profile_stream_buf, _IOFBF, sizeof profile_stream_buf);
  profile_file = f;
  // ctime's text without its weekday: month, day and time.
  const time_t now = time_t(emu::wall_now().sec);
  const char* when = std::ctime(&now);
  std::fprintf(f, "\nProfiling %s, %.15s, %s\n", program_path() ? program_path() : "",
               when ? when + 4 : "", platform_name());
  samples = 0;
  // The profiler's own cost, for a reader to subtract.
  const uint64_t t0 = rdtsc_read();
  profile_start("dummy");
  profile_stop();
  const uint64_t t1 = rdtsc_read();
  std::fprintf(f, "  CPU-speed %lu MHz, overhead %" PRIu64 " clocks\n", (unsigned long)cpu_mhz,
               t1 - t0);
  rundown_add(profile_exit, "profile_exit", 90, "timer", __LINE__);
  return 1;
}

void profile_start(const char* label) {
  if (!profile_file) return;
  std::fprintf(profile_file, "  profiling %-12.12s ", label);
  // Read after the label is formatted, so that printing it is not part of the measured time.
  start_clock = rdtsc_read();
  ++samples;
}

void profile_stop() {
  if (!profile_file || cpu_mhz == 0) return;
  write_time(rdtsc_read() - start_clock);
}

// Does not test for an open file; the inline wrapper in the header does so before calling.
void profile_recv_latency_write(const uint64_t* put_stamp, const uint64_t* get_stamp) {
  if (!(put_stamp && get_stamp)) assert_failed("timer", __LINE__, "putp && getp");
  std::fputs("  profiling pkt_receiver ", profile_file);
  if (*put_stamp == 0 || *get_stamp == 0)
    std::fputs("<not enabled>\n", profile_file);
  else
    write_time(*get_stamp - *put_stamp);
}

void profile_dump(const uint64_t* clocks, unsigned count) {
  if (!profile_file || cpu_mhz == 0) return;
  for (unsigned i = 0; i < count; ++i)
    std::fprintf(profile_file, "profile_dump: %3u: %12.3f msec (%" PRIu64 " clk)\n", i,
                 clocks_to_ms(clocks[i]), clocks[i]);
}

int profile_file_open() { return profile_file != nullptr; }

void profile_exit() {
  if (profile_file) {
    std::fclose(profile_file);
    profile_file = nullptr;
  }
  // The dummy run in profile_init already counts as a sample, so the message appears even if
  // nothing else was measured.
  if (samples) (*print_hook)("profiling info written to \"%s\"\n", profile_file_name);
}

void profile_reset() {
  // Closing writes out what the buffer still holds, so it comes before the memset.
  if (profile_file) std::fclose(profile_file);
  profile_file = nullptr;
  std::memset(profile_stream_buf, 0, sizeof profile_stream_buf);
  start_clock = 0;
  samples = 0;
  profile_enable = 0;
  std::strcpy(profile_file_name, ".\\KIWANO.PRO");
}

}  // namespace kiwa

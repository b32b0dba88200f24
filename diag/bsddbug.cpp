// The socket debug log: its "SK_DEBUG." settings, the stream, the time-stamped
// and indented traces, and the report at exit.
#define KIWA_MODULE_NAME "bsddbug"
#include "diag/bsddbug.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <strings.h>

#include "core/errtext.h"
#include "core/misc.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/timer.h"
#include "diag/pcdbug.h"
#include "platform/dos.h"

namespace kiwa {

FILE* bsddbug_stream = nullptr;

namespace {

constexpr uint16_t FIRST_REPORTED_PORT = 1025;
constexpr uint16_t LAST_REPORTED_PORT = 65534;
constexpr int PORTS_PER_LINE = 12;

struct bsddbug_state {
  char device[257];
  char open_mode[5];
  int indent_level;
  config_hook prev_hook;
  const bsddbug_exit_report* report;
  char linebuf[1024];
};
bsddbug_state st = {{}, {'w', '+'}, 0, nullptr, nullptr, {}};
const bsddbug_state st_start = st;

bool is_screen(const FILE* f) { return f == stdout || f == stderr; }

int set_device(const char* value, int) {
  str_copy_bounded(st.device, value, sizeof st.device);
  if (!strcasecmp(value, "stderr"))
    bsddbug_stream = stderr;
  else if (!strcasecmp(value, "stdout") || !strcasecmp(value, "con"))
    bsddbug_stream = stdout;
  return 1;
}

int set_open_mode(const char* value, int) {
  str_copy_bounded(st.open_mode, value, sizeof st.open_mode);
  return 1;
}

const config_table_entry sk_debug_cfg_table[] = {
    {"DEVICE", ARG_FUNC, cfg_handler(set_device)},
    {"OPENMODE", ARG_FUNC, cfg_handler(set_open_mode)},
    {nullptr, ARG_ATOI, nullptr},
};

// The new line's head: the time, then two spaces a level. The indent is
// kept to what the text buffer can hold, however deep the nesting went.
int line_head(char* out, size_t size) {
  int width = st.indent_level < BSDDBUG_TEXT_MAX / 2 ? 2 * st.indent_level : BSDDBUG_TEXT_MAX;
  return std::snprintf(out, size, "\n%9s: %*s", hms_ms_text(timer_set(0)), width, "");
}

// A log that cannot be written is given up: the device is full or gone, and
// every later trace would fail the same way.
void write_failed(int host_errno) {
  if (debug_level > 0) {
    (*print_hook)("%s (%d): write failed; %s\n", KIWA_SOURCE, __LINE__,
                  stack_strerror(emu::dos_errno_from_host(host_errno)));
    std::fflush(stdout);
  }
  bsddbug_close();
}

void write_text(const char* text) {
  // A line-buffered stream may keep a text without a line end: only the
  // flush tells whether it reached the device.
  if (std::fputs(text, bsddbug_stream) == EOF || std::fflush(bsddbug_stream) == EOF)
    write_failed(errno);
}

}  // namespace

void bsddbug_init() {
  st.prev_hook = cfg_hook;
  cfg_hook = bsddbug_cfg_hook;
}

int bsddbug_cfg_hook(const char* key, const char* value) {
  if (parse_config_table(sk_debug_cfg_table, "SK_DEBUG.", key, value)) return 1;
  return st.prev_hook ? st.prev_hook(key, value) : 0;
}

void bsddbug_open() {
  if (is_screen(bsddbug_stream) || !st.device[0]) return;
  if (!bsddbug_stream) {
    bsddbug_stream = stack_fopen(st.device, st.open_mode);
    if (bsddbug_stream) {
      std::setvbuf(bsddbug_stream, st.linebuf, _IOLBF, sizeof st.linebuf);
      RUNDOWN_ADD(bsddbug_exit, 150);
    }
  }
  if (debug_level > 1) {
    (*print_hook)("%s (%d): dbg_file `%s', handle %d, errno %d\n", KIWA_SOURCE, __LINE__,
                  st.device, bsddbug_stream ? fileno(bsddbug_stream) : -1, errno);
    std::fflush(stdout);
  }
}

bool bsddbug_active() { return bsddbug_stream != nullptr; }

int bsddbug_printf(const char* fmt, ...) {
  if (!dbug_xmit_hook || !fmt || !bsddbug_stream) return 0;
  // A trace in the middle of a failing call must not change its error.
  int saved = errno;
  char text[BSDDBUG_TEXT_MAX];
  int used = 0;
  if (*fmt == '\n') {
    used = line_head(text, sizeof text);
    if (used >= BSDDBUG_TEXT_MAX) used = BSDDBUG_TEXT_MAX - 1;
    ++fmt;
  }
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text + used, sizeof text - size_t(used), fmt, ap);
  va_end(ap);
  write_text(text);
  errno = saved;
  return 0;
}

int bsddbug_puts(const char* text) {
  if (!bsddbug_stream || !text) return 0;
  return std::fputs(text, bsddbug_stream);
}

void bsddbug_heap_output(const char* text) { bsddbug_puts(text); }

int bsddbug_indent_inc() {
  if (st.indent_level < INT_MAX) ++st.indent_level;
  return st.indent_level;
}

int bsddbug_indent_dec() {
  if (st.indent_level > 0) --st.indent_level;
  return st.indent_level;
}

void bsddbug_flush() {
  if (bsddbug_stream) std::fflush(bsddbug_stream);
}

void bsddbug_close() {
  if (bsddbug_stream && !is_screen(bsddbug_stream)) std::fclose(bsddbug_stream);
  bsddbug_stream = nullptr;
}

void bsddbug_set_exit_report(const bsddbug_exit_report* report) { st.report = report; }

void bsddbug_exit() {
  if (!in_fatal_signal && bsddbug_stream) {
    const bsddbug_exit_report* r = st.report;
    if (r && r->dump_hosts) r->dump_hosts();
    if (r && r->dump_hosts6) r->dump_hosts6();
    bsddbug_printf("\nLocal ports still in use:\n");
    int written = 0;
    for (unsigned port = FIRST_REPORTED_PORT; r && r->release_port && port <= LAST_REPORTED_PORT;
         ++port) {
      int was = r->release_port(uint16_t(port));
      if (was < 0) break;
      if (was == 0) continue;
      ++written;
      bsddbug_printf("%5u%c", port, written % PORTS_PER_LINE ? ',' : '\n');
    }
    bsddbug_flush();
  }
  bsddbug_close();
  std::strcpy(st.open_mode, "at");
}

void bsddbug_reset() {
  bsddbug_close();
  reset_record(st, st_start);
}

}  // namespace kiwa

// The dump hooks and the text debug file's writers.
#include "diag/pcdbug.h"

#include <cerrno>
#include <cstdarg>

#include "core/misc.h"
#include "platform/dos.h"

namespace kiwa {

dbug_hook_fn dbug_recv_hook = nullptr;
dbug_hook_fn dbug_xmit_hook = nullptr;

namespace {

struct text_state {
  FILE* stream;
  int in_dump;
  int failed;
  int reason;   // the stack's number of why the failed write failed
};
text_state text;
char state_number[12];   // tcp_state_name's text of a number outside the table

// A write inside a dump that left the stream in error ends the dump: nothing
// more of it is written, so a full disk costs one failed write, not one per
// line.
int checked(int result) {
  if (text.in_dump && (result < 0 || std::ferror(text.stream))) {
    if (!text.failed) text.reason = emu::dos_errno_from_host(errno);
    text.failed = 1;
  }
  return result;
}

}  // namespace

int dbug_printf(const char* fmt, ...) {
  if (!text.stream || text.failed) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vfprintf(text.stream, fmt, ap);
  va_end(ap);
  return checked(n);
}

int dbug_write(const char* s) {
  if (!text.stream || text.failed) return -1;
  return checked(std::fputs(s, text.stream));
}

void dbug_flush() {
  if (text.stream && !text.failed) checked(std::fflush(text.stream));
}

FILE* dbug_text_file() { return text.stream; }

void dbug_text_attach(FILE* stream) {
  text.stream = stream;
  text.failed = 0;
}

FILE* dbug_text_detach() {
  FILE* f = text.stream;
  text.stream = nullptr;
  return f;
}

void dbug_dump_begin() {
  text.in_dump = 1;
  text.failed = 0;
  text.reason = 0;
}

int dbug_write_failed() { return text.failed; }

int dbug_dump_end(int* reason) {
  int failed = text.failed;
  if (reason) *reason = text.reason;
  text.in_dump = 0;
  text.failed = 0;
  return failed;
}

namespace {

struct code_name {
  uint8_t code;
  const char* name;
};
const code_name pppoe_codes[] = {
    {0x09, "PADI"}, {0x07, "PADO"}, {0x19, "PADR"}, {0x65, "PADS"},
    {0xA7, "PADT"}, {0xD3, "PADM"}, {0xD4, "PADN"},
};

}  // namespace

const char* pppoe_code_name(uint8_t code) {
  for (const code_name& c : pppoe_codes)
    if (c.code == code) return c.name;
  return "??";
}

const char* const tcp_state_names[TCP_STATE_NAMES] = {
    "LISTEN", "RESOLVE", "SYNSENT", "SYNREC",  "ESTAB",  "ESTCLOSE", "FINWT1",
    "FINWT2", "CLOSWT",  "CLOSING", "LASTACK", "TIMEWT", "CLOSED",
};

const char* tcp_state_name(uint32_t state) {
  if (state < uint32_t(TCP_STATE_NAMES)) return tcp_state_names[state];
  std::snprintf(state_number, sizeof state_number, "%u", unsigned(state));
  return state_number;
}

void pcdbug_reset() {
  reset_record(state_number);
  dbug_recv_hook = nullptr;
  dbug_xmit_hook = nullptr;
  reset_record(text);
}

}  // namespace kiwa

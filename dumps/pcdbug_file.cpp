// The debug file: opened once at start-up as a text stream, a pcap capture or
// a gzip-compressed capture, written record by record, and closed by the
// exit report.
#define KIWA_MODULE_NAME "pcdbug"
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/errtext.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcbreak.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/timer.h"
#include "diag/bsddbug.h"
#include "diag/pcdbug.h"
#include "dumps/pcdbug_dump.h"
#include "dumps/pcstat_print.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "platform/dos.h"

namespace kiwa {

namespace {

// The pcap file format (libpcap 2.4, microsecond stamps, host byte order).
constexpr uint32_t PCAP_MAGIC = 0xA1B2C3D4;
constexpr uint32_t PCAP_LINK_RAW_IP = 101;   // a bare IPv4 or IPv6 packet
struct pcap_file_header {
  uint32_t magic;
  uint16_t major, minor;
  int32_t  zone;
  uint32_t sigfigs;
  uint32_t snaplen;
  uint32_t link_type;
};
struct pcap_record_header {
  uint32_t sec, usec, caplen, len;
};
static_assert(sizeof(pcap_file_header) == 24 && sizeof(pcap_record_header) == 16);
static_assert(ETH_MAX_FRAME >= RX_FRAME_ROOM, "no received frame is longer than a sent one");

struct capture_state {
  FILE*    stream;      // plain capture records
  gzFile   gz;          // compressed capture records
  int      gzip;        // the capture is compressed
  uint64_t gz_raw;      // bytes handed to the compressor
  char     linebuf[256];
};
capture_state cap;

bool is_screen(const FILE* f) { return f == stdout || f == stderr; }

FILE* screen_stream(const char* name) {
  if (!strcasecmp(name, "con") || !strcasecmp(name, "stdout")) return stdout;
  if (!strcasecmp(name, "stderr")) return stderr;
  return nullptr;
}

bool ends_in_gz(const char* name) {
  size_t n = std::strlen(name);
  return n >= 3 && !strcasecmp(name + n - 3, ".gz");
}

const char* errno_text() { return stack_strerror(errno); }

// The bytes go out whole or the write failed.
bool capture_write(const void* data, unsigned len) {
  if (cap.gz) {
    if (gzwrite(cap.gz, data, len) != int(len)) return false;
    cap.gz_raw += len;
    return true;
  }
  return std::fwrite(data, 1, len, cap.stream) == len;
}

// A failed write of the C library or zlib leaves the host's reason.
bool capture_write_checked(const void* data, unsigned len) {
  if (capture_write(data, len)) return true;
  errno = emu::dos_errno_from_host(errno);
  return false;
}

stack_timeval record_time(uint64_t tsc) {
  stack_timeval tv{};
  if (tsc && tsc_to_timeval(&tsc, &tv)) return tv;
  stack_gettimeofday(&tv, nullptr);
  return tv;
}

bool write_file_header() {
  stack_timeval tv{};
  stack_timezone tz{};
  stack_gettimeofday(&tv, &tz);
  pcap_file_header h{PCAP_MAGIC, 2, 4, tz.tz_minuteswest * 60, 0, dbug_pcap_snaplen(),
                     dbug_pcap_link_type()};
  return capture_write_checked(&h, sizeof h);
}

// Where the output goes: the screen's streams by name, else a file (a
// compressed one for a capture whose name ends in ".gz"). False with the
// reason in errno when nothing opened.
bool open_output(FILE** text, FILE** plain, gzFile* gz) {
  const char* name = dbug_cfg.file;
  cap.gzip = ends_in_gz(name);
  FILE* f = screen_stream(name);
  if (!f && dbug_cfg.pcap && cap.gzip) {
    // zlib refuses a '+' in the mode: write only, binary, level 2.
    *gz = gzopen(emu::dos_path(name).c_str(), "wb2");
    if (!*gz) errno = emu::dos_errno_from_host(errno);
    return *gz != nullptr;
  }
  if (!f) f = stack_fopen(name, dbug_cfg.pcap ? "w+b" : "w+t");
  cap.gzip = 0;   // a text dump is never compressed
  if (!f) return false;
  *(dbug_cfg.pcap ? plain : text) = f;
  return true;
}

long file_size(const char* name) {
  FILE* f = stack_fopen(name, "rb");
  if (!f) return -1;
  long size = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
  std::fclose(f);
  return size;
}

void print_arp_cache(char separator) {
  arp_entry entries[100];
  int n = _arp_get_cache(entries, 100);
  ms_timeout now = timer_set(0);
  (*print_hook)(" %c\nARP-cache:\n", separator);
  for (int i = 0; i < n; ++i) {
    const arp_entry& e = entries[i];
    const char* kind = (e.flags & ARP_FIXED)     ? "Fixed  "
                       : (e.flags & ARP_DYNAMIC) ? "Dynamic"
                       : (e.flags & ARP_PENDING) ? "Pending"
                                                 : "??     ";
    char expiry[40];
    if (e.expiry == 0)
      std::snprintf(expiry, sizeof expiry, "no expiry");
    else if (timer_compare(e.expiry, now) <= 0)
      std::snprintf(expiry, sizeof expiry, "timedout");
    else
      std::snprintf(expiry, sizeof expiry, "expires in %s s", timer_value_text(e.expiry - now));
    (*print_hook)("      IP: %-15s -> %s, %s, %s\n", ip4_to_text(nullptr, e.ip), mac_to_text(e.hw),
                  kind, expiry);
  }
  if (n == 0) (*print_hook)("      <Empty>\n");
}

}  // namespace

uint32_t dbug_pcap_link_type() {
  if (_pkt_is_serial) return PCAP_LINK_RAW_IP;
  uint8_t hwtype = 0;
  _eth_get_hwtype(&hwtype, nullptr);
  return hwtype;
}

// Readers cut every record at the snapshot length: it covers the longest
// frame the link hands over or takes, not only the MTU's.
uint32_t dbug_pcap_snaplen() {
  uint32_t mtu_frame = uint32_t(link_mtu > 0 ? link_mtu : 0) + _pkt_link_hdr_len;
  return mtu_frame > ETH_MAX_FRAME ? mtu_frame : ETH_MAX_FRAME;
}

int dbug_is_open() { return dbug_text_file() || cap.stream || cap.gz; }

void dbug_open() {
  if (dbug_is_open()) return;
  FILE* text = nullptr;
  FILE* plain = nullptr;
  gzFile gz = nullptr;
  if (!open_output(&text, &plain, &gz)) {
    (*print_hook)(lang_translate("ERROR: unable to open debug file %s; %s\n"), dbug_cfg.file,
                  errno_text());
    errno = 0;
    return;
  }
  if (dbug_cfg.pcap) {
    if (is_screen(plain)) {
      con_putsnl(lang_translate("ERROR: cannot debug to screen with \"DEBUG.PCAP=1\""));
      return;
    }
    cap.stream = plain;
    cap.gz = gz;
    cap.gz_raw = 0;
    if (!write_file_header()) {
      (*print_hook)(lang_translate("ERROR: Failed to write pcap header; %s\n"), errno_text());
      dbug_close();
      return;
    }
  } else {
    // The screen's streams keep their own buffering: the program writes
    // there too, and a buffer handed to them would outlive this module.
    if (dbug_cfg.linebuf && !is_screen(text))
      std::setvbuf(text, cap.linebuf, _IOLBF, sizeof cap.linebuf);
    dbug_text_attach(text);
  }
  RUNDOWN_ADD(dbug_exit, 5);
}

int dbug_write_record(const uint8_t* frame, unsigned len, uint64_t tsc) {
  if ((!cap.stream && !cap.gz) || !frame || len == 0) return 0;
  stack_timeval tv = record_time(tsc);
  uint32_t snap = dbug_pcap_snaplen();
  pcap_record_header h{tv.tv_sec, tv.tv_usec, len < snap ? len : snap, len};
  if (!capture_write_checked(&h, sizeof h) || !capture_write_checked(frame, h.caplen)) return -1;
  return 1;
}

void dbug_close() {
  if (FILE* t = dbug_text_detach()) {
    if (is_screen(t))
      std::fflush(t);
    else
      std::fclose(t);
  }
  if (cap.gz) gzclose(cap.gz);
  if (cap.stream) std::fclose(cap.stream);
  cap.gz = nullptr;
  cap.stream = nullptr;
}

unsigned long dbug_gzip_percent(uint64_t raw, uint64_t size) {
  if (raw == 0 || size >= raw) return 0;
  return static_cast<unsigned long>(100 - size * 100 / raw);
}

void dbug_exit() {
  print_fn saved = print_hook;
  // In pcap mode there is no text to add the report to: the socket debug
  // log takes it then, each line on a line of its own.
  bool text = dbug_text_file() != nullptr;
  bool report = !in_fatal_signal && (text || bsddbug_active());
  if (report) {
    print_hook = text ? dbug_printf : bsddbug_printf;
    if (dbug_cfg.stat) {
      print_arp_cache(text ? ' ' : '\n');
      (*print_hook)(" \n");
      stats_print_all();
    }
    // Through the chosen output: the assertion's message is emptied below,
    // and would be lost in pcap mode.
    if (ctrl_break_count) (*print_hook)("\nTerminating on SIGINT\n");
    if (assert_text[0]) {
      (*print_hook)("\n%s\n", assert_text);
      assert_text[0] = '\0';
    }
  }
  bool gzip = cap.gzip;
  uint64_t raw = cap.gz_raw;
  dbug_close();
  if (gzip && !in_fatal_signal && report) {
    long size = file_size(dbug_cfg.file);
    if (size > 0)
      (*print_hook)(" \ngzip compression: %" PRIu64 " raw, %ld compressed (%lu%%)\n", raw, size,
                    dbug_gzip_percent(raw, uint64_t(size)));
  }
  print_hook = saved;
}

void pcdbug_file_reset() {
  dbug_close();
  reset_record(cap);
}

}  // namespace kiwa

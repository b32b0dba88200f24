// The packet debugger: its "DEBUG." settings, the hooks that dbug_init
// installs, and the dump of one frame with its filter.
#define KIWA_MODULE_NAME "pcdbug"
#include "dumps/pcdbug_dump.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/bounded.h"
#include "core/errtext.h"
#include "core/hostid.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/timer.h"
#include "core/version.h"
#include "diag/bsddbug.h"
#include "diag/pcdbug.h"
#include "diag/split.h"
#include "dumps/pcdbug_proto.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/ip4_frag.h"
#include "net/ip4_in.h"
#include "net/pcarp.h"

namespace kiwa {

namespace {

const dbug_config config_start = {
    "KIWANO.DBG", 1, 0, {1, 1, 1, 1, 1, 1, 0, 0}, {0, 0, 1, 1, 1, 1, 1, 1, 1}, 1, 1, 0,
};

struct dump_state {
  config_hook prev_hook;   // the section hook before ours
  int init_called;
  int first_done;          // the head of the text file is written
  int outbound;            // the frame being dumped was sent
  ms_timeout stamp;        // when it is being dumped
  uint32_t rx_written;     // the received frame last written as a record
};
dump_state st;

}  // namespace

dbug_config dbug_cfg = config_start;

namespace {

const config_table_entry debug_cfg_table[] = {
    {"FILE", ARG_FUNC, cfg_handler(dbug_set_file)},
    {"MODE", ARG_FUNC, cfg_handler(dbug_set_mode)},
    {"LINEBUF", ARG_ATOI, &dbug_cfg.linebuf},
    {"FILTER", ARG_FUNC, cfg_handler(dbug_set_filter)},
    {"PROTO", ARG_FUNC, cfg_handler(dbug_set_proto)},
    {"STAT", ARG_ATOI, &dbug_cfg.stat},
    {"DNS", ARG_ATOI, &dbug_cfg.dns},
    {"PCAP", ARG_ATOI, &dbug_cfg.pcap},
    {nullptr, ARG_ATOI, nullptr},
};

// FILTER and PROTO name their flags by words anywhere in the value.
struct flag_word {
  int flag;
  const char* word;
};
const flag_word filter_words[] = {
    {DBUG_F_ETH, "ETH"}, {DBUG_F_ETH, "MAC"},     {DBUG_F_ARP, "ARP"},     {DBUG_F_RARP, "RARP"},
    {DBUG_F_IP, "IP"},   {DBUG_F_BCAST, "BCAST"}, {DBUG_F_MCAST, "MCAST"}, {DBUG_F_LOOP, "LOOP"},
};
const flag_word proto_words[] = {
    {DBUG_P_ETH, "ETH"}, {DBUG_P_ETH, "MAC"}, {DBUG_P_LLC, "LLC"},   {DBUG_P_ARP, "ARP"},
    {DBUG_P_RARP, "RARP"}, {DBUG_P_IP, "IP"}, {DBUG_P_TCP, "TCP"},   {DBUG_P_UDP, "UDP"},
    {DBUG_P_ICMP, "ICMP"}, {DBUG_P_IGMP, "IGMP"},
};

// The value cut to 79 characters and upper-cased.
void upper_value(const char* value, char out[80]) {
  str_copy_bounded(out, value, 80);
  for (char* p = out; *p; ++p) *p = char(std::toupper(static_cast<unsigned char>(*p)));
}

template <size_t N>
void set_by_words(uint8_t* flags, const flag_word (&words)[N], const char* value) {
  for (const flag_word& w : words)
    if (std::strstr(value, w.word)) flags[w.flag] = 1;
}

// --- The filter ----------------------------------------------------------------

bool same_addr(bounded_reader r, size_t off, const uint8_t* addr) {
  return r.has(off, 6) && std::memcmp(r.data() + off, addr, 6) == 0;
}

const uint8_t* const filter = dbug_cfg.filter;

// A received link header: addressed to us, or by a broadcast or group the
// settings let through; and not from ourselves when LOOP is set.
bool link_row_passes(const split_entry& row) {
  int dst = row.type == SPLIT_TOKEN ? 2 : row.type == SPLIT_FDDI ? 1 : 0;
  int src = row.type == SPLIT_TOKEN ? 8 : row.type == SPLIT_FDDI ? 7 : 6;
  bounded_reader r(row.data, unsigned(row.length));
  if (filter[DBUG_F_ETH]) {
    bool pass = same_addr(r, dst, _eth_own_mac) ||
                (!filter[DBUG_F_BCAST] && same_addr(r, dst, _eth_broadcast_mac)) ||
                (!filter[DBUG_F_MCAST] && r.has(dst, 1) && (r.u8(dst) & 1));
    if (!pass) return false;
  }
  return !(filter[DBUG_F_LOOP] && same_addr(r, src, _eth_own_mac));
}

int arp_row_result(const split_entry& row, int outbound) {
  bool rarp = row.type == SPLIT_RARP;
  int proto = dbug_cfg.proto[rarp ? DBUG_P_RARP : DBUG_P_ARP];
  if (outbound) return proto;
  bounded_reader r(row.data, unsigned(row.length));
  if (filter[rarp ? DBUG_F_RARP : DBUG_F_ARP] && !same_addr(r, 18, _eth_own_mac) &&
      !(!filter[DBUG_F_BCAST] && same_addr(r, 18, _eth_broadcast_mac)))
    return 0;
  if (filter[DBUG_F_LOOP] && same_addr(r, 8, _eth_own_mac)) return 0;
  return proto;
}

// A received IPv4 header. A host on a /32 link has no "local" addresses, so
// the destination is tested against its own and the loopback addresses.
int ip4_row_result(const split_entry& row) {
  bounded_reader r(row.data, unsigned(row.length));
  if (filter[DBUG_F_IP]) {
    uint32_t dst = r.has(16, 4) ? r.be32(16) : 0;
    if (!ip4_is_ours(dst) && (filter[DBUG_F_BCAST] || !ip4_is_bcast_under_mask(dst))) return 0;
  }
  if (filter[DBUG_F_LOOP]) return !(r.has(12, 4) && r.be32(12) == my_ip_addr);
  return 1;
}

bool ip6_is_ours(bounded_reader r, size_t off) {
  static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t unset[16] = {};
  if (!r.has(off, 16)) return false;
  const uint8_t* a = r.data() + off;
  return std::memcmp(a, loopback, 16) == 0 ||
         (std::memcmp(my_ip6_addr, unset, 16) != 0 && std::memcmp(a, my_ip6_addr, 16) == 0);
}

int ip6_row_result(const split_entry& row) {
  bounded_reader r(row.data, unsigned(row.length));
  if (filter[DBUG_F_IP]) {
    bool global_group = r.has(24, 2) && r.u8(24) == 0xFF && (r.u8(25) & 0x0F) == 0x0E;
    if (!ip6_is_ours(r, 24) && !global_group) return 0;
  }
  if (filter[DBUG_F_LOOP])
    return !(r.has(8, 16) && std::memcmp(r.data() + 8, my_ip6_addr, 16) == 0);
  return 1;
}

// --- The text file ----------------------------------------------------------------

// Driver and interface versions as the driver gives them: "?" for none.
const char* version_text(char* buf, size_t size, int have, uint32_t v, bool small_as_number) {
  if (!have)
    std::snprintf(buf, size, "?");
  else if (small_as_number && v <= 254)
    std::snprintf(buf, size, "%u", unsigned(v));
  else
    std::snprintf(buf, size, "%u.%02u", unsigned(v >> 8 & 0xFF), unsigned(v & 0xFF));
  return buf;
}

// The head of a text file: what the stack and its driver are, and the
// routing tables as they stood before the first frame.
void write_file_head() {
  char drv[16], api[16];
  uint32_t v = 0;
  int have = pkt_get_drvr_ver(&v);
  version_text(drv, sizeof drv, have, v, false);
  have = pkt_get_api_ver(&v);
  version_text(api, sizeof api, have, v, true);
  dbug_printf("%s\nPKTDRVR: \"%s\", ver %s, API ver %s, mode %d\n\n", stack_version_string(),
              _pkt_drvr_name, drv, api, _pkt_current_rx_mode);
  _arp_debug_dump();
  if (bootp_on || dhcp_on || rarp_on)
    dbug_printf("       Above routing data may be overridden by DHCP/BOOTP/RARP\n");
}

// Where a received frame's source address and type word lie.
struct link_layout {
  unsigned src, type_at, payload;
};
link_layout layout_of_class() {
  switch (_pktdevclass) {
    case PDCLASS_TOKEN:
    case PDCLASS_TOKEN_ALT: return {8, 20, 22};
    case PDCLASS_FDDI: return {7, 19, 21};
    case PDCLASS_ARCNET: return {0, 2, 6};
    default: return {6, 12, 14};
  }
}

// A received frame from our own hardware address that is not one of our
// IPv4 datagrams looped back: two stations share the address.
bool link_layer_loop() {
  if (_pkt_is_serial) return false;
  bounded_reader f(_eth_rx.frame, _eth_rx.len);
  link_layout at = layout_of_class();
  unsigned n = _eth_hw_addr_len < 6 ? _eth_hw_addr_len : 6;
  if (!f.has(at.src, n) || std::memcmp(f.data() + at.src, _eth_own_mac, n) != 0) return false;
  if (!f.has(at.type_at, 2) || f.be16(at.type_at) != ETYPE_IP4) return true;
  return f.has(at.payload + 12, 4) && f.be32(at.payload + 12) == my_ip_addr;
}

void write_heading(const char* file, unsigned line, int outbound) {
  dbug_printf("\n%s: ", outbound ? "Transmitted" : "Received");
  dbug_printf("%s (%u), ", file, line);
  dbug_printf("time %s", hms_ms_text(st.stamp));
  dbug_printf("%s\n", !outbound && link_layer_loop() ? ", Link-layer loop!" : "");
}

bool holds(const uint8_t* frame, unsigned len, const void* packet) {
  auto f = reinterpret_cast<uintptr_t>(frame), p = reinterpret_cast<uintptr_t>(packet);
  return frame && p >= f && p - f <= len;
}

// The frame the packet came in or went out in, from its link header: the
// frame the link layer recorded, or a datagram reassembled from fragments
// with the link header saved in front of it. Empty when it is neither.
bounded_reader frame_of(const void* packet, int outbound) {
  if (outbound) {
    if (holds(_eth_tx.frame, _eth_tx.built, packet)) return bounded_reader(_eth_tx.frame, _eth_tx.built);
  } else if (holds(_eth_rx.frame, _eth_rx.len, packet)) {
    return bounded_reader(_eth_rx.frame, _eth_rx.len);
  }
  bounded_reader whole;
  size_t at = 0;
  if (!outbound && _ip4_frag_extent(packet, &whole, &at)) return whole;
  return bounded_reader();
}

void dump_text(const void* sock, const void* packet, const char* file, unsigned line, int outbound) {
  if (!st.first_done) {
    // Written before the filter runs: the head belongs to the file, not to
    // the first frame.
    st.first_done = 1;
    write_file_head();
    if (dbug_write_failed()) return;
  }
  if (!dbug_cfg.filter[DBUG_F_NONE] && !dbug_filter(outbound)) return;
  write_heading(file, line, outbound);
  bounded_reader frame = frame_of(packet, outbound);
  if (frame.data())
    dbug_dump_frame(sock, frame);
  else
    dbug_printf("       <the frame is not at hand>\n");
}

// A capture holds each frame once, as the link layer handled it: a frame
// every handler on its way up hooks (and a datagram reassembled from it)
// is written at its first hook. 1 written, 0 nothing, -1 write failed.
int dump_record(int outbound) {
  if (!dbug_cfg.filter[DBUG_F_NONE] && !dbug_filter(outbound)) return 0;
  if (outbound) return dbug_write_record(_eth_tx.frame, _eth_tx.len, _eth_last_tx_tsc);
  if (!_eth_rx.frame || _eth_rx.number == st.rx_written) return 0;
  int r = dbug_write_record(_eth_rx.frame, _eth_rx.len, _eth_last_rx_tsc);
  if (r > 0) st.rx_written = _eth_rx.number;
  return r;
}

}  // namespace

int dbug_set_file(const char* value, int) {
  str_copy_bounded(dbug_cfg.file, value, sizeof dbug_cfg.file);
  return 1;
}

int dbug_set_mode(const char* value, int) {
  if (!strcasecmp(value, "ALL")) dbug_cfg.hexdump = 1;
  if (!strcasecmp(value, "HEADER")) dbug_cfg.hexdump = 0;
  return 1;
}

int dbug_set_filter(const char* value, int) {
  char v[80];
  upper_value(value, v);
  uint8_t* f = dbug_cfg.filter;
  bool all = std::strstr(v, "ALL"), none = !all && std::strstr(v, "NONE");
  std::memset(f, all ? 1 : 0, DBUG_F_NONE);
  f[DBUG_F_NONE] = none ? 1 : 0;
  if (!all && !none) set_by_words(f, filter_words, v);
  return 1;
}

int dbug_set_proto(const char* value, int) {
  char v[80];
  upper_value(value, v);
  bool all = std::strcmp(v, "ALL") == 0;
  std::memset(dbug_cfg.proto, all ? 1 : 0, sizeof dbug_cfg.proto);
  if (!all) set_by_words(dbug_cfg.proto, proto_words, v);
  return 1;
}

int dbug_cfg_hook(const char* key, const char* value) {
  if (parse_config_table(debug_cfg_table, "DEBUG.", key, value)) return 1;
  return st.prev_hook ? st.prev_hook(key, value) : 0;
}

void dbug_init() {
  if (st.init_called) {
    con_putsnl("dbug_init() already called");
    return;
  }
  st.prev_hook = cfg_hook;
  cfg_hook = dbug_cfg_hook;
  st.init_called = 1;
  dbug_xmit_hook = dbug_on_xmit;
  dbug_recv_hook = dbug_on_recv;
  bsddbug_init();
  if (stack_is_up && !dbug_is_open()) {
    std::fputs("`dbug_init()' called after `sock_init()'.\n\a", stderr);
    return;
  }
  std::memset(dbug_cfg.filter, 0, sizeof dbug_cfg.filter);
}

int dbug_filter(int outbound) {
  const split_entry* list = outbound ? _split_out_list() : _split_in_list();
  for (int i = 0; i < MAX_SPLITS && list[i].data; ++i) {
    const split_entry& row = list[i];
    switch (row.type) {
      case SPLIT_TOKEN:
      case SPLIT_FDDI:
      case SPLIT_ETHER:
        if (!outbound && !link_row_passes(row)) return 0;
        break;
      case SPLIT_ARP:
      case SPLIT_RARP:
        return arp_row_result(row, outbound);
      case SPLIT_PPPOE_DISC:
      case SPLIT_PPPOE_SESS:
        break;
      case SPLIT_IP4:
        return outbound ? 1 : ip4_row_result(row);
      case SPLIT_IP6:
        return outbound ? 1 : ip6_row_result(row);
      default:
        return 1;
    }
  }
  return 1;
}

void dbug_dump(const void* sock, const void* packet, const char* file, unsigned line, int outbound) {
  if (!packet) assert_failed(KIWA_SOURCE, __LINE__, "ip");
  int saved_errno = errno;
  st.outbound = outbound;
  st.stamp = timer_set(0);
  dbug_frame_begin(outbound, st.stamp);
  dbug_dump_begin();
  int failed = 0, reason = 0;
  if (dbug_cfg.pcap) {
    if (dump_record(outbound) < 0) {
      failed = 1;
      reason = errno;
    }
  } else {
    dump_text(sock, packet, file, line, outbound);
    dbug_flush();
  }
  if (dbug_dump_end(failed ? nullptr : &reason)) failed = 1;
  if (failed) {
    (*print_hook)(lang_translate("\ndbug_dump: write failed; %s\n"), stack_strerror(reason));
    dbug_close();
  }
  errno = saved_errno;
}

void dbug_on_recv(const void* sock, const void* packet, const char* file, unsigned line) {
  if (dbug_is_open()) dbug_dump(sock, packet, file, line, 0);
}

void dbug_on_xmit(const void* sock, const void* packet, const char* file, unsigned line) {
  if (dbug_is_open()) dbug_dump(sock, packet, file, line, 1);
}

void pcdbug_dump_reset() {
  reset_record(dbug_cfg, config_start);
  reset_record(st);
}

}  // namespace kiwa

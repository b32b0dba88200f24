// What the DHCP client keeps around its protocol: the "DHCP." settings, the
// lease saved after a start-up run (the transient file, or the
// application's lease hook), its reload at the next start-up and the
// release at shut-down.
#define KIWA_MODULE_NAME "pcdhcp"
#include "services/pcdhcp.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <tcp.h>

#include "core/daemon.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/version.h"
#include "net/ip4_out.h"
#include "net/pcarp.h"
#include "platform/dos.h"
#include "services/syslog.h"
#include "sys/kiwa_errno.h"
#include "transport/pctcp.h"

namespace kiwa {

namespace {

const uint8_t default_req_list[] = {1, 3, 6, 8, 9, 12, 15, 23, 26, 35, 36, 37, 7, 44, 46, 47, 66, 67};
constexpr int req_list_room = 284;

}  // namespace

int dhcp_trace = 0;
int dhcp_bcast = 1;
int dhcp_timeout = 10;
int dhcp_retries = 3;
int dhcp_arpcheck = 0;
char dhcp_config_name[80] = {};
const uint8_t* dhcp_req_list = default_req_list;
int dhcp_req_list_len = int(sizeof default_req_list);
const uint8_t* dhcp_userclass = nullptr;
int dhcp_userclass_len = 0;
int dhcp_lease_saved = 0;
int dhcp_lease_in_force = 0;

namespace {

uint8_t* req_list_buf = nullptr;
uint8_t* userclass_buf = nullptr;
dhcp_config_hook_fn lease_hook = nullptr;
config_hook prev_cfg_hook = nullptr;
char tmp_file_name[336] = {};

// What the transient file gave: the saved times, and whether it named an
// address and a lease at all (a file without them holds no lease).
struct transient_read {
  uint32_t lease_end;
  uint32_t renew_time;
  uint32_t rebind_time;
  bool got_address;
  bool got_lease;
};
transient_read saved{};

const config_table_entry dhcp_cfg_table[] = {
    {"REQ_LIST", ARG_FUNC, cfg_handler(dhcp_cfg_req_list)},
    {"TRACE", ARG_ATOI, &dhcp_trace},
    {"BCAST", ARG_ATOI, &dhcp_bcast},
    {"TIMEOUT", ARG_ATOI, &dhcp_timeout},
    {"RETRIES", ARG_ATOI, &dhcp_retries},
    {"ARPCHECK", ARG_ATOI, &dhcp_arpcheck},
    {"HOST", ARG_RESOLVE, &dhcp_server},
    {"USERCLASS", ARG_FUNC, cfg_handler(dhcp_cfg_userclass)},
    {"VENDCLASS", ARG_FUNC, cfg_handler(dhcp_cfg_vendclass)},
    {"CONFIG", ARG_STRCPY, dhcp_config_name},
    {nullptr, ARG_ATOI, nullptr},
};

const config_table_entry transient_table[] = {
    {"DHCP.LEASE", ARG_FUNC, cfg_handler(dhcp_tmp_lease)},
    {"DHCP.RENEW", ARG_FUNC, cfg_handler(dhcp_tmp_renew)},
    {"DHCP.REBIND", ARG_FUNC, cfg_handler(dhcp_tmp_rebind)},
    {"DHCP.MY_IP", ARG_FUNC, cfg_handler(dhcp_tmp_my_ip)},
    {"DHCP.NETMASK", ARG_FUNC, cfg_handler(dhcp_tmp_netmask)},
    {"DHCP.GATEWAY", ARG_FUNC, cfg_handler(dhcp_tmp_gateway)},
    {"DHCP.NAMESERV", ARG_FUNC, cfg_handler(dhcp_tmp_nameserv)},
    {"DHCP.SERVER", ARG_FUNC, cfg_handler(dhcp_tmp_server)},
    {"DHCP.DOMAIN", ARG_FUNC, cfg_handler(dhcp_tmp_domain)},
    {"DHCP.HOSTNAME", ARG_STRCPY, host_name},
    {"DHCP.LOGHOST", ARG_STRCPY, syslog_host},
    {"DHCP.DEF_TTL", ARG_ATOI, &_ip4_def_ttl},
    {"DHCP.TCP_KEEP", ARG_ATOI, &tcp_keepalive_intvl},
    {nullptr, ARG_ATOI, nullptr},
};

// --- Dates -----------------------------------------------------------------------

// Days from 1970-01-01 to a civil date and back (proleptic Gregorian).
void civil_from_days(int64_t z, int* y, unsigned* m, unsigned* d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = unsigned(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = int(int64_t(yoe) + era * 400 + (*m <= 2));
}

// The C library's ctime form ("Www Mmm dd hh:mm:ss yyyy\n") of a time of day
// in seconds. The library's own time_t ends in 2038; later times are shown
// at the offset from UTC in force now.
const char* date_text(uint32_t t, char* buf, size_t size) {
  if (t <= 0x7FFFFFFFu) {
    time_t tt = time_t(t);
    char text[32];
    if (ctime_r(&tt, text)) {
      snprintf(buf, size, "%s", text);
      return buf;
    }
  }
  static const char* const days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t local = int64_t(t) - tz_offset_seconds;
  int64_t day = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t sec = local - day * 86400;
  int y;
  unsigned m, d;
  civil_from_days(day, &y, &m, &d);
  snprintf(buf, size, "%s %s %2u %02u:%02u:%02u %d\n", days[((day % 7) + 7) % 7], months[m - 1], d,
           unsigned(sec / 3600), unsigned(sec / 60 % 60), unsigned(sec % 60), y);
  return buf;
}

// --- The transient file ---------------------------------------------------------------

// A lease file is trusted only when no one else could have put it there or
// changed it: not a link, a plain file, the user's own, writable by no one
// else. One message says why one is not used.
bool file_trusted(const char* name, const emu::dos_file_info& info) {
  const char* why = nullptr;
  if (info.link) why = "it is a link";
  else if (!info.regular) why = "it is not a plain file";
  else if (!info.own) why = "another user owns it";
  else if (info.mode & 022) why = "others may write to it";
  if (!why) return true;
  if (debug_level >= 0) (*print_hook)("DHCP: `%s' not used: %s\n", name, why);
  return false;
}

// A value in the file's syntax that reads back exactly: quoted, so that
// '#', ';' and blanks stay in it, with every quote doubled. The reader
// takes two quotes for one wherever they stand, so quotes that begin the
// value stand doubled before the opening quote, and an empty value is left
// empty.
const char* quoted(const char* text, char* buf, size_t size) {
  size_t n = 0;
  const char* p = text;
  for (; *p == '"' && n + 3 < size; ++p) {
    buf[n++] = '"';
    buf[n++] = '"';
  }
  if (*p) {
    buf[n++] = '"';
    for (; *p && n + 3 < size; ++p) {
      if (*p == '"') buf[n++] = '"';
      buf[n++] = *p;
    }
    buf[n++] = '"';
  }
  buf[n] = '\0';
  return buf;
}

struct text_block {
  char text[2048];
  size_t len;
};

void add(text_block& b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void add(text_block& b, const char* fmt, ...) {
  if (b.len >= sizeof b.text) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(b.text + b.len, sizeof b.text - b.len, fmt, ap);
  va_end(ap);
  if (n > 0) b.len = b.len + size_t(n) < sizeof b.text ? b.len + size_t(n) : sizeof b.text - 1;
}

// The lease times saved: the save time plus the intervals. A lease of all
// ones and the timers it leaves unset are saved as never.
uint32_t saved_time(uint32_t now, uint32_t interval) {
  if (interval == DHCP_INFINITE_LEASE) return DHCP_NEVER;
  if (interval == 0 && dhcp_lease == DHCP_INFINITE_LEASE) return DHCP_NEVER;
  return dhcp_time_after(now, interval);
}

void lease_lines(text_block& b, uint32_t now) {
  char date[40], a[20], q[200];
  uint32_t end = saved_time(now, dhcp_lease), renew = saved_time(now, dhcp_renewal),
           rebind = saved_time(now, dhcp_rebind);
  add(b, "# This file saved at %s#\n", date_text(now, date, sizeof date));
  add(b, "DHCP.LEASE    = %-20lu # lease expires at  %s", (unsigned long)end, date_text(end, date, sizeof date));
  add(b, "DHCP.RENEW    = %-20lu # renew expires at  %s", (unsigned long)renew, date_text(renew, date, sizeof date));
  add(b, "DHCP.REBIND   = %-20lu # rebind expires at %s", (unsigned long)rebind, date_text(rebind, date, sizeof date));
  add(b, "DHCP.MY_IP    = %-20s # assigned ip-address\n", ip4_to_text(a, my_ip_addr));
  add(b, "DHCP.NETMASK  = %-20s # assigned netmask\n", ip4_to_text(a, my_netmask));
  add(b, "DHCP.GATEWAY  = %-20s # assigned gateway\n", ip4_to_text(a, dhcp_saved_gateway));
  add(b, "DHCP.NAMESERV = %-20s # assigned nameserver\n", ip4_to_text(a, dhcp_saved_nameserver));
  add(b, "DHCP.SERVER   = %-20s # DHCP server\n", ip4_to_text(a, dhcp_server));
  add(b, "DHCP.HOSTNAME = %-20s # assigned hostname\n", quoted(host_name, q, sizeof q));
  add(b, "DHCP.DOMAIN   = %-20s # assigned domain\n", quoted(domain_name ? domain_name : "", q, sizeof q));
  if (syslog_host[0]) add(b, "DHCP.LOGHOST  = %-20s # assigned syslog host\n", quoted(syslog_host, q, sizeof q));
  add(b, "DHCP.DEF_TTL  = %-20d # default TTL\n", _ip4_def_ttl);
  add(b, "DHCP.TCP_KEEP = %-20d # TCP keepalive interval\n", tcp_keepalive_intvl);
}

// Text mode: every line ends in CR LF on disk. The characters written.
int write_text(FILE* f, const text_block& b) {
  int n = 0;
  for (size_t i = 0; i < b.len; ++i) {
    if (b.text[i] == '\n' && fputc('\r', f) != EOF) ++n;
    if (fputc(b.text[i], f) == EOF) break;
    ++n;
  }
  return n;
}

// The transient file opened to append to: created for the user alone when
// it is missing; one that is there is used only when it is trusted, and
// made writable first when it is merely read-only (its DOS attribute).
FILE* open_for_append(const char* name, bool* created) {
  emu::dos_file_info info;
  FILE* f = emu::dos_fopen_nofollow(name, "a", &info);
  if (!f && info.exists && !info.link && info.regular && info.own && !(info.mode & 022) &&
      !(info.mode & 0200)) {
    emu::dos_chmod(name, 1, 0);
    f = emu::dos_fopen_nofollow(name, "a", &info);
  }
  if (!f) {
    if (info.link) file_trusted(name, info);
    else if (debug_level >= 0) (*print_hook)("Writing %s failed; %s\n", name, stack_strerror(errno));
    return nullptr;
  }
  if (!info.created && !file_trusted(name, info)) {
    fclose(f);
    return nullptr;
  }
  *created = info.created;
  return f;
}

int save_to_file(uint32_t now) {
  const char* name = dhcp_tmp_file_name();
  bool created = false;
  FILE* f = open_for_append(name, &created);
  if (!f) return 0;
  text_block b{};
  if (created)
    add(b,
        "#\n# GENERATED FILE. DO NOT EDIT!\n#\n# DHCP transient configuration; values that must\n"
        "# be known between consecutive runs of applications.\n# Version: %s\n#\n",
        stack_version_string());
  lease_lines(b, now);
  int written = write_text(f, b);
  if (fclose(f) != 0) written = 0;
  return written > 0;
}

int save_to_hook(uint32_t now) {
  dhcp_saved_config c;
  std::memset(&c, 0, sizeof c);
  c.my_ip = my_ip_addr;
  c.netmask = my_netmask;
  c.gateway = dhcp_saved_gateway;
  c.nameserver = dhcp_saved_nameserver;
  c.server = dhcp_server;
  c.lease_end = saved_time(now, dhcp_lease);
  c.renew_time = saved_time(now, dhcp_renewal);
  c.rebind_time = saved_time(now, dhcp_rebind);
  c.tcp_keepalive = tcp_keepalive_intvl;
  c.default_ttl = uint8_t(_ip4_def_ttl);
  str_copy_bounded(c.hostname, host_name, sizeof c.hostname);
  str_copy_bounded(c.domain, domain_name ? domain_name : "", sizeof c.domain);
  if (syslog_host[0]) str_copy_bounded(c.loghost, syslog_host, sizeof c.loghost);
  return lease_hook(DHCP_HOOK_WRITE, &c) > 0;
}

// Reads the transient file with the DHCP keys alone: the hook chain is set
// aside so that no other module's key takes effect from it.
bool read_transient_file() {
  const char* name = dhcp_tmp_file_name();
  emu::dos_file_info info;
  FILE* f = emu::dos_fopen_nofollow(name, "r", &info);
  if (!f) {
    if (info.link) file_trusted(name, info);
    else dhcp_tracef("`%s' not found\n", name);
    return false;
  }
  if (!file_trusted(name, info)) {
    fclose(f);
    return false;
  }
  config_hook chain = cfg_hook;
  const char* file = cfg_current_file;
  unsigned line = cfg_current_line;
  cfg_hook = nullptr;
  cfg_current_file = name;
  cfg_current_line = 0;
  cfg_parse_stream(f, transient_table);
  cfg_hook = chain;
  cfg_current_file = file;
  cfg_current_line = line;
  fclose(f);
  return true;
}

void apply_hook_record(const dhcp_saved_config& c) {
  char a[20];
  my_ip_addr = c.my_ip;
  my_netmask = c.netmask;
  dhcp_tracef("DHCP: using previous address  %s\n", ip4_to_text(a, c.my_ip));
  dhcp_tracef("DHCP: using previous netmask  %s\n", ip4_to_text(a, c.netmask));
  if (_arp_have_default_gw()) {
    dhcp_tracef("DHCP: already have default gateway\n");
  } else {
    dhcp_tracef("DHCP: using previous gateway  %s\n", ip4_to_text(a, c.gateway));
    dhcp_saved_gateway = c.gateway;
    _arp_add_gateway(nullptr, c.gateway);
  }
  dhcp_tracef("DHCP: using previous nameserv %s\n", ip4_to_text(a, c.nameserver));
  dhcp_saved_nameserver = c.nameserver;
  ip_list_add(&nameserver_count, MAX_NAMESERVERS, nameserver_list, c.nameserver);
  dhcp_tracef("DHCP: using previous server   %s\n", ip4_to_text(a, c.server));
  dhcp_server = c.server;
  _ip4_def_ttl = c.default_ttl;
  tcp_keepalive_intvl = c.tcp_keepalive;
  saved.lease_end = c.lease_end;
  saved.renew_time = c.renew_time;
  saved.rebind_time = c.rebind_time;
  saved.got_address = saved.got_lease = true;
  str_copy_bounded(host_name, c.hostname, sizeof host_name);
  char domain[sizeof c.domain];
  str_copy_bounded(domain, c.domain, sizeof domain);
  dhcp_tracef("DHCP: using previous domain   %s\n", domain);
  set_domain_name(domain, int(std::strlen(domain)) + 1);
  if (c.loghost[0]) str_copy_bounded(syslog_host, c.loghost, sizeof syslog_host);
}

// The interval left of a saved time: never stays never; one already past
// gives the fallback.
uint32_t left_of(uint32_t saved_at, uint32_t now, uint32_t never_value, uint32_t fallback) {
  if (saved_at == DHCP_NEVER) return never_value;
  return saved_at >= now ? saved_at - now : fallback;
}

uint32_t decimal(const char* value) { return uint32_t(strtoul(value, nullptr, 10)); }

void trace_value(const char* label, const char* value) { dhcp_tracef("DHCP: using previous %s%s\n", label, value); }

}  // namespace

// --- Settings -----------------------------------------------------------------

void dhcp_cfg_init() {
  prev_cfg_hook = cfg_hook;
  cfg_hook = dhcp_cfg_hook;
  rundown_add(DHCP_exit, "DHCP_exit", 259, KIWA_SOURCE, __LINE__);
}

int dhcp_cfg_hook(const char* key, const char* value) {
  if (parse_config_table(dhcp_cfg_table, "DHCP.", key, value)) return 1;
  return prev_cfg_hook ? prev_cfg_hook(key, value) : 0;
}

int dhcp_cfg_req_list(const char* value, int len) {
  if (req_list_buf) return 0;
  auto* list = static_cast<uint8_t*>(KIWA_CALLOC(1, req_list_room + 1));
  if (!list) return 0;
  int n = 0;
  for (int i = 0; i < len && n < req_list_room;) {
    while (i < len && (value[i] == ',' || value[i] == ' ' || value[i] == '\t')) ++i;
    if (i >= len) break;
    list[n++] = uint8_t(atoi(value + i));
    while (i < len && value[i] != ',' && value[i] != ' ' && value[i] != '\t') ++i;
  }
  req_list_buf = list;
  dhcp_req_list = list;
  dhcp_req_list_len = list[0] == 0 ? 0 : n;
  return 1;
}

int dhcp_cfg_userclass(const char* value, int len) {
  if (userclass_buf) return 0;
  auto* data = static_cast<uint8_t*>(KIWA_CALLOC(1, DHCP_USERCLASS_MAX));
  if (!data) return 0;
  // Option 77's length is one byte: the items are cut at the first that
  // would not fit in 255 bytes, which also keeps a REQUEST within 548.
  int pos = 0;
  for (int i = 0; i <= len;) {
    int end = i;
    while (end < len && value[end] != ',') ++end;
    int item = end - i;
    if (pos + 1 + item > DHCP_USERCLASS_MAX) break;
    data[pos++] = uint8_t(item);
    std::memcpy(data + pos, value + i, size_t(item));
    pos += item;
    i = end + 1;
  }
  userclass_buf = data;
  dhcp_userclass = data;
  dhcp_userclass_len = pos;
  return 1;
}

int dhcp_cfg_vendclass(const char*, int) { return 1; }

dhcp_config_hook_fn dhcp_set_config_hook(dhcp_config_hook_fn hook) {
  dhcp_config_hook_fn old = lease_hook;
  lease_hook = hook;
  return old;
}

const char* dhcp_tmp_file_name() {
  if (dhcp_config_name[0]) return dhcp_config_name;
  str_copy_bounded(tmp_file_name, cfg_expand_env("$(TEMP)\\K32DHCP.TMP"), sizeof tmp_file_name);
  return tmp_file_name;
}

// --- The lease from one run to the next ------------------------------------------

int dhcp_save_lease() {
  uint32_t now = dhcp_time_now();
  dhcp_lease_saved = lease_hook ? save_to_hook(now) : save_to_file(now);
  return dhcp_lease_saved;
}

void dhcp_erase_lease() {
  if (lease_hook) lease_hook(DHCP_HOOK_ERASE, nullptr);
  else emu::dos_remove(dhcp_tmp_file_name());
}

int dhcp_resume() {
  dhcp_lease_in_force = 0;
  saved = transient_read{};
  if (lease_hook) {
    dhcp_saved_config c;
    std::memset(&c, 0, sizeof c);
    if (lease_hook(DHCP_HOOK_READ, &c) == 0) return 0;
    apply_hook_record(c);
  } else if (!read_transient_file()) {
    return 0;
  }
  // A file without an address or a lease (damaged, or cut short) holds none.
  if (!saved.got_address || !saved.got_lease) {
    dhcp_tracef("DHCP: no lease saved\n");
    return 0;
  }
  if (!dhcp_sock && !(dhcp_sock = dhcp_open_socket(dhcp_bcast))) return 0;

  uint32_t now = dhcp_time_now();
  char date[40];
  dhcp_tracef("DHCP: IP-lease expires at  %s", date_text(saved.lease_end, date, sizeof date));
  dhcp_tracef("DHCP: rebinding expires at %s", date_text(saved.rebind_time, date, sizeof date));
  dhcp_tracef("DHCP: renewal expires at   %s", date_text(saved.renew_time, date, sizeof date));
  dhcp_lease = left_of(saved.lease_end, now, DHCP_INFINITE_LEASE, 10);
  dhcp_renewal = left_of(saved.renew_time, now, 0, dhcp_lease / 2);
  dhcp_rebind = left_of(saved.rebind_time, now, 0, uint32_t(uint64_t(dhcp_lease) * 7 / 8));
  dhcp_discover_count = 0;

  bool before_renewal = now < saved.renew_time, before_rebind = now < saved.rebind_time;
  if (!before_renewal && !before_rebind && now >= saved.lease_end) {
    dhcp_tracef("DHCP: config too old.\n");
    dhcp_sock->own_ip = 0;
    dhcp_sock->peer_ip = 0xFFFFFFFFu;
    std::memset(dhcp_sock->peer_mac, 0xFF, sizeof dhcp_sock->peer_mac);
    return 0;
  }
  // The renewal and rebinding of a resumed lease are this run's: its
  // messages carry a transaction id of their own.
  dhcp_xid = random_range(1, 0xFFFFFFFFu);
  dhcp_state = dhcp_bound_state;
  if (before_renewal) {
    dhcp_tracef("DHCP: BOUND\n");
  } else if (before_rebind) {
    dhcp_tracef("DHCP: RENEWING\n");
    dhcp_bound_state(EVENT_T1_TIMEOUT);
  } else {
    dhcp_tracef("DHCP: REBINDING\n");
    dhcp_state = dhcp_renewing_state;
    dhcp_renewing_state(EVENT_T2_TIMEOUT);
  }
  dhcp_lease_in_force = 1;
  dhcp_set_timers();
  // The daemon serves a resumed lease as it serves one bound in this run:
  // the answer to the REQUEST just sent, and renewal at T1 and T2.
  tcp_daemon_remove(dhcp_daemon);
  tcp_daemon_add(dhcp_daemon);
  return 1;
}

void dhcp_release(int force) {
  uint32_t left = dhcp_lease_end - dhcp_time_now();
  bool send = force || (dhcp_have_lease && (!dhcp_lease_saved || dhcp_lease_end == 0 || left <= 10));
  if (send && dhcp_sock) {
    dhcp_tracef("Sending DHCP release\n");
    dhcp_send_release(DHCP_RELEASE, nullptr);
  }
  tcp_daemon_remove(dhcp_daemon);
  if (dhcp_sock) {
    sock_close(dhcp_sock);
    KIWA_FREE(dhcp_sock);
    dhcp_sock = nullptr;
  }
}

void DHCP_exit() {
  if (in_fatal_signal) return;
  if (userclass_buf) KIWA_FREE(userclass_buf);
  userclass_buf = nullptr;
  dhcp_userclass = nullptr;
  dhcp_userclass_len = 0;
  dhcp_free_overload();
  if (dhcp_sock) {
    // Still in the socket list only when no shut-down ran before: it must
    // not stay there once freed.
    sock_close(dhcp_sock);
    KIWA_FREE(dhcp_sock);
    dhcp_sock = nullptr;
  }
  if (req_list_buf) KIWA_FREE(req_list_buf);
  req_list_buf = nullptr;
  dhcp_req_list = default_req_list;
  dhcp_req_list_len = int(sizeof default_req_list);
  syslog_host[0] = '\0';
}

// --- The transient file's keys --------------------------------------------------

int dhcp_tmp_lease(const char* value, int) {
  saved.lease_end = decimal(value);
  saved.got_lease = true;
  return 1;
}

int dhcp_tmp_renew(const char* value, int) {
  saved.renew_time = decimal(value);
  return 1;
}

int dhcp_tmp_rebind(const char* value, int) {
  saved.rebind_time = decimal(value);
  return 1;
}

int dhcp_tmp_my_ip(const char* value, int) {
  my_ip_addr = dotted_to_ip4(value);
  saved.got_address = my_ip_addr != 0;
  trace_value("address  ", value);
  return 1;
}

int dhcp_tmp_netmask(const char* value, int) {
  my_netmask = dotted_to_ip4(value);
  trace_value("netmask  ", value);
  return 1;
}

int dhcp_tmp_gateway(const char* value, int) {
  dhcp_saved_gateway = dotted_to_ip4(value);
  if (dhcp_saved_gateway == 0) {
    dhcp_tracef("DHCP: previous gateway is 0.0.0.0!\n");
    return 1;
  }
  _arp_kill_gateways();
  _arp_add_gateway(value, 0);
  trace_value("gateway  ", value);
  return 1;
}

int dhcp_tmp_nameserv(const char* value, int) {
  dhcp_saved_nameserver = dotted_to_ip4(value);
  ip_list_add(&nameserver_count, MAX_NAMESERVERS, nameserver_list, dhcp_saved_nameserver);
  trace_value("nameserv ", value);
  return 1;
}

int dhcp_tmp_server(const char* value, int) {
  dhcp_server = dotted_to_ip4(value);
  trace_value("server   ", value);
  return 1;
}

int dhcp_tmp_domain(const char* value, int len) {
  set_domain_name(value, len + 1);
  trace_value("domain   ", value);
  return 1;
}

void pcdhcp_cfg_reset() {
  dhcp_trace = 0;
  dhcp_bcast = 1;
  dhcp_timeout = 10;
  dhcp_retries = 3;
  dhcp_arpcheck = 0;
  reset_record(dhcp_config_name);
  dhcp_req_list = default_req_list;
  dhcp_req_list_len = int(sizeof default_req_list);
  dhcp_userclass = nullptr;
  dhcp_userclass_len = 0;
  dhcp_lease_saved = 0;
  dhcp_lease_in_force = 0;
  req_list_buf = nullptr;
  userclass_buf = nullptr;
  lease_hook = nullptr;
  prev_cfg_hook = nullptr;
  reset_record(tmp_file_name);
  reset_record(saved);
}

}  // namespace kiwa

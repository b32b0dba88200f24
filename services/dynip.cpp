#define KIWA_MODULE_NAME "dynip"
#include "services/dynip.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <tcp.h>

#include "core/fortify.h"
#include "core/misc.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/timer.h"
#include "resolver/udp_dom.h"
#include "transport/pcbuf.h"

namespace kiwa {

namespace {
const dynip_url page_url_start = {nullptr, nullptr, 80, 0};
const dynip_url update_url_start = {DYNIP_DEFAULT_HOST, DYNIP_DEFAULT_REQUEST, 80, 0};
}  // namespace

dynip_url dynip_page_url = page_url_start;
dynip_url dynip_update_url = update_url_start;
int dynip_enable = 0;
int dynip_refresh = 3600;
int dynip_trace = 0;
char dynip_my_ip[DYNIP_ADDRESS_SIZE] = {};
char dynip_hostname[DYNIP_TEXT_SIZE] = {};
char dynip_user[DYNIP_TEXT_SIZE] = {};
char dynip_passwd[DYNIP_TEXT_SIZE] = {};
char dynip_config[DYNIP_TEXT_SIZE] = "$(TEMP)\\K32DYNIP.TMP";
char dynip_body[DYNIP_BODY_SIZE] = {};
int dynip_http_status = 0;

namespace {

constexpr int WAIT_SECONDS = 10;
constexpr int LINE_MAX = 512;           // a status or header line
constexpr int REQUEST_MAX = 1024;       // the whole request with its headers
constexpr int UPDATE_REQUEST_MAX = 512; // the update URL's request, formatted
constexpr int URL_SCHEME_MAX = 20;
constexpr int URL_HOST_MAX = 256;
constexpr int BASE64_MAX = DYNIP_CREDENTIALS_MAX / 3 * 4;   // 248

config_hook prev_cfg_hook = nullptr;

const config_table_entry dynip_cfg[] = {
    {"ENABLE", ARG_ATOI, &dynip_enable},
    {"MY_IPADDRESS", ARG_FUNC, cfg_handler(dynip_cfg_my_ipaddress)},
    {"MY_HOSTNAME", ARG_STRCPY, dynip_hostname},
    {"UPDATE", ARG_FUNC, cfg_handler(dynip_cfg_update)},
    {"USER", ARG_STRCPY, dynip_user},
    {"PASSWD", ARG_STRCPY, dynip_passwd},
    {"REFRESH", ARG_ATOI, &dynip_refresh},
    {"TRACE", ARG_ATOI, &dynip_trace},
    {"CONFIG", ARG_STRCPY, dynip_config},
    {nullptr, ARG_ATOI, nullptr},
};

__attribute__((format(printf, 2, 3))) void trace(int level, const char* fmt, ...) {
  if (!dynip_enable || dynip_trace < level) return;
  va_list ap;
  va_start(ap, fmt);
  char text[DYNIP_BODY_SIZE + 64];
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  (*print_hook)("%s", text);
  fflush(stdout);
}

// A server's text as a trace shows it: control bytes as dots.
struct shown {
  char text[DYNIP_BODY_SIZE];
  shown(const char* s, size_t len) { printable_copy(text, sizeof text, reinterpret_cast<const uint8_t*>(s), len); }
  explicit shown(const char* s) : shown(s, std::strlen(s)) {}
};

// Secrets leave no copy behind in memory the heap or the next request reuses.
void wipe(void* p, size_t len) {
  auto* b = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < len; ++i) b[i] = 0;
}

// Text appended into a fixed buffer; `over` once something did not fit.
struct text_out {
  char* buf;
  size_t size;
  size_t len = 0;
  bool over = false;
  text_out(char* b, size_t n) : buf(b), size(n) { buf[0] = '\0'; }
  void add(const char* s, size_t n) {
    if (over || n >= size - len) {
      over = true;
      return;
    }
    std::memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
  }
  void add(const char* s) { add(s, std::strlen(s)); }
};

// The request as sent; without the Base64 text (for the trace) the
// Authorization header keeps its name and scheme only.
void build_request(text_out& out, const char* host, const char* request, bool with_auth,
                   const char* b64) {
  out.add("GET ");
  out.add(request);
  out.add(" HTTP/1.0\r\nHost: ");
  out.add(host);
  out.add("\r\nUser-Agent: ");
  out.add(DYNIP_USER_AGENT);
  out.add("\r\n");
  if (with_auth) {
    out.add("Authorization: Basic");
    if (b64) {
      out.add(" ");
      out.add(b64);
    }
    out.add("\r\n");
  }
  out.add("Connection: close\r\n\r\n");
}

// One response, read from the socket as it arrives until a single deadline.
struct response {
  _tcp_Socket* s;
  ms_timeout deadline;
  bool timed_out = false;
};

bool stream_ended(response& r) {
  return (r.s->local_flags & SOCK_LF_FIN_RECEIVED) || r.s->state == CLOSED;
}

// Waits until a whole line of at most limit bytes waits, or the rest of a
// stream that ended: 1 then, 0 when nothing more will come, -1 at the
// deadline. A line cut into segments is read whole.
int wait_for_line(response& r, int limit) {
  uint8_t peek[LINE_MAX];
  for (;;) {
    int have = int(sock_rx_used(r.s));
    if (have > 0) {
      int n = sock_peek(r.s, peek, uint32_t(have < limit ? have : limit));
      if (n >= limit || std::memchr(peek, '\n', size_t(n > 0 ? n : 0))) return 1;
    }
    if (stream_ended(r)) return have > 0 ? 1 : 0;
    if (timer_expired(r.deadline)) {
      r.timed_out = true;
      sock_copy_error(r.s, "Connection timed out");
      return -1;
    }
    if (!tcp_tick(r.s)) return int(sock_rx_used(r.s)) > 0 ? 1 : 0;
    idle_yield();
  }
}

// The next line without its line end, at most LINE_MAX bytes; -1 when none
// came. consumed counts the bytes it took from the stream.
int next_line(response& r, char* line, int size, long* consumed = nullptr) {
  if (wait_for_line(r, size - 1) <= 0) return -1;
  uint32_t before = sock_rx_used(r.s);
  int n = sock_read_line(r.s, line, size);
  uint32_t taken = before - sock_rx_used(r.s);
  // A socket the peer reset reads nothing more, whatever it held.
  if (taken == 0) return -1;
  if (consumed) *consumed += long(taken);
  return n;
}

void trace_line(const char* line, int n) {
  shown v(line, size_t(n));
  trace(1, "HTTP: `%.*s'\r\n", n, v.text);
}

// The decimal number at text (after blanks); -1 when there is none or it
// does not fit 31 bits.
long decimal(const char* text) {
  text = str_skip_blanks(text);
  if (!std::isdigit(static_cast<unsigned char>(*text))) return -1;
  long v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
    if (v > (0x7FFFFFFFL - 9) / 10) return -1;
    v = v * 10 + (*text - '0');
  }
  return v;
}

// The header lines of a response whose body follows; the content length or
// -1 when none was given.
long read_headers(response& r, int status) {
  long length = -1;
  char line[LINE_MAX + 1];
  int n;
  while ((n = next_line(r, line, sizeof line)) > 0) {
    trace_line(line, n);
    if (strncasecmp(line, "Content-Length:", 15) == 0) {
      length = decimal(line + 15);
    } else if (strncasecmp(line, "Location:", 9) == 0) {
      // Redirects are never followed: the credentials go to the update host only.
      if (status == 301 || status == 302) trace(1, "Location at %s\n", shown(str_skip_blanks(line + 9)).text);
    } else if (line[0] == ' ' || line[0] == '\t') {
      trace(1, "Warning: continuation line encountered\n");
    }
  }
  trace(2, "Content-length %ld, remaining %u\n", length, unsigned(sock_rx_used(r.s)));
  return length;
}

// The status line and what it calls for; the content length when headers
// were read, else -1.
long read_head(response& r) {
  char line[LINE_MAX + 1];
  int n = next_line(r, line, sizeof line);
  if (n < 0) {
    if (!r.timed_out) trace(1, "EOF from server\n");
    return -1;
  }
  trace_line(line, n);
  if (std::strncmp(line, "HTTP/1.0", 8) != 0 && std::strncmp(line, "HTTP/1.1", 8) != 0) {
    trace(1, "Not a HTTP/1.[01] server\n");
    return -1;
  }
  const char* p = line + 8;
  if (*p != ' ' && *p != '\t') {
    trace(1, "Malformed HTTP/1.[01] line\n");
    return -1;
  }
  p = str_skip_blanks(p);
  int status = 0, digits = 0;
  for (; digits < 3 && std::isdigit(static_cast<unsigned char>(p[digits])); ++digits) status = status * 10 + (p[digits] - '0');
  if (digits == 0) status = 500;
  dynip_http_status = status;
  if (status == 401) {
    trace(1, "Authorisation failed\n");
    return -1;
  }
  if (status == 200 || status == 301 || status == 302 || status == 304) return read_headers(r, status);
  trace(1, "Unexpected response %s\n", shown(line + 8).text);
  return -1;
}

// The body's lines, without their line ends, into dynip_body.
int read_body(response& r, long content_length) {
  int count = 0;
  long received = 0;
  char line[LINE_MAX + 1];
  while (count < DYNIP_BODY_SIZE - 1) {
    int n = next_line(r, line, sizeof line, &received);
    if (n < 0) break;
    int take = n < DYNIP_BODY_SIZE - 1 - count ? n : DYNIP_BODY_SIZE - 1 - count;
    std::memcpy(dynip_body + count, line, size_t(take));
    count += take;
    dynip_body[count] = '\0';
    trace(1, "%s", shown(line, size_t(n)).text);
  }
  // The length is compared with the bytes that came, line ends included.
  if (content_length >= 0 && content_length != received)
    trace(1, "Warning, actual length = %ld, content length = %ld\n", received, content_length);
  return count;
}

// Sends the request; false when the credentials are longer than the
// encoding takes or the request does not fit.
bool send_request(_tcp_Socket* s, const char* host, const char* request, const char* credentials) {
  char b64[BASE64_MAX + 1];
  char text[REQUEST_MAX];
  bool with_auth = credentials != nullptr;
  if (with_auth) {
    size_t n = std::strlen(credentials);
    if (n > size_t(DYNIP_CREDENTIALS_MAX) || base64_encode(reinterpret_cast<const uint8_t*>(credentials), n, b64, sizeof b64) < 0) {
      trace(1, "get_url: credentials too long\n");
      return false;
    }
  }
  if (dynip_trace >= 2) {
    text_out shown_req(text, sizeof text);
    build_request(shown_req, host, request, with_auth, nullptr);
    if (!shown_req.over) trace(2, "Sent: %s\n", text);
  }
  text_out out(text, sizeof text);
  build_request(out, host, request, with_auth, with_auth ? b64 : nullptr);
  bool fits = !out.over;
  if (fits) {
    sock_write(s, reinterpret_cast<const uint8_t*>(text), int(out.len));
  } else {
    trace(1, "get_url: request too long\n");
  }
  wipe(text, sizeof text);
  wipe(b64, sizeof b64);
  return fits;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The number of "%s" in the text.
int count_params(const char* text) {
  int n = 0;
  for (const char* p = text; (p = std::strstr(p, "%s")) != nullptr; p += 2) ++n;
  return n;
}

// The update request: each "%s" in turn takes the next value, everything else
// goes as written (a URL's "%2F" stays a "%2F").
bool format_update(text_out& out, const char* request, const char* first, const char* second) {
  const char* values[2] = {first, second};
  int used = 0;
  for (const char* p = request; *p;) {
    const char* at = std::strstr(p, "%s");
    if (!at) {
      out.add(p);
      break;
    }
    out.add(p, size_t(at - p));
    out.add(values[used < 2 ? used : 1]);
    ++used;
    p = at + 2;
  }
  return !out.over;
}

// The public address from the address page's body.
bool address_from_page(int len) {
  auto* lower = static_cast<char*>(KIWA_MALLOC(size_t(len) + 1));
  if (!lower) {
    trace(1, "No memory\n");
    return false;
  }
  for (int i = 0; i < len; ++i) lower[i] = char(std::tolower(static_cast<unsigned char>(dynip_body[i])));
  lower[len] = '\0';
  bool found = false;
  const char* body = std::strstr(lower, "<body");
  const char* end = body ? std::strstr(body, "</body>") : nullptr;
  if (!body) {
    trace(1, "No <body>\n");
  } else if (!end) {
    trace(1, "No </body>\n");
  } else {
    const char* p = body + 5;
    trace(2, "p: `%s', len %d\n", shown(p).text, int(end - p));
    char address[DYNIP_ADDRESS_SIZE] = {};
    found = dynip_find_address(p, end, address, sizeof address) != 0;
    trace(2, "Got %d bytes HTML, Found myip: `%s'\r\n", len, address);
    if (found) str_copy_bounded(dynip_my_ip, address, sizeof dynip_my_ip);
  }
  KIWA_FREE(lower);
  return found;
}

void reset_url(dynip_url* url) {
  url->host = nullptr;
  url->request = nullptr;
  url->port = 80;
  url->owned = 0;
}

bool malformed(const char* text) {
  trace(1, "Malformed URL `%s'\r\n", text);
  return false;
}

// The host part "name" or "name:port" into the record's host and port.
bool parse_host_part(dynip_url* url, const char* text, const char* part, size_t len) {
  if (len == 0 || len > size_t(URL_HOST_MAX)) return malformed(text);
  char host[URL_HOST_MAX + 1];
  std::memcpy(host, part, len);
  host[len] = '\0';
  if (char* colon = std::strchr(host, ':')) {
    *colon = '\0';
    const char* p = colon + 1;
    long port = 0;
    if (!*p) return malformed(text);
    for (; *p; ++p) {
      if (!digit(*p) || (port = port * 10 + (*p - '0')) > 65535) return malformed(text);
    }
    if (port < 1 || !host[0]) return malformed(text);
    url->port = uint16_t(port);
  }
  char* copy = KIWA_STRDUP(host);
  if (!copy) return false;
  url->host = copy;
  url->owned = 1;
  return true;
}

}  // namespace

int base64_encode(const uint8_t* data, size_t len, char* out, size_t out_size) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t need = (len + 2) / 3 * 4;
  if (need >= out_size) return -1;
  size_t o = 0;
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < len) v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < len) v |= data[i + 2];
    out[o++] = alphabet[v >> 18 & 63];
    out[o++] = alphabet[v >> 12 & 63];
    out[o++] = i + 1 < len ? alphabet[v >> 6 & 63] : '=';
    out[o++] = i + 2 < len ? alphabet[v & 63] : '=';
  }
  out[o] = '\0';
  return int(o);
}

int dynip_is_dotted_quad(const char* text, size_t len) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= len || text[i] != '.') return 0;
      ++i;
    }
    int value = 0, digits = 0;
    for (; i < len && digit(text[i]); ++i) {
      if (++digits > 3) return 0;
      value = value * 10 + (text[i] - '0');
    }
    if (digits == 0 || value > 255) return 0;
  }
  return i == len ? 1 : 0;
}

// Candidates are whole runs of digits and dots, so that no address is taken
// from the middle of a longer number; one dot after it ends a sentence.
int dynip_find_address(const char* from, const char* end, char* out, size_t out_size) {
  const char* p = from;
  while (p < end) {
    if (!digit(*p)) {
      ++p;
      continue;
    }
    const char* q = p;
    while (q < end && (digit(*q) || *q == '.')) ++q;
    size_t len = size_t(q - p);
    if (len > 0 && p[len - 1] == '.') --len;
    if (len < out_size && dynip_is_dotted_quad(p, len)) {
      std::memcpy(out, p, len);
      out[len] = '\0';
      return 1;
    }
    p = q;
  }
  return 0;
}

int dynip_cfg_my_ipaddress(const char* value, int len) {
  size_t n = std::strlen(value);
  if (len >= 0 && size_t(len) < n) n = size_t(len);
  if (n < sizeof dynip_my_ip && dynip_is_dotted_quad(value, n)) {
    std::memcpy(dynip_my_ip, value, n);
    dynip_my_ip[n] = '\0';
  } else {
    url_parse(&dynip_page_url, value);
  }
  return 1;
}

int dynip_cfg_update(const char* value, int) {
  url_parse(&dynip_update_url, value);
  return 1;
}

// A start-up after a shut-down finds the hook at the head already; it must
// not become its own successor.
int dynip_cfg_init() {
  if (cfg_hook != dynip_cfg_hook) {
    prev_cfg_hook = cfg_hook;
    cfg_hook = dynip_cfg_hook;
  }
  rundown_add(dynip_exit, "dynip_exit", 262, KIWA_SOURCE, __LINE__);
  return 1;
}

int dynip_cfg_hook(const char* key, const char* value) {
  if (parse_config_table(dynip_cfg, "DYNIP.", key, value)) return 1;
  return prev_cfg_hook ? prev_cfg_hook(key, value) : 0;
}

void url_free(dynip_url* url) {
  if (!url->owned) return;
  if (url->host) KIWA_FREE(const_cast<char*>(url->host));
  if (url->request) KIWA_FREE(const_cast<char*>(url->request));
  url->host = nullptr;
  url->request = nullptr;
  url->owned = 0;
}

int url_parse(dynip_url* url, const char* text) {
  url_free(url);
  reset_url(url);
  if (!text) return 0;
  const char* rest = text;
  const char* sep = std::strstr(text, "://");
  const char* first_slash = std::strchr(text, '/');
  // A "://" inside the path is no scheme's.
  if (sep && (!first_slash || sep < first_slash)) {
    size_t n = size_t(sep - text);
    if (n > size_t(URL_SCHEME_MAX)) return malformed(text);
    char scheme[URL_SCHEME_MAX + 1];
    std::memcpy(scheme, text, n);
    scheme[n] = '\0';
    if (strcasecmp(scheme, "http") != 0) {
      trace(1, "Unsupported scheme `%s'\n", scheme);
      return 0;
    }
    rest = sep + 3;
  }
  const char* slash = std::strchr(rest, '/');
  size_t host_len = slash ? size_t(slash - rest) : std::strlen(rest);
  if (!parse_host_part(url, text, rest, host_len)) {
    reset_url(url);
    return 0;
  }
  if (slash) {
    char* request = KIWA_STRDUP(slash);
    if (!request) {
      url_free(url);
      reset_url(url);
      return 0;
    }
    url->request = request;
  }
  trace(2, "url_parse: host `%s', port %u, req `%s'\r\n", url->host, unsigned(url->port),
        url->request ? url->request : "");
  return 1;
}

int get_url(const char* host, uint16_t port, const char* request, const char* credentials) {
  dynip_http_status = 0;
  dynip_body[0] = '\0';
  if (!host) {
    trace(1, "get_url: NULL host\n");
    return -1;
  }
  uint32_t ip = resolve(host);
  if (!ip) {
    trace(1, "%s\n", resolve_strerror(resolve_error));
    return -1;
  }
  auto* s = static_cast<_tcp_Socket*>(KIWA_CALLOC(1, sizeof(_tcp_Socket)));
  if (!s) {
    con_putsnl("get_url: No memory");
    return -1;
  }
  if (!tcp_open(s, 0, ip, port, nullptr)) {
    char text[URL_HOST_MAX + 32];
    std::snprintf(text, sizeof text, "Cannot connect to `%s'\n", host);
    con_puts(text);
    KIWA_FREE(s);
    return -1;
  }
  s->local_flags |= SOCK_LF_KEEP_ON_TIMEOUT;
  response r{s, 0};
  int count = 0;
  int status = 0;
  sock_wait_for_open(s, WAIT_SECONDS, nullptr, &status);
  r.timed_out = status == -1;
  if (status == 0 && tcp_tick(s) && send_request(s, host, request ? request : "/", credentials)) {
    r.deadline = timer_set(WAIT_SECONDS * 1000u);
    long length = read_head(r);
    count = read_body(r, length);
  }
  sock_abort(s);
  if (r.timed_out) trace(1, "get_url(): %s, %s, ", host, sock_error_text(s));
  trace(2, "got %d bytes\n", count);
  // The transmit buffer held the request with its credentials.
  wipe(s, sizeof *s);
  KIWA_FREE(s);
  return count;
}

int dynip_update() {
  if (!dynip_enable) return 0;
  if (!dynip_my_ip[0] && dynip_page_url.host) {
    // The address page never sees the credentials.
    int n = get_url(dynip_page_url.host, dynip_page_url.port, dynip_page_url.request, nullptr);
    if (n <= 0 || !address_from_page(n)) return 0;
  }
  const char* request = dynip_update_url.request;
  if (!dynip_hostname[0] || !request || !dynip_update_url.host) return 0;
  int params = count_params(request);
  if (params < 1 || params > 2) {
    trace(1, "Update URL (%s) must contain 1 or 2 \"%%s\" parameters\n", request);
    return 0;
  }
  char text[UPDATE_REQUEST_MAX];
  text_out out(text, sizeof text);
  if (!format_update(out, request, dynip_hostname, dynip_my_ip)) {
    trace(1, "Update request too long\n");
    return 0;
  }
  // Without an address the address parameter, introduced by the last "&",
  // is left out rather than sent empty.
  if (!dynip_my_ip[0] && params == 2) {
    if (char* amp = std::strrchr(text, '&')) *amp = '\0';
  }
  char credentials[2 * DYNIP_TEXT_SIZE];
  text_out cred(credentials, sizeof credentials);
  if (dynip_user[0]) {
    cred.add(dynip_user);
    if (dynip_passwd[0]) {
      cred.add(":");
      cred.add(dynip_passwd);
    }
  }
  int n = get_url(dynip_update_url.host, dynip_update_url.port, text, dynip_user[0] ? credentials : nullptr);
  wipe(credentials, sizeof credentials);
  if (n <= 0) return 0;
  trace(1, "DynDNS resp: `%s'\n", shown(dynip_body, size_t(n)).text);
  return dynip_http_status == 200 ? 1 : 0;
}

void dynip_exit() {
  if (in_fatal_signal) return;
  url_free(&dynip_page_url);
  url_free(&dynip_update_url);
}

void dynip_reset() {
  reset_record(dynip_page_url, page_url_start);
  reset_record(dynip_update_url, update_url_start);
  dynip_enable = 0;
  dynip_refresh = 3600;
  dynip_trace = 0;
  reset_record(dynip_my_ip);
  reset_record(dynip_hostname);
  reset_record(dynip_user);
  reset_record(dynip_passwd);
  static const char start_config[DYNIP_TEXT_SIZE] = "$(TEMP)\\K32DYNIP.TMP";
  reset_record(dynip_config, start_config);
  reset_record(dynip_body);
  dynip_http_status = 0;
  prev_cfg_hook = nullptr;
}

}  // namespace kiwa

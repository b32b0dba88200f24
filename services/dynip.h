// The dynamic-DNS update client: at the end of start-up the host's public
// address (configured, or read off a web page that shows it) and its name
// go to an update service in one HTTP/1.0 request with Basic authorisation.
// Switched on and set by the "DYNIP." keys.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kiwa {

// A parsed URL. With `owned` the host and the request are heap copies that
// url_free gives back; otherwise they are the client's built-in texts.
struct dynip_url {
  const char* host;
  const char* request;   // the path with its leading "/"; null: none
  uint16_t port;
  int owned;
};

constexpr int DYNIP_TEXT_SIZE = 80;
constexpr int DYNIP_ADDRESS_SIZE = 20;    // a dotted quad, at most 19 characters
constexpr int DYNIP_BODY_SIZE = 2048;     // the first part of a response body
constexpr int DYNIP_CREDENTIALS_MAX = 186;   // 62 groups of three bytes in Base64
// One object each in the program: the update record points at them.
inline constexpr char DYNIP_DEFAULT_HOST[] = "dynupdate.no-ip.com";
inline constexpr char DYNIP_DEFAULT_REQUEST[] = "/nic/update?system=dyndns&hostname=%s";
inline constexpr char DYNIP_USER_AGENT[] = "Kiwa-32/DynIP-client 0.5";

extern dynip_url dynip_page_url;     // the page that shows the public address
extern dynip_url dynip_update_url;   // the service's update URL
extern int dynip_enable;             // DYNIP.ENABLE
extern int dynip_refresh;            // DYNIP.REFRESH: kept, not used
extern int dynip_trace;              // DYNIP.TRACE: above 0 basic, above 1 detailed
extern char dynip_my_ip[DYNIP_ADDRESS_SIZE];        // the public address; empty: none
extern char dynip_hostname[DYNIP_TEXT_SIZE];        // DYNIP.MY_HOSTNAME
extern char dynip_user[DYNIP_TEXT_SIZE];            // DYNIP.USER
extern char dynip_passwd[DYNIP_TEXT_SIZE];          // DYNIP.PASSWD
extern char dynip_config[DYNIP_TEXT_SIZE];          // DYNIP.CONFIG: kept, not used
extern char dynip_body[DYNIP_BODY_SIZE];            // what get_url read, terminated
// The status of the last response get_url read; 0 when it had no HTTP status.
extern int dynip_http_status;

// Hooks the "DYNIP." keys into the configuration and registers dynip_exit.
int dynip_cfg_init();
int dynip_cfg_hook(const char* key, const char* value);
int dynip_cfg_my_ipaddress(const char* value, int len);
int dynip_cfg_update(const char* value, int len);

// 1 when the text was parsed into the record (what it owned before is
// given back first), else 0 with the record empty.
int url_parse(dynip_url* url, const char* text);
void url_free(dynip_url* url);

// One HTTP/1.0 GET: -1 when no connection could be made, else the number of
// body bytes read into dynip_body (line ends left out, at most 2047).
int get_url(const char* host, uint16_t port, const char* request, const char* credentials);

// Runs the update when DYNIP.ENABLE is set: 1 when the service accepted the
// request (status 200) with a non-empty answer, else 0.
int dynip_update();
void dynip_exit();

// The standard Base64 text (RFC 4648, "=" padding) of len bytes into out;
// its length, or -1 when out (with its terminator) is too small.
int base64_encode(const uint8_t* data, size_t len, char* out, size_t out_size);
// 1 when the len characters at text are exactly a dotted quad: four parts of
// one to three digits, each 0 to 255.
int dynip_is_dotted_quad(const char* text, size_t len);
// The first dotted quad in the text between body and end (see dynip_update),
// copied into out; 1 when one was found.
int dynip_find_address(const char* from, const char* end, char* out, size_t out_size);

// Back to the state at program start (the stack's reset).
void dynip_reset();

}  // namespace kiwa

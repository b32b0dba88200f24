// Any HTTP response to the dynamic-DNS client. The first byte chooses the
// exchange (bits 0-1: a bare get_url, the address page before the update,
// the update with the address given, or a bare get_url whose server resets
// at the end) and how the server cuts its answer into segments (bits 2-7);
// the rest is what the server sends, then it closes. Whatever it sends, the body stays inside its buffer, no socket
// is left behind, and an update request carries only a dotted quad taken
// from the page, so the server's text never reaches a request line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tcp.h>

#include "common.h"
#include "core/hostid.h"
#include "net/pcarp.h"
#include "platform/clock.h"
#include "services/dynip.h"
#include "support/http_peer.h"
#include "transport/pctcp.h"
#include "transport/ports.h"

using namespace kiwa;

namespace {

kiwa_test::http_peer* peer;

void turn(void*) {
  emu::clock_advance_ms(10);
  peer->turn();
}

const char* const UPDATE_OK = "HTTP/1.0 200 OK\r\n\r\ngood\r\n";

std::string expected_update(const char* address) {
  std::string path = std::string("/u?h=fz") + (address[0] ? std::string("&a=") + address : "");
  return "GET " + path + " HTTP/1.0\r\nHost: 10.0.0.1\r\nUser-Agent: Kiwa-32/DynIP-client 0.5\r\n"
         "Authorization: Basic dTpw\r\nConnection: close\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiwa_fuzz::fresh_udp_client_stack();
  if (size < 1) return 0;
  my_ip_addr = 0x0A000002;
  my_netmask = 0xFFFFFF00u;
  kiwa_test::http_peer p;
  peer = &p;
  _arp_add_cache(p.ip, p.mac, 0);
  int mode = data[0] & 3;
  p.chunk = size_t((data[0] >> 2) + 1) * 4;
  std::string response(reinterpret_cast<const char*>(data + 1), size - 1);
  p.responses = {response, UPDATE_OK};
  dynip_cfg_init();
  dynip_cfg_hook("DYNIP.ENABLE", "1");
  dynip_cfg_hook("DYNIP.TRACE", "2");
  dynip_cfg_hook("DYNIP.MY_HOSTNAME", "fz");
  dynip_cfg_hook("DYNIP.USER", "u");
  dynip_cfg_hook("DYNIP.PASSWD", "p");
  dynip_cfg_hook("DYNIP.UPDATE", "http://10.0.0.1/u?h=%s&a=%s");
  emu::set_yield_hook(turn, nullptr);
  p.reset_after = mode == 3;
  if (mode == 0 || mode == 3) {
    int n = get_url("10.0.0.1", 80, "/", nullptr);
    if (n < 0 || n >= DYNIP_BODY_SIZE) abort();
    if (std::strlen(dynip_body) > size_t(n)) abort();
  } else if (mode == 1) {
    dynip_cfg_hook("DYNIP.MY_IPADDRESS", "http://10.0.0.1/ip");
    int r = dynip_update();
    size_t quad = std::strlen(dynip_my_ip);
    if (quad && !dynip_is_dotted_quad(dynip_my_ip, quad)) abort();
    if (p.requests.size() > 2 || (r && p.requests.size() != 2)) abort();
    if (p.requests.size() == 2 && p.requests[1] != expected_update(dynip_my_ip)) abort();
    if (!p.requests.empty() && p.requests[0].find("Authorization") != std::string::npos) abort();
  } else {
    dynip_cfg_hook("DYNIP.MY_IPADDRESS", "203.0.113.7");
    int r = dynip_update();
    if (r != 0 && r != 1) abort();
    if (p.requests.size() != 1 || p.requests[0] != expected_update("203.0.113.7")) abort();
  }
  emu::set_yield_hook(nullptr, nullptr);
  if (!memchr(dynip_body, '\0', sizeof dynip_body)) abort();
  if (tcp_socket_list) abort();
  peer = nullptr;
  return 0;
}

namespace {

// An update's answer, an address page, a response cut into small segments,
// a 401, a redirect, a server that is no web server and one that resets.
const char* const seeds[] = {
    "\x02HTTP/1.0 200 OK\r\nContent-Length: 17\r\n\r\ngood 203.0.113.7\n",
    "\x01HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>Current IP Address: 198.51.100.4</body></html>\r\n",
    "\x05HTTP/1.0 200 OK\r\n\r\n<BODY>\r\n10.1.2.3 HTTP/1.0\r\nX-Injected: 1\r\n</BODY>\r\n",
    "\x02HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"dyn\"\r\n\r\nbadauth\r\n",
    "@HTTP/1.0 302 Found\r\nLocation: http://elsewhere.example/\r\n folded\r\n\r\nmoved\r\n",
    "@ICY 200 OK\r\nicy-name: x\r\n\r\n",
    "@HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nx",
    "\x03HTTP/1.0 200 OK\r\n\r\ngood\r\n",
};

}  // namespace

extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  return kiwa_fuzz::text_seed(seeds, index, data);
}

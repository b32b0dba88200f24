// The BOOTP client: the request on the first 300 bytes of the DHCP message
// layout, a polling wait without retransmission, the RFC 1497 options.
#include "services/pcbootp.h"

#include <cstring>

#include <tcp.h>

#include "core/bounded.h"
#include "core/hostid.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/strings.h"
#include "core/timer.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "services/pcdhcp.h"
#include "services/syslog.h"

namespace kiwa {

uint32_t bootp_host = 0xFFFFFFFFu;
int bootp_timeout = 15;
_udp_Socket* bootp_sock = nullptr;

namespace {

const uint8_t magic_cookie[4] = {99, 130, 83, 99};
constexpr size_t vendor_ofs = offsetof(dhcp_msg, dh_cookie);

uint32_t first_addr(bounded_reader d) { return d.be32(0); }

bool whole_addresses(bounded_reader d) { return d.size() >= 4 && d.size() % 4 == 0; }

// Each option is taken only when its data hold what it needs: a short one
// would have its address read from the next option's bytes.
void apply_option(uint8_t code, bounded_reader d) {
  switch (code) {
    case 1:
      if (d.size() >= 4) my_netmask = first_addr(d);
      break;
    case 3:
      if (d.size() >= 4) _arp_add_gateway(nullptr, first_addr(d));
      break;
    case 6:
      if (whole_addresses(d))
        for (size_t i = 0; i < d.size(); i += 4)
          ip_list_add(&nameserver_count, MAX_NAMESERVERS, nameserver_list, d.be32(i));
      break;
    case 7:
      if (whole_addresses(d) && syslog_host[0] == '\0') ip4_to_text(syslog_host, first_addr(d));
      break;
    case 8:
      if (whole_addresses(d))
        for (size_t i = 0; i < d.size(); i += 4) ip_list_add(&cookie_count, MAX_COOKIES, cookie_list, d.be32(i));
      break;
    case 12:
      if (d.size() >= 1) name_copy(host_name, sizeof host_name, d.data(), d.size());
      break;
    default: break;
  }
}

void send_request(dhcp_msg& req) {
  std::memset(&req, 0, BOOTP_MSG_SIZE);
  req.dh_op = 1;
  _eth_get_hwtype(&req.dh_htype, &req.dh_hlen);
  uint32_t xid = timer_set(0);
  put_be32(req.dh_xid, xid);
  put_be16(req.dh_secs, uint16_t((xid & 7) + 7));
  std::memcpy(req.dh_chaddr, _eth_own_mac, 6);
  std::memcpy(req.dh_cookie, magic_cookie, 4);
  sock_fastwrite(bootp_sock, reinterpret_cast<const uint8_t*>(&req), BOOTP_MSG_SIZE);
}

// A reply for this request, with an address the host may take.
bool reply_matches(const dhcp_msg& req, bounded_reader reply) {
  if (reply.size() < size_t(BOOTP_MSG_SIZE) || reply.u8(0) != 2) return false;
  if (reply.be32(offsetof(dhcp_msg, dh_xid)) != get_be32(req.dh_xid)) return false;
  if (std::memcmp(reply.data() + offsetof(dhcp_msg, dh_chaddr), _eth_own_mac, 6) != 0) return false;
  return bootp_address_usable(reply.be32(offsetof(dhcp_msg, dh_yiaddr)));
}

void take_reply(bounded_reader reply) {
  if (std::memcmp(reply.data() + vendor_ofs, magic_cookie, 4) == 0)
    dhcp_walk_options(reply.sub(DHCP_OPTIONS_OFS), apply_option);
  my_ip_addr = reply.be32(offsetof(dhcp_msg, dh_yiaddr));
}

// Datagrams are read whatever their size, so that a short or foreign one
// never stands in front of the real reply. A server may fill a larger vendor
// area (RFC 1542; slirp sends 548 bytes): as much as a DHCP message holds is
// read, so that its options are not lost.
bool wait_for_reply(const dhcp_msg& req) {
  ms_timeout timer = timer_set(uint32_t(bootp_timeout) * 1000u);
  uint8_t buf[DHCP_MSG_SIZE];
  for (;;) {
    idle_yield();
    if (timer_expired(timer)) return false;
    if (!tcp_tick(bootp_sock)) return false;
    if (!sock_bytes_ready(bootp_sock)) continue;
    std::memset(buf, 0, sizeof buf);
    int n = sock_fastread(bootp_sock, buf, int(sizeof buf));
    if (n <= 0) continue;
    bounded_reader reply(buf, size_t(n));
    if (!reply_matches(req, reply)) continue;
    take_reply(reply);
    return true;
  }
}

}  // namespace

bool bootp_address_usable(uint32_t ip) { return ip != 0 && (ip >> 24) != 127 && (ip >> 28) < 0xE; }

int bootp_configure() {
  uint32_t old_ip = my_ip_addr;
  con_puts(lang_translate("Configuring through BOOTP.."));
  my_ip_addr = 0;
  _udp_Socket sock{};
  bootp_sock = &sock;
  bool ok = false;
  if (!udp_open(&sock, DHCP_CLIENT_PORT, bootp_host, DHCP_SERVER_PORT, nullptr)) {
    con_putsnl(sock_error_text(&sock));
    my_ip_addr = old_ip;
  } else {
    dhcp_msg req;
    send_request(req);
    ok = wait_for_reply(req);
  }
  sock_close(&sock);
  bootp_sock = nullptr;
  con_putsnl(lang_translate(ok ? "okay" : "failed"));
  return ok ? 1 : 0;
}

void pcbootp_reset() {
  bootp_host = 0xFFFFFFFFu;
  bootp_timeout = 15;
  bootp_sock = nullptr;
}

}  // namespace kiwa

// The RARP client: the request through the link layer, a wait that takes
// every received frame itself (nothing else is served meanwhile) and a retry
// delay that grows by a random amount after each request.
#include "services/pcrarp.h"

#include <cstring>

#include "core/hostid.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/strings.h"
#include "core/timer.h"
#include "core/trace2com.h"
#include "diag/pcdbug.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "services/pcbootp.h"

namespace kiwa {

uint16_t rarp_timeout = 5;

namespace {

const uint8_t broadcast_mac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bool send_request() {
  auto* p = static_cast<arp_packet*>(_eth_formatpacket(broadcast_mac, net16(ETYPE_RARP)));
  if (!p) return false;
  uint8_t hwtype = 0, hwlen = 0;
  _eth_get_hwtype(&hwtype, &hwlen);
  std::memset(p, 0, sizeof *p);
  put_be16(p->hw_type, hwtype);
  put_be16(p->proto_type, ETYPE_IP4);
  p->hw_len = 6;
  p->proto_len = 4;
  put_be16(p->opcode, RARP_REQUEST);
  std::memcpy(p->sender_hw, _eth_own_mac, 6);
  std::memcpy(p->target_hw, _eth_own_mac, 6);
  return _eth_send(sizeof *p, nullptr, KIWA_SOURCE, __LINE__) != 0;
}

// The address a reply gives this host, or 0. A reply is sent to the
// requester alone (RFC 903); one to all is for someone else's request.
uint32_t reply_address(bounded_reader p, int broadcast) {
  if (broadcast || !p.has(sizeof(arp_packet))) return 0;
  if (p.u8(offsetof(arp_packet, hw_len)) != 6 || p.u8(offsetof(arp_packet, proto_len)) != 4) return 0;
  if (p.be16(offsetof(arp_packet, opcode)) != RARP_REPLY) return 0;
  if (p.be16(offsetof(arp_packet, proto_type)) != ETYPE_IP4) return 0;
  if (std::memcmp(p.data() + offsetof(arp_packet, target_hw), _eth_own_mac, 6) != 0) return 0;
  uint32_t ip = p.be32(offsetof(arp_packet, target_ip));
  return bootp_address_usable(ip) ? ip : 0;
}

// One received frame, given back at once; 1 when it gave the address.
int take_frame() {
  uint16_t type = 0;
  int broadcast = 0;
  const void* payload = _eth_arrived(&type, &broadcast);
  if (!payload) return 0;
  DBUG_RECV(nullptr, payload);
  uint32_t ip = host16(type) == ETYPE_RARP ? reply_address(_eth_rx_payload(), broadcast) : 0;
  _eth_free(payload);
  if (ip) my_ip_addr = ip;
  return ip ? 1 : 0;
}

}  // namespace

int rarp_configure() {
  // A serial link carries bare IP: it has no hardware address to ask about,
  // and a request would reach the peer as a broken datagram.
  if (_pkt_is_serial) return 0;
  ms_timeout overall = timer_set(uint32_t(rarp_timeout) * 1000u);
  uint16_t delay = uint16_t(random_range(7000, 14000));
  con_puts(lang_translate("Configuring through RARP..."));
  for (;;) {
    if (!send_request()) return 0;
    ms_timeout retry = timer_set(delay);
    delay = uint16_t(delay + random_range(1000, 7000));
    while (!timer_expired(retry)) {
      if (timer_expired(overall)) return 0;
      idle_yield();
      if (take_frame()) return 1;
    }
  }
}

int _rarp_handler(bounded_reader packet, int broadcast) {
  __trace2com("_rarp_handler");
  DBUG_RECV(nullptr, packet.data());
  uint32_t ip = reply_address(packet, broadcast);
  if (ip) my_ip_addr = ip;
  return ip ? 1 : 0;
}

void pcrarp_reset() { rarp_timeout = 5; }

}  // namespace kiwa

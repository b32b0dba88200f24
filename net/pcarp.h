// ARP, the gateway table and the route cache: from a host-order IPv4 address
// to the hardware address of the next hop.
#pragma once
#include <cstdint>

#include "core/bounded.h"

#include "core/timer.h"

namespace kiwa {

struct gateway_entry {
  uint32_t gateway;   // router address, host order
  uint32_t subnet;    // network it serves; 0 = default route
  uint32_t mask;      // applied to a destination before comparing with subnet
};

constexpr uint16_t ARP_INUSE = 1;
constexpr uint16_t ARP_FIXED = 2;
constexpr uint16_t ARP_DYNAMIC = 4;
constexpr uint16_t ARP_PENDING = 8;

struct arp_entry {
  uint32_t   ip;          // host order
  uint8_t    hw[6];
  ms_timeout expiry;      // dynamic: end of life; pending: end of the attempt
  ms_timeout retransmit;  // pending: time of the next request
  uint16_t   flags;
};

struct route_entry {
  uint32_t host;      // off-subnet destination, host order
  uint32_t gateway;   // router serving it, host order
};

// The ARP packet as it stands on the wire (multi-byte fields big-endian).
struct arp_packet {
  uint8_t hw_type[2];
  uint8_t proto_type[2];
  uint8_t hw_len;
  uint8_t proto_len;
  uint8_t opcode[2];
  uint8_t sender_hw[6];
  uint8_t sender_ip[4];
  uint8_t target_hw[6];
  uint8_t target_ip[4];
};
static_assert(sizeof(arp_packet) == 28);

constexpr uint16_t ARP_REQUEST = 1;
constexpr uint16_t ARP_REPLY = 2;

constexpr int GATEWAY_TABLE_SIZE = 7;
constexpr int ARP_CACHE_SIZE = 64;
constexpr int ROUTE_CACHE_SIZE = 32;

// The tables and their region bounds.
extern gateway_entry gateway_table[GATEWAY_TABLE_SIZE];
extern int gateway_count;
extern arp_entry arp_cache[ARP_CACHE_SIZE];
extern int arp_first_dynamic;   // fixed: [0, arp_first_dynamic)
extern int arp_end_dynamic;     // dynamic: [arp_first_dynamic, arp_end_dynamic)
extern int arp_first_pending;   // pending: [arp_first_pending, 64)
extern route_entry route_cache[ROUTE_CACHE_SIZE];
extern int route_end_dynamic;   // dynamic: [0, route_end_dynamic)
extern int route_first_pending; // pending: [route_first_pending, 32)

// The "ARP." settings.
extern int arp_timeout;         // ARP.TIMEOUT, seconds a pending entry lives
extern int arp_retrans_to;      // ARP.RETRANS_TO, ms between requests
extern int arp_alive;           // ARP.ALIVE, seconds a dynamic entry lives
extern int arp_num_cache;       // ARP.NUM_CACHE, stored only
extern int arp_dead_gw_detect;  // ARP.DEAD_GW_DETECT, stored only
extern int arp_gratuitous;      // ARP.GRATIOTOUS

void _arp_init();
int  _arp_cfg_hook(const char* key, const char* value);

int  _arp_add_gateway(const char* text, uint32_t ip);
void _arp_kill_gateways();
int  _arp_have_default_gw();
int  _arp_get_gateways(gateway_entry* out, int max);
int  _arp_check_gateways();

int  _arp_send_request(uint32_t ip);
int  _arp_reply(const uint8_t* dest_mac, uint32_t target_ip_net, uint32_t sender_ip_net);
int  _arp_on_subnet(uint32_t ip);

int  LAN_start_lookup(uint32_t ip);
int  LAN_lookup(uint32_t ip, uint8_t* mac);
int  LAN_lookup_pending(uint32_t ip);
int  route_start_lookup(uint32_t ip);
int  route_lookup(uint32_t ip, uint8_t* mac);
int  route_lookup_pending(uint32_t ip);
int  route_add_pending(uint32_t host, uint32_t gateway);

int  arp_start_lookup(uint32_t ip);
int  arp_lookup(uint32_t ip, uint8_t* mac);
int  arp_lookup_pending(uint32_t ip);
int  arp_lookup_fixed(uint32_t ip, uint8_t* mac);
int  _arp_resolve(uint32_t ip, uint8_t* mac);
void arp_check_timeouts();

int  _arp_add_cache(uint32_t ip, const uint8_t* mac, int expires);
int  _arp_delete_cache(uint32_t ip);
int  _arp_get_cache(arp_entry* out, int max);
// The gateways, the route cache and the ARP cache into the text debug file.
void _arp_debug_dump();

// Receive handler for EtherType 0x0806; the packet follows the link header.
// A received ARP packet: the view of the frame's payload as it arrived.
int  _arp_handler(bounded_reader packet, int broadcast);
int  _arp_register(uint32_t new_gateway, uint32_t host);
int  _arp_check_own_ip(uint8_t* mac);

// Back to the state at program start (the stack's reset).
void pcarp_reset();

}  // namespace kiwa

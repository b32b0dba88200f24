// PPP over Ethernet (RFC 2516): the discovery exchange that finds an access
// concentrator and a session id at start-up, the session frames that carry
// PPP to it, and the PADT that ends the session at shut-down.
#pragma once
#include <cstdint>

#include "core/bounded.h"

namespace kiwa {

// Discovery codes (the code byte of the PPPoE header); 0 in session frames.
enum pppoe_code : uint8_t {
  PPPOE_SESSION = 0x00,
  PPPOE_PADI = 0x09,
  PPPOE_PADO = 0x07,
  PPPOE_PADR = 0x19,
  PPPOE_PADS = 0x65,
  PPPOE_PADT = 0xA7,
  PPPOE_PADM = 0xD3,
  PPPOE_PADN = 0xD4,
};

// Tags of discovery frames.
enum pppoe_tag : uint16_t {
  PPPOE_TAG_END = 0x0000,
  PPPOE_TAG_SERVICE_NAME = 0x0101,
  PPPOE_TAG_AC_NAME = 0x0102,
  PPPOE_TAG_AC_COOKIE = 0x0104,
  PPPOE_TAG_RELAY_SESSION_ID = 0x0110,
  PPPOE_TAG_SERVICE_NAME_ERROR = 0x0201,
  PPPOE_TAG_AC_SYSTEM_ERROR = 0x0202,
  PPPOE_TAG_GENERIC_ERROR = 0x0203,
};

constexpr unsigned PPPOE_HDR_LEN = 6;
constexpr unsigned PPPOE_SESS_HDR_LEN = 22;      // Ethernet, PPPoE and the PPP protocol
constexpr unsigned PPPOE_MAX_PAYLOAD = 1500 - PPPOE_HDR_LEN;   // what follows the header
constexpr unsigned PPPOE_MAX_SERVICE_NAME = 1486;
constexpr unsigned PPPOE_NAME_SIZE = 80;         // the ARG_STRCPY keys

// The "PPPOE." settings.
extern int  pppoe_enable;
extern int  pppoe_trace;
extern int  pppoe_timeout;        // seconds for each PADO or PADS
extern int  pppoe_retries;        // attempts of each discovery step
extern int  pppoe_lcp_echo;       // stored only
extern char pppoe_service_name[PPPOE_NAME_SIZE];
extern char pppoe_user[PPPOE_NAME_SIZE];     // stored only
extern char pppoe_passwd[PPPOE_NAME_SIZE];   // stored only

// 0 not running or ended, 1 discovery, 2 session.
constexpr int PPPOE_STATE_OFF = 0;
constexpr int PPPOE_STATE_DISCOVERY = 1;
constexpr int PPPOE_STATE_SESSION = 2;
extern int      pppoe_state;
extern uint8_t  pppoe_ac_mac[6];       // broadcast until the first PADO
extern uint16_t pppoe_session_id;      // network order; 0 = none
extern int      pppoe_got_pado;
extern int      pppoe_got_pads;
extern int      pppoe_pads_failed;     // the concentrator refused the session
extern int      pppoe_terminated;

void pppoe_init();
int  pppoe_cfg_hook(const char* key, const char* value);
// 1 when PPPoE is off or the link is not Ethernet, or when a session was
// established and PPP started; 0 when discovery failed.
int  pppoe_discovery();
int  pppoe_wait(uint8_t code);
unsigned pppoe_send_disc(uint8_t code);
// One PPP frame (from its protocol field, len bytes) in a session frame to
// the concentrator; what _eth_send returns, 0 when no session is live.
unsigned pppoe_send_sess(const void* sock, const uint8_t* ppp, uint16_t len);
// Input of EtherTypes 0x8863 and 0x8864: the payload after the link header.
// 0 when the version and type byte is not 0x11, else 1.
int  pppoe_handler(bounded_reader payload, int broadcast);
// The session is live and mac is its concentrator: IPv4 to mac goes out in
// session frames.
int  pppoe_is_session_mac(const void* mac);
// While a session is live every IPv4 next hop is its concentrator, which
// nobody answers ARP for: its address into mac, 1; else 0.
int  pppoe_session_next_hop(uint8_t mac[6]);
void pppoe_exit();

// Back to the state at program start (the stack's reset).
void pppoe_reset();

}  // namespace kiwa

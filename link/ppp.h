// PPP over the PPPoE session: the Link Control Protocol (RFC 1661) and the
// IP Control Protocol (RFC 1332), each driven by RFC 1661's option
// negotiation automaton, with restart timers, option parsing and a debug
// decoder. IPCP's Opened state gives the host its address and its gateway.
#pragma once
#include <cstdint>

#include "core/bounded.h"
#include "core/timer.h"

namespace kiwa {

enum ppp_protocol : uint16_t {
  PPP_PROTO_IP4 = 0x0021,
  PPP_PROTO_LCP = 0xC021,
  PPP_PROTO_IPCP = 0x8021,
};

enum ppp_phase : int {
  PHASE_DEAD, PHASE_ESTABLISH, PHASE_AUTHENTICATE, PHASE_NETWORK, PHASE_TERMINATE,
};

// The automaton's states; PPP_NO_CHANGE marks the table's illegal events.
enum ppp_state : int {
  PPP_INITIAL, PPP_STARTING, PPP_CLOSED, PPP_STOPPED, PPP_CLOSING, PPP_STOPPING,
  PPP_REQ_SENT, PPP_ACK_RCVD, PPP_ACK_SENT, PPP_OPENED, PPP_NO_CHANGE,
};
constexpr int PPP_STATES = 10;

enum ppp_event : int {
  EV_UP, EV_DOWN, EV_OPEN, EV_CLOSE, EV_TO_PLUS, EV_TO_MINUS, EV_RCR_PLUS, EV_RCR_MINUS,
  EV_RCA, EV_RCN, EV_RTR, EV_RTA, EV_RUC, EV_RXJ_PLUS, EV_RXJ_MINUS, EV_RXR,
};
constexpr int PPP_EVENTS = 16;

enum ppp_action : uint8_t {
  ACT_NULL, ACT_IRC, ACT_SCR, ACT_TLS, ACT_TLF, ACT_STR, ACT_STA, ACT_SCA, ACT_SCN, ACT_SCJ,
  ACT_TLD, ACT_TLU, ACT_ZRC, ACT_SER,
};

enum ppp_code : uint8_t {
  PPP_VENDOR, PPP_CONF_REQ, PPP_CONF_ACK, PPP_CONF_NAK, PPP_CONF_REJ, PPP_TERM_REQ,
  PPP_TERM_ACK, PPP_CODE_REJ, PPP_PROT_REJ, PPP_ECHO_REQ, PPP_ECHO_REP, PPP_DISCARD_REQ,
};

// One cell of the automaton: the next state and up to three actions.
struct ppp_transition {
  uint8_t next;
  uint8_t actions[3];
};
extern const ppp_transition ppp_fsm_table[PPP_STATES][PPP_EVENTS];

extern const char* const ppp_state_names[PPP_NO_CHANGE + 1];
extern const char* const ppp_event_names[PPP_EVENTS];
extern const char* const ppp_action_names[ACT_SER + 1];
extern const char* const ppp_phase_names[PHASE_TERMINATE + 1];
extern const char* const ppp_code_names[PPP_DISCARD_REQ + 1];

// While a Configure-Request is parsed: what the reply becomes.
enum ppp_reply_kind : int {
  REPLY_ACK = 0, REPLY_NAK = 1, REPLY_REJECT = 2, REPLY_MALFORMED = 3,
};

struct ppp_link;
struct ppp_xcp;

// Our value, the peer's value and whether the peer rejected the option, in
// host order.
struct ppp_option_value {
  uint32_t ours;
  uint32_t peer;
  uint32_t rejected;
};

// One row of an option table (ended by type 0xFFFF). Lengths count the type
// and length octets. The check judges the peer's request, an option whose
// length lies inside the row's bounds: 1 acceptable, else 0 with a Nak
// entry added. The Nak function takes the peer's Nak of our request.
struct ppp_option_desc {
  const char* name;
  uint16_t type;
  uint8_t always_send;
  uint8_t min_len;
  uint8_t max_len;
  uint32_t default_value;
  int (*check)(ppp_link* link, ppp_xcp* xcp, ppp_option_value* v, bounded_reader option);
  void (*nak)(ppp_link* link, ppp_xcp* xcp, ppp_option_value* v, bounded_reader option);
  void (*print)(bounded_reader value);
};

struct ppp_xcp {
  const char* name;
  int state;                     // ppp_state
  int restart;                   // restart counter
  ms_timeout deadline;           // restart timer; 0 = none
  int nak_count;                 // Configure-Naks sent in a row
  void (*handler)(ppp_link* link, ppp_xcp* xcp);
  const ppp_option_desc* options;
  int option_count;
  ppp_option_value* values;      // one per row, from the checking heap
  uint16_t protocol;
  uint8_t identifier;            // the last identifier sent
};

constexpr unsigned PPP_REPLY_SIZE = 1500;

struct ppp_link {
  int phase;                     // ppp_phase
  int reply_kind;                // ppp_reply_kind
  ppp_xcp lcp;
  ppp_xcp ipcp;
  int restart_interval;          // seconds
  uint32_t magic;
  bounded_reader rx;             // the received control packet, from its code
  uint8_t reply[PPP_REPLY_SIZE]; // a PPP frame, from its protocol field
  unsigned reply_len;
  int debug;
};
extern ppp_link ppp_link_state;

// The network layer above PPP, bound at start-up: the IPv4 input that takes
// the datagrams PPP frames carry, and the gateway table in which IPCP's peer
// becomes the only entry. Unbound, both are dropped.
struct ppp_network_ops {
  int (*ip4_input)(bounded_reader datagram, int broadcast);
  void (*only_gateway)(uint32_t gateway);   // host order
};
extern const ppp_network_ops* _ppp_network;

void ppp_start(int debug);
// A PPP frame of the session, from its protocol field.
void ppp_input(bounded_reader frame);
void ppp_timer();
// Runs the stack until IPCP is Opened (1), or LCP or IPCP gave up, the
// session ended or ms passed (0).
int  ppp_wait_network(uint32_t ms);

void ppp_fsm_event(ppp_link* link, ppp_xcp* xcp, int event);
void ppp_fsm_action(ppp_link* link, ppp_xcp* xcp, int action);
void ppp_set_phase(ppp_link* link, int phase);
void ppp_xcp_recv(ppp_link* link, ppp_xcp* xcp);
unsigned ppp_send(ppp_link* state, ppp_xcp* xcp, const uint8_t* frame, unsigned len);
uint8_t* ppp_new_reply(ppp_link* link, ppp_xcp* xcp, uint8_t code);
uint8_t* ppp_same_reply(ppp_link* link, ppp_xcp* xcp, uint8_t code);
ppp_option_value* ppp_find_option(ppp_xcp* xcp, uint16_t type);
void ppp_add_reject(ppp_link* link, ppp_xcp* xcp, uint16_t type, unsigned len,
                    bounded_reader value);
void ppp_apply_options(ppp_link* link, ppp_xcp* xcp, uint8_t code);
void ppp_xcp_init(const char* name, ppp_xcp* xcp, void (*handler)(ppp_link*, ppp_xcp*),
                  const ppp_option_desc* table, int count, uint16_t protocol);

int  ipcp_addr_check(ppp_link* link, ppp_xcp* xcp, ppp_option_value* v, bounded_reader option);
void ipcp_addr_nak(ppp_link* link, ppp_xcp* xcp, ppp_option_value* v, bounded_reader option);
void ipcp_addr_print(bounded_reader value);

void ppp_hexdump(const char* title, bounded_reader frame);
void ppp_print_str(bounded_reader bytes);
void ppp_decode(const char* direction, ppp_link* link, ppp_xcp* xcp, bounded_reader packet);

// Back to the state at program start (the stack's reset).
void ppp_reset();

}  // namespace kiwa

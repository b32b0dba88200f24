/*
 * Brings up a PPP link over a PPPoE session with two automatons, LCP and IPCP, that share one
 * transition table and one reply buffer. ppp_input hands a control packet to ppp_xcp_recv, which
 * checks it and turns it into an event; ppp_fsm_event looks up the cell, stores the next state and
 * runs the actions. Actions send packets, change the phase or raise events in the other automaton,
 * so LCP reaching Opened starts IPCP. ppp_timer supplies the timeouts. ppp_start has to run before
 * ppp_wait_network, which polls until IPCP is Opened or the attempt has ended.
 */
#include "link/ppp.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/bounded.h"
#include "core/daemon.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "core/timer.h"
#include "link/pcsed.h"
#include "link/pppoe.h"

namespace kiwa {

// ppp_start, ppp_input and ppp_timer take the link from here, as their callers pass none; the
// automaton's functions work on the pointer they are given.
ppp_link ppp_link_state;
// May be null, and so may its hooks: both the pointer and the hook are tested before a call.
const ppp_network_ops* _ppp_network;

// --- The automaton ----------------------------------------------------------

namespace {

constexpr uint8_t NC = PPP_NO_CHANGE;
constexpr uint8_t IRC = ACT_IRC, SCR = ACT_SCR, TLS = ACT_TLS, TLF = ACT_TLF, STR = ACT_STR,
                  STA = ACT_STA, SCA = ACT_SCA, SCN = ACT_SCN, SCJ = ACT_SCJ, TLD = ACT_TLD,
                  TLU = ACT_TLU, ZRC = ACT_ZRC, SER = ACT_SER;
// An event that does not belong in a state: no new state and no actions. Action slots left empty
// are zero, which ppp_fsm_action skips.
constexpr ppp_transition ILLEGAL = {NC, {}};

}  // namespace

// RFC 1661 section 4.1, a row per state, the events in the RFC's order: Up,
// Down, Open, Close, TO+, TO-, RCR+, RCR-, RCA, RCN, RTR, RTA, RUC, RXJ+,
// RXJ-, RXR. The restart ("r"), passive ("p") and crossed ("x") notes of the
// RFC take no action here.
const ppp_transition ppp_fsm_table[PPP_STATES][PPP_EVENTS] = {
    // Initial
    {{PPP_CLOSED, {}}, ILLEGAL, {PPP_STARTING, {TLS}}, {PPP_INITIAL, {}}, ILLEGAL, ILLEGAL,
     ILLEGAL, ILLEGAL, ILLEGAL, ILLEGAL, ILLEGAL, ILLEGAL, ILLEGAL, ILLEGAL, ILLEGAL, ILLEGAL},
    // Starting
    {{PPP_REQ_SENT, {IRC, SCR}}, ILLEGAL, {PPP_STARTING, {}}, {PPP_INITIAL, {TLF}}, ILLEGAL,
     ILLEGAL, ILLEGAL, ILLEGAL, ILLEGAL, ILLEGAL, ILLEGAL, ILLEGAL, ILLEGAL, ILLEGAL, ILLEGAL,
     ILLEGAL},
    // Closed
    {ILLEGAL, {PPP_INITIAL, {}}, {PPP_REQ_SENT, {IRC, SCR}}, {PPP_CLOSED, {}}, ILLEGAL, ILLEGAL,
     {PPP_CLOSED, {STA}}, {PPP_CLOSED, {STA}}, {PPP_CLOSED, {STA}}, {PPP_CLOSED, {STA}},
     {PPP_CLOSED, {STA}}, {PPP_CLOSED, {}}, {PPP_CLOSED, {SCJ}}, {PPP_CLOSED, {}},
     {PPP_CLOSED, {TLF}}, {PPP_CLOSED, {}}},
    // Stopped
    {ILLEGAL, {PPP_STARTING, {TLS}}, {PPP_STOPPED, {}}, {PPP_CLOSED, {}}, ILLEGAL, ILLEGAL,
     {PPP_ACK_SENT, {IRC, SCR, SCA}}, {PPP_REQ_SENT, {IRC, SCR, SCN}}, {PPP_STOPPED, {STA}},
     {PPP_STOPPED, {STA}}, {PPP_STOPPED, {STA}}, {PPP_STOPPED, {}}, {PPP_STOPPED, {SCJ}},
     {PPP_STOPPED, {}}, {PPP_STOPPED, {TLF}}, {PPP_STOPPED, {}}},
    // Closing
    {ILLEGAL, {PPP_INITIAL, {}}, {PPP_STOPPING, {}}, {PPP_CLOSING, {}}, {PPP_CLOSING, {STR}},
     {PPP_CLOSED, {TLF}}, {PPP_CLOSING, {}}, {PPP_CLOSING, {}}, {PPP_CLOSING, {}},
     {PPP_CLOSING, {}}, {PPP_CLOSING, {STA}}, {PPP_CLOSED, {TLF}}, {PPP_CLOSING, {SCJ}},
     {PPP_CLOSING, {}}, {PPP_CLOSED, {TLF}}, {PPP_CLOSING, {}}},
    // Stopping
    {ILLEGAL, {PPP_STARTING, {}}, {PPP_STOPPING, {}}, {PPP_CLOSING, {}}, {PPP_STOPPING, {STR}},
     {PPP_STOPPED, {TLF}}, {PPP_STOPPING, {}}, {PPP_STOPPING, {}}, {PPP_STOPPING, {}},
     {PPP_STOPPING, {}}, {PPP_STOPPING, {STA}}, {PPP_STOPPED, {TLF}}, {PPP_STOPPING, {SCJ}},
     {PPP_STOPPING, {}}, {PPP_STOPPED, {TLF}}, {PPP_STOPPING, {}}},
    // Req-Sent
    {ILLEGAL, {PPP_STARTING, {}}, {PPP_REQ_SENT, {}}, {PPP_CLOSING, {IRC, STR}},
     {PPP_REQ_SENT, {SCR}}, {PPP_STOPPED, {TLF}}, {PPP_ACK_SENT, {SCA}}, {PPP_REQ_SENT, {SCN}},
     {PPP_ACK_RCVD, {IRC}}, {PPP_REQ_SENT, {IRC, SCR}}, {PPP_REQ_SENT, {STA}},
     {PPP_REQ_SENT, {}}, {PPP_REQ_SENT, {SCJ}}, {PPP_REQ_SENT, {}}, {PPP_STOPPED, {TLF}},
     {PPP_REQ_SENT, {}}},
    // Ack-Rcvd
    {ILLEGAL, {PPP_STARTING, {}}, {PPP_ACK_RCVD, {}}, {PPP_CLOSING, {IRC, STR}},
     {PPP_REQ_SENT, {SCR}}, {PPP_STOPPED, {TLF}}, {PPP_OPENED, {SCA, TLU}},
     {PPP_ACK_RCVD, {SCN}}, {PPP_REQ_SENT, {SCR}}, {PPP_REQ_SENT, {SCR}}, {PPP_REQ_SENT, {STA}},
     {PPP_REQ_SENT, {}}, {PPP_ACK_RCVD, {SCJ}}, {PPP_REQ_SENT, {}}, {PPP_STOPPED, {TLF}},
     {PPP_ACK_RCVD, {}}},
    // Ack-Sent
    {ILLEGAL, {PPP_STARTING, {}}, {PPP_ACK_SENT, {}}, {PPP_CLOSING, {IRC, STR}},
     {PPP_ACK_SENT, {SCR}}, {PPP_STOPPED, {TLF}}, {PPP_ACK_SENT, {SCA}}, {PPP_REQ_SENT, {SCN}},
     {PPP_OPENED, {IRC, TLU}}, {PPP_ACK_SENT, {IRC, SCR}}, {PPP_REQ_SENT, {STA}},
     {PPP_ACK_SENT, {}}, {PPP_ACK_SENT, {SCJ}}, {PPP_ACK_SENT, {}}, {PPP_STOPPED, {TLF}},
     {PPP_ACK_SENT, {}}},
    // Opened
    {ILLEGAL, {PPP_STARTING, {TLD}}, {PPP_OPENED, {}}, {PPP_CLOSING, {TLD, IRC, STR}}, ILLEGAL,
     ILLEGAL, {PPP_ACK_SENT, {TLD, SCR, SCA}}, {PPP_REQ_SENT, {TLD, SCR, SCN}},
     {PPP_REQ_SENT, {TLD, SCR}}, {PPP_REQ_SENT, {TLD, SCR}}, {PPP_STOPPING, {TLD, ZRC, STA}},
     {PPP_REQ_SENT, {TLD, SCR}}, {PPP_OPENED, {SCJ}}, {PPP_OPENED, {}},
     {PPP_STOPPING, {TLD, IRC, STR}}, {PPP_OPENED, {SER}}},
};

// This table and the ones after it are indexed by the raw numbers, so a new state, event, action,
// phase or code needs its name at the matching place. The last entry here is for the marker that
// leaves the state alone.
const char* const ppp_state_names[PPP_NO_CHANGE + 1] = {
    "Initial", "Starting", "Closed", "Stopped", "Closing", "Stopping",
    "Req-Sent", "Ack-Rcvd", "Ack-Sent", "Opened", "No-Change",
};
const char* const ppp_event_names[PPP_EVENTS] = {
    "Up", "Down", "Open", "Close", "TO+", "TO-", "RCR+", "RCR-",
    "RCA", "RCN", "RTR", "RTA", "RUC", "RXJ+", "RXJ-", "RXR",
};
const char* const ppp_action_names[ACT_SER + 1] = {
    "Null", "irc", "scr", "tls", "tlf", "str", "sta", "sca", "scn", "scj", "tld", "tlu", "zrc", "ser",
};
const char* const ppp_phase_names[PHASE_TERMINATE + 1] = {
    "Dead", "Establish", "Authenticate", "Network", "Terminate",
};
// Code 0 has a name too, so ppp_decode needs only the upper bound check before it indexes.
const char* const ppp_code_names[PPP_DISCARD_REQ + 1] = {
    "Vendor", "Configure-Request", "Configure-Ack", "Configure-Nak", "Configure-Reject",
    "Terminate-Request", "Terminate-Ack", "Code-Reject", "Protocol-Reject", "Echo-Request",
    "Echo-Reply", "Discard-Request",
};

namespace {

constexpr unsigned PPP_HDR = 4;          // code, identifier, length
// Offset of the first option or data byte in link->reply: 2 protocol bytes and 4 header bytes make
// 6.
constexpr unsigned FRAME_HDR = 2 + PPP_HDR;

const ppp_option_desc ipcp_options[] = {
    {"IP-Address", 3, 1, 6, 6, 0, ipcp_addr_check, ipcp_addr_nak, ipcp_addr_print},
    {nullptr, 0xFFFF, 0, 0, 0, 0, nullptr, nullptr, nullptr},
};
// Leaves out the closing row above, which is therefore never searched or given a value.
constexpr int IPCP_OPTION_ROWS = 1;

// An expression, so it can stand alone in an if or else branch. The arguments are evaluated only
// when the level lets the line print.
#define PPP_PRINT(level_ok, ...) \
  ((level_ok) ? (void)(*print_hook)(__VA_ARGS__) : (void)0)

ppp_link& L() { return ppp_link_state; }
int dbg() { return ppp_link_state.debug; }

// A reply goes out only whole: it must fit the reply buffer and, with its
// protocol field, the link's MTU.
unsigned reply_room() {
  // link_mtu does not count the 2 protocol bytes at the front of the reply, so 1492 allows 1494
  // bytes unless PPP_REPLY_SIZE is smaller. Without an MTU the room is 0 and append refuses
  // everything.
  unsigned room = link_mtu > 0 ? unsigned(link_mtu) + 2 : 0;
  return room < PPP_REPLY_SIZE ? room : PPP_REPLY_SIZE;
}

ms_timeout deadline_in(int seconds) {
  ms_timeout t = timer_set(uint32_t(seconds > 0 ? seconds : 0) * 1000u);
  return t ? t : 1;   // 0 would read as "no timer"
}

const char* name_or_number(const char* const* names, int count, int n) {
  // The text for a number without a name stays valid only until the next such call.
  static char buf[16];
  if (n >= 0 && n < count) return names[n];
  std::snprintf(buf, sizeof buf, "%d", n);
  return buf;
}

// The rows of a protocol's option table.
int find_row(const ppp_xcp* xcp, unsigned type) {
  // Only option_count rows are searched, so a result of 0 or more can index both options and
  // values.
  for (int i = 0; i < xcp->option_count; ++i)
    if (xcp->options[i].type == type) return i;
  return -1;
}

// An option's value: 1 to 4 bytes big-endian after type and length, else
// the row's default.
uint32_t option_value(bounded_reader option, uint32_t fallback) {
  size_t len = option.size();
  if (len < 3 || len > 6) return fallback;
  uint32_t v = 0;
  // Most significant byte first: the option 03 06 0A 00 00 05 gives 0x0A000005.
  for (size_t i = 2; i < len; ++i) v = v << 8 | option.u8(i);
  return v;
}

// Every option {type, length, value} of a packet's data lies whole inside
// it with a length of at least 2.
bool options_well_formed(bounded_reader opts) {
  size_t at = 0;
  while (at < opts.size()) {
    if (!opts.has(at, 2)) return false;
    uint8_t len = opts.u8(at + 1);
    if (len < 2 || !opts.has(at, len)) return false;
    at += len;
  }
  return true;
}

// Stops silently at the first broken option. Its callers run only after a check of the same bytes:
// send_ack after parse_request called for an Ack, ppp_apply_options after options_well_formed.
template <class Fn> void for_each_option(bounded_reader opts, Fn fn) {
  size_t at = 0;
  while (opts.has(at, 2)) {
    uint8_t len = opts.u8(at + 1);
    if (len < 2 || !opts.has(at, len)) return;
    fn(opts.sub(at, len));
    at += len;
  }
}

// --- The reply buffer ---------------------------------------------------------

uint8_t* start_reply(ppp_link* link, ppp_xcp* xcp, uint8_t code, uint8_t id) {
  // There is one reply buffer per link and it is written from the front, so anything built in it
  // before is lost. The length of 4 covers the bare header until finish_reply puts in the real
  // one.
  put_be16(link->reply, xcp->protocol);
  link->reply[2] = code;
  link->reply[3] = id;
  put_be16(link->reply + 4, PPP_HDR);
  link->reply_len = FRAME_HDR;
  return link->reply + FRAME_HDR;
}

// The length field counts from the code byte, not from the protocol: a reply with one 6-byte
// option has reply_len 12 and length 10.
void finish_reply(ppp_link* link) { put_be16(link->reply + 4, uint16_t(link->reply_len - 2)); }

// Appends bytes to the reply when they fit; false when they do not.
bool append(ppp_link* link, bounded_reader bytes) {
  if (link->reply_len + bytes.size() > reply_room()) return false;
  if (bytes.size()) std::memcpy(link->reply + link->reply_len, bytes.data(), bytes.size());
  link->reply_len += unsigned(bytes.size());
  return true;
}

// Appends as much of bytes as the room leaves.
void append_cut(ppp_link* link, bounded_reader bytes) {
  unsigned room = reply_room();
  unsigned left = link->reply_len < room ? room - link->reply_len : 0;
  append(link, bytes.sub(0, left));
}

unsigned send_reply(ppp_link* link, ppp_xcp* xcp) {
  finish_reply(link);
  return ppp_send(link, xcp, link->reply, link->reply_len);
}

// --- Parsing a Configure-Request ----------------------------------------------

// An option without a row goes into the Configure-Reject, which replaces any
// Nak built so far (RFC 1661: Reject before Nak).
void reject_option(ppp_link* link, ppp_xcp* xcp, bounded_reader option) {
  if (link->reply_kind == REPLY_MALFORMED) return;
  if (link->reply_kind != REPLY_REJECT) {
    ppp_same_reply(link, xcp, PPP_CONF_REJ);
    link->reply_kind = REPLY_REJECT;
  }
  append(link, option);
}

// A known option: inside the row's bounds the row's check judges it;
// outside them a Nak entry of the nearest bound carries the received bytes.
bool option_acceptable(ppp_link* link, ppp_xcp* xcp, int row, bounded_reader option) {
  const ppp_option_desc& d = xcp->options[row];
  bounded_reader value = option.sub(2);
  // With bounds of 6 and 6, the option 03 04 0A 00 is too short, and its Nak entry becomes 03 06
  // 0A 00 00 00. A longer option is cut to 6 bytes in the same way.
  if (option.size() < d.min_len) {
    ppp_add_reject(link, xcp, d.type, d.min_len, value);
    return false;
  }
  if (option.size() > d.max_len) {
    ppp_add_reject(link, xcp, d.type, d.max_len, value);
    return false;
  }
  return d.check ? d.check(link, xcp, &xcp->values[row], option) != 0 : true;
}

// Walks the received request's options and builds the reply they call for;
// with naks_as_rejects every option that would be Nak'd is rejected as it
// came. Returns the reply kind.
int parse_request(ppp_link* link, ppp_xcp* xcp, bool naks_as_rejects) {
  // The verdict is Ack until an option fails. No Ack is built here; send_ack does that from the
  // received packet.
  link->reply_kind = REPLY_ACK;
  link->reply_len = 0;
  // With the kind already set to Reject, ppp_add_reject does nothing, so a failed check writes no
  // Nak entry and the loop appends the received option instead.
  if (naks_as_rejects) {
    ppp_same_reply(link, xcp, PPP_CONF_REJ);
    link->reply_kind = REPLY_REJECT;
  }
  bounded_reader opts = link->rx.sub(PPP_HDR);
  size_t at = 0;
  while (at < opts.size()) {
    uint8_t len = opts.u8(at + 1);
    if (!opts.has(at, 2) || len < 2 || !opts.has(at, len)) {
      link->reply_kind = REPLY_MALFORMED;
      break;
    }
    bounded_reader option = opts.sub(at, len);
    int row = find_row(xcp, opts.u8(at));
    if (row < 0)
      reject_option(link, xcp, option);
    else if (!option_acceptable(link, xcp, row, option) && naks_as_rejects)
      append(link, option);
    at += len;
  }
  // A Reject still at 6 bytes lists no option. The verdict turns into Ack, and send_nak then sends
  // nothing.
  if (naks_as_rejects && link->reply_len == FRAME_HDR) link->reply_kind = REPLY_ACK;
  if (link->reply_kind == REPLY_NAK || link->reply_kind == REPLY_REJECT) finish_reply(link);
  return link->reply_kind;
}

// --- Actions --------------------------------------------------------------------

void send_request(ppp_link* link, ppp_xcp* xcp) {
  ppp_new_reply(link, xcp, PPP_CONF_REQ);
  for (int i = 0; i < xcp->option_count; ++i) {
    const ppp_option_desc& d = xcp->options[i];
    const ppp_option_value& v = xcp->values[i];
    // An option the peer has rejected stays out of later requests. One that is at its default is
    // left out too unless its row insists, since in PPP a missing option stands for its default.
    if (v.rejected || (!d.always_send && v.ours == d.default_value)) continue;
    uint8_t opt[8] = {uint8_t(d.type), d.min_len};
    unsigned n = d.min_len >= 2 && d.min_len <= 6 ? d.min_len - 2u : 0;
    // Writes the value big-endian: ours 0x0A000005 with min_len 6 has n = 4, the shifts are 24,
    // 16, 8 and 0, and an option of type 3 becomes 03 06 0A 00 00 05.
    for (unsigned b = 0; b < n; ++b) opt[2 + b] = uint8_t(v.ours >> (8 * (n - 1 - b)));
    append(link, bounded_reader(opt, n + 2));
  }
  send_reply(link, xcp);
}

void send_ack(ppp_link* link, ppp_xcp* xcp) {
  // An option missing from the request means its default, so all peer values go back to that
  // before the received ones are read in.
  for (int i = 0; i < xcp->option_count; ++i) xcp->values[i].peer = xcp->options[i].default_value;
  for_each_option(link->rx.sub(PPP_HDR), [&](bounded_reader option) {
    int row = find_row(xcp, option.u8(0));
    if (row >= 0) xcp->values[row].peer = option_value(option, xcp->options[row].default_value);
  });
  xcp->nak_count = 0;
  // An Ack has to return the request's options unchanged under the same identifier, so they are
  // copied from link->rx, and a copy that does not fit is not sent at all.
  ppp_same_reply(link, xcp, PPP_CONF_ACK);
  if (append(link, link->rx.sub(PPP_HDR))) send_reply(link, xcp);
}

// The Nak (or Reject) the request calls for, built again here: an action of
// the same cell (scr) may have used the reply buffer since the request was
// parsed. After five Naks in a row the options go back as a Reject.
void send_nak(ppp_link* link, ppp_xcp* xcp) {
  int kind = parse_request(link, xcp, false);
  // The count is compared before it grows: the first five Naks see 0 to 4, the sixth sees 5 and is
  // built again as a Reject. send_ack and irc set it back to 0.
  if (kind == REPLY_NAK && xcp->nak_count++ > 4) kind = parse_request(link, xcp, true);
  if (kind == REPLY_NAK || kind == REPLY_REJECT) ppp_send(link, xcp, link->reply, link->reply_len);
}

void send_code_reject(ppp_link* link, ppp_xcp* xcp) {
  ppp_new_reply(link, xcp, PPP_CODE_REJ);
  // link->rx was already trimmed to the packet's own length by ppp_xcp_recv, so padding is not
  // sent back.
  append_cut(link, link->rx);
  send_reply(link, xcp);
}

void send_echo_reply(ppp_link* link, ppp_xcp* xcp) {
  // The same event also stands for an Echo-Reply and a Discard-Request, and neither gets an
  // answer.
  if (link->rx.u8(0) != PPP_ECHO_REQ) return;
  uint8_t* data = ppp_same_reply(link, xcp, PPP_ECHO_REP);
  // Our magic number replaces the peer's, which fills the first 4 data bytes; the rest of the data
  // is copied from offset 8 of the request.
  put_be32(data, link->magic);
  link->reply_len += 4;
  // A request shorter than its magic number gets the magic number alone.
  if (!append(link, link->rx.sub(PPP_HDR + 4))) return;
  send_reply(link, xcp);
}

void this_layer_up(ppp_link* link, ppp_xcp* xcp) {
  // Authenticate moves straight on to Network, which raises Up for IPCP. All of it happens inside
  // this call, so an IPCP waiting in Starting sends its first request before this returns.
  if (xcp == &link->lcp) {
    ppp_set_phase(link, PHASE_AUTHENTICATE);
  } else {
    ppp_option_value* v = ppp_find_option(xcp, 3);
    if (v) {
      // Until IPCP enters Opened, v->ours is only a proposal; here it becomes the address in use.
      my_ip_addr = v->ours;
      PPP_PRINT(dbg() >= 0, "IPCP up!  Local address %s, ", ip4_to_text(nullptr, v->ours));
      if (_ppp_network && _ppp_network->only_gateway) _ppp_network->only_gateway(v->peer);
      PPP_PRINT(dbg() >= 0, "remote %s\n", ip4_to_text(nullptr, v->peer));
    }
  }
  xcp->restart = 10;
  // Opened has no transition for a timeout, so the pending one is cancelled.
  xcp->deadline = 0;
}

void this_layer_down(ppp_link* link, ppp_xcp* xcp) {
  // The Terminate phase passes the loss on to IPCP as a Down event.
  if (xcp == &link->lcp)
    ppp_set_phase(link, PHASE_TERMINATE);
  else
    PPP_PRINT(dbg() >= 0, "IPCP down!\n");
}

using action_fn = void (*)(ppp_link*, ppp_xcp*);

// Indexed by action number, in the order of ppp_action_names. The actions that answer a packet
// read it from link->rx, which is filled only while ppp_input runs; ppp_fsm_table lists them only
// under receive events, so none of them may be added to a timeout or an Open or Close cell.
const action_fn action_table[ACT_SER + 1] = {
    [](ppp_link*, ppp_xcp*) {},
    // irc
    [](ppp_link* link, ppp_xcp* xcp) {
      // restart is the number of sends still allowed. Closing an Opened LCP runs tld first, which
      // sets the Terminate phase, so at most 2 Terminate-Requests go out; in the other phases the
      // count is 10.
      xcp->restart = link->phase == PHASE_TERMINATE ? 2 : 10;
      xcp->nak_count = 0;
      link->restart_interval = 2;
    },
    // scr
    [](ppp_link* link, ppp_xcp* xcp) {
      // The deadline is set even when nothing may be sent, so that the wait still ends. Starting
      // from 10, ten requests go out, and the timeout after the tenth finds 0 and becomes TO-.
      if (xcp->restart > 0) {
        --xcp->restart;
        send_request(link, xcp);
      }
      xcp->deadline = deadline_in(link->restart_interval);
    },
    // tls
    [](ppp_link* link, ppp_xcp* xcp) {
      // IPCP runs on top of LCP, so its start opens LCP. The start of LCP enters Establish, which
      // raises Up for LCP if the link was Dead.
      if (xcp == &link->lcp)
        ppp_set_phase(link, PHASE_ESTABLISH);
      else
        ppp_fsm_event(link, &link->lcp, EV_OPEN);
    },
    // tlf
    [](ppp_link* link, ppp_xcp* xcp) {
      // When IPCP is finished, LCP is closed as well, as nothing else is negotiated over it.
      if (xcp == &link->lcp)
        ppp_set_phase(link, PHASE_TERMINATE);
      else
        ppp_fsm_event(link, &link->lcp, EV_CLOSE);
    },
    // str
    [](ppp_link* link, ppp_xcp* xcp) {
      if (xcp->restart > 0) {
        --xcp->restart;
        ppp_new_reply(link, xcp, PPP_TERM_REQ);
        send_reply(link, xcp);
      }
      xcp->deadline = deadline_in(link->restart_interval);
    },
    // sta
    [](ppp_link* link, ppp_xcp* xcp) {
      ppp_same_reply(link, xcp, PPP_TERM_ACK);
      send_reply(link, xcp);
    },
    send_ack,
    send_nak,
    send_code_reject,
    this_layer_down,
    this_layer_up,
    // zrc
    [](ppp_link* link, ppp_xcp* xcp) {
      xcp->restart = 0;
      link->restart_interval = 2;
    },
    send_echo_reply,
};

// A Protocol-Reject of an unknown protocol carries the rejected frame from its
// protocol field, cut to what one frame holds (RFC 1661 5.7).
void reject_protocol(ppp_link* link, bounded_reader frame) {
  ppp_new_reply(link, &link->lcp, PPP_PROT_REJ);
  append_cut(link, frame);
  send_reply(link, &link->lcp);
}

void print_option(const ppp_xcp* xcp, bounded_reader option) {
  int row = find_row(xcp, option.u8(0));
  if (row >= 0)
    (*print_hook)("%s:", xcp->options[row].name);
  else
    (*print_hook)("%02X:", option.u8(0));
  bounded_reader value = option.sub(2);
  if (row >= 0 && xcp->options[row].print) return xcp->options[row].print(value);
  for (size_t i = 0; i < value.size(); ++i) (*print_hook)("%02X", value.u8(i));
}

// The options of a decoded Configure packet; false when the dump ended on a
// malformed one (its line is ended then).
bool decode_options(const ppp_xcp* xcp, bounded_reader opts) {
  size_t at = 0;
  while (at < opts.size()) {
    (*print_hook)(" ");
    size_t left = opts.size() - at;
    // A single byte left has no length byte behind it, so this case is sorted out before at + 1 is
    // read.
    if (left == 1) {
      (*print_hook)("[trail %02X]\n", opts.u8(at));
      return false;
    }
    uint8_t type = opts.u8(at), len = opts.u8(at + 1);
    if (len > left) {
      (*print_hook)("[trunc %02X %d>%d]\n", type, int(len), int(left));
      return false;
    }
    if (len < 2) {
      (*print_hook)("[bad %02X length %d]\n", type, int(len));
      return false;
    }
    print_option(xcp, opts.sub(at, len));
    at += len;
  }
  return true;
}

// These codes answer a packet and repeat its identifier; the other codes bring an identifier
// chosen by their sender.
bool id_must_match(uint8_t code) {
  return code == PPP_CONF_ACK || code == PPP_CONF_NAK || code == PPP_CONF_REJ ||
         code == PPP_TERM_ACK || code == PPP_ECHO_REP;
}

// Used for IPCP's state as well. Starting is not in the list, because IPCP waits there while LCP
// negotiates.
bool lcp_gave_up(int state) {
  return state == PPP_CLOSED || state == PPP_STOPPED || state == PPP_CLOSING ||
         state == PPP_STOPPING;
}

}  // namespace

// --- Interfaces ---------------------------------------------------------------

void ppp_xcp_init(const char* name, ppp_xcp* xcp, void (*handler)(ppp_link*, ppp_xcp*),
                  const ppp_option_desc* table, int count, uint16_t protocol) {
  // A second start in one run gives the first one's values back.
  if (xcp->values) KIWA_FREE(xcp->values);
  *xcp = ppp_xcp{};
  xcp->name = name;
  xcp->state = PPP_INITIAL;
  xcp->handler = handler;
  xcp->options = table;
  xcp->protocol = protocol;
  // LCP stops here: without rows its requests carry no options, and any option the peer asks for
  // is rejected.
  if (count <= 0) return;
  xcp->values = static_cast<ppp_option_value*>(KIWA_CALLOC(size_t(count), sizeof(ppp_option_value)));
  if (!xcp->values) return;   // no options can be negotiated then
  // Set only after the allocation, so a count above 0 goes with usable values. The loops over the
  // options rely on this and do not test the pointer.
  xcp->option_count = count;
  for (int i = 0; i < count; ++i)
    xcp->values[i] = {table[i].default_value, table[i].default_value, 0};
}

void ppp_start(int debug) {
  ppp_link& link = L();
  link.debug = debug;
  link.phase = PHASE_DEAD;
  link.restart_interval = 2;
  link.magic = random_range(0, 0xFFFFFFFFu);
  link.rx = bounded_reader();
  ppp_xcp_init("LCP", &link.lcp, ppp_xcp_recv, nullptr, 0, PPP_PROTO_LCP);
  ppp_xcp_init("IPCP", &link.ipcp, ppp_xcp_recv, ipcp_options, IPCP_OPTION_ROWS, PPP_PROTO_IPCP);
  if (ppp_option_value* v = ppp_find_option(&link.ipcp, 3)) {
    v->ours = 0x0A000000u + random_range(0, 999);
    v->peer = 0x0A00000Au + random_range(0, 999);
  }
  // Taken out first so that a second start does not register the timer twice.
  tcp_daemon_remove(ppp_timer);
  // This one event sets off the whole link: IPCP goes to Starting and opens LCP, LCP goes to
  // Starting and enters Establish, and the Up that follows sends the first LCP Configure-Request.
  ppp_fsm_event(&link, &link.ipcp, EV_OPEN);
  tcp_daemon_add(ppp_timer);
}

void ppp_fsm_event(ppp_link* link, ppp_xcp* xcp, int event) {
  // Both numbers index the table, so a value outside it is dropped.
  if (xcp->state < 0 || xcp->state >= PPP_STATES || event < 0 || event >= PPP_EVENTS) return;
  const ppp_transition& cell = ppp_fsm_table[xcp->state][event];
  if (cell.next == PPP_NO_CHANGE) {
    PPP_PRINT(link->debug > 1, "%s got illegal %s event (%d) in %s state (%d)\n\t(RFC 1661 section 4.4)\n",
              xcp->name, ppp_event_names[event], event, ppp_state_names[xcp->state], xcp->state);
  } else {
    PPP_PRINT(link->debug > 1, "%s got %s event (%d) in %s state (%d), next is %s state (%d)\n",
              xcp->name, ppp_event_names[event], event, ppp_state_names[xcp->state], xcp->state,
              ppp_state_names[cell.next], int(cell.next));
    // Stored before the actions run, because an action can raise an event for the same automaton.
    // At the start, LCP's tls raises Up while Open is still being handled; Up has to find Starting
    // to send a request, as from Initial it would lead to Closed.
    xcp->state = cell.next;
  }
  for (uint8_t action : cell.actions) ppp_fsm_action(link, xcp, action);
}

void ppp_fsm_action(ppp_link* link, ppp_xcp* xcp, int action) {
  if (action <= ACT_NULL || action > ACT_SER) return;
  PPP_PRINT(link->debug > 1, "%s action %s (%d)\n", xcp->name, ppp_action_names[action], action);
  action_table[action](link, xcp);
}

void ppp_set_phase(ppp_link* link, int phase) {
  int old = link->phase;
  PPP_PRINT(link->debug > 1, "Current PPP phase is %s, switching to %s\n",
            name_or_number(ppp_phase_names, PHASE_TERMINATE + 1, old),
            name_or_number(ppp_phase_names, PHASE_TERMINATE + 1, phase));
  // Stored before any event is raised: irc reads the phase, and the nested call for Network must
  // see Authenticate as the old phase or IPCP would get no Up.
  link->phase = phase;
  switch (phase) {
    case PHASE_ESTABLISH:
      if (old == PHASE_DEAD) ppp_fsm_event(link, &link->lcp, EV_UP);
      break;
    case PHASE_AUTHENTICATE:   // nothing to authenticate
      ppp_set_phase(link, PHASE_NETWORK);
      break;
    case PHASE_NETWORK:
      if (old == PHASE_AUTHENTICATE) ppp_fsm_event(link, &link->ipcp, EV_UP);
      break;
    case PHASE_TERMINATE:
      // An IPCP still in Initial or Starting has nothing to take down, and the table ignores the
      // event.
      ppp_fsm_event(link, &link->ipcp, EV_DOWN);
      break;
    default:
      break;
  }
}

void ppp_timer() {
  ppp_link& link = L();
  // The interval is shared by both automatons. Each call doubles it while it is 7 or less, so it
  // goes 2, 4, 8 and stays there until irc or zrc sets it back to 2.
  if (link.restart_interval <= 7) link.restart_interval *= 2;
  for (ppp_xcp* xcp : {&link.lcp, &link.ipcp}) {
    if (!xcp->deadline || !timer_expired(xcp->deadline)) continue;
    // Cleared before the event, since scr and str set a new deadline that has to survive.
    xcp->deadline = 0;
    bool more = xcp->restart > 0;
    // The request sent again keeps the identifier of the one it repeats.
    if (more) --xcp->identifier;
    PPP_PRINT(link.debug > 3, "Sending TO%c to %s\n", more ? '+' : '-', xcp->name);
    ppp_fsm_event(&link, xcp, more ? EV_TO_PLUS : EV_TO_MINUS);
  }
}

void ppp_input(bounded_reader frame) {
  ppp_link& link = L();
  if (link.debug > 3) ppp_hexdump("Received", frame);
  if (!frame.has(2)) return;
  uint16_t proto = frame.be16(0);
  if (proto == PPP_PROTO_IP4) {
    if (_ppp_network && _ppp_network->ip4_input) _ppp_network->ip4_input(frame.sub(2), 0);
    return;
  }
  ppp_xcp* xcp = proto == PPP_PROTO_LCP ? &link.lcp : proto == PPP_PROTO_IPCP ? &link.ipcp : nullptr;
  if (!xcp) {
    PPP_PRINT(link.debug >= 0, "Unknown protocol 0x%04X\n", proto);
    // RFC 1661 allows a Protocol-Reject only while LCP is Opened; before that the frame is just
    // dropped.
    if (link.lcp.state == PPP_OPENED) reject_protocol(&link, frame);
    return;
  }
  // The handler and the actions it sets off read the packet here, without its protocol field.
  link.rx = frame.sub(2);
  if (xcp->handler) xcp->handler(&link, xcp);
  // The packet lives in the receive buffer only until the next frame.
  link.rx = bounded_reader();
}

void ppp_xcp_recv(ppp_link* link, ppp_xcp* xcp) {
  bounded_reader pkt = link->rx;
  if (pkt.size() < PPP_HDR) {
    PPP_PRINT(link->debug >= 0, "Malformed negotiation message; %d < 4\n", int(pkt.size()));
    return;
  }
  uint8_t code = pkt.u8(0);
  uint8_t id = pkt.u8(1);
  unsigned len = pkt.be16(2);
  if (len > pkt.size()) {
    PPP_PRINT(link->debug >= 0, "Truncated negotiation message; %d > %d\n", int(len), int(pkt.size()));
    return;
  }
  if (len < PPP_HDR) {
    PPP_PRINT(link->debug >= 0, "Malformed negotiation message; %d < 4\n", int(len));
    return;
  }
  if (len < pkt.size()) {
    PPP_PRINT(link->debug >= 0, "Trimmed negotiation message; %d < %d\n", int(len), int(pkt.size()));
    pkt = pkt.sub(0, len);
    // Padding has to go from link->rx too, not just from pkt, because the actions read the packet
    // again from there: an Ack copies everything after the header.
    link->rx = pkt;
  }
  if (link->debug > 2) ppp_decode("RCVD", link, xcp, pkt);
  bounded_reader data = pkt.sub(PPP_HDR);
  // True only for the identifier this protocol used last, so a late answer to an earlier request
  // is dropped below.
  bool ours = id == xcp->identifier;
  switch (code) {
    case PPP_CONF_REQ: {
      // This pass only chooses the event. For RCR- the packet is parsed again in send_nak, where
      // the reply is built and sent.
      int kind = parse_request(link, xcp, false);
      // A request whose options do not add up is discarded (RFC 1661 5.1):
      // no reply, no event.
      if (kind == REPLY_MALFORMED) {
        PPP_PRINT(link->debug >= 0, "Malformed %s options\n", xcp->name);
        return;
      }
      return ppp_fsm_event(link, xcp, kind == REPLY_ACK ? EV_RCR_PLUS : EV_RCR_MINUS);
    }
    case PPP_CONF_ACK:
    case PPP_CONF_NAK:
    case PPP_CONF_REJ:
      // A dropped answer raises no event and leaves the deadline alone, so a request still waiting
      // for its answer is repeated by ppp_timer.
      if (!ours || !options_well_formed(data)) return;
      // Has to come before the event: after a Nak or a Reject, scr builds the next request from
      // these values.
      ppp_apply_options(link, xcp, code);
      return ppp_fsm_event(link, xcp, code == PPP_CONF_ACK ? EV_RCA : EV_RCN);
    case PPP_TERM_REQ:
      return ppp_fsm_event(link, xcp, EV_RTR);
    case PPP_TERM_ACK:
      if (ours) ppp_fsm_event(link, xcp, EV_RTA);
      return;
    case PPP_CODE_REJ: {
      if (!data.has(1)) return;
      uint8_t rejected = data.u8(0);
      // Refusing one of the basic codes 1 to 8 ends the negotiation with RXJ-. Refusing any other,
      // such as 10 for an Echo-Reply, is RXJ+, which the automaton can live with.
      if (rejected >= 1 && rejected <= 8) {
        PPP_PRINT(link->debug >= 0, "Invalid code reject for %d\n", rejected);
        return ppp_fsm_event(link, xcp, EV_RXJ_MINUS);
      }
      return ppp_fsm_event(link, xcp, EV_RXJ_PLUS);
    }
    case PPP_PROT_REJ: {
      if (!data.has(2)) return;
      uint16_t rejected = data.be16(0);
      if (rejected == link->lcp.protocol) {
        PPP_PRINT(link->debug >= 0, "Peer protocol-rejected LCP itself!\n");
        return ppp_fsm_event(link, &link->lcp, EV_RXJ_MINUS);
      }
      ppp_fsm_event(link, xcp, EV_RXJ_PLUS);
      for (ppp_xcp* x : {&link->lcp, &link->ipcp}) {
        if (x->protocol != rejected) continue;
        // Follows the event so that its result is overwritten: the refused protocol drops back to
        // Initial with no action and no timer. For IPCP this makes ppp_wait_network return 0.
        x->state = PPP_INITIAL;
        x->deadline = 0;
      }
      return;
    }
    case PPP_ECHO_REQ:
    case PPP_DISCARD_REQ:
      return ppp_fsm_event(link, xcp, EV_RXR);
    case PPP_ECHO_REP:
      if (ours) ppp_fsm_event(link, xcp, EV_RXR);
      return;
    default:
      return ppp_fsm_event(link, xcp, EV_RUC);
  }
}

unsigned ppp_send(ppp_link* state, ppp_xcp* xcp, const uint8_t* frame, unsigned len) {
  STACK_ASSERT(state);
  STACK_ASSERT(xcp);
  bounded_reader f(frame, len);
  if (state->debug > 3) ppp_hexdump("Transmitting", f);
  if (state->debug > 2) {
    size_t at = 0;
    // Works out where the packet starts for the dump only; the frame itself goes out unchanged. An
    // odd first protocol byte is also the last one, so C0 21 counts as 2 bytes and a lone 21 as 1.
    if (f.u8(0) == 0xFF && f.u8(1) == 0x03) at = 2;
    at += (f.u8(at) & 1) ? 1 : 2;   // a compressed protocol field is one byte
    ppp_decode("SENT", state, xcp, f.sub(at));
  }
  return pppoe_send_sess(nullptr, frame, uint16_t(len));
}

uint8_t* ppp_new_reply(ppp_link* link, ppp_xcp* xcp, uint8_t code) {
  // For packets we originate: the identifier moves on so that ppp_xcp_recv can tell the answer to
  // this packet from older ones.
  return start_reply(link, xcp, code, ++xcp->identifier);
}

uint8_t* ppp_same_reply(ppp_link* link, ppp_xcp* xcp, uint8_t code) {
  // For answers: the identifier comes from the packet in link->rx, so this may be called only
  // while one is being handled. Our own identifier stays as it is.
  return start_reply(link, xcp, code, link->rx.u8(1));
}

// Null when the type has no row. The pointer goes stale when ppp_xcp_init runs again for this
// protocol and frees the values.
ppp_option_value* ppp_find_option(ppp_xcp* xcp, uint16_t type) {
  int row = find_row(xcp, type);
  return row < 0 ? nullptr : &xcp->values[row];
}

// Adds one suggested option to the Configure-Nak and starts that packet on the first call. len
// counts the whole entry with its type and length bytes, hence the range 2 to 255; the value is
// cut or padded to len - 2 bytes.
void ppp_add_reject(ppp_link* link, ppp_xcp* xcp, uint16_t type, unsigned len,
                    bounded_reader value) {
  if (link->reply_kind == REPLY_REJECT || link->reply_kind == REPLY_MALFORMED) return;
  if (len < 2 || len > 255) return;
  if (link->reply_kind == REPLY_ACK) {
    ppp_same_reply(link, xcp, PPP_CONF_NAK);
    link->reply_kind = REPLY_NAK;
  }
  // A value shorter than the entry is padded with zeros, never read past.
  uint8_t entry[255] = {uint8_t(type), uint8_t(len)};
  size_t n = len - 2 < value.size() ? len - 2 : value.size();
  if (n) std::memcpy(entry + 2, value.data(), n);
  append(link, bounded_reader(entry, len));
}

// An Ack, or a Nak for a row without a hook, makes the value in the packet ours. A Reject only
// sets the mark that keeps the option out of send_request. Options without a row are passed over.
void ppp_apply_options(ppp_link* link, ppp_xcp* xcp, uint8_t code) {
  for_each_option(link->rx.sub(PPP_HDR), [&](bounded_reader option) {
    int row = find_row(xcp, option.u8(0));
    if (row < 0) return;
    const ppp_option_desc& d = xcp->options[row];
    ppp_option_value& v = xcp->values[row];
    if (code == PPP_CONF_REJ)
      v.rejected = 1;
    else if (code == PPP_CONF_NAK && d.nak)
      d.nak(link, xcp, &v, option);
    else
      v.ours = option_value(option, d.default_value);
  });
}

int ipcp_addr_check(ppp_link* link, ppp_xcp* xcp, ppp_option_value* v, bounded_reader option) {
  uint32_t asked = option.be32(2);
  if (option.ok() && asked != v->ours && (asked >> 24) == 10) return 1;
  uint8_t peer[4];
  put_be32(peer, v->peer);
  ppp_add_reject(link, xcp, 3, 6, bounded_reader(peer, 4));
  return 0;
}

void ipcp_addr_nak(ppp_link*, ppp_xcp*, ppp_option_value* v, bounded_reader option) {
  // Only a whole address is taken; a shorter one would be half ours.
  if (option.size() == 6) v->ours = option.be32(2);
}

void ipcp_addr_print(bounded_reader value) {
  if (value.size() == 4)
    (*print_hook)("%s", ip4_to_text(nullptr, value.be32(0)));
  else
    for (size_t i = 0; i < value.size(); ++i) (*print_hook)("%02X", value.u8(i));
}

int ppp_wait_network(uint32_t ms) {
  const ppp_link& link = L();
  ms_timeout t = timer_set(ms);
  for (;;) {
    // Tested before the timer, so a link that came up during the last poll counts even if the time
    // has run out as well.
    if (link.ipcp.state == PPP_OPENED) return 1;
    // IPCP is in Initial when ppp_start has not run or when the peer has rejected the protocol;
    // waiting longer would not help in either case.
    if (lcp_gave_up(link.lcp.state) || lcp_gave_up(link.ipcp.state) ||
        link.ipcp.state == PPP_INITIAL || pppoe_terminated || pppoe_session_id == 0)
      return 0;
    if (timer_expired(t)) return 0;
    stack_poll();
    idle_yield();
  }
}

// --- Debug output -------------------------------------------------------------

void ppp_hexdump(const char* title, bounded_reader frame) {
  (*print_hook)("%s %d bytes:\n", title, int(frame.size()));
  // The last row may be short: 20 bytes give row 0000 with 16 bytes and row 0010 with 4.
  for (size_t row = 0; row < frame.size(); row += 16) {
    (*print_hook)("  %04X: ", unsigned(row));
    for (size_t i = row; i < row + 16 && i < frame.size(); ++i) (*print_hook)(" %02X", frame.u8(i));
    (*print_hook)("\n");
  }
}

void ppp_print_str(bounded_reader bytes) {
  (*print_hook)("\"");
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t c = bytes.u8(i);
    // Bytes outside printable ASCII appear as three octal digits, so a newline shows as \012 and
    // cannot break the line.
    if (c >= 0x20 && c < 0x7F)
      (*print_hook)("%c", c);
    else
      (*print_hook)("\\%03o", c);
  }
  (*print_hook)("\"");
}

void ppp_decode(const char* direction, ppp_link*, ppp_xcp* xcp, bounded_reader packet) {
  (*print_hook)("%s %s ", direction, xcp->name);
  uint8_t code = packet.u8(0);
  if (code <= PPP_DISCARD_REQ)
    (*print_hook)("%s", ppp_code_names[code]);
  else
    (*print_hook)("code:%d", code);
  uint8_t id = packet.u8(1);
  (*print_hook)(" ID:%d", id);
  if (id_must_match(code) && id != xcp->identifier) (*print_hook)(" **ERR**");
  (*print_hook)(" len:%d", packet.be16(2));
  bounded_reader data = packet.sub(PPP_HDR);
  switch (code) {
    case PPP_CONF_REQ:
    case PPP_CONF_ACK:
    case PPP_CONF_NAK:
    case PPP_CONF_REJ:
      // decode_options has already ended the line when it returns false, so the newline at the
      // bottom is skipped.
      if (!decode_options(xcp, data)) return;
      break;
    case PPP_TERM_REQ:
    case PPP_TERM_ACK:
      (*print_hook)(" ");
      ppp_print_str(data);
      break;
    case PPP_CODE_REJ:
      (*print_hook)(" code %d", data.u8(0));
      break;
    case PPP_PROT_REJ:
      (*print_hook)(" protocol %02X%02X", data.u8(0), data.u8(1));
      break;
    case PPP_ECHO_REQ:
    case PPP_ECHO_REP:
    case PPP_DISCARD_REQ:
      // Data shorter than a magic number is printed as text only.
      if (data.has(4)) {
        (*print_hook)(" magic %02X%02X%02X%02X", data.u8(0), data.u8(1), data.u8(2), data.u8(3));
        data = data.sub(4);
      }
      (*print_hook)(" ");
      ppp_print_str(data);
      break;
    default:
      break;
  }
  (*print_hook)("\n");
}

void ppp_reset() {
  reset_record(ppp_link_state);
  // Until the hooks are set again, ppp_input drops IPv4 frames.
  _ppp_network = nullptr;
}

}  // namespace kiwa

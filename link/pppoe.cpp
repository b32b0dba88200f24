#include "link/pppoe.h"

#include <cstring>

#include "core/bounded.h"
#include "core/daemon.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/timer.h"
#include "diag/pcdbug.h"
#include "diag/pcstat.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "link/ppp.h"

namespace kiwa {

int  pppoe_enable;
int  pppoe_trace;
int  pppoe_timeout = 1;
int  pppoe_retries = 3;
int  pppoe_lcp_echo = 60;
char pppoe_service_name[PPPOE_NAME_SIZE];
char pppoe_user[PPPOE_NAME_SIZE];
char pppoe_passwd[PPPOE_NAME_SIZE];

int      pppoe_state;
uint8_t  pppoe_ac_mac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
uint16_t pppoe_session_id;
int      pppoe_got_pado;
int      pppoe_got_pads;
int      pppoe_pads_failed;
int      pppoe_terminated;

namespace {

const char* const SOURCE = "pppoe";

config_hook prev_cfg_hook;

// The tags of the chosen PADO that every PADR must carry back unchanged
// (RFC 2516): the AC-Cookie and the Relay-Session-Id, each with its header.
uint8_t  echo_tags[PPPOE_MAX_PAYLOAD];
unsigned echo_tags_len;

const config_table_entry pppoe_cfg[] = {
    {"ENABLE", ARG_ATOI, &pppoe_enable},
    {"TRACE", ARG_ATOI, &pppoe_trace},
    {"TIMEOUT", ARG_ATOI, &pppoe_timeout},
    {"RETRIES", ARG_ATOI, &pppoe_retries},
    {"LCP_ECHO", ARG_ATOI, &pppoe_lcp_echo},
    {"SERVICENAME", ARG_STRCPY, pppoe_service_name},
    {"USER", ARG_STRCPY, pppoe_user},
    {"PASSWD", ARG_STRCPY, pppoe_passwd},
    {nullptr, ARG_ATOI, nullptr},
};

unsigned hw_len() { return _eth_hw_addr_len < 6 ? _eth_hw_addr_len : 6; }
bool same_mac(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, hw_len()) == 0; }

bool session_live() {
  return pppoe_enable && pppoe_state == PPPOE_STATE_SESSION && pppoe_session_id != 0 &&
         !pppoe_terminated;
}

unsigned service_name_len() {
  size_t n = std::strlen(pppoe_service_name);
  return unsigned(n < PPPOE_MAX_SERVICE_NAME ? n : PPPOE_MAX_SERVICE_NAME);
}

// What a discovery frame's tags tell the client. Tags are walked inside the
// PPPoE length only; one that runs past it spoils the frame.
struct disc_tags {
  bool ok = true;
  uint16_t error = 0;              // the first error tag's type
  bounded_reader error_text;
  bounded_reader cookie;           // whole tags, header included
  bounded_reader relay;
};

disc_tags read_tags(bounded_reader tags) {
  disc_tags t;
  size_t at = 0;
  while (at < tags.size()) {
    if (!tags.has(at, 4)) return t.ok = false, t;
    uint16_t type = tags.be16(at);
    uint16_t len = tags.be16(at + 2);
    if (!tags.has(at + 4, len)) return t.ok = false, t;
    if (type == PPPOE_TAG_END) break;
    if (type == PPPOE_TAG_AC_COOKIE && !t.cookie.size()) t.cookie = tags.sub(at, 4u + len);
    if (type == PPPOE_TAG_RELAY_SESSION_ID && !t.relay.size()) t.relay = tags.sub(at, 4u + len);
    if (type >= PPPOE_TAG_SERVICE_NAME_ERROR && type <= PPPOE_TAG_GENERIC_ERROR && !t.error) {
      t.error = type;
      t.error_text = tags.sub(at + 4, len);
    }
    at += 4u + len;
  }
  return t;
}

const char* error_tag_name(uint16_t type) {
  switch (type) {
    case PPPOE_TAG_SERVICE_NAME_ERROR: return "Service-Name-Error";
    case PPPOE_TAG_AC_SYSTEM_ERROR: return "AC-System-Error";
    default: return "Generic-Error";
  }
}

// A concentrator's reason for refusing, as far as it is printable text.
void trace_refusal(uint8_t code, const disc_tags& t) {
  if (!pppoe_trace) return;
  char text[81];
  size_t n = 0;
  for (size_t i = 0; i < t.error_text.size() && n < sizeof text - 1; ++i) {
    uint8_t c = t.error_text.data()[i];
    text[n++] = (c >= 0x20 && c < 0x7F) ? char(c) : '?';
  }
  text[n] = '\0';
  if (t.error)
    (*print_hook)("PPPoE: %s refused: %s `%s'\n", pppoe_code_name(code), error_tag_name(t.error), text);
  else
    (*print_hook)("PPPoE: %s without a session\n", pppoe_code_name(code));
}

// The first PADO names the concentrator for the rest of the run; one that
// refuses, or whose cookie and relay id would not fit in a PADR, is passed by.
void take_pado(const uint8_t* src, const disc_tags& t) {
  if (t.error) return trace_refusal(PPPOE_PADO, t);
  size_t echo = t.cookie.size() + t.relay.size();
  if (4 + service_name_len() + echo > PPPOE_MAX_PAYLOAD) {
    if (pppoe_trace) (*print_hook)("PPPoE: PADO with a cookie too long for a PADR\n");
    return;
  }
  if (t.cookie.size()) std::memcpy(echo_tags, t.cookie.data(), t.cookie.size());
  if (t.relay.size()) std::memcpy(echo_tags + t.cookie.size(), t.relay.data(), t.relay.size());
  echo_tags_len = unsigned(echo);
  std::memcpy(pppoe_ac_mac, src, 6);
  pppoe_got_pado = 1;
}

// A PADS with session id 0 or an error tag ends the discovery: there is no
// session to run PPP in.
void take_pads(uint16_t session, const disc_tags& t) {
  if (t.error || session == 0) {
    pppoe_pads_failed = 1;
    return trace_refusal(PPPOE_PADS, t);
  }
  pppoe_session_id = session;
  pppoe_got_pads = 1;
}

void take_padt(uint16_t session) {
  if (session == 0 || session != pppoe_session_id || pppoe_terminated) return;
  if (pppoe_trace) con_putsnl(lang_translate("PPPoE: session terminated"));
  pppoe_terminated = 1;
  pppoe_session_id = 0;
}

void discovery_frame(uint8_t code, uint16_t session, const uint8_t* src, bounded_reader tags) {
  disc_tags t = read_tags(tags);
  if (!t.ok) return;
  switch (code) {
    case PPPOE_PADO:
      if (pppoe_state == PPPOE_STATE_DISCOVERY && !pppoe_got_pado) take_pado(src, t);
      break;
    case PPPOE_PADS:
      if (pppoe_state == PPPOE_STATE_DISCOVERY && pppoe_got_pado && !pppoe_got_pads &&
          !pppoe_pads_failed && same_mac(src, pppoe_ac_mac))
        take_pads(session, t);
      break;
    case PPPOE_PADT:
      if (pppoe_state != PPPOE_STATE_OFF && pppoe_got_pado && same_mac(src, pppoe_ac_mac))
        take_padt(session);
      break;
    default:   // PADI and PADR are for concentrators; PADM and PADN are not taken
      break;
  }
}

}  // namespace

void pppoe_init() {
  std::memset(pppoe_ac_mac, 0xFF, sizeof pppoe_ac_mac);
  pppoe_state = PPPOE_STATE_DISCOVERY;
  pppoe_got_pado = pppoe_got_pads = pppoe_pads_failed = pppoe_terminated = 0;
  echo_tags_len = 0;
  // A start-up after a shut-down finds the chain rebuilt; a hook already at
  // the head must not become its own successor.
  if (cfg_hook == pppoe_cfg_hook) return;
  prev_cfg_hook = cfg_hook;
  cfg_hook = pppoe_cfg_hook;
}

int pppoe_cfg_hook(const char* key, const char* value) {
  if (parse_config_table(pppoe_cfg, "PPPOE.", key, value)) return 1;
  return prev_cfg_hook ? prev_cfg_hook(key, value) : 0;
}

unsigned pppoe_send_disc(uint8_t code) {
  auto* p = static_cast<uint8_t*>(_eth_formatpacket(pppoe_ac_mac, net16(ETYPE_PPPOE_DISC)));
  unsigned len = 0;
  if (code == PPPOE_PADI || code == PPPOE_PADR) {
    unsigned n = service_name_len();
    put_be16(p + 6, PPPOE_TAG_SERVICE_NAME);
    put_be16(p + 8, uint16_t(n));
    std::memcpy(p + 10, pppoe_service_name, n);
    len = n + 4;
    if (code == PPPOE_PADR) {
      std::memcpy(p + PPPOE_HDR_LEN + len, echo_tags, echo_tags_len);
      len += echo_tags_len;
    }
  }
  p[0] = 0x11;
  p[1] = code;
  put_mem16(p + 2, pppoe_session_id);
  put_be16(p + 4, uint16_t(len));
  if (pppoe_trace) (*print_hook)("PPPOE: sending %s\n", pppoe_code_name(code));
  return _eth_send(uint16_t(len + PPPOE_HDR_LEN), nullptr, SOURCE, __LINE__);
}

unsigned pppoe_send_sess(const void* sock, const uint8_t* ppp, uint16_t len) {
  // After a PADT the session id is gone: nothing may go out under it.
  if (!session_live() || len > PPPOE_MAX_PAYLOAD) return 0;
  auto* p = static_cast<uint8_t*>(_eth_formatpacket(pppoe_ac_mac, net16(ETYPE_PPPOE_SESS)));
  p[0] = 0x11;
  p[1] = PPPOE_SESSION;
  put_mem16(p + 2, pppoe_session_id);
  put_be16(p + 4, len);
  std::memcpy(p + PPPOE_HDR_LEN, ppp, len);
  return _eth_send(uint16_t(len + PPPOE_HDR_LEN), sock, SOURCE, __LINE__);
}

int pppoe_wait(uint8_t code) {
  int* flag = code == PPPOE_PADO ? &pppoe_got_pado : &pppoe_got_pads;
  uint32_t seconds = pppoe_timeout > 0 ? uint32_t(pppoe_timeout) : 0;
  ms_timeout t = timer_set(seconds * 1000u);
  for (;;) {
    stack_poll();
    if (*flag) {
      if (pppoe_trace) (*print_hook)("PPPoE: got %s\n", pppoe_code_name(code));
      return 1;
    }
    if (code == PPPOE_PADS && pppoe_pads_failed) return 0;
    if (timer_expired(t)) return 0;
    idle_yield();
  }
}

namespace {

// One step of discovery: send, then wait for the answer, RETRIES times.
bool discovery_step(uint8_t send, uint8_t answer) {
  for (int i = 0; i < pppoe_retries; ++i) {
    if (!pppoe_send_disc(send)) return false;
    if (pppoe_wait(answer)) return true;
    if (pppoe_pads_failed) return false;
  }
  return false;
}

}  // namespace

int pppoe_discovery() {
  if (!pppoe_enable || _pktdevclass != PDCLASS_ETHER) return 1;
  if (!discovery_step(PPPOE_PADI, PPPOE_PADO)) return 0;
  if (!discovery_step(PPPOE_PADR, PPPOE_PADS)) return 0;
  // The PPPoE header and the PPP protocol field take 8 bytes of each frame.
  if (link_mtu > int(PPPOE_MAX_PAYLOAD - 2)) link_mtu = int(PPPOE_MAX_PAYLOAD - 2);
  pppoe_state = PPPOE_STATE_SESSION;
  ppp_start(pppoe_trace);
  return 1;
}

namespace {

// Hands a frame of the live session to PPP; false for every other frame.
bool frame_to_ppp(bounded_reader payload, int broadcast) {
  // Discovery and sessions run on Ethernet alone; the link header is the
  // one the link recorded for this frame.
  if (_pktdevclass != PDCLASS_ETHER || _eth_rx.len < 14) return false;
  const uint8_t* dst = _eth_rx.frame;
  const uint8_t* src = _eth_rx.frame + 6;
  uint16_t type = get_be16(_eth_rx.frame + 12);
  uint8_t code = payload.u8(1);
  uint16_t session = payload.mem16(2);
  uint16_t len = payload.be16(4);
  if (!payload.ok() || !payload.has(PPPOE_HDR_LEN, len)) {
    ++mac_counters.too_small;
    return false;
  }
  bounded_reader body = payload.sub(PPPOE_HDR_LEN, len);
  bool to_us = !broadcast && same_mac(dst, _eth_own_mac);
  if (type == ETYPE_PPPOE_SESS) {
    if (!session_live() || code != PPPOE_SESSION || session != pppoe_session_id || !to_us ||
        !same_mac(src, pppoe_ac_mac))
      return false;
    ppp_input(body);
    return true;
  }
  if (type == ETYPE_PPPOE_DISC && to_us) discovery_frame(code, session, src, body);
  return false;
}

}  // namespace

int pppoe_handler(bounded_reader payload, int broadcast) {
  if (payload.u8(0) != 0x11) return 0;
  if (!frame_to_ppp(payload, broadcast)) DBUG_RECV(nullptr, payload.data());
  return 1;
}

int pppoe_is_session_mac(const void* mac) {
  return mac && session_live() && same_mac(static_cast<const uint8_t*>(mac), pppoe_ac_mac);
}

int pppoe_session_next_hop(uint8_t mac[6]) {
  if (!session_live()) return 0;
  std::memcpy(mac, pppoe_ac_mac, 6);
  return 1;
}

void pppoe_exit() {
  if (!pppoe_enable) return;
  if (session_live()) pppoe_send_disc(PPPOE_PADT);
  std::memset(pppoe_ac_mac, 0xFF, sizeof pppoe_ac_mac);
  pppoe_session_id = 0;
  pppoe_state = PPPOE_STATE_OFF;
}

void pppoe_reset() {
  pppoe_enable = 0;
  pppoe_trace = 0;
  pppoe_timeout = 1;
  pppoe_retries = 3;
  pppoe_lcp_echo = 60;
  reset_record(pppoe_service_name);
  reset_record(pppoe_user);
  reset_record(pppoe_passwd);
  pppoe_state = PPPOE_STATE_OFF;
  std::memset(pppoe_ac_mac, 0xFF, sizeof pppoe_ac_mac);
  pppoe_session_id = 0;
  pppoe_got_pado = pppoe_got_pads = pppoe_pads_failed = pppoe_terminated = 0;
  prev_cfg_hook = nullptr;
  reset_record(echo_tags);
  echo_tags_len = 0;
}

}  // namespace kiwa

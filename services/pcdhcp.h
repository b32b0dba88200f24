// The DHCP client (RFC 2131, options of RFC 2132): a state machine whose
// states are handler functions, driven by a background daemon that turns
// replies and three timers into events; the start-up run that drives it
// until the address is bound; and around it the "DHCP." settings, the lease
// kept from one run to the next (the transient file or the application's
// hook), its reload at start-up and the release at shut-down.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/bounded.h"
#include "core/timer.h"

namespace kiwa {

struct _udp_Socket;

// The BOOTP/DHCP message as it stands on the wire: every multi-byte field
// big-endian, read and written with get_be* / put_be*.
struct dhcp_msg {
  uint8_t dh_op;           // 1 request, 2 reply
  uint8_t dh_htype;
  uint8_t dh_hlen;
  uint8_t dh_hops;
  uint8_t dh_xid[4];
  uint8_t dh_secs[2];
  uint8_t dh_flags[2];
  uint8_t dh_ciaddr[4];
  uint8_t dh_yiaddr[4];
  uint8_t dh_siaddr[4];
  uint8_t dh_giaddr[4];
  uint8_t dh_chaddr[16];
  uint8_t dh_sname[64];
  uint8_t dh_file[128];
  uint8_t dh_cookie[4];    // 99, 130, 83, 99
  uint8_t dh_options[308];
};
constexpr size_t DHCP_MSG_SIZE = 548;
static_assert(sizeof(dhcp_msg) == DHCP_MSG_SIZE);
static_assert(offsetof(dhcp_msg, dh_xid) == 4 && offsetof(dhcp_msg, dh_flags) == 10);
static_assert(offsetof(dhcp_msg, dh_ciaddr) == 12 && offsetof(dhcp_msg, dh_yiaddr) == 16);
static_assert(offsetof(dhcp_msg, dh_chaddr) == 28 && offsetof(dhcp_msg, dh_sname) == 44);
static_assert(offsetof(dhcp_msg, dh_file) == 108 && offsetof(dhcp_msg, dh_cookie) == 236);
constexpr size_t DHCP_OPTIONS_OFS = offsetof(dhcp_msg, dh_options);   // 240
// The shortest datagram taken for a reply of this client.
constexpr size_t DHCP_MIN_REPLY = 280;

constexpr uint16_t DHCP_SERVER_PORT = 67;
constexpr uint16_t DHCP_CLIENT_PORT = 68;

// Message types (option 53).
constexpr uint8_t DHCP_DISCOVER = 1;
constexpr uint8_t DHCP_OFFER = 2;
constexpr uint8_t DHCP_REQUEST = 3;
constexpr uint8_t DHCP_DECLINE = 4;
constexpr uint8_t DHCP_ACK = 5;
constexpr uint8_t DHCP_NAK = 6;
constexpr uint8_t DHCP_RELEASE = 7;

// The events a state handler is given.
enum dhcp_event : int {
  EVENT_OFFER = 1,
  EVENT_SEND_TIMEOUT = 2,
  EVENT_T1_TIMEOUT = 3,
  EVENT_T2_TIMEOUT = 4,
  EVENT_ACK = 5,
  EVENT_NAK = 6,
};
using dhcp_state_fn = void (*)(dhcp_event event);

// An absolute time of day (seconds) that never comes.
constexpr uint32_t DHCP_NEVER = 0xFFFFFFFFu;
// A lease time of all ones is the standard's infinity.
constexpr uint32_t DHCP_INFINITE_LEASE = 0xFFFFFFFFu;
// A REQUEST that draws neither ACK nor NAK is sent this many times, each
// waited for DHCP.TIMEOUT seconds, before the client starts over.
constexpr int DHCP_REQUEST_SENDS = 3;

// --- The client's state ------------------------------------------------------

extern dhcp_msg dhcp_out;               // the transmit message
extern dhcp_msg dhcp_in;                // the receive message
extern size_t dhcp_in_len;              // bytes of it that arrived
extern _udp_Socket* dhcp_sock;          // null while closed
extern dhcp_state_fn dhcp_state;
extern uint32_t dhcp_xid;
extern int dhcp_discover_count;         // DISCOVERs of the current start-up run
extern int dhcp_request_count;          // REQUESTs sent for the offer taken
extern ms_timeout dhcp_send_timer;      // retransmission; 0 when not armed
extern uint32_t dhcp_lease;             // seconds as received; 0 = none received
extern uint32_t dhcp_renewal;           // T1 interval
extern uint32_t dhcp_rebind;            // T2 interval
extern uint32_t dhcp_lease_end;         // times of day in seconds; DHCP_NEVER = never
extern uint32_t dhcp_t1_time;
extern uint32_t dhcp_t2_time;
extern uint32_t dhcp_server;            // host order
extern int dhcp_got_offer;
extern int dhcp_have_lease;             // a REQUESTING ACK bound the address in this run
extern uint32_t dhcp_saved_gateway;
extern uint32_t dhcp_saved_nameserver;
extern uint32_t dhcp_ip_at_renewal;
// The address offered, requested, and probed once acknowledged; it becomes
// my_ip_addr only when bound, so that until then the client sends from 0.
extern uint32_t dhcp_offered_ip;
extern int dhcp_probing;

// --- The "DHCP." settings ----------------------------------------------------

extern int dhcp_trace;                  // DHCP.TRACE
extern int dhcp_bcast;                  // DHCP.BCAST
extern int dhcp_timeout;                // DHCP.TIMEOUT, seconds
extern int dhcp_retries;                // DHCP.RETRIES, DISCOVERs per start-up run
extern int dhcp_arpcheck;               // DHCP.ARPCHECK
extern char dhcp_config_name[80];       // DHCP.CONFIG; empty: "$(TEMP)\K32DHCP.TMP"
extern const uint8_t* dhcp_req_list;    // DHCP.REQ_LIST (option 55 codes)
extern int dhcp_req_list_len;
extern const uint8_t* dhcp_userclass;   // DHCP.USERCLASS: items of a length byte and text
extern int dhcp_userclass_len;
// Option 77 carries at most this many bytes (its length is one byte).
constexpr int DHCP_USERCLASS_MAX = 255;

// The lease record exchanged with the application's lease hook (addresses
// in host order, times of day in seconds).
struct dhcp_saved_config {
  uint32_t my_ip;
  uint32_t netmask;
  uint32_t gateway;
  uint32_t nameserver;
  uint32_t server;
  uint32_t lease_end;
  uint32_t renew_time;
  uint32_t rebind_time;
  int32_t tcp_keepalive;
  uint8_t default_ttl;
  char hostname[81];
  char domain[81];
  char loghost[81];
};
// Mode 0 reads a saved lease into the record (0: none), 1 writes the record
// (above 0: saved), 2 erases the saved lease (record null).
using dhcp_config_hook_fn = int (*)(int mode, dhcp_saved_config* cfg);
enum : int { DHCP_HOOK_READ = 0, DHCP_HOOK_WRITE = 1, DHCP_HOOK_ERASE = 2 };

extern int dhcp_lease_saved;            // this run's lease went to the hook or the file
extern int dhcp_lease_in_force;         // a reloaded lease is in force

// --- The client --------------------------------------------------------------

int dhcp_configure();
void dhcp_daemon();
uint32_t get_dhcp_server();
const char* dhcp_state_name();
const char* dhcp_secs_str(uint32_t seconds);
_udp_Socket* dhcp_open_socket(int bcast);
uint8_t* dhcp_msg_header();
uint8_t* dhcp_put_client_id(uint8_t* p);
int dhcp_send_request(int renew);
int dhcp_send_release(uint8_t type, const char* text);
void dhcp_set_timers();
void dhcp_update_sockets();
// The options of a received message (the view holds what arrived).
int dhcp_parse_options(bounded_reader msg);
// Walks the options of a vendor area, each inside the view and inside the
// bytes its length claims; one that does not fit ends the walk. True when
// an end option ended it.
using dhcp_option_fn = void (*)(uint8_t code, bounded_reader data);
bool dhcp_walk_options(bounded_reader opts, dhcp_option_fn apply);
// A name a server gives, up to its first control byte; the length copied.
size_t name_copy(char* dst, size_t size, const uint8_t* src, size_t len);
void dhcp_get_overload(bounded_reader area);

void dhcp_init_state(dhcp_event event);
void dhcp_selecting_state(dhcp_event event);
void dhcp_requesting_state(dhcp_event event);
void dhcp_bound_state(dhcp_event event);
void dhcp_renewing_state(dhcp_event event);
void dhcp_rebinding_state(dhcp_event event);

// The time of day in seconds, as the lease times count it, and a time that
// many seconds after another, DHCP_NEVER when it lies past what 32 bits hold.
uint32_t dhcp_time_now();
uint32_t dhcp_time_after(uint32_t now, uint32_t seconds);
// Gives back the buffer of options collected from dh_file and dh_sname.
void dhcp_free_overload();
// Tracing of the client (DHCP.TRACE) through print_hook.
void dhcp_tracef(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// --- Settings and the lease kept from one run to the next ---------------------

void dhcp_cfg_init();
int dhcp_cfg_hook(const char* key, const char* value);
int dhcp_cfg_req_list(const char* value, int len);
int dhcp_cfg_userclass(const char* value, int len);
int dhcp_cfg_vendclass(const char* value, int len);
dhcp_config_hook_fn dhcp_set_config_hook(dhcp_config_hook_fn hook);
const char* dhcp_tmp_file_name();
int dhcp_resume();
void dhcp_release(int force);
void DHCP_exit();
// The lease bound in this run, to the hook or the transient file (1: saved).
int dhcp_save_lease();
// The saved lease is gone (hook mode 2 or the file deleted).
void dhcp_erase_lease();

int dhcp_tmp_my_ip(const char* value, int len);
int dhcp_tmp_netmask(const char* value, int len);
int dhcp_tmp_gateway(const char* value, int len);
int dhcp_tmp_nameserv(const char* value, int len);
int dhcp_tmp_server(const char* value, int len);
int dhcp_tmp_domain(const char* value, int len);
int dhcp_tmp_lease(const char* value, int len);
int dhcp_tmp_renew(const char* value, int len);
int dhcp_tmp_rebind(const char* value, int len);

// Back to the state at program start (the stack's reset).
void pcdhcp_reset();
void pcdhcp_cfg_reset();

}  // namespace kiwa

// Link framing: hides the driver class from the rest of the stack. Senders get
// a payload area from _eth_formatpacket and hand its length to _eth_send;
// receivers get the next frame's payload, type and broadcast flag from
// _eth_arrived and give it back with _eth_free.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/bounded.h"

namespace kiwa {

constexpr unsigned ETH_MAX_FRAME = 1522;   // the largest frame of any class

// Frame types (EtherTypes), host order; the frame interface passes them in
// network order (net16).
constexpr uint16_t ETYPE_IP4 = 0x0800;
constexpr uint16_t ETYPE_ARP = 0x0806;
constexpr uint16_t ETYPE_RARP = 0x8035;
constexpr uint16_t ETYPE_IP6 = 0x86DD;
constexpr uint16_t ETYPE_PPPOE_DISC = 0x8863;
constexpr uint16_t ETYPE_PPPOE_SESS = 0x8864;

extern int      _eth_opened;
extern uint8_t  _eth_own_mac[6];       // on ARCNET only the first byte (the station id)
extern uint8_t  _eth_driver_mac[6];    // the address found at open
extern uint8_t  _eth_broadcast_mac[6];
extern uint8_t  _eth_loop_addr[6];     // source of looped-back frames
extern uint8_t  _eth_hw_addr_len;
extern int      _eth_is_ndis3pkt;
extern int      _eth_is_swsvpkt;
extern uint8_t  _eth_tx_frame[ETH_MAX_FRAME];
extern uint16_t _eth_last_type;        // network order
extern void*    _eth_last_payload;
extern unsigned _eth_last_tx_len;
extern uint64_t _eth_last_tx_tsc;
extern unsigned _eth_last_rx_len;
// The bytes of the frame handed to the capture hook: 0 when its source gave
// no length.
extern unsigned _eth_capture_len;
extern uint64_t _eth_last_rx_tsc;
extern int      _ip_recursion;
extern int      link_mtu;              // the "MTU" key; replaced and capped at start-up

// Format a link header into mac_buf; returns the payload area.
using mac_format_func = void* (*)(void* mac_buf, const void* dest, uint16_t type);
// Apply the class's length limits and hand the frame to the driver.
using mac_xmit_func = int (*)(const void* buf, unsigned len);
struct mac_class_ops {
  uint16_t cls;
  mac_format_func format;
  mac_xmit_func xmit;
};
extern mac_format_func mac_format_fn;
extern mac_xmit_func   mac_xmit_fn;

using eth_frame_source_fn = uint8_t* (*)(uint16_t* type);
using eth_capture_fn      = int (*)(const uint8_t* frame);
using eth_frame_sink_fn   = int (*)(const void* frame, unsigned len);
extern eth_frame_source_fn _eth_frame_source_hook;
extern eth_capture_fn      _eth_capture_hook;
extern eth_frame_sink_fn   _eth_frame_sink_hook;

int   _eth_init();
void  _eth_release();
void* _eth_formatpacket(const void* dest, uint16_t type);
unsigned _eth_send(uint16_t len, const void* sock, const char* file, unsigned line);
void* _eth_arrived(uint16_t* type, int* broadcast);
void  _eth_free(const void* payload);
// Whether another call of _eth_arrived can find a frame now: 0 only when the
// driver's receive ring is empty (a frame source hook may always have one).
int   _eth_rx_waiting();
// The frame _eth_arrived handed out last, as the driver delivered it (not as
// its headers claim): its first byte (behind a route field that was moved
// over) and length, and its payload up to the frame's end. Frames from the
// source hook come without a length: the frame buffer's size. Every
// received field is read inside it.
struct eth_rx_frame {
  const uint8_t* frame;
  unsigned len;
  const uint8_t* payload;
  unsigned payload_len;
  uint32_t number;   // counts the frames handed out: tells one frame from the next
};
extern eth_rx_frame _eth_rx;
// The frame _eth_send handled last, from its first byte: as the driver took
// it (padding included), or as it went to the loopback device; length 0
// when it did not go.
struct eth_tx_frame {
  const uint8_t* frame;
  unsigned len;
  unsigned built;   // the bytes the frame was built with, sent or not
};
extern eth_tx_frame _eth_tx;
// The view a protocol handler gets of that frame's payload.
bounded_reader _eth_rx_payload();
// The network layer's loopback device, bound at start-up: whether a frame
// about to be sent goes to a loopback address (its network-order type and
// payload), and the device that turns the packet around in place (the bytes
// to loop back, or <= 0 for none). Unbound, every frame goes to the driver.
struct eth_loopback_ops {
  bool (*is_loopback)(uint16_t type, const uint8_t* payload);
  int (*device)(void* ip, size_t room);
};
extern const eth_loopback_ops* _eth_loopback;

// Puts a frame addressed to a loopback destination back into the receive
// ring, turned around by the loopback device: the frame length, or 0 with
// the failed check in *err.
unsigned send_loopback(const uint8_t* frame, unsigned len, bool is_ipv6, int* err);
int   _eth_get_hwtype(uint8_t* hwtype, uint8_t* hwlen);
// The longest frame, link header included, that the class's transmitter
// sends whole (a longer one would be cut).
unsigned _eth_max_frame_len();
int   _eth_set_addr(const uint8_t mac[6]);
// The group record: the IPv4 group address, then the 6-byte hardware address.
int   _eth_join_mcast_group(const void* group);
int   _eth_leave_mcast_group(const void* group);
void* _eth_mac_hdr(const void* payload);
void* _eth_mac_dst(const void* payload);
void* _eth_mac_src(const void* payload);
uint16_t _eth_mac_typ(const void* payload);

// The class formats and transmitters.
void* eth_mac_format(void* mac_buf, const void* dest, uint16_t type);
void* tok_mac_format(void* mac_buf, const void* dest, uint16_t type);
void* fddi_mac_format(void* mac_buf, const void* dest, uint16_t type);
void* arcnet_mac_format(void* mac_buf, const void* dest, uint16_t type);
void* null_mac_format(void* mac_buf, const void* dest, uint16_t type);
int   eth_mac_xmit(const void* buf, unsigned len);
int   tok_mac_xmit(const void* buf, unsigned len);
int   fddi_mac_xmit(const void* buf, unsigned len);
int   arcnet_mac_xmit(const void* buf, unsigned len);
int   null_mac_xmit(const void* buf, unsigned len);


// Numbers of the loopback checks reported in "** Error in loopback handler".
enum loopback_check : int {
  LOOP_NO_DRIVER = 1, LOOP_TOO_LONG = 2, LOOP_RING_FULL = 3, LOOP_APPEND_FAILED = 4,
};

// Back to the state at program start (the stack's reset): the driver
// and its memory are forgotten, not released.
void pcsed_reset();

}  // namespace kiwa

// User-buffer receive mode: a socket whose data upcall is sock_recv_daemon
// receives into an area of the application's. The socket's own receive
// buffer then holds only the mode header; a UDP socket keeps each datagram
// with its sender in a fixed slot of the area, a TCP socket its stream.
#pragma once
#include <cstdint>

#include <tcp.h>

namespace kiwa {

constexpr uint32_t RECV_MODE_MAGIC = 0xF7E3D2B1;   // header, and a slot holding a datagram
constexpr uint32_t RECV_SLOT_FREE = 0xE6D2C1AF;
constexpr unsigned RECV_SLOT_DATA = 1514;

// At the start of the socket's receive buffer while it is in this mode.
struct __attribute__((packed)) recv_header {
  uint32_t magic;
  uint8_t* area;
  uint16_t slots;      // area size / sizeof(recv_slot), also counted for TCP
  uint16_t pad;
  uint32_t size;       // bytes of the area
};

struct __attribute__((packed)) recv_slot {
  uint32_t magic;      // RECV_SLOT_FREE, or RECV_MODE_MAGIC while it holds a datagram
  uint32_t src_ip4;    // network order
  uint32_t sequence;   // arrival number, shared by every socket in this mode
  uint8_t  src_ip6[16];
  uint16_t src_port;   // network order
  int16_t  length;     // data bytes; -1 for an empty datagram
  uint8_t  data[RECV_SLOT_DATA];
  uint8_t  pad[2];
};
static_assert(sizeof(recv_slot) == 1548);

// The next arrival number.
extern uint32_t recv_sequence;

// The data upcall of this mode, called by the UDP and TCP input.
int sock_recv_daemon(sock_header* s, const uint8_t* data, int len, const void* src,
                     const void* udp_hdr);

// Back to the state at program start (the stack's reset).
void pcrecv_reset();

}  // namespace kiwa

// Socket buffers: what each kind of native socket holds and has room for,
// user receive buffers, peeking, error and state texts, and the checks of a
// TCP record's guard words.
#pragma once
#include <cstdint>

#include <tcp.h>

namespace kiwa {

// The BSD layer's raw receive records begin like a socket record: the chain
// link, then the EtherType (network order) where proto_kind sits.
constexpr unsigned RAW_IP4_DATA = 66600;
constexpr unsigned RAW_IP6_DATA = 1460;
struct raw_ip4_record {
  raw_ip4_record* next;
  uint16_t kind;          // PROTO_KIND_RAW_IP4 while allocated
  uint16_t pad;
  uint32_t in_use;        // 1 while it holds a datagram not yet read
  uint32_t sequence;      // arrival number; the oldest is read first
  uint8_t  ip[20];
  uint8_t  data[RAW_IP4_DATA];
};
struct raw_ip6_record {
  raw_ip6_record* next;
  uint16_t kind;          // PROTO_KIND_RAW_IP6 while allocated
  uint16_t pad;
  uint32_t in_use;
  uint32_t sequence;
  uint8_t  ip[40];
  uint8_t  data[RAW_IP6_DATA];
};
constexpr uint32_t RAW_IP4_RECORD_ROOM = 20 + RAW_IP4_DATA;
constexpr uint32_t RAW_IP6_RECORD_ROOM = 40 + RAW_IP6_DATA;

raw_ip4_record* raw_ip4_oldest(raw_ip4_record* chain);
raw_ip6_record* raw_ip6_oldest(raw_ip6_record* chain);

// A socket's error text. It points at a fixed text, translated: always, or
// only while the socket has none yet; or it is a copy in the socket's own
// buffer, the translated text followed by an address when one is given.
void sock_set_error(sock_header* s, const char* text);
void sock_set_error_once(sock_header* s, const char* text);
void sock_copy_error(sock_header* s, const char* text);
void sock_copy_error_ip(sock_header* s, const char* text, uint32_t ip);

// The built-in receive capacities.
constexpr int UDP_RX_BUF_MAX = 1520;
constexpr int TCP_RX_BUF_MAX = 2048;

// The guard words of a TCP record and of its heap buffers; damage ends the
// program. Called after each received segment and by every write.
void tcp_check_buffers(const _tcp_Socket* s);

}  // namespace kiwa

// Layer split lists: for the frame being received and the frame last sent,
// which layers it holds, where each starts and how many of its bytes are
// really in the frame. The rows point into the frame buffer and are valid
// until the next frame is split into the same list.
#pragma once
#include <cstdint>

namespace kiwa {

enum split_type : int {
  SPLIT_TOKEN = 1,
  SPLIT_FDDI = 2,
  SPLIT_ETHER = 3,
  SPLIT_ARCNET = 4,
  SPLIT_ARP = 5,
  SPLIT_RARP = 6,
  SPLIT_PPPOE_DISC = 7,
  SPLIT_PPPOE_SESS = 8,
  SPLIT_LCP = 9,
  SPLIT_IPCP = 10,
  SPLIT_LLC = 11,
  SPLIT_IP4 = 12,
  SPLIT_IP4_OPT = 13,
  SPLIT_IP4_FRAG = 14,
  SPLIT_ICMP = 15,
  SPLIT_IGMP = 16,
  SPLIT_UDP = 17,
  SPLIT_UDP_DATA = 18,
  SPLIT_TCP = 19,
  SPLIT_TCP_OPT = 20,
  SPLIT_TCP_DATA = 21,
  SPLIT_IP6 = 22,
  SPLIT_IP6_HOP = 23,
  SPLIT_IP6_IP6 = 24,
  SPLIT_IP6_ROUTE = 25,
  SPLIT_IP6_FRAG = 26,
  SPLIT_IP6_ESP = 27,
  SPLIT_IP6_AUTH = 28,
  SPLIT_ICMP6 = 29,
  SPLIT_IP6_DEST = 30,
  SPLIT_IP6_NONE = 31,
  SPLIT_IP6_UNSUPP = 32,
};

struct split_entry {
  int type;               // a split_type
  const uint8_t* data;    // first byte of the layer; null ends the list
  int length;             // bytes of the layer present in the frame (used unsigned)
};

constexpr int MAX_SPLITS = 10;
constexpr uint32_t MARKER = 0xDEAFABBA;

extern split_entry split_list_in[MAX_SPLITS];
extern split_entry split_list_out[MAX_SPLITS];

// How the open link's frames begin: the code of the link row, the length of
// the link header and where its type word lies; a serial link's frames
// begin with the IP header. The link layer sets it when it opens (Ethernet
// until then).
struct split_link_layout {
  int code;
  unsigned header;
  unsigned type_at;
  bool serial;
};
void _split_set_link(const split_link_layout& layout);

// Split a frame (link header first) of frame_len bytes into the list. Every
// row lies inside those bytes, whatever the headers claim.
split_entry* _split_frame_in(const uint8_t* frame, unsigned frame_len);
split_entry* _split_frame_out(const uint8_t* frame, unsigned frame_len);

// The lists after their end marker was checked (a damaged marker is fatal).
split_entry* _split_in_list();
split_entry* _split_out_list();

// First row of a layer code, or null.
const split_entry* _split_find_in(int type);
const split_entry* _split_find_out(int type);

// The list to the socket debug log, a line per layer with its name and
// length; for applications, the stack itself never calls them.
void _split_dump_in();
void _split_dump_out();

// Printable name of a layer code ("?4" for the unnamed ARCNET code).
const char* split_type_name(int type);

// Back to the state at program start (the stack's reset).
void split_reset();

}  // namespace kiwa

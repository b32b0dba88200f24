// The real-mode receiver the packet driver far-calls twice per frame, and the
// record it shares with the protected-mode side: pkt_info, a 36-byte head and
// a ring of 40 slots of 1548 bytes in DOS memory.
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/pcqueue.h"
#include "platform/dpmi.h"

namespace kiwa {

constexpr unsigned RX_SLOTS      = 40;
constexpr unsigned RX_SLOT_SIZE  = 1548;
constexpr unsigned RX_FRAME_ROOM = 1520;   // frame bytes one slot holds
constexpr unsigned RX_MAX_LEN    = 1514;   // longest frame delivered, but see pkt_rx_limit

constexpr unsigned ASMPKT_SIZE       = 240;
constexpr unsigned ASMPKT_ENTRY      = 12;     // PktReceiver, the address given to access_type
constexpr unsigned ASMPKT_TSC_CALL   = 0x56;   // the 3-byte call of the time-stamp routine
constexpr unsigned ASMPKT_W_INFO_OFS = 0;      // far pointer to pkt_info: offset ...
constexpr unsigned ASMPKT_W_INFO_SEG = 2;      // ... and segment
constexpr unsigned ASMPKT_W_PENDING  = 4;      // next in-index between the two upcalls
constexpr unsigned ASMPKT_W_TSC_OFS  = 6;
constexpr unsigned ASMPKT_W_INFO_LEN = 8;
constexpr unsigned ASMPKT_W_RESERVED = 10;

// One receive slot.
struct __attribute__((packed)) pkt_rx_header {
  uint64_t tstamp_put;   // time-stamp counter at the first upcall
  uint64_t tstamp_get;   // when the slot was taken out (protected-mode copy only)
  uint16_t handle;       // BX of the upcall
  uint16_t len1;         // CX of the first upcall
  uint16_t len2;         // CX of the second upcall
  uint16_t zero;
};
static_assert(sizeof(pkt_rx_header) == 24);
static_assert(offsetof(pkt_rx_header, tstamp_get) == 8);
static_assert(offsetof(pkt_rx_header, handle) == 16);
static_assert(offsetof(pkt_rx_header, len1) == 18);
static_assert(offsetof(pkt_rx_header, len2) == 20);

struct __attribute__((packed)) pkt_rx_element {
  pkt_rx_header hdr;
  uint8_t  rx_buf[RX_FRAME_ROOM];
  uint32_t marker;       // 0xDEAFBABE, written at open, never by the receiver
};
static_assert(sizeof(pkt_rx_element) == RX_SLOT_SIZE);
static_assert(offsetof(pkt_rx_element, rx_buf) == 24);
static_assert(offsetof(pkt_rx_element, marker) == 1544);

// The head of pkt_info; the protected-mode side keeps a copy at _pkt_inf.
struct __attribute__((packed)) pkt_info_head {
  uint16_t dos_sel;        // selector of the DOS block
  uint16_t rm_seg;         // real-mode segment of the DOS block
  uint16_t reserved;
  uint16_t data_sel;       // selector of the first megabyte
  uint16_t use_near_ptr;   // frames are built in the transmit area
  uint16_t handle;         // from access_type
  uint16_t is_serial;
  uint16_t link_hdr_len;
  uint16_t type_offset;
  pkt_ringbuf ring;
};
static_assert(sizeof(pkt_info_head) == 36);
static_assert(offsetof(pkt_info_head, handle) == 10);
static_assert(offsetof(pkt_info_head, is_serial) == 12);
static_assert(offsetof(pkt_info_head, link_hdr_len) == 14);
static_assert(offsetof(pkt_info_head, type_offset) == 16);
static_assert(offsetof(pkt_info_head, ring) == PKTQ_FAR_HEADER_OFS);

struct __attribute__((packed)) pkt_info {
  pkt_info_head head;
  pkt_rx_element slots[RX_SLOTS];
};
static_assert(sizeof(pkt_info) == 61956);
static_assert(offsetof(pkt_info, slots) == PKTQ_FAR_FIRST_SLOT);

// What pkt_poll_recv hands out: the slot header and the frame, in one static
// buffer valid until the next frame is taken.
struct __attribute__((packed)) pkt_rx_copy {
  pkt_rx_header hdr;
  uint8_t frame[RX_FRAME_ROOM];
};
static_assert(offsetof(pkt_rx_copy, frame) == 24);

// The receiver image as copied to offset 0 of the DOS block.
extern uint8_t* const asmpkt_image;   // ASMPKT_SIZE bytes

// Prepare the image for the block at `segment` and copy it there; 0 when the
// image fails its checks (a development error).
int asmpkt_install(uint16_t segment);
// The receiver itself; ctx carries the segment it was installed at.
void PktReceiver(emu::dpmi_regs& regs, void* ctx);

pkt_rx_copy* pkt_poll_recv();
// Whether the ring holds a frame, read without closing interrupts: the
// receiver only moves the in-index on, so a frame it adds meanwhile is seen
// at the next look.
int      pkt_rx_waiting();
int      pkt_append_recv(const void* frame, int len);
int      pkt_rx_queued();
uint32_t pkt_rx_dropped();
int      pkt_buffers_used();
uint32_t pkt_dropped();
uint32_t pkt_free_pkt(const void* frame);
int      pkt_rx_flush();
void     pkt_dump_dos_area();
int      pkt_test_upcall();
// Longest frame delivered on the driver's class: Token Ring and FDDI frames
// carry an 802.2 header and may use the whole slot.
unsigned pkt_rx_limit();

extern pkt_rx_copy pkt_rx_buf;

// Back to the state at program start (the stack's reset): the driver
// and its memory are forgotten, not released.
void asmpkt_reset();

}  // namespace kiwa

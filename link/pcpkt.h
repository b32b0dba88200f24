// The stack's only door to the network interface: a DOS packet driver found
// by its "PKT DRVR" signature, one handle on it for every packet type, and the
// DOS block that holds the real-mode receiver, the receive ring and the
// transmit area.
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/asmpkt.h"
#include "platform/dpmi.h"
#include "platform/memory.h"

namespace kiwa {

enum pdclass : uint16_t {
  PDCLASS_ETHER = 1,
  PDCLASS_TOKEN = 3,
  PDCLASS_SLIP = 6,
  PDCLASS_ARCNET = 8,
  PDCLASS_AX25 = 9,
  PDCLASS_FDDI = 12,
  PDCLASS_TOKEN_ALT = 17,
  PDCLASS_PPP = 18,
};

// The packet-driver interface's error codes.
enum pkt_error : int {
  BAD_HANDLE = 1, NO_CLASS = 2, NO_TYPE = 3, NO_NUMBER = 4, BAD_TYPE = 5,
  NO_MULTICAST = 6, CANT_TERMINATE = 7, BAD_MODE = 8, NO_SPACE = 9,
  TYPE_INUSE = 10, BAD_COMMAND = 11, CANT_SEND = 12, CANT_SET = 13,
  BAD_ADDRESS = 14, CANT_RESET = 15, BAD_IOCB = 16,
};

// Receive modes of set_rcv_mode.
enum pkt_rx_mode : int {
  RXMODE_OFF = 1, RXMODE_DIRECT = 2, RXMODE_BROADCAST = 3, RXMODE_MULTICAST1 = 4,
  RXMODE_MULTICAST2 = 5, RXMODE_PROMISCOUS = 6,
};

// The DOS block: receiver image, pkt_info, scratch and transmit area.
constexpr unsigned PKT_BLOCK_PARAS   = 3987;
constexpr unsigned PKT_BLOCK_SIZE    = PKT_BLOCK_PARAS * 16;
constexpr unsigned PKT_INFO_OFS      = ASMPKT_SIZE;
constexpr unsigned PKT_SCRATCH_OFS   = 0xF2F4;
constexpr unsigned PKT_SCRATCH_SIZE  = 64;
constexpr unsigned PKT_TX_OFS        = 0xF334;
constexpr unsigned PKT_TX_SIZE       = 1532;
constexpr unsigned PKT_BLOCK_ZEROED  = 63784;
static_assert(PKT_BLOCK_SIZE == 63792);
static_assert(PKT_INFO_OFS + sizeof(pkt_info) == PKT_SCRATCH_OFS);
static_assert(PKT_SCRATCH_OFS + PKT_SCRATCH_SIZE == PKT_TX_OFS);
static_assert(PKT_TX_OFS + PKT_TX_SIZE == PKT_BLOCK_SIZE);

constexpr unsigned PKT_MCAST_MAX = 64;   // bytes of multicast list the scratch area takes

struct __attribute__((packed)) pkt_params {
  uint8_t  major_rev;
  uint8_t  minor_rev;
  uint8_t  length;
  uint8_t  addr_len;
  uint16_t mtu;
  uint16_t multicast_avail;
  uint16_t rcv_bufs;
  uint16_t xmt_bufs;
  uint16_t int_num;
};
static_assert(sizeof(pkt_params) == 14);
static_assert(offsetof(pkt_params, mtu) == 4);
static_assert(offsetof(pkt_params, int_num) == 12);

struct __attribute__((packed)) pkt_drv_stats {
  uint32_t in_packets;
  uint32_t out_packets;
  uint32_t in_bytes;
  uint32_t out_bytes;
  uint32_t in_errors;
  uint32_t out_errors;
  uint32_t lost;
};
static_assert(sizeof(pkt_drv_stats) == 28);

struct __attribute__((packed)) pkt_tx_desc {
  uint32_t tx_buf;     // linear address of pkt_tx_area
  uint16_t tx_len;
  uint8_t  status;     // bit 0: the frame has gone out
  uint8_t  zero;
  uint32_t reserved;
  uint8_t  pad[12];
};
static_assert(sizeof(pkt_tx_desc) == 24);
static_assert(offsetof(pkt_tx_desc, status) == 6);

constexpr unsigned PKT_VJSTATS_SIZE = 58;
constexpr unsigned PKT_VJSLOT_SIZE = 123;

// Driver state.
extern pkt_info_head* _pkt_inf;
extern int32_t   rm_base;             // 0 before open, -1 after release
extern uint16_t  pkt_int_vector;
extern uint16_t  _pktdevclass;
extern uint8_t   _pkt_func_level;
extern uint16_t  pkt_drvr_version;
extern char      _pkt_drvr_name[20];
extern int       _pkt_is_serial;
extern uint16_t  _pkt_link_hdr_len;
extern uint16_t  pkt_type_offset;
extern int       _pkt_last_error;
extern int       _pkt_rxmode_cfg;
extern int       _pkt_rxmode0;
extern int       _pkt_current_rx_mode;
extern struct pkt_params pkt_params;  // the record of get_parameters
extern int       pkt_params_valid;
extern pkt_drv_stats pkt_stats_base;
extern uint16_t  pkt_vj_segment;
using pm_driver_fn = int (*)(emu::dpmi_regs* regs);
extern pm_driver_fn pm_driver_entry;

// Settings of the "PKT." keys.
extern uint16_t pkt_cfg_vector;
extern uint8_t  pkt_txretries;
extern int      pkt_txwait;
extern int      pkt_rxbufs;
extern int      pkt_near_ptr;
extern int      pkt_do_reset;
extern int      pkt_async_tx;
extern int      pkt_async_timeout;   // ms; -1 waits without limit

int  pkt_init(uint8_t mac[6]);
int  pkt_release();
int  pkt_api_entry(emu::dpmi_regs* regs, unsigned line);
int  pkt_send(const void* frame, int len);
uint8_t* pkt_tx_buf();
int  pkt_get_addr(uint8_t mac[6]);
int  pkt_set_addr(const uint8_t mac[6]);
int  pkt_get_rcv_mode();
int  pkt_set_rcv_mode(int mode);
int  pkt_get_multicast_list(uint8_t* list, int* len);
int  pkt_set_multicast_list(const uint8_t* list, int len);
int  pkt_get_stats(pkt_drv_stats* since_open, pkt_drv_stats* since_boot);
int  pkt_get_params(struct pkt_params* p);
int  pkt_get_vjstats(uint8_t rec[PKT_VJSTATS_SIZE]);
int  pkt_get_vjslot(uint8_t rec[PKT_VJSLOT_SIZE], uint16_t offset);
int  pkt_reset_handle(uint16_t handle);
int  pkt_release_handle(uint16_t handle);
const char* pkt_strerror(int code);
int  pkt_get_mtu();
int  pkt_get_api_ver(uint32_t* ver);
int  pkt_get_drvr_ver(uint32_t* ver);
int  pkt_get_vector();
int  pkt_cfg_txmode(const char* value, int len);
int  pkt_find_vector(int first, int count);
int  pm_driver_probe(const void* card_table);
int  pm_driver_init(int card, uint8_t mac[6]);
const char* pm_driver_name(int card);

// The linear address of a place in the DOS block (0 when there is none).
uint32_t pkt_block_linear(unsigned offset);
// The same place in the host's memory, while there is a block. The open
// allocated the block in DOS memory, so the ring and the transmit area,
// which every frame in and out reaches several times, are reached through
// this one pointer instead of a checked access each.
inline uint8_t* pkt_block_mem(unsigned offset) {
  uint8_t* mem = emu::detail::conv_bytes;
  if (!mem) mem = emu::conv_base();   // the first access to memory starts the machine
  return mem + uint32_t(rm_base) + offset;
}

// Back to the state at program start (the stack's reset): the driver
// and its memory are forgotten, not released.
void pcpkt_reset();

}  // namespace kiwa

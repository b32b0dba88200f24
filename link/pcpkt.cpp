/*
 * Opens, uses and closes a packet driver through a software interrupt, sharing one DOS memory
 * block with it. pkt_init finds the vector, fills the block, installs the receiver and obtains a
 * handle; pkt_release undoes this. In between, requests are built as a cleared register block and
 * go through pkt_api_entry, which reports the outcome in its result and in _pkt_last_error.
 * Outgoing frames pass through the block's transmit area, and addresses, multicast lists and
 * asynchronous descriptors through its single scratch area. What the driver reports at open
 * (class, function level, parameters) stays in globals that decide which later requests are made
 * at all.
 */
#include "link/pcpkt.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/copy.h"
#include "core/fortify.h"
#include "core/misc.h"
#include "diag/pcdbug.h"
#include "diag/pcstat.h"
#include "core/pcconfig.h"
#include "core/profile.h"
#include "core/strings.h"
#include "core/timer.h"
#include "link/pcqueue.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/memory.h"

namespace kiwa {

// Protected-mode copy of the block's head, null while no driver is open; many functions here use
// that null as their test for an open driver.
pkt_info_head* _pkt_inf;
// Linear address of the DOS block, its segment times 16. It is 0 before the first open and -1
// after a release, so a valid base is greater than 0.
int32_t   rm_base;
uint16_t  pkt_int_vector;
uint16_t  _pktdevclass = PDCLASS_ETHER;
uint8_t   _pkt_func_level = 1;
uint16_t  pkt_drvr_version;
char      _pkt_drvr_name[20] = "unknown";
int       _pkt_is_serial;
uint16_t  _pkt_link_hdr_len = 14;
uint16_t  pkt_type_offset = 12;
// Cleared at the start of every pkt_api_entry call, so it describes the latest request and must be
// read before the next one.
int       _pkt_last_error;
int       _pkt_rxmode_cfg = -1;
// Receive mode found at open, or -1 while unknown; setup_rx_mode compares the configured mode with
// it.
int       _pkt_rxmode0 = -1;
int       _pkt_current_rx_mode = RXMODE_BROADCAST;
struct pkt_params pkt_params;
int       pkt_params_valid;
// Driver counters as they stood at open. pkt_get_stats subtracts them to give the figures since
// then; they stay zero if the driver could not supply any.
pkt_drv_stats pkt_stats_base;
// Segment remembered by pkt_get_vjstats; pkt_get_vjslot needs it to turn an offset into an address
// and refuses to work while it is 0.
uint16_t  pkt_vj_segment;
pm_driver_fn pm_driver_entry;

uint16_t pkt_cfg_vector;
// Repeats allowed after the first failed send: with 2, a frame is offered to the driver three
// times at most.
uint8_t  pkt_txretries = 2;
int      pkt_txwait;
int      pkt_rxbufs = RX_SLOTS;
int      pkt_near_ptr;
int      pkt_do_reset;
int      pkt_async_tx;
// Limit on the wait for an asynchronous send to complete; a negative value means waiting without
// limit.
int      pkt_async_timeout = -1;

namespace {

constexpr int AH_DRIVER_INFO = 0x01, AH_ACCESS_TYPE = 0x02, AH_RELEASE_TYPE = 0x03,
              AH_SEND_PKT = 0x04, AH_GET_ADDRESS = 0x06, AH_RESET = 0x07,
              AH_GET_PARAMS = 0x0A, AH_AS_SEND_PKT = 0x0C, AH_SET_RCV_MODE = 0x14,
              AH_GET_RCV_MODE = 0x15, AH_SET_MULTICAST = 0x16, AH_GET_MULTICAST = 0x17,
              AH_GET_STATS = 0x18, AH_SET_ADDRESS = 0x19;

// The vector is read as a word: a value such as 0x100 must fall outside the
// accepted range rather than be clipped into it.
const config_table_entry pkt_cfg_table[] = {
    {"PKT.VECTOR", ARG_ATOX_W, &pkt_cfg_vector},
    {"PKT.TXRETRIES", ARG_ATOB, &pkt_txretries},
    {"PKT.TXWAIT", ARG_ATOI, &pkt_txwait},
    {"PKT.RXMODE", ARG_ATOI, &_pkt_rxmode_cfg},
    {"PKT.TXMODE", ARG_FUNC, cfg_handler(pkt_cfg_txmode)},
    {"PKT.RXBUFS", ARG_ATOI, &pkt_rxbufs},
    {"PKT.NEAR_PTR", ARG_ATOI, &pkt_near_ptr},
    {"PKT.RESET", ARG_ATOI, &pkt_do_reset},
    {nullptr, 0, nullptr},
};

struct card_name { int id; const char* name; };
const card_name pm_cards[] = {
    {1, "3c501"}, {2, "3c503"}, {3, "3c505"}, {4, "3c507"}, {5, "3c5x9"},
    {6, "3c59x"}, {7, "NE2000"}, {8, "EthExp"}, {9, "RTL8139"},
};

// Link header length and the offset of the type field within it. For Token Ring the 22-byte header
// ends in a two-byte type, hence offset 20; the serial classes have no link header, so both are 0.
struct class_row { uint16_t cls; uint16_t hdr_len; uint16_t type_ofs; bool serial; };
const class_row class_table[] = {
    {PDCLASS_ETHER, 14, 12, false},  {PDCLASS_TOKEN, 22, 20, false},
    {PDCLASS_TOKEN_ALT, 22, 20, false}, {PDCLASS_SLIP, 0, 0, true},
    {PDCLASS_AX25, 0, 0, true},      {PDCLASS_PPP, 0, 0, true},
    {PDCLASS_ARCNET, 6, 2, false},   {PDCLASS_FDDI, 21, 19, false},
};

const class_row* find_class(uint16_t cls) {
  for (const auto& row : class_table)
    if (row.cls == cls) return &row;
  return nullptr;
}

// Indexed directly by the driver's error code, so the order is fixed: code 1 is the invalid handle
// and code 16 the last entry. Slot 0 only keeps the numbering and is not handed out by
// pkt_strerror.
const char* const error_texts[] = {
    nullptr,
    "Invalid handle number",
    "No interfaces of specified class found",
    "No interfaces of specified type found",
    "No interfaces of specified number found",
    "Bad packet type specified",
    "This interface does not support multicast",
    "This packet driver cannot terminate",
    "An invalid receiver mode was specified",
    "Operation failed because of insufficient space",
    "Type previously accessed, and not released",
    "The command was out of range, or not implemented",
    "Cannot send packet (hardware error)",
    "Cannot change hardware address",
    "Hardware address has bad length/format",
    "Could not reset interface",
    "Extended driver needed",
};

uint16_t block_segment() { return _pkt_inf ? _pkt_inf->rm_seg : 0; }
// Both tests are needed: rm_base is 0 before an open and -1 after a release, and the head exists
// before its DOS memory has been obtained.
bool have_block() { return _pkt_inf && rm_base > 0; }

void clear_regs(emu::dpmi_regs& r) { std::memset(&r, 0, sizeof r); }

// A cleared register block for driver function `ah` on a handle.
emu::dpmi_regs driver_regs(uint8_t ah, uint16_t bx = 0, uint16_t cx = 0) {
  emu::dpmi_regs r;
  clear_regs(r);
  r.h.ah = ah;
  r.x.bx = bx;
  r.x.cx = cx;
  return r;
}

// ES:DI at the scratch area of the DOS block.
void at_scratch(emu::dpmi_regs& r) {
  r.x.es = _pkt_inf ? _pkt_inf->rm_seg : 0;
  r.x.di = PKT_SCRATCH_OFS;
}

// Records the error and returns 0, so that a caller can fail in a single return statement without
// having called the driver.
int refuse(int error) {
  _pkt_last_error = error;
  return 0;
}

// Copy out of driver memory that the driver named by segment:offset; a
// pointer that runs past the first megabyte is refused, not followed.
bool copy_from_driver(uint16_t seg, uint16_t off, void* dst, size_t len) {
  // The highest real-mode address, FFFF:FFFF, is about 1.06 million, so adding the short lengths
  // used here cannot wrap 32 bits and the comparison below holds.
  uint32_t lin = emu::linear(seg, off);
  if (lin + len > emu::conv_mem_size) return false;
  emu::dosmemget(lin, len, dst);
  return true;
}

// Prints the text for _pkt_last_error, so it has to run before another driver request clears that
// value.
void report(const char* prefix) {
  con_puts(prefix);
  con_putsnl(pkt_strerror(_pkt_last_error));
}

bool no_head(const char* file, unsigned line) {
  if (_pkt_inf) return false;
  std::fprintf(stderr, "%s (%u): _pkt_inf == NULL\n", file, line);
  return true;
}

// The driver's own multicast flag counts only once its parameters were read; without them the
// function level and the line type decide alone.
bool multicast_refused() {
  if (_pkt_func_level < 2 || _pkt_is_serial || (pkt_params_valid && pkt_params.multicast_avail == 0)) {
    _pkt_last_error = NO_MULTICAST;
    return true;
  }
  return false;
}

void read_pkt_config() {
  pkt_int_vector = 0;
  // A reader hook can supply settings without a file, so the read is skipped only when neither
  // source exists. The vector is then 0, which makes pkt_init search for a driver.
  if (no_config_file && !cfg_reader_hook) return;
  // The configuration reader works on a global table and hook. Both are saved, replaced for this
  // one read and put back, so that a read in progress elsewhere continues with its own.
  const config_table_entry* saved_table = cfg_table;
  config_hook saved_hook = cfg_hook;
  cfg_table = pkt_cfg_table;
  cfg_hook = nullptr;
  int rc = cfg_read_file(nullptr);
  cfg_table = saved_table;
  cfg_hook = saved_hook;
  // The vector is taken only from a read that succeeded and only within 0x20 to 0xFF; anything
  // else becomes 0 and leads to the search.
  pkt_int_vector = (rc > 0 && pkt_cfg_vector >= 0x20 && pkt_cfg_vector <= 0xFF) ? pkt_cfg_vector : 0;
}

// Obtains the head first, then the DOS block it describes. The two can fail separately, and then
// _pkt_inf may be set while rm_base still names no block.
int alloc_block() {
  _pkt_inf = static_cast<pkt_info_head*>(KIWA_CALLOC(1, sizeof(pkt_info_head)));
  if (!_pkt_inf) return 0;
  int sel = 0;
  int seg = emu::dpmi_allocate_dos_memory(PKT_BLOCK_PARAS, &sel);
  if (seg < 0) return 0;
  _pkt_inf->dos_sel = uint16_t(sel);
  _pkt_inf->rm_seg = uint16_t(seg);
  rm_base = int32_t(seg) * 16;
  // Clearing comes before pktq_far_init, which sets up the ring inside this block; the other way
  // round the clearing could wipe what it wrote.
  emu::dosmemset(uint32_t(rm_base), 0, PKT_BLOCK_ZEROED);
  pktq_far_init(RX_SLOT_SIZE, RX_SLOTS, uint32_t(rm_base) + PKT_INFO_OFS);
  // The ring set up above lives in DOS memory; this sets the slot count in the protected-mode
  // copy.
  _pkt_inf->ring.slot_count = RX_SLOTS;
  _pkt_inf->data_sel = emu::first_mb_selector;
  return 1;
}

void setup_near_ptr() {
  // Nothing in this system enables near pointers at start-up, so the
  // transmit area is never used in place unless a program sets the flag.
  bool near_on = false;
  if (pkt_near_ptr && near_on) {
    _pkt_inf->use_near_ptr = 1;
    if (debug_level > 0) (*print_hook)("Near-pointers enabled\n");
  } else if (pkt_near_ptr) {
    if (debug_level > 0) (*print_hook)("Near-pointers not enabled\n");
  } else if (near_on) {
    if (debug_level > 0) (*print_hook)("Near-pointers on, but \"PKT.NEAR_PTR = 0\"\n");
  }
  std::fflush(stdout);
}

// driver_info; false when the class is one the stack cannot frame.
bool driver_info() {
  emu::dpmi_regs r;
  clear_regs(r);
  // AH selects the function and AL is 0xFF, giving AX = 0x01FF.
  r.x.ax = uint16_t(AH_DRIVER_INFO << 8 | 0xFF);
  if (!pkt_api_entry(&r, __LINE__)) {
    if (debug_level >= 0) (*print_hook)("Warning: old-type PKTDRVR\n");
    // A driver that rejects the request is still accepted and treated as Ethernet: 14 header bytes
    // with the type at 12. The error left by pkt_api_entry is cleared because the open goes on.
    _pktdevclass = PDCLASS_ETHER;
    _pkt_link_hdr_len = 14;
    pkt_type_offset = 12;
    _pkt_last_error = 0;
    return true;
  }
  _pkt_func_level = r.h.al;
  pkt_drvr_version = r.x.bx;
  _pktdevclass = r.h.ch;
  bool ok = true;
  if (const class_row* row = find_class(_pktdevclass)) {
    _pkt_link_hdr_len = row->hdr_len;
    pkt_type_offset = row->type_ofs;
  } else {
    con_puts("PKT-ERROR: Unsupported driver class ");
    con_puthex(uint8_t(_pktdevclass));
    con_putsnl("h");
    _pkt_last_error = NO_CLASS;
    ok = false;
  }
  char name[20] = {};
  // Twenty bytes are taken whatever the name's length, so the terminator below is forced. If the
  // pointer is refused, the earlier name stays.
  if (copy_from_driver(r.x.ds, r.x.si, name, sizeof name)) std::memcpy(_pkt_drvr_name, name, 20);
  _pkt_drvr_name[19] = '\0';
  // This driver gets a pause of 1 ms between failed sends, but a wait set in the configuration is
  // kept.
  if (std::strcmp(_pkt_drvr_name, "NDIS3PKT") == 0 && pkt_txwait == 0) pkt_txwait = 1;
  return ok;
}

bool access_type() {
  // Any interface type (BX), the first interface (DL), every packet type
  // (a type of length 0 in CX).
  emu::dpmi_regs r = driver_regs(AH_ACCESS_TYPE, 0xFFFF, 0);
  r.h.al = uint8_t(_pktdevclass);
  r.h.dl = 0;
  // ES:DI names the receiver's entry in the DOS block. The driver may call it as soon as this
  // request succeeds, so the image must already be installed and bound.
  r.x.es = block_segment();
  r.x.di = ASMPKT_ENTRY;
  if (!pkt_api_entry(&r, __LINE__)) {
    report("Error allocating handle: ");
    return false;
  }
  _pkt_inf->handle = r.x.ax;
  return true;
}

void read_params_and_baseline() {
  std::memset(&pkt_params, 0, sizeof pkt_params);
  // Cleared first, since pkt_get_params sets it only after a complete copy; a driver below level 5
  // leaves it 0 and the MTU unknown.
  pkt_params_valid = 0;
  if (_pkt_func_level >= 5 && _pkt_func_level != 255) {
    if (!pkt_get_params(&pkt_params) && debug_level > 0)
      (*print_hook)("Failed to get PKTDRVR params; %s\n", pkt_strerror(_pkt_last_error));
  }
  std::memset(&pkt_stats_base, 0, sizeof pkt_stats_base);
  if (_pkt_func_level >= 2 && _pkt_func_level != 255) {
    pkt_drv_stats raw{};
    if (pkt_get_stats(nullptr, &raw)) pkt_stats_base = raw;
  }
}

void setup_rx_mode() {
  if (_pkt_rxmode_cfg < -1 || _pkt_rxmode_cfg > RXMODE_PROMISCOUS) {
    if (debug_level >= 0) (*print_hook)("Illegal Rx-mode (%d) specified\n", _pkt_rxmode_cfg);
    _pkt_rxmode_cfg = -1;
  }
  int mode = pkt_get_rcv_mode();
  // The query gives -1 or 0 when it fails or is refused, and neither may be stored as a mode.
  // _pkt_rxmode0 then stays -1, so a configured mode still differs from it and is set.
  if (mode > 0) _pkt_rxmode0 = mode;
  if (_pkt_rxmode_cfg != -1 && _pkt_rxmode_cfg != _pkt_rxmode0) pkt_set_rcv_mode(_pkt_rxmode_cfg);
}

// Copies the values learned during the open into the head in DOS memory. The ring fields are left
// out: the receiver is already registered and may have moved its indexes.
void publish_head() {
  uint32_t info = uint32_t(rm_base) + PKT_INFO_OFS;
  emu::pokew(info + offsetof(pkt_info_head, handle), _pkt_inf->handle);
  emu::pokew(info + offsetof(pkt_info_head, is_serial), _pkt_inf->is_serial);
  emu::pokew(info + offsetof(pkt_info_head, link_hdr_len), _pkt_inf->link_hdr_len);
  emu::pokew(info + offsetof(pkt_info_head, type_offset), _pkt_inf->type_offset);
}

// Offers the frame in the transmit area until the driver accepts it or the retries run out.
// Returns len on success, 0 on failure, and -1 only when the driver does not know the asynchronous
// request.
int send_attempts(int len, bool async) {
  int failures = 0;
  int result = len;
  while (true) {
    // Built anew in each round, because the driver's answer overwrites the registers of the
    // previous attempt.
    emu::dpmi_regs r = driver_regs(async ? AH_AS_SEND_PKT : AH_SEND_PKT, 0, uint16_t(len));
    r.x.ds = block_segment();
    r.x.si = PKT_TX_OFS;
    if (async) at_scratch(r);
    if (pkt_api_entry(&r, __LINE__)) {
      if (!async) break;
      uint32_t status = pkt_block_linear(PKT_SCRATCH_OFS + offsetof(pkt_tx_desc, status));
      ms_timeout t = pkt_async_timeout >= 0 ? timer_set(uint32_t(pkt_async_timeout)) : 0;
      // Acceptance is not completion: the driver sets bit 0 of the descriptor's status when it is
      // done. interrupt_point in the loop gives pending interrupts a chance to run, and a timeout
      // ends the send with 0 and no further attempt.
      while (!(emu::peekb(status) & 1)) {
        if (t && timer_expired(t)) {
          ++mac_counters.tx_timeout;
          result = 0;
          break;
        }
        emu::interrupt_point();
      }
      break;
    }
    // An unknown command would fail again on each retry, so this returns at once, without waiting
    // or counting an error, and lets pkt_send use the synchronous call.
    if (async && _pkt_last_error == BAD_COMMAND) return -1;
    if (pkt_txwait > 0) busy_wait_ms(unsigned(pkt_txwait));
    // With pkt_txretries at 2, failures one and two go round again and the third gives up with
    // result 0.
    if (++failures > pkt_txretries) {
      result = 0;
      break;
    }
  }
  if (failures > 0) mac_counters.tx_retries += uint32_t(failures - 1);
  if (result == 0) ++mac_counters.tx_errors;
  return result;
}

}  // namespace

uint32_t pkt_block_linear(unsigned offset) {
  return have_block() ? uint32_t(rm_base) + offset : 0;
}

// Returns the first vector in the range whose handler carries the signature, or 0 for none. The
// call with 0x60 and 33 covers 0x60 to 0x80.
int pkt_find_vector(int first, int count) {
  for (int v = first; v < first + count; ++v) {
    if (v == 0x67 || v < 0 || v > 0xFF) continue;   // 0x67: the EMS driver's vector
    uint32_t vec = emu::get_rm_vector(v);
    uint32_t lin = emu::linear(uint16_t(vec >> 16), uint16_t(vec));
    if (lin == 0 || lin + 16 > emu::conv_mem_size) continue;
    char head[16];
    emu::dosmemget(lin, sizeof head, head);
    // The signature begins three bytes into the handler, after the jump at its entry.
    if (std::memcmp(head + 3, "PKT DRVR", 8) == 0) return v;
  }
  return 0;
}

// Returns 1 for success and 0 for failure, with the carry flag set on failure. Carry is cleared
// beforehand, so a handler that leaves the flags alone counts as success.
int pkt_api_entry(emu::dpmi_regs* regs, unsigned line) {
  _pkt_last_error = 0;
  regs->x.flags = 0;
  if (pm_driver_entry) {
    if (pm_driver_entry(regs)) return 1;
    regs->x.flags |= emu::flag_carry;
    return 0;
  }
  // Without a vector there is nothing to call; this is reported as an unknown command rather than
  // raising interrupt 0.
  if (!pkt_int_vector) {
    std::fprintf(stderr, "%s (%d): API called after deinit.\n", __FILE__, int(line));
    regs->x.flags |= emu::flag_carry;
    _pkt_last_error = BAD_COMMAND;
    return 0;
  }
  emu::dpmi_int(pkt_int_vector, regs);
  if (!(regs->x.flags & emu::flag_carry)) return 1;
  // The driver leaves its error code in DH; it is the number pkt_strerror looks up.
  _pkt_last_error = regs->h.dh;
  return 0;
}

// Returns 0 when open, 3 when no driver was found, 2 when memory ran out, and 4 for a failure in
// the receiver image or a driver request. On success mac holds the interface address.
int pkt_init(uint8_t mac[6]) {
  read_pkt_config();
  if (pm_driver_probe(pm_cards) < 0) {
    // A configured vector is checked for the signature too and is the only one tried: if no driver
    // answers there, the open fails without a wider search.
    int v = pkt_int_vector ? pkt_find_vector(pkt_int_vector, 1) : pkt_find_vector(0x60, 33);
    pkt_int_vector = uint16_t(v);
  }
  if (!pkt_int_vector) {
    con_putsnl("NO PACKET DRIVER FOUND.");
    return 3;
  }
  if (!alloc_block()) {
    con_putsnl("Failed to allocate PACKET DRIVER data.");
    return 2;
  }
  setup_near_ptr();
  if (!asmpkt_install(_pkt_inf->rm_seg)) {
    con_putsnl("Error in PACKET DRIVER stub code.");
    return 4;
  }
  // The segment is also passed as context, from which PktReceiver finds its code block and the
  // ring.
  emu::rm_bind(_pkt_inf->rm_seg, ASMPKT_ENTRY, PktReceiver,
               reinterpret_cast<void*>(uintptr_t(_pkt_inf->rm_seg)));
  // Has to precede access_type, which sends the class found here, and the lines that copy header
  // length and type offset into the head.
  bool class_ok = driver_info();
  _pkt_is_serial = (_pktdevclass == PDCLASS_SLIP || _pktdevclass == PDCLASS_AX25 ||
                    _pktdevclass == PDCLASS_PPP);
  _pkt_inf->link_hdr_len = _pkt_link_hdr_len;
  _pkt_inf->is_serial = uint16_t(_pkt_is_serial);
  _pkt_inf->type_offset = pkt_type_offset;
  if (!class_ok) return 4;
  if (!access_type()) {
    pkt_release();
    return 4;
  }
  if (!pkt_get_addr(mac)) {
    pkt_release();
    return 4;
  }
  read_params_and_baseline();
  if (!_pkt_is_serial) setup_rx_mode();
  publish_head();
  return 0;
}

// Gives up the handle before the memory, since the driver calls into the block for as long as the
// handle is registered. A second call finds _pkt_inf null and returns 1 without effect.
int pkt_release() {
  irq_off cli;
  if (!_pkt_inf) return 1;
  if (pkt_do_reset) pkt_reset_handle(_pkt_inf->handle);
  pkt_release_handle(_pkt_inf->handle);
  if (_pkt_inf->dos_sel) {
    if (_pkt_inf->rm_seg) emu::rm_unbind(_pkt_inf->rm_seg, ASMPKT_ENTRY);
    if (emu::dpmi_free_dos_memory(_pkt_inf->dos_sel) < 0) {
      unsigned code = emu::dpmi_last_error();
      (*print_hook)("%s (%u): DPMI/DOS error %04Xh\n", __FILE__, unsigned(__LINE__), code);
      if (dbug_text_file()) dbug_printf("release_real_mem: dpmi_error %u\n", code);
    }
  }
  rm_base = -1;
  _pkt_inf->dos_sel = 0;
  _pkt_inf->rm_seg = 0;
  pkt_info_head* head = _pkt_inf;
  // The global is cleared before the memory is freed, so no later test can find a stale head. In a
  // fatal signal the heap is left alone, as it may be in an inconsistent state.
  _pkt_inf = nullptr;
  if (!in_fatal_signal) KIWA_FREE(head);
  return 1;
}

// Valid only while the near-pointer flag is set and a block exists; any other use ends the
// program.
uint8_t* pkt_tx_buf() {
  if (!_pkt_inf || !_pkt_inf->use_near_ptr || !have_block()) {
    std::fprintf(stderr, "%s (%d): wrong usage of pkt_tx_buf()\n", __FILE__, __LINE__);
    std::exit(-1);
  }
  return pkt_block_mem(PKT_TX_OFS);
}

// Returns the length sent, or 0 when nothing is open, the length is out of range or the driver
// refused the frame.
int pkt_send(const void* frame, int len) {
  if (!have_block()) return 0;
  profile_section timed("pkt_send");
  // The transmit area holds PKT_TX_SIZE bytes: a longer frame would run into
  // whatever follows the DOS block.
  if (len <= 0 || unsigned(len) > PKT_TX_SIZE) {
    ++mac_counters.tx_errors;
    return 0;
  }
  uint32_t tx = pkt_block_linear(PKT_TX_OFS);
  if (_pkt_inf->use_near_ptr) {
    // In this mode nothing is copied: the caller must have built the frame in the transmit area
    // itself.
    if (frame != pkt_tx_buf()) assert_failed(KIWA_SOURCE, __LINE__, "buf == pkt_tx_buf()");
  } else {
    copy_short(pkt_block_mem(PKT_TX_OFS), frame, unsigned(len));
  }
  if (pkt_async_tx) {
    pkt_tx_desc d{};
    d.tx_buf = tx;
    d.tx_len = uint16_t(len);
    emu::dosmemput(&d, sizeof d, pkt_block_linear(PKT_SCRATCH_OFS));
    int rc = send_attempts(len, true);
    // Zero is a real failure and is returned as it stands; only -1 falls through. Asynchronous
    // sending is then switched off, so later frames go straight to the synchronous call.
    if (rc >= 0) return rc;
    pkt_async_tx = 0;
    if (debug_level > 1) (*print_hook)("Async Tx failed. Retrying in sync mode.\n");
  }
  return send_attempts(len, false);
}

int pkt_get_addr(uint8_t mac[6]) {
  if (no_head(__FILE__, __LINE__)) return 0;
  profile_section timed("pkt_get_addr");
  emu::dpmi_regs r = driver_regs(AH_GET_ADDRESS, _pkt_inf->handle);
  // An AX.25 address is 7 bytes (call sign and SSID); a driver refuses a
  // smaller room with "insufficient space", so ask with the room it needs.
  r.x.cx = _pktdevclass == PDCLASS_AX25 ? 7 : 6;
  at_scratch(r);
  if (!pkt_api_entry(&r, __LINE__)) {
    report("Cannot read own MAC address: ");
    return 0;
  }
  // Six bytes are copied in each case, matching the caller's array; the seventh byte of an AX.25
  // address is not passed on.
  emu::dosmemget(pkt_block_linear(PKT_SCRATCH_OFS), 6, mac);
  return 1;
}

int pkt_set_addr(const uint8_t mac[6]) {
  if (no_head(__FILE__, __LINE__)) return 0;
  emu::dosmemput(mac, 6, pkt_block_linear(PKT_SCRATCH_OFS));
  emu::dpmi_regs r = driver_regs(AH_SET_ADDRESS, _pkt_inf->handle, 6);
  at_scratch(r);
  return pkt_api_entry(&r, __LINE__);
}

// Returns the mode, 0 when the driver refuses or cannot be asked, and -1 when nothing is open;
// callers should accept only values above 0.
int pkt_get_rcv_mode() {
  if (no_head(__FILE__, __LINE__)) return -1;
  if (_pkt_func_level < 2 || _pkt_is_serial) return refuse(BAD_COMMAND);
  emu::dpmi_regs r = driver_regs(AH_GET_RCV_MODE, _pkt_inf->handle);
  if (!pkt_api_entry(&r, __LINE__)) {
    report("Error getting receive mode: ");
    return 0;
  }
  _pkt_current_rx_mode = r.x.ax;
  return r.x.ax;
}

int pkt_set_rcv_mode(int mode) {
  if (!_pkt_inf) return refuse(BAD_HANDLE);
  if (_pkt_func_level < 2 || _pkt_is_serial) return refuse(CANT_SET);
  emu::dpmi_regs r = driver_regs(AH_SET_RCV_MODE, _pkt_inf->handle, uint16_t(mode));
  if (!pkt_api_entry(&r, __LINE__)) {
    report("Error setting receiver mode: ");
    return 0;
  }
  _pkt_current_rx_mode = mode;
  return 1;
}

// On entry *len is the room in bytes, on success the bytes stored. An empty list clears the whole
// room and sets *len to 0.
int pkt_get_multicast_list(uint8_t* list, int* len) {
  if (no_head(__FILE__, __LINE__)) return 0;
  if (multicast_refused()) return 0;
  emu::dpmi_regs r = driver_regs(AH_GET_MULTICAST, _pkt_inf->handle);
  if (!pkt_api_entry(&r, __LINE__)) {
    if (debug_level > 0) report("Error getting multicast list: ");
    return 0;
  }
  int room = *len > 0 ? *len : 0;
  if (r.x.cx == 0) {
    std::memset(list, 0, size_t(room));
    *len = 0;
    return 1;
  }
  // A longer list is cut to the room without an error: 18 bytes from the driver into a room of 12
  // give the first two addresses.
  int n = r.x.cx < room ? r.x.cx : room;
  irq_off cli;
  if (!copy_from_driver(r.x.es, r.x.di, list, size_t(n))) return refuse(NO_SPACE);
  *len = n;
  return 1;
}

int pkt_set_multicast_list(const uint8_t* list, int len) {
  if (no_head(__FILE__, __LINE__)) return 0;
  if (multicast_refused()) return 0;
  // The length is in bytes, six per address, and is limited so that the list fits the scratch
  // area. Zero is accepted and passed on.
  if (len < 0 || len > int(PKT_MCAST_MAX)) return refuse(NO_SPACE);
  {
    irq_off cli;
    emu::dosmemput(list, size_t(len), pkt_block_linear(PKT_SCRATCH_OFS));
  }
  emu::dpmi_regs r = driver_regs(AH_SET_MULTICAST, _pkt_inf->handle, uint16_t(len));
  at_scratch(r);
  if (!pkt_api_entry(&r, __LINE__)) {
    if (debug_level > 0) report("Error setting multicast list: ");
    return 0;
  }
  return 1;
}

// Either pointer may be null; read_params_and_baseline asks for the raw counters alone to set the
// baseline. On failure neither record is written.
int pkt_get_stats(pkt_drv_stats* since_open, pkt_drv_stats* since_boot) {
  if (!_pkt_inf) return 0;
  profile_section timed("pkt_get_stats");
  emu::dpmi_regs r = driver_regs(AH_GET_STATS, _pkt_inf->handle);
  pkt_drv_stats raw{};
  {
    // Interrupts stay closed over the request and the copy, since the answer is a pointer to
    // counters in the driver's own memory.
    irq_off cli;
    if (!pkt_api_entry(&r, __LINE__)) return 0;
    if (!copy_from_driver(r.x.ds, r.x.si, &raw, sizeof raw)) return 0;
  }
  if (since_boot) *since_boot = raw;
  if (since_open) {
    since_open->in_packets = raw.in_packets - pkt_stats_base.in_packets;
    since_open->out_packets = raw.out_packets - pkt_stats_base.out_packets;
    since_open->in_bytes = raw.in_bytes - pkt_stats_base.in_bytes;
    since_open->out_bytes = raw.out_bytes - pkt_stats_base.out_bytes;
    since_open->in_errors = raw.in_errors - pkt_stats_base.in_errors;
    since_open->out_errors = raw.out_errors - pkt_stats_base.out_errors;
    since_open->lost = raw.lost - pkt_stats_base.lost;
  }
  return 1;
}

int pkt_get_params(struct pkt_params* p) {
  emu::dpmi_regs r = driver_regs(AH_GET_PARAMS);
  irq_off cli;
  if (!pkt_api_entry(&r, __LINE__)) return 0;
  if (!copy_from_driver(r.x.es, r.x.di, p, sizeof *p)) return 0;
  // Set only after the copy succeeded, as pkt_get_mtu, pkt_get_api_ver and the multicast check
  // rely on the record once this is 1.
  pkt_params_valid = 1;
  return 1;
}

int pkt_get_vjstats(uint8_t rec[PKT_VJSTATS_SIZE]) {
  emu::dpmi_regs r;
  clear_regs(r);
  r.x.ax = 0x8100;
  r.x.cx = PKT_VJSTATS_SIZE;
  irq_off cli;
  if (!pkt_api_entry(&r, __LINE__)) return 0;
  if (!copy_from_driver(r.x.es, r.x.di, rec, PKT_VJSTATS_SIZE)) return 0;
  // Kept for pkt_get_vjslot, whose offsets are relative to this segment; so this function has to
  // succeed first.
  pkt_vj_segment = r.x.es;
  return 1;
}

int pkt_get_vjslot(uint8_t rec[PKT_VJSLOT_SIZE], uint16_t offset) {
  if (!pkt_vj_segment || !offset) return 0;
  irq_off cli;
  return copy_from_driver(pkt_vj_segment, offset, rec, PKT_VJSLOT_SIZE) ? 1 : 0;
}

int pkt_reset_handle(uint16_t handle) {
  emu::dpmi_regs r = driver_regs(AH_RESET, handle);
  if (!pkt_api_entry(&r, __LINE__)) report("Error resetting handle: ");
  return 1;
}

// Returns 1 even when the driver refuses, so closing goes on. During a fatal signal the message is
// left out.
int pkt_release_handle(uint16_t handle) {
  emu::dpmi_regs r = driver_regs(AH_RELEASE_TYPE, handle);
  if (!pkt_api_entry(&r, __LINE__) && !in_fatal_signal) report("Error releasing handle: ");
  return 1;
}

// Codes 1 to 16 have fixed texts. Any other is written as two hex digits into a static buffer,
// which the next unknown code overwrites: 0x1F gives "Unknown driver error (0x1F)".
const char* pkt_strerror(int code) {
  if (code >= 1 && code <= 16) return error_texts[code];
  static char buf[50];
  str_copy_bounded(buf, "Unknown driver error (0x--)", sizeof buf);
  if (char* dash = std::strstr(buf, "--")) {
    static const char hex[] = "0123456789ABCDEF";
    dash[0] = hex[(code >> 4) & 15];
    dash[1] = hex[code & 15];
  }
  return buf;
}

int pkt_get_mtu() {
  if (_pktdevclass == PDCLASS_ARCNET) return 504;
  int mtu = pkt_params_valid ? pkt_params.mtu : -1;
  // A Token Ring or FDDI frame with its 802.2 header must fit one receive
  // slot, also when it is looped back or comes from a peer of equal MTU.
  if (_pktdevclass == PDCLASS_TOKEN || _pktdevclass == PDCLASS_TOKEN_ALT ||
      _pktdevclass == PDCLASS_FDDI) {
    // With 1520 bytes per slot this leaves 1498 for Token Ring (22-byte header) and 1499 for FDDI
    // (21). It also serves as the MTU when the driver gave none; for other classes an unknown MTU
    // stays -1.
    int fit = int(RX_FRAME_ROOM) - _pkt_link_hdr_len;
    if (mtu < 0 || mtu > fit) mtu = fit;
  }
  return mtu;
}

// Packs the revision with the major number in the high byte: 1 and 9 give 0x109.
int pkt_get_api_ver(uint32_t* ver) {
  if (!pkt_params_valid) return 0;
  *ver = uint32_t(pkt_params.major_rev) * 256 + pkt_params.minor_rev;
  return 1;
}

int pkt_get_drvr_ver(uint32_t* ver) {
  if (!pkt_drvr_version) return 0;
  *ver = pkt_drvr_version;
  return 1;
}

int pkt_get_vector() { return pkt_int_vector; }

// Handles a mode with an optional timeout after a comma: "async,500" switches asynchronous sending
// on and sets the limit to 500. The timeout is read whatever the mode word is, and other words
// leave the mode unchanged.
int pkt_cfg_txmode(const char* value, int) {
  if (strncasecmp(value, "async", 5) == 0) pkt_async_tx = 1;
  if (const char* comma = std::strchr(value, ',')) pkt_async_timeout = std::atoi(comma + 1);
  return 1;
}

// No protected-mode driver exists here: the probe finds none and the init
// always fails, so the real-mode driver is searched.
int pm_driver_probe(const void*) { return -1; }
int pm_driver_init(int, uint8_t*) { return -1; }

const char* pm_driver_name(int card) {
  for (const auto& c : pm_cards)
    if (c.id == card) return c.name;
  return "unknown";
}

// Restores the values the globals have at program start, so a changed initial value must be
// changed here as well. Pointers are dropped without releasing the handle or the memory;
// pkt_release does that.
void pcpkt_reset() {
  _pkt_inf = nullptr;
  rm_base = 0;
  pkt_int_vector = 0;
  _pktdevclass = PDCLASS_ETHER;
  _pkt_func_level = 1;
  pkt_drvr_version = 0;
  std::strcpy(_pkt_drvr_name, "unknown");
  _pkt_is_serial = 0;
  _pkt_link_hdr_len = 14;
  pkt_type_offset = 12;
  _pkt_last_error = 0;
  _pkt_rxmode_cfg = -1;
  _pkt_rxmode0 = -1;
  _pkt_current_rx_mode = RXMODE_BROADCAST;
  reset_record(pkt_params);
  pkt_params_valid = 0;
  reset_record(pkt_stats_base);
  pkt_vj_segment = 0;
  pm_driver_entry = nullptr;
  pkt_cfg_vector = 0;
  pkt_txretries = 2;
  pkt_txwait = 0;
  pkt_rxbufs = RX_SLOTS;
  pkt_near_ptr = 0;
  pkt_do_reset = 0;
  pkt_async_tx = 0;
  pkt_async_timeout = -1;
}

}  // namespace kiwa

// The emulated network card's packet driver. It hooks a software interrupt
// (0x60 unless set otherwise), carries "PKT DRVR" at offset 3 of its handler
// as every packet driver does, answers the Packet Driver functions with their
// registers and error codes, and hands received frames to the receivers the
// program registered, by two far calls per frame, at interrupt points.
//
// Its wire is a backend chosen by KIWA_PKTDRV (unset: slirp): "slirp",
// "tap:NAME", "tun:NAME", "wire" (or "wire:echo"), "none" (no driver).
// Further settings, for tests and odd set-ups:
//   KIWA_PKTDRV_NAME, _LEVEL, _CLASS, _VERSION, _MTU, _MAC (aa:bb:..), _VECTOR (hex)
//   KIWA_PKTDRV_FAULTS  comma list: refuse_access[=code], fail_get_address[=code],
//                       refuse_sends[=k], async_stuck, async_unsupported,
//                       no_multicast, multicast_capacity=n, no_driver_info
//   KIWA_PKTDRV_LOSS, KIWA_PKTDRV_CORRUPT  "N" percent, or "tx=N,rx=N,seed=S"
//   KIWA_PKTDRV_CAPTURE  pcap file of every frame that crosses the wire
#pragma once
#include <cstdint>
#include <string>

#include "platform/backend_lossy.h"

namespace emu {

// The Packet Driver interface's error codes (DH with the carry flag set).
enum pktdrv_error : uint8_t {
  pd_bad_handle = 1,
  pd_no_class = 2,
  pd_no_type = 3,
  pd_no_number = 4,
  pd_bad_type = 5,
  pd_no_multicast = 6,
  pd_cant_terminate = 7,
  pd_bad_mode = 8,
  pd_no_space = 9,
  pd_type_inuse = 10,
  pd_bad_command = 11,
  pd_cant_send = 12,
  pd_cant_set = 13,
  pd_bad_address = 14,
  pd_cant_reset = 15,
};

struct pktdrv_identity {
  std::string name = "KiwaPKT";
  // 1 basic functions only; 2 basic and extended; 5 basic and
  // high-performance; 6 (and others) every function.
  uint8_t level = 6;
  uint8_t link_class = 0;        // 0: the backend's own (TUN serial, else Ethernet)
  uint16_t version = 0x0100;
  uint16_t mtu = 1500;           // largest network-layer packet
  uint8_t mac[7] = {0x02, 0x4B, 0x49, 0x57, 0x41, 0x01, 0x00};  // AX.25 uses 7
  uint8_t vector = 0x60;
};

struct pktdrv_faults {
  uint8_t refuse_access = 0;      // error code access_type answers; 0 accepts
  uint8_t fail_get_address = 0;   // error code get_address answers; 0 works
  unsigned refuse_sends = 0;      // the next k sends answer "cannot send"
  bool async_stuck = false;       // as_send_pkt accepts but never completes
  bool async_unsupported = false; // as_send_pkt answers "not implemented"
  bool no_multicast = false;
  unsigned multicast_capacity = 16;  // addresses the list holds (at most 32)
  bool no_driver_info = false;    // an old driver without driver_info
};

struct pktdrv_settings {
  std::string backend = "slirp";
  pktdrv_identity identity;
  pktdrv_faults faults;
  lossy_options lossy;
  std::string capture;            // pcap file, empty: none
};

// The settings the environment gives. false (after a one-line message) when
// a value cannot be used; *out then holds what was read so far.
bool pktdrv_settings_from_env(pktdrv_settings* out);

// Installs the driver (replacing one already installed); false when its
// backend could not be opened (a line says why) or the backend is "none".
bool pktdrv_install(const pktdrv_settings& settings);
void pktdrv_remove();
bool pktdrv_installed();

// The faults in force, changeable while the driver is installed.
pktdrv_faults& pktdrv_fault_settings();

// What a driver keeps per handle (get_statistics gives the same record).
struct pktdrv_counters {
  uint32_t packets_in, packets_out, bytes_in, bytes_out, errors_in, errors_out, lost;
};
static_assert(sizeof(pktdrv_counters) == 28, "get_statistics record is 28 bytes");
bool pktdrv_handle_counters(uint16_t handle, pktdrv_counters* out);
int pktdrv_open_handles();
uint8_t pktdrv_receive_mode();
uint16_t pktdrv_segment();        // where the driver resides; 0 when none

// The machine starts the driver from the environment and stops it at reset.
void pktdrv_startup();
void pktdrv_shutdown();

}  // namespace emu

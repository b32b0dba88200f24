/*
 * Opens the packet driver layer on an emulated driver and checks its globals, its counters and the
 * frames on the wire. A test usually prepares driver settings, opens the link with them, makes its
 * calls and compares the layer's view with the driver's own. Identity and most faults are set
 * before the open, because the open probes the driver, while refused sends are set on the running
 * one. The link state is global, so table tests of the open and the retries run each case in a
 * child process that answers by exit code.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/pcstat.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "platform/dpmi.h"
#include "platform/memory.h"
#include "support/link_wire.h"
#include "support/temp_dir.h"

using namespace kiwa;
using kiwa_test::bytes;

namespace {

// A configuration file of one line in the directory, which the stack is told of.
void write_config(const kiwa_test::temp_dir& dir, const std::string& line) {
  dir.write("kiwano.cfg", line + "\n");
  setenv("KIWANO_CFG", dir.path().c_str(), 1);
}

// Something at a vector that carries the signature but is no driver.
void plant_signature(int vector) {
  int sel = 0;
  int seg = emu::dpmi_allocate_dos_memory(1, &sel);
  ASSERT_GT(seg, 0);
  const char head[] = "\xEB\x0A\x90PKT DRVR";
  // The signature follows three bytes of jump code, at offset 3. The 11 bytes leave out the
  // string's terminating zero and fit the one 16-byte paragraph allocated above.
  emu::dosmemput(head, 11, emu::linear(uint16_t(seg), 0));
  emu::set_rm_vector(vector, uint16_t(seg), 0);
}

struct search_case { uint8_t driver_vector; const char* config; int result; int vector; };

int run_search(const search_case& c) {
  kiwa_test::temp_dir dir("kiwa-pkt-");
  if (c.config) write_config(dir, c.config);
  auto s = kiwa_test::wire_settings(1);
  s.identity.vector = c.driver_vector;
  kiwa_test::output_capture out;
  int rc = kiwa_test::open_wire_link(s);
  bool ok = rc == c.result && pkt_get_vector() == c.vector &&
            (rc != 3 || out.contains("NO PACKET DRIVER FOUND."));
  if (!ok) std::fprintf(stderr, "rc %d vector %d output: %s\n", rc, pkt_get_vector(), out.text().c_str());
  return ok ? 0 : 1;
}

TEST(pcpkt, DriverSearch) {
  // Vectors 0x60 to 0x80 are searched except 0x67, so drivers at 0x67 and 0x81 stay unfound. A
  // configured vector outside that range, such as 0x1F or 0x100, is disregarded and the search
  // still finds 0x60. One inside it is the sole candidate: with 0x61 configured, a driver at 0x60
  // gives result 3.
  const search_case cases[] = {
      {0x60, nullptr, 0, 0x60},
      {0x7F, nullptr, 0, 0x7F},
      {0x80, nullptr, 0, 0x80},
      {0x67, nullptr, 3, 0},
      {0x81, nullptr, 3, 0},
      {0x60, "PKT.VECTOR = 0x1F", 0, 0x60},
      {0x60, "PKT.VECTOR = 0x100", 0, 0x60},
      {0x61, "PKT.VECTOR = 0x61", 0, 0x61},
      {0x60, "PKT.VECTOR = 0x61", 3, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(std::exit(run_search(c)), testing::ExitedWithCode(0), "")
        << "driver at " << int(c.driver_vector) << ", " << (c.config ? c.config : "no config");
  }
}

TEST(pcpkt, PacketDriverKeysAreReadInTheirOwnPass) {
  kiwa_test::temp_dir dir("kiwa-pkt-");
  write_config(dir, "pkt.txretries = 7\nPKT.TXWAIT=3\nPKT.RXMODE = 9\nPKT.TXMODE = Async,250\n"
                    "PKT.RXBUFS = 12\nPKT.RESET = 1\nMY_IP = 10.0.0.1");
  kiwa_test::output_capture out;
  ASSERT_EQ(kiwa_test::open_wire_link(1), 0);
  EXPECT_EQ(pkt_txretries, 7);
  EXPECT_EQ(pkt_txwait, 3);
  EXPECT_EQ(pkt_async_tx, 1);
  EXPECT_EQ(pkt_async_timeout, 250);
  EXPECT_EQ(pkt_rxbufs, 12);
  EXPECT_EQ(pkt_do_reset, 1);
  // an illegal receive mode is reported and the driver's mode kept
  EXPECT_TRUE(out.contains("Illegal Rx-mode (9) specified"));
  EXPECT_EQ(_pkt_rxmode_cfg, -1);
  EXPECT_EQ(emu::pktdrv_receive_mode(), 3);
}

TEST(pcpkt, ConfiguredReceiveModeIsSetAtOpen) {
  kiwa_test::temp_dir dir("kiwa-pkt-");
  write_config(dir, "PKT.RXMODE = 6");
  ASSERT_EQ(kiwa_test::open_wire_link(1), 0);
  EXPECT_EQ(_pkt_rxmode0, 3);
  EXPECT_EQ(_pkt_current_rx_mode, 6);
  EXPECT_EQ(emu::pktdrv_receive_mode(), 6);
}

TEST(pcpkt, SearchSkipsVector67AndEmptyVectors) {
  ASSERT_TRUE(kiwa_test::install_wire_driver(kiwa_test::wire_settings(1)));
  emu::set_rm_vector(0x62, 0, 0);
  // The arguments are the first vector and the number to try: 0x60 with 33 reaches up to 0x80, as
  // does 0x61 with 32.
  EXPECT_EQ(pkt_find_vector(0x60, 33), 0x60);
  plant_signature(0x67);
  EXPECT_EQ(pkt_find_vector(0x61, 32), 0);
  plant_signature(0x75);
  // The signature alone decides, so this block is taken for a driver though nothing behind it
  // answers calls.
  EXPECT_EQ(pkt_find_vector(0x61, 32), 0x75);
  EXPECT_EQ(pkt_find_vector(0x75, 1), 0x75);
  EXPECT_EQ(pkt_find_vector(0x76, 1), 0);
}

struct open_case {
  const char* what;
  void (*setup)(emu::pktdrv_settings&);
  int result;
  const char* message;
};

int run_open(const open_case& c) {
  auto s = kiwa_test::wire_settings(1);
  c.setup(s);
  kiwa_test::output_capture out;
  int rc = kiwa_test::open_wire_link(s);
  bool ok = rc == c.result && (!c.message || out.contains(c.message));
  if (!ok) std::fprintf(stderr, "rc %d output: %s\n", rc, out.text().c_str());
  return ok ? 0 : 1;
}

TEST(pcpkt, OpenResults) {
  // The two fault numbers are driver error codes whose texts the open prints: 10 for the refused
  // handle, 11 for the unreadable address. Both end in result 4, as does an unsupported class,
  // whereas a driver that gives no information about itself earns a warning and still opens with
  // 0.
  const open_case cases[] = {
      {"working driver", [](emu::pktdrv_settings&) {}, 0, nullptr},
      {"handle refused", [](emu::pktdrv_settings& s) { s.faults.refuse_access = 10; }, 4,
       "Error allocating handle: Type previously accessed, and not released"},
      {"address unreadable", [](emu::pktdrv_settings& s) { s.faults.fail_get_address = 11; }, 4,
       "Cannot read own MAC address: The command was out of range, or not implemented"},
      {"class 2", [](emu::pktdrv_settings& s) { s.identity.link_class = 2; }, 4,
       "PKT-ERROR: Unsupported driver class 02h"},
      {"old driver", [](emu::pktdrv_settings& s) { s.faults.no_driver_info = true; }, 0,
       "Warning: old-type PKTDRVR"},
  };
  for (const auto& c : cases)
    EXPECT_EXIT(std::exit(run_open(c)), testing::ExitedWithCode(0), "") << c.what;
}

TEST(pcpkt, OldDriverIsTakenAsEthernet) {
  auto s = kiwa_test::wire_settings(1);
  s.faults.no_driver_info = true;
  ASSERT_EQ(kiwa_test::open_wire_link(s), 0);
  // These are the values assumed when the driver cannot be asked. The 14 header bytes are two
  // 6-byte addresses and a 2-byte type.
  EXPECT_EQ(_pktdevclass, PDCLASS_ETHER);
  EXPECT_EQ(_pkt_link_hdr_len, 14);
  EXPECT_EQ(_pkt_func_level, 1);
  EXPECT_STREQ(_pkt_drvr_name, "unknown");
}

TEST(pcpkt, NoDosMemoryIsResult2) {
  ASSERT_TRUE(kiwa_test::install_wire_driver(kiwa_test::wire_settings(1)));
  int sel = 0;
  // Blocks of 1000 paragraphs, 16000 bytes, are taken until none is left. The pieces still free
  // are smaller than that, too small for the driver data.
  while (emu::dpmi_allocate_dos_memory(1000, &sel) > 0) {
  }
  kiwa_test::output_capture out;
  EXPECT_EQ(_eth_init(), 2);
  EXPECT_TRUE(out.contains("Failed to allocate PACKET DRIVER data."));
}

TEST(pcpkt, DriverIdentityIsRead) {
  auto s = kiwa_test::wire_settings(1);
  s.identity.name = "NDIS3PKT";
  s.identity.version = 0x0B07;
  s.identity.level = 6;
  s.identity.mtu = 1400;
  ASSERT_EQ(kiwa_test::open_wire_link(s), 0);
  EXPECT_STREQ(_pkt_drvr_name, "NDIS3PKT");
  EXPECT_EQ(_eth_is_ndis3pkt, 1);
  EXPECT_EQ(pkt_txwait, 1);
  uint32_t v = 0;
  EXPECT_EQ(pkt_get_drvr_ver(&v), 1);
  EXPECT_EQ(v, 0x0B07u);
  EXPECT_EQ(pkt_params_valid, 1);
  EXPECT_EQ(pkt_get_mtu(), 1400);
  EXPECT_EQ(std::memcmp(_eth_own_mac, s.identity.mac, 6), 0);
  EXPECT_EQ(_pkt_rxmode0, 3);
}

struct retry_case { int retries; unsigned refusals; int result_len; unsigned attempts; uint32_t tx_retries; uint32_t tx_errors; };

int run_retry(const retry_case& c) {
  if (kiwa_test::open_wire_link(1) != 0) return 2;
  pkt_txretries = uint8_t(c.retries);
  emu::pktdrv_fault_settings().refuse_sends = c.refusals;
  bytes f(60, 0xAB);
  kiwa_test::output_capture out;
  int rc = pkt_send(f.data(), 60);
  // The emulated driver counts refuse_sends down at each refusal, so the difference is the refused
  // attempts, and a success adds one. With 2 retries and 10 refusals it drops from 10 to 7, which
  // makes 3 attempts.
  unsigned attempts = c.refusals - emu::pktdrv_fault_settings().refuse_sends + (rc ? 1u : 0u);
  bool ok = rc == c.result_len && attempts == c.attempts &&
            mac_counters.tx_retries == c.tx_retries && mac_counters.tx_errors == c.tx_errors &&
            kiwa_test::wire_sent().size() == (rc ? 1u : 0u);
  if (!ok)
    std::fprintf(stderr, "rc %d attempts %u retries %u errors %u\n", rc, attempts,
                 unsigned(mac_counters.tx_retries), unsigned(mac_counters.tx_errors));
  return ok ? 0 : 1;
}

TEST(pcpkt, SendRetries) {
  // The retries come on top of the first attempt, so 2 allows three calls and 0 allows one. The
  // expected tx_retries is one less than the refused attempts: 2 after three refusals, 1 after
  // two, 0 after one. tx_errors rises once per abandoned frame, not per attempt.
  const retry_case cases[] = {
      {2, 10, 0, 3, 2, 1},
      {2, 1, 60, 2, 0, 0},
      {2, 2, 60, 3, 1, 0},
      {0, 1, 0, 1, 0, 1},
      {5, 0, 60, 1, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EXIT(std::exit(run_retry(c)), testing::ExitedWithCode(0), "")
        << c.retries << " retries, " << c.refusals << " refusals";
}

TEST(pcpkt, SendCopiesExactlyTheFrame) {
  ASSERT_EQ(kiwa_test::open_wire_link(1), 0);
  // These 17 bytes are below the Ethernet minimum of 60 and still go out unchanged, because
  // padding is done by _eth_send(), not here.
  bytes f = kiwa_test::hex_bytes("ff ff ff ff ff ff 02 00 00 00 00 01 08 06 01 02 03");
  EXPECT_EQ(pkt_send(f.data(), int(f.size())), int(f.size()));
  auto sent = kiwa_test::wire_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], f);
}

TEST(pcpkt, SendRefusesEmptyAndOversizeFrames) {
  ASSERT_EQ(kiwa_test::open_wire_link(1), 0);
  bytes f(PKT_TX_SIZE + 1, 0);
  EXPECT_EQ(pkt_send(f.data(), 0), 0);
  EXPECT_EQ(pkt_send(f.data(), int(f.size())), 0);
  EXPECT_EQ(mac_counters.tx_errors, 2u);
  EXPECT_TRUE(kiwa_test::wire_sent().empty());
}

TEST(pcpkt, AsyncSendCompletes) {
  ASSERT_EQ(kiwa_test::open_wire_link(1), 0);
  pkt_cfg_txmode("ASYNC,200", 9);
  EXPECT_EQ(pkt_async_tx, 1);
  EXPECT_EQ(pkt_async_timeout, 200);
  bytes f(70, 0x11);
  EXPECT_EQ(pkt_send(f.data(), 70), 70);
  EXPECT_EQ(kiwa_test::wire_sent().size(), 1u);
  EXPECT_EQ(pkt_async_tx, 1);
}

TEST(pcpkt, AsyncUnsupportedFallsBackToSyncForGood) {
  auto s = kiwa_test::wire_settings(1);
  s.faults.async_unsupported = true;
  ASSERT_EQ(kiwa_test::open_wire_link(s), 0);
  pkt_cfg_txmode("async", 5);
  bytes f(70, 0x11);
  EXPECT_EQ(pkt_send(f.data(), 70), 70);
  // The refusal clears the flag, so later sends use the synchronous call at once. The frame that
  // met the refusal still goes out, and just once.
  EXPECT_EQ(pkt_async_tx, 0);
  EXPECT_EQ(kiwa_test::wire_sent().size(), 1u);
}

TEST(pcpkt, AsyncCompletionTimeOut) {
  auto s = kiwa_test::wire_settings(1);
  // The driver takes the frame but does not report completion, so the send must give up by itself.
  // One such frame raises both the timeout and the error counter.
  s.faults.async_stuck = true;
  ASSERT_EQ(kiwa_test::open_wire_link(s), 0);
  pkt_cfg_txmode("async,20", 8);
  bytes f(70, 0x11);
  EXPECT_EQ(pkt_send(f.data(), 70), 0);
  EXPECT_EQ(mac_counters.tx_timeout, 1u);
  EXPECT_EQ(mac_counters.tx_errors, 1u);
}

TEST(pcpkt, MulticastListLimits) {
  auto s = kiwa_test::wire_settings(1);
  // Ten addresses of 6 bytes make 60, so a list of 66 bytes is one address too long and is refused
  // with NO_SPACE.
  s.faults.multicast_capacity = 10;
  ASSERT_EQ(kiwa_test::open_wire_link(s), 0);
  uint8_t list[66];
  for (int i = 0; i < 66; ++i) list[i] = uint8_t(i % 6 == 0 ? 0x01 : i);
  kiwa_test::output_capture out;
  EXPECT_EQ(pkt_set_multicast_list(list, 66), 0);
  EXPECT_EQ(_pkt_last_error, NO_SPACE);
  ASSERT_EQ(pkt_set_multicast_list(list, 60), 1);
  uint8_t back[120];
  // len is the buffer size on entry and the number of bytes delivered on return. With 120 the
  // whole list of 60 comes back; with 12 two addresses are copied and the call still succeeds.
  int len = sizeof back;
  ASSERT_EQ(pkt_get_multicast_list(back, &len), 1);
  EXPECT_EQ(len, 60);
  EXPECT_EQ(std::memcmp(back, list, 60), 0);
  len = 12;
  ASSERT_EQ(pkt_get_multicast_list(back, &len), 1);
  EXPECT_EQ(len, 12);
}

TEST(pcpkt, JoiningAFullListSwitchesToAllMulticast) {
  auto s = kiwa_test::wire_settings(1);
  s.faults.multicast_capacity = 10;
  ASSERT_EQ(kiwa_test::open_wire_link(s), 0);
  uint8_t list[60];
  for (int i = 0; i < 60; ++i) list[i] = uint8_t(i % 6 == 0 ? 0x01 : i);
  ASSERT_EQ(pkt_set_multicast_list(list, 60), 1);
  const uint8_t group[10] = {224, 0, 0, 9, 0x01, 0x00, 0x5E, 0x00, 0x00, 0x09};
  // The eleventh address does not fit, yet the join succeeds, because receive mode 5 takes all
  // multicast frames and needs no list entry.
  EXPECT_EQ(_eth_join_mcast_group(group), 1);
  EXPECT_EQ(_pkt_current_rx_mode, 5);
  EXPECT_EQ(emu::pktdrv_receive_mode(), 5);
}

TEST(pcpkt, JoinAndLeaveEditTheDriverList) {
  ASSERT_EQ(kiwa_test::open_wire_link(1), 0);
  const uint8_t g1[10] = {224, 0, 0, 1, 0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  const uint8_t g2[10] = {224, 0, 0, 2, 0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};
  EXPECT_EQ(_eth_join_mcast_group(g1), 1);
  EXPECT_EQ(_pkt_current_rx_mode, 4);
  EXPECT_EQ(_eth_join_mcast_group(g2), 1);
  // Joining the same group again succeeds without a second entry, so the list holds two addresses,
  // 12 bytes.
  EXPECT_EQ(_eth_join_mcast_group(g1), 1);
  uint8_t back[120];
  int len = sizeof back;
  ASSERT_EQ(pkt_get_multicast_list(back, &len), 1);
  ASSERT_EQ(len, 12);
  EXPECT_EQ(_eth_leave_mcast_group(g1), 1);
  len = sizeof back;
  ASSERT_EQ(pkt_get_multicast_list(back, &len), 1);
  ASSERT_EQ(len, 6);
  EXPECT_EQ(std::memcmp(back, g2 + 4, 6), 0);
}

TEST(pcpkt, SerialLinkHasNoReceiveModes) {
  // A serial link has no station addresses to filter by, so these calls return 0 and leave the
  // reason in _pkt_last_error, which the next failure overwrites.
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_SLIP), 0);
  EXPECT_EQ(_pkt_is_serial, 1);
  EXPECT_EQ(_pkt_link_hdr_len, 0);
  EXPECT_EQ(pkt_get_rcv_mode(), 0);
  EXPECT_EQ(_pkt_last_error, BAD_COMMAND);
  EXPECT_EQ(pkt_set_rcv_mode(6), 0);
  EXPECT_EQ(_pkt_last_error, CANT_SET);
  uint8_t l[6] = {};
  EXPECT_EQ(pkt_set_multicast_list(l, 6), 0);
  EXPECT_EQ(_pkt_last_error, NO_MULTICAST);
}

TEST(pcpkt, ErrorTexts) {
  const struct { int code; const char* text; } cases[] = {
      {1, "Invalid handle number"},
      {9, "Operation failed because of insufficient space"},
      {16, "Extended driver needed"},
      {0x2A, "Unknown driver error (0x2A)"},
      {0, "Unknown driver error (0x00)"},
      {0xFF, "Unknown driver error (0xFF)"},
  };
  for (const auto& c : cases) EXPECT_STREQ(pkt_strerror(c.code), c.text) << c.code;
}

TEST(pcpkt, StatisticsSinceOpen) {
  ASSERT_EQ(kiwa_test::open_wire_link(1), 0);
  bytes f(60, 0x22);
  ASSERT_EQ(pkt_send(f.data(), 60), 60);
  ASSERT_EQ(pkt_send(f.data(), 60), 60);
  pkt_drv_stats since_open{}, since_boot{};
  ASSERT_EQ(pkt_get_stats(&since_open, &since_boot), 1);
  EXPECT_EQ(since_open.out_packets, 2u);
  EXPECT_EQ(since_open.out_bytes, 120u);
  // The counts since the open are the driver's own less the snapshot in pkt_stats_base, so both
  // ways of asking must give 2 packets. Two frames of 60 bytes make the 120 above.
  EXPECT_EQ(since_boot.out_packets - pkt_stats_base.out_packets, 2u);
}

TEST(pcpkt, ReleaseTwiceAndCallsAfterIt) {
  ASSERT_EQ(kiwa_test::open_wire_link(1), 0);
  EXPECT_EQ(emu::pktdrv_open_handles(), 1);
  EXPECT_EQ(pkt_release(), 1);
  // A repeated release reports success too, so callers need not track whether one has already been
  // done.
  EXPECT_EQ(pkt_release(), 1);
  EXPECT_EQ(emu::pktdrv_open_handles(), 0);
  EXPECT_EQ(rm_base, -1);
  EXPECT_EQ(_pkt_inf, nullptr);
  bytes f(60, 0);
  EXPECT_EQ(pkt_send(f.data(), 60), 0);
}

}  // namespace

namespace {

TEST(pcpkt, CompressionRecordOfAPppDriver) {
  auto s = kiwa_test::wire_settings(PDCLASS_PPP);
  // The driver name matters: the next test opens the same class under the default name and gets no
  // compression record.
  s.identity.name = "PPPD220F";
  ASSERT_EQ(kiwa_test::open_wire_link(s), 0);
  uint8_t rec[PKT_VJSTATS_SIZE];
  ASSERT_EQ(pkt_get_vjstats(rec), 1);
  EXPECT_NE(pkt_vj_segment, 0);
  // The word is stored low byte first, so bytes 34 12 would read as 0x1234. It locates the first
  // transmit slot; 0 means there is none, and pkt_get_vjslot() refuses it.
  uint16_t first_tx_slot = uint16_t(rec[0] | rec[1] << 8);
  uint8_t slot[PKT_VJSLOT_SIZE];
  EXPECT_EQ(pkt_get_vjslot(slot, 0), 0);
  if (first_tx_slot) {
    EXPECT_EQ(pkt_get_vjslot(slot, first_tx_slot), 1);
  }
}

TEST(pcpkt, OtherDriversHaveNoCompressionRecord) {
  ASSERT_EQ(kiwa_test::open_wire_link(PDCLASS_PPP), 0);
  uint8_t rec[PKT_VJSTATS_SIZE];
  EXPECT_EQ(pkt_get_vjstats(rec), 0);
  EXPECT_EQ(_pkt_last_error, BAD_COMMAND);
  uint8_t slot[PKT_VJSLOT_SIZE];
  EXPECT_EQ(pkt_get_vjslot(slot, 0x100), 0);
}

TEST(pcpkt, ParametersOfAHighPerformanceDriver) {
  auto s = kiwa_test::wire_settings(1);
  s.identity.level = 5;
  s.identity.mtu = 1492;
  kiwa_test::output_capture out;   // level 5 lacks the receive-mode calls
  ASSERT_EQ(kiwa_test::open_wire_link(s), 0);
  ASSERT_EQ(pkt_params_valid, 1);
  EXPECT_EQ(pkt_params.mtu, 1492);
  EXPECT_EQ(pkt_params.addr_len, 6);
  uint32_t api = 0;
  EXPECT_EQ(pkt_get_api_ver(&api), 1);
  // Both revision numbers are packed into one, the major in the high byte: 1 and 9 would give 265.
  EXPECT_EQ(api, uint32_t(pkt_params.major_rev) * 256 + pkt_params.minor_rev);
  EXPECT_EQ(pkt_get_mtu(), 1492);
}

TEST(pcpkt, BasicDriverHasNoParameters) {
  auto s = kiwa_test::wire_settings(1);
  s.identity.level = 1;
  ASSERT_EQ(kiwa_test::open_wire_link(s), 0);
  EXPECT_EQ(pkt_params_valid, 0);
  EXPECT_EQ(pkt_get_mtu(), -1);
  uint32_t api = 0;
  EXPECT_EQ(pkt_get_api_ver(&api), 0);
  EXPECT_EQ(pm_driver_probe(nullptr), -1);
  EXPECT_STREQ(pm_driver_name(7), "NE2000");
  EXPECT_STREQ(pm_driver_name(42), "unknown");
}

}  // namespace

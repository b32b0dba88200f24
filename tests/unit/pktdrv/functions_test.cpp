// The driver functions: registers in, registers and error codes out.
#include "driver_fixture.h"

namespace {

using namespace pktdrv_test;
using emu::dpmi_regs;

// Calls the driver through its interrupt and checks the registers, error codes and DOS memory it
// leaves behind. A test fills a register block and passes it by value to call(), which sets AH and
// returns the changed copy, so the test's own block can be reused for the next call. The verdict
// is read through failed() or error(), where 0 means that carry was clear. Changes to settings
// reach the driver at the next install(), which also leaves no handle open;
// pktdrv_fault_settings() changes the installed driver at once. Loops that vary the settings
// therefore reinstall in each pass and open a new handle where one is needed.
class Functions : public DriverTest {};

std::string name_at(uint16_t seg, uint16_t off) {
  // One byte larger than the 20 read, so the string ends even if the driver's bytes hold no zero.
  // The longest name tested has 19 characters and fits with its terminator.
  char buf[21] = {};
  emu::dosmemget(emu::linear(seg, off), 20, buf);
  return buf;
}

TEST_F(Functions, HandlerCarriesTheSignatureAtOffsetThree) {
  uint32_t v = emu::get_rm_vector(0x60);
  // Linear addresses are compared because different segment and offset pairs can name the same
  // byte. The handler must sit at offset 0 of the driver's segment, and signature_at() then looks
  // 3 bytes past it.
  EXPECT_EQ(emu::linear(uint16_t(v >> 16), uint16_t(v)), emu::linear(emu::pktdrv_segment(), 0));
  EXPECT_TRUE(signature_at(0x60));
}

TEST_F(Functions, ConfiguredVectorCarriesTheDriverAndTheDefaultDoesNot) {
  // The driver that SetUp put on 0x60 goes first, so that a signature still found there would be a
  // leftover. From the next install() on, call() uses the new vector too, since it reads it from
  // settings.
  emu::pktdrv_remove();
  settings.identity.vector = 0x7E;
  install();
  EXPECT_TRUE(signature_at(0x7E));
  EXPECT_FALSE(signature_at(0x60));
}

TEST_F(Functions, RemovingTheDriverRestoresTheVector) {
  emu::pktdrv_remove();
  // Read while no driver is installed, so this is the value that removal has to bring back. The
  // inequality after install() matters: without it, a driver that left the vector alone would pass
  // the last check as well.
  uint32_t original = emu::get_rm_vector(0x65);
  settings.identity.vector = 0x65;
  install();
  EXPECT_NE(emu::get_rm_vector(0x65), original);
  emu::pktdrv_remove();
  EXPECT_EQ(emu::get_rm_vector(0x65), original);
}

struct identity_case {
  const char* name;
  uint8_t level, link_class;
  uint16_t version;
};

// The identity comes back spread over registers: level in AL, class in CH, version in BX, name at
// DS:SI, and CL must be 0. The last row takes level and version to their largest values, 255 and
// 0xFFFF, to catch a field that is cut short or sign-extended.
TEST_F(Functions, DriverInfoReportsTheIdentity) {
  const identity_case cases[] = {
      {"KiwaPKT", 6, 1, 0x0100},
      {"NDIS3PKT", 1, 1, 0x0203},
      {"SwsVpkt", 5, 3, 11},
      {"PPPD220F", 2, 18, 0x0220},
      {"A name of nineteen.", 255, 12, 0xFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.identity.name = c.name;
    settings.identity.level = c.level;
    settings.identity.link_class = c.link_class;
    settings.identity.version = c.version;
    install();
    dpmi_regs in{};
    in.h.al = 0xFF;
    auto r = call(0x01, in);
    ASSERT_FALSE(failed(r));
    EXPECT_EQ(r.h.al, c.level);
    EXPECT_EQ(r.h.ch, c.link_class);
    EXPECT_EQ(r.x.bx, c.version);
    EXPECT_EQ(r.h.cl, 0);
    EXPECT_EQ(name_at(r.x.ds, r.x.si), c.name);
  }
}

TEST_F(Functions, DriverInfoNeedsAlFFAndCanBeMissing) {
  dpmi_regs in{};
  in.h.al = 0x00;
  EXPECT_EQ(error(call(0x01, in)), emu::pd_bad_command);
  // Set on the running driver, without a reinstall. AL is then corrected to 0xFF, so the second
  // refusal can come from the fault alone and not from the bad AL tested before it.
  emu::pktdrv_fault_settings().no_driver_info = true;
  in.h.al = 0xFF;
  EXPECT_EQ(error(call(0x01, in)), emu::pd_bad_command);
}

TEST_F(Functions, UnknownFunctionsAreOutOfRange) {
  // The default level offers both the high-performance and the extended set, as the tests that
  // call 0x0A and 0x14 show, so these numbers are refused for being unassigned and not because the
  // level is too low.
  for (uint8_t ah : {0x00, 0x05, 0x08, 0x09, 0x0B, 0x0D, 0x13, 0x1A, 0x20, 0x80, 0xFF}) {
    SCOPED_TRACE(int(ah));
    EXPECT_EQ(error(call(ah)), emu::pd_bad_command);
  }
}

TEST_F(Functions, AccessTypeHandsOutDistinctHandles) {
  uint16_t a = open();
  // The first handle has an empty type and takes whatever no typed handle claims; this one asks
  // for type 0x0806. The two do not conflict, and both count as open.
  uint16_t b = access_type(1, {0x08, 0x06}).x.ax;
  EXPECT_NE(a, b);
  EXPECT_EQ(emu::pktdrv_open_handles(), 2);
}

struct access_case {
  const char* what;
  uint8_t al;
  uint16_t bx;
  uint8_t dl;
  uint16_t cx;
  uint8_t error;
};

// Each row spoils one register of a request that would otherwise be accepted: class in AL,
// interface type in BX, interface number in DL or type length in CX. That ties every error code to
// a single cause.
TEST_F(Functions, AccessTypeRefusals) {
  const access_case cases[] = {
      {"another class", 3, 0xFFFF, 0, 0, emu::pd_no_class},
      {"another interface type", 1, 7, 0, 0, emu::pd_no_type},
      {"a second interface", 1, 0xFFFF, 1, 0, emu::pd_no_number},
      {"a type longer than 8 bytes", 1, 0xFFFF, 0, 9, emu::pd_bad_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dpmi_regs in{};
    in.h.al = c.al;
    in.x.bx = c.bx;
    in.h.dl = c.dl;
    in.x.cx = c.cx;
    in.x.ds = rx.seg;
    in.x.es = rx.seg;
    in.x.di = receiver::entry;
    EXPECT_EQ(error(call(0x02, in)), c.error);
  }
  // A refused request must not leave a handle behind, or later programs would find the table
  // filling up.
  EXPECT_EQ(emu::pktdrv_open_handles(), 0);
}

TEST_F(Functions, AccessTypeRefusesATypeInUseAndAFullTable) {
  open();
  EXPECT_EQ(error(access_type(1)), emu::pd_type_inuse);
  ASSERT_FALSE(failed(access_type(1, {0x08, 0x00})));
  // Asked for while two handles are open and the table still has room, so the answer can mean
  // nothing but the duplicate type.
  EXPECT_EQ(error(access_type(1, {0x08, 0x00})), emu::pd_type_inuse);
  ASSERT_FALSE(failed(access_type(1, {0x08, 0x06})));
  ASSERT_FALSE(failed(access_type(1, {0x86, 0xDD})));
  // The catch-all and the types 0x0800, 0x0806 and 0x86DD make four handles, which fill the table.
  // The fifth request names a type not yet in use, so it is refused for lack of space.
  EXPECT_EQ(error(access_type(1, {0x88, 0x63})), emu::pd_no_space);
}

TEST_F(Functions, AccessTypeFaultAnswersTheChosenCode) {
  for (uint8_t code : {emu::pd_type_inuse, emu::pd_no_space, emu::pd_no_class}) {
    emu::pktdrv_fault_settings().refuse_access = code;
    EXPECT_EQ(error(access_type(1)), code);
  }
  emu::pktdrv_fault_settings().refuse_access = 0;
  // Zero switches the fault off. The request is the same one that was refused three times; had any
  // refusal claimed the catch-all type, this call would fail with the type in use.
  EXPECT_FALSE(failed(access_type(1)));
}

TEST_F(Functions, ReleaseTypeKnowsOnlyOpenHandles) {
  uint16_t h = open();
  dpmi_regs in{};
  // One handle is open, so the next number up belongs to nobody. It is tried first to show that a
  // wrong number does not release the real handle, which the following call still finds.
  in.x.bx = uint16_t(h + 1);
  EXPECT_EQ(error(call(0x03, in)), emu::pd_bad_handle);
  in.x.bx = h;
  EXPECT_FALSE(failed(call(0x03, in)));
  EXPECT_EQ(error(call(0x03, in)), emu::pd_bad_handle);
  EXPECT_EQ(emu::pktdrv_open_handles(), 0);
  // The handle's type is free again.
  EXPECT_FALSE(failed(access_type(1)));
}

// room goes in as CX, the size of the caller's buffer; length is what CX must hold on return. For
// refused rows length is not looked at.
struct address_case {
  uint8_t link_class;
  uint16_t room;
  uint8_t error;
  uint16_t length;
};

// The class decides how long the address is, and the buffer must hold all of it: class 1 with room
// 5 is refused, while room 16 still gives 6 bytes. A class without an address succeeds with length
// 0, even with no room.
TEST_F(Functions, GetAddressByClass) {
  const address_case cases[] = {
      {1, 6, 0, 6},
      {1, 16, 0, 6},
      {1, 5, emu::pd_no_space, 0},
      {12, 6, 0, 6},
      {8, 1, 0, 1},                   // ARCNET: one-byte station numbers
      {9, 6, emu::pd_no_space, 0},    // AX.25 needs 7
      {9, 7, 0, 7},
      {6, 0, 0, 0},                   // SLIP has no hardware address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "class " << int(c.link_class) << " room " << c.room);
    settings.identity.link_class = c.link_class;
    install();
    uint16_t h = open(c.link_class);
    // The fill marks bytes the driver did not write. For a 6-byte address got[6] must still be
    // 0xEE, and for length 0 even got[0] must be.
    emu::dosmemset(emu::linear(rx.seg, 0x0900), 0xEE, 16);
    dpmi_regs in{};
    in.x.bx = h;
    in.x.cx = c.room;
    in.x.es = rx.seg;
    in.x.di = 0x0900;
    auto r = call(0x06, in);
    ASSERT_EQ(error(r), c.error);
    if (c.error) continue;
    EXPECT_EQ(r.x.cx, c.length);
    uint8_t got[16];
    emu::dosmemget(emu::linear(rx.seg, 0x0900), 16, got);
    EXPECT_EQ(0, std::memcmp(got, settings.identity.mac, c.length));
    EXPECT_EQ(got[c.length], 0xEE) << "wrote past the address";
  }
}

TEST_F(Functions, GetAddressFaultAndBadHandle) {
  uint16_t h = open();
  dpmi_regs in{};
  in.x.bx = h;
  in.x.cx = 6;
  in.x.es = rx.seg;
  in.x.di = 0x0900;
  emu::pktdrv_fault_settings().fail_get_address = emu::pd_bad_command;
  EXPECT_EQ(error(call(0x06, in)), emu::pd_bad_command);
  // Cleared before the bad handle is tried, otherwise the injected error would hide the driver's
  // own check of the handle.
  emu::pktdrv_fault_settings().fail_get_address = 0;
  in.x.bx = uint16_t(h + 1);
  EXPECT_EQ(error(call(0x06, in)), emu::pd_bad_handle);
}

TEST_F(Functions, GetParametersRecord) {
  // capacity is what the driver is configured with and multicast what its record must report. They
  // differ when multicast is switched off or the class has none: the last two rows keep a capacity
  // of 16 and expect 0.
  struct params_case {
    uint16_t mtu;
    uint8_t link_class;
    bool no_multicast;
    unsigned capacity;
    uint8_t addr_len;
    uint16_t multicast;
  };
  const params_case cases[] = {
      {1500, 1, false, 16, 6, 16},
      {576, 1, false, 2, 6, 2},
      {1500, 1, true, 16, 6, 0},
      {1006, 6, false, 16, 0, 0},    // SLIP
      {504, 8, false, 16, 1, 0},     // ARCNET
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    settings.identity.mtu = c.mtu;
    settings.identity.link_class = c.link_class;
    settings.faults.no_multicast = c.no_multicast;
    settings.faults.multicast_capacity = c.capacity;
    install();
    auto r = call(0x0A);
    ASSERT_FALSE(failed(r));
    uint8_t p[14];
    emu::dosmemget(emu::linear(r.x.es, r.x.di), 14, p);
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], 11);
    EXPECT_EQ(p[2], 14);
    EXPECT_EQ(p[3], c.addr_len);
    // Words in the record are little-endian, and the shift binds tighter than the OR: an MTU of
    // 1500, 0x05DC, is stored as 0xDC, 0x05.
    EXPECT_EQ(p[4] | p[5] << 8, c.mtu);
    // Counts addresses, not bytes. With a capacity of 2 the record says 2, although such a list
    // takes 12 bytes.
    EXPECT_EQ(p[6] | p[7] << 8, c.multicast);
    EXPECT_GT(p[8] | p[9] << 8, 0);
    EXPECT_GT(p[10] | p[11] << 8, 0);
    EXPECT_EQ(p[12] | p[13] << 8, 0);
  }
}

TEST_F(Functions, FunctionsFollowTheLevel) {
  // Basic functions always; get_parameters and as_send_pkt with the
  // high-performance set (5, 6); receive modes and the rest of the
  // extended set at 2 and 6.
  struct level_case {
    uint8_t level;
    bool high_performance, extended;
  };
  const level_case cases[] = {
      {1, false, false}, {2, false, true}, {5, true, false}, {6, true, true}, {255, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.level));
    settings.identity.level = c.level;
    install();
    uint16_t h = open();
    dpmi_regs in{};
    in.h.al = 0xFF;
    EXPECT_FALSE(failed(call(0x01, in)));
    EXPECT_EQ(error(call(0x0A)), c.high_performance ? 0 : emu::pd_bad_command);
    in = {};
    in.x.bx = h;
    EXPECT_EQ(error(call(0x15, in)), c.extended ? 0 : emu::pd_bad_command);
    EXPECT_EQ(error(call(0x18, in)), c.extended ? 0 : emu::pd_bad_command);
    // An empty list is a valid request and needs no buffer, so wherever the extended set is
    // offered the call succeeds.
    in.x.cx = 0;
    EXPECT_EQ(error(call(0x16, in)), c.extended ? 0 : emu::pd_bad_command);
    // With CX at 0 there is nothing to send. A level that offers the function answers that it
    // cannot send, which tells a function that was reached from one that the level lacks.
    EXPECT_EQ(error(call(0x0C, in)), c.high_performance ? emu::pd_cant_send : emu::pd_bad_command);
  }
}

TEST_F(Functions, ReceiveModeSetAndGet) {
  uint16_t h = open();
  dpmi_regs in{};
  in.x.bx = h;
  auto r = call(0x15, in);
  ASSERT_FALSE(failed(r));
  EXPECT_EQ(r.x.ax, 3);                  // broadcasts and our own address
  for (uint16_t mode : {0, 7, 0xFFFF}) {
    in.x.cx = mode;
    EXPECT_EQ(error(call(0x14, in)), emu::pd_bad_mode) << mode;
  }
  for (uint16_t mode = 1; mode <= 6; ++mode) {
    in.x.cx = mode;
    ASSERT_FALSE(failed(call(0x14, in)));
    EXPECT_EQ(call(0x15, in).x.ax, mode);
  }
  // CX still holds 6 from the loop, a valid mode, so the refusal of function 0x14 below is due to
  // the handle.
  in.x.bx = uint16_t(h + 1);
  EXPECT_EQ(error(call(0x15, in)), emu::pd_bad_handle);
  EXPECT_EQ(error(call(0x14, in)), emu::pd_bad_handle);
}

TEST_F(Functions, ResetInterfaceRestoresModeAndList) {
  uint16_t h = open();
  dpmi_regs in{};
  in.x.bx = h;
  // Used twice: as receive mode 6 for function 0x14, then as the list length of 6 bytes, one
  // address, for function 0x16. Mode and list must both differ from their defaults before the
  // reset for the checks after it to mean anything.
  in.x.cx = 6;
  call(0x14, in);
  const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  emu::dosmemput(group, 6, emu::linear(rx.seg, 0x0900));
  in.x.es = rx.seg;
  in.x.di = 0x0900;
  ASSERT_FALSE(failed(call(0x16, in)));
  ASSERT_FALSE(failed(call(0x07, in)));
  EXPECT_EQ(call(0x15, in).x.ax, 3);
  EXPECT_EQ(call(0x17, in).x.cx, 0);

  ASSERT_FALSE(failed(access_type(1, {0x08, 0x06})));
  EXPECT_EQ(error(call(0x07, in)), emu::pd_cant_reset);
  // Two handles are open here, which alone would refuse the reset. The bad-handle answer shows
  // that the handle is checked before the number of open handles.
  in.x.bx = 0x7777;
  EXPECT_EQ(error(call(0x07, in)), emu::pd_bad_handle);
}

TEST_F(Functions, MulticastListSetAndGet) {
  uint16_t h = open();
  const uint8_t list[12] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
  emu::dosmemput(list, sizeof list, emu::linear(rx.seg, 0x0900));
  dpmi_regs in{};
  in.x.bx = h;
  in.x.cx = sizeof list;
  in.x.es = rx.seg;
  in.x.di = 0x0900;
  ASSERT_FALSE(failed(call(0x16, in)));
  auto r = call(0x17, in);
  ASSERT_FALSE(failed(r));
  ASSERT_EQ(r.x.cx, sizeof list);
  uint8_t got[12];
  emu::dosmemget(emu::linear(r.x.es, r.x.di), sizeof got, got);
  EXPECT_EQ(0, std::memcmp(got, list, sizeof list));
  EXPECT_NE(r.x.es, rx.seg) << "the list must live in driver memory";
  // A length of 0 empties the list. ES:DI still points at the old addresses, so the driver has to
  // go by CX.
  in.x.cx = 0;
  ASSERT_FALSE(failed(call(0x16, in)));
  EXPECT_EQ(call(0x17, in).x.cx, 0);
}

struct mcast_case {
  const char* what;
  std::vector<uint8_t> list;
  // Counted in addresses. Like no_multicast it goes into settings.faults and needs an install() to
  // take effect.
  unsigned capacity;
  bool no_multicast;
  uint8_t link_class;
  uint8_t error;
};

TEST_F(Functions, MulticastListRefusals) {
  const bytes g1 = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  const bytes g2 = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};
  const bytes g3 = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x03};
  auto cat = [](std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The low bit of an address's first byte marks a group: 0x01 has it set, 0x02 does not. A
  // capacity of 2 takes 12 bytes and refuses 18, which pins the limit to the exact count.
  const mcast_case cases[] = {
      {"length not a multiple of 6", bytes(g1.begin(), g1.begin() + 5), 16, false, 1, emu::pd_bad_address},
      {"an individual address", mac_bytes({0x02, 0, 0, 0, 0, 1}), 16, false, 1, emu::pd_bad_address},
      {"more than the capacity", cat({g1, g2, g3}), 2, false, 1, emu::pd_no_space},
      {"exactly the capacity", cat({g1, g2}), 2, false, 1, 0},
      {"no multicast at all", g1, 16, true, 1, emu::pd_no_multicast},
      {"a serial line", g1, 16, false, 6, emu::pd_no_multicast},
      {"ARCNET", g1, 16, false, 8, emu::pd_no_multicast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings.faults.multicast_capacity = c.capacity;
    settings.faults.no_multicast = c.no_multicast;
    settings.identity.link_class = c.link_class;
    install();
    uint16_t h = open(c.link_class);
    emu::dosmemput(c.list.data(), c.list.size(), emu::linear(rx.seg, 0x0900));
    dpmi_regs in{};
    in.x.bx = h;
    in.x.cx = uint16_t(c.list.size());
    in.x.es = rx.seg;
    in.x.di = 0x0900;
    EXPECT_EQ(error(call(0x16, in)), c.error);
    if (c.error == emu::pd_no_multicast) {
      // A driver without multicast must refuse to read the list too, instead of reporting an empty
      // one.
      EXPECT_EQ(error(call(0x17, in)), emu::pd_no_multicast);
    }
  }
}

struct set_address_case {
  const char* what;
  bytes addr;
  uint8_t link_class;
  bool second_handle;
  uint8_t error;
};

TEST_F(Functions, SetAddress) {
  const set_address_case cases[] = {
      {"a new unicast address", mac_bytes({0x02, 1, 2, 3, 4, 5}), 1, false, 0},
      {"too short", mac_bytes({0x02, 1, 2, 3, 4}), 1, false, emu::pd_bad_address},
      {"a group address", mac_bytes({0x01, 1, 2, 3, 4, 5}), 1, false, emu::pd_bad_address},
      {"while another handle is open", mac_bytes({0x02, 1, 2, 3, 4, 5}), 1, true, emu::pd_cant_set},
      {"a serial line", mac_bytes({0x02, 1, 2, 3, 4, 5}), 6, false, emu::pd_cant_set},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings.identity.link_class = c.link_class;
    install();
    uint16_t h = open(c.link_class);
    if (c.second_handle) {
      // The first handle already holds the catch-all type, so the second has to name a type of its
      // own or it would be refused as a duplicate.
      ASSERT_FALSE(failed(access_type(c.link_class, {0x08, 0x06})));
    }
    emu::dosmemput(c.addr.data(), c.addr.size(), emu::linear(rx.seg, 0x0900));
    dpmi_regs in{};
    in.x.bx = h;
    in.x.cx = uint16_t(c.addr.size());
    in.x.es = rx.seg;
    in.x.di = 0x0900;
    ASSERT_EQ(error(call(0x19, in)), c.error);
    if (c.error) continue;
    in.x.cx = 6;
    // A different offset from the one the new address was passed in. Reading back at 0x0900 would
    // find the test's own bytes even if the driver wrote nothing.
    in.x.di = 0x0A00;
    ASSERT_FALSE(failed(call(0x06, in)));
    uint8_t got[6];
    emu::dosmemget(emu::linear(rx.seg, 0x0A00), 6, got);
    EXPECT_EQ(0, std::memcmp(got, c.addr.data(), 6));
  }
}

TEST_F(Functions, StatisticsCountPerHandle) {
  uint16_t ip = access_type(1, {0x08, 0x00}).x.ax;
  uint16_t rest = open();
  arrive(ether(own_mac, peer_mac, 0x0800, 100));
  arrive(ether(own_mac, peer_mac, 0x0806, 28));
  arrive(ether(own_mac, peer_mac, 0x0806, 28));
  send(ether(peer_mac, own_mac, 0x0800, 50));
  // Set after the frames that must be counted as received. The frame that follows adds 1 to the
  // loss count of the 0x0800 handle and nothing to its packets or bytes in.
  rx.refuse = true;
  arrive(ether(own_mac, peer_mac, 0x0800, 60));
  emu::pktdrv_fault_settings().refuse_sends = 1;
  send(ether(peer_mac, own_mac, 0x0806, 28));

  struct expect_case {
    uint16_t handle;
    uint32_t v[7];
  };
  // Sizes include the 14-byte header: 100 + 14 = 114 in and 50 + 14 = 64 out for 0x0800, and 2 *
  // (28 + 14) = 84 in for the other handle. send() passes no handle, so a transmission is charged
  // by its frame type; the refused 0x0806 send lands on the catch-all as the 1 at index 5.
  const expect_case cases[] = {
      {ip, {1, 1, 114, 64, 0, 0, 1}},
      {rest, {2, 0, 84, 0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    dpmi_regs in{};
    in.x.bx = c.handle;
    auto r = call(0x18, in);
    ASSERT_FALSE(failed(r));
    for (int i = 0; i < 7; ++i)
      EXPECT_EQ(emu::peekl(emu::linear(r.x.ds, uint16_t(r.x.si + 4 * i))), c.v[i])
          << "handle " << c.handle << " counter " << i;
  }
  dpmi_regs in{};
  in.x.bx = 0x4444;
  EXPECT_EQ(error(call(0x18, in)), emu::pd_bad_handle);
}

// The compression statistics of the two PPP drivers: a TCP/IPv4 packet
// over a PPP line, and what the record and the slot chain then say.
bytes ipv4_tcp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport) {
  // A 20-byte IPv4 header followed by a 20-byte TCP header, with no data. 0x45 means version 4 and
  // 5 words of header, 0x50 at byte 32 gives the same length for TCP, and the checksums stay 0.
  bytes p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = 6;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = uint8_t(src >> (24 - 8 * i));
    p[16 + i] = uint8_t(dst >> (24 - 8 * i));
  }
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  p[32] = 0x50;
  return p;
}

// The name alone decides, since the link class stays at its default. It is matched whole and
// without regard to case: dropping the final F from the first name is enough to lose the function.
TEST_F(Functions, VendorStatisticsOnlyForThePppDriverNames) {
  const struct {
    const char* name;
    bool offered;
  } cases[] = {
      {"PPPD220F", true}, {"LADSoftPPP$", true}, {"ladsoftppp$", true},
      {"KiwaPKT", false}, {"PPPD220", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.identity.name = c.name;
    install();
    dpmi_regs in{};
    in.x.ax = 0x8100;
    in.x.cx = 58;
    auto r = call(0x81, in);
    EXPECT_EQ(error(r), c.offered ? 0 : emu::pd_bad_command);
    if (!c.offered) continue;
    in.x.ax = 0x8100;
    // One byte less than the 58-byte record, so the call is refused for space instead of returning
    // a shortened record.
    in.x.cx = 57;
    EXPECT_EQ(error(call(0x81, in)), emu::pd_no_space);
  }
}

TEST_F(Functions, VendorStatisticsTrackTcpConnections) {
  settings.identity.name = "PPPD220F";
  settings.identity.link_class = 18;
  install();
  open(18);
  const uint32_t a = 0x0A000001, b = 0x0A000002;
  send(ipv4_tcp(a, b, 1025, 80));
  send(ipv4_tcp(a, b, 1025, 80));
  send(ipv4_tcp(a, b, 1026, 23));
  bytes udp = ipv4_tcp(a, b, 53, 53);
  // Byte 9 is the IPv4 protocol, and 17 is UDP. The packet must count as non-TCP and start no
  // search for a connection.
  udp[9] = 17;
  send(udp);

  dpmi_regs in{};
  in.x.ax = 0x8100;
  in.x.cx = 58;
  auto r = call(0x81, in);
  ASSERT_FALSE(failed(r));
  uint8_t rec[58];
  emu::dosmemget(emu::linear(r.x.es, r.x.di), 58, rec);
  auto u32 = [&](int off) {
    return uint32_t(rec[off]) | uint32_t(rec[off + 1]) << 8 | uint32_t(rec[off + 2]) << 16 |
           uint32_t(rec[off + 3]) << 24;
  };
  // Four packets went out, three of them TCP. Each TCP packet costs one search; the first from
  // port 1025 and the one from 1026 miss, while the repeat finds its slot, so two slots are in
  // use.
  EXPECT_EQ(u32(10), 1u);   // non-TCP
  EXPECT_EQ(u32(14), 3u);   // TCP
  EXPECT_EQ(u32(26), 3u);   // searches
  EXPECT_EQ(u32(30), 2u);   // misses: two connections
  EXPECT_EQ(rec[4], 2);     // transmit slots in use

  // Follow the chain of transmit slots through the driver's segment.
  uint16_t off = uint16_t(rec[0] | rec[1] << 8);
  std::vector<uint16_t> dports;
  // Offset 0 ends the chain. The guard stops the walk after 8 slots, so a chain linked in a circle
  // fails the test instead of hanging it.
  for (int guard = 0; off && guard < 8; ++guard) {
    uint8_t slot[123];
    emu::dosmemget(emu::linear(r.x.es, off), sizeof slot, slot);
    // The saved packet headers start at byte 3 of a slot: source address at 3 + 12 = 15, last
    // destination byte at 3 + 19 = 22, ports from 3 + 20 = 23. Ports are in network order, high
    // byte first, unlike the link to the next slot in bytes 1 and 2.
    EXPECT_EQ(slot[15], 0x0A);
    EXPECT_EQ(slot[22], 0x02);
    EXPECT_EQ(slot[23] << 8 | slot[24], 1025 + int(dports.size()));
    dports.push_back(uint16_t(slot[25] << 8 | slot[26]));
    off = uint16_t(slot[1] | slot[2] << 8);
  }
  EXPECT_EQ(dports, (std::vector<uint16_t>{80, 23}));
}

}  // namespace

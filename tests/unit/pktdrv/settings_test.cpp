// The layer's settings for the driver: the backend, the identity and the
// faults, from the environment.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "platform/backend_tuntap.h"
#include "platform/dpmi.h"
#include "platform/memory.h"
#include "platform/pktdrv.h"
#include "platform/pktdrv_settings.h"
#include "driver_fixture.h"

namespace {

using namespace emu;
using pktdrv_test::signature_at;

// A variable that a test sets has to be listed here, or its value would leak into the tests after
// it and the caller's own environment would change the results.
const char* const all_keys[] = {
    "KIWA_PKTDRV",        "KIWA_PKTDRV_NAME",   "KIWA_PKTDRV_LEVEL",  "KIWA_PKTDRV_CLASS",
    "KIWA_PKTDRV_VERSION", "KIWA_PKTDRV_MTU",   "KIWA_PKTDRV_MAC",    "KIWA_PKTDRV_VECTOR",
    "KIWA_PKTDRV_FAULTS", "KIWA_PKTDRV_LOSS",   "KIWA_PKTDRV_CORRUPT", "KIWA_PKTDRV_CAPTURE",
};

// Clears the variables before each test, so that the defaults are really defaults, and again
// afterwards for whatever runs next in the process.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : all_keys) unsetenv(k);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(Settings, DefaultsWhenNothingIsSet) {
  pktdrv_settings s;
  ASSERT_TRUE(pktdrv_settings_from_env(&s));
  EXPECT_EQ(s.backend, "slirp");
  EXPECT_EQ(s.identity.vector, 0x60);
  EXPECT_EQ(s.identity.level, 6);
  EXPECT_EQ(s.identity.mtu, 1500);
  EXPECT_EQ(s.faults.multicast_capacity, 16u);
  EXPECT_FALSE(s.lossy.any());
  EXPECT_TRUE(s.capture.empty());
}

// The number formats differ by key: level, class and MTU are given in decimal, the version as hex
// with 0x, and the vector as hex even without a prefix, so "7e" is 0x7E. The MAC takes hex digits
// of either case.
TEST_F(Settings, IdentityFromTheEnvironment) {
  setenv("KIWA_PKTDRV", "wire", 1);
  setenv("KIWA_PKTDRV_NAME", "NDIS3PKT", 1);
  setenv("KIWA_PKTDRV_LEVEL", "2", 1);
  setenv("KIWA_PKTDRV_CLASS", "12", 1);
  setenv("KIWA_PKTDRV_VERSION", "0x0203", 1);
  setenv("KIWA_PKTDRV_MTU", "576", 1);
  setenv("KIWA_PKTDRV_MAC", "02:aa:BB:0c:0D:0e", 1);
  setenv("KIWA_PKTDRV_VECTOR", "7e", 1);
  pktdrv_settings s;
  ASSERT_TRUE(pktdrv_settings_from_env(&s));
  EXPECT_EQ(s.backend, "wire");
  EXPECT_EQ(s.identity.name, "NDIS3PKT");
  EXPECT_EQ(s.identity.level, 2);
  EXPECT_EQ(s.identity.link_class, 12);
  EXPECT_EQ(s.identity.version, 0x0203);
  EXPECT_EQ(s.identity.mtu, 576);
  const uint8_t mac[6] = {0x02, 0xAA, 0xBB, 0x0C, 0x0D, 0x0E};
  EXPECT_EQ(0, std::memcmp(s.identity.mac, mac, 6));
  EXPECT_EQ(s.identity.vector, 0x7E);
}

// The list mixes bare flags with name=number items. A bare refuse_access picks pd_type_inuse by
// itself, while the 9 given to fail_get_address is the driver error code to answer, pd_no_space.
TEST_F(Settings, FaultsFromTheEnvironment) {
  setenv("KIWA_PKTDRV_FAULTS",
         "refuse_access,fail_get_address=9,refuse_sends=4,async_stuck,async_unsupported,"
         "no_multicast,multicast_capacity=2,no_driver_info",
         1);
  pktdrv_settings s;
  ASSERT_TRUE(pktdrv_settings_from_env(&s));
  EXPECT_EQ(s.faults.refuse_access, pd_type_inuse);
  EXPECT_EQ(s.faults.fail_get_address, pd_no_space);
  EXPECT_EQ(s.faults.refuse_sends, 4u);
  EXPECT_TRUE(s.faults.async_stuck);
  EXPECT_TRUE(s.faults.async_unsupported);
  EXPECT_TRUE(s.faults.no_multicast);
  EXPECT_EQ(s.faults.multicast_capacity, 2u);
  EXPECT_TRUE(s.faults.no_driver_info);
}

// A plain number counts for both directions, so "3" sets tx_corrupt and rx_corrupt alike, while
// tx= and rx= set them apart. The seed travels in the loss variable.
TEST_F(Settings, DecoratorsFromTheEnvironment) {
  setenv("KIWA_PKTDRV_LOSS", "tx=5,rx=20,seed=9", 1);
  setenv("KIWA_PKTDRV_CORRUPT", "3", 1);
  setenv("KIWA_PKTDRV_CAPTURE", "/tmp/x.pcap", 1);
  pktdrv_settings s;
  ASSERT_TRUE(pktdrv_settings_from_env(&s));
  EXPECT_EQ(s.lossy.tx_loss, 5u);
  EXPECT_EQ(s.lossy.rx_loss, 20u);
  EXPECT_EQ(s.lossy.tx_corrupt, 3u);
  EXPECT_EQ(s.lossy.rx_corrupt, 3u);
  EXPECT_EQ(s.lossy.seed, 9u);
  EXPECT_EQ(s.capture, "/tmp/x.pcap");
}

// Each row breaks one rule. Numbers must be complete and in range: "6x" has a tail and 256 does
// not fit a byte. The vector is read as hex, so "100" is 256, past the last interrupt, and 21
// belongs to DOS. Among the faults, async_stuck takes no value, multicast_capacity needs one of at
// most 32, and refuse_access=0 would name no error.
TEST_F(Settings, UnusableValuesAreRefused) {
  const struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"KIWA_PKTDRV", "ethernet"},
      {"KIWA_PKTDRV", "tap:"},
      {"KIWA_PKTDRV", "tun"},
      {"KIWA_PKTDRV_LEVEL", "0"},
      {"KIWA_PKTDRV_LEVEL", "256"},
      {"KIWA_PKTDRV_LEVEL", "6x"},
      {"KIWA_PKTDRV_CLASS", ""},
      {"KIWA_PKTDRV_MTU", "-1"},
      {"KIWA_PKTDRV_MAC", "02:aa:bb"},
      {"KIWA_PKTDRV_MAC", "02:aa:bb:cc:dd:ee:ff:00"},
      {"KIWA_PKTDRV_MAC", "02::aa"},
      {"KIWA_PKTDRV_MAC", "02:aa:bb:cc:dd:"},
      {"KIWA_PKTDRV_VECTOR", "1f"},
      {"KIWA_PKTDRV_VECTOR", "100"},
      {"KIWA_PKTDRV_VECTOR", "21"},
      {"KIWA_PKTDRV_NAME", "a name much longer than thirty-one characters"},
      {"KIWA_PKTDRV_FAULTS", "refuse_everything"},
      {"KIWA_PKTDRV_FAULTS", "async_stuck=1"},
      {"KIWA_PKTDRV_FAULTS", "multicast_capacity"},
      {"KIWA_PKTDRV_FAULTS", "multicast_capacity=33"},
      {"KIWA_PKTDRV_FAULTS", "refuse_access=0"},
      {"KIWA_PKTDRV_LOSS", "101"},
      {"KIWA_PKTDRV_LOSS", "tx=5,up=3"},
      {"KIWA_PKTDRV_CORRUPT", "rx="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << "=" << c.value);
    // Clears the previous row's variable; otherwise its bad value would go on causing the refusal
    // and hide a row that is wrongly accepted.
    SetUp();
    setenv(c.key, c.value, 1);
    pktdrv_settings s;
    EXPECT_FALSE(pktdrv_settings_from_env(&s));
  }
}

// The part after the colon is a device name for tap and tun and an option for wire. Only tun
// changes the default class, to 6. Keywords are matched with case, so "TAP:kt0" fails.
TEST_F(Settings, BackendChoices) {
  const struct {
    const char* text;
    bool ok;
    backend_kind kind;
    const char* device;
    uint8_t cls;
    bool echo;
  } cases[] = {
      {"slirp", true, backend_kind::slirp, "", 1, false},
      {"tap:kt0", true, backend_kind::tap, "kt0", 1, false},
      {"tun:kn0", true, backend_kind::tun, "kn0", 6, false},
      {"wire", true, backend_kind::wire, "", 1, false},
      {"wire:echo", true, backend_kind::wire, "", 1, true},
      {"none", true, backend_kind::none, "", 1, false},
      {"wire:loud", false, backend_kind::slirp, "", 1, false},
      {"TAP:kt0", false, backend_kind::slirp, "", 1, false},
      {"", false, backend_kind::slirp, "", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    backend_choice b;
    ASSERT_EQ(backend_parse(c.text, &b), c.ok);
    // For a refused text only the result counts; the other columns of its row are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(b.kind, c.kind);
    EXPECT_EQ(b.device, c.device);
    EXPECT_EQ(b.default_class, c.cls);
    EXPECT_EQ(b.echo_broadcasts, c.echo);
  }
}

// A driver already installed is removed first, since its signature would be found by the scan. The
// scan covers vectors 0x20 to 0xFF, so a driver put at some other vector than the default would
// show as well.
TEST_F(Settings, NoneInstallsNoDriverAnywhere) {
  pktdrv_remove();
  pktdrv_settings s;
  s.backend = "none";
  EXPECT_FALSE(pktdrv_install(s));
  EXPECT_FALSE(pktdrv_installed());
  for (int v = 0x20; v <= 0xFF; ++v) EXPECT_FALSE(signature_at(v)) << std::hex << v;
}

TEST_F(Settings, StartupInstallsFromTheEnvironment) {
  setenv("KIWA_PKTDRV", "wire", 1);
  setenv("KIWA_PKTDRV_VECTOR", "0x6a", 1);
  // Shut down first, so that the startup below has a driver to install and does so from the
  // variables just set. The vector is given with a 0x prefix here, which is accepted too.
  pktdrv_shutdown();
  pktdrv_startup();
  EXPECT_TRUE(pktdrv_installed());
  EXPECT_TRUE(signature_at(0x6A));
  EXPECT_FALSE(signature_at(0x60));
}

// The text depends on the arguments alone, errno value and root flag included, so every row runs
// without privileges and without a device. The hint is a part the text must contain: for ENODEV a
// normal user is told to create the device with "user $USER", which lets that user attach to it
// later, while root gets the shorter command.
TEST_F(Settings, TunTapFailuresNameWhatToDo) {
  const struct {
    tuntap_mode mode;
    const char* step;
    int err;
    bool as_root;
    const char* hint;
  } cases[] = {
      {tuntap_mode::tap, "open", ENOENT, true, "modprobe tun"},
      {tuntap_mode::tap, "open", EACCES, false, "run as root"},
      {tuntap_mode::tap, "attach", ENODEV, true,
       "TAP device kt0 does not exist: create it and bring it up first "
       "(ip tuntap add dev kt0 mode tap && ip link set kt0 up)"},
      {tuntap_mode::tun, "attach", ENODEV, true, "(ip tuntap add dev kt0 mode tun && ip link"},
      {tuntap_mode::tap, "attach", ENODEV, false,
       "as root, create it for your user and bring it up first "
       "(ip tuntap add dev kt0 mode tap user $USER && ip link set kt0 up)"},
      {tuntap_mode::tun, "attach", ENETDOWN, true,
       "TUN device kt0 is down: bring it up first (ip link set kt0 up)"},
      {tuntap_mode::tap, "attach", ENETDOWN, false, "(as root: ip link set kt0 up)"},
      {tuntap_mode::tap, "attach", EPERM, false, "ip tuntap add dev kt0 mode tap user"},
      {tuntap_mode::tun, "attach", EPERM, false, "ip tuntap add dev kt0 mode tun user"},
      {tuntap_mode::tap, "attach", EBUSY, true, "in use by another program"},
      {tuntap_mode::tun, "attach", EINVAL, true, "another kind"},
      {tuntap_mode::tap, "attach", ENAMETOOLONG, true, "at most 15 characters"},
  };
  for (const auto& c : cases) {
    std::string t = tuntap_failure_text(c.mode, "kt0", c.step, c.err, c.as_root);
    EXPECT_NE(t.find(c.hint), std::string::npos) << t;
    // However long the advice, the message has to stay on one line.
    EXPECT_EQ(t.find('\n'), std::string::npos) << t;
  }
}

// Linux allows 15 characters in an interface name and this one has 25. The capture starts before
// the install because the reason goes to stderr, and the install itself only returns false.
TEST_F(Settings, OverlongDeviceNameIsRefusedWithoutTouchingTheHost) {
  pktdrv_settings s;
  s.backend = "tap:a-name-too-long-for-linux";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(pktdrv_install(s));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("too long"), std::string::npos) << err;
}

}  // namespace

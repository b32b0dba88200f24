// Loss, corruption and capture wrapped around the wire.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "driver_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace pktdrv_test;

class Decorators : public DriverTest {
 protected:
  void SetUp() override {}   // each test installs with its own decorators
  // Installs the driver with the current settings and opens it, so settings must be filled in
  // first. A link class of 0 opens as class 1. Tests with several cases call it again for each.
  void start() {
    install();
    open(settings.identity.link_class ? settings.identity.link_class : 1);
  }
  // Sends n numbered frames and feeds n numbered frames in; returns the
  // numbers that crossed each way.
  void traffic(int n, std::vector<int>* out_nums, std::vector<int>* in_nums) {
    for (int i = 0; i < n; ++i) {
      bytes f = ether(peer_mac, own_mac, 0x0800);
      // Byte 14 is the first after the Ethernet header. It holds the frame's number in eight bits,
      // so n must not exceed 256 if the numbers are to stay distinct.
      f[14] = uint8_t(i);
      send(f);
      bytes g = ether(own_mac, peer_mac, 0x0800);
      g[14] = uint8_t(i);
      emu::wire_inject(g.data(), g.size());
    }
    // Lets the driver take the injected frames before rx.frames is read.
    emu::interrupt_point();
    for (const auto& f : sent()) out_nums->push_back(f[14]);
    for (const auto& f : rx.frames) in_nums->push_back(f[14]);
  }
};

// XOR leaves a 1 wherever the frames differ, and the ones are added up over the length of a, so b
// must be at least as long.
int count_bit_differences(const bytes& a, const bytes& b) {
  int n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += __builtin_popcount(unsigned(a[i] ^ b[i]));
  return n;
}

TEST_F(Decorators, LossRatesPerDirection) {
  struct loss_case {
    unsigned tx, rx;
    size_t min_out, max_out, min_in, max_in;
  };
  // Losses are percentages. Rates of 0 and 100 must be exact, while the last row leaves room for
  // chance: about 50 of 100 frames should go out, with 30 to 70 accepted, and about 90 come in,
  // with 80 to 98 accepted.
  const loss_case cases[] = {
      {0, 0, 100, 100, 100, 100},
      {100, 0, 0, 0, 100, 100},
      {0, 100, 100, 100, 0, 0},
      {50, 10, 30, 70, 80, 98},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tx " << c.tx << " rx " << c.rx);
    // Starts from the defaults so that nothing set for the previous row carries over.
    settings.lossy = {};
    settings.lossy.tx_loss = c.tx;
    settings.lossy.rx_loss = c.rx;
    // traffic reads all that rx.frames holds, so frames of an earlier case would be counted again.
    rx.frames.clear();
    start();
    std::vector<int> out, in;
    traffic(100, &out, &in);
    EXPECT_GE(out.size(), c.min_out);
    EXPECT_LE(out.size(), c.max_out);
    EXPECT_GE(in.size(), c.min_in);
    EXPECT_LE(in.size(), c.max_in);
    // What survives keeps its order.
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    EXPECT_TRUE(std::is_sorted(in.begin(), in.end()));
  }
}

TEST_F(Decorators, OneSeedOneLossPattern) {
  std::vector<int> runs[3];
  // The repeated 7 must lose the same frames twice; 8 must lose different ones. Sixty frames at 30
  // percent give the patterns room to differ.
  const uint64_t seeds[3] = {7, 7, 8};
  for (int k = 0; k < 3; ++k) {
    settings.lossy = {};
    settings.lossy.tx_loss = 30;
    settings.lossy.seed = seeds[k];
    rx.frames.clear();
    start();
    std::vector<int> in;
    traffic(60, &runs[k], &in);
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_NE(runs[0], runs[2]);
}

TEST_F(Decorators, CorruptionFlipsOneBitOfTheFrame) {
  settings.lossy.tx_corrupt = 100;
  settings.lossy.rx_corrupt = 100;
  start();
  bytes f = ether(peer_mac, own_mac, 0x0800, 60);
  send(f);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), f.size());
  EXPECT_EQ(count_bit_differences(out[0], f), 1);
  // The caller's frame in DOS memory is left as it was.
  bytes still(f.size());
  // Reads the frame back from the memory it was sent from, to show that the flipped bit went into
  // a copy.
  emu::dosmemget(emu::linear(rx.seg, tx_off), still.size(), still.data());
  EXPECT_EQ(still, f);

  settings.lossy = {};
  settings.lossy.rx_corrupt = 100;
  start();
  // The flipped bit may fall in the destination address, and the frame must be delivered even
  // then.
  set_promiscuous();
  bytes g = ether(own_mac, peer_mac, 0x0800, 60);
  arrive(g);
  ASSERT_EQ(rx.frames.size(), 1u);
  EXPECT_EQ(count_bit_differences(rx.frames[0], g), 1);
}

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

// Puts the value together byte by byte, so neither the host's byte order nor alignment matters.
// Four bytes must exist from at onwards.
uint32_t le32(const bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

TEST_F(Decorators, CaptureRecordsBothWaysWithTheClassLinkType) {
  struct capture_case {
    uint8_t link_class;
    uint32_t link_type;
  };
  const capture_case cases[] = {{1, 1}, {3, 6}, {8, 7}, {12, 10}, {6, 101}, {18, 101}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.link_class));
    kiwa_test::temp_dir dir("kiwa-capture-");
    std::string path = dir.file("capture.pcap");
    settings.capture = path;
    settings.identity.link_class = c.link_class;
    rx.frames.clear();
    start();
    // The frames here are filled with a single byte value and carry no address of this card, so
    // normal reception could drop the incoming one.
    set_promiscuous();
    bytes out(40, 0x45);
    bytes in(52, 0x46);
    send(out);
    arrive(in);
    bytes file = read_file(path);
    // A 24-byte file header, then a 16-byte header before each frame: 24 + 16 + 40 + 16 + 52 =
    // 148.
    ASSERT_EQ(file.size(), 24u + 16 + out.size() + 16 + in.size());
    EXPECT_EQ(le32(file, 0), 0xA1B2C3D4u);
    EXPECT_EQ(le32(file, 20), c.link_type);
    // The record header holds the captured length at byte 8 and the original length at byte 12;
    // they are equal because nothing is cut off.
    EXPECT_EQ(le32(file, 24 + 8), out.size());
    EXPECT_EQ(le32(file, 24 + 12), out.size());
    EXPECT_EQ(bytes(file.begin() + 40, file.begin() + 40 + long(out.size())), out);
    // The first record's data runs from 40 to 80, so the second header starts at 80 and its data
    // at 96.
    size_t second = 40 + out.size();
    EXPECT_EQ(le32(file, second + 8), in.size());
    EXPECT_EQ(bytes(file.begin() + long(second) + 16, file.end()), in);
  }
}

TEST_F(Decorators, CaptureSeesWhatTheLossDecoratorLetThrough) {
  // Capture is outermost: it records what the card handed over, also
  // what a lossy medium then lost.
  kiwa_test::temp_dir dir("kiwa-capture-");
  std::string path = dir.file("capture.pcap");
  settings.capture = path;
  settings.lossy.tx_loss = 100;
  start();
  send(ether(peer_mac, own_mac, 0x0800));
  EXPECT_EQ(sent().size(), 0u);
  bytes file = read_file(path);
  // One file header, one record header and the 60-byte frame make 100 bytes, although nothing
  // reached the wire.
  EXPECT_EQ(file.size(), 24u + 16 + 60);
}

}  // namespace

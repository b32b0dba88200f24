// Internet checksum: known vectors, alignment independence and the IPv6
// pseudo-header sum against an independent big-endian reference.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/pcconfig.h"
#include "diag/pcstat.h"
#include "net/chksum.h"

using namespace kiwa;

namespace {

// Places bytes at a chosen misalignment inside an aligned buffer.
struct placed {
  alignas(8) uint8_t buf[1600 + 8];
  uint8_t* p;
  placed(const std::vector<uint8_t>& bytes, unsigned misalign) {
    p = buf + misalign;
    std::memcpy(p, bytes.data(), bytes.size());
  }
};

uint16_t mem16(uint16_t v) {  // the two bytes of v as they lie in memory
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  return uint16_t(b[0] << 8 | b[1]);
}

// RFC 1071 done the textbook way: big-endian 16-bit words.
uint16_t ref_sum_be(const uint8_t* p, size_t n, uint64_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

}  // namespace

TEST(Checksum, Rfc1071ExampleAtEvenAndOddAddresses) {
  const std::vector<uint8_t> v = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  for (unsigned mis : {0u, 1u, 2u, 3u}) {
    placed d(v, mis);
    uint16_t s = inet_checksum(d.p, unsigned(v.size()));
    EXPECT_EQ(mem16(s), 0xDDF2) << "misalign " << mis;
    EXPECT_EQ(mem16(uint16_t(~s)), 0x220D) << "misalign " << mis;
  }
}

TEST(Checksum, Ipv4HeaderWithItsChecksumSumsToAllOnes) {
  // A captured UDP datagram's header, checksum B8 61 in place.
  const std::vector<uint8_t> hdr = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                    0xB8, 0x61, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  for (unsigned mis : {0u, 1u, 2u, 3u}) {
    placed d(hdr, mis);
    EXPECT_EQ(inet_checksum(d.p, 20), 0xFFFF) << "misalign " << mis;
    d.p[10] = d.p[11] = 0;
    uint16_t c = uint16_t(~inet_checksum(d.p, 20));
    std::memcpy(d.p + 10, &c, 2);
    EXPECT_EQ(d.p[10], 0xB8);
    EXPECT_EQ(d.p[11], 0x61);
  }
}

TEST(Checksum, EmptyAndAllZeroInputs) {
  uint8_t z[300] = {};
  EXPECT_EQ(inet_checksum(z, 0), 0);
  EXPECT_EQ(inet_checksum(z + 1, 0), 0);
  for (unsigned n : {1u, 2u, 3u, 5u, 128u, 299u}) EXPECT_EQ(inet_checksum(z + 1, n), 0) << n;
}

TEST(Checksum, FastFormMatchesPortableAndReferenceForEveryAlignment) {
  std::vector<uint8_t> data(1600);
  uint32_t x = 12345;
  for (auto& b : data) { x = x * 1103515245u + 12345u; b = uint8_t(x >> 16); }
  // Bytes near 0xFF drive the carries hardest.
  std::vector<uint8_t> ones(1600, 0xFF);
  ones[7] = 0xFE;
  for (const auto* src : {&data, &ones}) {
    // Short sums take four words a round, then single words: lengths at
    // both edges.
    for (unsigned n : {1u, 2u, 3u, 4u, 6u, 7u, 15u, 16u, 17u, 20u, 31u, 32u, 33u, 60u, 64u, 65u,
                       68u, 127u, 128u, 129u, 131u, 143u, 144u, 145u, 255u, 256u, 1500u, 1599u}) {
      for (unsigned mis : {0u, 1u, 2u, 3u}) {
        placed d(*src, mis);
        uint16_t fast = inet_checksum(d.p, n);
        EXPECT_EQ(fast, inet_checksum_portable(d.p, n)) << "len " << n << " misalign " << mis;
        EXPECT_EQ(mem16(fast), ref_sum_be(d.p, n)) << "len " << n << " misalign " << mis;
        // The form of a processor without SSE2, which this one would not take.
        EXPECT_EQ(inet_checksum_wide32(d.p, n), fast) << "32-bit, len " << n << " misalign " << mis;
      }
    }
  }
}

// The copying sum leaves the bytes at dst and gives the sum of dst, for
// every alignment of either end, lengths around its 16-byte steps, and a
// megabyte of ones, which would overflow its lanes were they not emptied.
TEST(Checksum, CopyingSumCopiesAndMatchesTheSumOfTheCopy) {
  std::vector<uint8_t> data(1600);
  uint32_t x = 54321;
  for (auto& b : data) { x = x * 1103515245u + 12345u; b = uint8_t(x >> 16); }
  std::vector<uint8_t> ones(1600, 0xFF);
  for (const auto* src : {&data, &ones}) {
    for (unsigned n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 127u, 128u, 129u, 143u, 144u, 145u,
                       1459u, 1460u, 1480u, 1599u}) {
      for (unsigned from : {0u, 1u, 2u, 3u}) {
        for (unsigned to : {0u, 1u, 2u}) {
          placed in(*src, from);
          alignas(8) uint8_t out[1600 + 16];
          std::memset(out, 0xA5, sizeof out);
          uint16_t sum = inet_copy_sum(out + to, in.p, n);
          ASSERT_EQ(std::memcmp(out + to, in.p, n), 0) << "len " << n;
          EXPECT_EQ(out[to + n], 0xA5) << "len " << n << ": written past the end";
          EXPECT_EQ(sum, inet_checksum_portable(in.p, n))
              << "len " << n << " from +" << from << " to +" << to;
        }
      }
    }
  }
  std::vector<uint8_t> big((1u << 20) + 1, 0xFF), copy(big.size());
  big[1] = 0xFE;
  EXPECT_EQ(mem16(inet_copy_sum(copy.data(), big.data(), unsigned(big.size()))),
            ref_sum_be(big.data(), big.size()));
  EXPECT_EQ(mem16(inet_checksum(big.data(), unsigned(big.size()))),
            ref_sum_be(big.data(), big.size()));
  EXPECT_EQ(mem16(inet_checksum_wide32(big.data(), unsigned(big.size()))),
            ref_sum_be(big.data(), big.size()));
  EXPECT_EQ(copy, big);
}

TEST(Checksum, Ipv6PseudoHeaderSum) {
  // IPv6 header fe80::1 -> ff02::1, an ICMPv6 echo request of 16 bytes.
  uint8_t ip6[40] = {0x60, 0, 0, 0, 0, 16, 58, 255};
  ip6[8] = 0xFE; ip6[9] = 0x80; ip6[23] = 0x01;
  ip6[24] = 0xFF; ip6[25] = 0x02; ip6[39] = 0x01;
  uint8_t msg[16] = {128, 0, 0, 0, 0x12, 0x34, 0x00, 0x01, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};

  // Independent reference: RFC 2460's 40-byte pseudo-header, big-endian words.
  uint8_t ph[40] = {};
  std::memcpy(ph, ip6 + 8, 32);
  ph[35] = sizeof msg;
  ph[39] = 58;
  uint32_t s = uint32_t(ref_sum_be(ph, 40)) + ref_sum_be(msg, sizeof msg);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  uint16_t want_be = uint16_t(~s);

  uint16_t c = _ip6_pseudo_checksum(ip6, 58, msg, sizeof msg);
  EXPECT_EQ(mem16(c), want_be);
  std::memcpy(msg + 2, &c, 2);
  EXPECT_EQ(_ip6_pseudo_checksum(ip6, 58, msg, sizeof msg), 0xFFFF);
  msg[9] ^= 0x04;
  EXPECT_NE(_ip6_pseudo_checksum(ip6, 58, msg, sizeof msg), 0xFFFF);
}

TEST(Checksum, Ipv6VerifiersCountAndComplain) {
  uint8_t ip6[40] = {0x60};
  ip6[8] = 0x20; ip6[9] = 0x01; ip6[23] = 0x05;
  ip6[24] = 0x20; ip6[25] = 0x01; ip6[39] = 0x06;
  struct row {
    uint8_t nh;
    int (*ok)(const void*, const void*, unsigned);
    unsigned cksum_at;
    const uint32_t* counter;
    const char* complaint;
  };
  const row rows[] = {
      {6, kiwa::_tcp6_checksum_ok, 16, &kiwa::tcp_counters.rcvbadsum, "bad tcp checksum\r\n"},
      {17, kiwa::_udp6_checksum_ok, 6, &kiwa::udp_counters.badsum, "bad udp checksum\r\n"},
      {58, kiwa::_icmp6_checksum_ok, 2, nullptr, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(int(r.nh));
    uint8_t msg[24] = {0x12, 0x34, 0x00, 0x50, 1, 2, 3, 4, 5, 6, 7, 8, 0x50, 0x10, 0x20, 0x00};
    msg[r.cksum_at] = msg[r.cksum_at + 1] = 0;
    uint16_t c = _ip6_pseudo_checksum(ip6, r.nh, msg, sizeof msg);
    std::memcpy(msg + r.cksum_at, &c, 2);
    uint32_t before = r.counter ? *r.counter : 0;
    kiwa::debug_level = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.ok(ip6, msg, sizeof msg), 1);
    msg[20] ^= 0x80;
    EXPECT_EQ(r.ok(ip6, msg, sizeof msg), 0);
    std::string said = testing::internal::GetCapturedStdout();
    if (r.counter) {
      EXPECT_EQ(*r.counter - before, 1u);
      EXPECT_EQ(said, r.complaint);
    } else {
      EXPECT_EQ(said, "");
    }
    kiwa::debug_level = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.ok(ip6, msg, sizeof msg), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

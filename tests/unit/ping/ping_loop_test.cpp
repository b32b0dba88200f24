// The ping program's loop, run in this process on the wire: a scripted peer
// answers from the clock's yield hook, so receipt numbering, timing and the
// end by a key are exact.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/hostid.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/pcarp.h"
#include "platform/backend_wire.h"
#include "platform/clock.h"
#include "platform/dos.h"
#include "support/child_process.h"
#include "support/ip4_frames.h"
#include "support/temp_dir.h"
#include "support/udp_frames.h"

// Renaming main lets the program's source be included here and called as a function, with its
// globals and the stack's shared with the tests.
#define main ping_main
#include "programs/ping/ping.cpp"
#undef main

using kiwa_test::bytes;
using kiwa_test::ip4;

namespace {

constexpr uint32_t PEER = ip4(10, 0, 0, 1);
constexpr uint8_t PEER_MAC[6] = {0x02, 0, 0, 0, 0, 0x01};

// The peer: sees every echo request the stack sends and answers as the
// scenario says, one millisecond of virtual time per yield.
struct peer_script {
  // The ICMP message is kept whole, so that a reply built later can echo its identifier, number
  // and pattern.
  struct request { uint32_t number; bytes icmp; uint64_t at_ms; };
  std::vector<request> requests;
  // Moves in step with the virtual clock, one per yield, and is the time base for due replies and
  // for the key.
  uint64_t now_ms = 0;
  uint64_t key_at_ms = 0;            // push a key at this time (0: never)
  // Called once a request has been stored, with its zero-based index: index 0 is the first request
  // of the run. Being a plain function pointer, it takes lambdas without captures, so scenarios
  // reach the script through the first argument.
  void (*on_request)(peer_script&, size_t index) = nullptr;
  struct pending { uint64_t at_ms; bytes frame; };
  std::vector<pending> replies;
  uint32_t dns_answer = 0;            // the address every name resolves to
  int dns_queries = 0;

  // Answers one DNS query with dns_answer and queues the frame; a datagram that does not parse as
  // a query is ignored and not counted.
  void answer_dns(const bytes& frame) {
    auto q = kiwa_test::parse_dns_query(kiwa_test::parse_sent_udp(frame));
    if (!q.ok) return;
    const bytes addr = {uint8_t(dns_answer >> 24), uint8_t(dns_answer >> 16),
                        uint8_t(dns_answer >> 8), uint8_t(dns_answer)};
    // One question and one answer. The bytes C0 0C are a compressed name pointing to offset 12,
    // where the question's name starts right after the 12-byte header.
    bytes answer = kiwa_test::cat({kiwa_test::dns_header(q.id, 0x8180, 1, 1), q.question,
                                   kiwa_test::dns_rr({0xC0, 0x0C}, 1, 1, 256, addr)});
    kiwa_test::udp_addressing u;
    // Addresses and ports mirror the query, so the answer comes from the server that was asked and
    // goes to the port that asked.
    u.src = q.server;
    u.dst = kiwa::my_ip_addr;
    u.sport = 53;
    u.dport = q.sport;
    replies.push_back({now_ms + 1, kiwa_test::eth_frame(kiwa::_eth_own_mac, PEER_MAC, 0x0800,
                                                        kiwa_test::udp_datagram(u, answer))});
    ++dns_queries;
  }

  // Queues an echo reply to a stored request. With a delay of 0 it is delivered within the same
  // step, because step sends out due replies after it has gathered the requests.
  void reply(size_t index, uint64_t delay_ms = 0) {
    const auto& q = requests[index];
    bytes m = q.icmp;
    m[0] = 0;
    m[2] = m[3] = 0;
    uint16_t c = uint16_t(~kiwa::inet_checksum(m.data(), unsigned(m.size())));
    std::memcpy(&m[2], &c, 2);
    kiwa_test::ip4_fields s;
    s.src = PEER;
    s.dst = kiwa::my_ip_addr;
    replies.push_back({now_ms + delay_ms,
                       kiwa_test::eth_frame(kiwa::_eth_own_mac, PEER_MAC, 0x0800,
                                            kiwa_test::ip4_datagram(s, m))});
  }

  // One yield of the stack: advance the time, read what was sent, deliver what is due, then press
  // the key if its time has come. The program's waiting is what drives this, so a loop that never
  // yielded would see no time pass.
  static void step(void* ctx) {
    auto& p = *static_cast<peer_script*>(ctx);
    emu::clock_advance_ms(1);
    ++p.now_ms;
    std::vector<uint8_t> f;
    while (emu::wire_take_sent(&f)) {
      auto s = kiwa_test::parse_sent(f);
      if (s.ok && s.proto == 17) {
        p.answer_dns(f);
        continue;
      }
      // Messages under 12 bytes have no number to read, and types other than 8 are not echo
      // requests.
      if (!s.ok || s.proto != 1 || s.payload.size() < 12 || s.payload[0] != 8) continue;
      uint32_t number;
      std::memcpy(&number, &s.payload[8], 4);
      // Stored before the callback runs, since the callback passes the index on to reply.
      p.requests.push_back({number, s.payload, p.now_ms});
      if (p.on_request) p.on_request(p, p.requests.size() - 1);
    }
    // Due frames go out in the order they were queued. erase returns the next element, so the
    // iterator advances in the other branch alone.
    for (auto it = p.replies.begin(); it != p.replies.end();) {
      if (it->at_ms <= p.now_ms) {
        emu::wire_inject(it->frame.data(), it->frame.size());
        it = p.replies.erase(it);
      } else {
        ++it;
      }
    }
    // Cleared after the push, so the key is pressed once.
    if (p.key_at_ms && p.now_ms >= p.key_at_ms) {
      emu::key_push(0x1C0D);
      p.key_at_ms = 0;
    }
  }
};

class PingLoop : public ::testing::Test {
 protected:
  peer_script peer;
  kiwa_test::temp_dir dir{"kiwa-ping-"};

  void SetUp() override {
    dir.write("KIWANO.CFG", "MY_IP = 10.0.0.2\nNETMASK = 255.255.255.0\n"
                            "ETHIP = 02:00:00:00:00:01, 10.0.0.1\n");
    setenv("KIWANO_CFG", dir.path().c_str(), 1);
    emu::clock_use_virtual(true);
    // The stack starts here, as ping would start it, with the peer's
    // hardware address known; ping's own start-up call then finds it up.
    kiwa::my_ip_addr = ip4(10, 0, 0, 2);
    kiwa::my_netmask = ip4(255, 255, 255, 0);
    ASSERT_EQ(kiwa::sock_init(4470, 1740), 0);
    // The script answers no ARP requests, so PEER's hardware address has to be in the cache before
    // anything is sent.
    ASSERT_TRUE(kiwa::_arp_add_cache(PEER, PEER_MAC, 0));
    emu::set_yield_hook(peer_script::step, &peer);
  }

  // Runs ping in this process with the given arguments and leaves its standard output in out. In
  // these tests the result is 1 when a reply was received and 0 when there was none.
  int run(std::vector<const char*> args) {
    args.insert(args.begin(), "ping");
    args.push_back(nullptr);
    testing::internal::CaptureStdout();
    // argv ends with a null pointer that argc must not count, hence the size less one.
    int status = ping_main(int(args.size()) - 1, const_cast<char**>(args.data()));
    // Text still buffered in stdio would be missing from the capture without this flush.
    std::fflush(stdout);
    out = testing::internal::GetCapturedStdout();
    return status;
  }
  std::string out;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST_F(PingLoop, OutOfOrderRepliesAreMarked) {
  // Reply 1 at once; reply 2 held back until request 3 has gone, then 3, 2.
  peer.on_request = [](peer_script& p, size_t i) {
    if (i == 0) p.reply(0);
    if (i == 2) {
      // Reply 3 is due at once and reply 2 a millisecond later. If both lay in the table together,
      // the lookup would hand out 2 first and the disorder would vanish.
      p.reply(2);
      p.reply(1, 1);
    }
  };
  EXPECT_EQ(run({"-c", "3", "-w", "0.05", "10.0.0.1"}), 1);
  EXPECT_TRUE(has(out, "pinging 3 times once every 0.050s\n")) << out;
  EXPECT_TRUE(has(out, "\nsent PING # 1 PING receipt # 1 : response time")) << out;
  // The exclamation mark goes to both: 3 came while 2 was still awaited, and 2 came after 3.
  EXPECT_TRUE(has(out, "PING receipt # 2!: response time")) << out;
  EXPECT_TRUE(has(out, "PING receipt # 3!: response time")) << out;
  EXPECT_TRUE(has(out, "  Sent        : 3\n  Received    : 3\n")) << out;
  EXPECT_TRUE(has(out, "  Success     : 100.0 %\n")) << out;
}

TEST_F(PingLoop, ResponseTimeCountsFromTheLatestRequest) {
  // Reply 1 comes 30 ms after request 2 went out.
  peer.on_request = [](peer_script& p, size_t i) {
    if (i == 1) {
      p.reply(0, 30);
      p.reply(1, 60);
    }
  };
  EXPECT_EQ(run({"-c", "2", "-w", "0.2", "10.0.0.1"}), 1);
  // Request 2 goes out 0.2 s after request 1, so reply 1 is about 230 ms old, yet 0.03 is printed.
  // The text is matched as a prefix, leaving the later digits free.
  EXPECT_TRUE(has(out, "PING receipt # 1 : response time 0.03")) << out;
  EXPECT_TRUE(has(out, "PING receipt # 2 : response time 0.06")) << out;
  // The mean of about 0.03 and 0.06 is 0.045, which the prefix 0.04 covers.
  EXPECT_TRUE(has(out, "  Average RTT : 0.04")) << out;
}

TEST_F(PingLoop, WithoutRepliesOnlyAKeyEndsTheRun) {
  // Far longer than one wait, so a loop that gave up by itself would fail the check on now_ms.
  peer.key_at_ms = 5000;
  EXPECT_EQ(run({"10.0.0.1"}), 0);
  EXPECT_GE(peer.now_ms, 5000u);
  EXPECT_EQ(peer.requests.size(), 1u);
  EXPECT_TRUE(has(out, "\nsent PING # 1 ")) << out;
  EXPECT_TRUE(has(out, "\nPing Statistics\n  Sent        : 1\n  Received    : 0\n"
                       "  Success     : 0.0 %\n  There was no response from 10.0.0.1\n"))
      << out;
}

TEST_F(PingLoop, WaitAloneMeansTwoRequests) {
  peer.on_request = [](peer_script& p, size_t i) { p.reply(i, 2); };
  EXPECT_EQ(run({"-w", "0.05", "10.0.0.1"}), 1);
  EXPECT_TRUE(has(out, "pinging 2 times once every 0.050s\n")) << out;
  EXPECT_EQ(peer.requests.size(), 2u);
  EXPECT_TRUE(has(out, "  Received    : 2\n")) << out;
}

TEST_F(PingLoop, FloodPrintsDotsAndErasesThemForReplies) {
  peer.on_request = [](peer_script& p, size_t i) {
    if (i != 1) p.reply(i);   // request 2 is never answered
  };
  EXPECT_EQ(run({"-f", "-c", "4", "10.0.0.1"}), 1);
  EXPECT_TRUE(has(out, "pinging with 4 flood packets\n")) << out;
  // The statistics contain decimal points, which would be counted as flood dots, so counting stops
  // where they begin.
  size_t trace_end = out.find("\nPing Statistics");
  ASSERT_NE(trace_end, std::string::npos) << out;
  size_t dots = 0, bs = 0;
  for (char c : out.substr(0, trace_end)) {
    dots += c == '.';
    bs += c == '\b';
  }
  EXPECT_EQ(dots, 4u);
  EXPECT_EQ(peer.requests.size(), 4u);
  // Three of the four requests are answered, so at most three dots can be erased.
  EXPECT_LE(bs, 3u);
  EXPECT_TRUE(has(out, "  Sent        : 4\n")) << out;
}

TEST_F(PingLoop, PatternOfTheGivenSize) {
  peer.on_request = [](peer_script& p, size_t i) { p.reply(i); };
  EXPECT_EQ(run({"10.0.0.1", "64"}), 1);
  ASSERT_EQ(peer.requests.size(), 1u);
  const bytes& m = peer.requests[0].icmp;
  ASSERT_EQ(m.size(), 12u + 64u);
  // The pattern repeats the digits 0 to 9: byte 10 is '0' again and byte 63, the last, is '3'.
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(m[12 + i], '0' + i % 10) << i;
}

TEST_F(PingLoop, SizesOutsideTheRangeAndArgumentsAfterTheHost) {
  const std::string usage = "ping [-?dfhstv] [-c count] [-C COM-port] [-w wait] host [size]\n";
  // Options are not looked for after the host: "-c" there is the size.
  for (const char* size : {"63", "65504", "-c"}) {
    // The program exits on a bad size, so it runs in a child to keep the test process alive.
    auto r = kiwa_test::run_child([&] {
      const char* argv[] = {"ping", "10.0.0.1", size, nullptr};
      std::exit(ping_main(3, const_cast<char**>(argv)));
    });
    EXPECT_EQ(r.exit_code, 1) << size;
    EXPECT_EQ(r.out, "Illegal size (64 - 65503)\n" + usage) << size;
    EXPECT_EQ(r.err, "") << size;
  }
  EXPECT_TRUE(peer.requests.empty());
}

TEST_F(PingLoop, ANameIsResolvedAndItsAddressPinged) {
  // The peer doubles as the nameserver, so the one ARP entry serves both the query and the pings.
  kiwa::ip_list_add(&kiwa::nameserver_count, kiwa::MAX_NAMESERVERS, kiwa::nameserver_list, PEER);
  peer.dns_answer = PEER;
  peer.on_request = [](peer_script& p, size_t i) { p.reply(i); };
  EXPECT_EQ(run({"peer.example"}), 1);
  EXPECT_EQ(peer.dns_queries, 1);
  // rfind with position 0 matches at the start of the text alone, so this line must be the first
  // output.
  EXPECT_EQ(out.rfind("Resolving `peer.example'...[10.0.0.1]\n", 0), 0u) << out;
  EXPECT_TRUE(has(out, "There was no response") == false) << out;
  EXPECT_TRUE(has(out, "  Received    : 1\n")) << out;
}

TEST_F(PingLoop, ANameOfThisHostIsRefused) {
  kiwa::ip_list_add(&kiwa::nameserver_count, kiwa::MAX_NAMESERVERS, kiwa::nameserver_list, PEER);
  peer.dns_answer = kiwa::my_ip_addr;
  auto r = kiwa_test::run_child([&] {
    const char* argv[] = {"ping", "me.example", nullptr};
    std::exit(ping_main(2, const_cast<char**>(argv)));
  });
  EXPECT_EQ(r.exit_code, 3);
  // The lookup itself succeeded, so the resolver text printed after the refusal is the one for
  // RESOLVE_OK.
  EXPECT_EQ(r.out, std::string("Resolving `me.example'...[10.0.0.2]\nCannot connect to ourself\n") +
                       kiwa::resolve_strerror(kiwa::RESOLVE_OK) + "\n");
}

TEST_F(PingLoop, AnAddressOfZeroEndsWithTheResolverText) {
  auto r = kiwa_test::run_child([&] {
    const char* argv[] = {"ping", "0.0.0.0", nullptr};
    std::exit(ping_main(2, const_cast<char**>(argv)));
  });
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, std::string(kiwa::resolve_strerror(kiwa::resolve_error)) + "\n");
  EXPECT_TRUE(peer.requests.empty());
}

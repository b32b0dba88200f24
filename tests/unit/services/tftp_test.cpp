// The boot loader against a scripted TFTP server on the in-memory wire with
// a virtual clock: what it requests and acknowledges, what the writer gets,
// loss on either side, the server's errors, bad packets, and the transfer
// IDs that keep other senders out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <tcp.h>

#include "core/hostid.h"
#include "core/pcconfig.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/random.h"
#include "resolver/getserv.h"
#include "services/tftp.h"
#include "startup/sock_ini.h"
#include "support/link_wire.h"
#include "support/temp_dir.h"
#include "support/udp_frames.h"
#include "transport/ports.h"

namespace {

using kiwa_test::bytes;
using kiwa_test::ip4;

constexpr uint32_t MY_IP = ip4(10, 9, 0, 2);
constexpr uint32_t SERVER = ip4(10, 9, 0, 1);
constexpr uint32_t STRANGER = ip4(10, 9, 0, 66);
constexpr uint8_t SERVER_MAC[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint8_t STRANGER_MAC[6] = {0x02, 0, 0, 0, 0, 0x66};
// The port the scripted server sends its DATA from. Requests go to the service port instead, so
// the client has to learn this one from the first answer.
constexpr uint16_t TID = 40001;

bytes file_of(size_t n) {
  bytes f(n);
  // i * 7 alone repeats after 256 bytes and would make all full blocks alike. The slow term i /
  // 251 shifts them: byte 0 is 0 and byte 512 is 2, so a block written twice or out of order shows
  // in the comparison.
  for (size_t i = 0; i < n; ++i) f[i] = uint8_t(i * 7 + i / 251);
  return f;
}

// Both header fields are big-endian. The second one is the block number of a DATA or ACK and the
// error code of an ERROR.
bytes tftp_packet(uint16_t opcode, uint16_t number, const bytes& rest = {}) {
  bytes p(4 + rest.size());
  p[0] = uint8_t(opcode >> 8);
  p[1] = uint8_t(opcode);
  p[2] = uint8_t(number >> 8);
  p[3] = uint8_t(number);
  std::copy(rest.begin(), rest.end(), p.begin() + 4);
  return p;
}

bytes error_packet(uint16_t code, const std::string& text) {
  bytes t(text.begin(), text.end());
  t.push_back(0);
  return tftp_packet(kiwa::TFTP_ERROR, code, t);
}

// A datagram the client sent, with the TFTP fields read.
struct sent_tftp {
  kiwa_test::sent_udp udp;
  uint16_t opcode = 0, number = 0;
  std::string name, mode;      // of a request
  std::string text;            // of an error
};

sent_tftp read_sent(const kiwa_test::sent_udp& u) {
  sent_tftp t;
  t.udp = u;
  const bytes& d = u.data;
  // Short datagrams are read as far as they go: below two bytes the opcode stays 0, and a request
  // whose name has no terminator gets an empty mode.
  if (d.size() < 2) return t;
  t.opcode = uint16_t(d[0] << 8 | d[1]);
  if (t.opcode == kiwa::TFTP_RRQ) {
    auto nul = std::find(d.begin() + 2, d.end(), 0);
    t.name.assign(d.begin() + 2, nul);
    if (nul != d.end()) t.mode.assign(nul + 1, std::find(nul + 1, d.end(), 0));
  } else if (d.size() >= 4) {
    t.number = uint16_t(d[2] << 8 | d[3]);
    if (t.opcode == kiwa::TFTP_ERROR) t.text.assign(d.begin() + 4, std::find(d.begin() + 4, d.end(), 0));
  }
  return t;
}

// What the server of a test does with each datagram of the client; by
// default it serves the file as RFC 1350 has it, and re-sends a DATA that is
// not acknowledged within a second.
struct server_script {
  bytes file = file_of(100);
  // An entry is used up by the first loss, so the resend of the same block gets through. A block
  // listed twice would be lost twice.
  std::vector<uint16_t> lose_data;   // DATA blocks dropped the first time they are sent
  std::vector<uint16_t> lose_ack;    // ACKs of these blocks not seen the first time
  std::function<std::vector<bytes>(const sent_tftp&)> on_request;   // replaces DATA 1
};

// Client and server share one thread. While tftp_boot_load() waits, the stack yields into turn(),
// which reads what the client sent, plays the server and moves the virtual clock, so timeouts run
// without real waiting. A test changes script and the kiwa settings first, then runs the load and
// looks at sent, written and writer_calls.
class TftpLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::clock_use_virtual(true);
    emu::good_random_seed_for_tests(5);
    emu::set_yield_hook(&TftpLoad::on_yield, this);
    ASSERT_EQ(kiwa_test::open_wire_link(), 0);
    ASSERT_EQ(kiwa::init_localport(), 0xFFFF);
    kiwa::my_ip_addr = MY_IP;
    kiwa::my_netmask = ip4(255, 255, 255, 0);
    kiwa::_arp_init();
    // Both hosts are put in the ARP cache beforehand because the script answers no ARP requests.
    ASSERT_TRUE(kiwa::_arp_add_cache(SERVER, SERVER_MAC, 0));
    ASSERT_TRUE(kiwa::_arp_add_cache(STRANGER, STRANGER_MAC, 0));
    // The load runs as the last steps of start-up do: the stack counts as
    // started, so the services file is read where it is asked.
    kiwa::sock_init_called = 1;
    kiwa::tftp_server = SERVER;
    kiwa::tftp_set_boot_file("boot.bin", 8);
    kiwa::tftp_timeout = 2;
    kiwa::tftp_writer = &TftpLoad::writer;
    // Empties the wire, so that frames sent during start-up are not counted as the client's.
    kiwa_test::wire_sent();
    // These three are static, since the stack takes the writer as a plain function, and would
    // otherwise carry over from the test before.
    written.clear();
    writer_calls.clear();
    abort_after = -1;
  }
  // The hook holds a pointer to this fixture and must be gone before the object is.
  void TearDown() override { emu::set_yield_hook(nullptr, nullptr); }

  // The next case of a table starts again from a fresh stack.
  void restart() {
    // The hook goes first, so that a yield during the reset cannot run turn() on half-cleared
    // state. SetUp() installs it again and puts the settings back, which is why a test sets its
    // script after restart(), not before.
    emu::set_yield_hook(nullptr, nullptr);
    kiwa::stack_reset();
    emu::machine_stop();
    script = {};
    sent.clear();
    pending.clear();
    injected.clear();
    client_port = last_block = acked = 0;
    last_data_at = 0;
    SetUp();
  }

  static int writer(const void* data, int len) {
    auto* p = static_cast<const uint8_t*>(data);
    written.insert(written.end(), p, p + len);
    writer_calls.push_back(len);
    // The data is recorded even by the call that fails. With abort_after = 1 the first call
    // succeeds and the second returns -1; a negative value switches the abort off.
    return abort_after >= 0 && int(writer_calls.size()) > abort_after ? -1 : len;
  }

  static void on_yield(void* ctx) { static_cast<TftpLoad*>(ctx)->turn(); }

  // The machine's clock may start just before 0: read it signed.
  double now() const { return double(int64_t(emu::now_ns())) / 1e9; }

  void deliver_from(uint32_t src, const uint8_t mac[6], uint16_t sport, uint16_t dport,
                    const bytes& payload) {
    kiwa_test::wire_deliver(kiwa_test::eth_frame(kiwa::_eth_own_mac, mac, 0x0800,
                                                 kiwa_test::udp_datagram({src, MY_IP, sport, dport}, payload)));
  }

  void send_data(unsigned block) {
    // Blocks count from 1. In a file of 512 bytes block 2 starts at the end and is empty; in one
    // of 1025 bytes block 3 holds a single byte. Such a short block ends the transfer.
    size_t from = size_t(block - 1) * 512;
    size_t n = from >= script.file.size() ? 0 : std::min<size_t>(512, script.file.size() - from);
    bytes chunk(script.file.begin() + long(std::min(from, script.file.size())),
                script.file.begin() + long(std::min(from, script.file.size()) + n));
    // Noted before the loss is decided, so that a dropped block also falls due for the resend in
    // turn().
    last_block = block;
    last_data_at = now();
    if (take(script.lose_data, uint16_t(block))) return;
    pending.push_back(tftp_packet(kiwa::TFTP_DATA, uint16_t(block), chunk));
  }

  static bool take(std::vector<uint16_t>& list, uint16_t block) {
    auto it = std::find(list.begin(), list.end(), block);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
  }

  // The server's side of one turn of the client's wait.
  void turn() {
    // The order matters: reading the client first can queue new DATA, and injected datagrams are
    // then delivered directly, ahead of that queue.
    collect();
    for (auto& f : injected)
      if (!f.done && acked >= f.after_ack) {
        f.done = true;
        f.send();
      }
    // acked has 16 bits while last_block counts on, so the low half is compared. Before the first
    // DATA last_block is 0 and nothing is sent again.
    if (last_block && uint16_t(last_block) != acked && now() - last_data_at >= 1.0) send_data(last_block);
    while (!pending.empty()) {
      deliver_from(SERVER, SERVER_MAC, TID, client_port, pending.front());
      pending.pop_front();
    }
    // Twenty turns make up the second after which a block is sent again.
    emu::clock_advance_ms(50);
  }

  // What the client sent since the last look, with the server's answers
  // queued.
  void collect() {
    for (const auto& u : kiwa_test::sent_udp_all(kiwa_test::wire_sent())) {
      sent_tftp t = read_sent(u);
      sent.push_back(t);
      // Datagrams to other hosts stay in sent for the test to examine but get no answer.
      if (u.ip.dst != SERVER) continue;
      if (t.opcode == kiwa::TFTP_RRQ) {
        // Taken from each request, since a new attempt may come from another port.
        client_port = u.sport;
        if (script.on_request) {
          for (const bytes& b : script.on_request(t)) pending.push_back(b);
        } else {
          send_data(1);
        }
      } else if (t.opcode == kiwa::TFTP_ACK && u.dport == TID) {
        // A lost ACK leaves acked behind, and this is what makes turn() send the block again.
        if (take(script.lose_ack, t.number)) continue;
        // One more than the full blocks, because a short or empty block has to close the file: 0
        // and 100 bytes give 1, 512 gives 2.
        size_t blocks = script.file.size() / 512 + 1;
        // A repeated ACK of an earlier block is passed over, so it cannot push the server ahead.
        if (t.number != uint16_t(last_block)) continue;
        acked = t.number;
        if (last_block < blocks) send_data(last_block + 1);
      }
    }
  }

  // The client's datagrams of one opcode.
  std::vector<sent_tftp> sent_of(uint16_t opcode) {
    // The final ACK may leave after the last yield, so the wire is read once more here.
    collect();
    std::vector<sent_tftp> v;
    for (const auto& t : sent)
      if (t.opcode == opcode) v.push_back(t);
    return v;
  }

  // A stranger's datagrams, sent once the client has acknowledged a block.
  struct injection {
    uint16_t after_ack;
    std::function<void()> send;
    bool done = false;
  };
  void inject_after_ack(uint16_t n, std::function<void()> send) {
    injected.push_back({n, std::move(send)});
  }

  server_script script;
  std::vector<sent_tftp> sent;
  std::deque<bytes> pending;
  std::vector<injection> injected;
  uint16_t client_port = 0;
  unsigned last_block = 0;   // counted on past the wrap of the block number
  uint16_t acked = 0;
  double last_data_at = 0;
  static inline bytes written;
  static inline std::vector<int> writer_calls;
  static inline int abort_after = -1;
};

// The last ACK number is size / 512 + 1. For 512 bytes the writer is called once but two blocks
// are acknowledged: the empty second one is not handed to the writer.
TEST_F(TftpLoad, FilesOfEverySizeArriveWhole) {
  struct row {
    size_t size;
    std::vector<int> calls;
    uint16_t last_ack;
  } rows[] = {
      {0, {}, 1},
      {100, {100}, 1},
      {512, {512}, 2},
      {1024, {512, 512}, 3},
      {1025, {512, 512, 1}, 3},
  };
  for (const row& r : rows) {
    restart();
    script.file = file_of(r.size);
    EXPECT_EQ(kiwa::tftp_boot_load(), 1) << r.size;
    EXPECT_EQ(written, script.file) << r.size;
    EXPECT_EQ(writer_calls, r.calls) << r.size;
    auto acks = sent_of(kiwa::TFTP_ACK);
    ASSERT_FALSE(acks.empty()) << r.size;
    EXPECT_EQ(acks.back().number, r.last_ack) << r.size;
    EXPECT_EQ(acks.size(), size_t(r.last_ack)) << r.size << ": one ACK a block";
    for (const auto& a : acks) EXPECT_EQ(a.udp.dport, TID) << r.size;
    auto rrq = sent_of(kiwa::TFTP_RRQ);
    ASSERT_EQ(rrq.size(), 1u);
    EXPECT_EQ(rrq[0].name, "boot.bin");
    EXPECT_EQ(rrq[0].mode, "octet");
    EXPECT_EQ(rrq[0].udp.dport, 69);
    EXPECT_TRUE(rrq[0].udp.checksum_good);
    EXPECT_EQ(kiwa::tftp_rx_state, kiwa::TFTP_RX_GOOD);
  }
}

TEST_F(TftpLoad, LostDataAndLostAcksAreRecovered) {
  script.file = file_of(2000);
  // Block 1 arrives but its ACK is lost, so the server repeats it while the client waits for 2.
  // After the second ACK, block 2 is lost and repeated; blocks 3 and 4 go the same way. 2000 bytes
  // are three blocks of 512 and one of 464.
  script.lose_data = {2, 4};
  script.lose_ack = {1, 3};
  // The server sends a block again after 1 s, well before the client's wait
  // for the next one ends.
  kiwa::tftp_timeout = 4;
  kiwa_test::output_capture out;
  EXPECT_EQ(kiwa::tftp_boot_load(), 1);
  EXPECT_EQ(written, script.file);
  // A DATA the server sends again is seen as the wrong block and not written
  // twice; the ACK of the last good block goes out again.
  EXPECT_TRUE(out.contains("tftp: Block 1 != 2\n")) << out.text();
  EXPECT_EQ(writer_calls, (std::vector<int>{512, 512, 512, 464}));
}

TEST_F(TftpLoad, TheServersErrorEndsTheLoad) {
  script.on_request = [](const sent_tftp&) {
    return std::vector<bytes>{error_packet(1, "File not found\x1b[2J")};
  };
  kiwa_test::output_capture out;
  EXPECT_EQ(kiwa::tftp_boot_load(), 0);
  // The escape character in the server's text comes out as a dot, so the text cannot control the
  // terminal.
  EXPECT_EQ(out.text(), "tftp: Error: ENOTFOUND (1): File not found.[2J\n");
  EXPECT_EQ(sent_of(kiwa::TFTP_RRQ).size(), 1u) << "no second attempt after an ERROR";
  EXPECT_EQ(kiwa::tftp_rx_state, kiwa::TFTP_RX_ERROR);
  EXPECT_TRUE(writer_calls.empty());
}

TEST_F(TftpLoad, BadPacketsAreTakenForWhatTheyAre) {
  // The length printed leaves out the 4-byte header: 3 bytes give -1, an empty datagram -4 and 517
  // bytes 513, one more than a block may hold. The unterminated error text is read up to the end
  // of its datagram.
  struct row {
    const char* what;
    bytes reply;
    const char* line;
    int state;
  } rows[] = {
      {"3 bytes", {0, 3, 0}, "tftp: Invalid packet, len = -1\n", kiwa::TFTP_RX_BAD_LENGTH},
      {"empty", {}, "tftp: Invalid packet, len = -4\n", kiwa::TFTP_RX_BAD_LENGTH},
      {"517 bytes", tftp_packet(kiwa::TFTP_DATA, 1, bytes(513, 'x')), "tftp: Invalid packet, len = 513\n",
       kiwa::TFTP_RX_BAD_LENGTH},
      {"ACK", tftp_packet(kiwa::TFTP_ACK, 1), "tftp: Invalid opcode 4\n", kiwa::TFTP_RX_BAD_OPCODE},
      {"block 2", tftp_packet(kiwa::TFTP_DATA, 2, {1}), "tftp: Block 2 != 1\n", kiwa::TFTP_RX_BAD_BLOCK},
      {"error code 9 unterminated", tftp_packet(kiwa::TFTP_ERROR, 9, {'a', 'b'}),
       "tftp: Error: ? (9): ab\n", kiwa::TFTP_RX_ERROR},
  };
  for (const row& r : rows) {
    restart();
    // A single attempt keeps the output to the one line compared.
    kiwa::tftp_retry = 1;
    bytes reply = r.reply;
    script.on_request = [reply](const sent_tftp&) { return std::vector<bytes>{reply}; };
    kiwa_test::output_capture out;
    EXPECT_EQ(kiwa::tftp_boot_load(), 0) << r.what;
    EXPECT_EQ(out.text(), r.line) << r.what;
    EXPECT_EQ(kiwa::tftp_rx_state, r.state) << r.what;
    EXPECT_TRUE(writer_calls.empty()) << r.what;
  }
}

TEST_F(TftpLoad, AnUnansweredRequestIsTriedAgainOnANewPort) {
  kiwa::tftp_retry = 3;
  script.on_request = [](const sent_tftp&) { return std::vector<bytes>{}; };
  double start = now();
  EXPECT_EQ(kiwa::tftp_boot_load(), 0);
  auto rrq = sent_of(kiwa::TFTP_RRQ);
  ASSERT_EQ(rrq.size(), 3u);
  EXPECT_NE(rrq[0].udp.sport, rrq[1].udp.sport);
  EXPECT_EQ(kiwa::tftp_rx_state, kiwa::TFTP_RX_TIMEOUT);
  // Three attempts of tftp_timeout = 2 s each make 6 s of virtual time.
  EXPECT_NEAR(now() - start, 3 * kiwa::tftp_timeout, 0.5);
  for (const auto& r : rrq) EXPECT_GE(r.udp.sport, 1024);
}

TEST_F(TftpLoad, APrivilegedLocalPortIsRefusedForARandomOne) {
  kiwa::tftp_port = 500;
  kiwa_test::output_capture out;
  EXPECT_EQ(kiwa::tftp_boot_load(), 1);
  EXPECT_TRUE(out.contains("tftp: Illegal local port.\r\n")) << out.text();
  auto rrq = sent_of(kiwa::TFTP_RRQ);
  ASSERT_EQ(rrq.size(), 1u);
  EXPECT_GE(rrq[0].udp.sport, 1024);

  // The second half shows the other side of the limit: 2000 is not privileged and is used as it
  // stands.
  restart();
  kiwa::tftp_port = 2000;
  EXPECT_EQ(kiwa::tftp_boot_load(), 1);
  EXPECT_EQ(sent_of(kiwa::TFTP_RRQ).at(0).udp.sport, 2000);
}

TEST_F(TftpLoad, TheServersPortIsTheServicesFilesTftpUdp) {
  kiwa_test::temp_dir dir{"kiwa-tftp-"};
  // Name and protocol must both match. An entry for tcp, or a file without tftp, leaves the port
  // at 69.
  struct row {
    const char* services;
    uint16_t port;
  } rows[] = {
      {"tftp 1069/udp\n", 1069},
      {"tftp 1069/tcp\n", 69},
      {"bootps 67/udp\n", 69},
  };
  for (const row& r : rows) {
    restart();
    ASSERT_EQ(kiwa::load_services_file(dir.write("services", r.services).c_str()), 1) << r.services;
    EXPECT_EQ(kiwa::tftp_boot_load(), 1) << r.services;
    EXPECT_EQ(sent_of(kiwa::TFTP_RRQ).at(0).udp.dport, r.port) << r.services;
  }
}

TEST_F(TftpLoad, ANameWithABlankAsksForItsFirstWord) {
  kiwa::tftp_set_boot_file("pxe/boot.img extra words", 24);
  EXPECT_STREQ(kiwa::tftp_boot_file, "pxe/boot.img");
  kiwa::tftp_cfg_mode("netascii", 8);
  EXPECT_EQ(kiwa::tftp_boot_load(), 1);
  auto rrq = sent_of(kiwa::TFTP_RRQ);
  ASSERT_EQ(rrq.size(), 1u);
  EXPECT_EQ(rrq[0].name, "pxe/boot.img");
  EXPECT_EQ(rrq[0].mode, "netascii");
  // Opcode, 12 characters of name, a terminator, 8 of mode and a terminator: nothing follows the
  // mode.
  EXPECT_EQ(rrq[0].udp.data.size(), 2 + 12 + 1 + 8 + 1u);
}

TEST_F(TftpLoad, BlockNumbersWrapAt65536) {
  // 65536 full blocks, then block 65537 with ten bytes. The ACK at index k carries k + 1 in 16
  // bits, so index 65535 gives 0 and index 65536 gives 1.
  script.file = file_of(65536u * 512 + 10);
  EXPECT_EQ(kiwa::tftp_boot_load(), 1);
  EXPECT_EQ(written.size(), script.file.size());
  EXPECT_TRUE(written == script.file);
  auto acks = sent_of(kiwa::TFTP_ACK);
  ASSERT_EQ(acks.size(), 65537u);
  EXPECT_EQ(acks[65534].number, 65535);
  EXPECT_EQ(acks[65535].number, 0);
  EXPECT_EQ(acks[65536].number, 1);
}

TEST_F(TftpLoad, TheWritersAbortEndsTheLoadAndIsTold) {
  script.file = file_of(2000);
  abort_after = 1;
  int closed = 0;
  // The hook is a plain function pointer and its lambda can capture nothing, so it reaches the
  // local counter through this static pointer.
  static int* closed_count;
  closed_count = &closed;
  kiwa::tftp_close_hook = [] { ++*closed_count; };
  EXPECT_EQ(kiwa::tftp_boot_load(), -1);
  // The file has four blocks; the load stops at the second call, returns -1 instead of the 0 of a
  // failed transfer, and still runs the close hook once.
  EXPECT_EQ(writer_calls.size(), 2u);
  EXPECT_EQ(closed, 1);
}

// Transfer IDs (RFC 1350, 4): before the first DATA only the server's
// address is taken, from any port; then only that address and port.
TEST_F(TftpLoad, StrangersGetUnknownTransferIdAndChangeNothing) {
  script.file = file_of(1500);
  // Another host answers the request first.
  script.on_request = [this](const sent_tftp& r) {
    // Delivered at once, while send_data() only queues block 1, so the stranger's datagrams arrive
    // first. The list returned is empty because the answer is already queued.
    deliver_from(STRANGER, STRANGER_MAC, TID, r.udp.sport, tftp_packet(kiwa::TFTP_DATA, 1, bytes(512, 'X')));
    deliver_from(STRANGER, STRANGER_MAC, TID, r.udp.sport, error_packet(0, "go away"));
    send_data(1);
    return std::vector<bytes>{};
  };
  // After the lock, the server's address from another port, with a short
  // block that would end the file.
  inject_after_ack(1, [this] {
    // This arrives ahead of the real block 2. If the client took it, the file would end after 512
    // + 3 bytes.
    deliver_from(SERVER, SERVER_MAC, TID + 1, client_port, tftp_packet(kiwa::TFTP_DATA, 2, {1, 2, 3}));
    deliver_from(SERVER, SERVER_MAC, TID + 1, client_port, error_packet(0, "stop"));
  });
  kiwa_test::output_capture out;
  EXPECT_EQ(kiwa::tftp_boot_load(), 1);
  EXPECT_EQ(written, script.file);
  auto errors = sent_of(kiwa::TFTP_ERROR);
  ASSERT_EQ(errors.size(), 2u) << "one for each DATA; no error answers an error";
  EXPECT_EQ(errors[0].udp.ip.dst, STRANGER);
  EXPECT_EQ(errors[0].number, 5);
  EXPECT_EQ(errors[0].text, "Unknown transfer ID");
  EXPECT_EQ(errors[1].udp.ip.dst, SERVER);
  EXPECT_EQ(errors[1].udp.dport, TID + 1);
  // The refusal leaves from the port of the running transfer, which goes on undisturbed.
  EXPECT_EQ(errors[1].udp.sport, client_port);
  EXPECT_EQ(out.text(), "");
}

TEST_F(TftpLoad, AnUnreachableServerEndsTheRequest) {
  kiwa::tftp_retry = 3;
  script.on_request = [this](const sent_tftp& r) {
    // The kernel's port unreachable, quoting the request.
    bytes quote = kiwa_test::udp_datagram({MY_IP, SERVER, r.udp.sport, 69}, r.udp.data);
    // The quoted datagram starts behind four zero bytes of the ICMP header.
    bytes rest(4 + quote.size(), 0);
    std::copy(quote.begin(), quote.end(), rest.begin() + 4);
    kiwa_test::ip4_fields f;
    f.src = SERVER;
    f.dst = MY_IP;
    kiwa_test::wire_deliver(kiwa_test::eth_frame(kiwa::_eth_own_mac, SERVER_MAC, 0x0800,
                                                 kiwa_test::ip4_datagram(f, kiwa_test::icmp_message(3, 3, rest))));
    return std::vector<bytes>{};
  };
  kiwa_test::output_capture out;
  double start = now();
  EXPECT_EQ(kiwa::tftp_boot_load(), 0);
  EXPECT_EQ(kiwa::tftp_rx_state, kiwa::TFTP_RX_SOCK_ERROR);
  EXPECT_EQ(sent_of(kiwa::TFTP_RRQ).size(), 1u);
  // Less than one tftp_timeout: the error ends the wait at once, and the two attempts left are not
  // used.
  EXPECT_LT(now() - start, 1.0);
  EXPECT_TRUE(out.contains("tftp: Destination Unreachable\n")) << out.text();
}

TEST_F(TftpLoad, WhatCannotStartIsSaid) {
  struct row {
    const char* what;
    std::function<void()> set;
    const char* line;
  } rows[] = {
      {"no file", [] { kiwa::tftp_boot_file = nullptr; }, "No remote TFTP boot filename defined.\r\n"},
      {"no server", [] { kiwa::tftp_server = 0; }, "Cannot resolve TFTP-server \r\n"},
      {"no retries", [] { kiwa::tftp_retry = 0; }, ""},
  };
  for (const row& r : rows) {
    restart();
    // Applied after restart(), which would otherwise put the file name and the server back.
    r.set();
    kiwa_test::output_capture out;
    EXPECT_EQ(kiwa::tftp_boot_load(), 0) << r.what;
    EXPECT_EQ(out.text(), r.line) << r.what;
    EXPECT_TRUE(sent_of(kiwa::TFTP_RRQ).empty()) << r.what;
  }
}

TEST_F(TftpLoad, KeysSetTheLoad) {
  kiwa::tftp_cfg_init();
  struct row {
    const char* key;
    const char* value;
  } rows[] = {
      {"TFTP.BOOT_FILE", "dos/kernel.sys"}, {"TFTP.SERVER", "10.9.0.7"}, {"TFTP.TIMEOUT", "3"},
      {"TFTP.RETRY", "4"},  {"TFTP.MODE", "netascii"}, {"TFTP.OPENMODE", "wb"},
      {"TFTP.OPENMODE", "rb"}, {"TFTP.PORT", "3000"},
  };
  for (const row& r : rows) EXPECT_EQ(kiwa::cfg_hook(r.key, r.value), 1) << r.key;
  EXPECT_STREQ(kiwa::tftp_boot_file, "dos/kernel.sys");
  EXPECT_EQ(kiwa::tftp_server, ip4(10, 9, 0, 7));
  EXPECT_EQ(kiwa::tftp_timeout, 3);
  EXPECT_EQ(kiwa::tftp_retry, 4);
  EXPECT_STREQ(kiwa::tftp_mode, "netascii");
  EXPECT_STREQ(kiwa::tftp_openmode, "rb");
  EXPECT_EQ(kiwa::tftp_port, 3000);
  // Both strings must be null afterwards, so that a later load does not find freed text.
  kiwa::tftp_exit();
  EXPECT_EQ(kiwa::tftp_boot_file, nullptr);
  EXPECT_EQ(kiwa::tftp_openmode, nullptr);
}

}  // namespace

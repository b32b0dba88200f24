// socket(), the records and descriptors behind it, the layer's start-up,
// the core's upcall and the deletion of records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bsd/raw_input.h"
#include "bsd/socket.h"
#include "bsd_fixture.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "core/pcconfig.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/ip4_in.h"
#include "net/pcmulti.h"
#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/fsext.h"
#include "platform/machine.h"
#include "startup/sock_ini.h"
#include "support/child_process.h"
#include "support/link_wire.h"
#include "transport/pctcp.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

// Exercises the life of a socket record: creating a descriptor, starting the layer, the core
// calling back through sock_hook, and deletion by close or by the daemon. Tests open sockets with
// socket(), look at the record through _sock_find_fd or record_of, and then close them, because
// hooks, bitmap, descriptor limit and receive mode are globals shared by the whole layer. Several
// tests force those globals or inject descriptor faults to reach a rare path, and undo them before
// going on. Cases that must end the process run in a child, so that the parent can go on and check
// the output.
class Socket_ : public bsd_fixture {};

// One row of the table below. Rows that expect an error fill only the first four fields, and the
// kept values then stay 0 and are not looked at.
struct triple {
  int family, type, protocol;
  int err;                      // 0: a descriptor
  // What the record holds afterwards, which can differ from what was asked: AF_PACKET with
  // SOCK_DGRAM is kept as AF_UNSPEC with SOCK_PACKET, and protocol 0 on a stream becomes 6.
  int kept_family = 0, kept_type = 0, kept_protocol = 0;
};

TEST_F(Socket_, FamilyTypeAndProtocolTriples) {
  const triple rows[] = {
      {AF_INET, SOCK_STREAM, 0, 0, AF_INET, SOCK_STREAM, 6},
      {AF_INET, SOCK_STREAM, 6, 0, AF_INET, SOCK_STREAM, 6},
      {AF_INET, SOCK_STREAM, 17, E_PROTONOSUPPORT},
      {AF_INET, SOCK_DGRAM, 0, 0, AF_INET, SOCK_DGRAM, 17},
      {AF_INET, SOCK_DGRAM, 6, E_PROTONOSUPPORT},
      {AF_INET, SOCK_RAW, 255, 0, AF_INET, SOCK_RAW, 0},
      {AF_INET, SOCK_RAW, 1, 0, AF_INET, SOCK_RAW, 1},
      {AF_INET, SOCK_RAW, 256, E_INVAL},
      {AF_INET, SOCK_RAW, -1, E_INVAL},
      {AF_UNSPEC, SOCK_RAW, 1, E_NOMEM},
      {AF_UNSPEC, SOCK_STREAM, 0, 0, AF_UNSPEC, SOCK_STREAM, 6},
      {AF_PACKET, SOCK_DGRAM, 0, 0, AF_UNSPEC, SOCK_PACKET, 0},
      {AF_INET, SOCK_PACKET, 7, 0, AF_INET, SOCK_PACKET, 0},
      {AF_INET6, SOCK_STREAM, 0, 0, AF_INET6, SOCK_STREAM, 6},
      {AF_INET6, SOCK_DGRAM, 0, 0, AF_INET6, SOCK_DGRAM, 17},
      {AF_INET6, SOCK_RAW, 58, 0, AF_INET6, SOCK_RAW, 58},
      {AF_INET6, SOCK_DGRAM, 6, E_PROTONOSUPPORT},
      {1, SOCK_STREAM, 0, E_AFNOSUPPORT},
      {26, SOCK_STREAM, 0, E_AFNOSUPPORT},
      {AF_INET, 0, 0, E_SOCKTNOSUPPORT},
      {AF_INET, 4, 0, E_SOCKTNOSUPPORT},
      {AF_INET, 11, 0, E_SOCKTNOSUPPORT},
  };
  // The count both outcomes must come back to: a refused call may not leak a descriptor, and a
  // close must release the one it got.
  int before = host_descriptors();
  for (const triple& r : rows) {
    SCOPED_TRACE(testing::Message() << r.family << "/" << r.type << "/" << r.protocol);
    // Cleared for each row, so that an error left by the row before cannot pass for this one's.
    stack_errno = 0;
    int fd = socket(r.family, r.type, r.protocol);
    if (r.err) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(stack_errno, r.err);
      EXPECT_EQ(errno, r.err);
      EXPECT_EQ(host_descriptors(), before);
      continue;
    }
    // Numbers 0 to 2 are the standard streams, and SOCK_FD_MAX itself is already out of range.
    ASSERT_GE(fd, 3);
    ASSERT_LT(fd, SOCK_FD_MAX);
    Socket* sk = _sock_find_fd(fd);
    ASSERT_NE(sk, nullptr);
    // The record is reachable in two ways, through the layer's own lookup and through the data
    // attached to the descriptor. Both must give the same pointer.
    EXPECT_EQ(sk, emu::fsext_get_data(fd));
    EXPECT_EQ(sk->family, r.kept_family);
    EXPECT_EQ(sk->type, r.kept_type);
    EXPECT_EQ(sk->protocol, r.kept_protocol);
    EXPECT_EQ(sk->state_bits, SS_CREATED);
    EXPECT_EQ(sk->ttl, 64);
    EXPECT_EQ(sk->magic, SOCK_MAGIC);
    EXPECT_TRUE(sock_fd_in_use(fd));
    // The kept type, not the requested one, decides which transport object hangs on the record,
    // and the others stay null. An AF_PACKET socket opened as SOCK_DGRAM therefore has a packet
    // queue and no udp object.
    EXPECT_EQ(sk->tcp != nullptr, r.kept_type == SOCK_STREAM);
    EXPECT_EQ(sk->udp != nullptr, r.kept_type == SOCK_DGRAM);
    EXPECT_EQ(sk->raw4 != nullptr, r.kept_type == SOCK_RAW && r.kept_family == AF_INET);
    EXPECT_EQ(sk->raw6 != nullptr, r.kept_type == SOCK_RAW && r.kept_family == AF_INET6);
    EXPECT_EQ(sk->pkt_queue != nullptr, r.kept_type == SOCK_PACKET);
    // Only streams start with timeouts, 30 seconds of waiting and 120 of linger; the other types
    // start with 0.
    EXPECT_EQ(sk->wait_s, r.kept_type == SOCK_STREAM ? 30u : 0u);
    EXPECT_EQ(sk->linger_s, r.kept_type == SOCK_STREAM ? 120u : 0u);
    EXPECT_EQ(close_socket(fd), 0);   // never bound: gone at once
    EXPECT_EQ(_sock_find_fd(fd), nullptr);
    EXPECT_FALSE(sock_fd_in_use(fd));
    EXPECT_EQ(host_descriptors(), before);
  }
}

// The buffers form a list linked by next and ended by null, so walking it counts them; each must
// already carry its kind and be marked free before a datagram comes in.
TEST_F(Socket_, ARawSocketOfFamilyTwoGetsFiveBuffersOfItsKind) {
  int fd = socket(AF_INET, SOCK_RAW, 89);
  ASSERT_GE(fd, 3);
  int n = 0;
  for (raw_ip4_record* r = record_of(fd)->raw4; r; r = r->next) {
    EXPECT_EQ(r->kind, PROTO_KIND_RAW_IP4);
    EXPECT_EQ(r->in_use, 0u);
    ++n;
  }
  EXPECT_EQ(n, 5);
  // The input hook is there as long as a raw socket needs it, and closing the only one clears it.
  EXPECT_EQ(sock_raw4_hook, &_sock_raw4_input);
  close_socket(fd);
  EXPECT_EQ(sock_raw4_hook, nullptr);
}

TEST_F(Socket_, AFailedRawSocketLeavesItsInputHook) {
  EXPECT_EQ(socket(AF_UNSPEC, SOCK_RAW, 1), -1);
  EXPECT_EQ(stack_errno, E_NOMEM);
  EXPECT_EQ(sock_raw4_hook, &_sock_raw4_input);
}

TEST_F(Socket_, APacketSocketMakesTheDriverPromiscuousOnce) {
  int a = socket(AF_PACKET, SOCK_RAW, 0);
  ASSERT_GE(a, 3);
  EXPECT_EQ(_pkt_current_rx_mode, RXMODE_PROMISCOUS);
  close_socket(a);
  // The last one gone, the driver is back in normal mode, and that mode is
  // what the configuration now holds.
  EXPECT_EQ(_pkt_current_rx_mode, RXMODE_BROADCAST);
  EXPECT_EQ(_pkt_rxmode_cfg, RXMODE_BROADCAST);
  // The first socket moved the driver to promiscuous mode; this one finds broadcast as the
  // configured mode and leaves the driver there.
  int b = socket(AF_PACKET, SOCK_RAW, 0);
  EXPECT_EQ(_pkt_current_rx_mode, RXMODE_BROADCAST);
  close_socket(b);
}

// A joined group still needs its frames: the last packet socket gone, the
// driver stays in the mode it is in.
TEST_F(Socket_, AJoinedGroupKeepsTheReceiveMode) {
  _mcast_enabled = 1;
  ASSERT_EQ(_mcast_join_group(0xEF010203), 1);
  int a = socket(AF_PACKET, SOCK_RAW, 0);
  ASSERT_GE(a, 3);
  close_socket(a);
  EXPECT_EQ(_pkt_current_rx_mode, RXMODE_PROMISCOUS);
  ASSERT_EQ(_mcast_leave_group(0xEF010203), 1);
}

// --- The layer's start-up --------------------------------------------------------

TEST_F(Socket_, TheFirstCallStartsTheStackWithoutSockInit) {
  EXPECT_EQ(sock_init_called, 0);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(sock_init_called, 1);
  EXPECT_EQ(exit_on_init_error, 0);
  EXPECT_EQ(sock_fd_limit, SOCK_FD_MAX);
  EXPECT_GE(emu::open_files_limit(), 1024);
  // The daemon's slot in the table is not part of the contract, so the whole table is searched for
  // its function.
  bool daemon = false;
  for (const auto& d : tcp_daemons) daemon = daemon || d.fn == _sock_daemon;
  EXPECT_TRUE(daemon);
  // Function, order and name have to match in the same entry; three partial matches in different
  // entries would not count.
  bool exit_fn = false;
  for (const auto& e : exit_list)
    exit_fn = exit_fn || (e.fn == sock_fortify_exit && e.order == 140 &&
                          std::strcmp(e.name, "sock_fortify_exit") == 0);
  EXPECT_TRUE(exit_fn);
  close_socket(fd);
}

TEST_F(Socket_, ARunTimeOfAnotherVersionIsWarnedAbout) {
  struct {
    const char* root;
    const char* shown;
  } rows[] = {{nullptr, "$(KIWA_ROOT)"}, {"c:\\kiwa", "c:\\kiwa"}};
  for (const auto& r : rows) {
    // The warning belongs to the layer's start, which happens once, on the first call. Each row
    // therefore tears the stack and the machine down and sets them up again, and changes the root
    // and the version before it calls socket().
    stack_reset();
    emu::machine_stop();
    SetUp();
    if (r.root) setenv("KIWA_ROOT", r.root, 1); else unsetenv("KIWA_ROOT");
    emu::runtime_set_version(2, 4);
    output_capture out;
    // Emulated time, in nanoseconds: the later check for 1000000000 is one second on this clock.
    uint64_t t0 = emu::now_ns();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 3);
    std::string root = r.shown;
    EXPECT_TRUE(out.contains("\nWarning: " + root + "\\inc\\sys\\*.err was created with a different compiler\n"
                             "version (2.03 vs 2.04). Rebuilt " + root +
                             "\\util\\*_err.exe and Kiwa-32 library.\n"))
        << out.text();
    EXPECT_GE(emu::now_ns() - t0, 1000000000u);   // the speaker sounded for a second
    EXPECT_EQ(emu::speaker_frequency(), 0);
    close_socket(fd);
  }
}

// A plain TEST without the fixture, since the stack has to find no packet driver when it starts.
TEST(SocketLayer, AStackThatDoesNotStartFailsEveryCallWithEnetdown) {
  setenv("KIWA_PKTDRV", "none", 1);
  no_config_file = 1;
  my_ip_addr = ip4(10, 0, 0, 2);
  output_capture quiet;
  // The second round shows that a failed start is not taken for a finished one: later calls get
  // E_NETDOWN as well, not a socket on a dead stack.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), -1);
    EXPECT_EQ(stack_errno, E_NETDOWN);
  }
  EXPECT_EQ(sock_init_result_code, SOCK_INIT_NO_PKTDRVR);
  EXPECT_EQ(_sock_find_fd(3), nullptr);
}

// --- Descriptors the layer cannot take ---------------------------------------------

TEST_F(Socket_, DescriptorsTheLayerCannotUseAreGivenBack) {
  // Start-up takes descriptors and memory of its own. Running it first keeps them out of the two
  // baselines taken next.
  close_socket(socket(AF_INET, SOCK_DGRAM, 0));   // the layer is up
  int before = host_descriptors();
  unsigned long heap = fortify_get_current();

  emu::fsext_set_fault(emu::fsext_fault::fail);
  EXPECT_EQ(socket(AF_INET, SOCK_DGRAM, 0), -1);
  EXPECT_EQ(stack_errno, E_MFILE);

  // Here a descriptor is handed out, but its number is beyond what the layer can track, so it has
  // to be closed again; the count below shows that it was.
  emu::fsext_set_fault(emu::fsext_fault::above_4999);
  EXPECT_EQ(socket(AF_INET, SOCK_DGRAM, 0), -1);
  EXPECT_EQ(stack_errno, E_MFILE);
  EXPECT_EQ(host_descriptors(), before);

  // A number whose bit is still set (its socket's descriptor was closed
  // behind the layer's back) is refused and closed again.
  emu::fsext_set_fault(emu::fsext_fault::none);
  // The host gives out the lowest free number, so opening and closing one tells which number the
  // next socket will get.
  int next = host_open_null();
  host_close(next);
  // One bit per descriptor: the byte is the number divided by 8, the bit is the remainder.
  // Descriptor 10 would be byte 1, mask 0x04.
  sock_fd_bitmap[next >> 3] |= uint8_t(1u << (next & 7));
  EXPECT_EQ(socket(AF_INET, SOCK_DGRAM, 0), -1);
  EXPECT_EQ(stack_errno, E_MFILE);
  EXPECT_EQ(host_descriptors(), before);
  EXPECT_FALSE(host_fd_open(next));
  // The bit set by hand is cleared again, or the socket below would be refused as well instead of
  // getting this same number.
  sock_fd_bitmap[next >> 3] &= uint8_t(~(1u << (next & 7)));

  EXPECT_EQ(fortify_get_current(), heap);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(fd, next);
  close_socket(fd);
}

TEST_F(Socket_, TheLimitFollowsTheTopDescriptor) {
  // Start-up sets the limit to SOCK_FD_MAX, so it has to be over before the test forces values of
  // its own.
  close_socket(socket(AF_INET, SOCK_DGRAM, 0));
  emu::fsext_set_fault(emu::fsext_fault::above_4999);
  sock_fd_limit = 4999;   // as after the release of descriptor 4999
  EXPECT_EQ(socket(AF_INET, SOCK_DGRAM, 0), -1);
  EXPECT_EQ(sock_fd_limit, 4999);
  emu::fsext_set_fault(emu::fsext_fault::none);
  _sock_free_fd(9999);   // no bit and no limit past 4999
  EXPECT_EQ(sock_fd_limit, 4999);

  // A number above a lowered limit raises it, so that the socket is found.
  sock_fd_limit = SOCK_FD_FIRST;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, SOCK_FD_FIRST);
  // The limit is one past the highest descriptor in use: descriptor 5 would give 6, and releasing
  // it brings the limit back to 5.
  EXPECT_EQ(sock_fd_limit, fd + 1);
  EXPECT_NE(_sock_find_fd(fd), nullptr);
  EXPECT_EQ(close_socket(fd), 0);
  EXPECT_EQ(sock_fd_limit, fd);   // the top one released: the limit comes down to it
}

// --- The core's upcall -------------------------------------------------------------

int listen_answer(void*) { return 7; }
// Answers 3 only for the two lengths the test passes, so a 3 coming back proves that the length
// reached the hook unchanged.
int raw_answer(const void*, unsigned len) { return len == 20u || len == 40u ? 3 : -1; }

// Calls the hook as the core does, one op-code after another on the same record. The order
// matters: the kind cleared and the raw hooks set on the way stay so for the later steps.
TEST_F(Socket_, OpCodesOfTheCoresUpcall) {
  EXPECT_EQ(sock_hook, nullptr);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(sock_hook, &_sock_core_hook);
  Socket* sk = record_of(s);
  // A TCP object that belongs to no record, to tell "not ours" from a real match.
  _tcp_Socket stranger{};
  stranger.proto_kind = PROTO_KIND_TCP;
  sk->tcp->proto_kind = PROTO_KIND_TCP;

  // The answer is an int, so where pointers are wider it carries only the low part of the record's
  // address; the expected value is cut in the same way.
  EXPECT_EQ(sock_hook(SOCK_HOOK_FIND_TCP, sk->tcp), int(reinterpret_cast<intptr_t>(sk)));
  EXPECT_EQ(sock_hook(SOCK_HOOK_FIND_TCP, &stranger), 0);
  EXPECT_EQ(sock_hook(SOCK_HOOK_FIND_TCP, record_of(u)->udp), 0);
  sk->tcp->proto_kind = 0;   // no longer a TCP socket: not the layer's to keep
  EXPECT_EQ(sock_hook(SOCK_HOOK_FIND_TCP, sk->tcp), 0);

  // Without a listen hook the answer is 1; with one, the hook's own answer is passed on.
  EXPECT_EQ(sock_hook(SOCK_HOOK_LISTEN_SYN, &stranger), 1);
  _sock_set_listen_hook(listen_answer);
  EXPECT_EQ(sock_hook(SOCK_HOOK_LISTEN_SYN, &stranger), 7);

  ip4_header ip{};
  EXPECT_EQ(sock_hook(SOCK_HOOK_RAW_IP4, &ip, 20u), 0);
  EXPECT_EQ(sock_hook(SOCK_HOOK_RAW_IP6, &ip, 40u), 0);
  sock_raw4_hook = raw_answer;
  sock_raw6_hook = raw_answer;
  EXPECT_EQ(sock_hook(SOCK_HOOK_RAW_IP4, &ip, 20u), 3);
  EXPECT_EQ(sock_hook(SOCK_HOOK_RAW_IP6, &ip, 40u), 3);
  // A plain state change is accepted but leaves the record's state bits alone.
  EXPECT_EQ(sock_hook(SOCK_HOOK_TCP_STATE, sk->tcp, 2, 4), 0);
  EXPECT_EQ(sk->state_bits, SS_CREATED);

  // A reset with nothing to read ends receiving and sending.
  EXPECT_EQ(sock_hook(SOCK_HOOK_TCP_RESET, sk->tcp), 0);
  // The object's kind is still 0 from above, so a reset finds its record by the object alone,
  // unlike SOCK_HOOK_FIND_TCP.
  EXPECT_EQ(sk->pending_errno, E_CONNRESET);
  EXPECT_EQ(sk->state_bits, SS_CREATED | SS_ERROR_RECVD | SS_NO_RECV | SS_NO_SEND);
  // Down from the 120 seconds a stream starts with.
  EXPECT_EQ(sk->linger_s, 3u);
  EXPECT_EQ(sk->close_time, 0u);   // the program has not closed it
  EXPECT_EQ(sock_hook(SOCK_HOOK_TCP_RESET, &stranger), 0);

  close_socket(s);
  // The hook goes with the last socket, not with the one that installed it: the datagram socket
  // still holds it here.
  EXPECT_EQ(sock_hook, &_sock_core_hook);
  close_socket(u);
  EXPECT_EQ(sock_hook, nullptr);
  EXPECT_EQ(sock_hook_unreachable, nullptr);
}

TEST_F(Socket_, AResetWhileDataWaitsOnlyRecordsTheError) {
  int s = connected_stream();
  peer_sends(PSH | ACK, text("last words"));
  Socket* sk = record_of(s);
  // The ten bytes of "last words" are still unread, which is what makes this reset differ from the
  // one above.
  ASSERT_EQ(sk->tcp->rx_len, 10);
  sock_hook(SOCK_HOOK_TCP_RESET, sk->tcp);
  EXPECT_EQ(sk->pending_errno, E_CONNRESET);
  // None of the three bits may be set yet, or the program could no longer read what had arrived
  // before the reset.
  EXPECT_EQ(sk->state_bits & (SS_ERROR_RECVD | SS_NO_RECV | SS_NO_SEND), 0u);
  EXPECT_EQ(sk->tcp->rx_len, 10);
  close_socket(s);
}

TEST_F(Socket_, AnUnknownOpCodeIsFatal) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // The open socket is what installs sock_hook; without it the child would call through a null
  // pointer.
  ASSERT_GE(s, 3);
  for (int op : {0, 7, -1}) {
    // The fatal path ends the process, hence a child for each op-code.
    auto r = run_child([&] { sock_hook(op, nullptr); });
    EXPECT_EQ(r.exit_code, 255) << op;
    EXPECT_NE(r.out.find(") Fatal: Unknown op-code " + std::to_string(op) + "\n"), std::string::npos) << r.out;
  }
  close_socket(s);
}

// --- Deletion ---------------------------------------------------------------------

TEST_F(Socket_, DamageFoundByTheDeletionIsFatal) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 3);
  struct {
    const char* what;
    void (*damage)(int fd);
    int fd_offset;
    const char* text;
  } rows[] = {
      {"a descriptor not in use", [](int) {}, 1, "caller (77) Fatal: socket %d not inuse\n"},
      {"the standard input", [](int) {}, -1000, "caller (77) Fatal: socket %d not inuse\n"},
      {"no record in the list", [](int fd) { record_of(fd)->fd = fd + 1; }, 0,
       "caller (77) Fatal: socket %d not in list\n"},
      {"an overwritten record", [](int fd) { record_of(fd)->magic = 0; }, 0,
       "caller (77) fatal: socket %d ("},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // -1000 marks the row that names descriptor 0; any other offset is added to the real
    // descriptor, so 1 gives a number with no socket behind it.
    int fd = r.fd_offset == -1000 ? 0 : s + r.fd_offset;
    // The damage is done inside the child, which leaves the parent's record whole for the close at
    // the end.
    auto out = run_child([&] {
      r.damage(s);
      // The name and number passed here are what the message must start with: "caller (77)".
      _sock_del_fd(fd, "caller", 77);
    });
    EXPECT_EQ(out.exit_code, 255);
    char want[96];
    std::snprintf(want, sizeof want, r.text, fd);
    EXPECT_NE(out.out.find(want), std::string::npos) << out.out;
  }
  close_socket(s);
}

int frames_seen;
int counting_capture(const uint8_t*) {
  ++frames_seen;
  return 1;
}

// Each packet socket puts back the hook it found; deleting the older first
// leaves the hook from before the first socket at once, and still at the end.
TEST_F(Socket_, CaptureHooksOfTwoPacketSockets) {
  struct {
    const char* order;
    bool older_first;
  } rows[] = {{"younger first", false}, {"older first", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.order);
    frames_seen = 0;
    // In place before either socket opens, so it is the bottom of the chain: the younger socket
    // saves the layer's capture, the older one saves this function.
    _eth_capture_hook = counting_capture;
    int older = socket(AF_PACKET, SOCK_RAW, 0);
    int younger = socket(AF_PACKET, SOCK_RAW, 0);
    ASSERT_GE(younger, 3);
    EXPECT_EQ(_eth_capture_hook, &_sock_packet_capture);
    EXPECT_EQ(record_of(older)->prev_capture_hook, &counting_capture);
    EXPECT_EQ(record_of(younger)->prev_capture_hook, &_sock_packet_capture);
    bytes frame = eth_frame(_eth_own_mac, TCP_PEER_MAC, 0x88B5, bytes(46, 1));
    wire_deliver(frame);
    tcp_tick(nullptr);
    // Once, not twice, although two sockets have hooked in above it.
    EXPECT_EQ(frames_seen, 1);   // the application's hook still sees every frame

    close_socket(r.older_first ? older : younger);
    EXPECT_EQ(_eth_capture_hook, r.older_first ? &counting_capture : &_sock_packet_capture);
    // With the older one gone first, the younger still remembers _sock_packet_capture. Putting
    // that back would leave the layer's capture installed with no packet socket left, so the
    // application's hook must stay.
    close_socket(r.older_first ? younger : older);
    EXPECT_EQ(_eth_capture_hook, &counting_capture);
    wire_deliver(frame);
    tcp_tick(nullptr);
    EXPECT_EQ(frames_seen, 2);
  }
  // The hook is a global and would otherwise still count frames in later tests.
  _eth_capture_hook = nullptr;
}

TEST_F(Socket_, TheDaemonKeepsOutOfTheCriticalSection) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  // An unbound socket is deleted at once by close; a connected one leaves its record to the
  // daemon, and that is what the test needs.
  ASSERT_EQ(connect_to(u, TCP_PEER, 7), 0);
  // Entered twice, so the level is 2 and the first leave only brings it to 1, which still holds
  // the daemon off.
  _sock_enter_crit();
  _sock_enter_crit();
  close_socket(u);
  run_for(1000);
  EXPECT_NE(record_of(u), nullptr);
  _sock_leave_crit();
  EXPECT_NE(record_of(u), nullptr);
  _sock_leave_crit();   // back to 0: the daemon runs now
  EXPECT_EQ(record_of(u), nullptr);
  // One leave too many: the level stays at 0 and does not go negative.
  _sock_leave_crit();
  EXPECT_EQ(sock_crit_level, 0);
}

// The daemon probes a connection whose socket asks for keep-alives, once
// TCP.TIMER.KEEPALIVE has passed.
TEST_F(Socket_, TheDaemonSendsKeepAliveProbes) {
  int s = connected_stream();
  Socket* sk = record_of(s);
  sk->sock_opts |= SO_KEEPALIVE;
  tcp_keepalive_time = 5;
  // Long enough for the daemon to notice the option and set the time of the first probe, too short
  // for the probe itself.
  run_for(600);
  EXPECT_NE(sk->keepalive_at, 0u);
  size_t before = seen.size();
  run_for(5000);
  ASSERT_GT(seen.size(), before);
  const sent_tcp& probe = seen[before];
  // An empty ACK for a sequence number the peer has already acknowledged makes a live peer answer
  // without any data being sent.
  EXPECT_EQ(probe.flags, ACK);
  EXPECT_EQ(probe.seq, our_next() - 1);   // one byte below the send edge
  close_socket(s);
}

// Each call writes its line to the socket debug log when there is one.
TEST_F(Socket_, CallsTraceToTheSocketDebugLog) {
  // Has to exist before the first call, as it collects what the calls write.
  trace_log trace;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  socket(7, SOCK_STREAM, 0);
  sockaddr_in a = address(TCP_PEER, TCP_PEER_PORT);
  // 15 is one byte short of a sockaddr_in, which is refused with EINVAL; the same address with 16
  // then binds a local port and connects.
  connect(s, reinterpret_cast<sockaddr*>(&a), 15);
  connect(s, reinterpret_cast<sockaddr*>(&a), 16);
  kiwa::dup(s);
  close_socket(s);
  // The stream's record outlives the first close, so the second is logged as already called, while
  // 4321 never was a socket and gives EBADF.
  close_socket(s);
  close_socket(4321);
  std::string log = trace.text();
  char want[6][96];
  std::snprintf(want[0], sizeof want[0], "\nsocket: fam:AF_INET type:STREAM, proto 6, %d", s);
  std::snprintf(want[1], sizeof want[1], "\nsocket: invalid family (7)");
  std::snprintf(want[2], sizeof want[2], "\nconnect:%d, EINVAL", s);
  std::snprintf(want[3], sizeof want[3], "\nconnect:%d, auto-binding, src/dest ports: 1025/4000", s);
  std::snprintf(want[4], sizeof want[4],
                "\n_fsext_demux: fd %ds, func 12 = \"dup\", cmd 00000000, arg 00000000", s);
  // One string for all three closes, so their lines must also follow each other directly and in
  // this order.
  std::snprintf(want[5], sizeof want[5], "\nclose:%d\nclose:%d, close already called\nclose:4321, EBADF", s, s);
  for (const char* w : want) EXPECT_NE(log.find(w), std::string::npos) << w << "\n-- in --" << log;
}

// The lookup gives the transport object only when the protocol asked for is the socket's own: 17
// on a stream gives null, and so does a descriptor without a record.
TEST_F(Socket_, NativeObjectsOfADescriptor) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  int r = socket(AF_INET, SOCK_RAW, 0);
  EXPECT_EQ(_sock_native(s, 6), record_of(s)->tcp);
  EXPECT_EQ(_sock_native(u, 17), record_of(u)->udp);
  EXPECT_EQ(_sock_native(r, 0), record_of(r)->raw4);
  EXPECT_EQ(_sock_native(s, 17), nullptr);
  EXPECT_EQ(_sock_native(s, 1), nullptr);
  EXPECT_EQ(_sock_native(4321, 6), nullptr);
  for (int fd : {s, u, r}) close_socket(fd);
}

}  // namespace
}  // namespace kiwa

// The socket calls on TCP connections: reads and writes, zero-copy sends,
// modes, buffers, the wait loops and the line reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <tcp.h>

#include "diag/pcstat.h"
#include "link/pcsed.h"
#include "platform/clock.h"
#include "support/link_wire.h"
#include "support/tcp_peer.h"
#include "transport/pcbuf.h"
#include "transport/pctcp.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

class TcpSock : public tcp_fixture {};

// The read asks for 100 bytes when 60 have come. The FIN means no more can follow, so it returns
// the short count instead of waiting.
TEST_F(TcpSock, ReadReturnsWhatCameBeforeTheFin) {
  _tcp_Socket s;
  open_active(s);
  peer_sends(ACK | PSH, pattern(60));
  peer_sends(FIN | ACK);
  uint8_t buf[100];
  EXPECT_EQ(sock_read(&s, buf, 100), 60);
  EXPECT_EQ(std::memcmp(buf, pattern(60).data(), 60), 0);
  EXPECT_STREQ(s.err_text, "Connection closed by peer");
}

TEST_F(TcpSock, DataLeftAfterTheConnectionEndedCanStillBeRead) {
  _tcp_Socket s;
  open_active(s);
  peer_sends(ACK | PSH, text("last words"));
  peer_sends(FIN | ACK);
  // Our FIN takes up one sequence number, so acknowledging one past our_next() is what lets the
  // socket reach CLOSED.
  peer_ack = our_next() + 1;
  peer_sends(ACK);
  EXPECT_EQ(s.state, CLOSED);
  advance(100);
  // The tick keeps reporting the TCP kind for a closed connection while bytes wait unread. It
  // answers 0 only once they have been taken, so a loop that reads while the tick is non-zero
  // loses nothing.
  EXPECT_EQ(tcp_tick(&s), PROTO_KIND_TCP);
  char buf[20] = {};
  EXPECT_EQ(sock_fastread(&s, reinterpret_cast<uint8_t*>(buf), sizeof buf), 10);
  EXPECT_STREQ(buf, "last words");
  EXPECT_EQ(tcp_tick(&s), 0);
}

TEST_F(TcpSock, ReadCalledFromInsideTheStackTakesWhatIsThere) {
  _tcp_Socket s;
  open_active(s);
  peer_sends(ACK | PSH, pattern(5));
  // A daemon reading more than has arrived: it cannot wait for the rest.
  static _tcp_Socket* sp;
  // tcp_daemon_add takes a function with no argument, so the lambda cannot capture and reaches the
  // socket and the result through statics. The start value -2 shows whether the daemon ran at all.
  static int got;
  sp = &s;
  got = -2;
  ASSERT_EQ(tcp_daemon_add([] {
              uint8_t buf[50];
              got = sock_read(sp, buf, sizeof buf);
            }),
            1);
  // Daemons run at most once every 500 ms, so 600 ms is enough to bring one run.
  advance(600);
  EXPECT_EQ(got, 5);
}

TEST_F(TcpSock, WaitsCalledFromInsideTheStackReturnAtOnce) {
  _tcp_Socket s;
  open_active(s);
  static _tcp_Socket* sp;
  static int results[3];
  sp = &s;
  // 99 is none of the expected answers, so a daemon that never ran fails the checks below.
  results[0] = results[1] = results[2] = 99;
  ASSERT_EQ(tcp_daemon_add([] {
              results[0] = sock_wait_for_data(sp, 0, nullptr, nullptr);
              results[1] = sock_wait_for_close(sp, 0, nullptr, nullptr);
              // 20000 bytes are more than the send queue holds. Inside the stack the write cannot
              // wait for acknowledgements to free room, so it returns the part it could queue.
              results[2] = sock_write(sp, pattern(20000).data(), 20000);
            }),
            1);
  advance(600);
  EXPECT_EQ(results[0], -1);
  EXPECT_EQ(results[1], -1);
  EXPECT_LT(results[2], 20000);
  EXPECT_GT(results[2], 0);
  // The data wait gave up with -1, but not as a time-out does: the connection stays open.
  EXPECT_EQ(s.state, ESTAB);
}

// With the SYN still unanswered the fast write takes nothing and returns 0. It neither waits for
// the connection nor queues the bytes for later.
TEST_F(TcpSock, FastwriteOnlyOnAnEstablishedConnection) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_open(&s, 0, TCP_PEER, TCP_PEER_PORT, nullptr), 1);
  advance(10);
  EXPECT_EQ(s.state, SYNSENT);
  EXPECT_EQ(sock_fastwrite(&s, pattern(10).data(), 10), 0);
}

TEST_F(TcpSock, WriteBlocksUntilEverythingIsQueued) {
  _tcp_Socket s;
  open_active(s, 2000);
  // Time has to move during the blocking write, or the 500 ms daemon interval would never pass. At
  // 5 ms a yield, a hundred yields make up one interval.
  sock_set_yield(&s, [] {
    // The peer acknowledges whatever was sent, as the yield lets time pass.
    emu::clock_advance_ms(5);
  });
  // 5000 bytes are more than the 2048-byte send buffer, so the write can finish only if
  // acknowledgements free room while it waits.
  bytes data = pattern(5000);
  static tcp_fixture* self;
  self = this;
  // Acknowledge from a daemon so the blocking write sees progress.
  ASSERT_EQ(tcp_daemon_add([] {
              // sent() hands over the segments that went out since the last call. The last one
              // with data sets peer_ack to its sequence number plus its length; if none went out,
              // the old acknowledgement is repeated.
              for (const auto& seg : self->sent()) {
                if (seg.data.empty()) continue;
                self->peer_ack = seg.seq + uint32_t(seg.data.size());
              }
              tcp_fields sp = self->segment(ACK);
              // The daemon already runs inside tcp_tick, so the frame is only put on the wire here
              // and a later pass takes it in.
              wire_deliver(eth_frame(_eth_own_mac, TCP_PEER_MAC, 0x0800, tcp_datagram(sp, {})));
            }),
            1);
  EXPECT_EQ(sock_write(&s, data.data(), int(data.size())), 5000);
}

TEST_F(TcpSock, ARoundTripAcrossAWritesYieldCountsTheYieldsTime) {
  // A piece and the pass after it share a reading of the clock; a yield
  // between them lets time pass, and the pass must see it: the segment
  // acknowledged during the yield took that long.
  _tcp_Socket s;
  open_active(s, 8192);
  static tcp_fixture* self;
  self = this;
  sock_set_yield(&s, [] {
    emu::clock_advance_ms(40);
    // The acknowledgement covers the whole 1000-byte piece and arrives after the clock has moved,
    // so the measured round trip is the 40 ms of the yield.
    self->peer_ack = self->our_next() + 1000;
    tcp_fields ack = self->segment(ACK);
    wire_deliver(eth_frame(_eth_own_mac, TCP_PEER_MAC, 0x0800, tcp_datagram(ack, {})));
  });
  // Read before the write, since the acknowledgement taken in during the write changes it.
  const uint32_t sa = s.vj_sa;
  EXPECT_EQ(sock_write(&s, pattern(1000).data(), 1000), 1000);
  EXPECT_EQ(s.tx_len, 0);
  // One sample of 40 ms: the smoothed estimate moves by its error.
  EXPECT_EQ(s.vj_sa, sa + (40 - (sa >> 3)));
}

TEST_F(TcpSock, EnqueueSendsFromTheCallersBufferOnlyWhenNothingElseIsQueued) {
  _tcp_Socket s;
  open_active(s, 30000);
  // A window of eight segments lets the whole buffer go out at once; a smaller one would hold part
  // of it back and change the count below.
  s.cwindow = 8;
  // The socket keeps a pointer into this buffer until the peer has acknowledged it, so the bytes
  // must stay in place and unchanged until then.
  static uint8_t user[4000];
  std::memcpy(user, pattern(4000).data(), 4000);
  EXPECT_EQ(sock_enqueue(&s, user, 4000), 4000);
  EXPECT_EQ(s.user_tx_len, 4000u);
  auto out = sent();
  ASSERT_EQ(out.size(), 3u);
  // 4000 bytes go out as 1460, 1460 and 1080, so the third segment starts at offset 2920.
  EXPECT_EQ(std::memcmp(out[2].data.data(), user + 2920, 1080), 0);
  // While the caller's buffer is the queue, nothing else gets in.
  EXPECT_EQ(sock_enqueue(&s, user, 10), 0);
  EXPECT_EQ(sock_fastwrite(&s, user, 10), 0);
  peer_ack = our_next() + 1460;
  peer_sends(ACK);
  // The acknowledged 1460 bytes leave the front of the caller's buffer: the pointer moves up by
  // 1460 and 4000 - 1460 = 2540 remain.
  EXPECT_EQ(s.user_tx_len, 2540u);
  EXPECT_EQ(s.user_tx_buf, user + 1460);
  // our_next() has not moved with the data sent, so 4000 counts from the same base as the 1460
  // above and covers the whole buffer.
  peer_ack = our_next() + 4000;
  peer_sends(ACK);
  EXPECT_EQ(s.user_tx_len, 0u);
  EXPECT_EQ(s.tx_len, 0);
  EXPECT_EQ(sock_fastwrite(&s, user, 10), 10);
  EXPECT_EQ(sock_enqueue(&s, user, 10), 0);   // now the queue holds data
}

// A listening socket has no peer to send to, so the call takes nothing and no segment goes out.
TEST_F(TcpSock, EnqueueRefusesAConnectionThatIsNotOpen) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_listen(&s, 80, 0, 0, nullptr, 0), 1);
  uint8_t data[10] = {};
  EXPECT_EQ(sock_enqueue(&s, data, 10), 0);
  EXPECT_TRUE(sent().empty());
}

// One request applied to a socket whose bits are start. The result must be both the return value
// and what is left in mode_bits.
struct mode_case {
  const char* name;
  uint16_t start;
  uint16_t request;
  uint16_t result;
};

TEST_F(TcpSock, SetModeSetsClearsOrKeepsEachBit) {
  // A bit the request does not mention keeps its value, as binary does when only Nagle is switched
  // off. The NOFLUSH and SAWCR bits are dropped by a request that does not name them, and
  // UDP_MODE_CHK sets no checksum bit on a TCP socket. A request of 0 clears binary as well.
  const mode_case cases[] = {
      {"ascii keeps nagle", SOCK_MODE_BINARY | SOCK_MODE_NAGLE, TCP_MODE_ASCII, SOCK_MODE_NAGLE},
      {"no nagle keeps binary", SOCK_MODE_BINARY | SOCK_MODE_NAGLE, TCP_MODE_NONAGLE, SOCK_MODE_BINARY},
      {"binary and nagle", 0, TCP_MODE_BINARY | TCP_MODE_NAGLE, SOCK_MODE_BINARY | SOCK_MODE_NAGLE},
      {"flags that do not concern TCP", SOCK_MODE_BINARY | SOCK_MODE_NOFLUSH | SOCK_MODE_SAWCR,
       UDP_MODE_CHK, SOCK_MODE_BINARY},
      {"zero keeps only the checksum bit", SOCK_MODE_BINARY | SOCK_MODE_UDPCHK, 0, SOCK_MODE_UDPCHK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _tcp_Socket s;
    ASSERT_EQ(tcp_listen(&s, 80, 0, 0, nullptr, 0), 1);
    s.mode_bits = c.start;
    EXPECT_EQ(sock_set_mode(&s, c.request), c.result);
    EXPECT_EQ(s.mode_bits, c.result);
    // Ends this listener before the next case opens port 80 with another socket.
    TCP_ABORT(&s);
  }
}

TEST_F(TcpSock, BufferQueriesOfAnIdleConnection) {
  _tcp_Socket s;
  open_active(s, 1000);
  EXPECT_EQ(sock_rx_size(&s), 2048u);
  EXPECT_EQ(sock_rx_left(&s), 2048u);
  EXPECT_EQ(sock_tx_size(&s), 2048u);
  // An empty send buffer offers one byte less than its size, 2047 of 2048, while the receive side
  // offers its full size.
  EXPECT_EQ(sock_tx_left(&s), 2047u);
  EXPECT_EQ(sock_tx_used(&s), 0u);
  peer_sends(ACK, text("abc"));
  EXPECT_EQ(sock_rx_used(&s), 3u);
  uint8_t buf[8];
  // Peeking copies without consuming: a peek for 8 gives the 3 bytes there are, one for 2 gives 2,
  // and all 3 still count as used afterwards.
  EXPECT_EQ(sock_peek(&s, buf, 8), 3);
  EXPECT_EQ(sock_peek(&s, buf, 2), 2);
  EXPECT_EQ(sock_rx_used(&s), 3u);
  EXPECT_STREQ(sock_state_text(&s), "ESTAB");
}

TEST_F(TcpSock, AUserReceiveBufferTakesTheWaitingBytesAlong) {
  _tcp_Socket s;
  open_active(s);
  peer_sends(ACK, text("before"));
  // The socket keeps its receive data in this area, so the area must outlive its use as the
  // buffer.
  static uint8_t area[5000];
  // Nine of the 5000 bytes are not usable for data: four lie in front, which is why rx_data is
  // area + 4, and five behind.
  EXPECT_EQ(sock_set_rx_buffer(&s, area, sizeof area), 4991);
  EXPECT_EQ(s.rx_data, area + 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(area + 4), 6), "before");
  tcp_check_buffers(&s);
  // Too small for what waits: refused, nothing moves.
  static uint8_t tiny[10];
  // Less the same nine bytes, ten would leave room for one, and six are waiting. The call answers
  // with the size still in use.
  EXPECT_EQ(sock_set_rx_buffer(&s, tiny, sizeof tiny), 4991);
  EXPECT_EQ(s.rx_data, area + 4);
  // A null buffer returns the socket to its built-in 2048 bytes, and the waiting bytes are copied
  // back along with it.
  EXPECT_EQ(sock_set_rx_buffer(&s, nullptr, 0), 2048);
  EXPECT_EQ(s.rx_data, s.rx_buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s.rx_buf), 6), "before");
}

// EXPECT_DEATH runs the check in a child process and matches what the child writes to stderr, so
// the stack's output must be sent there first. The damaged guard word ends only the child.
TEST_F(TcpSock, DamagedGuardWordEndsTheProgram) {
  _tcp_Socket s;
  open_active(s);
  print_to_stderr();
  s.safetytcp = 0;
  EXPECT_DEATH(tcp_check_buffers(&s), "pcbuf \\([0-9]+\\): Assertion `tcp->safetytcp == SAFETY_TCP' failed");
}

// The text outlives the abort, so a caller can still ask why the connection ended. After clearing,
// and for a null socket, the answer is a null pointer and not an empty string.
TEST_F(TcpSock, ErrorTextCanBeReadAndCleared) {
  _tcp_Socket s;
  open_active(s);
  TCP_ABORT(&s);
  EXPECT_STREQ(sock_error_text(&s), "TCP Abort");
  sock_clear_error(&s);
  EXPECT_EQ(sock_error_text(&s), nullptr);
  EXPECT_EQ(sock_error_text(nullptr), nullptr);
  EXPECT_STREQ(sock_state_text(&s), "Not an active socket");
}

// --- waits ---------------------------------------------------------------------

class TcpWait : public tcp_fixture {
 protected:
  void SetUp() override {
    tcp_fixture::SetUp();
    // Each yield moves the clock by 10 ms, so a wait of one second is over after about a hundred
    // yields and needs no real time.
    emu::set_yield_hook([](void*) { emu::clock_advance_ms(10); }, nullptr);
  }
  // The hook is global and would go on moving the clock in tests that do not expect it.
  void TearDown() override { emu::set_yield_hook(nullptr, nullptr); }
};

// The peer never answers the SYN. The result goes to both the return value and the status, and the
// socket's kind is cleared, so it no longer counts as active.
TEST_F(TcpWait, OpenTimesOutWithItsText) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_open(&s, 0, TCP_PEER, TCP_PEER_PORT, nullptr), 1);
  int status = 0;
  EXPECT_EQ(sock_wait_for_open(&s, 2, nullptr, &status), -1);
  EXPECT_EQ(status, -1);
  EXPECT_STREQ(s.err_text, "Open timed out");
  EXPECT_EQ(s.proto_kind, 0);
}

// A non-zero answer from the hook ends the wait even though nothing has arrived, and is passed on
// unchanged as result and status.
TEST_F(TcpWait, HookEndsAWaitWithItsValue) {
  _tcp_Socket s;
  open_active(s);
  int status = 0;
  EXPECT_EQ(sock_wait_for_data(&s, 0, [](sock_header*) { return 5; }, &status), 5);
  EXPECT_EQ(status, 5);
}

TEST_F(TcpWait, DataWaitEndsWithDataThePeersCloseOrItsTimeout) {
  _tcp_Socket s;
  open_active(s);
  peer_sends(ACK, text("x"));
  EXPECT_EQ(sock_wait_for_data(&s, 1, nullptr, nullptr), 0);
  uint8_t c;
  // The waiting byte has to be read first, or the second wait would also end at once with 0 and
  // never reach its time-out.
  sock_fastread(&s, &c, 1);
  EXPECT_EQ(sock_wait_for_data(&s, 1, nullptr, nullptr), -1);
  EXPECT_STREQ(s.err_text, "Connection timed out");
  EXPECT_EQ(s.state, FINWT1);   // closed by the time-out
}

// The same time-out as in the test above, but with the flag set the wait still returns -1 and the
// connection stays established.
TEST_F(TcpWait, KeepOnTimeoutLeavesTheSocketOpen) {
  _tcp_Socket s;
  open_active(s);
  s.local_flags |= SOCK_LF_KEEP_ON_TIMEOUT;
  EXPECT_EQ(sock_wait_for_data(&s, 1, nullptr, nullptr), -1);
  EXPECT_EQ(s.state, ESTAB);
}

TEST_F(TcpWait, CloseWaitEndsWhenTheConnectionIsGone) {
  _tcp_Socket s;
  open_active(s);
  peer_sends(FIN | ACK);
  // This acknowledges our FIN, which completes the close. The wait then reports the end with 1,
  // not the 0 of a data wait.
  peer_ack = our_next() + 1;
  peer_sends(ACK);
  EXPECT_EQ(sock_wait_for_close(&s, 2, nullptr, nullptr), 1);
}

// The peer never closes, so after one second the wait gives up with a reset rather than another
// FIN, and the socket's kind is cleared.
TEST_F(TcpWait, CloseWaitThatTimesOutAborts) {
  _tcp_Socket s;
  open_active(s);
  EXPECT_EQ(sock_wait_for_close(&s, 1, nullptr, nullptr), -1);
  EXPECT_EQ(s.proto_kind, 0);
  bool reset = false;
  for (const auto& seg : sent()) reset |= (seg.flags & RST) != 0;
  EXPECT_TRUE(reset);
}

TEST_F(TcpWait, IdleTimeoutClosesAQuietConnection) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_listen(&s, 80, 0, 0, nullptr, 0), 1);
  // The call answers 2 for a listener and 0 for the established connection below, where the
  // timeout takes effect.
  EXPECT_EQ(sock_set_idle_timeout(&s, 1), 2);
  TCP_ABORT(&s);
  open_active(s);
  EXPECT_EQ(sock_set_idle_timeout(&s, 1), 0);
  // 900 ms is inside the one-second limit and 1100 ms is past it. The time-out sends our FIN and
  // so leaves the socket in FINWT1, not CLOSED.
  advance(900);
  EXPECT_EQ(s.state, ESTAB);
  advance(200);
  EXPECT_EQ(s.state, FINWT1);
  EXPECT_STREQ(s.err_text, "Timeout, nothing received");
}

TEST_F(TcpWait, EstablishedOnlyInTheOpenStates) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_listen(&s, 80, 0, 0, nullptr, 0), 1);
  EXPECT_EQ(sock_is_established(&s), 0);
  TCP_ABORT(&s);
  open_active(s);
  EXPECT_EQ(sock_is_established(&s), 1);
  // Once the peer has sent its FIN the socket no longer counts as established, though it did just
  // before.
  peer_sends(FIN | ACK);
  EXPECT_EQ(sock_is_established(&s), 0);
}

// --- line mode ----------------------------------------------------------------------

class TcpLines : public tcp_fixture {
 protected:
  void SetUp() override {
    tcp_fixture::SetUp();
    open_active(sock);
    sock_set_mode(&sock, TCP_MODE_ASCII);
  }
  // Reads one line, with size counting the terminating zero; it must not exceed the 200 bytes of
  // buf. The length check shows that the text is terminated exactly where the reader says it ends.
  std::string line(int size = 100) {
    char buf[200];
    int n = sock_read_line(&sock, buf, size);
    EXPECT_EQ(n, int(std::strlen(buf)));
    return std::string(buf, size_t(n));
  }
  // What is still unread in the receive buffer, without consuming it.
  std::string left() { return std::string(reinterpret_cast<char*>(sock.rx_data), size_t(sock.rx_len)); }
  _tcp_Socket sock;
};

struct line_case {
  const char* name;
  const char* arrives;
  uint8_t flags;
  int size;
  const char* first;
  const char* rest;
};

// Size 4 leaves room for three characters and the zero, so "abcdef\n" gives "abc" and leaves
// "def\n" for the next read. Text with no line end at all is handed over as it stands, with or
// without PSH.
TEST_F(TcpLines, LineReaderTable) {
  const line_case cases[] = {
      {"CR LF", "abc\r\ndef\r\n", ACK, 100, "abc", "def\r\n"},
      {"LF", "abc\ndef", ACK, 100, "abc", "def"},
      {"CR", "abc\rdef", ACK, 100, "abc", "def"},
      {"CR NUL", "abc\r", ACK, 100, "abc", ""},
      {"too long for the buffer", "abcdef\n", ACK, 4, "abc", "def\n"},
      {"pushed prompt", "login: ", ACK | PSH, 100, "login: ", ""},
      {"no line yet", "abc", ACK, 100, "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one connection. Bytes left by one, such as "def\r\n", would come ahead of
    // the next, and a remembered CR could swallow a leading LF.
    sock.rx_len = 0;
    sock.mode_bits &= uint16_t(~SOCK_MODE_SAWCR);
    peer_sends(c.flags, text(c.arrives));
    EXPECT_EQ(line(c.size), c.first);
    EXPECT_EQ(left(), c.rest);
  }
}

// The CR alone ends the first line and sets SAWCR. The LF that opens the next segment is then
// dropped as the second half of that line end, instead of giving an empty line before "def".
TEST_F(TcpLines, ALineEndSplitAcrossSegmentsIsNotASecondLine) {
  peer_sends(ACK, text("abc\r"));
  EXPECT_EQ(line(), "abc");
  EXPECT_TRUE(sock.mode_bits & SOCK_MODE_SAWCR);
  peer_sends(ACK, text("\ndef\r\n"));
  EXPECT_EQ(line(), "def");
  EXPECT_EQ(sock.rx_len, 0);
}

// Three bytes without a line end count as 0 in ASCII mode. With the LF the count is 4, line end
// included, the same as in binary mode.
TEST_F(TcpLines, BytesReadyInAsciiModeOnlyWithAWholeLine) {
  peer_sends(ACK, text("abc"));
  EXPECT_EQ(sock_bytes_ready(&sock), 0);
  peer_sends(ACK, text("\n"));
  EXPECT_EQ(sock_bytes_ready(&sock), 4);
  sock_set_mode(&sock, TCP_MODE_BINARY);
  EXPECT_EQ(sock_bytes_ready(&sock), 4);
}

TEST_F(TcpLines, WriteTextEndsTheLineAndCutsLongOnes) {
  EXPECT_EQ(sock_write_text(&sock, "hello"), 7);
  std::string long_line(2000, 'x');
  // The count returned is what was queued. Nothing is acknowledged, so the queue at the end holds
  // 7 + 1480 = 1487 bytes.
  EXPECT_EQ(sock_write_text(&sock, long_line.c_str()), 1480);
  std::string all;
  for (const auto& seg : sent()) all.append(seg.data.begin(), seg.data.end());
  // Part of the text may be held back until time passes, so the segments are gathered once before
  // and once after.
  advance(500);
  for (const auto& seg : sent()) all.append(seg.data.begin(), seg.data.end());
  ASSERT_GE(all.size(), 7u);
  EXPECT_EQ(all.substr(0, 7), "hello\r\n");
  EXPECT_EQ(sock.tx_len, 1487);
}

TEST_F(TcpLines, CharactersInAndOut) {
  peer_sends(ACK, text("AB"));
  EXPECT_EQ(sock_read_char(&sock), 'A');
  EXPECT_EQ(sock_read_char(&sock), 'B');
  // A single character goes out as it is: the LF gets no CR in front, so one byte is queued.
  EXPECT_EQ(sock_write_char(&sock, '\n'), '\n');
  EXPECT_EQ(sock.tx_len, 1);
}

}  // namespace
}  // namespace kiwa

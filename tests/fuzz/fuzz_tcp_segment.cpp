// Segments of any content on an established connection, as a confused or
// hostile peer may send them, through the link layer, IPv4 input and the TCP
// state machine, with the application reading and writing in between.
// Sequence and acknowledgement numbers are taken relative to the
// connection's own, so the input reaches every state handler. Nothing may
// crash, and the record must stay sound: guard words, buffer lengths and the
// out-of-order range inside the receive buffer, after every segment.
// With the top bit of the first segment's flags the connection is keyed
// (TCP MD5 signatures); the next bit signs a segment with the key, behind
// whatever options it carries. A keyed socket must sign all it sends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tcp.h>

#include "startup/sock_ini.h"
#include "core/bounded.h"
#include "core/hostid.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/pcarp.h"
#include "platform/backend_wire.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/pktdrv.h"
#include "transport/pcbuf.h"
#include "transport/pctcp.h"
#include "transport/ports.h"
#include "transport/tcp_md5.h"
#include "common.h"
#include "support/ip4_frames.h"
#include "support/tcp_frames.h"

using namespace kiwa;

namespace {

constexpr uint32_t OWN = 0x0A000002, PEER = 0x0A000001;
constexpr uint16_t PEER_PORT = 4000;
const uint8_t peer_mac[6] = {0x02, 0, 0, 0, 0, 0x01};

_tcp_Socket sock;
uint32_t peer_seq, our_seq;
constexpr const char* KEY = "fuzzed key";
constexpr uint8_t KEYED = 0x80, SIGNED = 0x40;

void fail(const char* what) {
  std::fprintf(stderr, "fuzz_tcp_segment: %s\n", what);
  std::abort();
}

void start() {
  kiwa_fuzz::fresh_wire_link();
  emu::clock_use_virtual(true);
  sock = {};
  my_ip_addr = OWN;
  my_netmask = 0xFFFFFF00;
  if (init_localport() != 0xFFFF) fail("no port table");
  tcp_daemon_add(arp_check_timeouts);
}

// What the stack sent; with `keyed`, each segment of the connection must
// carry the right signature.
void drain_sent(uint32_t* last_seq = nullptr, bool keyed = false) {
  std::vector<uint8_t> f;
  while (emu::wire_take_sent(&f)) {
    if (last_seq && f.size() >= 54 && f[23] == 6) *last_seq = get_be32(&f[14 + 20 + 4]);
    if (!keyed) continue;
    kiwa_test::sent_tcp t = kiwa_test::parse_sent_tcp(f);
    if (t.ok && t.sport == sock.own_port && !kiwa_test::md5_signed(t, KEY)) fail("a keyed socket sent an unsigned segment");
  }
}

// The peer's segment, built as the unit tests build theirs.
void put_segment(uint8_t flags, uint32_t seq, uint32_t ack, uint16_t window, uint8_t offset_nibble,
                 const uint8_t* opts, size_t optlen, const uint8_t* data, size_t datalen,
                 bool sign = false) {
  kiwa_test::tcp_fields t;
  t.src = PEER;
  t.dst = OWN;
  t.sport = PEER_PORT;
  t.dport = sock.own_port;
  t.seq = seq;
  t.ack = ack;
  t.flags = flags;
  t.window = window;
  t.options.assign(opts, opts + optlen);
  t.offset_words = offset_nibble;
  if (sign) {
    kiwa_test::bytes md5 = kiwa_test::opt_md5();
    t.options.insert(t.options.end(), md5.begin(), md5.end());
    t.md5_key = KEY;
  }
  kiwa_test::bytes payload(data, data + datalen);
  kiwa_test::bytes f =
      kiwa_test::eth_frame(_eth_own_mac, peer_mac, 0x0800, kiwa_test::tcp_datagram(t, payload));
  kiwa_fuzz::deliver_frame(f);
}

void open_connection(bool keyed) {
  _arp_add_cache(PEER, peer_mac, 0);
  if (tcp_open(&sock, 0, PEER, PEER_PORT, nullptr) != 1) fail("open failed");
  if (keyed && tcp_md5_secret(&sock, KEY) != nullptr) fail("a key before the first");
  emu::clock_advance_ms(20);
  tcp_tick(nullptr);
  uint32_t isn = 0;
  drain_sent(&isn, keyed);
  if (sock.state != SYNSENT) fail("no SYN");
  our_seq = isn + 1;
  peer_seq = 70000;
  uint8_t mss[4] = {2, 4, 0x05, 0xB4};
  put_segment(0x12, peer_seq, our_seq, 16000, keyed ? 11 : 6, mss, 4, nullptr, 0, keyed);
  ++peer_seq;
  drain_sent(nullptr, keyed);
  if (sock.state != ESTAB) fail("not established");
}

void check_record() {
  if (sock.safetysig != SAFETY_TCP || sock.safetytcp != SAFETY_TCP) fail("guard words");
  if (sock.rx_len < 0 || sock.rx_len > sock.max_rx_data) fail("receive length");
  if (sock.proto_kind != PROTO_KIND_TCP || sock.state >= CLOSED) return;
  if (sock.tx_len < 0 || sock.tx_len > sock.max_tx_data) fail("transmit length");
  if (sock.tx_start > sock.max_tx_data) fail("transmit queue start");
  if (sock.unacked < 0 || sock.unacked > sock.tx_len) fail("unacked");
  if (sock.ooo_start != sock.ooo_end) {
    uint32_t end = sock.ooo_end - sock.rcv_nxt;
    uint32_t start = sock.ooo_start - sock.rcv_nxt;
    if (start > end || uint32_t(sock.rx_len) + end > uint32_t(sock.max_rx_data)) fail("out-of-order range");
  }
  tcp_check_buffers(&sock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  start();
  const bool keyed = size > 0 && (data[0] & KEYED);
  open_connection(keyed);
  bounded_reader in(data, size);
  size_t at = 0;
  static uint8_t scratch[4096];
  // Each segment: flags, sequence and acknowledgement offsets, window,
  // data offset and the application's next step, option and data lengths.
  for (int n = 0; n < 24 && in.has(at, 10); ++n) {
    uint8_t flags = in.u8(at);
    int16_t seq_delta = int16_t(in.be16(at + 1));
    int16_t ack_delta = int16_t(in.be16(at + 3));
    uint16_t window = in.be16(at + 5);
    uint8_t offset = in.u8(at + 7) & 0x0F;
    uint8_t step = in.u8(at + 7) >> 4;
    size_t optlen = in.u8(at + 8) % 44;
    size_t datalen = in.u8(at + 9);
    at += 10;
    if (!in.has(at, optlen)) optlen = size - at;
    const uint8_t* opts = data + at;
    at += optlen;
    if (!in.has(at, datalen)) datalen = size - at;
    const uint8_t* payload = data + at;
    at += datalen;
    const bool sign = flags & SIGNED;
    if (offset == 0) offset = uint8_t((20 + optlen + (sign ? 20 : 0)) / 4 & 0x0F);
    const bool keyed_before = sock.secret != nullptr;
    put_segment(flags & 0x3F, sock.rcv_nxt + uint32_t(int32_t(seq_delta)),
                sock.snd_una + uint32_t(int32_t(ack_delta)), window, offset, opts, optlen, payload,
                datalen, sign);
    drain_sent(nullptr, keyed_before);
    check_record();
    switch (step) {
      case 1: sock_fastread(&sock, scratch, int(datalen) + 1); break;
      case 2: sock_fastwrite(&sock, payload, int(datalen)); break;
      case 3: emu::clock_advance_ms(uint64_t(window % 3000)); tcp_tick(nullptr); break;
      case 4: _tcp_close(&sock); break;
      case 5: sock_keepalive(&sock); break;
      case 6: sock_read_line(&sock, reinterpret_cast<char*>(scratch), int(datalen) + 1); break;
      default: break;
    }
    check_record();
    drain_sent(nullptr, sock.secret != nullptr || keyed_before);
  }
  if (tcp_socket_list == &sock) TCP_ABORT(&sock);
  while (tcp_socket_list) TCP_ABORT(tcp_socket_list);
  sock.rx_len = 0;
  tcp_tick(&sock);
  drain_sent();
  if (tcp_socket_list) fail("socket left in the list");
  return 0;
}

// Conversations with the connection: each segment as the entry reads it
// (flags, sequence and acknowledgement offsets, window, data offset and the
// application's step, option and data lengths, options, data).
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  using bytes = std::vector<uint8_t>;
  enum : uint8_t { F = 0x01, S = 0x02, R = 0x04, P = 0x08, A = 0x10, G = SIGNED, K = KEYED };
  enum : uint8_t { NONE, READ, WRITE, WAIT, CLOSE, KEEPALIVE, READ_LINE };
  struct segment {
    uint8_t flags;
    int16_t seq, ack;
    uint16_t window;
    uint8_t step;
    bytes options, data;
  };
  static const std::vector<bytes> seeds = [] {
    const char* greeting = "hello, world\r\n";
    const bytes hello(greeting, greeting + 14);
    const bytes mss{2, 4, 5, 0xB4};
    const bytes stamps{1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0};
    const bytes lots(200, 'x');
    bytes md5_junk(20, 0xAB);
    md5_junk[0] = 19;
    md5_junk[1] = 18;
    md5_junk[18] = md5_junk[19] = 1;
    bytes md5_16 = md5_junk;
    md5_16[1] = 16;
    const std::vector<std::vector<segment>> talks = {
        {{A | P, 0, 0, 8192, READ, {}, hello}, {A, 14, 0, 8192, NONE, {}, {}}},
        {{A, 0, 0, 8192, WRITE, {}, lots}, {A, 0, 200, 8192, WRITE, {}, lots}},
        // data written; a FIN acknowledging far more than was sent with a
        // closed window; then the bytes really sent acknowledged
        {{A, 0, 0, 8192, WRITE, {}, bytes(32, 'y')}, {F | A, 0, 4096, 0, NONE, {}, {}},
         {A, 1, 32, 8192, WRITE, {}, bytes(32, 'z')}, {A, 1, 64, 8192, NONE, {}, {}}},
        {{A, 0, 0, 8192, WRITE, {}, bytes(32, 'y')}, {F | A, 0, -1, 0, NONE, {}, {}},
         {A, 1, 32, 8192, WAIT, {}, {}}},
        {{A | P, 100, 0, 8192, NONE, {}, lots}, {A | P, 0, 0, 8192, READ, {}, bytes(100, 'o')}},
        {{A | P, 300, 0, 8192, NONE, {}, lots}, {A | P, 100, 0, 8192, NONE, {}, lots},
         {A | P, 0, 0, 8192, READ, {}, bytes(100, 'g')}},
        {{F | A, 0, 0, 8192, READ, {}, hello}, {A, 15, 1, 8192, CLOSE, {}, {}}},
        {{A, 0, 0, 8192, CLOSE, {}, {}}, {F | A, 0, 1, 8192, NONE, {}, {}},
         {A, 1, 1, 8192, WAIT, {}, {}}},
        {{A, 0, 0, 0, WRITE, {}, lots}, {A, 0, 0, 0, WAIT, {}, {}}, {A, 0, 1, 0, WAIT, {}, {}},
         {A, 0, 1, 8192, NONE, {}, {}}},
        {{R | A, 0, 0, 8192, NONE, {}, {}}},
        {{R, 1000, 0, 8192, NONE, {}, {}}, {A, 0, 0, 8192, READ, {}, hello}},
        {{S | A, -1, 0, 8192, NONE, mss, {}}, {S, 500, 0, 8192, NONE, {}, {}}},
        {{A | P, 0, 0, 8192, READ, stamps, hello}, {A, 14, 0, 8192, KEEPALIVE, {}, {}}},
        {{A | P, 0, 0, 8192, READ_LINE, {}, hello}, {A | P, 14, 0, 8192, READ_LINE, {}, bytes(4, 'r')}},
        {{A, -1, 0, 8192, NONE, {}, {}}, {A | P, 0, 0, 8192, NONE, {}, bytes(255, 'w')}},
        // Keyed: signed data, write and FIN with an unsigned segment between;
        // a signature option of the peer's own before ours, one of length
        // 16; a reset signed, one not; a keep-alive and a retransmission.
        {{K | G | A | P, 0, 0, 8192, READ, {}, hello}, {A | P, 14, 0, 8192, READ, {}, hello},
         {G | A, 14, 0, 8192, WRITE, {}, lots}, {G | F | A, 14, 200, 8192, CLOSE, {}, {}}},
        {{K | G | A | P, 0, 0, 8192, READ, md5_junk, hello}, {G | A | P, 0, 0, 8192, READ, md5_16, hello},
         {G | R | A, 0, 0, 8192, NONE, {}, {}}},
        {{K | A | P, 0, 0, 8192, NONE, {}, hello}, {R | A, 0, 0, 8192, NONE, {}, {}},
         {G | A | P, 0, 0, 8192, READ, {}, hello}},
        {{K | G | A, 0, 0, 8192, KEEPALIVE, stamps, {}}, {G | A, 0, 0, 8192, WRITE, {}, lots},
         {G | A, 0, 0, 8192, WAIT, {}, {}}},
    };
    std::vector<bytes> out;
    for (const auto& talk : talks) {
      bytes in;
      for (const segment& g : talk) {
        const uint16_t seq = uint16_t(g.seq), ack = uint16_t(g.ack);
        const bytes head{g.flags, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ack >> 8),
                         uint8_t(ack), uint8_t(g.window >> 8), uint8_t(g.window),
                         uint8_t(g.step << 4), uint8_t(g.options.size()), uint8_t(g.data.size())};
        for (const bytes* part : {&head, &g.options, &g.data}) in.insert(in.end(), part->begin(), part->end());
      }
      out.push_back(in);
    }
    return out;
  }();
  if (index >= seeds.size()) return 0;
  *data = seeds[index].data();
  return seeds[index].size();
}

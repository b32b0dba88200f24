#include "transport/tcp_md5.h"

#include <cstddef>
#include <cstring>

#include "core/bounded.h"
#include "core/fortify.h"
#include "core/misc.h"
#include "net/ip4_in.h"
#include "sys/kiwa_errno.h"
#include "transport/pctcp.h"

namespace kiwa {

namespace {

// The sines of RFC 1321, one per step.
constexpr uint32_t md5_sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

uint32_t md5_f(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
uint32_t md5_g(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
uint32_t md5_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
uint32_t md5_i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// The four rounds: their function, which word of the block each of the 16
// steps takes (first + step * j, modulo 16), and the rotations.
struct md5_round {
  uint32_t (*fn)(uint32_t, uint32_t, uint32_t);
  unsigned first, step;
  unsigned shift[4];
};
constexpr md5_round md5_rounds[4] = {
    {md5_f, 0, 1, {7, 12, 17, 22}},
    {md5_g, 1, 5, {5, 9, 14, 20}},
    {md5_h, 5, 3, {4, 11, 16, 23}},
    {md5_i, 0, 7, {6, 10, 15, 21}},
};

uint32_t rotate_left(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

const uint8_t md5_padding[64] = {0x80};

// Clears memory that held key material; a plain memset of a buffer about to
// die may be left out by the compiler.
void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

void md5_decode(uint32_t* words, const uint8_t* in, unsigned len) {
  for (unsigned i = 0, j = 0; j < len; ++i, j += 4)
    words[i] = uint32_t(in[j]) | uint32_t(in[j + 1]) << 8 | uint32_t(in[j + 2]) << 16 |
               uint32_t(in[j + 3]) << 24;
}

}  // namespace

void md5_init(md5_ctx* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void md5_transform(md5_ctx* ctx, const uint8_t block[64]) {
  uint32_t x[16];
  md5_decode(x, block, 64);
  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
  for (unsigned r = 0; r < 4; ++r) {
    const md5_round& round = md5_rounds[r];
    for (unsigned j = 0; j < 16; ++j) {
      uint32_t t = a + round.fn(b, c, d) + x[(round.first + round.step * j) % 16] + md5_sines[r * 16 + j];
      a = d;
      d = c;
      c = b;
      b = b + rotate_left(t, round.shift[j % 4]);
    }
  }
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  wipe(x, sizeof x);
}

void md5_update(md5_ctx* ctx, const uint8_t* data, unsigned len) {
  unsigned index = (ctx->count[0] >> 3) & 0x3F;
  uint32_t bits = uint32_t(len) << 3;
  ctx->count[0] += bits;
  if (ctx->count[0] < bits) ++ctx->count[1];
  ctx->count[1] += uint32_t(len) >> 29;

  unsigned part = 64 - index;
  unsigned i = 0;
  if (len >= part) {
    std::memcpy(ctx->buffer + index, data, part);
    md5_transform(ctx, ctx->buffer);
    for (i = part; i + 63 < len; i += 64) md5_transform(ctx, data + i);
    index = 0;
  }
  if (len > i) std::memcpy(ctx->buffer + index, data + i, len - i);
}

void md5_encode(uint8_t* out, const uint32_t* words, unsigned len) {
  for (unsigned i = 0, j = 0; j < len; ++i, j += 4) {
    out[j] = uint8_t(words[i]);
    out[j + 1] = uint8_t(words[i] >> 8);
    out[j + 2] = uint8_t(words[i] >> 16);
    out[j + 3] = uint8_t(words[i] >> 24);
  }
}

void md5_final(uint8_t digest[16], md5_ctx* ctx) {
  uint8_t bits[8];
  md5_encode(bits, ctx->count, 8);
  unsigned index = (ctx->count[0] >> 3) & 0x3F;
  unsigned pad = index < 56 ? 56 - index : 120 - index;
  md5_update(ctx, md5_padding, pad);
  md5_update(ctx, bits, 8);
  md5_encode(digest, ctx->state, 16);
  wipe(ctx, sizeof *ctx);
}

// --- Signatures of TCP segments (RFC 2385) -----------------------------------

namespace {

// The digest covers, in this order: the pseudo header (addresses as they
// stand in the IP header, a zero, the protocol, the segment's length), the
// fixed TCP header with its checksum as 0 and without options, the data,
// and the key.
void segment_digest(uint32_t src, uint32_t dst, const uint8_t* tcp, unsigned hdr_len,
                    const uint8_t* data, unsigned data_len, const char* secret, uint8_t out[16]) {
  md5_ctx ctx;
  md5_init(&ctx);
  uint8_t pseudo[12];
  put_mem32(pseudo, src);
  put_mem32(pseudo + 4, dst);
  pseudo[8] = 0;
  pseudo[9] = IP4_PROTO_TCP;
  put_be16(pseudo + 10, uint16_t(hdr_len + data_len));
  md5_update(&ctx, pseudo, sizeof pseudo);
  uint8_t head[TCP_HDR_LEN];
  std::memcpy(head, tcp, sizeof head);
  head[16] = head[17] = 0;
  md5_update(&ctx, head, sizeof head);
  if (data_len) md5_update(&ctx, data, data_len);
  md5_update(&ctx, reinterpret_cast<const uint8_t*>(secret), unsigned(std::strlen(secret)));
  md5_final(out, &ctx);
}

// Where the digest of the first signature option lies in the header, or -1
// when there is none or it is malformed. The walk ends at the end of the
// options or at an option too short to be walked past.
int find_signature(bounded_reader hdr) {
  size_t i = TCP_HDR_LEN;
  while (i < hdr.size()) {
    uint8_t kind = hdr.u8(i);
    if (kind == 0) return -1;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (!hdr.has(i, 2)) return -1;
    uint8_t len = hdr.u8(i + 1);
    if (kind == TCPOPT_MD5) return len == TCPOPT_MD5_LEN && hdr.has(i, len) ? int(i + 2) : -1;
    if (len < 2) return -1;
    i += len;
  }
  return -1;
}

// Every byte is looked at whatever the first difference: the time taken
// tells nothing of how close a forged digest came.
bool same_digest(const uint8_t* a, const uint8_t* b) {
  uint8_t diff = 0;
  for (unsigned i = 0; i < TCP_MD5_DIGEST_LEN; ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

void tcp_md5_compute(const ip4_header* ip, const uint8_t* tcp, unsigned data_len,
                     const char* secret, uint8_t digest[16]) {
  unsigned hdr_len = unsigned(tcp[12] >> 4) * 4u;
  segment_digest(ip->source, ip->destination, tcp, hdr_len, tcp + hdr_len, data_len, secret, digest);
}

int tcp_md5_verify(const _tcp_Socket* s, const ip4_header* ip, bounded_reader segment) {
  if (!s->secret) return 0;
  if ((ip->ver_ihl >> 4) != 4) assert_failed(KIWA_SOURCE, __LINE__, "ip->ver == 4");
  if (!segment.has(TCP_HDR_LEN)) return 0;
  unsigned hdr_len = unsigned(segment.u8(12) >> 4) * 4u;
  if (hdr_len < TCP_HDR_LEN || !segment.has(hdr_len)) return 0;
  int at = find_signature(segment.sub(0, hdr_len));
  if (at < 0) return 0;
  uint8_t want[TCP_MD5_DIGEST_LEN];
  const uint8_t* tcp = segment.data();
  segment_digest(ip->source, ip->destination, tcp, hdr_len, tcp + hdr_len,
                 unsigned(segment.size()) - hdr_len, s->secret, want);
  return same_digest(want, tcp + at) ? 1 : 0;
}

void tcp_md5_forget(_tcp_Socket* s) {
  if (!s->secret) return;
  wipe(s->secret, std::strlen(s->secret));
  KIWA_FREE(s->secret);
  s->secret = nullptr;
}

const char* tcp_md5_secret(_tcp_Socket* s, const char* secret) {
  // The key lives while the record is open: the next open clears the
  // record, so a copy given to one that is not open would be lost. And only
  // an open record's fields can be trusted.
  if (!sock_in_list(tcp_socket_list, s)) {
    if (secret) set_stack_errno(E_BADF);
    return nullptr;
  }
  const char* previous = s->secret;
  tcp_md5_forget(s);
  if (!secret) return previous;
  // Only IPv4 segments can be signed: a key on an IPv6 socket would let its
  // connection pass for signed while nothing is.
  if (s->is_ip6) {
    set_stack_errno(E_AFNOSUPPORT);
    return previous;
  }
  s->secret = KIWA_STRDUP(secret);
  if (!s->secret) set_stack_errno(E_NOMEM);
  return previous;
}

}  // namespace kiwa

// The TCP MD5 signature option (RFC 2385): the module's own MD5 (RFC 1321),
// the digest of an IPv4 segment under a connection's key, and its check on
// received segments. The key itself is given with tcp_md5_secret (<tcp.h>).
#pragma once
#include <cstdint>

#include <tcp.h>

#include "core/bounded.h"

namespace kiwa {

struct ip4_header;

// MD5 of RFC 1321.
struct md5_ctx {
  uint32_t state[4];
  uint32_t count[2];     // bits hashed so far, low word first
  uint8_t  buffer[64];   // the block being filled
};
static_assert(sizeof(md5_ctx) == 88);

void md5_init(md5_ctx* ctx);
void md5_update(md5_ctx* ctx, const uint8_t* data, unsigned len);
// Writes the digest and clears the whole context.
void md5_final(uint8_t digest[16], md5_ctx* ctx);
void md5_transform(md5_ctx* ctx, const uint8_t block[64]);
// 32-bit words to bytes, least significant byte first; len counts bytes.
void md5_encode(uint8_t* out, const uint32_t* words, unsigned len);

constexpr uint8_t TCPOPT_MD5 = 19;
constexpr uint8_t TCPOPT_MD5_LEN = 18;
constexpr unsigned TCP_MD5_DIGEST_LEN = 16;

// The digest of an outgoing IPv4 segment: pseudo header (from the IP
// header's addresses), the 20-byte TCP header with its checksum taken as 0,
// the data_len bytes of data behind the header's data offset, the secret.
void tcp_md5_compute(const ip4_header* ip, const uint8_t* tcp, unsigned data_len,
                     const char* secret, uint8_t digest[16]);

// 1 when the received segment (the view of the TCP header and data, as the
// IPv4 input delivered it) carries a signature option whose digest matches
// the one made with the socket's secret; 0 otherwise, also when the socket
// has no secret (without looking at the segment). IPv4 segments only.
int tcp_md5_verify(const _tcp_Socket* s, const ip4_header* ip, bounded_reader segment);

// The record is left for good: its key is wiped and freed.
void tcp_md5_forget(_tcp_Socket* s);

}  // namespace kiwa

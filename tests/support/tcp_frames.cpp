/*
 * Builds TCP segments and reads back the ones the stack sent, over IPv4 and IPv6. Both families
 * share the code for header and options and differ in the pseudo header they are summed with. In
 * an IPv4 segment the MD5 digest is written before the checksum, because the checksum covers it.
 * The same digest routine signs built segments and verifies sent ones.
 */
#include "support/tcp_frames.h"

#include <cstring>

#include "core/bounded.h"
#include "net/chksum.h"
#include "transport/tcp_md5.h"

namespace kiwa_test {

using kiwa::put_be16;
using kiwa::put_be32;

namespace {

// The sum over the IPv4 pseudo header and the segment.
uint16_t tcp_sum(uint32_t src, uint32_t dst, const uint8_t* seg, size_t len) {
  return pseudo_sum(src, dst, 6, seg, len);
}

}  // namespace

namespace {

// Header, options and data, the checksum left 0.
bytes tcp_bytes(const tcp_fields& s, const bytes& payload) {
  bytes t(20 + s.options.size() + payload.size());
  put_be16(&t[0], s.sport);
  put_be16(&t[2], s.dport);
  put_be32(&t[4], s.seq);
  put_be32(&t[8], s.ack);
  // 12 option bytes give (20 + 12) / 4 = 8 words, stored as 0x80. The division rounds down, so
  // options should be padded to a multiple of four.
  unsigned words = s.offset_words >= 0 ? unsigned(s.offset_words) : unsigned(20 + s.options.size()) / 4;
  t[12] = uint8_t(words << 4);
  t[13] = s.flags;
  put_be16(&t[14], s.window);
  if (!s.options.empty()) std::memcpy(&t[20], s.options.data(), s.options.size());
  if (!payload.empty()) std::memcpy(&t[20 + s.options.size()], payload.data(), payload.size());
  return t;
}

void store_sum(bytes& t, uint16_t sum, int delta) {
  // The sum is of words as they lie in memory, so its complement is copied back without a byte
  // swap. The delta is added after the complement; 0 leaves the checksum right.
  uint16_t c = uint16_t(uint16_t(~sum) + delta);
  std::memcpy(&t[16], &c, 2);
}

}  // namespace

bytes tcp_segment(const tcp_fields& s, const bytes& payload) {
  bytes t = tcp_bytes(s, payload);
  if (s.md5_key) {
    // Looks for the first MD5 option, kind 19 with length 18. Needing 18 bytes from i also keeps
    // the read of the length byte in range.
    for (size_t i = 0; i + 18 <= s.options.size();) {
      if (s.options[i] == 19 && s.options[i + 1] == 18) {
        // The placeholder digest may still be in place, since the options are not hashed.
        bytes d = md5_digest(s.src, s.dst, t.data(), t.size(), s.md5_key);
        std::memcpy(&t[20 + i + 2], d.data(), d.size());
        break;
      }
      // Kinds 0 and 1 are single bytes. A length below 2 also moves on by one, so the walk cannot
      // stall.
      i += s.options[i] <= 1 || s.options[i + 1] < 2 ? 1 : s.options[i + 1];
    }
  }
  store_sum(t, tcp_sum(s.src, s.dst, t.data(), t.size()), s.sum_delta);
  return t;
}

bytes tcp6_segment(const addr6& src, const addr6& dst, const tcp_fields& s, const bytes& payload) {
  bytes t = tcp_bytes(s, payload);
  // This sum is a number, not memory: it goes in big-endian.
  put_be16(&t[16], uint16_t(uint16_t(~pseudo6_sum(src.data(), dst.data(), 6, t.data(), t.size())) +
                            s.sum_delta));
  return t;
}

bytes tcp_datagram(const tcp_fields& s, const bytes& payload) {
  ip4_fields ip;
  ip.src = s.src;
  ip.dst = s.dst;
  ip.proto = 6;
  ip.tos = s.tos;
  return ip4_datagram(ip, tcp_segment(s, payload));
}

bytes opt_mss(uint16_t mss) { return {2, 4, uint8_t(mss >> 8), uint8_t(mss)}; }

bytes opt_timestamp(uint32_t tsval, uint32_t tsecr) {
  // Two No-Operation bytes in front bring the 10-byte option to 12, three whole header words.
  bytes o = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
  put_be32(&o[4], tsval);
  put_be32(&o[8], tsecr);
  return o;
}

bytes opt_md5() {
  // 18 bytes of option and two No-Operation bytes make five words. The digest stays zero until
  // tcp_segment fills it in, which it does only when md5_key is set.
  bytes o(20, 0);
  o[0] = 19;
  o[1] = 18;
  o[18] = o[19] = 1;
  return o;
}

bytes md5_digest(uint32_t src, uint32_t dst, const uint8_t* seg, size_t len, const char* key) {
  // The segment must hold at least its 20-byte fixed header, as that much is read whatever len
  // says.
  size_t hlen = (seg[12] >> 4) * 4u;
  bytes in(12);
  put_be32(&in[0], src);
  put_be32(&in[4], dst);
  in[9] = 6;
  // The pseudo header counts the whole segment, options included, although their bytes are left
  // out of the hash.
  put_be16(&in[10], uint16_t(len));
  in.insert(in.end(), seg, seg + 20);
  // The checksum is hashed as zero, so the digest can be made before it and checked after it.
  in[12 + 16] = in[12 + 17] = 0;
  if (hlen < len) in.insert(in.end(), seg + hlen, seg + len);
  in.insert(in.end(), key, key + std::strlen(key));
  kiwa::md5_ctx ctx;
  kiwa::md5_init(&ctx);
  kiwa::md5_update(&ctx, in.data(), unsigned(in.size()));
  bytes d(16);
  kiwa::md5_final(d.data(), &ctx);
  return d;
}

bool md5_signed(const sent_tcp& t, const char* key) {
  if (!t.ok || t.md5_at < 0) return false;
  const bytes& seg = t.ip.payload;
  // The digest is worked out again from the addresses and bytes as sent, so a wrong key or a
  // changed data byte makes the comparison fail.
  bytes want = md5_digest(t.ip.src, t.ip.dst, seg.data(), seg.size(), key);
  return std::memcmp(want.data(), seg.data() + t.md5_at, 16) == 0;
}

namespace {

// The fields of a segment's bytes; false when its header does not hold.
bool tcp_fields_of(const uint8_t* t, size_t len, sent_tcp& r) {
  if (len < 20) return false;
  r.sport = be16(t);
  r.dport = be16(t + 2);
  r.seq = be32(t + 4);
  r.ack = be32(t + 8);
  r.hlen = (t[12] >> 4) * 4u;
  r.flags = t[13];
  r.window = be16(t + 14);
  // The fields above are already filled when this fails; the callers then leave ok false.
  if (r.hlen < 20 || r.hlen > len) return false;
  for (unsigned i = 20; i < r.hlen;) {
    uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    // A broken option only ends the walk: the segment still counts as read, with the options found
    // so far.
    if (i + 1 >= r.hlen || t[i + 1] < 2) break;
    if (kind == 2 && t[i + 1] == 4) r.mss = be16(t + i + 2);
    // The offset is that of the digest, not of the option: an option at byte 20 gives 22.
    if (kind == 19 && t[i + 1] == 18 && i + 18 <= r.hlen) r.md5_at = int(i + 2);
    if (kind == 8 && t[i + 1] == 10) {
      r.has_ts = true;
      r.tsval = be32(t + i + 2);
      r.tsecr = be32(t + i + 6);
    }
    i += t[i + 1];
  }
  r.data.assign(t + r.hlen, t + len);
  return true;
}

}  // namespace

sent_tcp parse_sent_tcp(const bytes& frame) {
  sent_tcp r;
  r.ip = parse_sent(frame);
  if (!r.ip.ok || r.ip.proto != 6) return r;
  const bytes& t = r.ip.payload;
  if (!tcp_fields_of(t.data(), t.size(), r)) return r;
  // Summed together with its own checksum, a correct segment gives 0xFFFF. A wrong one is still
  // ok, so a test must look at checksum_good itself.
  r.checksum_good = tcp_sum(r.ip.src, r.ip.dst, t.data(), t.size()) == 0xFFFF;
  r.ok = true;
  return r;
}

sent_tcp6 parse_sent_tcp6(const bytes& frame) {
  sent_tcp6 r;
  r.ip = parse_sent6(frame);
  if (!r.ip.ok || r.ip.next != 6) return r;
  const bytes& t = r.ip.payload;
  if (!tcp_fields_of(t.data(), t.size(), r.tcp)) return r;
  r.tcp.checksum_good = pseudo6_sum(r.ip.src.data(), r.ip.dst.data(), 6, t.data(), t.size()) == 0xFFFF;
  r.tcp.ok = true;
  return r;
}

std::vector<sent_tcp> sent_tcp_all(const std::vector<bytes>& frames) {
  std::vector<sent_tcp> out;
  for (const bytes& f : frames) {
    sent_tcp s = parse_sent_tcp(f);
    // Frames that are not readable TCP over IPv4 drop out, so positions here need not match those
    // in frames.
    if (s.ok) out.push_back(s);
  }
  return out;
}

}  // namespace kiwa_test

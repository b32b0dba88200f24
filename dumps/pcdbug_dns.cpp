// The packet debugger's text of a DNS message carried on port 53: header,
// questions and the records of every section.
#define KIWA_MODULE_NAME "pcdbug"
#include <cstdio>

#include "core/bounded.h"
#include "core/netaddr.h"
#include "core/timer.h"
#include "diag/pcdbug.h"
#include "dumps/pcdbug_dump.h"
#include "dumps/pcdbug_proto.h"

namespace kiwa {

namespace {

constexpr uint16_t T_A = 1, T_NS = 2, T_CNAME = 5, T_SOA = 6, T_PTR = 12, T_MX = 15, T_TXT = 16,
                   T_AAAA = 28, T_WINS = 0xFF01, T_WINSR = 0xFF02;
constexpr size_t DNS_HDR = 12;
// A name has at most 127 labels; more pointer hops than that is a loop.
constexpr int NAME_HOPS_MAX = 127;

const char* type_name(uint16_t type) {
  switch (type) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 7: return "MB";
    case 12: return "PTR";
    case 13: return "HINFO";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 252: return "AXFR";
    case 255: return "ANY";
    case 0xFF01: return "WINS";
    case 0xFF02: return "WINS-R";
    default: return "??";
  }
}

const char* opcode_name(unsigned op, char buf[16]) {
  static const char* const names[] = {"standard", "inverse", "server status"};
  if (op < 3) return names[op];
  if (op == 5) return "update";
  std::snprintf(buf, 16, "op %u??", op);
  return buf;
}

const char* rcode_name(unsigned rc, char buf[16]) {
  static const char* const names[] = {"no error", "format error", "server error", "NXDOMAIN",
                                      "not implemented", "service refused"};
  if (rc < 6) return names[rc];
  std::snprintf(buf, 16, "resp %u??", rc);
  return buf;
}

// Writes the name at off label by label and gives the offset after it in
// the message; a pointer's target is written the same way, and the outer
// name ends two bytes after the pointer. -1: the name ran past the message
// (or its pointers loop), and the line is ended with the reason.
long write_name(bounded_reader msg, size_t off) {
  long end = -1;
  for (int hops = 0; hops <= NAME_HOPS_MAX; ++hops) {
    if (!msg.has(off, 1)) break;
    uint8_t len = msg.u8(off);
    if (len == 0) {
      dbug_printf("\n");
      return end >= 0 ? end : long(off + 1);
    }
    if (len >= 0xC0) {
      if (!msg.has(off, 2)) break;
      if (end < 0) end = long(off + 2);
      off = msg.be16(off) & 0x3FFF;
      continue;
    }
    if (!msg.has(off + 1, len)) break;
    dbug_printf("%.*s.", int(len), reinterpret_cast<const char*>(msg.data() + off + 1));
    off += 1 + size_t(len);
  }
  dbug_printf("\nPacket length exceeded\n");
  return -1;
}

void bogus(bounded_reader msg) {
  dbug_printf("       Looks like a bogus packet; length %d\n", int(msg.size()));
}

// The record data after its fixed part; the offset where the next record
// starts, or -1 when a name in it ran past the message.
long record_data(bounded_reader msg, uint16_t type, size_t rd, uint16_t rdlen) {
  long next = long(rd + rdlen);
  char a[20];
  switch (type) {
    case T_PTR: dbug_printf("         host name: "); return write_name(msg, rd);
    case T_WINS: dbug_printf("         WINS name: "); return write_name(msg, rd);
    case T_WINSR: dbug_printf("         WINS-R addr: "); return write_name(msg, rd);
    case T_NS: dbug_printf("         auth host: "); return write_name(msg, rd);
    case T_CNAME: dbug_printf("         canon host: "); return write_name(msg, rd);
    case T_MX:
      dbug_printf("         mail exchange host (%u): ", msg.be16(rd));
      return write_name(msg, rd + 2);
    case T_TXT:
      // TXT strings are not a name; read as one, they stay inside the data.
      dbug_printf("         TXT info: ");
      return write_name(msg.sub(0, rd + rdlen), rd) < 0 ? -1 : next;
    case T_AAAA:
      for (size_t i = 0; i + 16 <= rdlen; i += 16) {
        dbug_printf("         IP6 address: %s\n", ip6_to_text(msg.data() + rd + i));
      }
      return next;
    case T_A:
      if (rdlen == 4)
        dbug_printf("         IP4 address: %s\n", ip4_to_text(a, msg.be32(rd)));
      else if (rdlen == 7)
        dbug_printf("         IP4 address: %s, proto %u, port %u\n", ip4_to_text(a, msg.be32(rd)),
                    msg.u8(rd + 4), msg.be16(rd + 5));
      else
        dbug_printf("         IP4 address: bogus reslen %u\n", rdlen);
      return next;
    case T_SOA: {
      dbug_printf("         SOA: ");
      long at = write_name(msg, rd);
      if (at < 0) return -1;
      if (!msg.has(size_t(at), 1)) return next;
      dbug_printf("              ");
      at = write_name(msg, size_t(at));
      if (at < 0) return -1;
      size_t t = size_t(at);
      if (!msg.has(t, 20)) return next;
      dbug_printf("              serial %lu", (unsigned long)msg.be32(t));
      dbug_printf(", refresh %s", hms_text(msg.be32(t + 4)));
      dbug_printf(", retry %s\n", hms_text(msg.be32(t + 8)));
      dbug_printf("              expire %s", hms_text(msg.be32(t + 12)));
      dbug_printf(", minimum %s\n", hms_text(msg.be32(t + 16)));
      return next;
    }
    default: return next;
  }
}

// One record at off; the offset of the next, or -1 when the dump stops.
long record(bounded_reader msg, size_t off) {
  dbug_printf("server name: ");
  long at = write_name(msg, off);
  if (at < 0 || !msg.has(size_t(at), 10)) return -1;
  size_t f = size_t(at);
  uint16_t type = msg.be16(f), cls = msg.be16(f + 2), rdlen = msg.be16(f + 8);
  uint32_t ttl = msg.be32(f + 4);
  dbug_printf("         type %d (%s), class %d, TTL %s, length %u\n", type, type_name(type), cls,
              hms_text(ttl), rdlen);
  if (!msg.has(f + 10, rdlen)) return -1;
  return record_data(msg, type, f + 10, rdlen);
}

}  // namespace

void dbug_dump_dns(bounded_reader msg, unsigned prefix) {
  if (!dbug_cfg.hexdump) return;
  dbug_printf("DNS:   ");
  if (prefix) dbug_printf("length %u, ", prefix);
  if (!msg.has(DNS_HDR)) {
    dbug_printf("short header, %u bytes\n", unsigned(msg.size()));
    return;
  }
  uint8_t f1 = msg.u8(2), f2 = msg.u8(3);
  bool response = f1 & 0x80;
  char b1[16], b2[16];
  dbug_printf("Ident %u, %s, Opcode: %s, %sAuth\n", msg.be16(0), response ? "Response" : "Query",
              opcode_name(f1 >> 3 & 0x0F, b1), (f2 & 0x20) ? "" : "Non-");
  dbug_printf("       auth answer %d, truncated %d, rec-req %d, rec-avail %d, %s\n", f1 >> 2 & 1, f1 >> 1 & 1,
              f1 & 1, f2 >> 7 & 1, response ? rcode_name(f2 & 0x0F, b2) : "");
  if (msg.size() <= DNS_HDR) return;
  size_t off = DNS_HDR;
  for (unsigned q = msg.be16(4); q > 0; --q) {
    dbug_printf("       Question: query name ");
    long at = write_name(msg, off);
    if (at < 0 || !msg.has(size_t(at), 4)) {
      bogus(msg);
      return;
    }
    off = size_t(at);
    uint16_t type = msg.be16(off);
    dbug_printf("       query type %d (%s), class %d\n", type, type_name(type), msg.be16(off + 2));
    off += 4;
  }
  static const char* const sections[] = {"Answer", "Auth", "Additional"};
  for (int s = 0; s < 3; ++s) {
    for (unsigned n = 1, count = msg.be16(6 + 2 * size_t(s)); n <= count; ++n) {
      dbug_printf("       %s %u: ", sections[s], n);
      long next = record(msg, off);
      if (next < 0) {
        bogus(msg);
        return;
      }
      off = size_t(next);
    }
  }
}

}  // namespace kiwa

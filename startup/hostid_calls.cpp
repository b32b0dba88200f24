/*
 * Reports the host's own addresses and the address and port at either end of a socket. Both socket
 * calls go through copy_name, which checks the socket and the caller's buffer before writing the
 * name.
 */
#include "startup/hostid_calls.h"

#include <cstring>

#include <tcp.h>

#include "core/bounded.h"
#include "core/misc.h"
#include "startup/sock_ini.h"
#include "sys/kiwa_errno.h"
#include "transport/pctcp.h"

namespace kiwa {

namespace {

int fail(int err) {
  set_stack_errno(err);
  return -1;
}

const uint8_t no_ip6[16] = {};

int copy_name(const sock_header* s, uint32_t ip, uint16_t port, void* name, int* len) {
  int kind = sock_kind(s);
  if ((kind != SOCK_KIND_UDP && kind != SOCK_KIND_TCP) || ip == 0 || port == 0) {
    if (len) *len = 0;
    return fail(E_INVAL);
  }
  // As with getsockname, *len is the buffer size going in and the bytes copied coming out; a short
  // buffer gets a truncated record, and a null len means a full one.
  int n = len ? *len : int(sizeof(sock_name_rec));
  if (n < 0) n = 0;
  if (n > int(sizeof(sock_name_rec))) n = int(sizeof(sock_name_rec));
  if (n > 0 && (!name || !is_valid_address(name, size_t(n)))) return fail(E_FAULT);
  sock_name_rec rec{};
  rec.proto = s->proto_kind;
  rec.port = port;
  rec.ip = ip;
  if (n > 0) std::memcpy(name, &rec, size_t(n));
  if (len) *len = n;
  return 0;
}

}  // namespace

uint32_t get_my_ip_net() {
  if (!stack_ready()) return 0xFFFFFFFFu;
  uint8_t b[4];
  put_be32(b, my_ip_addr);
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

const uint8_t* get_my_ip6() { return stack_ready() ? my_ip6_addr : no_ip6; }

int sock_get_peer_name(const sock_header* s, void* name, int* len) {
  return copy_name(s, s ? s->peer_ip : 0, s ? s->peer_port : 0, name, len);
}

int sock_get_own_name(const sock_header* s, void* name, int* len) {
  return copy_name(s, s ? s->own_ip : 0, s ? s->own_port : 0, name, len);
}

}  // namespace kiwa

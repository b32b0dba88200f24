// The socket module: records, descriptors, socket(), lookup and the layer's
// start-up. Descriptors are the run-time's file handles on the null device,
// so the C library's file calls on them reach the layer's handler.
#include "bsd/socket.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bsd/close.h"
#include "bsd/ioctl.h"
#include "bsd/raw_input.h"
#include "bsd/signal.h"
#include "core/errtext.h"
#include "core/fortify.h"
#include "core/pcconfig.h"
#include "core/timer.h"
#include "diag/bsddbug.h"
#include "link/pcpkt.h"
#include "net/ip4_in.h"
#include "net/ip6_in.h"
#include "platform/dos.h"
#include "platform/dpmi.h"
#include "platform/fsext.h"
#include "resolver/getaddrinfo.h"
#include "transport/pctcp.h"
#include "transport/sock_io.h"
#include "startup/sock_ini.h"

namespace kiwa {

// Makes sockets and finds them again by descriptor. The first call brings the layer up; socket()
// then checks its arguments, takes a descriptor, attaches the records that carry the traffic and
// puts the finished record at the head of sk_list. Later calls reach that record through
// _sock_lookup or _sock_find_fd, which test the bitmap and the limit before walking the list. In
// the other direction the stack calls _sock_core_hook, which finds a TCP record's owner by its
// address or passes listen and raw input on to installed hooks. Ordinary failures set the stack's
// error number and return -1, but a failed allocation ends the program.
Socket* sk_list;
uint8_t sock_fd_bitmap[SOCK_FD_MAX / 8];
// One above the highest number a lookup accepts. It may lie higher than the sockets in use need,
// but never below one of them.
int sock_fd_limit;
int sock_crit_level;
uint32_t sock_raw_arrivals;
sock_raw_input_fn sock_raw4_hook;
sock_raw_input_fn sock_raw6_hook;
sock_listen_fn sock_listen_hook;
int sock_promisc_requested;
int sock_ip6_enabled;

namespace {

// LAYER_FAILED is remembered: later calls fail at once, without another sock_init, until
// socket_reset.
enum layer_state { LAYER_UNTRIED, LAYER_UP, LAYER_FAILED };
layer_state layer = LAYER_UNTRIED;

constexpr const char* made_for_runtime = "2.03";

}  // namespace

// --- Errors, fatal stops, allocation ------------------------------------------

int sock_fail(int err) {
  set_stack_errno(err);
  return -1;
}

// The text goes through "%s", so a percent sign in it is printed and not read as a format.
int sock_fail_traced(const char* text, int err) {
  bsddbug_printf("%s", text);
  return sock_fail(err);
}

int sock_fault(const void* buf, long len) {
  bsddbug_printf(", EFAULT (buf %08lXh, len %ld)",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(buf)), len);
  return sock_fail(E_FAULT);
}

// Returns the sum of the lengths, or -1 with the error set. element_trace is a format that must
// take the index, the base pointer and the unsigned length, in that order.
int64_t sock_vector_total(const iovec* v, int count, const char* element_trace) {
  if (count < 0) {
    bsddbug_printf(", EINVAL (iovecs %d)", count);
    return sock_fail(E_INVAL);
  }
  // The product is formed in 64 bits before it is narrowed. With 8-byte elements a count of
  // 0x20000000 makes 2^32 bytes, which a 32-bit size_t would hold as 0, and the address check
  // would then cover nothing.
  if (uint64_t(unsigned(count)) * sizeof *v > SIZE_MAX ||
      (count > 0 && !is_valid_address(v, size_t(count) * sizeof *v)))
    return sock_fault(v, long(std::min<int64_t>(int64_t(count) * int64_t(sizeof *v), INT32_MAX)));
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    // An element of length 0 may have any base, even null, since no byte of it is used.
    if (v[i].iov_len && !is_valid_address(v[i].iov_base, v[i].iov_len)) {
      bsddbug_printf(element_trace, i, v[i].iov_base, unsigned(v[i].iov_len));
      return sock_fail(E_FAULT);
    }
    total += v[i].iov_len;
  }
  return total;
}

// Does not return. Text beyond 255 characters is cut, and std::exit still runs the registered exit
// handlers.
void sock_fatal(const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  (*print_hook)("%s", text);
  std::fflush(stdout);
  std::exit(255);
}

// Gives zeroed memory and never null, so callers use the result untested. File and line are the
// caller's, for the heap records and the fatal message.
void* sock_calloc(size_t size, const char* file, unsigned line) {
  void* p = fortify_calloc(1, size, file, line);
  if (!p) sock_fatal("%s (%u) Fatal: Allocation failed\n", file, line);
  return p;
}

uint32_t sock_seconds_now() {
  stack_timeval tv{};
  stack_gettimeofday(&tv, nullptr);
  return tv.tv_sec;
}

int sock_not_yet(const char* label) {
  bsddbug_printf(", %s not supported, EOPNOTSUPP", label);
  return sock_fail(E_OPNOTSUPP);
}

// --- Descriptors ----------------------------------------------------------------

bool sock_fd_in_use(int s) {
  // The range test comes first, so that no byte outside the bitmap is read. Descriptor 19 is bit 3
  // of byte 2 (19 >> 3 = 2, 19 & 7 = 3).
  return s >= 0 && s < SOCK_FD_MAX && (sock_fd_bitmap[s >> 3] & (1u << (s & 7)));
}

namespace {

// Neither helper checks its range; the caller must have made sure that s lies in the bitmap.
void fd_mark(int s) { sock_fd_bitmap[s >> 3] |= uint8_t(1u << (s & 7)); }
void fd_unmark(int s) { sock_fd_bitmap[s >> 3] &= uint8_t(~(1u << (s & 7))); }

}  // namespace

void _sock_free_fd(int s) {
  if (s >= SOCK_FD_FIRST && s < SOCK_FD_MAX) {
    fd_unmark(s);
    // Only releasing the topmost number lowers the limit, and by one: with a limit of 20,
    // releasing 19 gives 19 even if 18 is free too. Lookups stay right because the bitmap is
    // tested as well.
    if (s == sock_fd_limit - 1) sock_fd_limit = s;
  }
  emu::fsext_set_function(s, nullptr);
  // The standard handles 0 to 2 are never closed here. A failed close is only traced, as the
  // number has already been given up.
  if (s > 2 && emu::raw_close(s) != 0) bsddbug_printf("  _close() failed; %s", stack_strerror(errno));
}

int _sock_is_dos_fd(int s) {
  if (s >= 0 && s <= 2) return 1;
  // The handle travels in a 16-bit register; without this test 0x10005 would be asked about as
  // handle 5.
  if (s < 0 || s > 0xFFFF) return 0;
  emu::dpmi_regs r{};
  r.x.ax = 0x4400;   // device information: bit 7 marks a character device
  r.x.bx = uint16_t(s);
  emu::dpmi_int(0x21, &r);
  return !(r.x.flags & emu::flag_carry) && (r.x.dx & 0x80) ? 1 : 0;
}

Socket* _sock_find_fd(int s) {
  if (!_sock_layer_init()) return nullptr;
  // The bitmap spares the walk for numbers that are no sockets. A marked number can still have no
  // record, while socket() is between taking the descriptor and linking the record.
  if (s < SOCK_FD_FIRST || s >= sock_fd_limit || !sock_fd_in_use(s)) return nullptr;
  for (Socket* sk = sk_list; sk; sk = sk->next)
    if (sk->fd == s) return sk;
  return nullptr;
}

int _sock_addr_len(const Socket* sk) {
  if (sk->family == AF_INET6) return int(sizeof(sockaddr_in6));
  // socket() turns AF_PACKET into AF_UNSPEC, so a packet socket is told by its type and not by its
  // family.
  if (sk->type == SOCK_PACKET) return int(sizeof(sockaddr_ll));
  return int(sizeof(sockaddr_in));
}

int _sock_not_socket(int s) {
  if (_sock_is_dos_fd(s)) {
    bsddbug_printf(", ENOTSOCK");
    return sock_fail(E_NOTSOCK);
  }
  bsddbug_printf(", EBADF");
  return sock_fail(E_BADF);
}

Socket* _sock_lookup(int s, const char* label) {
  Socket* sk = _sock_find_fd(s);
  bsddbug_printf("\n%s:%d", label, s);
  // The error is already set when null is returned, ENOTSOCK or EBADF, so the caller has only to
  // return -1.
  if (!sk) _sock_not_socket(s);
  return sk;
}

// --- The layer's start-up --------------------------------------------------------

namespace {

// The stack's error-number files were made for one run-time version; under
// another the numbers may mean other things.
void check_runtime_version() {
  int major = 0, minor = 0;
  emu::runtime_version(&major, &minor);
  char running[16];
  // The minor number is padded to two digits to match the constant: 2 and 3 give "2.03".
  std::snprintf(running, sizeof running, "%d.%02d", major, minor);
  if (std::strcmp(running, made_for_runtime) == 0) return;
  const char* root = std::getenv("KIWA_ROOT");
  if (!root) root = "$(KIWA_ROOT)";
  (*print_hook)("\nWarning: %s\\inc\\sys\\*.err was created with a different compiler\n"
                "version (%s vs %s). Rebuilt %s\\util\\*_err.exe and Kiwa-32 library.\n",
                root, made_for_runtime, running, root);
  // A mismatch is only announced, with a tone and a pause; the start-up then goes on.
  emu::sound(7000);
  emu::delay(1000);
  emu::nosound();
}

}  // namespace

int _sock_layer_init() {
  if (layer != LAYER_UNTRIED) return layer == LAYER_UP;
  exit_on_init_error = 0;
  if (sock_init(0, 0) != 0) {
    layer = LAYER_FAILED;
    return 0;
  }
  check_runtime_version();
  emu::set_open_files_limit(SOCK_FD_MAX);
  // Starts at the maximum and comes down as top descriptors are released; take_descriptor raises
  // it again when needed.
  sock_fd_limit = SOCK_FD_MAX;
  sk_list = nullptr;
  reset_record(sock_fd_bitmap);
  tcp_daemon_add(_sock_daemon);
  fortify_enter_scope();
  fortify_set_output(bsddbug_heap_output);
  RUNDOWN_ADD(sock_fortify_exit, 140);
  layer = LAYER_UP;
  return 1;
}

// --- socket() ----------------------------------------------------------------------

int _sock_ip6_enable() {
  if (sock_ip6_enabled) return 1;
  if (!_ip6_init_link_local()) return 0;
  // Set only after success, so a failed attempt is repeated by the next call.
  sock_ip6_enabled = 1;
  return 1;
}

// Packet sockets see every frame on the wire: the driver is asked once.
bool _sock_promiscuous() {
  if (sock_promisc_requested) return true;
  if (!pkt_set_rcv_mode(RXMODE_PROMISCOUS)) return false;
  sock_promisc_requested = 1;
  return true;
}

namespace {

const char* type_name(int type) {
  switch (type) {
    case SOCK_STREAM: return "STREAM";
    case SOCK_DGRAM: return "DGRAM";
    default: return "RAW";
  }
}

void trace_socket(int family, int type, int protocol, int fd) {
  if (type == SOCK_PACKET)
    bsddbug_printf("\nsocket: fam:AF_UNSPEC type:PACKET, %d", fd);
  else
    bsddbug_printf("\nsocket: fam:AF_INET%s type:%s, proto %d, %d", family == AF_INET6 ? "6" : "",
                   type_name(type), protocol, fd);
}

int fail_netdown() {
  bsddbug_printf("\nsocket: ENETDOWN; %s", pkt_strerror(_pkt_last_error));
  return sock_fail(E_NETDOWN);
}

// The protocol each type takes (0 picks its own), or -1 with the error set.
int type_protocol(int family, int type, int protocol) {
  switch (type) {
    case SOCK_STREAM:
      // Protocol 0 is replaced here, so the socket's record holds the real number and not the
      // caller's 0.
      if (protocol == 0) return IPPROTO_TCP;
      if (protocol == IPPROTO_TCP) return protocol;
      bsddbug_printf("\nsocket: invalid STREAM protocol (%d)", protocol);
      return sock_fail(E_PROTONOSUPPORT);
    case SOCK_DGRAM:
      if (protocol == 0) return IPPROTO_UDP;
      if (protocol == IPPROTO_UDP) return protocol;
      bsddbug_printf("\nsocket: invalid DGRAM protocol (%d)", protocol);
      return sock_fail(E_PROTONOSUPPORT);
    case SOCK_RAW:
      // Installed even if the call fails later.
      if (family == AF_INET6)
        sock_raw6_hook = _sock_raw6_input;
      else
        sock_raw4_hook = _sock_raw4_input;
      // IPPROTO_RAW is stored as 0, the same as when the caller asks for protocol 0.
      return protocol == IPPROTO_RAW ? 0 : protocol;
    default:   // SOCK_PACKET
      return _sock_promiscuous() ? 0 : fail_netdown();
  }
}

// A descriptor of the run-time's extension service, not yet used by a
// socket; one the layer cannot take is given back.
int take_descriptor(int family, int type, int protocol) {
  // From here each way out must either keep the descriptor and mark it, or close it again.
  int fd = emu::fsext_alloc_fd(_fsext_demux);
  char why[80];
  if (fd < 0) {
    std::snprintf(why, sizeof why, "FSEXT_alloc_fd() failed; %s", stack_strerror(errno));
  } else if (fd >= SOCK_FD_MAX) {
    std::snprintf(why, sizeof why, "No more sockets");
  } else if (sock_fd_in_use(fd)) {
    std::snprintf(why, sizeof why, "Reusing existing socket %d", fd);
  } else {
    // Every socket's number lies below the limit, or lookups would not
    // find it: also one above a limit that releases had lowered.
    if (fd >= sock_fd_limit) sock_fd_limit = fd + 1;
    fd_mark(fd);
    return fd;
  }
  // Closed directly, because _sock_free_fd would also clear the bitmap bit, which in the reuse
  // case an earlier socket has set.
  if (fd >= 0) emu::raw_close(fd);
  // The trace at the end of socket() is not reached on this path, so the call is traced here
  // before the reason.
  trace_socket(family, type, protocol, fd);
  bsddbug_printf(", EMFILE; %s", why);
  return sock_fail(E_MFILE);
}

// Builds the chain by putting each new record in front, so the first one made ends it with a null
// link. Each record carries the kind, by which the stack tells record types apart.
template <class R>
R* raw_chain(uint16_t kind) {
  R* chain = nullptr;
  for (int i = 0; i < SOCK_RAW_CHAIN; ++i) {
    auto* r = static_cast<R*>(SOCK_CALLOC(sizeof(R)));
    r->kind = kind;
    r->next = chain;
    chain = r;
  }
  return chain;
}

// What each type carries its traffic in; false for a raw socket of no family.
bool give_natives(Socket* sk) {
  // Only the pointer for the socket's own type is filled; the others stay null from the zeroed
  // allocation, and owner_of_tcp relies on that.
  switch (sk->type) {
    case SOCK_STREAM:
      sk->wait_s = uint32_t(cfg_sockdelay);
      sk->linger_s = 120;
      sk->tcp = static_cast<_tcp_Socket*>(SOCK_CALLOC(sizeof(_tcp_Socket)));
      return true;
    case SOCK_DGRAM:
      sk->udp = static_cast<_udp_Socket*>(SOCK_CALLOC(sizeof(_udp_Socket)));
      return true;
    case SOCK_PACKET: {
      auto* ring = static_cast<sock_packet_ring*>(SOCK_CALLOC(sizeof(sock_packet_ring)));
      // The queue and its slots share one allocation, so pkt_queue is valid only as long as the
      // whole ring.
      pktq_init(&ring->q, SOCK_PKTQ_SLOT_SIZE, SOCK_PKTQ_SLOTS, ring->slots);
      sk->pkt_queue = &ring->q;
      return true;
    }
    default:
      if (sk->family == AF_INET6)
        sk->raw6 = raw_chain<raw_ip6_record>(PROTO_KIND_RAW_IP6);
      else if (sk->family == AF_INET)
        sk->raw4 = raw_chain<raw_ip4_record>(PROTO_KIND_RAW_IP4);
      else
        return false;
      return true;
  }
}

void sock_mark_unreachable(void* record) {
  auto* sk = static_cast<Socket*>(record);
  // The record is only marked; it stays in sk_list and keeps its descriptor.
  sk->state_bits |= SS_CLOSED;
  sk->pending_errno = E_HOSTUNREACH;
}

}  // namespace

int socket(int family, int type, int protocol) {
  if (!_sock_layer_init()) return sock_fail(E_NETDOWN);
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6 && family != AF_PACKET) {
    bsddbug_printf("\nsocket: invalid family (%d)", family);
    return sock_fail(E_AFNOSUPPORT);
  }
  if (type != SOCK_STREAM && type != SOCK_DGRAM && type != SOCK_RAW && type != SOCK_PACKET) {
    bsddbug_printf("\nsocket: invalid type (%d)", type);
    return sock_fail(E_SOCKTNOSUPPORT);
  }
  // The type was checked before this, so AF_PACKET with an unknown type is refused although the
  // type is replaced here.
  if (family == AF_PACKET) {
    family = AF_UNSPEC;
    type = SOCK_PACKET;
  }
  // A raw protocol is one byte of the IP header; a negative one would never
  // match a datagram.
  if (type == SOCK_RAW && (protocol > 255 || protocol < 0)) {
    bsddbug_printf("\nsocket: invalid SOCK_RAW proto (%d)", protocol);
    return sock_fail(E_INVAL);
  }
  if (family == AF_INET6 && !_sock_ip6_enable()) return fail_netdown();
  // Can have lasting effects, a raw input hook or promiscuous mode, that stay even if a later step
  // fails. Raw protocols are 0 to 255 by now, so a negative result can only mean an error.
  protocol = type_protocol(family, type, protocol);
  if (protocol < 0) return -1;

  int fd = take_descriptor(family, type, protocol);
  if (fd < 0) return -1;
  auto* sk = static_cast<Socket*>(SOCK_CALLOC(sizeof(Socket)));
  sk->type = type;
  sk->family = family;
  // Fails only for a raw socket with AF_UNSPEC. Nothing is linked yet, so freeing the record and
  // the descriptor undoes everything.
  if (!give_natives(sk)) {
    KIWA_FREE(sk);
    _sock_free_fd(fd);
    bsddbug_printf(", ENOMEM");
    return sock_fail(E_NOMEM);
  }
  if (emu::fsext_set_data(fd, sk) != 0) sock_fatal("%s (%d) Fatal: cannot grow FSEXT table\n", KIWA_SOURCE, __LINE__);

  // Linked only once the native records exist, so a walk of the list never meets a socket without
  // them.
  sk->next = sk_list;
  sk_list = sk;
  sk->protocol = protocol;
  sk->fd = fd;
  sk->state_bits = SS_CREATED;
  sk->send_low_water = sk->recv_low_water = 0;
  sk->ttl = 64;
  sk->tos = 0;
  sk->magic = SOCK_MAGIC;
  trace_socket(family, type, protocol, fd);

  if (type == SOCK_PACKET) {
    // The former hook is saved before it is overwritten; the other order would lose it.
    sk->prev_capture_hook = _eth_capture_hook;
    _eth_capture_hook = _sock_packet_capture;
  }
  sock_hook = _sock_core_hook;
  sock_hook_unreachable = sock_mark_unreachable;
  return fd;
}

// Null also when the socket is of another type: asking a datagram socket for IPPROTO_TCP gives its
// empty tcp pointer. Protocol 0 gives the IPv4 raw chain only.
void* _sock_native(int s, int protocol) {
  Socket* sk = _sock_find_fd(s);
  if (!sk) return nullptr;
  switch (protocol) {
    case 0: return sk->raw4;
    case IPPROTO_TCP: return sk->tcp;
    case IPPROTO_UDP: return sk->udp;
    default: return nullptr;
  }
}

void _sock_set_listen_hook(sock_listen_fn fn) { sock_listen_hook = fn; }

// --- The core's upcall ------------------------------------------------------------

namespace {

Socket* owner_of_tcp(const void* native) {
  for (Socket* sk = sk_list; sk; sk = sk->next)
    if (sk->tcp && sk->tcp == native) return sk;
  return nullptr;
}

// The peer reset the connection: reported by the next call. Only when
// nothing waits to be read does the socket stop receiving; a closed socket
// then goes 3 s after the reset, an open one 3 s after its close.
void tcp_reset_arrived(const void* native) {
  Socket* sk = owner_of_tcp(native);
  if (!sk) {
    bsddbug_printf("\n  TCP-reset for unknown socket??");
    return;
  }
  sk->pending_errno = E_CONNRESET;
  bsddbug_printf("\n  TCP-reset:%d", sk->fd);
  // With data waiting only the error is noted, so the bytes received before the reset can still be
  // read.
  if (sk->tcp->rx_len > 0) return;
  sk->state_bits |= SS_ERROR_RECVD | SS_NO_RECV | SS_NO_SEND;
  // A nonzero close_time means the socket was closed; its clock starts again at the reset. Closed
  // at second 100 and reset at 110, it has close_time 110 and 3 s to linger, so its time ends at
  // 113.
  if (sk->close_time) sk->close_time = sock_seconds_now();
  sk->linger_s = 3;
}

}  // namespace

// The meaning of arg and of the result depends on op. The extra argument is read for the two raw
// operations only, and there the caller must pass an unsigned length.
int _sock_core_hook(int op, void* arg, ...) {
  switch (op) {
    case SOCK_HOOK_FIND_TCP: {
      const auto* native = static_cast<const sock_header*>(arg);
      // Records of other protocols begin with the same header, so the kind is checked before the
      // search.
      if (!native || native->proto_kind != PROTO_KIND_TCP) return 0;
      return int(reinterpret_cast<intptr_t>(owner_of_tcp(native)));
    }
    case SOCK_HOOK_LISTEN_SYN:
      // Without a listen hook the answer is 1.
      return sock_listen_hook ? sock_listen_hook(arg) : 1;
    case SOCK_HOOK_TCP_RESET:
      tcp_reset_arrived(arg);
      return 0;
    case SOCK_HOOK_RAW_IP4:
    case SOCK_HOOK_RAW_IP6: {
      va_list ap;
      va_start(ap, arg);
      const unsigned len = va_arg(ap, unsigned);
      va_end(ap);
      sock_raw_input_fn fn = op == SOCK_HOOK_RAW_IP4 ? sock_raw4_hook : sock_raw6_hook;
      // 0 until the first raw socket of that family has installed its input function.
      return fn ? fn(arg, len) : 0;
    }
    case SOCK_HOOK_TCP_STATE:
      return 0;
    default:
      sock_fatal("%s (%u) Fatal: Unknown op-code %d\n", KIWA_SOURCE, unsigned(__LINE__), op);
  }
}

// --- State at program start ----------------------------------------------------

void socket_reset() {
  // Clears the variables without freeing records or closing handles. LAYER_UNTRIED makes the next
  // socket call start the layer afresh.
  sk_list = nullptr;
  reset_record(sock_fd_bitmap);
  sock_fd_limit = 0;
  sock_crit_level = 0;
  sock_raw_arrivals = 0;
  sock_raw4_hook = nullptr;
  sock_raw6_hook = nullptr;
  sock_listen_hook = nullptr;
  sock_promisc_requested = 0;
  sock_ip6_enabled = 0;
  layer = LAYER_UNTRIED;
}

namespace {

// The layer's modules, lowest first; the stack's reset reaches them through
// the start-up code, which this layer stands above.
void bsd_layer_reset() {
  socket_reset();
  signal_reset();
}

// The variable exists only so that its initializer registers the reset during static
// initialization.
[[maybe_unused]] const bool reset_registered = stack_add_layer_reset(bsd_layer_reset);

// getaddrinfo gives the loopback or "any" address only for a family that
// has sockets now: a datagram socket is made and closed again to find out.
bool probe_socket(int family) {
  // For AF_INET6 the probe also tries to enable IPv6, which stays enabled after the probe socket
  // is closed. A failed probe leaves the error number set.
  const int s = socket(family, SOCK_DGRAM, 0);
  if (s < 0) return false;
  sock_fd_close(s);
  return true;
}

// iface_name copies IF_NAMESIZE bytes out of a field of IFNAMSIZ bytes; the caller's buffer must
// hold as many.
static_assert(IF_NAMESIZE == IFNAMSIZ);
void iface_name(char* name) {
  ifreq ifr{};
  _sock_iface_name(&ifr);
  std::memcpy(name, ifr.ifr_name, IF_NAMESIZE);
}

// What the resolver below borrows from this layer.
void bsd_layer_bind() { gai_bsd = {probe_socket, iface_name}; }

[[maybe_unused]] const bool bind_registered = stack_add_layer_bind(bsd_layer_bind);

}  // namespace

}  // namespace kiwa

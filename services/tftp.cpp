#define KIWA_MODULE_NAME "tftp"
#include "services/tftp.h"

#include <cstdio>
#include <cstring>

#include <tcp.h>

#include "core/bounded.h"
#include "core/fortify.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "net/ip4_in.h"
#include "resolver/getserv.h"
#include "resolver/udp_dom.h"
#include "transport/pcbuf.h"

namespace kiwa {

char tftp_server_name[80] = {};
char* tftp_boot_file = nullptr;
uint32_t tftp_server = 0;
int tftp_timeout = 8;
int tftp_retry = 5;
char tftp_mode[80] = "octet";
char* tftp_openmode = nullptr;
int tftp_port = 0;
tftp_writer_fn tftp_writer = nullptr;
void (*tftp_close_hook)() = nullptr;
int tftp_load_result = 0;
int tftp_load_ran = 0;
int tftp_rx_state = TFTP_RX_GOOD;

namespace {

constexpr int boot_file_max = 255;
constexpr int request_max = 513;
constexpr uint16_t ERR_UNKNOWN_TID = 5;

// One load: the socket, both buffers, and the transfer's peer. The server
// answers from a port of its own choosing (its transfer ID); the first
// answer from the server's address fixes it, and from then on only that
// address and port are the peer (RFC 1350, 4).
struct tftp_load {
  _udp_Socket* sock;
  uint8_t* rx;
  uint8_t* tx;
  bool rx_held;            // a datagram waits in rx
  int rx_len;              // its length
  int rx_room;             // bytes of it in rx
  uint16_t rx_port;        // its source port
  uint8_t rx_mac[6];
  uint32_t server;
  uint16_t server_port;    // the request's port, then the transfer ID
  uint8_t server_mac[6];
  bool locked;
  bool peer_gone;
  unsigned expected;
};
tftp_load load;

config_hook prev_cfg_hook = nullptr;

int cfg_boot_file(const char* value, int len) {
  tftp_set_boot_file(value, len);
  return 1;
}

int cfg_openmode(const char* value, int) {
  char* copy = KIWA_STRDUP(value);
  if (!copy) return 1;
  if (tftp_openmode) KIWA_FREE(tftp_openmode);
  tftp_openmode = copy;
  return 1;
}

const config_table_entry tftp_cfg[] = {
    {"BOOT_FILE", ARG_FUNC, cfg_handler(cfg_boot_file)},
    {"SERVER", ARG_RESOLVE, &tftp_server},
    {"TIMEOUT", ARG_ATOI, &tftp_timeout},
    {"RETRY", ARG_ATOI, &tftp_retry},
    {"MODE", ARG_FUNC, cfg_handler(tftp_cfg_mode)},
    {"OPENMODE", ARG_FUNC, cfg_handler(cfg_openmode)},
    {"PORT", ARG_ATOI, &tftp_port},
    {nullptr, ARG_ATOI, nullptr},
};

int bounded_len(const char* text, int len, int max) {
  int n = 0;
  while (n < len && n < max && text[n]) ++n;
  return n;
}

const char* error_name(unsigned code) {
  static const char* const names[] = {"EUNDEF", "ENOTFOUND", "EACCESS", "ENOSPACE", "EBADOP",
                                      "EBADID", "EEXISTS",   "ENOUSER", "EOPTNEG"};
  return code < sizeof names / sizeof names[0] ? names[code] : "?";
}

// The socket sends to the peer fields the demultiplexer left; they name the
// transfer's peer only for the moment of the send.
int send_to(uint32_t ip, uint16_t port, const uint8_t mac[6], const uint8_t* data, int len) {
  _udp_Socket* s = load.sock;
  s->peer_ip = ip;
  s->peer_port = port;
  std::memcpy(s->peer_mac, mac, sizeof s->peer_mac);
  int sent = sock_fastwrite(s, data, len);
  s->peer_ip = 0;
  s->peer_port = 0;
  return sent;
}

int send_to_server(int len) {
  return send_to(load.server, load.server_port, load.server_mac, load.tx, len);
}

// A datagram from anyone but the transfer's peer is answered with ERROR 5 and
// leaves the transfer as it was. An ERROR is never answered: two clients
// would send errors to each other without end.
void refuse_stranger(const uint8_t* data, int len) {
  _udp_Socket* s = load.sock;
  if (!ip4_is_one_host(s->peer_ip)) return;
  if (len >= 2 && get_be16(data) == TFTP_ERROR) return;
  static const char text[] = "Unknown transfer ID";
  uint8_t pkt[TFTP_HDR_LEN + sizeof text];
  put_be16(pkt, TFTP_ERROR);
  put_be16(pkt + 2, ERR_UNKNOWN_TID);
  std::memcpy(pkt + TFTP_HDR_LEN, text, sizeof text);
  sock_fastwrite(s, pkt, int(sizeof pkt));
}

// The socket's data upcall. The socket waits for anyone, so that a stranger
// can be told off; the demultiplexer has bound it to the sender, which is
// undone after every datagram.
int rx_upcall(sock_header* sh, const uint8_t* data, int len, const void* src, const void* udp) {
  auto* s = static_cast<_udp_Socket*>(sh);
  if (s != load.sock) return 0;
  uint32_t from = get_be32(src);
  uint16_t port = get_be16(udp);
  bool peer = from == load.server && (!load.locked || port == load.server_port);
  if (!peer) {
    refuse_stranger(data, len);
  } else if (!load.rx_held) {
    // One datagram is held until the wait has looked at it; a second
    // before that is one the server sends again.
    int room = len < TFTP_PKT_MAX ? len : TFTP_PKT_MAX;
    if (room > 0) std::memcpy(load.rx, data, size_t(room));
    load.rx_held = true;
    load.rx_len = len;
    load.rx_room = room;
    load.rx_port = port;
    std::memcpy(load.rx_mac, s->peer_mac, sizeof load.rx_mac);
  }
  s->peer_ip = 0;
  s->peer_port = 0;
  return 0;
}

constexpr int WAIT_DATAGRAM = 2;
constexpr int WAIT_PEER_GONE = 3;

int wait_hook(sock_header*) {
  if (load.rx_held) return WAIT_DATAGRAM;
  if (load.peer_gone) return WAIT_PEER_GONE;
  return 0;
}

int fail_block(int state) {
  tftp_rx_state = state;
  return -1;
}

// The received packet, read from the bytes that came only.
int parse_block(unsigned expected) {
  int len = load.rx_len;
  load.rx_held = false;
  if (len < TFTP_HDR_LEN || len > TFTP_PKT_MAX) {
    (*print_hook)("tftp: Invalid packet, len = %d\n", len - TFTP_HDR_LEN);
    return fail_block(TFTP_RX_BAD_LENGTH);
  }
  bounded_reader pkt(load.rx, size_t(load.rx_room));
  uint16_t opcode = pkt.be16(0);
  uint16_t number = pkt.be16(2);
  if (opcode == TFTP_ERROR) {
    bounded_reader text = pkt.sub(TFTP_HDR_LEN);
    size_t n = 0;
    while (n < text.size() && text.data()[n]) ++n;
    char msg[TFTP_BLOCK + 1];
    printable_copy(msg, sizeof msg, text.data(), n);
    (*print_hook)("tftp: Error: %s (%d): %.*s\n", error_name(number), int(number), TFTP_BLOCK,
                  msg);
    return fail_block(TFTP_RX_ERROR);
  }
  if (opcode != TFTP_DATA) {
    (*print_hook)("tftp: Invalid opcode %d\n", int(opcode));
    return fail_block(TFTP_RX_BAD_OPCODE);
  }
  if (number != uint16_t(expected)) {
    (*print_hook)("tftp: Block %u != %u\n", unsigned(number), unsigned(uint16_t(expected)));
    return fail_block(TFTP_RX_BAD_BLOCK);
  }
  if (!load.locked) {
    load.locked = true;
    load.server_port = load.rx_port;
    std::memcpy(load.server_mac, load.rx_mac, sizeof load.server_mac);
  }
  tftp_rx_state = TFTP_RX_GOOD;
  if (debug_level) (*char_out_hook)('#');
  return len - TFTP_HDR_LEN;
}

bool allocate_load() {
  load.sock = static_cast<_udp_Socket*>(KIWA_CALLOC(1, sizeof(_udp_Socket)));
  load.rx = static_cast<uint8_t*>(KIWA_MALLOC(TFTP_PKT_MAX));
  load.tx = static_cast<uint8_t*>(KIWA_MALLOC(TFTP_PKT_MAX));
  return load.sock && load.rx && load.tx;
}

void free_load() {
  if (load.sock) {
    sock_close(load.sock);
    KIWA_FREE(load.sock);
  }
  if (load.rx) KIWA_FREE(load.rx);
  if (load.tx) KIWA_FREE(load.tx);
  reset_record(load);
}

void tftp_close() {
  if (tftp_close_hook) tftp_close_hook();
  if (debug_level) con_puts("\n");
  free_load();
}

int close_with(int result) {
  tftp_close();
  return result;
}

bool load_ends(int state) { return state == TFTP_RX_ERROR || state == TFTP_RX_SOCK_ERROR; }

uint16_t local_port() {
  if (tftp_port > 1023) return uint16_t(tftp_port);
  if (tftp_port != 0) con_putsnl(lang_translate("tftp: Illegal local port."));
  return uint16_t(random_range(1024, 65535));
}

int build_request() {
  uint8_t* p = load.tx;
  put_be16(p, TFTP_RRQ);
  int mode_len = int(std::strlen(tftp_mode));
  int room = request_max - 2 - mode_len - 2;
  int name_len = int(std::strlen(tftp_boot_file));
  if (name_len > room) name_len = room;
  std::memcpy(p + 2, tftp_boot_file, size_t(name_len));
  p[2 + name_len] = 0;
  std::memcpy(p + 3 + name_len, tftp_mode, size_t(mode_len) + 1);
  return 2 + name_len + 1 + mode_len + 1;
}

constexpr int ATTEMPT_AGAIN = -1;
constexpr int ATTEMPT_ENDS = -2;

// One attempt of the request: the data length of block 1, or whether to try
// again or end the load.
int request_attempt(uint16_t remote_port) {
  uint16_t lport = local_port();
  _udp_Socket* s = load.sock;
  if (!udp_open(s, lport, load.server, remote_port, rx_upcall)) {
    (*print_hook)("tftp: %s\n", sock_error_text(s));
    return ATTEMPT_ENDS;
  }
  s->local_flags |= SOCK_LF_KEEP_ON_TIMEOUT;
  load.server_port = remote_port;
  load.locked = false;
  load.peer_gone = false;
  load.rx_held = false;
  std::memcpy(load.server_mac, s->peer_mac, sizeof load.server_mac);
  send_to_server(build_request());
  int len = tftp_get_block(1);
  if (len >= 0) return len;
  return load_ends(tftp_rx_state) ? ATTEMPT_ENDS : ATTEMPT_AGAIN;
}

// The transfer once block 1 has come: each block is acknowledged, then
// handed to the writer; a short block ends the file.
int transfer(int len) {
  unsigned n = 1;
  for (;;) {
    tftp_send_ack(n);
    if (len > 0 && tftp_writer(load.rx + TFTP_HDR_LEN, len) < 0) return close_with(-1);
    if (len < TFTP_BLOCK) return close_with(1);
    int tries = 0;
    for (;;) {
      if (++tries > tftp_retry) return close_with(0);
      len = tftp_get_block(n + 1);
      if (len >= 0) break;
      if (load_ends(tftp_rx_state)) return close_with(0);
      tftp_send_ack(n);
    }
    ++n;
  }
}

}  // namespace

const char* tftp_set_server(const char* text, int len) {
  int n = bounded_len(text, len, int(sizeof tftp_server_name) - 1);
  std::memcpy(tftp_server_name, text, size_t(n));
  tftp_server_name[n] = '\0';
  return tftp_server_name;
}

const char* tftp_set_boot_file(const char* text, int len) {
  int n = bounded_len(text, len, boot_file_max);
  auto* copy = static_cast<char*>(KIWA_MALLOC(size_t(n) + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, size_t(n));
  copy[n] = '\0';
  // A server names the file before any blank; what follows is not part of it.
  if (char* blank = std::strchr(copy, ' ')) *blank = '\0';
  // The name set before is no one's any more.
  if (tftp_boot_file) KIWA_FREE(tftp_boot_file);
  tftp_boot_file = copy;
  return copy;
}

int tftp_cfg_mode(const char* value, int) {
  str_copy_bounded(tftp_mode, value, sizeof tftp_mode);
  return 1;
}

// A start-up after a shut-down finds the hook at the head already; it must
// not become its own successor.
int tftp_cfg_init() {
  if (cfg_hook != tftp_cfg_hook) {
    prev_cfg_hook = cfg_hook;
    cfg_hook = tftp_cfg_hook;
  }
  rundown_add(tftp_exit, "tftp_exit", 261, KIWA_SOURCE, __LINE__);
  return 1;
}

int tftp_cfg_hook(const char* key, const char* value) {
  if (parse_config_table(tftp_cfg, "TFTP.", key, value)) return 1;
  return prev_cfg_hook ? prev_cfg_hook(key, value) : 0;
}

int tftp_send_ack(unsigned block) {
  put_be16(load.tx, TFTP_ACK);
  put_be16(load.tx + 2, uint16_t(block));
  return send_to_server(TFTP_HDR_LEN);
}

int tftp_get_block(unsigned block) {
  _udp_Socket* s = load.sock;
  load.expected = block;
  s->icmp_notify = block == 1 ? tftp_icmp_callback : nullptr;
  int status = 0;
  sock_wait_for_data(s, tftp_timeout, wait_hook, &status);
  if (status == WAIT_DATAGRAM) return parse_block(block);
  if (status == -1) {
    if (debug_level) (*char_out_hook)('T');
    return fail_block(TFTP_RX_TIMEOUT);
  }
  (*print_hook)("tftp: %s\n", sock_error_text(s));
  return fail_block(TFTP_RX_SOCK_ERROR);
}

// The server's host or port is unreachable: no answer to the request will
// come, and the wait ends at once.
void tftp_icmp_callback(sock_header* s, uint8_t type, uint8_t) {
  if (s != load.sock || type != 3) return;
  load.peer_gone = true;
  sock_copy_error(s, "Destination Unreachable");
}

int tftp_boot_load() {
  if (!allocate_load()) {
    con_putsnl(lang_translate("No memory for TFTP boot."));
    free_load();
    return 0;
  }
  if (!tftp_boot_file || !*tftp_boot_file) {
    con_putsnl(lang_translate("No remote TFTP boot filename defined."));
    free_load();
    return 0;
  }
  load.server = tftp_server;
  if (!load.server && tftp_server_name[0]) load.server = tftp_server = resolve(tftp_server_name);
  if (!load.server) {
    con_putsnl(lang_translate("Cannot resolve TFTP-server "));
    free_load();
    return 0;
  }
  if (debug_level) con_puts(lang_translate("Doing TFTP boot load..."));
  uint16_t remote_port = TFTP_DEFAULT_PORT;
  if (const servent* se = getservbyname("tftp", "udp")) remote_port = host16(uint16_t(se->s_port));
  for (int attempt = 0; attempt < tftp_retry; ++attempt) {
    int len = request_attempt(remote_port);
    if (len == ATTEMPT_ENDS) return close_with(0);
    if (len >= 0) return transfer(len);
  }
  return close_with(0);
}

// The writer and the close hook stay the application's.
void tftp_exit() {
  if (in_fatal_signal) return;
  if (tftp_boot_file) KIWA_FREE(tftp_boot_file);
  if (tftp_openmode) KIWA_FREE(tftp_openmode);
  tftp_boot_file = nullptr;
  tftp_openmode = nullptr;
}

void tftp_reset() {
  reset_record(tftp_server_name);
  tftp_boot_file = nullptr;
  tftp_server = 0;
  tftp_timeout = 8;
  tftp_retry = 5;
  static const char start_mode[sizeof tftp_mode] = "octet";
  reset_record(tftp_mode, start_mode);
  tftp_openmode = nullptr;
  tftp_port = 0;
  tftp_writer = nullptr;
  tftp_close_hook = nullptr;
  tftp_load_result = 0;
  tftp_load_ran = 0;
  tftp_rx_state = TFTP_RX_GOOD;
  prev_cfg_hook = nullptr;
  reset_record(load);
}

}  // namespace kiwa

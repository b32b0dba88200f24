// The TFTP boot loader (RFC 1350, read request only): at the end of start-up
// the boot file is read from a TFTP server and handed block by block to the
// application's writer. The names of the server and of the file come from
// the "TFTP." keys or from DHCP (options 66 and 67).
#pragma once
#include <cstdint>

namespace kiwa {

struct sock_header;

constexpr int TFTP_HDR_LEN = 4;
constexpr int TFTP_BLOCK = 512;
constexpr int TFTP_PKT_MAX = TFTP_HDR_LEN + TFTP_BLOCK;   // 516
constexpr uint16_t TFTP_DEFAULT_PORT = 69;

enum tftp_opcode : uint16_t {
  TFTP_RRQ = 1,
  TFTP_WRQ = 2,
  TFTP_DATA = 3,
  TFTP_ACK = 4,
  TFTP_ERROR = 5,
};

// The receive status of the last packet wait.
enum tftp_rx_status {
  TFTP_RX_GOOD = 0,
  TFTP_RX_BAD_LENGTH = 1,
  TFTP_RX_ERROR = 2,
  TFTP_RX_BAD_OPCODE = 3,
  TFTP_RX_BAD_BLOCK = 4,
  TFTP_RX_TIMEOUT = 5,
  TFTP_RX_SOCK_ERROR = 6,
};

extern char tftp_server_name[80];   // host name or dotted address; empty: none
extern char* tftp_boot_file;        // heap copy; null: none
extern uint32_t tftp_server;        // TFTP.SERVER, host order; 0: none
extern int tftp_timeout;            // TFTP.TIMEOUT: seconds for each packet
extern int tftp_retry;              // TFTP.RETRY: tries of the request and of each block
extern char tftp_mode[80];          // TFTP.MODE
extern char* tftp_openmode;         // TFTP.OPENMODE: kept, not used
extern int tftp_port;               // TFTP.PORT: local port; below 1024 a random one

// The application's hooks; nothing in the stack sets them. The writer gets
// each good block's data in order; a negative result aborts the load.
using tftp_writer_fn = int (*)(const void* data, int len);
extern tftp_writer_fn tftp_writer;
extern void (*tftp_close_hook)();

// The outcome of the load sock_init ran: 1 the whole file, 0 failed, -1 the
// writer aborted; tftp_load_ran tells whether a load ran at all. A failed
// load may have delivered a prefix of the file to the writer.
extern int tftp_load_result;
extern int tftp_load_ran;
// The receive status of the last packet wait.
extern int tftp_rx_state;

// Stores at most 79 characters of text (fewer when len is smaller);
// returns the stored name.
const char* tftp_set_server(const char* text, int len);
// Keeps a copy of at most 255 characters of text, cut at its first blank;
// returns it, or null when no memory was left for it.
const char* tftp_set_boot_file(const char* text, int len);
int tftp_cfg_mode(const char* value, int len);

// Hooks the "TFTP." keys into the configuration and registers tftp_exit.
int tftp_cfg_init();
int tftp_cfg_hook(const char* key, const char* value);

// Reads the boot file: 1 when the whole file was read, 0 on failure, -1 when
// the writer aborted.
int tftp_boot_load();
// During a load: waits for the DATA packet of this block; its data length,
// or -1 with tftp_rx_state telling why.
int tftp_get_block(unsigned block);
int tftp_send_ack(unsigned block);
void tftp_icmp_callback(sock_header* s, uint8_t type, uint8_t code);
void tftp_exit();

// Back to the state at program start (the stack's reset).
void tftp_reset();

}  // namespace kiwa

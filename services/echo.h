// The echo (RFC 862) and discard (RFC 863) services on UDP and TCP, switched
// on by the "ECHO." and "DISCARD." keys and started at the end of start-up.
#pragma once
#include <cstdint>

namespace kiwa {

struct sock_header;
struct _udp_Socket;
struct _tcp_Socket;

extern int echo_on;              // ECHO.DAEMON
extern uint32_t echo_host;       // ECHO.HOST, host order; 0: any host
extern uint16_t echo_port;       // ECHO.PORT
extern int discard_on;           // DISCARD.DAEMON
extern uint32_t discard_host;
extern uint16_t discard_port;

extern _udp_Socket* echo_udp;
extern _tcp_Socket* echo_tcp;
extern _udp_Socket* discard_udp;
extern _tcp_Socket* discard_tcp;

void echo_cfg_init();
int echo_cfg_hook(const char* key, const char* value);
void echo_discard_start();
int echo_discard_udp_handler(sock_header* s, const uint8_t* data, int len, const void* src,
                             const void* udp_hdr);
void echo_discard_daemon();
void echo_discard_exit();

// Back to the state at program start (the stack's reset).
void echo_reset();

}  // namespace kiwa

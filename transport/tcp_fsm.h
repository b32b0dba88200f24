// TCP input: the checks and demultiplexing of received segments, and the
// state machine that moves each connection through its states.
#pragma once
#include <cstdint>

#include <tcp.h>

#include "transport/pctcp.h"

namespace kiwa {

// Every TCP segment addressed to this host, given as the IP header and the
// view of the segment (the datagram's payload). Returns the socket that took it.
_tcp_Socket* _tcp_handler(const ip4_header* ip, bounded_reader segment, int broadcast);
// The same over IPv6: the view holds the TCP header and what follows up to
// the payload's end. Only records marked IPv6 take these segments.
struct ip6_header;
_tcp_Socket* _tcp6_handler(const ip6_header* ip, bounded_reader segment, int broadcast);

// One segment through the handler of the socket's state; non-zero asks for a
// delayed send when the socket is unhappy. A handler may replace *sp. The
// state machine serves both families: ip is the received IPv4 or IPv6
// header, whose version nibble tells which.
int _tcp_fsm(_tcp_Socket** sp, const void* ip);

using tcp_state_fn = int (*)(_tcp_Socket** sp, const void* ip, const tcp_header* tcp,
                             uint8_t flags);
int tcp_listen_state(_tcp_Socket** sp, const void* ip, const tcp_header* tcp, uint8_t flags);
int tcp_resolve_state(_tcp_Socket** sp, const void* ip, const tcp_header* tcp, uint8_t flags);
int tcp_synsent_state(_tcp_Socket** sp, const void* ip, const tcp_header* tcp, uint8_t flags);
int tcp_synrec_state(_tcp_Socket** sp, const void* ip, const tcp_header* tcp, uint8_t flags);
int tcp_estab_state(_tcp_Socket** sp, const void* ip, const tcp_header* tcp, uint8_t flags);
int tcp_estclose_state(_tcp_Socket** sp, const void* ip, const tcp_header* tcp, uint8_t flags);
int tcp_finwt1_state(_tcp_Socket** sp, const void* ip, const tcp_header* tcp, uint8_t flags);
int tcp_finwt2_state(_tcp_Socket** sp, const void* ip, const tcp_header* tcp, uint8_t flags);
int tcp_closing_state(_tcp_Socket** sp, const void* ip, const tcp_header* tcp, uint8_t flags);
int tcp_lastack_state(_tcp_Socket** sp, const void* ip, const tcp_header* tcp, uint8_t flags);
int tcp_timewt_state(_tcp_Socket** sp, const void* ip, const tcp_header* tcp, uint8_t flags);

// 1 when the segment's acknowledgement lies in [snd_una, snd_una + tx_len]
// (one more while our FIN is outstanding); the count goes to *acked.
int tcp_process_ACK(_tcp_Socket* s, long* acked);
// Options, window and data of a segment whose TCP length (header and data)
// is len; 0, or -1 when the data came out of order (*flags then loses FIN).
int tcp_process_data(_tcp_Socket* s, const tcp_header* tcp, int len, uint8_t* flags);
void copy_in_order(_tcp_Socket* s, const uint8_t* data, unsigned count);
void append_out_of_order(_tcp_Socket* s, const uint8_t* data, unsigned count);
// The peer's window; the transmit buffer grows once to a larger window.
void tcp_set_window(_tcp_Socket* s, const tcp_header* tcp);

// Back to the state at program start (the stack's reset).
void tcp_fsm_reset();

}  // namespace kiwa

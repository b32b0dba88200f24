// The input side of raw and packet sockets and the ICMP notification of the
// native sockets the layer opens: raw IPv4 input copies each datagram into a
// free buffer of every raw socket that wants its protocol, the capture hook
// stores every received frame in each packet socket's ring, and ICMP errors
// become the pending errors of the sockets they concern.
#pragma once
#include <cstdint>

#include <tcp.h>

namespace kiwa {

// The datagram (its IPv4 header first) and the bytes IPv4 input holds of
// it: the number of raw sockets that took a copy.
int _sock_raw4_input(const void* ip_header, unsigned len);
int _sock_raw6_input(const void* ip_header, unsigned len);
int _sock_packet_capture(const uint8_t* frame);
void icmp_callback(sock_header* s, uint8_t type, uint8_t code);

}  // namespace kiwa

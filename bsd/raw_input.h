// The input side of raw and packet sockets and the ICMP notification of the
// native sockets the layer opens. Until raw and packet input is built, raw
// buffers and packet rings are never filled and no ICMP error marks a
// socket; frames still reach the capture hook that was there before.
#pragma once
#include <cstdint>

#include <tcp.h>

namespace kiwa {

int _sock_raw4_input(const void* ip_header);
int _sock_raw6_input(const void* ip_header);
int _sock_packet_capture(const uint8_t* frame);
void icmp_callback(sock_header* s, uint8_t type, uint8_t code);

}  // namespace kiwa

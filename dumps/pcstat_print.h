// The statistics printout, which reads every layer's counters and the packet
// driver's, and the figures of one TCP socket.
#pragma once
#include <cstdint>

#include <tcp.h>

namespace kiwa {

// Every block through print_hook: the PPP driver's compression figures, the
// driver's, then each layer's.
void stats_print_all();

// 0 when the socket is not a TCP one; else 1 with whatever was asked for:
// days since start-up, the INACTIVE setting (seconds), the congestion
// window, the smoothed round-trip time and its deviation.
int stats_tcp_socket(const _tcp_Socket* s, int* days, uint16_t* inactive, uint16_t* cwindow,
                     uint32_t* srtt, uint32_t* rttdev);

}  // namespace kiwa

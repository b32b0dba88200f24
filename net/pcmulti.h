// IPv4 multicast groups as an IGMP version 1 host (RFC 1112): the joined
// groups with their reference counts, the link layer's acceptance of each
// group's hardware address, and the membership reports sent after a join
// and in answer to queries.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/bounded.h"
#include "core/timer.h"

namespace kiwa {

struct ip4_header;

// One joined group. The link layer's join and leave read the hardware
// address right after the group address.
struct mcast_group {
  uint32_t group;           // host order
  uint8_t mac[6];           // 01:00:5E and the group's low 23 bits
  uint8_t refcount;         // joins not yet left; stops at 255
  ms_timeout report_timer;  // our next report is due; 0 = none due
  uint32_t active;
};
static_assert(offsetof(mcast_group, mac) == 4);

constexpr int IGMP_MAX_GROUPS = 20;
constexpr uint32_t IGMP_ALL_HOSTS = 0xE0000001;   // 224.0.0.1, never reported
constexpr unsigned IGMP_MSG_LEN = 8;

extern mcast_group mcast_groups[IGMP_MAX_GROUPS];
// The application's switch: while 0, joins and leaves fail and no report is
// sent. Nothing in the stack sets it.
extern int _mcast_enabled;

int _mcast_ip_to_eth(uint32_t group, uint8_t mac[6]);
int _mcast_join_group(uint32_t group);
int _mcast_leave_group(uint32_t group);
int _mcast_num_groups();
// IPv4 input of protocol 2; payload ends at the datagram's total length.
void _igmp_handler(ip4_header* ip, bounded_reader payload, int broadcast);
// Sends the reports that are due; run by the poll loop while a group is
// joined.
void _igmp_report_daemon();

// Back to the state at program start (the stack's reset).
void pcmulti_reset();

}  // namespace kiwa

// IPv4 multicast groups and their IGMP version 1 reports.
#include "net/pcmulti.h"

#include <cstdio>
#include <cstring>

#include "core/daemon.h"
#include "core/hostid.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "diag/pcdbug.h"
#include "diag/pcstat.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/chksum.h"
#include "net/ip4_in.h"
#include "net/ip4_out.h"

namespace kiwa {

// Keeps a fixed table of joined IPv4 groups and announces them on the link with IGMP reports. A
// join counts references, has the link layer accept the group's address and starts a report timer;
// a received query starts timers that aren't running, and another host's report clears one. The
// daemon, registered by a join and removed once the last group is left, sends each report whose
// timer has expired. Join, leave and the daemon do nothing while _mcast_enabled is 0.
mcast_group mcast_groups[IGMP_MAX_GROUPS];
int _mcast_enabled;

namespace {

// Stays false when registration fails, so the next join tries again.
bool report_daemon_on;

constexpr uint8_t IGMP_VERSION = 1;
constexpr uint8_t IGMP_QUERY = 1, IGMP_REPORT = 2;
constexpr uint8_t IGMP_REPORT_BYTE = 0x12;
constexpr uint32_t REPORT_DELAY_MIN = 500, REPORT_DELAY_MAX = 1000;

bool not_multicast(uint32_t group) {
  if (_ip4_is_multicast(group)) return false;
  if (debug_level > 0) {
    (*print_hook)("%s isn't a multicast address\n", ip4_to_text(nullptr, group));
    std::fflush(stdout);
  }
  return true;
}

// Groups are compared in host byte order. The active test matters because a left entry keeps its
// old group number.
mcast_group* find_group(uint32_t group) {
  for (auto& g : mcast_groups)
    if (g.active && g.group == group) return &g;
  return nullptr;
}

bool reported(const mcast_group& g) { return g.active && g.group != IGMP_ALL_HOSTS; }

// A query or report in a unicast Ethernet frame: no member group address
// carried it, so it is counted as bad.
bool came_by_unicast(int broadcast) {
  if (broadcast || _pktdevclass != PDCLASS_ETHER || _eth_rx.len < 6) return false;
  // The low bit of the first destination byte marks a group address: 0x01 in 01:00:5E is odd, and
  // so is broadcast's 0xFF.
  return (_eth_rx.frame[0] & 1) == 0;
}

void on_query(int broadcast) {
  ++igmp_counters.queries;
  bool scheduled = false;
  for (auto& g : mcast_groups) {
    // A running timer is left alone, so repeated queries can't keep postponing a report.
    if (!reported(g) || g.report_timer != 0) continue;
    g.report_timer = timer_set(random_range(REPORT_DELAY_MIN, REPORT_DELAY_MAX));
    scheduled = true;
  }
  if (!scheduled && came_by_unicast(broadcast)) ++igmp_counters.badqueries;
}

void on_report(uint32_t group, int broadcast) {
  ++igmp_counters.reports;
  mcast_group* g = find_group(group);
  if (g && g->group != IGMP_ALL_HOSTS) {
    // Another member spoke for the group: one report per link is enough.
    ++igmp_counters.ourreports;
    g->report_timer = 0;
  } else if (came_by_unicast(broadcast)) {
    ++igmp_counters.badreports;
  }
}

// Members and snooping switches filter on the group's own link address, and
// a report must not leave the link (RFC 1112: TTL 1).
void send_report(const mcast_group& g) {
  auto* ip = static_cast<ip4_header*>(_eth_formatpacket(g.mac, net16(ETYPE_IP4)));
  ip->frag_ofs = 0;
  auto* msg = reinterpret_cast<uint8_t*>(ip + 1);
  msg[0] = IGMP_REPORT_BYTE;
  msg[1] = 0;
  // The checksum field must be zero while the sum is taken over it.
  put_mem16(msg + 2, 0);
  put_be32(msg + 4, g.group);
  put_mem16(msg + 2, uint16_t(~inet_checksum(msg, IGMP_MSG_LEN)));
  _ip4_output(ip, net32(my_ip_addr), net32(g.group), IP4_PROTO_IGMP, 1, _ip4_def_tos, 0,
              IGMP_MSG_LEN, nullptr, KIWA_SOURCE, __LINE__);
}

}  // namespace

int _mcast_ip_to_eth(uint32_t group, uint8_t mac[6]) {
  mac[0] = 0x01;
  mac[1] = 0x00;
  mac[2] = 0x5E;
  mac[3] = uint8_t((group >> 16) & 0x7F);
  mac[4] = uint8_t(group >> 8);
  mac[5] = uint8_t(group);
  return 1;
}

int _mcast_join_group(uint32_t group) {
  if (!_mcast_enabled || not_multicast(group)) return 0;
  if (!report_daemon_on) report_daemon_on = tcp_daemon_add(_igmp_report_daemon) != 0;
  if (mcast_group* g = find_group(group)) {
    if (g->refcount < 255) ++g->refcount;
    return 1;
  }
  for (auto& g : mcast_groups) {
    if (g.active) continue;
    mcast_group joined = {};
    joined.group = group;
    _mcast_ip_to_eth(group, joined.mac);
    // The slot is filled only after the link layer accepts the group, so a refusal leaves it free.
    if (!_eth_join_mcast_group(&joined)) return 0;
    joined.refcount = 1;
    joined.report_timer = timer_set(0);   // the first report goes at once
    joined.active = 1;
    g = joined;
    return 1;
  }
  return 0;
}

int _mcast_leave_group(uint32_t group) {
  if (!_mcast_enabled || not_multicast(group)) return 0;
  mcast_group* g = find_group(group);
  if (!g) return 0;
  if (g->refcount > 1) {
    --g->refcount;
    return 1;
  }
  int result = _eth_leave_mcast_group(g);
  // The entry is freed whatever the link layer returned, and before the count below, which must no
  // longer include it.
  g->active = 0;
  g->refcount = 0;
  g->report_timer = 0;
  if (_mcast_num_groups() == 0 && report_daemon_on) {
    tcp_daemon_remove(_igmp_report_daemon);
    report_daemon_on = false;
  }
  return result;
}

int _mcast_num_groups() {
  int n = 0;
  for (const auto& g : mcast_groups) n += g.active ? 1 : 0;
  return n;
}

void _igmp_handler(ip4_header* ip, bounded_reader m, int broadcast) {
  DBUG_RECV(nullptr, ip);
  const auto len = unsigned(m.size());
  if (len < IGMP_MSG_LEN) {
    ++igmp_counters.tooshort;
    return;
  }
  // The sum covers the whole message: a version 3 query is 12 bytes and
  // longer, and its sender summed them all.
  if (inet_checksum(m.data(), len) != 0xFFFF) {
    ++igmp_counters.badsum;
    return;
  }
  const uint8_t vt = m.u8(0);
  // Byte 0x12 splits into version 1, type 2, a report; a version 2 report, 0x16, gives type 6 and
  // is ignored.
  if ((vt >> 4) != IGMP_VERSION) return;
  // Our own report, if heard back, would otherwise pass for another member's and cancel a pending
  // timer.
  if (_ip4_is_local_addr(ip4_src(ip))) return;
  if ((vt & 0x0F) == IGMP_QUERY)
    on_query(broadcast);
  else if ((vt & 0x0F) == IGMP_REPORT)
    on_report(m.be32(4), broadcast);
}

void _igmp_report_daemon() {
  if (!_mcast_enabled) return;
  for (auto& g : mcast_groups) {
    if (!reported(g) || g.report_timer == 0 || !timer_expired(g.report_timer)) continue;
    g.report_timer = 0;
    send_report(g);
  }
}

// Neither the link layer nor the daemon list is told; the cleared flag makes the next join
// register the daemon again.
void pcmulti_reset() {
  reset_record(mcast_groups);
  _mcast_enabled = 0;
  report_daemon_on = false;
}

}  // namespace kiwa

// The statistics records, zero at start and for the whole run.
#include "diag/pcstat.h"

#include "core/misc.h"

namespace kiwa {

mac_stats   mac_counters;
ip4_stats   ip4_counters;
ip6_stats   ip6_counters;
icmp_stats  icmp_counters;
icmp6_stats icmp6_counters;
igmp_stats  igmp_counters;
udp_stats   udp_counters;
tcp_stats   tcp_counters;
pppoe_stats pppoe_counters;

int stats_flag = 0;

void pcstat_reset() {
  reset_record(mac_counters);
  reset_record(ip4_counters);
  reset_record(ip6_counters);
  reset_record(icmp_counters);
  reset_record(icmp6_counters);
  reset_record(igmp_counters);
  reset_record(udp_counters);
  reset_record(tcp_counters);
  reset_record(pppoe_counters);
  stats_flag = 0;
}

}  // namespace kiwa

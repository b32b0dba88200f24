// The statistics records, zero at start and for the whole run.
#include "diag/pcstat.h"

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

}  // namespace kiwa

// The per-layer statistics records. Every place that drops a frame or sees an
// event of its layer increments its own field here; the link layer's counting
// routines add the per-frame totals.
#pragma once
#include <cstdint>

namespace kiwa {

struct mac_stats {
  uint32_t non_ip_recv;
  uint32_t non_ip_sent;
  uint32_t tx_errors;
  uint32_t tx_retries;
  uint32_t tx_timeout;
  uint32_t unknown_types;
  uint32_t llc_frames;
  uint32_t wrong_handle;
  uint32_t bad_sync;
  uint32_t too_large;
  uint32_t too_small;
  uint32_t looped;
  uint32_t ip_recursions;
  uint32_t arp_requests_recv;
  uint32_t arp_requests_sent;
  uint32_t arp_replies_recv;
  uint32_t arp_replies_sent;
  uint32_t rarp_requests_recv;
  uint32_t rarp_requests_sent;
  uint32_t rarp_replies_recv;
  uint32_t rarp_replies_sent;
};

struct ip4_stats {
  uint32_t total;          // received
  uint32_t badsum;
  uint32_t tooshort;
  uint32_t frags;
  uint32_t fragdrop;
  uint32_t fragtimeout;
  uint32_t noproto;
  uint32_t delivered;
  uint32_t odropped;
  uint32_t idropped;
  uint32_t reassembled;
  uint32_t ofragments;
  uint32_t badoptions;
  uint32_t noroute;
  uint32_t badvers;
  uint32_t total_sent;
  uint32_t rawout;
};

struct ip6_stats {
  uint64_t total;
  uint64_t tooshort;
  uint64_t frags;
  uint64_t fragdrop;
  uint64_t fragtimeout;
  uint64_t ext_headers;
  uint64_t delivered;
  uint64_t odropped;
  uint64_t reassembled;
  uint64_t ofragments;
  uint64_t badoptions;
  uint64_t noroute;
  uint64_t badvers;
  uint64_t total_sent;
};

constexpr unsigned ICMP_MAXTYPE = 18;

struct icmp_stats {
  uint32_t outhist[ICMP_MAXTYPE + 1];
  uint32_t badcode;
  uint32_t tooshort;
  uint32_t checksum;
  uint32_t reflect;        // replies made by the loopback device
  uint32_t inhist[ICMP_MAXTYPE + 1];
};

struct icmp6_stats {
  uint64_t outhist[256];
  uint64_t badcode;
  uint64_t tooshort;
  uint64_t checksum;
  uint64_t inhist[256];
  uint64_t too_big;
  uint64_t exceed_xmit;
  uint64_t exceed_reasm;
};

struct igmp_stats {
  uint32_t total;
  uint32_t tooshort;
  uint32_t badsum;
  uint32_t queries;
  uint32_t badqueries;
  uint32_t reports;
  uint32_t badreports;
  uint32_t ourreports;
  uint32_t sent_reports;
};

struct udp_stats {
  uint32_t total;
  uint32_t drops;
  uint32_t badsum;
  uint32_t noport;
  uint32_t broadcast;
  uint32_t fullsock;
  uint32_t total_sent;
};

struct tcp_stats {
  uint32_t connattempt;
  uint32_t accepts;
  uint32_t connects;
  uint32_t drops;
  uint32_t conndrops;
  uint32_t closed;
  uint32_t segstimed;
  uint32_t delack;
  uint32_t rexmttimeo;
  uint32_t keeptimeo;
  uint32_t keepprobe;
  uint32_t sndtotal;
  uint32_t sndpack;
  uint32_t sndbyte;
  uint32_t sndacks;
  uint32_t sndurg;
  uint32_t sndwinup;
  uint32_t sndctrl;
  uint32_t rcvtotal;
  uint32_t rcvpack;
  uint32_t rcvbyte;
  uint32_t rcvbadsum;
  uint32_t rcvbadoff;
  uint32_t rcvdupack;
  uint32_t rcvdupbyte;
  uint32_t rcvoopack;
  uint32_t rcvoobyte;
  uint32_t acknosent;
  uint32_t rcvackpack;
  uint32_t rcvackbyte;
  uint32_t cachedrtt;
  uint32_t cachehit;
  uint32_t persistdrop;
};

struct pppoe_stats {
  uint32_t num_disc_sent;
  uint32_t num_disc_recv;
  uint32_t num_sess_sent;
  uint32_t num_sess_recv;
};

extern mac_stats   mac_counters;
extern ip4_stats   ip4_counters;
extern ip6_stats   ip6_counters;
extern icmp_stats  icmp_counters;
extern icmp6_stats icmp6_counters;
extern igmp_stats  igmp_counters;
extern udp_stats   udp_counters;
extern tcp_stats   tcp_counters;
extern pppoe_stats pppoe_counters;

// The public statistics flag (ping -t sets it); cleared while the counters print.
extern int stats_flag;

// Count the frame the link layer took in (split_list_in) or sent
// (split_list_out) under every layer it holds. A received frame whose
// source is own_mac was looped back to us.
void stats_count_recv(const uint8_t own_mac[6]);
void stats_count_sent();

// Every record back to zero but the ICMPv6 one; 0.
int stats_reset();

// Back to the state at program start (the stack's reset).
void pcstat_reset();

}  // namespace kiwa

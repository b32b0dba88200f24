// The routing tables as the head of the text debug file shows them: the
// gateways, then the route cache and the ARP cache region by region, from
// the top slot down.
#define KIWA_MODULE_NAME "pcarp"
#include <functional>

#include "core/hostid.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/timer.h"
#include "diag/pcdbug.h"
#include "net/pcarp.h"

namespace kiwa {

namespace {

// Passing null makes ip4_to_text supply the storage for the text, so each print here uses addr()
// at most once; a line that needs a second address formats it into a local buffer first.
const char* addr(uint32_t ip) { return ip4_to_text(nullptr, ip); }

// The slots [lo, hi) of a table of `size`, highest first; a region whose
// bounds are not inside the table is not walked.
void region(int lo, int hi, int size, const std::function<void(int)>& line) {
  // The bounds are globals kept elsewhere, so they are checked before a slot is read: with a size
  // of 32, lo = 33 and hi = 32 prints the error line and touches nothing.
  if (lo < 0 || hi < lo || hi > size) {
    dbug_printf("  INDEX ERROR!\n");
    return;
  }
  if (lo == hi) dbug_printf("        --none--\n");
  for (int i = hi - 1; i >= lo; --i) line(i);
}

// Free slots say only where they are: the top and bottom one of a long run.
void free_region(int lo, int hi, int size) {
  if (lo < 0 || hi < lo || hi > size) {
    dbug_printf("  INDEX ERROR!\n");
    return;
  }
  if (lo == hi) {
    dbug_printf("  --none--\n");
  } else if (hi - lo > 3) {
    // With lo = 5 and hi = 30 this prints #029, the dots and #005; a run of three or fewer is
    // listed slot by slot below.
    dbug_printf("  #%03d: (free)\n", hi - 1);
    dbug_printf("   ...  (free)\n");
    dbug_printf("  #%03d: (free)\n", lo);
  } else {
    for (int i = hi - 1; i >= lo; --i) dbug_printf("  #%03d: (free)\n", i);
  }
}

// This banner and the three "top of" ones below are used as format strings and need exactly one
// int each; the bottom banner takes none and is printed through "%s".
const char* const top_of_cache =
    "------- top of cache -----------------------------------------------\n"
    "  (%03d) top of pending slots ---------------------------------------\n";
const char* const top_of_free = "- (%03d) top of free slots ------------------------------------------\n";
const char* const top_of_dynamic =
    "- (%03d) top of dynamic slots ---------------------------------------\n";
const char* const top_of_fixed = "- (%03d) top of fixed slots -----------------------------------------\n";
const char* const bottom_of_cache =
    "------- bottom of cache --------------------------------------------\n";

void dump_gateways() {
  for (int i = 0; i < gateway_count && i < GATEWAY_TABLE_SIZE; ++i) {
    const gateway_entry& g = gateway_table[i];
    dbug_printf("  #%03d: %-15s ", i, addr(g.gateway));
    dbug_printf("(network: %-15s ", addr(g.subnet));
    // A zero mask in the table is shown as the host's own netmask.
    dbug_printf("mask: %s)\n", addr(g.mask ? g.mask : my_netmask));
  }
  if (gateway_count <= 0) dbug_printf("  --none--\n");
}

void route_line(int i) {
  char host[20];
  ip4_to_text(host, route_cache[i].host);
  dbug_printf("  #%03d: IP: %-15s -> gateway IP %-15s\n", i, host, addr(route_cache[i].gateway));
}

void dump_routes() {
  dbug_printf("\nRouting cache:\n");
  dbug_printf(top_of_cache, ROUTE_CACHE_SIZE);
  // The three calls share their bounds, so together they cover the table once: with
  // route_end_dynamic = 3 and route_first_pending = 30, pending is 31 to 30, free 29 to 3 and
  // dynamic 2 to 0.
  region(route_first_pending, ROUTE_CACHE_SIZE, ROUTE_CACHE_SIZE, route_line);
  dbug_printf(top_of_free, route_first_pending);
  free_region(route_end_dynamic, route_first_pending, ROUTE_CACHE_SIZE);
  dbug_printf(top_of_dynamic, route_end_dynamic);
  region(0, route_end_dynamic, ROUTE_CACHE_SIZE, route_line);
  dbug_printf("%s", bottom_of_cache);
}

void dump_arp_cache(ms_timeout now) {
  // One `now` serves every line, so the remaining times in a dump are all measured from the same
  // instant.
  auto left = [now](const arp_entry& e) { return timer_value_text(e.expiry - now); };
  dbug_printf("\nARP cache:\n");
  dbug_printf(top_of_cache, ARP_CACHE_SIZE);
  region(arp_first_pending, ARP_CACHE_SIZE, ARP_CACHE_SIZE, [&](int i) {
    dbug_printf("  #%03d: IP: %-15s -> ??:??:??:??:??:??  expires in %ss\n", i,
                addr(arp_cache[i].ip), left(arp_cache[i]));
  });
  dbug_printf(top_of_free, arp_first_pending);
  free_region(arp_end_dynamic, arp_first_pending, ARP_CACHE_SIZE);
  dbug_printf(top_of_dynamic, arp_end_dynamic);
  region(arp_first_dynamic, arp_end_dynamic, ARP_CACHE_SIZE, [&](int i) {
    char ip[20];
    ip4_to_text(ip, arp_cache[i].ip);
    dbug_printf("  #%03d: IP: %-15s -> %s  expires in %ss\n", i, ip, mac_to_text(arp_cache[i].hw),
                left(arp_cache[i]));
  });
  dbug_printf(top_of_fixed, arp_first_dynamic);
  // Fixed entries are printed without a remaining time.
  region(0, arp_first_dynamic, ARP_CACHE_SIZE, [&](int i) {
    char ip[20];
    ip4_to_text(ip, arp_cache[i].ip);
    dbug_printf("  #%03d: IP: %-15s -> %s\n", i, ip, mac_to_text(arp_cache[i].hw));
  });
  dbug_printf("%s", bottom_of_cache);
}

}  // namespace

void _arp_debug_dump() {
  // The first print doubles as a test: if it reports nothing written, the tables are not walked at
  // all.
  if (dbug_printf("Gateway list:\n") <= 0) return;
  dump_gateways();
  dump_routes();
  dump_arp_cache(timer_set(0));
}

}  // namespace kiwa

// The DNS resolver: host names to addresses through the configured name servers.
#pragma once
#include <cstdint>

namespace kiwa {

extern int domain_timeout;       // DOMAIN.TIMEOUT, seconds; 0 = 4 x SOCKDELAY
extern int domain_recurse;       // DOMAIN.RECURSE: try one-label names with the suffixes
extern int domain_idna;          // DOMAIN.IDNA: international names to ASCII form
extern int domain_do_ipv6;       // DOMAIN.DO_IPV6
extern uint16_t domain_windns;   // DOMAIN.WINDNS, stored only
// DYNAMIC_HOST: start-up takes the host's name from its own address (the
// reverse lookups share the resolver's settings).
extern int dynamic_host;

}  // namespace kiwa

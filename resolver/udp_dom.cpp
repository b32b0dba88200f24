#include "resolver/udp_dom.h"

namespace kiwa {

int domain_timeout;
int domain_recurse = 1;
int domain_idna = 1;
int domain_do_ipv6 = 1;
uint16_t domain_windns;
int dynamic_host;

}  // namespace kiwa

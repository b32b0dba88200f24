// getaddrinfo and its companions (declared in <sys/kiwa_netdb.h>): the
// records of every family, socket type and protocol the hints allow, from
// address texts first, then from the host lookups; the interface name/index
// pair; the texts of the codes.
#pragma once
#include "sys/kiwa_netdb.h"

namespace kiwa {

// What the BSD layer above lends: whether a datagram socket of the family
// can be made (one is made and closed again), and the interface's name
// into a buffer of IF_NAMESIZE bytes. The layer fills the table when it is
// bound; until then no family has sockets and the interface has no name.
struct gai_bsd_calls {
  bool (*probe_socket)(int family);
  void (*iface_name)(char* name);
};
extern gai_bsd_calls gai_bsd;

// Back to the state at program start (the stack's reset).
void getaddrinfo_reset();

}  // namespace kiwa

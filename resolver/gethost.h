// Hosts files and the host caches.
#pragma once

namespace kiwa {

extern int netdb_alive;   // NETDB_ALIVE: seconds a DNS answer lives in the cache

// Back to the state at program start (the stack's reset).
void gethost_reset();

}  // namespace kiwa

// Hosts files and the host caches.
#pragma once

namespace kiwa {

extern int netdb_alive;   // NETDB_ALIVE: seconds a DNS answer lives in the cache

}  // namespace kiwa

// The resolver state of the classic BSD interface, filled by res_init from
// the stack's own settings and the resolver options, and the "BIND." section
// of the configuration. The stack's own DNS client does not read it.
#pragma once
#include <cstdint>

namespace kiwa {

// A name server's socket address: family 2, port and address in network order.
struct res_server_addr {
  uint16_t family;
  uint16_t port;
  uint32_t addr;
  uint8_t zero[8];
};
static_assert(sizeof(res_server_addr) == 16);

constexpr int RES_MAXNS = 3;
constexpr int RES_MAXDNSRCH = 6;
constexpr int RES_MAXDNAME = 1025;

constexpr uint32_t RES_INIT = 0x00000001;    // the state was filled
constexpr uint32_t RES_DEBUG = 0x00000002;   // res_init reports what it does
constexpr uint32_t RES_DEFAULT = 0x000002C0;

struct resolver_state {
  int retrans;                              // seconds between tries
  int retry;                                // tries
  uint32_t options;
  int nscount;
  res_server_addr nsaddr_list[RES_MAXNS];
  uint16_t id;
  char* dnsrch[RES_MAXDNSRCH + 1];
  char defdname[RES_MAXDNAME];
  uint32_t pfcode;
  uint8_t ndots : 4;                        // dots before a name is tried as it is
  uint8_t nsort : 4;
};

extern resolver_state app_resolver_state;
extern char* bind_res_options;    // BIND.RES_OPTIONS
extern char* bind_hostaliases;    // BIND.HOSTALIASES, stored only

int res_init();
void res_cfg_init();
int res_cfg_hook(const char* keyword, const char* value);
void res_exit();
uint16_t res_query_id_seed();

// Back to the state at program start (the stack's reset).
void res_init_reset();

}  // namespace kiwa

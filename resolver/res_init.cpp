/*
 * Fills one global resolver state from the stack's domain, host name and name server settings,
 * then lets an option string change it. RES_INIT tells a first call from a later one: the first
 * sets options and ndots to their defaults, later ones keep them, while domain and servers are
 * taken anew each time. The option string comes from the environment or else from the
 * configuration, whose entries arrive through res_cfg_hook and must be there before res_init runs
 * to have an effect.
 */
#include "resolver/res_init.h"

#include <cstdlib>
#include <cstring>

#include "core/bounded.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "resolver/netdb.h"

namespace kiwa {

resolver_state app_resolver_state;
char* bind_res_options;
char* bind_hostaliases;

namespace {

constexpr uint16_t DNS_PORT = 53;
constexpr uint32_t LOOPBACK = 0x7F000001;
constexpr int DOMAIN_MAX = 80;
constexpr int FULL_NAME_SIZE = 1024;

config_hook prev_cfg_hook;

const config_table_entry bind_cfg[] = {
    {"RES_OPTIONS", ARG_STRDUP, &bind_res_options},
    {"HOSTALIASES", ARG_STRDUP, &bind_hostaliases},
    {nullptr, ARG_ATOI, nullptr},
};

res_server_addr server_addr(uint32_t ip) {
  res_server_addr a{};
  a.family = 2;
  a.port = net16(DNS_PORT);
  a.addr = net32(ip);
  return a;
}

// Without a domain of its own the default domain is what follows the first
// dot of the host's full name.
void default_domain(resolver_state& s) {
  if (get_domain_name(s.defdname, DOMAIN_MAX) != 0) s.defdname[0] = '\0';
  s.defdname[DOMAIN_MAX] = '\0';
  if (s.defdname[0]) return;
  char full[FULL_NAME_SIZE];
  if (get_host_name(full, sizeof full) != 0) return;
  full[sizeof full - 1] = '\0';
  // A full name "pc.example.org" gives "example.org"; one without a dot leaves the domain empty.
  if (const char* dot = std::strchr(full, '.')) str_copy_bounded(s.defdname, dot + 1, sizeof s.defdname);
}

// Adds to nscount, so the caller has to zero it first. Slots past the configured servers get the
// loopback address but are not counted.
void take_servers(resolver_state& s) {
  for (int i = 0; i < RES_MAXNS; ++i) {
    if (i < nameserver_count) {
      s.nsaddr_list[i] = server_addr(nameserver_list[i]);
      ++s.nscount;
    } else {
      s.nsaddr_list[i] = server_addr(LOOPBACK);
    }
  }
  if (!(s.options & RES_DEBUG)) return;
  for (int i = 0; i < s.nscount; ++i)
    (*print_hook)("Nameserv #%d: %s (%d)\n", i + 1, ip4_to_text(nullptr, nameserver_list[i]), DNS_PORT);
}

// "ndots:N" and "debug"; other words are passed over.
void set_options(resolver_state& s, const char* text) {
  if (s.options & RES_DEBUG) (*print_hook)(";; res_setoptions(\"%s\", \"%s\")...\n", text, "env");
  for (const char* p = text; *p;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!std::strncmp(p, "ndots:", 6)) {
      const long n = std::strtol(p + 6, nullptr, 10);
      // The field has four bits, so larger numbers are held at 15: "ndots:20" stores 15.
      s.ndots = n > 15 ? 15 : uint8_t(n & 0x0F);
      if (s.options & RES_DEBUG) (*print_hook)(";;\tndots=%d\n", int(s.ndots));
    } else if (!std::strncmp(p, "debug", 5)) {
      if (!(s.options & RES_DEBUG)) {
        (*print_hook)(";; res_setoptions(\"%s\", \"%s\")..\n", text, "env");
        // The servers were taken before the options were read, so when debug is first switched on
        // here only a later res_init lists them.
        s.options |= RES_DEBUG;
      }
      (*print_hook)(";;\tdebug\n");
    }
    while (*p && *p != ' ' && *p != '\t') ++p;
  }
}

}  // namespace

// Programs that ask for a query identifier must not hand out one a forger
// could guess: it comes from the unguessable generator.
uint16_t res_query_id_seed() { return uint16_t(random_range(0, 0xFFFF)); }

int res_init() {
  if (sock_init_hook) sock_init_hook(0, 0);
  resolver_state& s = app_resolver_state;
  // Zero counts as unset here and for retry and id, so values stored beforehand are kept.
  if (s.retrans == 0) s.retrans = 5;
  if (s.retry == 0) s.retry = 4;
  if (!(s.options & RES_INIT)) s.options = RES_DEFAULT;
  if (s.id == 0) s.id = res_query_id_seed();
  s.nsaddr_list[0] = server_addr(0);
  s.nscount = 0;
  s.pfcode = 0;
  // Points into this same state: a plain copy of the structure would still refer to the original's
  // domain.
  s.dnsrch[0] = s.defdname;
  s.dnsrch[1] = nullptr;
  if (!(s.options & RES_INIT)) s.ndots = 1;
  default_domain(s);
  take_servers(s);
  const char* env = std::getenv("RES_OPTIONS");
  const char* text = env ? env : bind_res_options;
  if (text) set_options(s, text);
  // Set last, because the ndots default above depends on the bit being clear during the first
  // call.
  s.options |= RES_INIT;
  return 0;
}

void res_cfg_init() {
  // A start-up after a shut-down comes here again: the hook must not become
  // its own successor.
  if (cfg_hook != res_cfg_hook) {
    prev_cfg_hook = cfg_hook;
    cfg_hook = res_cfg_hook;
  }
  RUNDOWN_ADD(res_exit, 200);
}

int res_cfg_hook(const char* keyword, const char* value) {
  if (parse_config_table(bind_cfg, "BIND.", keyword, value)) return 1;
  return prev_cfg_hook ? prev_cfg_hook(keyword, value) : 0;
}

void res_exit() {
  netdb_free(bind_res_options);
  netdb_free(bind_hostaliases);
}

// Drops the option strings without freeing them; giving them back is the work of res_exit.
void res_init_reset() {
  reset_record(app_resolver_state);
  bind_res_options = nullptr;
  bind_hostaliases = nullptr;
  prev_cfg_hook = nullptr;
}

}  // namespace kiwa

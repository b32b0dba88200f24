// Configuration text of any content read through the main keyword table and
// the modules' section hooks, as the start-up reads "KIWANO.CFG": addresses,
// gateways, name servers, hardware addresses, numbers, the ARP section and,
// with the packet debugger turned on, the DEBUG and SK_DEBUG sections.
// Left out are the keys whose values name other things to fetch (INCLUDE
// and LANGUAGE and the network database files open files, BOOTP resolves a
// host name; a malformed LANGUAGE value ends the program by design, and the
// language files have a fuzz entry of their own); their text is parsed as a
// value of the other keys as well. Nothing may crash, and the tables the keys
// fill must stay within their bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "startup/cfgkeys.h"
#include "core/hostid.h"
#include "core/pcconfig.h"
#include "startup/sock_ini.h"
#include "core/strings.h"
#include "dumps/pcdbug_dump.h"
#include "net/pcarp.h"
#include "common.h"

using namespace kiwa;

namespace {

void no_print(const char*) {}

std::vector<config_table_entry> keys() {
  std::vector<config_table_entry> rows;
  for (const config_table_entry* e = cfg_main_table; e->keyword; ++e) {
    if (e->type == ARG_RESOLVE) continue;
    bool opens = false;
    for (const char* k : {"INCLUDE", "LANGUAGE", "HOSTS", "SERVICES", "PROTOCOLS", "NETWORKS"})
      opens = opens || !std::strcmp(e->keyword, k);
    if (opens) continue;
    rows.push_back(*e);
  }
  rows.push_back({nullptr, 0, nullptr});
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiwa_fuzz::fresh_stack();   // the reset binds the layers: the main table is there
  _arp_init();                // the ARP section's hook joins the chain
  dbug_init();                // and the debugger's
  sock_init_called = 1;       // as while the start-up reads the file: a lookup does not start it
  static const std::vector<config_table_entry> table = keys();
  cfg_print_hook = no_print;
  debug_level = size && (data[0] & 1) ? 3 : 0;
  FILE* f = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : nullptr;
  if (!f) return 0;
  cfg_parse_stream(f, table.data());
  std::fclose(f);
  if (std::strlen(host_name) >= sizeof host_name) std::abort();
  gateway_entry gw[64];
  if (_arp_get_gateways(gw, 64) > 64) std::abort();
  if (std::strlen(dbug_cfg.file) >= sizeof dbug_cfg.file) std::abort();
  for (uint8_t f : dbug_cfg.filter)
    if (f > 1) std::abort();
  return 0;
}

// A file with every kind of value, and one line a key, for the mutations to
// start from.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  static const char* const lines[] = {
      "MY_IP = 10.0.0.2\n",
      "MY_IP = dhcp\n",
      "HOSTNAME = \"kiwa-host.example\"\n",
      "NETMASK = 255.255.255.0\n",
      "GATEWAY = 10.0.0.1\n",
      "GATEWAY = 192.168.7.1, 192.168.0.0, 255.255.0.0\n",
      "NAMESERVER = 10.0.0.53\n",
      "COOKIE = 10.0.0.9\n",
      "EADDR = 02:00:11:22:33:44\n",
      "ETHIP = 02:00:00:00:00:01, 10.0.0.1\n",
      "DEBUG = 2\n",
      "MSS = 1460\nMTU = 576\nSOCKDELAY = 30\nBOOTPTO = 20\n",
      "DOMAIN.SUFFIX = example.org\nDOMAIN.TIMEOUT = 4\nDOMAIN.RECURSE = 1\n",
      "DOMAIN.WINDNS = 0x0F\nDOMAIN.IDNA = 1\nDOMAIN.DO_IPV6 = 0\n",
      "DOMAINSLIST = a.example;b.example\nDOMAIN_LIST = c.example\n",
      "DOMAINTO = 3\nDOMAIN_TO = 5\nDOMAIN_RECURSE = 0\n",
      "MULTIHOMES = 3\nICMP_MASK_REQ = 1\nDYNAMIC_HOST = 1\nRAND_LPORT = 1\n",
      "REDIRECTS = udp tcp icmp\nPRINT = \"hello $(PATH)\"\n",
      "PROFILE.ENABLE = 1\nPROFILE.FILE = profile.out\n",
      "IP.DEF_TTL = 64\nIP.DEF_TOS = 0x10\nIP.ID_INCR = 1\nIP.DONT_FRAG = 1\n",
      "IP.FRAG_REASM = 5\nIP.LOOPBACK = 0x01\nDATATIMEOUT = 10\nINACTIVE = 60\n",
      "TCP.NAGLE = 0\nTCP.OPT.TS = 1\nTCP.OPT.SACK = 1\nTCP.OPT.WSCALE = 1\n",
      "TCP.TIMER.OPEN_TO = 1000\nTCP.TIMER.RTO_ADD = 100\nTCP.TIMER.KEEPALIVE = 120\n",
      "TCP.RECV_WIN = 16384\nTCP.MTU_DISCOVERY = 1\nTCP.BLACKHOLE_DETECT = 1\n",
      "ARP.TIMEOUT = 2\nARP.RETRANS_TO = 250\nARP.ALIVE = 300\n",
      "ARP.NUM_CACHE = 64\nARP.DEAD_GW_DETECT = 1\nARP.GRATIOTOUS = 1\n",
      "DEBUG.FILE = capture.pcap.gz\nDEBUG.MODE = HEADER\nDEBUG.LINEBUF = 1\nDEBUG.PCAP = 1\n",
      "DEBUG.FILTER = eth,arp,rarp,ip,bcast,mcast,loop\nDEBUG.PROTO = ALL,TCP\nDEBUG.STAT = 0\n",
      "DEBUG.FILTER = none\nDEBUG.PROTO = all\nDEBUG.DNS = 0\n",
      "SK_DEBUG.DEVICE = sockets.log\nSK_DEBUG.OPENMODE = at\n",
      "SK_DEBUG.DEVICE = con\nSK_DEBUG.DEVICE = Stderr\nSK_DEBUG.OPENMODE = w+b\n",
      "UNKNOWN.KEY = value ; comment\n# comment\n\"quoted\" = \"a\"\"b\"\n",
      "HOSTNAME = $(KIWA_NO_SUCH_VARIABLE)\nGATEWAY = $(KIWA_NO_SUCH_VARIABLE)\n",
      "ARP.TIMEOUT = $(KIWA_NO_SUCH_VARIABLE)\nETHIP = $(KIWA_NO_SUCH_VARIABLE)\n",
      "NAMESERVER = $(KIWA_NO_SUCH_VARIABLE)\nMY_IP = $(PATH)\nREDIRECTS = $(KIWA_NO_SUCH_VARIABLE)\n",
  };
  constexpr unsigned n = sizeof lines / sizeof lines[0];
  static const std::string all = [] {
    std::string text;
    for (const char* l : lines) text += l;
    return text;
  }();
  const char* text = index < n ? lines[index] : index == n ? all.c_str() : nullptr;
  if (!text) return 0;
  *data = reinterpret_cast<const uint8_t*>(text);
  return std::strlen(text);
}

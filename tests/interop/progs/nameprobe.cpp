// Host, service, protocol and network lookups against real peers and real
// files, with the stack started from KIWANO.CFG as an application starts it.
// Every argument after the command is one lookup, answered on a line of its
// own, all in one process (so the host cache carries from one to the next):
//   nameprobe byname NAME...         NAME ADDRESS OFFICIAL, or NAME failed
//   nameprobe byaddr ADDRESS...      ADDRESS NAME, or ADDRESS failed
//   nameprobe byname6 NAME...        the same for IPv6
//   nameprobe byaddr6 ADDRESS...
//   nameprobe servent                every entry: NAME PORT/PROTO ALIAS...
//   nameprobe servbyname NAME/PROTO...   NAME/PROTO PORT
//   nameprobe servbyport PORT/PROTO...   PORT/PROTO NAME
//   nameprobe protoent               every entry: NAME NUMBER
//   nameprobe protobyname NAME...    NAME NUMBER
//   nameprobe protobynumber N...     N NAME
//   nameprobe netent                 every entry: NAME NET ALIAS...
//   nameprobe netbyname NAME...      NAME NET
// A lookup that fails prints "failed" where its answer would be. Exit 0, or
// 2 on misuse.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/bounded.h"
#include "core/netaddr.h"
#include "dumps/pcdbug_dump.h"
#include "resolver/gethost.h"
#include "resolver/gethost6.h"
#include "resolver/getnet.h"
#include "resolver/getprot.h"
#include "resolver/getserv.h"
#include "startup/sock_ini.h"

using namespace kiwa;

namespace {

int usage() {
  fprintf(stderr, "usage: nameprobe [-d] byname|byaddr|byname6|byaddr6|servbyname|servbyport|"
                  "protobyname|protobynumber|netbyname ARG... | servent | protoent | netent\n");
  return 2;
}

std::string with_aliases(char** aliases) {
  std::string s;
  for (char** a = aliases; a && *a; ++a) s += std::string(" ") + *a;
  return s;
}

void by_name(const char* name) {
  hostent* h = gethostbyname(name);
  if (!h) {
    printf("%s failed\n", name);
    return;
  }
  printf("%s %s %s\n", name, ip4_net_to_text(get_mem32(h->h_addr_list[0])), h->h_name);
}

void by_addr(const char* text) {
  uint32_t ip = text_to_ip4_net(text);
  hostent* h = gethostbyaddr(&ip, 4, 2);
  printf("%s %s\n", text, h ? h->h_name : "failed");
}

void by_name6(const char* name) {
  hostent* h = gethostbyname6(name);
  if (!h) {
    printf("%s failed\n", name);
    return;
  }
  printf("%s %s %s\n", name, ip6_to_text(h->h_addr_list[0]), h->h_name);
}

void by_addr6(const char* text) {
  const uint8_t* a = text_to_ip6(text);
  hostent* h = a ? gethostbyaddr6(a) : nullptr;
  printf("%s %s\n", text, h ? h->h_name : "failed");
}

// "name/proto" into its two halves.
std::string half(const char* arg, bool second) {
  const char* slash = strchr(arg, '/');
  if (!slash) return second ? "" : arg;
  return second ? std::string(slash + 1) : std::string(arg, slash);
}

void serv_by_name(const char* arg) {
  std::string proto = half(arg, true);
  servent* s = getservbyname(half(arg, false).c_str(), proto.empty() ? nullptr : proto.c_str());
  if (s)
    printf("%s %d\n", arg, host16(uint16_t(s->s_port)));
  else
    printf("%s failed\n", arg);
}

void serv_by_port(const char* arg) {
  std::string proto = half(arg, true);
  servent* s = getservbyport(net16(uint16_t(atoi(arg))), proto.empty() ? nullptr : proto.c_str());
  printf("%s %s\n", arg, s ? s->s_name : "failed");
}

void proto_by_name(const char* name) {
  protoent* p = getprotobyname(name);
  if (p)
    printf("%s %d\n", name, p->p_proto);
  else
    printf("%s failed\n", name);
}

void proto_by_number(const char* arg) {
  protoent* p = getprotobynumber(atoi(arg));
  printf("%s %s\n", arg, p ? p->p_name : "failed");
}

void net_by_name(const char* name) {
  netent* n = getnetbyname(name);
  printf("%s %s\n", name, n ? ip4_to_text(nullptr, n->n_net) : "failed");
}

void list_services() {
  while (servent* s = getservent())
    printf("%s %d/%s%s\n", s->s_name, host16(uint16_t(s->s_port)), s->s_proto, with_aliases(s->s_aliases).c_str());
}

void list_protocols() {
  while (protoent* p = getprotoent()) printf("%s %d\n", p->p_name, p->p_proto);
}

void list_networks() {
  while (netent* n = getnetent())
    printf("%s %s%s\n", n->n_name, ip4_to_text(nullptr, n->n_net), with_aliases(n->n_aliases).c_str());
}

struct command {
  const char* name;
  void (*each)(const char* arg);   // one lookup per argument
  void (*all)();                   // or an enumeration
};

const command commands[] = {
    {"byname", by_name, nullptr},           {"byaddr", by_addr, nullptr},
    {"byname6", by_name6, nullptr},         {"byaddr6", by_addr6, nullptr},
    {"servbyname", serv_by_name, nullptr},  {"servbyport", serv_by_port, nullptr},
    {"protobyname", proto_by_name, nullptr}, {"protobynumber", proto_by_number, nullptr},
    {"netbyname", net_by_name, nullptr},    {"servent", nullptr, list_services},
    {"protoent", nullptr, list_protocols},  {"netent", nullptr, list_networks},
};

}  // namespace

int main(int argc, char** argv) {
  // -d first: the packet debugger writes the exchanges to its file.
  if (argc > 1 && !strcmp(argv[1], "-d")) {
    dbug_init();
    ++argv;
    --argc;
  }
  if (argc < 2) return usage();
  for (const command& c : commands) {
    if (strcmp(argv[1], c.name)) continue;
    sock_init(0, 0);
    if (c.all) {
      c.all();
    } else {
      for (int i = 2; i < argc; ++i) c.each(argv[i]);
    }
    fflush(stdout);
    return 0;
  }
  return usage();
}

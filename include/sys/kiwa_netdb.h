// Kiwa-32's protocol-independent name lookup: getaddrinfo and its result
// list, the texts of its codes and of h_errno, the interface name/index pair,
// and the DNS code names. Everything is in namespace kiwa with the stack's
// own numbers (AF_INET6 is 24); the host's <netdb.h> defines the same names as
// macros with other values, so it may not come before this header.
#pragma once

#if defined(_NETDB_H)
#error "<sys/kiwa_netdb.h> has the stack's own lookup names and numbers; the host's <netdb.h> was included before it and gives the same names other meanings: include <sys/kiwa_netdb.h> instead of it"
#endif

namespace kiwa {

struct sockaddr;   // <sys/kiwa_socket.h> has its forms

// One result: the socket address lies right behind the record, in the same
// heap block; freeaddrinfo gives the whole chain back.
struct addrinfo {
  int       ai_flags;       // the hint's flags
  int       ai_family;      // 2 or 24
  int       ai_socktype;    // 1 stream, 2 datagram, 3 raw
  int       ai_protocol;    // 6, 17 or 0
  int       ai_addrlen;     // 16 for IPv4, 28 for IPv6
  char*     ai_canonname;   // the address's name by reverse lookup, or null
  sockaddr* ai_addr;
  addrinfo* ai_next;
};

// Hint flags; any other bit is refused.
inline constexpr int AI_PASSIVE = 1;       // no host: the "any" address, to bind to
inline constexpr int AI_CANONNAME = 2;     // each record names its address
inline constexpr int AI_NUMERICHOST = 4;   // the host must be an address text

// getaddrinfo's codes (gai_strerror gives their texts).
inline constexpr int EAI_ADDRFAMILY = 1;
inline constexpr int EAI_AGAIN = 2;
inline constexpr int EAI_BADFLAGS = 3;
inline constexpr int EAI_FAIL = 4;
inline constexpr int EAI_FAMILY = 5;
inline constexpr int EAI_MEMORY = 6;
inline constexpr int EAI_NODATA = 7;
inline constexpr int EAI_NONAME = 8;
inline constexpr int EAI_SERVICE = 9;
inline constexpr int EAI_SOCKTYPE = 10;
inline constexpr int EAI_SYSTEM = 11;
inline constexpr int EAI_BADHINTS = 12;
inline constexpr int EAI_PROTOCOL = 13;
inline constexpr int EAI_MAX = 14;

// The outcome of the last host lookup (h_errno).
enum : int {
  NETDB_SUCCESS = 0,
  HOST_NOT_FOUND = 1,   // "Unknown host"
  TRY_AGAIN = 2,        // "Host name lookup failure"
  NO_RECOVERY = 3,      // "Unknown server error"
  NO_DATA = 4,          // "No address associated with name"
};
extern int h_errno;
int* h_errno_addr();

// The addresses of a host (null: none, the loopback or with AI_PASSIVE the
// "any" address) for a service (null, a port number or a services-file
// name), as records of every family, socket type and protocol the hints
// allow. 0 with the list in *res, else a code with *res null.
int getaddrinfo(const char* host, const char* service, const addrinfo* hints, addrinfo** res);
void freeaddrinfo(addrinfo* ai);   // null: nothing
const char* gai_strerror(int code);

const char* hstrerror(int code);
// "prefix :" (when the prefix is not empty) and h_errno's text on the error stream.
void herror(const char* prefix);

inline constexpr int IF_NAMESIZE = 16;
// The one interface is "eth0", "tr0" ... by its link class, index 1 for the
// names ending in 0. 0 for any other name.
unsigned if_nametoindex(const char* name);
// The name into buf (IF_NAMESIZE bytes), or null with stack_errno 31.
char* if_indextoname(unsigned index, char* buf);

// The DNS response codes and opcodes by number (16 each).
extern const char* const _res_resultcodes[16];
extern const char* const _res_opcodes[16];

}  // namespace kiwa

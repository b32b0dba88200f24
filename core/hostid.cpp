/*
 * Keeps the host's addresses, names and server lists in globals that other code can read directly.
 * The calls that get or set a name check their arguments first and then the address range, and
 * report failure through one helper that sets the stack's error number and returns -1. Setting a
 * host name that contains a dot also sets the domain, and reading the host name joins the two
 * again. The DOS machine name is asked for on each call and is not stored here.
 */
#include "core/hostid.h"

#include <cctype>
#include <cstring>

#include "core/bounded.h"
#include "core/misc.h"
#include "platform/dos.h"
#include "platform/dpmi.h"
#include "platform/memory.h"
#include "sys/kiwa_errno.h"

namespace kiwa {

uint32_t my_ip_addr;
uint32_t my_netmask = 0xFFFFFF00u;
int multihomes;
uint8_t my_ip6_addr[16];
int bootp_on = 0;
int dhcp_on = 0;
int rarp_on = 0;
char host_name[HOST_NAME_MAX_LEN + 1] = "random-pc";

namespace {
char domain_buffer[HOST_NAME_MAX_LEN + 1] = "localdomain";
}  // namespace

char* domain_name = domain_buffer;

uint32_t nameserver_list[MAX_NAMESERVERS];
uint16_t nameserver_count;
uint32_t cookie_list[MAX_COOKIES];
uint16_t cookie_count;

uint32_t get_my_ip() { return my_ip_addr; }
void set_my_ip(uint32_t ip) { my_ip_addr = ip; }

void set_my_ip_net(uint32_t ip_net) {
  uint8_t b[4];
  std::memcpy(b, &ip_net, 4);
  my_ip_addr = get_be32(b);
}

void set_my_ip6(const uint8_t addr[16]) { std::memcpy(my_ip6_addr, addr, 16); }

void ip_list_add(uint16_t* count, int max, uint32_t* list, uint32_t value) {
  if (value == 0 || *count >= max) return;
  for (int i = 0; i < *count; ++i)
    if (list[i] == value) return;
  list[(*count)++] = value;
}

namespace {

int fail(int err) {
  set_stack_errno(err);
  return -1;
}

}  // namespace

int get_host_name(char* buf, int len) {
  if (!buf || len < 0) return fail(E_INVAL);
  if (len == 0) return 0;
  if (!is_valid_address(buf, size_t(len))) return fail(E_FAULT);
  // With an empty host name the result is "localhost.localdomain", whatever domain is set.
  const char* host = host_name[0] ? host_name : "localhost";
  const char* domain = host_name[0] ? domain_name : "localdomain";
  bool with_domain = domain && domain[0];
  int n = 0;
  auto put = [&](const char* t) {
    for (; *t && n < len; ++t) buf[n++] = *t;
  };
  put(host);
  if (with_domain) {
    put(".");
    put(domain);
  }
  // A longer name is cut at len and still counts as success; the terminator is written only if a
  // byte is left.
  if (n < len) buf[n] = '\0';
  return 0;
}

int set_host_name(const char* text, int len) {
  if (!text || !text[0] || len < 0 || len > HOST_NAME_MAX_LEN) return fail(E_INVAL);
  if (!is_valid_address(text, size_t(len))) return fail(E_FAULT);
  int host_len = 0;
  while (host_len < len && text[host_len] != '.') {
    if (text[host_len] == '\0') return fail(E_INVAL);
    ++host_len;
  }
  if (host_len == 0 && len > 0) return fail(E_INVAL);   // a leading '.'
  // The domain goes first, so a failure here leaves the old host name in place. For "pc.lan" with
  // len 6, host_len is 2 and the size passed is 4: three letters plus the terminator's place.
  if (host_len < len && set_domain_name(text + host_len + 1, len - host_len) < 0) return -1;
  std::memcpy(host_name, text, size_t(host_len));
  host_name[host_len] = '\0';
  return 0;
}

int get_domain_name(char* buf, int len) {
  const char* domain = domain_name ? domain_name : "";
  if (!buf || len < 0 || std::strlen(domain) > size_t(len)) return fail(E_INVAL);
  if (!is_valid_address(buf, size_t(len))) return fail(E_FAULT);
  std::strncpy(buf, domain, size_t(len));
  return 0;
}

int set_domain_name(const char* text, int size) {
  if (!text || size < 1 || size > HOST_NAME_MAX_LEN) return fail(E_INVAL);
  if (!is_valid_address(text, size_t(size))) return fail(E_FAULT);
  int n = 0;
  while (n < size - 1 && text[n]) {
    domain_buffer[n] = text[n];
    ++n;
  }
  domain_buffer[n] = '\0';
  domain_name = domain_buffer;
  return 0;
}

int get_dos_machine_name(char* buf, int size) {
  if (emu::transfer_buffer_size() <= 15) return -1;
  uint16_t seg = emu::transfer_buffer_segment();
  emu::dpmi_regs r{};
  r.x.ax = 0x5E00;
  r.x.ds = seg;
  r.x.dx = 0;
  emu::dpmi_int(0x21, &r);
  // DOS returns CH as 0 when no machine name has been defined.
  if ((r.x.flags & emu::flag_carry) || r.h.ch == 0) return -1;
  char name[17] = {};
  emu::dosmemget(emu::linear(seg, 0), 16, name);
  name[15] = '\0';
  size_t n = std::strlen(name);
  while (n > 0 && name[n - 1] == ' ') name[--n] = '\0';
  // The terminator counts too: "PC1" padded with spaces trims to n = 3 and needs a size of 4. A
  // negative size is taken as 0.
  if (!buf || n + 1 > size_t(size < 0 ? 0 : size)) return fail(E_RANGE);
  for (size_t i = 0; i <= n; ++i) buf[i] = char(std::tolower(static_cast<unsigned char>(name[i])));
  return 0;
}

// These values must stay equal to the initializers above.
void hostid_reset() {
  my_ip_addr = 0;
  my_netmask = 0xFFFFFF00u;
  multihomes = 0;
  std::memset(my_ip6_addr, 0, sizeof my_ip6_addr);
  bootp_on = dhcp_on = rarp_on = 0;
  std::strcpy(host_name, "random-pc");
  std::strcpy(domain_buffer, "localdomain");
  domain_name = domain_buffer;
  std::memset(nameserver_list, 0, sizeof nameserver_list);
  nameserver_count = 0;
  std::memset(cookie_list, 0, sizeof cookie_list);
  cookie_count = 0;
}

}  // namespace kiwa

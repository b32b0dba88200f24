// The DHCP lease file. With the first byte even, the rest is a lease file
// as a next run finds it: taking it up leaves the host's names terminated,
// its lists in their bounds, and an address whenever it says it took a
// lease. With the first byte odd, the rest names the host, its domain and
// its log host: saved and taken up again, they read back exactly (but for
// what the reader itself gives no way to keep: blanks at a name's end and
// an environment reference, which it expands).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "core/hostid.h"
#include "net/pcarp.h"
#include "platform/clock.h"
#include "services/pcdhcp.h"
#include "services/syslog.h"

using namespace kiwa;

namespace {

const std::string& lease_path() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-lease-" + std::to_string(getpid());
  }();
  return path;
}

void write_file(const uint8_t* data, size_t size) {
  int fd = open(lease_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (fd < 0) abort();
  if (size && write(fd, data, size) != ssize_t(size)) abort();
  close(fd);
}

void fresh() {
  kiwa_fuzz::fresh_wire_link();
  emu::clock_use_virtual(true);
  emu::clock_set_wall(1700000000, 0);
  kiwa_fuzz::quiet_output();
  std::snprintf(dhcp_config_name, sizeof dhcp_config_name, "%s", lease_path().c_str());
}

bool terminated(const char* s, size_t size) { return strnlen(s, size) < size; }

void take_up_file(const uint8_t* data, size_t size) {
  write_file(data, size);
  fresh();
  dhcp_trace = size & 1;
  int r = dhcp_resume();
  if (r != 0 && r != 1) abort();
  if (r == 1 && (my_ip_addr == 0 || !dhcp_lease_in_force)) abort();
  if (!terminated(host_name, sizeof host_name) || !terminated(syslog_host, sizeof syslog_host)) abort();
  if (domain_name && !terminated(domain_name, HOST_NAME_MAX_LEN + 1)) abort();
  if (nameserver_count > MAX_NAMESERVERS || gateway_count > GATEWAY_TABLE_SIZE) abort();
  dhcp_release(0);
}

// A name as the stack may hold one: no control bytes, within its buffer,
// without what the reader cannot give back.
std::string name_from(const uint8_t*& p, const uint8_t* end, size_t max) {
  std::string s;
  while (p < end && *p != 0 && s.size() < max) {
    if (*p >= 0x20 && *p != 0x7F) s += char(*p);
    ++p;
  }
  if (p < end) ++p;
  for (size_t at; (at = s.find("$(")) != std::string::npos;) s.erase(at, 2);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

void round_trip(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  // The file's text keys hold 79 characters.
  std::string host = name_from(p, end, 79), domain = name_from(p, end, 79), log = name_from(p, end, 79);
  unlink(lease_path().c_str());
  fresh();
  std::snprintf(host_name, sizeof host_name, "%s", host.c_str());
  if (!domain.empty()) set_domain_name(domain.c_str(), int(domain.size()) + 1);
  std::snprintf(syslog_host, sizeof syslog_host, "%s", log.c_str());
  const std::string domain_before = domain_name ? domain_name : "";
  my_ip_addr = 0x0A090032;
  dhcp_lease = 3600;
  dhcp_renewal = 1800;
  dhcp_rebind = 3150;
  if (dhcp_save_lease() != 1) abort();
  fresh();
  std::snprintf(host_name, sizeof host_name, "%s", "before");
  if (dhcp_resume() != 1) abort();
  // An empty name is not written: the one in place stays.
  if (host_name != (host.empty() ? std::string("before") : host)) abort();
  if ((domain_name ? std::string(domain_name) : std::string()) != domain_before) abort();
  if (std::string(syslog_host) != log) abort();
  dhcp_release(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) round_trip(data + 1, size - 1);
  else take_up_file(data + 1, size - 1);
  unlink(lease_path().c_str());
  return 0;
}

// A literal with its NUL bytes, as an input's bytes.
template <size_t N> std::string bytes_of(const char (&text)[N]) { return std::string(text, N - 1); }

// Lease files as the stack writes them, damaged ones, and names full of the
// characters the file's syntax gives a meaning.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  static const std::string seeds[] = {
      std::string("\0", 1) +
          "#\r\n# GENERATED FILE. DO NOT EDIT!\r\n#\r\n# This file saved at Tue Nov 14 22:13:20 2023\r\n#\r\n"
          "DHCP.LEASE    = 1700003600           # lease expires at  Tue Nov 14 23:13:20 2023\r\n"
          "DHCP.RENEW    = 1700001800           # renew expires at  Tue Nov 14 22:43:20 2023\r\n"
          "DHCP.REBIND   = 1700003150           # rebind expires at Tue Nov 14 23:05:50 2023\r\n"
          "DHCP.MY_IP    = 10.9.0.50            # assigned ip-address\r\n"
          "DHCP.NETMASK  = 255.255.255.0        # assigned netmask\r\n"
          "DHCP.GATEWAY  = 10.9.0.1             # assigned gateway\r\n"
          "DHCP.NAMESERV = 10.9.0.53            # assigned nameserver\r\n"
          "DHCP.SERVER   = 10.9.0.1             # DHCP server\r\n"
          "DHCP.HOSTNAME = \"pc \"\"7\"\" #1\"       # assigned hostname\r\n"
          "DHCP.DOMAIN   = \"lan;x\"              # assigned domain\r\n"
          "DHCP.LOGHOST  = \"10.9.0.9\"           # assigned syslog host\r\n"
          "DHCP.DEF_TTL  = 64                   # default TTL\r\n"
          "DHCP.TCP_KEEP = 30                   # TCP keepalive interval\r\n",
      std::string("\0", 1) + "DHCP.MY_IP = 10.9.0.50\nDHCP.LEASE = 4294967295\nDHCP.RENEW = 1\nDHCP.REBIND\n",
      std::string("\0", 1) + "DHCP.MY_IP = \"10.9.0.50\nDHCP.LEASE = x\nDHCP.GATEWAY = 0.0.0.0\x1a rest",
      std::string("\0", 1) + "DHCP.DOMAIN = " + std::string(90, 'd') + "\nDHCP.NAMESERV = 1.1.1.1\n",
      bytes_of("\1my \"pc\" #1; x\0d o;m#\"x\"\0log \"h\" ;#"),
      bytes_of("\1\"\0\"\"\0  lead"),
  };
  if (index >= sizeof seeds / sizeof seeds[0]) return 0;
  *data = reinterpret_cast<const uint8_t*>(seeds[index].data());
  return seeds[index].size();
}

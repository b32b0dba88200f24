// Any datagram to the BOOTP client's port while it waits for its reply.
// The first byte chooses the settings; the rest is the datagram. With its
// top bit set the datagram is made to look like the reply to this request
// (op, transaction id, hardware address), so the fuzzer reaches the vendor
// area quickly. Whatever arrives, the walk stays inside the datagram, the
// names stay clean and terminated, the lists within their bounds, and no
// unusable address is taken.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tcp.h>

#include "common.h"
#include "core/hostid.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "platform/clock.h"
#include "services/pcbootp.h"
#include "services/pcdhcp.h"
#include "services/syslog.h"
#include "support/dhcp_frames.h"
#include "support/link_wire.h"
#include "transport/ports.h"

using namespace kiwa;

namespace {

constexpr uint32_t SERVER = 0x0A090001;
constexpr uint32_t OFFERED = 0x0A09004D;
const uint8_t server_mac[6] = {0x02, 0, 0, 0, 0, 0x01};

struct input {
  uint8_t ctl;
  std::vector<uint8_t> msg;
  bool delivered;
};

// The datagram goes out once the request has: as the reply to it when the
// input says so, to the address offered or to all.
void on_yield(void* ctx) {
  auto* in = static_cast<input*>(ctx);
  if (!in->delivered) {
    for (const kiwa_test::bytes& f : kiwa_test::wire_sent()) {
      kiwa_test::sent_dhcp d = kiwa_test::parse_sent_dhcp(kiwa_test::parse_sent_udp(f));
      if (!d.ok) continue;
      if ((in->ctl & 0x80) && in->msg.size() >= 34) {
        in->msg[0] = 2;
        for (int i = 0; i < 4; ++i) in->msg[4 + i] = uint8_t(d.xid >> (24 - 8 * i));
        std::memcpy(&in->msg[28], _eth_own_mac, 6);
      }
      uint32_t dst = (in->ctl & 1) ? 0xFFFFFFFFu : OFFERED;
      kiwa_test::wire_deliver(kiwa_test::dhcp_reply_frame(server_mac, SERVER, _eth_own_mac, dst, in->msg));
      in->delivered = true;
    }
  }
  emu::clock_advance_ms(200);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  kiwa_fuzz::fresh_udp_client_stack();
  my_netmask = 0;
  bootp_timeout = 2;
  // The most a UDP datagram carries in an Ethernet frame.
  input in{data[0], std::vector<uint8_t>(data + 1, data + (size > 1473 ? 1473 : size)), false};
  emu::set_yield_hook(on_yield, &in);
  int ok = bootp_configure();
  emu::set_yield_hook(nullptr, nullptr);

  if (bootp_sock) abort();
  if (ok != (my_ip_addr != 0)) abort();
  if (ok && !bootp_address_usable(my_ip_addr)) abort();
  if (nameserver_count > MAX_NAMESERVERS || cookie_count > MAX_COOKIES || gateway_count > GATEWAY_TABLE_SIZE)
    abort();
  if (!kiwa_fuzz::clean_text(host_name, sizeof host_name) || !kiwa_fuzz::clean_text(syslog_host, sizeof syslog_host)) abort();
  return 0;
}

// Replies of each kind a server sends, and ones that lie about their
// shape; the first byte is the entry's own.
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  using namespace kiwa_test;
  static const std::vector<bytes> seeds = [] {
    auto reply = [](uint8_t ctl, bool cookie, const bytes& options, size_t size) {
      dhcp_fields f;
      f.yiaddr = OFFERED;
      f.chaddr = bytes(6, 0);   // the entry puts the client's address in
      f.cookie = cookie;
      f.options = options;
      f.min_size = size;
      bytes m = dhcp_message(f);
      m.resize(size, 0);
      m.insert(m.begin(), ctl);
      return m;
    };
    const bytes end = {DHCP_END};
    const bytes all = cat({dhcp_option_addr(1, 0xFFFFFF00u), dhcp_option(3, {10, 9, 0, 1, 10, 9, 0, 5}),
                           dhcp_option(6, {10, 9, 0, 1, 10, 9, 0, 3, 10, 9, 0, 4}),
                           dhcp_option(7, {10, 9, 0, 7}), dhcp_option(8, {10, 9, 0, 8}),
                           dhcp_option_text(12, "kiwa7"), end});
    return std::vector<bytes>{
        reply(0x80, true, all, 300),
        reply(0x81, true, all, 548),
        reply(0x80, false, all, 300),
        reply(0x80, true, cat({dhcp_option(7, {}), dhcp_option(1, {1, 2}), bytes{12, 200, 'x'}}), 300),
        reply(0x80, true, cat({dhcp_option_text(12, std::string(90, 'n')), end}), 548),
        reply(0x00, true, all, 299),
    };
  }();
  if (index >= seeds.size()) return 0;
  *data = seeds[index].data();
  return seeds[index].size();
}

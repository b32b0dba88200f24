// Any datagram to the DHCP client's port, taken by its daemon in any state.
// The first byte chooses the state and settings; the rest is the datagram.
// With its top bit set the datagram is made to look like a reply to this
// client (op, transaction id, hardware address), so the fuzzer reaches the
// option parser and the state handlers quickly. Whatever arrives, no option
// read leaves the message, the host's names hold no control byte and stay
// terminated, the lists stay within their bounds and no unusable address is
// taken.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tcp.h>

#include "common.h"
#include "core/hostid.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "platform/clock.h"
#include "services/pcdhcp.h"
#include "services/syslog.h"
#include "services/tftp.h"
#include "support/dhcp_frames.h"
#include "support/link_wire.h"
#include "transport/ports.h"

using namespace kiwa;

namespace {

constexpr uint32_t XID = 0x5EED0001;
constexpr uint32_t OWN = 0x0A090032;        // 10.9.0.50
constexpr uint32_t SERVER = 0x0A090001;
const uint8_t server_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

const dhcp_state_fn states[] = {dhcp_init_state,  dhcp_selecting_state, dhcp_requesting_state,
                                dhcp_bound_state, dhcp_renewing_state,  dhcp_rebinding_state};

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The client as it stands in the state the input chose.
void set_up(uint8_t ctl) {
  kiwa_fuzz::fresh_udp_client_stack();
  dhcp_arpcheck = (ctl >> 3) & 1;
  dhcp_trace = (ctl >> 4) & 1;
  dhcp_sock = dhcp_open_socket(1);
  if (!dhcp_sock) abort();
  tcp_daemon_add(dhcp_daemon);
  dhcp_xid = XID;
  dhcp_msg_header();
  int state = ctl & 7;
  dhcp_state = states[state % 6];
  if (state >= 2) {
    dhcp_offered_ip = OWN;
    if (state >= 3 && state <= 5) my_ip_addr = OWN;
    dhcp_server = SERVER;
    dhcp_lease = 3600;
    dhcp_renewal = 1800;
    dhcp_rebind = 3150;
    dhcp_request_count = 1;
  }
  if (state == 6) {   // REQUESTING while the acknowledged address is probed
    dhcp_probing = 1;
    LAN_start_lookup(OWN);
  }
  if (state == 7) dhcp_got_offer = 1;   // SELECTING after the first offer
  if (dhcp_state == dhcp_bound_state || dhcp_state == dhcp_renewing_state ||
      dhcp_state == dhcp_rebinding_state)
    dhcp_set_timers();
  kiwa_test::wire_sent();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t ctl = data[0];
  set_up(ctl);
  dhcp_state_fn before = dhcp_state;
  // The most a UDP datagram carries in an Ethernet frame.
  std::vector<uint8_t> msg(data + 1, data + (size > 1473 ? 1473 : size));
  if ((ctl & 0x80) && msg.size() >= 34) {
    msg[0] = 2;
    put32(&msg[4], XID);
    std::memcpy(&msg[28], _eth_own_mac, 6);
  }
  kiwa_test::wire_deliver(kiwa_test::dhcp_reply_frame(server_mac, SERVER, broadcast, 0xFFFFFFFFu, msg));
  for (int i = 0; i < 3; ++i) {
    tcp_tick(nullptr);
    emu::clock_advance_ms(600);
  }

  if (dhcp_in_len > DHCP_MSG_SIZE) abort();
  if (nameserver_count > MAX_NAMESERVERS || gateway_count > GATEWAY_TABLE_SIZE) abort();
  if (!kiwa_fuzz::clean_text(host_name, sizeof host_name) || !kiwa_fuzz::clean_text(syslog_host, sizeof syslog_host) ||
      !kiwa_fuzz::clean_text(tftp_server_name, sizeof tftp_server_name))
    abort();
  if (domain_name && !kiwa_fuzz::clean_text(domain_name, HOST_NAME_MAX_LEN + 1)) abort();
  if (tftp_boot_file && !kiwa_fuzz::clean_text(tftp_boot_file, 256)) abort();
  bool known = false;
  for (dhcp_state_fn s : states) known |= s == dhcp_state;
  if (!known) abort();
  // An offer taken names an address a host may hold.
  if (before == dhcp_selecting_state && dhcp_state == dhcp_requesting_state &&
      (dhcp_offered_ip == 0 || (dhcp_offered_ip >> 28) >= 0xE || my_ip_addr != 0))
    abort();
  return 0;
}

// Replies of each kind a server sends, and ones that lie about their shape;
// the first byte is the entry's own (state and settings).
extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {
  using namespace kiwa_test;
  static const std::vector<bytes> seeds = [] {
    auto reply = [](uint8_t ctl, uint8_t type, const bytes& more, const bytes& file = {}, const bytes& sname = {}) {
      dhcp_fields f;
      f.xid = XID;
      f.yiaddr = OWN;
      f.chaddr = bytes(6, 0);   // the entry puts the client's address in
      f.file = file;
      f.sname = sname;
      f.options = cat({dhcp_type(type), dhcp_option_addr(54, SERVER), more});
      bytes m = dhcp_message(f);
      m.insert(m.begin(), ctl);
      return m;
    };
    const bytes lease = cat({dhcp_option_u32(51, 3600), dhcp_option_u32(58, 1800), dhcp_option_u32(59, 3150)});
    const bytes names = cat({dhcp_option_text(12, "pc7"), dhcp_option_text(15, "lan"),
                             dhcp_option_text(66, "tftp.lan"), dhcp_option_text(67, "boot.0")});
    const bytes lists = cat({dhcp_option(3, {10, 9, 0, 254, 10, 9, 0, 253}), dhcp_option(6, {10, 9, 0, 53}),
                             dhcp_option(7, {10, 9, 0, 9}), dhcp_option_addr(1, 0xFFFFFF00u)});
    const bytes end = {DHCP_END};
    return std::vector<bytes>{
        reply(0x81, DHCP_OFFER, cat({lease, names, lists, end})),
        reply(0x82, DHCP_ACK, cat({lease, end})),
        reply(0x8A, DHCP_ACK, cat({lease, end})),          // with the address check
        reply(0x82, DHCP_NAK, end),
        reply(0x84, DHCP_ACK, cat({lease, end})),
        reply(0x85, DHCP_NAK, end),
        reply(0x86, DHCP_NAK, end),
        reply(0x91, DHCP_OFFER, cat({dhcp_option(52, {3}), lease}), cat({dhcp_option_text(12, "from-file"), end}),
              cat({dhcp_option_text(15, "from-sname"), end})),
        reply(0x91, DHCP_OFFER, cat({dhcp_option(56, {'h', 'i', 7, 13, 10}), dhcp_option(47, {'s', 27}), end})),
        reply(0x81, DHCP_OFFER, cat({dhcp_option(51, {1, 2}), dhcp_option(3, {1, 2, 3}), bytes{12, 200, 'x'}})),
        reply(0x87, DHCP_OFFER, cat({lease, end})),
    };
  }();
  if (index >= seeds.size()) return 0;
  *data = seeds[index].data();
  return seeds[index].size();
}

// The host the transport tests run on: the wire link open, address
// 10.0.0.2/24, a fresh local-port table, and nothing sent yet.
#pragma once
#include <gtest/gtest.h>

#include "core/hostid.h"
#include "support/ip4_frames.h"
#include "support/link_wire.h"
#include "transport/ports.h"

namespace transport_test {

constexpr uint32_t OWN = kiwa_test::ip4(10, 0, 0, 2);

inline void open_wire_host() {
  ASSERT_EQ(kiwa_test::open_wire_link(), 0);
  kiwa::my_ip_addr = OWN;
  kiwa::my_netmask = kiwa_test::ip4(255, 255, 255, 0);
  kiwa::multihomes = 0;
  kiwa::rand_lport = 0;
  ASSERT_EQ(kiwa::init_localport(), 0xFFFF);
  kiwa_test::wire_sent();
}

}  // namespace transport_test

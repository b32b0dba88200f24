#include "core/hostid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kiwa {
namespace {

TEST(HostIdentity, StartsWithTheDefaults) {
  EXPECT_EQ(my_ip_addr, 0u);
  EXPECT_EQ(my_netmask, 0xFFFFFF00u);
  EXPECT_STREQ(host_name, "random-pc");
  ASSERT_NE(domain_name, nullptr);
  EXPECT_GT(std::strlen(domain_name), 0u);
}

TEST(HostIdentity, NetworkOrderSetterStoresHostOrder) {
  const uint8_t wire[4] = {10, 0, 0, 5};
  uint32_t net;
  std::memcpy(&net, wire, 4);
  set_my_ip_net(net);
  EXPECT_EQ(get_my_ip(), 0x0A000005u);
}

TEST(HostIdentity, ListAddSkipsZeroDuplicatesAndOverflow) {
  struct step {
    uint32_t value;
    uint16_t count_after;
  };
  const step steps[] = {
      {0x0A000001, 1}, {0, 1}, {0x0A000001, 1}, {0x0A000002, 2}, {0x0A000003, 3},
      {0x0A000004, 3},   // the list is full at 3
      {0x0A000002, 3},
  };
  uint32_t list[3] = {};
  uint16_t count = 0;
  for (const step& s : steps) {
    ip_list_add(&count, 3, list, s.value);
    EXPECT_EQ(count, s.count_after) << std::hex << s.value;
  }
  EXPECT_EQ(std::vector<uint32_t>(list, list + 3),
            (std::vector<uint32_t>{0x0A000001, 0x0A000002, 0x0A000003}));
}

}  // namespace
}  // namespace kiwa

// The interface's name as the control calls and the index lookups give it.
#include <gtest/gtest.h>

#include <cstring>

#include "bsd/ioctl.h"
#include "link/pcpkt.h"

namespace kiwa {
namespace {

TEST(IfaceName, EachLinkClassHasItsName) {
  const struct {
    uint16_t cls;
    const char* name;
  } rows[] = {
      {PDCLASS_ETHER, "eth0"}, {PDCLASS_TOKEN, "tr0"},   {PDCLASS_SLIP, "slp0"},
      {PDCLASS_ARCNET, "arch0"}, {PDCLASS_FDDI, "fddi0"}, {PDCLASS_PPP, "ppp0"},
      {PDCLASS_AX25, "??"},    {PDCLASS_TOKEN_ALT, "??"}, {0, "??"},
  };
  for (const auto& r : rows) {
    _pktdevclass = r.cls;
    ifreq ifr;
    std::memset(&ifr, 'x', sizeof ifr);  // a longer name left before
    _sock_iface_name(&ifr);
    EXPECT_STREQ(ifr.ifr_name, r.name) << "class " << r.cls;
    for (size_t i = std::strlen(r.name); i < sizeof ifr.ifr_name; ++i)
      EXPECT_EQ(ifr.ifr_name[i], 0) << "class " << r.cls << " byte " << i;
  }
}

}  // namespace
}  // namespace kiwa

/*
 * Checks the fixed table of daemons through its add and remove calls: both answer 1 on success and
 * 0 on failure, and a new entry takes the first free slot. The tests share that global table; the
 * first needs every slot free, the second slot 0.
 */
#include <gtest/gtest.h>

#include "transport/pctcp.h"

namespace kiwa {
namespace {

void daemon_a() {}
void daemon_b() {}

TEST(DaemonTable, TwentySlotsThenFull) {
  for (int i = 0; i < TCP_DAEMON_SLOTS; ++i) EXPECT_EQ(tcp_daemon_add(daemon_a), 1) << i;
  EXPECT_EQ(tcp_daemon_add(daemon_b), 0);
  EXPECT_EQ(tcp_daemon_remove(daemon_b), 0);
  // removing one occurrence frees exactly one slot, the first that held it
  EXPECT_EQ(tcp_daemon_remove(daemon_a), 1);
  EXPECT_EQ(tcp_daemons[0].fn, nullptr);
  EXPECT_EQ(tcp_daemons[1].fn, daemon_a);
  EXPECT_EQ(tcp_daemon_add(daemon_b), 1);
  EXPECT_EQ(tcp_daemons[0].fn, daemon_b);
  EXPECT_EQ(tcp_daemon_add(daemon_b), 0);
}

TEST(DaemonTable, AddMarksTheSlotNotRunning) {
  tcp_daemons[0].running = 1;
  ASSERT_EQ(tcp_daemon_add(daemon_a), 1);
  EXPECT_EQ(tcp_daemons[0].running, 0u);
  tcp_daemons[0].running = 1;
  ASSERT_EQ(tcp_daemon_remove(daemon_a), 1);
  EXPECT_EQ(tcp_daemons[0].running, 0u);
}

}  // namespace
}  // namespace kiwa

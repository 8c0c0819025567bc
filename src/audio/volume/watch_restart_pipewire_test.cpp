// A watch outlives a restart of pipewire-pulse. It restarts the session's server, so CTest runs
// it alone.

#include <gtest/gtest.h>

#include "tests/support/volume_watch.h"

namespace tavrin::audio::volume::watch {
namespace {

using device::DeviceKind;
using namespace std::chrono_literals;
using namespace testing_support;
using tavrin::testing::wait_until;

TEST(WatchAcrossRestart, DeliversChangesAgainAfterTheServerComesBack) {
  const auto session = tavrin::testing::PipewireSession::from_env();
  ASSERT_TRUE(session) << "run inside tests/support/pipewire-session";
  const std::string sink = tavrin::testing::unique_name("watch.restart");
  ASSERT_TRUE(session->create_node(sink));
  ASSERT_TRUE(pulse_knows(DeviceKind::Output, sink));
  ASSERT_TRUE(watch_device_volume(app(), DeviceKind::Output, sink));

  ASSERT_TRUE(change_until_seen(sink, 40));

  ASSERT_TRUE(session->restart_pulse());
  // Still the one watcher (its connection thread may not have taken its own name yet).
  EXPECT_TRUE(wait_until([] { return threads_named("pulse-subscribe") == 1; }, 10s));
  // The watcher reconnects after a back-off and delivers again.
  EXPECT_TRUE(change_until_seen(sink, 70));

  unwatch_device_volume(DeviceKind::Output, sink);
  EXPECT_TRUE(wait_until([] { return threads_named("pulse-subscribe") == 0; }, 10s));
}

}  // namespace
}  // namespace tavrin::audio::volume::watch

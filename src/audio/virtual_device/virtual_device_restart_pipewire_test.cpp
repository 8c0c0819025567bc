// The fragment brings the sinks back when the server starts again. It restarts the session's
// server, so CTest runs it alone.

#include <gtest/gtest.h>

#include "audio/pw_enum/pw_enum.h"
#include "audio/virtual_device/virtual_device.h"
#include "tests/support/pipewire_session.h"

namespace tavrin::audio::virtual_device::linux_os {
namespace {

using namespace std::chrono_literals;

bool listed(const std::string& node_name) {
  const auto sinks = pw_enum::nodes_by_class("Audio/Sink");
  if (!sinks) return false;
  return std::any_of(sinks->begin(), sinks->end(), [&](const pw_enum::PwNode& n) { return n.name == node_name; });
}

TEST(VirtualSinksAcrossRestart, ComeBackFromTheFragment) {
  const auto session = testing::PipewireSession::from_env();
  ASSERT_TRUE(session) << "run inside tests/support/pipewire-session";
  ASSERT_TRUE(apply_virtual_devices({{"vs.persist", "Persist", 3}}));
  ASSERT_TRUE(testing::wait_until([] { return listed("tavrin.vs.persist"); }, 5s));

  ASSERT_TRUE(session->restart());
  EXPECT_TRUE(testing::wait_until([] { return listed("tavrin.vs.persist"); }, 10s));

  uninstall();
  EXPECT_TRUE(testing::wait_until([] { return !listed("tavrin.vs.persist"); }, 5s));
}

}  // namespace
}  // namespace tavrin::audio::virtual_device::linux_os

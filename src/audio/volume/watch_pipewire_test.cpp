// Volume watching against the private session's pipewire-pulse; changes are made with pactl.

#include <gtest/gtest.h>

#include "tests/support/volume_watch.h"

// libpulse recycles its packet buffers between connections through lock-free lists built on
// atomics that ThreadSanitizer cannot see, as the library is not instrumented; what it reports
// inside the library is that, not a race of ours.
extern "C" const char* __tsan_default_suppressions() { return "race:libpulsecommon-*.so\nrace:libpulse.so*\n"; }

namespace tavrin::audio::volume::watch {
namespace {

using device::DeviceKind;
using namespace std::chrono_literals;
using namespace testing_support;
using tavrin::testing::wait_until;

float scalar_of(const nlohmann::json& payload) { return payload.at("scalar").get<float>(); }

// A watcher's connection thread carries the watcher's name until it has run far enough to take
// its own, which on a busy machine takes a while: the count is waited for, not read once.
bool watcher_threads_come_to(int n) {
  return wait_until([n] { return threads_named("pulse-subscribe") == n; }, 10s);
}

// One dispatcher thread. A lookup it makes may run a helper thread of the sound server's library
// for a moment, which takes its creator's name: a second dispatcher would stay.
bool one_dispatcher() {
  return wait_until([] { return threads_named("volume-watch") == 1; }, 10s);
}

std::optional<std::uint64_t> count_of(DeviceKind kind, const std::string& name) {
  const auto watches = WATCHES.lock();
  const auto it = watches->find({kind, name});
  if (it == watches->end()) return std::nullopt;
  return it->second.count;
}

class WatchOnServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto session = tavrin::testing::PipewireSession::from_env();
    ASSERT_TRUE(session) << "run inside tests/support/pipewire-session";
    for (const auto* sink : {&a_, &b_, &c_}) {
      ASSERT_TRUE(session->create_node(*sink));
      ASSERT_TRUE(pulse_knows(DeviceKind::Output, *sink));
    }
  }
  void TearDown() override {
    // Every test ends with no watch left, so the next one starts from a fresh watcher.
    EXPECT_TRUE(WATCHES.lock()->empty());
    EXPECT_TRUE(watcher_threads_come_to(0));
  }

  static inline const std::string a_ = tavrin::testing::unique_name("watch.a");
  static inline const std::string b_ = tavrin::testing::unique_name("watch.b");
  static inline const std::string c_ = tavrin::testing::unique_name("watch.c");
};

TEST_F(WatchOnServer, OneChangeEmitsOnceForTheChangedSinkOnly) {
  ASSERT_TRUE(pactl({"set-sink-volume", a_, "30%"}));
  ASSERT_TRUE(pactl({"set-sink-volume", b_, "80%"}));
  ASSERT_TRUE(watch_device_volume(app(), DeviceKind::Output, a_));
  ASSERT_TRUE(watch_device_volume(app(), DeviceKind::Output, b_));
  ASSERT_TRUE(watch_device_volume(app(), DeviceKind::Output, c_));

  // The first notification of each device emits its current value.
  ASSERT_TRUE(change_until_seen(c_, 50));
  ASSERT_TRUE(wait_until([&] { return events_for(a_).size() == 1 && events_for(b_).size() == 1; }, 10s));
  EXPECT_NEAR(scalar_of(events_for(a_)[0]), 0.3f, 1e-3f);
  EXPECT_NEAR(scalar_of(events_for(b_)[0]), 0.8f, 1e-3f);

  ASSERT_TRUE(pactl({"set-sink-volume", a_, "60%"}));
  ASSERT_TRUE(wait_until([&] { return events_for(a_).size() == 2; }, 10s));
  const auto change = events_for(a_)[1];
  EXPECT_EQ(change.at("kind"), "output");
  EXPECT_NEAR(scalar_of(change), 0.6f, 1e-3f);
  EXPECT_NEAR(change.at("db").get<float>(), -13.31f, 0.01f);

  // Every output watch is re-read in watch order for each event: once c's second change shows,
  // b has been re-read after a's change too.
  const auto c_before = events_for(c_).size();
  ASSERT_TRUE(pactl({"set-sink-volume", c_, "20%"}));
  ASSERT_TRUE(wait_until([&] { return events_for(c_).size() == c_before + 1; }, 10s));
  EXPECT_NEAR(scalar_of(events_for(c_).back()), 0.2f, 1e-3f);
  EXPECT_EQ(events_for(a_).size(), 2u);
  EXPECT_EQ(events_for(b_).size(), 1u);

  // Muting emits 0 and -120; unmuting the volume again.
  ASSERT_TRUE(pactl({"set-sink-mute", b_, "1"}));
  ASSERT_TRUE(wait_until([&] { return events_for(b_).size() == 2; }, 10s));
  EXPECT_EQ(events_for(b_)[1], nlohmann::json::parse(R"({"kind":"output","name":")" + b_ +
                                                       R"(","scalar":0.0,"db":-120.0})"));
  ASSERT_TRUE(pactl({"set-sink-mute", b_, "0"}));
  ASSERT_TRUE(wait_until([&] { return events_for(b_).size() == 3; }, 10s));
  EXPECT_NEAR(scalar_of(events_for(b_)[2]), 0.8f, 1e-3f);

  for (const auto* sink : {&a_, &b_, &c_}) unwatch_device_volume(DeviceKind::Output, *sink);
}

TEST_F(WatchOnServer, CountsRequestsAndStopsTheWatcherAfterTheLast) {
  ASSERT_TRUE(watch_device_volume(app(), DeviceKind::Output, a_));
  ASSERT_TRUE(watch_device_volume(app(), DeviceKind::Output, a_));
  EXPECT_EQ(count_of(DeviceKind::Output, a_), 2u);
  EXPECT_TRUE(watcher_threads_come_to(1));
  // A second device shares the one watcher thread.
  ASSERT_TRUE(watch_device_volume(app(), DeviceKind::Output, b_));
  EXPECT_TRUE(watcher_threads_come_to(1));
  EXPECT_TRUE(one_dispatcher());

  unwatch_device_volume(DeviceKind::Output, a_);
  EXPECT_EQ(count_of(DeviceKind::Output, a_), 1u);
  unwatch_device_volume(DeviceKind::Input, a_);  // never watched: nothing changes
  unwatch_device_volume(DeviceKind::Output, tavrin::testing::unique_name("watch.never"));
  EXPECT_EQ(count_of(DeviceKind::Output, a_), 1u);

  unwatch_device_volume(DeviceKind::Output, a_);
  EXPECT_EQ(count_of(DeviceKind::Output, a_), std::nullopt);
  EXPECT_TRUE(watcher_threads_come_to(1));

  unwatch_device_volume(DeviceKind::Output, b_);
  EXPECT_TRUE(WATCHES.lock()->empty());
  EXPECT_FALSE(linux_os::WATCHERS.lock()->stop_flag);
  // The watcher notices at its next 50 ms step, then tears its connection down.
  EXPECT_TRUE(watcher_threads_come_to(0));
  // The dispatcher stays for the rest of the process.
  EXPECT_TRUE(one_dispatcher());

  // A new watch starts a fresh watcher, which delivers.
  ASSERT_TRUE(watch_device_volume(app(), DeviceKind::Output, c_));
  EXPECT_TRUE(watcher_threads_come_to(1));
  EXPECT_TRUE(change_until_seen(c_, 35));
  unwatch_device_volume(DeviceKind::Output, c_);
}

TEST_F(WatchOnServer, UnknownDeviceFailsAndInputAndOutputOfOneNameAreApart) {
  const std::string unknown = tavrin::testing::unique_name("watch.nosuch");
  const auto failed = watch_device_volume(app(), DeviceKind::Input, unknown);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "audio device error: device \"" + unknown + "\" reports no Input volume changes");
  EXPECT_EQ(count_of(DeviceKind::Input, unknown), std::nullopt);

  // pipewire-pulse answers for a sink's name as a source too (its monitor).
  ASSERT_TRUE(watch_device_volume(app(), DeviceKind::Input, a_));
  ASSERT_TRUE(watch_device_volume(app(), DeviceKind::Output, a_));
  EXPECT_EQ(count_of(DeviceKind::Input, a_), 1u);
  EXPECT_EQ(count_of(DeviceKind::Output, a_), 1u);
  unwatch_device_volume(DeviceKind::Output, a_);
  EXPECT_EQ(count_of(DeviceKind::Input, a_), 1u);
  unwatch_device_volume(DeviceKind::Input, a_);
}

}  // namespace
}  // namespace tavrin::audio::volume::watch

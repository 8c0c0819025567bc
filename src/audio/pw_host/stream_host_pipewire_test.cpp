// The stream host against a PipeWire session of the test's own (its server is killed): every
// stream of the process shares one connection and its two threads, the last stream to go takes
// them with it, and a lost server is never used again: the next stream connects afresh.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "audio/capture/capture.h"
#include "audio/playback/playback.h"
#include "audio/pw_host/stream_host.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/thread_names.h"
#include "tests/support/wait.h"

namespace tavrin::audio::pw_host {
namespace {

using namespace std::chrono_literals;
using capture::linux_os::Capture;
using playback::Playback;

std::size_t thread_count() { return pipeline::output::testing::thread_names().size(); }

class HostOnOwnServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    own_ = new testing::OwnPipewireSession();
    ASSERT_TRUE(own_->ready());
    for (const auto& [name, value] : own_->environment()) ::setenv(name.c_str(), value.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete own_;
    own_ = nullptr;
  }

  static Capture counting_capture(const std::string& sink, std::atomic<std::size_t>& blocks,
                                  std::shared_ptr<std::atomic<bool>> failed = nullptr) {
    auto capture =
        Capture::start_sink_monitor(sink, [&blocks](std::span<const float>) { blocks.fetch_add(1); },
                                    {{"tavrin-capture.host-test", "Tavrin host test"}, {nullptr, std::move(failed)}});
    EXPECT_TRUE(capture);
    return std::move(*capture);
  }

  static inline testing::OwnPipewireSession* own_ = nullptr;
};

TEST_F(HostOnOwnServer, AllStreamsShareOneConnectionAndTheLastTakesItsThreads) {
  const std::string sink = testing::unique_name("shared");
  ASSERT_TRUE(own_->session().create_node(sink));
  const std::size_t before = thread_count();
  std::atomic<std::size_t> first_blocks{0}, second_blocks{0}, fills{0};
  {
    std::optional<Capture> first(counting_capture(sink, first_blocks));
    const std::size_t with_one = thread_count();
    std::optional<Capture> second(counting_capture(sink, second_blocks));
    auto playback = Playback::start(sink, [&fills](std::span<float> out) {
      fills.fetch_add(1);
      return out.size();
    });
    ASSERT_TRUE(playback);
    ASSERT_TRUE(testing::wait_until([&] { return first_blocks >= 10 && second_blocks >= 10 && fills >= 10; }, 15s));
    EXPECT_EQ(thread_count(), with_one) << "more streams, more threads";
    EXPECT_LE(with_one, before + 2) << "the main loop and the data loop, no more";
    // One stream going leaves the others running.
    first.reset();
    const std::size_t now = second_blocks.load();
    EXPECT_TRUE(testing::wait_until([&] { return second_blocks.load() >= now + 10; }, 15s));
  }
  EXPECT_TRUE(testing::wait_until([&] { return thread_count() == before; }, 5s)) << thread_count() << " threads";
}

TEST_F(HostOnOwnServer, AfterTheServerIsLostANewStreamConnectsAfresh) {
  const std::string sink = testing::unique_name("lost");
  ASSERT_TRUE(own_->session().create_node(sink));
  std::atomic<std::size_t> blocks{0};
  auto failed = std::make_shared<std::atomic<bool>>(false);
  Capture old = counting_capture(sink, blocks, failed);
  ASSERT_TRUE(testing::wait_until([&] { return blocks.load() >= 5; }, 15s));
  auto lost_host = StreamHost::acquire();
  ASSERT_TRUE(lost_host);

  ASSERT_TRUE(own_->session().kill_server());
  ASSERT_TRUE(testing::wait_until([&] { return failed->load(); }, 15s));
  EXPECT_TRUE((*lost_host)->lost());
  ASSERT_TRUE(own_->session().restart());
  const std::string again = testing::unique_name("again");
  ASSERT_TRUE(own_->session().create_node(again));

  // The old handle still holds the lost host; a new stream is not put on it.
  std::atomic<std::size_t> fresh_blocks{0};
  Capture fresh = counting_capture(again, fresh_blocks);
  auto fresh_host = StreamHost::acquire();
  ASSERT_TRUE(fresh_host);
  EXPECT_NE(fresh_host->get(), lost_host->get());
  EXPECT_TRUE(testing::wait_until([&] { return fresh_blocks.load() >= 5; }, 15s));
}

}  // namespace
}  // namespace tavrin::audio::pw_host

// A speaker's fill target follows the device period. The period is forced server-wide, so this
// test runs its own PipeWire session rather than the one the other tests share.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "audio/pipeline/devices/speaker_stream.h"
#include "audio/pipeline/output/live_speaker_streams.h"
#include "tests/support/child_process.h"
#include "tests/support/pipewire_session.h"

namespace tavrin::audio::pipeline::output::linux_os {
namespace {

using namespace std::chrono_literals;

// One session serves the whole suite. The variables its script writes are set in this process, so
// the stream under test and the child commands started later share them.
class OwnSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* source = std::getenv("TAVRIN_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    script_ = std::string(source) + "/tests/support/pipewire-session";
    state_ = testing::temp_path("session");
    ASSERT_EQ(testing::run_to_end({"bash", script_, "start", state_}, 30s), 0);
    std::ifstream env(state_ + "/env");
    // Lines of the form: export NAME='VALUE'
    for (std::string line; std::getline(env, line);) {
      constexpr std::string_view prefix = "export ";
      if (!line.starts_with(prefix)) continue;
      const auto eq = line.find('=');
      // The shortest accepted tail is ='', three characters, which keeps the length below from
      // wrapping. For export A='xy', eq is 8 and the size 13, so the name is the 1 character at 7
      // and the value the 2 at 10.
      if (eq == std::string::npos || line.size() < eq + 3) continue;
      const std::string name = line.substr(prefix.size(), eq - prefix.size());
      const std::string value = line.substr(eq + 2, line.size() - eq - 3);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  static void TearDownTestSuite() {
    // The path is still empty when setup failed before choosing one, and then there is nothing to
    // stop.
    if (!state_.empty()) (void)testing::run_to_end({"bash", script_, "stop", state_}, 30s);
  }

  static bool force_quantum(int frames) {
    return testing::run_to_end({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(frames)},
                               10s) == 0;
  }

  static inline std::string script_;
  static inline std::string state_;
};

TEST_F(OwnSession, FillTargetFollowsTheForcedQuantum) {
  const std::string sink = testing::unique_name("quantum");
  ASSERT_EQ(testing::run_to_end({"bash", script_, "sink", state_, sink}, 30s), 0);
  struct Case {
    int quantum;
    std::int64_t target;
  };
  // The target is no fixed multiple of the period: 3072 is six periods of 512, but 6144 is one and
  // a half of 4096.
  for (const Case& c : {Case{512, 3072}, Case{4096, 6144}}) {
    ASSERT_TRUE(force_quantum(c.quantum));
    const std::uint64_t live_before = LIVE_SPEAKER_STREAMS.load();
    {
      // Declared in this inner scope so that the speaker is gone before the live count is compared
      // again.
      dag::OutputGraph silence;
      silence.channels = 2;
      auto speaker = start_speaker_stream({sink, 2, 48000}, std::move(silence),
                                          effects::level_meter::MeterHandle("spk"));
      ASSERT_TRUE(speaker) << speaker.error().display();
      EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_before + 1);
      const SpeakerIo io = speaker->io;
      // The target holds for calls of the forced size once the server has switched over.
      EXPECT_TRUE(testing::wait_until(
          [&] {
            // Requiring 20 calls first also keeps the division from meeting zero. The quotient is
            // the mean request in interleaved samples, at most 1024 for 512 stereo frames; larger
            // early calls raise it until enough calls of the forced size follow.
            return io.callbacks->load() >= 20 && io.target_frames->load() == c.target &&
                   io.requested_samples->load() / io.callbacks->load() <= static_cast<std::uint64_t>(2 * c.quantum);
          },
          20s))
          << c.quantum << ": target " << io.target_frames->load() << " after " << io.callbacks->load() << " calls";
    }
    EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_before);
  }
  // Zero lifts the forced period again.
  EXPECT_TRUE(force_quantum(0));
}

}  // namespace
}  // namespace tavrin::audio::pipeline::output::linux_os

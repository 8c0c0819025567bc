/*
 * Runs the real audio thread through its life: start, one answered request, and exit after the
 * sender is dropped. Thread names show that it exists, and captured log lines show that it started
 * and stopped.
 */
#include "state/app_state.h"

#include "commands/audio_request.h"
#include "logs/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tavrin::state {
namespace {

using namespace std::chrono_literals;
using audio::engine::Command;

// Counts by reading each thread's comm file. A thread that exits during the scan makes the read
// fail and is skipped.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST(AppState, SpawnsTheAudioThreadThatEndsWithTheLastSender) {
  logs::Capture capture;
  const int before = threads_named("audio");
  {
    auto state = AppState::spawn();
    ASSERT_TRUE(state);
    // The answer proves that the thread has already named itself, because it does so before
    // serving commands. Counting earlier could miss it.
    auto answer = commands::audio_request<bool>(
        state->engine_tx, [](runtime::OneshotSender<bool> r) { return Command{Command::IsRunning{std::move(r)}}; });
    EXPECT_EQ(answer, false);
    EXPECT_EQ(threads_named("audio"), before + 1);
  }
  // Not joined by anyone: it ends on its own once the state's sender is gone.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!capture.has("audio thread stopped") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(capture.has("audio thread started"));
  EXPECT_TRUE(capture.has("audio thread stopped"));
}

}  // namespace
}  // namespace tavrin::state

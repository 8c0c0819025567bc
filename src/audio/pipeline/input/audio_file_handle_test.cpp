/*
 * Runs real readers on generated one-second tones and judges them by the events they emit. Events
 * collects the payloads under a mutex, and the tests block in wait until one matches. The first
 * test steers a paused reader, lets it play and then releases it through moves; the second starts
 * one without a pause flag.
 */
#include "audio/pipeline/input/audio_file_handle.h"

#include "runtime/thread_name.h"
#include "tests/support/test_media.h"
#include "tests/support/thread_names.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

namespace tavrin::audio::pipeline::input {
namespace {

using namespace std::chrono_literals;
using file_reader::testing::TempDir;
using nlohmann::json;

class Events final : public file_reader::EventEmitter {
 public:
  // Stores a copy and wakes the waiting test, since events can come from another thread.
  bool emit(std::string_view, const json& payload) noexcept override {
    std::lock_guard lock(mutex_);
    payloads_.push_back(payload);
    cv_.notify_all();
    return true;
  }
  bool wait(const std::function<bool(const json&)>& pred) {
    std::unique_lock lock(mutex_);
    // Searches every payload so far, so an event that came before the call still counts. Gives up
    // with false after 20 s.
    return cv_.wait_for(lock, 20s, [&] {
      return std::any_of(payloads_.begin(), payloads_.end(), pred);
    });
  }
  json last() const {
    std::lock_guard lock(mutex_);
    // With no events this is a null JSON, on which ["stopped"] gives null, so the comparison fails
    // without throwing.
    return payloads_.empty() ? json() : payloads_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> payloads_;
};

TEST(AudioFileHandleTest, SeeksPausesAndStopsItsReader) {
  TempDir dir;
  const std::string path = dir.file("tone.wav");
  ASSERT_TRUE(file_reader::testing::ffmpeg_make(path, "sine=sample_rate=48000:duration=1", {}));
  auto events = std::make_shared<Events>();
  // Starting paused holds the position still, so the exact frames 1000 and 0 can be expected after
  // the seeks.
  auto pause = std::make_shared<std::atomic<bool>>(true);
  auto [tx, rx] = input_bridge::broadcast_channel();
  auto handle = start_audio_file("file1", path, std::move(rx), pause, events);
  ASSERT_TRUE(handle.has_value()) << handle.error().display();

  handle->seek(1000);
  EXPECT_TRUE(events->wait([](const json& e) { return e["paused"] == true && e["frames"] == 1000; }));
  // Linux keeps at most 15 characters of a thread name, fewer than this one has, so the full
  // string would not be found.
  const std::string thread_name = runtime::os_thread_name("audio-file:" + path);
  const auto names = output::testing::thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), thread_name), names.end()) << thread_name;
  handle->seek(-5);  // a negative frame means the start
  EXPECT_TRUE(events->wait([](const json& e) { return e["paused"] == true && e["frames"] == 0; }));
  handle->set_loop(true);
  EXPECT_TRUE(handle->loop_flag()->load());

  pause->store(false);
  EXPECT_TRUE(events->wait([](const json& e) { return e["paused"] == false && e["frames"] > 0; }));

  // Moving keeps the one reader; releasing the handle stops it and waits for it.
  AudioFileHandle moved = std::move(*handle);
  { [[maybe_unused]] AudioFileHandle gone = std::move(moved); }
  // No wait is needed: the release joined the thread, so its last event is already stored.
  EXPECT_EQ(events->last()["stopped"], true);
}

TEST(AudioFileHandleTest, WithoutAPauseFlagTheReaderPlaysAtOnce) {
  TempDir dir;
  const std::string path = dir.file("tone.flac");
  ASSERT_TRUE(file_reader::testing::ffmpeg_make(path, "sine=sample_rate=44100:duration=1", {}));
  auto events = std::make_shared<Events>();
  auto [tx, rx] = input_bridge::broadcast_channel();
  auto handle = start_audio_file("file2", path, std::move(rx), nullptr, events);
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(events->wait([](const json& e) { return e["paused"] == false && e["frames"] > 0; }));
}

}  // namespace
}  // namespace tavrin::audio::pipeline::input

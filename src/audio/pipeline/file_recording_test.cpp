// A recording of nothing but a file holds every frame of it, however late its reader comes: a
// file → gain → recording run whose reader the machine holds back is compared sample by sample
// with one whose reader nothing holds back.

#include <gtest/gtest.h>
#include <sched.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/graph/graph_spec.h"
#include "audio/pipeline/active_pipeline.h"
#include "tests/support/capturing_app_handle.h"
#include "tests/support/test_media.h"

namespace tavrin::audio::pipeline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t NOISE_RATE = 48000;
constexpr std::size_t NOISE_FRAMES = 3 * NOISE_RATE;

// A reader's clock with real time and real sleeps, of which one, the first after a second of
// the run, lasts `stall` longer: what a loaded machine does to an ordinary thread, or a slow
// disk to one that reads.
class StallingReaderClock final : public file_reader::ReaderClock {
 public:
  explicit StallingReaderClock(std::chrono::milliseconds stall) : stall_(stall) {}

  Clock::time_point now() noexcept override { return Clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) noexcept override {
    std::this_thread::sleep_for(duration + held());
  }
  void sleep_unless_stopped(std::chrono::nanoseconds duration, clock::StopSignal& stop) noexcept override {
    (void)stop.wait_for(duration + held());
  }
  bool stalled() const noexcept { return stalled_.load(); }

 private:
  std::chrono::nanoseconds held() noexcept {
    if (stall_ == 0ms || stalled_.load() || Clock::now() - start_ < 1s) return 0ns;
    stalled_.store(true);
    return stall_;
  }

  const std::chrono::milliseconds stall_;
  const Clock::time_point start_ = Clock::now();
  std::atomic<bool> stalled_{false};
};

// Stereo noise of no period and no zero sample: a block lost, repeated or moved shows.
std::vector<float> periodless_noise(std::size_t frames) {
  std::vector<float> samples(2 * frames);
  std::uint32_t state = 12345;
  for (float& s : samples) {
    state = state * 1664525u + 1013904223u;
    const float v = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
    s = v >= 0.0f ? v + 0.01f : v - 0.01f;
  }
  return samples;
}

std::vector<float> read_interleaved(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(file, all.data(), info.frames);
  sf_close(file);
  return all;
}

bool wait_for_condition(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

graph::GraphSpec file_gain_recording_graph(const std::string& input, const std::string& output) {
  json::Value nodes = json::Value::array();
  nodes.push_back({{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", input}}}});
  nodes.push_back({{"id", "g"}, {"kind", "gain"}, {"data", {{"gainDb", -6.0}}}});
  nodes.push_back({{"id", "rec"}, {"kind", "fileRecording"}, {"data", {{"filePath", output}}}});
  json::Value edges = json::Value::array();
  edges.push_back({{"id", "f>g"}, {"source", "f"}, {"target", "g"}});
  edges.push_back({{"id", "g>rec"}, {"source", "g"}, {"target", "rec"}});
  auto read = graph::read_graph({{"nodes", nodes}, {"edges", edges}});
  EXPECT_TRUE(read.has_value()) << read.error();
  return *read;
}

struct FileRun {
  std::vector<float> samples;       // the recording, interleaved stereo
  std::uint64_t padded_frames = 0;  // the most "paddedFrames" any progress event told
  std::string error;                // the recorder's last "error", if any
};

// Records the file through the gain while its reader stalls once for `stall` (0: never), until
// the recording holds half a second past the file's end.
FileRun record_through_gain(const std::string& input, const std::string& output, std::chrono::milliseconds stall) {
  auto app = std::make_shared<commands::CapturingAppHandle>();
  auto reader_clock = std::make_shared<StallingReaderClock>(stall);
  FileRun run;
  auto frames = [&] {
    std::uint64_t latest = 0;
    for (const auto& e : app->events()) {
      if (e.name != "audio://recorder_progress" || e.payload.value("nodeId", "") != "rec") continue;
      latest = e.payload.value("frames", std::uint64_t{0});
      run.padded_frames = std::max(run.padded_frames, e.payload.value("paddedFrames", std::uint64_t{0}));
      run.error = e.payload.value("error", "");
    }
    return latest;
  };
  {
    ActivePipeline p;
    p.set_reader_clock(reader_clock);
    const auto applied = p.reconcile_spec(file_gain_recording_graph(input, output), app);
    EXPECT_TRUE(applied.has_value()) << (applied ? "" : applied.error().display());
    EXPECT_TRUE(wait_for_condition([&] { return frames() >= NOISE_FRAMES + NOISE_RATE / 2; }))
        << frames() << " frames recorded";
    EXPECT_EQ(reader_clock->stalled(), stall > 0ms);
  }
  (void)frames();
  run.samples = read_interleaved(output);
  return run;
}

std::vector<float> noise_file(const std::string& path) {
  std::vector<float> file = periodless_noise(NOISE_FRAMES);
  file_reader::testing::write_f32_wav(path, NOISE_RATE, 2, file);
  return file;
}

// The recording starts with the file's first frame and, at the file's end, takes its last short
// block as it stands: no wait for more, and no silence told as audio that came late.
TEST(FileRecording, ARecordingOfAFileHoldsItFromItsFirstFrameToItsEndWithNothingPadded) {
  file_reader::testing::TempDir dir;
  const std::vector<float> file = noise_file(dir.file("noise.wav"));
  const FileRun run = record_through_gain(dir.file("noise.wav"), dir.file("rec.wav"), 0ms);
  EXPECT_EQ(run.padded_frames, 0u);
  ASSERT_GE(run.samples.size(), file.size());
  for (std::size_t i = 0; i < file.size(); ++i) {
    ASSERT_NEAR(run.samples[i], file[i] * 0.501187f, 1e-6f) << "sample " << i;
  }
}

TEST(FileRecording, EveryFrameOfTheFileIsRecordedWhenItsReaderComesLate) {
  file_reader::testing::TempDir dir;
  const std::vector<float> file = noise_file(dir.file("noise.wav"));
  const FileRun reference = record_through_gain(dir.file("noise.wav"), dir.file("reference.wav"), 0ms);
  ASSERT_GE(reference.samples.size(), file.size());
  // Held back for a second and a half: far beyond its 120 ms lead.
  const FileRun late = record_through_gain(dir.file("noise.wav"), dir.file("late.wav"), 1500ms);
  EXPECT_EQ(late.padded_frames, 0u);
  EXPECT_EQ(late.error, "");
  ASSERT_GE(late.samples.size(), file.size());
  std::size_t differing = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (late.samples[i] == reference.samples[i]) continue;
    if (differing++ == 0) first = i;
  }
  EXPECT_EQ(differing, 0u) << "from frame " << first / 2;
}

// The scheduling policy and priority of this process's first thread named `prefix`…; none when
// no thread is.
std::optional<std::pair<int, int>> scheduling_of_thread(const std::string& prefix) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (!name.starts_with(prefix)) continue;
    const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    sched_param param{};
    if (sched_getparam(tid, &param) != 0) return std::nullopt;
    return std::pair(sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK, param.sched_priority);
  }
  return std::nullopt;
}

// The reader runs above the ordinary threads of a busy machine where the system lets the
// process, and as an ordinary thread where it does not.
TEST(FileRecording, TheReaderThreadRunsAtALowRealTimePriorityWhereTheSystemAllows) {
  bool allowed = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = 10;
    allowed = sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
  }).join();

  file_reader::testing::TempDir dir;
  const std::string input = dir.file("noise.wav");
  (void)noise_file(input);
  auto app = std::make_shared<commands::CapturingAppHandle>();
  ActivePipeline p;
  ASSERT_TRUE(p.reconcile_spec(file_gain_recording_graph(input, dir.file("rec.wav")), app).has_value());
  // Its first report comes after it has opened the file, long after it set its priority.
  ASSERT_TRUE(wait_for_condition([&] {
    const auto events = app->events();
    return std::ranges::any_of(events, [](const auto& e) { return e.name == "audio://audio_file_progress"; });
  }));
  const std::optional<std::pair<int, int>> reader = scheduling_of_thread("audio-file:");
  ASSERT_TRUE(reader.has_value());
  if (allowed) {
    EXPECT_EQ(*reader, std::pair(SCHED_FIFO, 10));
  } else {
    EXPECT_EQ(reader->first, SCHED_OTHER);
  }
}

}  // namespace
}  // namespace tavrin::audio::pipeline

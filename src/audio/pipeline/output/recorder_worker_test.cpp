#include "audio/pipeline/output/recorder_worker.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <nlohmann/json.hpp>

#include "logs/capture.h"
#include "tests/support/capturing_app_handle.h"
#include "tests/support/fake_time.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_test_graph.h"

namespace tavrin::audio::pipeline::output {
namespace {

namespace fs = std::filesystem;
using clock::Instant;
using clock::testing::FakeTime;
using commands::CapturingAppHandle;
using graph::RecordingFormat;
using nlohmann::json;
using worker::testing::FRAMES;
using worker::testing::Stream;
using worker::testing::test_sample;
using worker::testing::TestGraph;

using std::chrono::milliseconds;

// Whether `thread` ends without being asked to within 20 s.
bool ends_on_its_own(const lib::OwnedThread& thread) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!thread.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  return thread.finished();
}

const RecordingFormat WAV_F32{RecordingFormat::Wav{graph::WavBitDepth::F32}};
const RecordingFormat AIFF_I24{RecordingFormat::Aiff{graph::AiffBitDepth::I24}};

std::vector<std::uint8_t> le(std::uint32_t v, int n) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}
std::vector<std::uint8_t> be(std::uint32_t v, int n) {
  std::vector<std::uint8_t> out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}
std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The two headers as the file layouts give them, for a finished recording of `frames` frames.
std::vector<std::uint8_t> wav_f32_header(std::uint32_t rate, std::uint16_t ch, std::uint32_t frames) {
  const std::uint32_t data = frames * ch * 4;
  return cat({text("RIFF"), le(50 + data, 4), text("WAVEfmt "), le(18, 4), le(3, 2), le(ch, 2), le(rate, 4),
              le(rate * ch * 4, 4), le(ch * 4u, 2), le(32, 2), le(0, 2), text("fact"), le(4, 4), le(frames, 4),
              text("data"), le(data, 4)});
}
std::vector<std::uint8_t> aiff_i24_header_48k(std::uint16_t ch, std::uint32_t frames) {
  const std::uint32_t data = frames * ch * 3;
  return cat({text("FORM"),
              be(46 + data, 4),
              text("AIFF"),
              text("COMM"),
              be(18, 4),
              be(ch, 2),
              be(frames, 4),
              be(24, 2),
              {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0},
              text("SSND"),
              be(8 + data, 4),
              be(0, 4),
              be(0, 4)});
}

struct Decoded {
  std::vector<float> samples;  // WAV f32: as written
  std::vector<int> integers;   // integer depths: the stored integers
  int channels = 0;
  sf_count_t frames = 0;
};

Decoded decode(const std::string& path, bool integer) {
  Decoded out;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  if (!file) return out;
  out.channels = info.channels;
  out.frames = info.frames;
  const auto n = static_cast<std::size_t>(info.frames * info.channels);
  if (integer) {
    out.integers.resize(n);
    sf_readf_int(file, out.integers.data(), info.frames);
    for (int& v : out.integers) v /= 256;  // libsndfile left-aligns 24-bit samples in an int
  } else {
    out.samples.resize(n);
    sf_readf_float(file, out.samples.data(), info.frames);
  }
  sf_close(file);
  return out;
}

std::vector<std::uint8_t> head(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  bytes.resize(std::min(n, bytes.size()));
  return bytes;
}

const RtSettings NO_REALTIME_KIT{"unix:path=/nonexistent/tavrin-rt-bus", milliseconds(200)};

class RecorderWorker : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.file(name); }

  WorkerHandle<TestGraph> start(const std::string& file, const RecordingFormat& format, TestGraph graph) {
    auto started = start_recorder_worker("rec1", file, 48000, format, 2, std::move(graph), app_,
                                         WorkerOptions{&time_, NO_REALTIME_KIT});
    EXPECT_TRUE(started.has_value());
    return std::move(*started);
  }
  // Runs the held worker on to `at` (fake time) and holds it there.
  void run_to(milliseconds at) {
    time_.release(t0_ + at);
    time_.wait_held();
  }
  void stop(WorkerHandle<TestGraph>& handle) {
    handle.thread.request_stop();
    time_.release();
    handle.thread.join();
  }
  std::vector<CapturingAppHandle::Event> events() const { return app_->events(); }

  tavrin::testing::TempDir dir_;
  FakeTime time_;
  Instant t0_ = time_.now();
  std::shared_ptr<CapturingAppHandle> app_ = std::make_shared<CapturingAppHandle>();
};

json progress(std::uint64_t frames) { return {{"nodeId", "rec1"}, {"frames", frames}, {"sampleRate", 48000}}; }
json stopped(std::uint64_t frames) {
  json p = progress(frames);
  p["stopped"] = true;
  return p;
}

// Blocks k = 1, 2, ... are processed at 50 ms + (k - 1) × 21.333 ms: in the first second 45 of
// them, with progress after blocks 11, 23 and 35.
TEST_F(RecorderWorker, WritesWhatTheGraphMadeAndReportsProgressEvery250Milliseconds) {
  struct Case {
    const char* file;
    RecordingFormat format;
    std::vector<std::uint8_t> header;
  };
  const std::uint32_t frames = 45 * FRAMES;
  const Case cases[] = {
      {"take.wav", WAV_F32, wav_f32_header(48000, 2, frames)},
      {"take.aiff", AIFF_I24, aiff_i24_header_48k(2, frames)},
  };
  for (const Case& c : cases) {
    app_ = std::make_shared<CapturingAppHandle>();
    t0_ = time_.now();
    time_.hold_at(t0_ + milliseconds(1000));
    Stream stream;
    auto handle = start(path(c.file), c.format, TestGraph(stream, 7, 2));
    time_.wait_held();
    stop(handle);

    const std::vector<CapturingAppHandle::Event> expected = {
        {"audio://recorder_progress", progress(11 * FRAMES)},
        {"audio://recorder_progress", progress(23 * FRAMES)},
        {"audio://recorder_progress", progress(35 * FRAMES)},
        {"audio://recorder_progress", stopped(frames)},
    };
    EXPECT_EQ(events(), expected) << c.file;
    EXPECT_EQ(head(path(c.file), c.header.size()), c.header) << c.file;

    const bool integer = std::holds_alternative<RecordingFormat::Aiff>(c.format.variant);
    const Decoded decoded = decode(path(c.file), integer);
    ASSERT_EQ(decoded.frames, frames) << c.file;
    ASSERT_EQ(decoded.channels, 2) << c.file;
    std::size_t mismatches = 0;
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t ch = 0; ch < 2; ++ch) {
        const float made = test_sample(f, ch, 7);
        if (integer) {
          // Triangular dither moves a sample by less than one step either way before rounding,
          // in single precision (a quarter step at these levels).
          const double step = std::abs(decoded.integers[2 * f + ch] - static_cast<double>(made) * 8388607.0);
          mismatches += step > 2.0 ? 1u : 0u;
        } else {
          mismatches += decoded.samples[2 * f + ch] != made ? 1u : 0u;
        }
      }
    EXPECT_EQ(mismatches, 0u) << c.file;
  }
}

// A thread that wakes late (200 ms, as a loaded machine may make it) makes the time up at once:
// after a second the recording holds the 45 blocks of an undisturbed second, not 36.
TEST_F(RecorderWorker, ALateWakeIsMadeUpSoTheLengthFollowsTheClock) {
  bool stalled = false;  // touched by the worker thread only
  time_.on_sleep([&](clock::Nanos) {
    if (!stalled && time_.now() >= t0_ + milliseconds(300)) {
      stalled = true;
      time_.advance(milliseconds(200));
    }
  });
  time_.hold_at(t0_ + milliseconds(1000));
  Stream stream;
  auto handle = start(path("late.wav"), WAV_F32, TestGraph(stream, 7, 2));
  time_.wait_held();
  stop(handle);
  time_.on_sleep({});
  EXPECT_TRUE(stalled);
  EXPECT_EQ(events().back(), (CapturingAppHandle::Event{"audio://recorder_progress", stopped(45 * FRAMES)}));
  EXPECT_EQ(decode(path("late.wav"), false).frames, 45 * FRAMES);
}

// A recording of nothing but files is bound to no device's time: a thread held for longer than the
// catch-up (a plugin's process call waited for up to its bound of a second, on a loaded machine)
// still makes the time up from what its reader holds, and after two seconds the recording holds
// the 92 blocks of an undisturbed run and the file's audio in order.
TEST_F(RecorderWorker, ARecordingOfAFileHeldPastItsCatchUpStillMakesTheTimeUp) {
  for (const milliseconds held : {milliseconds(200), milliseconds(1100)}) {
    SCOPED_TRACE(held.count());
    FakeTime time;
    const Instant t0 = time.now();
    bool stalled = false;  // touched by the worker thread only
    time.on_sleep([&](clock::Nanos) {
      if (!stalled && time.now() >= t0 + milliseconds(300)) {
        stalled = true;
        time.advance(held);
      }
    });
    auto [source_tx, source_rx] = streams::sample_ring(100 * FRAMES);
    std::vector<float> sound(100 * FRAMES);
    for (std::size_t i = 0; i < sound.size(); ++i) sound[i] = 0.001f + static_cast<float>(i % 1000) / 1000.0f;
    ASSERT_EQ(source_tx.push(sound), sound.size());
    time.hold_at(t0 + milliseconds(2000));
    Stream stream;
    TestGraph graph(stream, 0, 1, std::move(source_rx));
    graph.file_fed = true;
    const std::string file = path(fmt::format("held{}.wav", held.count()).c_str());
    auto started = start_recorder_worker("rec1", file, 48000, WAV_F32, 1, std::move(graph), app_,
                                         WorkerOptions{&time, NO_REALTIME_KIT});
    ASSERT_TRUE(started.has_value());
    time.wait_held();
    started->thread.request_stop();
    time.release();
    started->thread.join();
    time.on_sleep({});
    EXPECT_TRUE(stalled);
    const Decoded decoded = decode(file, false);
    ASSERT_EQ(decoded.frames, 92 * FRAMES);
    EXPECT_TRUE(std::equal(decoded.samples.begin(), decoded.samples.end(), sound.begin()));
  }
}

// A stop that finds the recorder behind its clock (its thread woke 500 ms late) still gives the
// recording the blocks that fell due by then: all but the one whose tick the stop took. Without
// the stall it ends where its clock stood.
TEST_F(RecorderWorker, AStopOfARecorderLeftBehindKeepsTheBlocksDueByThen) {
  for (const int stall_ms : {0, 500}) {
    SCOPED_TRACE(stall_ms);
    FakeTime time;
    const Instant t0 = time.now();
    time.hold_at(t0 + milliseconds(1000));
    Stream stream;
    const std::string file = path(stall_ms == 0 ? "on-time.wav" : "behind.wav");
    auto started = start_recorder_worker("rec1", file, 48000, WAV_F32, 2, TestGraph(stream, 7, 2), app_,
                                         WorkerOptions{&time, NO_REALTIME_KIT});
    ASSERT_TRUE(started.has_value());
    time.wait_held();  // in the sleep to block 46, after 45 blocks
    time.advance(milliseconds(stall_ms));
    started->thread.request_stop();
    time.release();
    started->thread.join();
    // Blocks k = 1, 2, ... fall due at 50 ms + (k - 1) × 21.333 ms: 69 by 1510 ms.
    const std::size_t blocks = stall_ms == 0 ? 45 : 68;
    EXPECT_EQ(decode(file, false).frames, static_cast<sf_count_t>(blocks * FRAMES));
  }
}

// A stop that finds a recording of a file further behind its clock than the catch-up (its thread
// held 1.1 s) gives it every block due by then that its reader delivers: 96 of them. What the
// reader does not deliver by the end of the stop's drain is cut, and told as cut.
TEST_F(RecorderWorker, AStopOfARecordingOfAFileLeftFarBehindKeepsWhatItsReaderDelivers) {
  struct Case {
    std::size_t delivered;  // blocks
    std::size_t recorded;
  };
  for (const Case c : {Case{120, 96}, Case{60, 60}}) {
    SCOPED_TRACE(c.delivered);
    logs::Capture capture;
    app_ = std::make_shared<CapturingAppHandle>();
    FakeTime time;
    const Instant t0 = time.now();
    time.hold_at(t0 + milliseconds(1000));
    auto [source_tx, source_rx] = streams::sample_ring(120 * FRAMES);
    std::vector<float> sound(c.delivered * FRAMES);
    for (std::size_t i = 0; i < sound.size(); ++i) sound[i] = 0.001f + static_cast<float>(i % 1000) / 1000.0f;
    ASSERT_EQ(source_tx.push(sound), sound.size());
    Stream stream;
    TestGraph graph(stream, 0, 1, std::move(source_rx));
    graph.file_fed = true;
    const std::string file = path(fmt::format("far{}.wav", c.delivered).c_str());
    auto started = start_recorder_worker("rec1", file, 48000, WAV_F32, 1, std::move(graph), app_,
                                         WorkerOptions{&time, NO_REALTIME_KIT});
    ASSERT_TRUE(started.has_value());
    time.wait_held();  // in the sleep to block 46, after 45 blocks
    time.advance(milliseconds(1100));
    started->thread.request_stop();
    time.release();
    started->thread.join();

    const Decoded decoded = decode(file, false);
    ASSERT_EQ(decoded.frames, c.recorded * FRAMES);
    EXPECT_TRUE(std::equal(decoded.samples.begin(), decoded.samples.end(), sound.begin()));
    json end = stopped(c.recorded * FRAMES);
    if (c.recorded < 96) end["cutFrames"] = (96 - c.recorded) * FRAMES;
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events().back().payload, end);
    EXPECT_EQ(capture.has("recording ends short of its stop:"), c.recorded < 96);
  }
}

TEST_F(RecorderWorker, AGraphSwapKeepsTheFileAndTheFrameCount) {
  time_.hold_at(t0_ + milliseconds(500));
  Stream stream;
  auto handle = start(path("swap.wav"), WAV_F32, TestGraph(stream, 1, 2));
  time_.wait_held();  // sleeping towards block 23
  struct stat before {};
  ASSERT_EQ(::stat(path("swap.wav").c_str(), &before), 0);
  ASSERT_TRUE(handle.ctrl.send_graph(TestGraph(stream, 2, 2)).has_value());
  run_to(milliseconds(1000));
  stop(handle);

  const std::uint32_t frames = 45 * FRAMES;
  const std::vector<CapturingAppHandle::Event> expected = {
      {"audio://recorder_progress", progress(11 * FRAMES)},
      {"audio://recorder_progress", progress(23 * FRAMES)},
      {"audio://recorder_progress", progress(35 * FRAMES)},
      {"audio://recorder_progress", stopped(frames)},
  };
  EXPECT_EQ(events(), expected);
  struct stat after {};
  ASSERT_EQ(::stat(path("swap.wav").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, never reopened
  const Decoded decoded = decode(path("swap.wav"), false);
  ASSERT_EQ(decoded.frames, frames);
  // Block 23 was already due when the graph came: the new one makes blocks 24 on.
  std::size_t mismatches = 0;
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t ch = 0; ch < 2; ++ch)
      mismatches += decoded.samples[2 * f + ch] != test_sample(f, ch, f < 23 * FRAMES ? 1 : 2) ? 1u : 0u;
  EXPECT_EQ(mismatches, 0u);
}

TEST_F(RecorderWorker, TheFileIsCompleteAfterEachFlushWhileRecordingGoesOn) {
  time_.hold_at(t0_ + milliseconds(2200));
  Stream stream;
  auto handle = start(path("long.wav"), WAV_F32, TestGraph(stream, 3, 2));
  time_.wait_held();
  // The first flush came with block 93, the first at least 2 s after the start.
  const Decoded during = decode(path("long.wav"), false);
  EXPECT_EQ(during.frames, 93 * FRAMES);
  EXPECT_EQ(head(path("long.wav"), 58), wav_f32_header(48000, 2, 93 * FRAMES));
  stop(handle);
  EXPECT_EQ(decode(path("long.wav"), false).frames, 101 * FRAMES);
}

TEST_F(RecorderWorker, AnEncoderThatCannotBeBuiltIsReportedOnceAndNothingElseFollows) {
  logs::Capture capture;
  const std::string missing = path("no-such-dir/take.wav");
  Stream stream;
  auto started = start_recorder_worker("rec1", missing, 44100, WAV_F32, 2, TestGraph(stream, 0, 2), app_,
                                       WorkerOptions{&time_, NO_REALTIME_KIT});
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(ends_on_its_own(started->thread));
  const auto all = events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "audio://recorder_progress");
  const std::string error = all[0].payload.value("error", "");
  EXPECT_TRUE(error.starts_with(fmt::format("audio stream error: create {}: No such file or directory", missing)))
      << error;
  json without_error = all[0].payload;
  without_error.erase("error");
  EXPECT_EQ(without_error, (json{{"nodeId", "rec1"}, {"frames", 0}, {"sampleRate", 44100}, {"stopped", true}}));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].message.starts_with("recorder init failed node=\"rec1\" error=audio stream error"))
      << capture.lines()[0].message;
  EXPECT_TRUE(time_.sleeps().empty());  // the worker never ran
}

TEST_F(RecorderWorker, AFailedWriteEndsTheRecordingAndTheFinalEventSaysWhy) {
  logs::Capture capture;
  Stream stream;
  // Writes past 100 bytes fail, so the first write-out of the buffer does.
  testing::FileSizeLimit cap(100);
  auto started = start_recorder_worker("rec1", path("capped.wav"), 48000, WAV_F32, 2, TestGraph(stream, 0, 2), app_,
                                       WorkerOptions{&time_, NO_REALTIME_KIT});
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(ends_on_its_own(started->thread));  // the failed write stops it
  const auto all = events();
  ASSERT_FALSE(all.empty());
  const json& last = all.back().payload;
  EXPECT_EQ(last.value("stopped", false), true);
  EXPECT_TRUE(last.value("error", "").starts_with("audio stream error: write wav: File too large"))
      << last.dump();
  EXPECT_TRUE(capture.has("DSP worker sink failed; stopping"));
  // Nothing of the failed write stays behind: finalize leaves a valid empty file.
  EXPECT_FALSE(capture.has("recorder finalize failed"));
  EXPECT_EQ(fs::file_size(path("capped.wav")), 58u);
}

TEST_F(RecorderWorker, AfterAStallItCatchesUpWhileItsSourcesHoldTwoBlocks) {
  auto [source_tx, source_rx] = streams::sample_ring(48000);
  std::vector<float> backlog(10 * FRAMES);
  for (std::size_t i = 0; i < backlog.size(); ++i) backlog[i] = static_cast<float>(i % 1000) / 1000.0f;
  ASSERT_EQ(source_tx.push(backlog), backlog.size());

  time_.hold_at(t0_ + milliseconds(60));  // the sleep after the first tick
  Stream stream;
  auto started = start_recorder_worker("rec1", path("behind.wav"), 48000, WAV_F32, 1,
                                       TestGraph(stream, 0, 1, std::move(source_rx)), app_,
                                       WorkerOptions{&time_, NO_REALTIME_KIT});
  ASSERT_TRUE(started.has_value());
  time_.wait_held();
  EXPECT_EQ(source_tx.queued(), FRAMES);  // nine blocks at once, one left for the next tick
  stop(*started);

  EXPECT_EQ(events().back(), (CapturingAppHandle::Event{"audio://recorder_progress", stopped(9 * FRAMES)}));
  const Decoded decoded = decode(path("behind.wav"), false);
  ASSERT_EQ(decoded.frames, 9 * FRAMES);
  EXPECT_TRUE(std::equal(decoded.samples.begin(), decoded.samples.end(), backlog.begin()));
}

// Silence its sources put in place of audio that did not come in time is told with the
// progress as "paddedFrames" (a block's share at most the block), not passed off as recorded,
// and the end's record says where the recording holds it.
TEST_F(RecorderWorker, SilenceInPlaceOfLateAudioIsToldAsPaddedFrames) {
  logs::Capture capture;
  Stream stream;
  TestGraph graph(stream, 0, 2);
  auto padded = std::make_shared<std::atomic<std::uint64_t>>(0);
  graph.padded = padded;
  time_.hold_at(t0_ + milliseconds(100));
  auto handle = start(path("padded.wav"), WAV_F32, std::move(graph));
  time_.wait_held();
  padded->store(300);
  run_to(milliseconds(200));
  padded->store(300 + 5000);  // more than the next block can hold
  run_to(milliseconds(300));
  stop(handle);

  json at_progress = progress(11 * FRAMES);
  at_progress["paddedFrames"] = 300 + FRAMES;
  json at_end = stopped(12 * FRAMES);
  at_end["paddedFrames"] = 300 + FRAMES;
  const std::vector<CapturingAppHandle::Event> expected = {{"audio://recorder_progress", at_progress},
                                                           {"audio://recorder_progress", at_end}};
  EXPECT_EQ(events(), expected);
  // Blocks 4 (from frame 3072) and 9 (from frame 8192).
  const auto lines = capture.lines();
  const auto told = std::ranges::find_if(lines, [](const logs::LogLine& l) {
    return l.message.starts_with("recording holds silence where its audio did not arrive in time");
  });
  ASSERT_NE(told, lines.end());
  EXPECT_NE(told->message.find(R"x(at="0.06 s (+0.01 s), 0.17 s (+0.02 s)")x"), std::string::npos) << told->message;
}

// A file's reader that comes late (an ordinary thread on a loaded machine, a slow disk) must not
// leave a gap of silence in a recording of nothing but files: the recorder waits for it, however
// long it takes, as long as it still delivers.
TEST_F(RecorderWorker, ARecordingOfAFileWaitsForItsLateReaderInsteadOfRecordingAGap) {
  // Held 150 ms and 1.5 s after its second block, where a recorder on its clock alone would have
  // taken seven and seventy blocks of silence.
  for (const milliseconds late : {milliseconds(150), milliseconds(1500)}) {
    SCOPED_TRACE(late.count());
    const std::string file = path(fmt::format("late{}.wav", late.count()).c_str());
    auto [source_tx, source_rx] = streams::sample_ring(48000);
    std::vector<float> sound(4 * FRAMES);
    for (std::size_t i = 0; i < sound.size(); ++i) sound[i] = 0.001f + static_cast<float>(i % 1000) / 1000.0f;
    ASSERT_EQ(source_tx.push(std::span<const float>(sound).first(2 * FRAMES)), 2 * FRAMES);

    const Instant start = time_.now();
    time_.hold_at(start + milliseconds(50 + 2 * 21) + late);
    Stream stream;
    TestGraph graph(stream, 0, 1, std::move(source_rx));
    graph.file_fed = true;
    auto started = start_recorder_worker("rec1", file, 48000, WAV_F32, 1, std::move(graph), app_,
                                         WorkerOptions{&time_, NO_REALTIME_KIT});
    ASSERT_TRUE(started.has_value());
    time_.wait_held();
    ASSERT_EQ(source_tx.push(std::span<const float>(sound).subspan(2 * FRAMES)), 2 * FRAMES);
    time_.release(start + milliseconds(2000) + late);
    time_.wait_held();
    stop(*started);

    const Decoded decoded = decode(file, false);
    ASSERT_GE(decoded.samples.size(), sound.size());
    EXPECT_TRUE(std::equal(sound.begin(), sound.end(), decoded.samples.begin()));
  }
}

// A reader that delivers nothing at all (a read that never returns) cannot hold the recording
// open for ever: after 30 s without a sample it ends, what came before kept, and says why.
TEST_F(RecorderWorker, AFileReaderThatDeliversNothingFor30SecondsEndsTheRecording) {
  auto [source_tx, source_rx] = streams::sample_ring(48000);
  const std::vector<float> sound(2 * FRAMES, 0.25f);
  ASSERT_EQ(source_tx.push(sound), sound.size());
  Stream stream;
  TestGraph graph(stream, 0, 1, std::move(source_rx));
  graph.file_fed = true;
  auto started = start_recorder_worker("rec1", path("starved.wav"), 48000, WAV_F32, 1, std::move(graph), app_,
                                       WorkerOptions{&time_, NO_REALTIME_KIT});
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(ends_on_its_own(started->thread));

  json expected = stopped(2 * FRAMES);
  expected["error"] = "audio stream error: an audio file input delivered nothing for 30 s";
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().back().payload, expected);
  const auto ended_at = time_.now() - t0_;
  EXPECT_GE(ended_at, std::chrono::seconds(30));
  EXPECT_LT(ended_at, std::chrono::seconds(31));
  EXPECT_EQ(decode(path("starved.wav"), false).frames, 2 * FRAMES);
}

// A network peer's audio that comes late (an ordinary thread on its road came late on a loaded
// machine) leaves no gap of silence in a recording: the recorder waits for it and makes the time
// up. Audio that has not come once the recorder is RECEIVER_PATIENCE behind its clock is silence,
// and after a second the recording still holds the blocks its clock gave.
TEST_F(RecorderWorker, ARecordingOfAPeerWaitsForItsLateAudioAndKeepsItsClock) {
  for (const bool comes : {true, false}) {
    SCOPED_TRACE(comes ? "late audio" : "no audio");
    FakeTime time;
    const Instant t0 = time.now();
    auto [source_tx, source_rx] = streams::sample_ring(48000);
    std::vector<float> sound(4 * FRAMES);
    for (std::size_t i = 0; i < sound.size(); ++i) sound[i] = 0.001f + static_cast<float>(i % 1000) / 1000.0f;
    ASSERT_EQ(source_tx.push(std::span<const float>(sound).first(2 * FRAMES)), 2 * FRAMES);

    // Held 150 ms after the third block fell due, where a recorder on its clock alone would
    // have taken seven blocks of silence.
    time.hold_at(t0 + milliseconds(50 + 2 * 21 + 150));
    Stream stream;
    TestGraph graph(stream, 0, 1, std::move(source_rx));
    graph.receiver_fed = true;
    const std::string file = path(comes ? "peer-late.wav" : "peer-gone.wav");
    auto started = start_recorder_worker("rec1", file, 48000, WAV_F32, 1, std::move(graph), app_,
                                         WorkerOptions{&time, NO_REALTIME_KIT});
    ASSERT_TRUE(started.has_value());
    time.wait_held();
    if (comes) {
      ASSERT_EQ(source_tx.push(std::span<const float>(sound).subspan(2 * FRAMES)), 2 * FRAMES);
    }
    time.release(t0 + milliseconds(1000));
    time.wait_held();
    started->thread.request_stop();
    time.release();
    started->thread.join();

    // The stop finds it waiting for the next block: all but the one whose tick the stop took.
    const Decoded decoded = decode(file, false);
    EXPECT_EQ(decoded.frames, static_cast<sf_count_t>(44 * FRAMES));
    const std::size_t heard = comes ? 4 * FRAMES : 2 * FRAMES;
    ASSERT_GE(decoded.samples.size(), heard);
    EXPECT_TRUE(std::equal(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(heard), decoded.samples.begin()));
    EXPECT_TRUE(std::all_of(decoded.samples.begin() + static_cast<std::ptrdiff_t>(heard), decoded.samples.end(),
                            [](float v) { return v == 0.0f; }));
  }
}

}  // namespace
}  // namespace tavrin::audio::pipeline::output

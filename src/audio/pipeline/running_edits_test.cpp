// Edits of a running pipeline that must leave every output it keeps working: shared effects
// changing hands, recorders and file readers whose threads have ended, paused files, recordings
// of files at real time, capture statistics, meters of deleted nodes and out-of-range volumes.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/graph/graph_spec.h"
#include "audio/health/health.h"
#include "audio/pipeline/active_pipeline.h"
#include "logs/capture.h"
#include "tests/support/capturing_app_handle.h"
#include "tests/support/test_media.h"

namespace tavrin::audio::pipeline {
namespace {

using namespace std::chrono_literals;
using file_reader::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::string_view_literals;

constexpr double AMPLITUDE = 0.5;
constexpr double MINUS_6_DB = 0.501187;

void write_sine(const std::string& path, std::uint32_t rate, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double phase = 2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate;
    samples[2 * i] = samples[2 * i + 1] = static_cast<float>(AMPLITUDE * std::sin(phase));
  }
  file_reader::testing::write_f32_wav(path, rate, 2, samples);
}

struct Recorded {
  std::uint32_t rate = 0;
  std::vector<float> left;
};

Recorded read_recording(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  Recorded out;
  if (file == nullptr) return out;
  std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(file, all.data(), info.frames);
  sf_close(file);
  out.rate = static_cast<std::uint32_t>(info.samplerate);
  for (std::size_t i = 0; i < all.size(); i += static_cast<std::size_t>(info.channels)) out.left.push_back(all[i]);
  return out;
}

// RMS of the last `count` frames, in dB relative to the file's sine at `gain`.
double tail_db(const Recorded& rec, std::size_t count, double gain) {
  if (rec.left.size() < count) return -200.0;
  double sum = 0;
  for (std::size_t i = rec.left.size() - count; i < rec.left.size(); ++i)
    sum += static_cast<double>(rec.left[i]) * static_cast<double>(rec.left[i]);
  const double level = std::sqrt(sum / static_cast<double>(count));
  return 20.0 * std::log10(std::max(level, 1e-10) / (AMPLITUDE / std::numbers::sqrt2 * gain));
}

::testing::AssertionResult ok(const Result& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().display();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Node {
  std::string id;
  std::string kind;
  json::Value data = json::Value::object();
};

graph::GraphSpec document(const std::vector<Node>& nodes,
                          const std::vector<std::pair<std::string, std::string>>& edges) {
  json::Value n = json::Value::array();
  json::Value e = json::Value::array();
  for (const auto& node : nodes) n.push_back({{"id", node.id}, {"kind", node.kind}, {"data", node.data}});
  for (const auto& [from, to] : edges) e.push_back({{"id", from + ">" + to}, {"source", from}, {"target", to}});
  auto read = graph::read_graph({{"nodes", n}, {"edges", e}});
  EXPECT_TRUE(read.has_value()) << read.error();
  return *read;
}

class RunningEdits : public ::testing::Test {
 protected:
  RunningEdits() { write_sine(sine, 48000, 10.0); }

  Node file(bool auto_start = true, double volume = 1.0) const {
    return {"f", "audioFile", {{"filePath", sine}, {"autoStart", auto_start}, {"volume", volume}}};
  }
  static Node gain(double db) { return {"g", "gain", {{"gainDb", db}}}; }
  Node recording(const std::string& id) const { return {id, "fileRecording", {{"filePath", dir.file(id + ".wav")}}}; }

  Result apply(ActivePipeline& p, const graph::GraphSpec& doc) { return p.reconcile_spec(doc, app); }

  std::vector<commands::CapturingAppHandle::Event> events_of(std::string_view name, std::string_view node,
                                                             std::size_t from = 0) const {
    std::vector<commands::CapturingAppHandle::Event> found;
    const auto all = app->events();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].name == name && all[i].payload.value("nodeId", "") == node) found.push_back(all[i]);
    }
    return found;
  }
  // The frames the recorder last reported.
  std::uint64_t frames_of(std::string_view node) const {
    const auto events = events_of("audio://recorder_progress", node);
    return events.empty() ? 0 : events.back().payload.value("frames", std::uint64_t{0});
  }
  std::uint64_t rate_of(std::string_view node) const {
    const auto events = events_of("audio://recorder_progress", node);
    return events.empty() ? 0 : events.back().payload.value("sampleRate", std::uint64_t{0});
  }
  std::size_t stopped_events(std::string_view node) const {
    std::size_t n = 0;
    for (const auto& e : events_of("audio://recorder_progress", node)) n += e.payload.value("stopped", false) ? 1u : 0u;
    return n;
  }
  std::size_t records(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.message.starts_with(message) ? 1u : 0u;
    return n;
  }

  TempDir dir;
  std::string sine = dir.file("sine.wav");
  std::shared_ptr<commands::CapturingAppHandle> app = std::make_shared<commands::CapturingAppHandle>();
  logs::Capture log;
};

TEST_F(RunningEdits, OutputsThatSharedAnEffectKeepTheirAudioWhenItChangesHands) {
  // file -> gain -> recording A, and gain -> B: A owns the gain, B reads it through a cut. B is
  // a second recording or a level meter (read by the monitor).
  enum class Edit { OwnerRemoved, OwnerDisconnected, ConsumerRemoved };
  struct Case {
    std::string name;
    Node consumer;
    Edit edit;
  };
  const Node meter{"m", "levelMeter"};
  const std::vector<Case> cases = {
      {"owner removed, recording", recording("rb"), Edit::OwnerRemoved},
      {"owner disconnected, recording", recording("rb"), Edit::OwnerDisconnected},
      {"consumer removed, recording", recording("rb"), Edit::ConsumerRemoved},
      {"owner removed, monitor", meter, Edit::OwnerRemoved},
      {"owner disconnected, monitor", meter, Edit::OwnerDisconnected},
      {"consumer removed, monitor", meter, Edit::ConsumerRemoved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app = std::make_shared<commands::CapturingAppHandle>();
    for (const char* id : {"ra", "rb"}) std::filesystem::remove(dir.file(std::string(id) + ".wav"));
    const std::string& b = c.consumer.id;
    ActivePipeline p;
    ASSERT_TRUE(
        apply(p, document({file(), gain(-6), recording("ra"), c.consumer}, {{"f", "g"}, {"g", "ra"}, {"g", b}})));

    const bool monitored = b == "m";
    auto meter_peak = [&](std::size_t from) {
      const auto events = events_of("audio://meter", "m", from);
      return events.empty() ? 0.0 : events.back().payload["peaks"][0].get<double>();
    };
    ASSERT_TRUE(wait_until([&] { return frames_of("ra") >= 24000; }));
    if (monitored) {
      ASSERT_TRUE(wait_until([&] { return meter_peak(0) > 0.2; }));
    }

    graph::GraphSpec edited;
    std::string survivor = b;
    switch (c.edit) {
      case Edit::OwnerRemoved:
        edited = document({file(), gain(-6), c.consumer}, {{"f", "g"}, {"g", b}});
        break;
      case Edit::OwnerDisconnected:
        edited = document({file(), gain(-6), recording("ra"), c.consumer}, {{"f", "g"}, {"f", "ra"}, {"g", b}});
        break;
      case Edit::ConsumerRemoved:
        edited = document({file(), gain(-6), recording("ra")}, {{"f", "g"}, {"g", "ra"}});
        survivor = "ra";
        break;
    }
    const std::uint64_t overruns = health::TAP_RING_OVERRUN_SAMPLES.load();
    const std::uint64_t frames_before = frames_of(survivor);
    const std::size_t events_before = app->events().size();
    const Result edit = apply(p, edited);
    ASSERT_TRUE(edit.has_value()) << edit.error().display();

    // Long enough for a one-second tap ring nobody reads to overflow.
    if (survivor == "m") {
      ASSERT_TRUE(wait_until([&] { return events_of("audio://meter", "m", events_before).size() >= 45; }));
      EXPECT_NEAR(meter_peak(events_before), AMPLITUDE * MINUS_6_DB, 0.03);
    } else {
      ASSERT_TRUE(wait_until([&] { return frames_of(survivor) >= frames_before + 72000; }));
    }
    EXPECT_EQ(health::TAP_RING_OVERRUN_SAMPLES.load(), overruns);
    EXPECT_EQ(records("input broadcast"), 0u);
    p.teardown();
    if (survivor != "m") {
      EXPECT_NEAR(tail_db(read_recording(dir.file(survivor + ".wav")), 9600, MINUS_6_DB), 0.0, 0.5);
    }
  }
}

TEST_F(RunningEdits, ARecorderWhoseThreadEndedIsRebuiltAndNeverStallsTheEdits) {
  // /dev/full is no regular file: the recording cannot start, and gets no worker, or one whose
  // thread has ended.
  const Node dead{"dead", "fileRecording", {{"filePath", "/dev/full"}, {"allowOverwrite", true}}};
  struct Case {
    std::string name;
    bool dead_first;  // the first output in graph order owns the shared gain
  };
  for (const Case& c : {Case{"dead recorder owns the cut", true}, Case{"dead recorder reads the cut", false}}) {
    SCOPED_TRACE(c.name);
    app = std::make_shared<commands::CapturingAppHandle>();
    std::filesystem::remove(dir.file("live.wav"));
    auto doc = [&](double db) {
      std::vector<Node> nodes{file(), gain(db)};
      if (c.dead_first) nodes.push_back(dead);
      nodes.push_back(recording("live"));
      if (!c.dead_first) nodes.push_back(dead);
      return document(nodes, {{"f", "g"}, {"g", "dead"}, {"g", "live"}});
    };
    ActivePipeline p;
    ASSERT_TRUE(ok(apply(p, doc(-6))));
    // Its last event may come before its thread has ended: wait for both.
    ASSERT_TRUE(wait_until([&] {
      const auto it = p.inspect().recorders.find("dead"sv);
      return stopped_events("dead") >= 1 && (it == p.inspect().recorders.end() || it->second.worker.finished());
    }));
    for (int i = 1; i <= 3; ++i) {
      const Result edit = apply(p, doc(-6.0 - i));
      ASSERT_TRUE(edit.has_value()) << "edit " << i << ": " << edit.error().display();
    }
    EXPECT_TRUE(p.graph().has_value());
    EXPECT_TRUE(p.inspect().recorders.contains("live"sv));
    EXPECT_EQ(stopped_events("live"), 0u);
    // Each edit started it again (and it failed again).
    EXPECT_TRUE(wait_until([&] { return stopped_events("dead") >= 2; }));
    p.teardown();
  }
}

TEST_F(RunningEdits, APausedFileTakesSeventySwaps) {
  // Seven recordings, each behind a limiter of its own, all swapped by every edit (a look-ahead
  // is taken only when an instance is built): 70 swaps in ten edits, each attaching a new
  // consumer to the paused reader and releasing the old one.
  constexpr int OUTPUTS = 7;
  auto doc = [&](int edit) {
    std::vector<Node> nodes{file(false)};
    std::vector<std::pair<std::string, std::string>> edges;
    for (int i = 0; i < OUTPUTS; ++i) {
      const std::string g = fmt::format("g{}", i);
      const std::string rec = fmt::format("rec{}", i);
      nodes.push_back({g, "limiter", {{"ceilingDb", -1.0}, {"lookaheadMs", 5.0 + edit % 2}, {"releaseMs", 50.0}}});
      nodes.push_back(recording(rec));
      edges.emplace_back("f", g);
      edges.emplace_back(g, rec);
    }
    return document(nodes, edges);
  };
  ActivePipeline p;
  ASSERT_TRUE(ok(apply(p, doc(0))));
  for (int edit = 1; edit <= 10; ++edit) {
    const Result swapped = apply(p, doc(edit));
    ASSERT_TRUE(swapped.has_value()) << "edit " << edit << ": " << swapped.error().display();
  }
  EXPECT_EQ(p.inspect().recorders.size(), std::size_t{OUTPUTS});
  for (int i = 0; i < OUTPUTS; ++i) EXPECT_EQ(stopped_events(fmt::format("rec{}", i)), 0u);
}

TEST_F(RunningEdits, AnEndedFileReaderStartsAgainAtTheNextReconcile) {
  // The container probes fine, but its codec is not one the reader decodes: the reader ends.
  const std::string input = dir.file("input");
  ASSERT_TRUE(
      file_reader::testing::ffmpeg_make(input, "sine=frequency=1000:duration=2", {"-c:a", "libopus", "-f", "ogg"}));
  const auto doc =
      document({{"f", "audioFile", {{"filePath", input}}}, gain(-6), recording("rec")}, {{"f", "g"}, {"g", "rec"}});
  ActivePipeline p;
  ASSERT_TRUE(ok(apply(p, doc)));
  ASSERT_TRUE(wait_until([&] { return records("audio file reader failed") >= 1; }));

  // The user mends the file and sends the same graph again.
  write_sine(dir.file("mended.wav"), 48000, 10.0);
  std::filesystem::rename(dir.file("mended.wav"), input);
  ASSERT_TRUE(ok(apply(p, doc)));
  ASSERT_TRUE(wait_until([&] { return records("audio file reader started") >= 1; }));
  const std::uint64_t frames = frames_of("rec");
  ASSERT_TRUE(wait_until([&] { return frames_of("rec") >= frames + 24000; }));
  p.teardown();
  EXPECT_NEAR(tail_db(read_recording(dir.file("rec.wav")), 9600, MINUS_6_DB), 0.0, 0.5);
}

TEST_F(RunningEdits, RecordingsOfFilesRunAtRealTime) {
  // Decoders with large frames or high rates keep more than the catch-up mark queued.
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"96 kHz WAV", "in96.wav", {"-ar", "96000", "-ac", "2"}},
      {"44.1 kHz FLAC", "in44.flac", {"-ar", "44100", "-ac", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir.file(c.file);
    ASSERT_TRUE(file_reader::testing::ffmpeg_make(input, "sine=frequency=1000:duration=10", c.args));
    std::filesystem::remove(dir.file("rec.wav"));
    app = std::make_shared<commands::CapturingAppHandle>();  // no report of the case before
    ActivePipeline p;
    const auto started = Clock::now();
    ASSERT_TRUE(ok(apply(p, document({{"f", "audioFile", {{"filePath", input}}}, recording("rec")}, {{"f", "rec"}}))));
    // The pace is measured from the recorder's first report on: a loaded machine may take long
    // to open the file and start the threads, which says nothing about the rate.
    ASSERT_TRUE(wait_until([&] { return frames_of("rec") > 0; }));
    const auto reported = Clock::now();
    const std::uint64_t first = frames_of("rec");
    const std::uint64_t rate = rate_of("rec");
    ASSERT_GT(rate, 0u);
    // Two seconds of audio as the recorder counts it take two seconds of the clock; the fault
    // recorded them in 1.5 s (44.1 kHz FLAC) or 0.7 s (96 kHz WAV).
    ASSERT_TRUE(wait_until([&] { return frames_of("rec") >= first + 2 * rate; }));
    const double paced = std::chrono::duration<double>(Clock::now() - reported).count();
    EXPECT_GT(paced, 1.75);
    p.teardown();
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const Recorded rec = read_recording(dir.file("rec.wav"));
    ASSERT_EQ(rec.rate, rate);
    EXPECT_LT(static_cast<double>(rec.left.size()) / rec.rate, wall + 0.05);  // never ahead of the clock
  }
}

TEST_F(RunningEdits, SourcesOfEveryGraphCarryCaptureStatistics) {
  // A paused file feeding a recording, or feeding only a meter (read by the monitor).
  struct Case {
    std::string name;
    Node sink;
  };
  for (const Case& c : {Case{"real output", recording("rec")}, Case{"monitor", Node{"m", "levelMeter"}}}) {
    SCOPED_TRACE(c.name);
    app = std::make_shared<commands::CapturingAppHandle>();
    ActivePipeline p;
    ASSERT_TRUE(ok(apply(p, document({file(false), c.sink}, {{"f", c.sink.id}}))));
    ASSERT_FALSE(p.inspect().source_metas.empty());
    for (const auto& meta : p.inspect().source_metas) EXPECT_TRUE(meta.capture_stats.has_value()) << meta.label;
    // Paused progress comes every 100 ms: two full xrun ticks after the quiet first one.
    const std::size_t warnings = records("source rate anomaly");
    ASSERT_TRUE(wait_until([&] { return events_of("audio://audio_file_progress", "f").size() >= 26; }));
    EXPECT_EQ(records("source rate anomaly"), warnings);
    p.teardown();
  }
}

TEST_F(RunningEdits, DeletedNodesStopReporting) {
  struct Case {
    std::string kind;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"levelMeter", "audio://meter"}, {"lufsMeter", "audio://lufs"}, {"waveform", "audio://scope"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    app = std::make_shared<commands::CapturingAppHandle>();
    std::filesystem::remove(dir.file("rec.wav"));
    ActivePipeline p;
    ASSERT_TRUE(ok(apply(
        p, document({file(), gain(-6), {"x", c.kind}, recording("rec")}, {{"f", "g"}, {"g", "x"}, {"x", "rec"}}))));
    ASSERT_TRUE(wait_until([&] { return !events_of(c.event, "x").empty(); }));

    ASSERT_TRUE(ok(apply(p, document({file(), recording("rec")}, {{"f", "rec"}}))));
    const std::size_t from = app->events().size();
    ASSERT_TRUE(wait_until([&] { return events_of("audio://meter", "f", from).size() >= 5; }));
    EXPECT_TRUE(events_of(c.event, "x", from).empty());
    for (const char* id : {"g", "x"}) {
      EXPECT_FALSE(p.inspect().meters.contains(std::string_view(id)) ||
                   p.inspect().lufs_meters.contains(std::string_view(id)) ||
                   p.inspect().waveforms.contains(std::string_view(id)) ||
                   p.inspect().effect_controls.contains(std::string_view(id)) ||
                   p.inspect().bypass_flags.contains(std::string_view(id)))
          << id;
      EXPECT_FALSE(p.inspect().effect_registry.controls.contains(std::string_view(id)) ||
                   p.inspect().effect_registry.bypass.contains(std::string_view(id)) ||
                   p.inspect().effect_registry.meters.contains(std::string_view(id)) ||
                   p.inspect().effect_registry.lufs.contains(std::string_view(id)) ||
                   p.inspect().effect_registry.waveforms.contains(std::string_view(id)))
          << id;
    }
    EXPECT_TRUE(p.inspect().meters.contains("f"sv));
    p.teardown();
  }
}

TEST_F(RunningEdits, InputVolumesStayFinite) {
  struct Case {
    double volume;
    float expected;
  };
  ActivePipeline p;
  int db = 0;
  for (const Case& c : {Case{1e39, 1e6f}, Case{-1e39, -1e6f}, Case{0.5, 0.5f}}) {
    // Each edit changes the gain too, so that the whole apply runs and refreshes the volume.
    ASSERT_TRUE(
        ok(apply(p, document({file(true, c.volume), gain(--db), recording("rec")}, {{"f", "g"}, {"g", "rec"}}))));
    EXPECT_EQ(p.inspect().inputs.at("f").volume->load(), c.expected) << c.volume;
  }
}

TEST_F(RunningEdits, AutoStartOffStartsTheFilePausedAndAFileThatFeedsNothingIsNotStarted) {
  ActivePipeline p;
  const Node idle{"idle", "audioFile", {{"filePath", sine}}};
  ASSERT_TRUE(ok(apply(p, document({file(false), idle, recording("rec")}, {{"f", "rec"}}))));
  ASSERT_TRUE(p.inspect().inputs.contains("f"sv));
  ASSERT_NE(p.inspect().inputs.at("f").paused, nullptr);
  EXPECT_TRUE(p.inspect().inputs.at("f").paused->load());
  EXPECT_FALSE(p.inspect().inputs.contains("idle"sv));
  // From its first report on the reader reports itself paused at frame 0, while the recording
  // runs on silence.
  ASSERT_TRUE(wait_until([&] {
    return events_of("audio://audio_file_progress", "f").size() >= 5 && frames_of("rec") >= 9600;
  }));
  const auto progress = events_of("audio://audio_file_progress", "f");
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_TRUE(progress[i].payload.value("paused", false)) << i;
    EXPECT_EQ(progress[i].payload.value("frames", std::uint64_t{1}), 0u) << i;
  }
  EXPECT_TRUE(events_of("audio://audio_file_progress", "idle").empty());
  EXPECT_EQ(records("audio file reader started"), 1u);
  p.teardown();
  EXPECT_LT(tail_db(read_recording(dir.file("rec.wav")), 4800, 1.0), -100.0);
}

TEST_F(RunningEdits, FortyEditsOfARunningFileNeverExhaustItsBroadcastSlots) {
  // Every edit swaps the gain's output (the gain comes back under another id) or rebuilds the
  // recording under another path: each one attaches a new consumer to the reader and must release
  // the one it replaces.
  ActivePipeline p;
  for (int edit = 0; edit < 40; ++edit) {
    const Node rec{"rec", "fileRecording", {{"filePath", dir.file(fmt::format("rec{}.wav", edit / 2))}}};
    const std::string g = fmt::format("g{}", edit % 3);
    const Result applied =
        apply(p, document({file(), {g, "gain", {{"gainDb", -6.0 - edit % 3}}}, rec}, {{"f", g}, {g, "rec"}}));
    ASSERT_TRUE(applied.has_value()) << "edit " << edit << ": " << applied.error().display();
  }
  EXPECT_EQ(records("input broadcast"), 0u);
  const std::uint64_t frames = frames_of("rec");
  ASSERT_TRUE(wait_until([&] { return frames_of("rec") >= frames + 9600; }));
  p.teardown();
}

TEST_F(RunningEdits, SwappedGraphsOfARecordingLeaveNoGap) {
  // Each edit swaps the recorder's graph (its gain comes back under another id, which no live
  // value can stand for): the new graph must start on rings that already hold audio, and the old
  // one must be read to the end of its ring, never cut off before the swap.
  ActivePipeline p;
  auto doc = [&](int edit) {
    const std::string g = edit % 2 == 0 ? "g" : "g2";
    return document({file(), {g, "gain", {{"gainDb", -6.0}}}, recording("rec")}, {{"f", g}, {g, "rec"}});
  };
  ASSERT_TRUE(ok(apply(p, doc(0))));
  ASSERT_TRUE(wait_until([&] { return frames_of("rec") >= 24000; }));
  for (int edit = 1; edit <= 8; ++edit) {
    const std::uint64_t frames = frames_of("rec");
    ASSERT_TRUE(ok(apply(p, doc(edit)))) << "edit " << edit;
    ASSERT_TRUE(wait_until([&] { return frames_of("rec") >= frames + 4800; }));
  }
  p.teardown();
  const Recorded rec = read_recording(dir.file("rec.wav"));
  ASSERT_GT(rec.left.size(), 48000u);
  // The tone crosses zero in steps of about 0.03: 16 samples in a row near zero are a gap.
  std::size_t run = 0;
  std::size_t longest = 0;
  std::size_t at = 0;
  for (std::size_t i = 24000; i + 2048 < rec.left.size(); ++i) {
    run = std::abs(rec.left[i]) < 1e-4f ? run + 1 : 0;
    if (run > longest) {
      longest = run;
      at = i;
    }
  }
  EXPECT_LT(longest, 16u) << "silent from frame " << at + 1 - longest;
  EXPECT_NEAR(tail_db(rec, 9600, MINUS_6_DB), 0.0, 0.5);  // the last edit is back at -6 dB
}

TEST_F(RunningEdits, AFileThatCannotBeOpenedEndsTheApplyAndStartsNothing) {
  const Node missing{"f", "audioFile", {{"filePath", dir.file("missing.wav")}}};
  ActivePipeline p;
  const Result failed = apply(p, document({missing, gain(-6), recording("rec")}, {{"f", "g"}, {"g", "rec"}}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(p.graph().has_value());
  EXPECT_TRUE(p.inspect().inputs.empty());
  EXPECT_TRUE(p.inspect().recorders.empty());
  EXPECT_FALSE(p.inspect().meter_thread.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.file("rec.wav")));
  EXPECT_EQ(records("audio file reader started"), 0u);
  EXPECT_EQ(failed.error().display(),
            "audio stream error: open " + dir.file("missing.wav") + ": No such file or directory (os error 2)");
}

TEST_F(RunningEdits, AHeadlessRunTicksNoMeterEvents) {
  ActivePipeline p;
  ASSERT_TRUE(
      ok(p.reconcile_spec(document({file(), gain(-6), Node{"m", "levelMeter"}}, {{"f", "g"}, {"g", "m"}}), nullptr)));
  EXPECT_TRUE(p.inspect().monitor.has_value());
  EXPECT_FALSE(p.inspect().meter_thread.has_value());
  EXPECT_TRUE(p.inspect().xrun_thread.has_value());
}

TEST_F(RunningEdits, TheMonitorStartsWithTheFirstMeterIsSwappedAndStopsWithTheLast) {
  const Node meter{"m", "levelMeter"};
  const Node second{"m2", "levelMeter"};
  auto peak = [&](std::string_view node, std::size_t from) {
    const auto events = events_of("audio://meter", node, from);
    if (events.empty()) return 0.0;
    const auto& payload = events.back().payload;
    const auto peaks = payload.find("peaks");
    return peaks != payload.end() && peaks->is_array() && !peaks->empty() ? (*peaks)[0].get<double>() : 0.0;
  };
  auto position = [&] {
    const auto events = events_of("audio://audio_file_progress", "f");
    return events.empty() ? std::uint64_t{0} : events.back().payload.value("frames", std::uint64_t{0});
  };
  ActivePipeline p;
  ASSERT_TRUE(ok(apply(p, document({file(), gain(-6), meter}, {{"f", "g"}, {"g", "m"}}))));
  EXPECT_TRUE(p.inspect().monitor.has_value());
  EXPECT_TRUE(p.inspect().meter_thread.has_value());
  EXPECT_TRUE(p.inspect().xrun_thread.has_value());
  ASSERT_TRUE(wait_until([&] { return std::abs(peak("m", 0) - AMPLITUDE * MINUS_6_DB) < 0.03; }));
  // With no output at all the monitor paces the file: a second of it takes a second, less what
  // the reader queues ahead (120 ms).
  const std::uint64_t from_frame = position();
  const auto from_time = Clock::now();
  ASSERT_TRUE(wait_until([&] { return position() >= from_frame + 48000; }));
  EXPECT_GT(std::chrono::duration<double>(Clock::now() - from_time).count(), 0.8);

  // A new gain value reaches the monitor's running graph; the update the interface sends too
  // changes nothing more.
  ASSERT_TRUE(ok(apply(p, document({file(), gain(-12), meter}, {{"f", "g"}, {"g", "m"}}))));
  p.update_effect("g", json::Value{{"gainDb", -12.0}});
  EXPECT_TRUE(p.inspect().monitor.has_value());
  std::size_t from = app->events().size();
  ASSERT_TRUE(wait_until([&] { return std::abs(peak("m", from) - AMPLITUDE * 0.251189) < 0.02; }));

  // A second meter: the meter thread restarts with both.
  ASSERT_TRUE(ok(apply(p, document({file(), gain(-12), meter, second}, {{"f", "g"}, {"g", "m"}, {"f", "m2"}}))));
  from = app->events().size();
  ASSERT_TRUE(wait_until([&] { return std::abs(peak("m2", from) - AMPLITUDE) < 0.03 && peak("m", from) > 0.0; }));

  // The last meter goes: the monitor stops, the recording runs on.
  ASSERT_TRUE(ok(apply(p, document({file(), recording("rec")}, {{"f", "rec"}}))));
  EXPECT_FALSE(p.inspect().monitor.has_value());
  from = app->events().size();
  ASSERT_TRUE(wait_until([&] { return frames_of("rec") >= 24000; }));
  EXPECT_TRUE(events_of("audio://meter", "m", from).empty());
  EXPECT_TRUE(events_of("audio://meter", "m2", from).empty());
  p.teardown();
}

TEST_F(RunningEdits, AMeterOnTheWayToAnOutputIsComputedByItAndNeedsNoMonitor) {
  // file -> gain -> meter -> recording; then a second meter on a branch that reaches no output,
  // which only the monitor computes; then that branch goes again.
  const Node meter{"m", "levelMeter"};
  const Node branch{"m2", "levelMeter"};
  auto peak = [&](std::string_view node, std::size_t from) {
    const auto events = events_of("audio://meter", node, from);
    if (events.empty()) return 0.0;
    const auto& peaks = events.back().payload["peaks"];
    return peaks.is_array() && !peaks.empty() ? peaks[0].get<double>() : 0.0;
  };
  const auto on_path = document({file(), gain(-6), meter, recording("rec")}, {{"f", "g"}, {"g", "m"}, {"m", "rec"}});
  struct Step {
    std::string name;
    graph::GraphSpec doc;
    bool monitor;
  };
  const std::vector<Step> steps = {
      {"meter on the recording's path", on_path, false},
      {"and one on a dead end",
       document({file(), gain(-6), meter, branch, recording("rec")},
                {{"f", "g"}, {"g", "m"}, {"m", "rec"}, {"f", "m2"}}),
       true},
      {"dead end removed", on_path, false},
  };
  ActivePipeline p;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t from = app->events().size();
    ASSERT_TRUE(ok(apply(p, step.doc)));
    EXPECT_EQ(p.inspect().monitor.has_value(), step.monitor);
    EXPECT_EQ(p.current_output_sig("__monitor__") != nullptr, step.monitor);
    // Either way every meter reads its signal: the recording's graph computes the one on its path.
    ASSERT_TRUE(wait_until([&] { return std::abs(peak("m", from) - AMPLITUDE * MINUS_6_DB) < 0.03; }));
    if (step.monitor) {
      ASSERT_TRUE(wait_until([&] { return std::abs(peak("m2", from) - AMPLITUDE) < 0.03; }));
    }
  }
  const std::uint64_t before = frames_of("rec");
  ASSERT_TRUE(wait_until([&] { return frames_of("rec") >= before + 24000; }));
  EXPECT_EQ(stopped_events("rec"), 0u);
  p.teardown();
}

}  // namespace
}  // namespace tavrin::audio::pipeline

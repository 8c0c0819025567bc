// Device inputs and speakers through `tavrin-engine run` on the private PipeWire session: what a
// speaker plays is recorded back from its sink's monitor with pw-record, what a capture takes
// in is played into it with pw-play.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/mapped_library.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/test_media.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrin::testing::ChildProcess;

constexpr double AMPLITUDE = 0.5;
constexpr std::size_t WINDOW = 4800;  // 100 ms

struct Recording {
  std::vector<float> samples;  // interleaved
  std::size_t channels = 0;
};

std::optional<Recording> read_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return std::nullopt;
  Recording r;
  r.channels = static_cast<std::size_t>(info.channels);
  r.samples.resize(static_cast<std::size_t>(info.frames) * r.channels);
  const sf_count_t got = sf_readf_float(file, r.samples.data(), info.frames);
  sf_close(file);
  r.samples.resize(static_cast<std::size_t>(got) * r.channels);
  return r;
}

// Frames of exact silence that mark a cycle the device did not play.
constexpr std::size_t GAP_FRAMES = 48;

// The longest run of silent frames in channel 0 of `frames` frames from `at`.
std::size_t longest_silence(const Recording& r, std::size_t at, std::size_t frames) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (std::size_t f = at; f < at + frames; ++f) {
    run = std::abs(r.samples[f * r.channels]) > 1e-4F ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

// Whether channel 0 of `frames` frames from `at` holds a seam: a sample that differs from the one a
// period of the tone earlier. pw-record leaves one where it lost a cycle of the monitor (it
// records what it is handed, and a cycle its thread did not get to is gone, with no silence in
// its place; two recorders of one monitor lose different cycles), and the tone on either side
// of it is out of phase: a window measured across it reads the tone lower than the sink played
// it. `period` is the tone's period in whole frames.
bool holds_seam(const Recording& r, std::size_t at, std::size_t frames, std::size_t period) {
  constexpr float STEP = 0.02F;  // a one-frame seam of a 0.25 tone moves a sample by 0.033
  for (std::size_t f = std::max(at, period); f < at + frames; ++f) {
    if (std::abs(r.samples[f * r.channels] - r.samples[(f - period) * r.channels]) > STEP) return true;
  }
  return false;
}

// The tone's level in each 100 ms window of channel 0 that carries sound, the first and last
// such window left out (the tone starts and ends inside them). Windows holding a gap (a cycle
// the server skipped, which a loaded machine can cause upstream of what is measured) or a seam
// (a cycle the recorder lost) are counted apart instead of being measured. The seams are looked
// for in the tone the recording holds, `held` (by default the one measured), whose period is a
// whole number of frames at 48000 Hz.
struct ToneLevels {
  std::vector<double> levels;
  std::size_t gapped = 0;
};

ToneLevels tone_levels(const Recording& r, double frequency, std::optional<double> held = std::nullopt) {
  struct Window {
    double level;
    bool gapped;
  };
  const auto period = static_cast<std::size_t>(std::lround(48000.0 / held.value_or(frequency)));
  std::vector<Window> windows;
  const std::size_t frames = r.samples.size() / std::max<std::size_t>(r.channels, 1);
  for (std::size_t at = 0; at + WINDOW <= frames; at += WINDOW) {
    const std::span<const float> window(r.samples.data() + at * r.channels, WINDOW * r.channels);
    if (tavrin::testing::rms(window) < 0.01) continue;
    windows.push_back({tavrin::testing::tone_amplitude(window, r.channels, 0, frequency),
                       longest_silence(r, at, WINDOW) >= GAP_FRAMES || holds_seam(r, at, WINDOW, period)});
  }
  if (windows.size() >= 2) {
    windows.erase(windows.begin());
    windows.pop_back();
  }
  ToneLevels out;
  for (const Window& w : windows) {
    if (w.gapped) {
      ++out.gapped;
    } else {
      out.levels.push_back(w.level);
    }
  }
  return out;
}

// At most one window in four may hold a skipped cycle.
void expect_few_gaps(const ToneLevels& t, const std::string& what) {
  EXPECT_LE(4 * t.gapped, t.levels.size() + t.gapped) << what << ": " << t.gapped << " windows with gaps";
}

// The runs of silent frames in channel 0 between the first and the last sounding one, in frames,
// those shorter than a millisecond (a sine's zero crossings) left out.
std::vector<std::size_t> gaps(const Recording& r) {
  const std::size_t frames = r.samples.size() / std::max<std::size_t>(r.channels, 1);
  auto loud = [&](std::size_t f) { return std::abs(r.samples[f * r.channels]) > 1e-4F; };
  std::size_t first = 0;
  while (first < frames && !loud(first)) ++first;
  std::size_t last = frames;
  while (last > first && !loud(last - 1)) --last;
  std::vector<std::size_t> found;
  std::size_t run = 0;
  for (std::size_t f = first; f <= last; ++f) {
    if (f < last && !loud(f)) {
      ++run;
      continue;
    }
    if (run >= 48) found.push_back(run);
    run = 0;
  }
  return found;
}

// What a speaker played, judged against pw-play playing the same tone on a sink of its own in the
// same run (both recorded from their sinks' monitors): a loaded machine that costs pw-play cycles
// costs ours as well, so the rule is relative. The speaker may have at most as many gaps as
// pw-play, plus one for the chance that an unlucky cycle falls to one stream and not the other;
// and none of its gaps may be longer than the longer of one 1024-frame cycle and pw-play's own
// longest gap (a gap's edges may take in a sample of the sine's zero crossing: 48 frames spare).
void expect_no_more_gaps_than(const Recording& ours, const Recording& reference, const std::string& what) {
  const std::vector<std::size_t> found = gaps(ours);
  const std::vector<std::size_t> against = gaps(reference);
  auto listed = [](const std::vector<std::size_t>& runs) {
    std::string text;
    for (const std::size_t g : runs) text += std::to_string(g) + " ";
    return text.empty() ? std::string("none ") : text;
  };
  const std::string why =
      what + ": silent runs of " + listed(found) + "frames; pw-play's: " + listed(against) + "frames";
  EXPECT_LE(found.size(), against.size() + 1) << why;
  const std::size_t longest = std::max<std::size_t>(1024, against.empty() ? 0 : std::ranges::max(against)) + 48;
  EXPECT_TRUE(std::ranges::all_of(found, [&](std::size_t g) { return g <= longest; })) << why;
}

class EngineDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = tavrin::testing::PipewireSession::from_env();
    ASSERT_TRUE(s) << "run inside tests/support/pipewire-session";
    session_ = std::move(*s);
    const char* bin = std::getenv("TAVRIN_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    tool_ = (std::filesystem::path(bin) / "tools" / "tavrin-engine").string();
    ASSERT_TRUE(std::filesystem::exists(tool_)) << tool_;
  }

  std::string sink(std::string_view tag) {
    std::string name = tavrin::testing::unique_name(tag);
    EXPECT_TRUE(session_->create_node(name));
    return name;
  }

  static std::string tone(double frequency, double seconds) {
    const std::string path =
        tavrin::testing::temp_path("tone-" + std::to_string(static_cast<int>(frequency)) + ".wav");
    EXPECT_TRUE(tavrin::testing::write_tone_wav(path, frequency, seconds, AMPLITUDE));
    return path;
  }

  static std::string write(const std::string& name, const json& doc) {
    const std::string path = tavrin::testing::temp_path(name);
    std::ofstream(path) << doc.dump();
    return path;
  }

  // {"nodes": nodes, "edges": [[source, target]...]}
  static std::string graph(const std::string& name, const json& nodes, const std::vector<std::pair<std::string, std::string>>& edges) {
    json list = json::array();
    for (const auto& [from, to] : edges) list.push_back({{"id", from + ">" + to}, {"source", from}, {"target", to}});
    return write(name, {{"nodes", nodes}, {"edges", list}});
  }

  // Records the monitor of `sink_name` into a WAV file until stopped.
  static ChildProcess record_monitor(const std::string& sink_name, const std::string& path) {
    return ChildProcess({"pw-record", "--target", sink_name, "-P", "{ stream.capture.sink = true }", "--rate",
                         "48000", "--channels", "2", "--format", "f32", path});
  }

  // pw-play of a 1000 Hz tone on a sink of its own, recorded from that sink's monitor, from
  // before the engine starts until stop(): the reference the speakers' gaps are counted against.
  struct Reference {
    std::string heard;
    std::optional<ChildProcess> recorder;
    std::optional<ChildProcess> player;

    Recording stop() {
      player->stop();
      recorder->stop();
      auto got = read_wav(heard);
      EXPECT_TRUE(got) << heard;
      return got.value_or(Recording{});
    }
  };
  Reference reference(double seconds) {
    const std::string out = sink("reference");
    const std::string played = tavrin::testing::temp_path("reference-tone.wav");
    EXPECT_TRUE(tavrin::testing::write_tone_wav(played, 1000, seconds, AMPLITUDE));
    Reference r{tavrin::testing::temp_path("reference.wav"), std::nullopt, std::nullopt};
    r.recorder.emplace(record_monitor(out, r.heard));
    r.player.emplace(std::vector<std::string>{"pw-play", "--target", out, played});
    EXPECT_TRUE(r.recorder->started() && r.player->started());
    return r;
  }

  // The engine for `seconds`, to its end; its exit status.
  std::optional<int> run_engine(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{tool_, "run"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tavrin::testing::run_to_end(argv, 60s);
  }

  std::optional<tavrin::testing::PipewireSession> session_;
  std::string tool_;
};

json speaker_node(const std::string& id, const std::string& device) {
  return {{"id", id}, {"kind", "speaker"}, {"data", {{"deviceId", device}}}};
}
json file_node(const std::string& id, const std::string& path) {
  return {{"id", id}, {"kind", "audioFile"}, {"data", {{"filePath", path}}}};
}
json recording_node(const std::string& id, const std::string& path) {
  return {{"id", id}, {"kind", "fileRecording"}, {"data", {{"filePath", path}}}};
}
json gain_node(const std::string& id, double db) { return {{"id", id}, {"kind", "gain"}, {"data", {{"gainDb", db}}}}; }

std::string listed(const std::vector<double>& levels) {
  std::string text;
  for (const double level : levels) text += std::to_string(level).substr(0, 5) + " ";
  return text;
}

// The tone sits at `expected` in nine windows of ten at least: a window the source's drift
// correction cut into (a few frames dropped) reads lower. Windows holding a gap are judged by the
// gap rules, not here.
void expect_level(const ToneLevels& t, double expected, double tolerance, const std::string& what) {
  const auto& levels = t.levels;
  ASSERT_GE(levels.size(), 5U) << what << ": too little sound";
  const auto near = std::ranges::count_if(levels, [&](double l) { return std::abs(l - expected) <= tolerance; });
  EXPECT_GE(static_cast<double>(near), 0.9 * static_cast<double>(levels.size())) << what << ": " << listed(levels);
}

// A second of the tone as a recorder of a sink's monitor holds it, broken at frame 20000 by a cycle
// lost (a seam) or a cycle of silence: the window that holds the break is counted apart and every
// other one reads the tone's level.
TEST(ToneLevels, AWindowBrokenByALostOrSilentCycleIsCountedApart) {
  struct Case {
    const char* what;
    std::size_t lost;    // frames of the tone missing at the break
    std::size_t silent;  // frames of silence there
  };
  for (const Case& c : {Case{"a lost cycle", 1024, 0}, Case{"a silent cycle", 0, 1024}}) {
    Recording r{{}, 2};
    auto put = [&](double value) { r.samples.insert(r.samples.end(), 2, static_cast<float>(value)); };
    for (std::size_t f = 0; f < 48000 + c.lost; ++f) {
      if (f == 20000)
        for (std::size_t s = 0; s < c.silent; ++s) put(0.0);
      if (f < 20000 || f >= 20000 + c.lost)
        put(AMPLITUDE * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(f) / 48000.0));
    }
    const ToneLevels t = tone_levels(r, 1000);
    EXPECT_EQ(t.gapped, 1U) << c.what;
    EXPECT_EQ(t.levels.size(), 7U) << c.what;
    EXPECT_TRUE(std::ranges::all_of(t.levels, [](double l) { return std::abs(l - AMPLITUDE) <= 0.01; }))
        << c.what << ": " << listed(t.levels);
  }
}

TEST_F(EngineDevices, FilePlaysOnTheSpeakerAtItsLevel) {
  const std::string out = sink("spk");
  const std::string heard = tavrin::testing::temp_path("heard.wav");
  const auto g = graph("file-speaker.json", {file_node("f", tone(1000, 2.0)), speaker_node("o", out)}, {{"f", "o"}});
  ChildProcess recorder = record_monitor(out, heard);
  ASSERT_TRUE(recorder.started());
  Reference ref = reference(20.0);
  ASSERT_EQ(run_engine({g, "--seconds", "3"}), 0);
  recorder.stop();
  const Recording played = ref.stop();
  const auto rec = read_wav(heard);
  ASSERT_TRUE(rec);
  expect_level(tone_levels(*rec, 1000), AMPLITUDE, 0.01, "speaker");
  expect_no_more_gaps_than(*rec, played, "speaker");
}

TEST_F(EngineDevices, SinkMonitorThroughAGainIsRecordedSixDecibelsDown) {
  const std::string in = sink("mon");
  const std::string recorded = tavrin::testing::temp_path("monitor-gain.wav");
  const auto g = graph("monitor-gain.json",
                       {{{"id", "m"}, {"kind", "microphone"}, {"data", {{"deviceId", "monitor:" + in}}}},
                        gain_node("g", -6.0), recording_node("r", recorded)},
                       {{"m", "g"}, {"g", "r"}});
  ChildProcess player({"pw-play", "--target", in, tone(1000, 20.0)});
  ASSERT_TRUE(player.started());
  ASSERT_EQ(run_engine({g, "--seconds", "3"}), 0);
  player.stop();
  const auto rec = read_wav(recorded);
  ASSERT_TRUE(rec);
  const auto measured = tone_levels(*rec, 1000);
  ASSERT_GE(measured.levels.size(), 5U);
  expect_few_gaps(measured, "monitor");
  for (const double level : measured.levels) EXPECT_NEAR(20.0 * std::log10(level / AMPLITUDE), -6.02, 0.1);
}

TEST_F(EngineDevices, TwoSpeakersFedFromOneInputBothPlay) {
  const std::string a = sink("two-a");
  const std::string b = sink("two-b");
  const std::string heard_a = tavrin::testing::temp_path("two-a.wav");
  const std::string heard_b = tavrin::testing::temp_path("two-b.wav");
  const auto g = graph("two.json", {file_node("f", tone(1000, 2.0)), speaker_node("sa", a), speaker_node("sb", b)},
                       {{"f", "sa"}, {"f", "sb"}});
  ChildProcess rec_a = record_monitor(a, heard_a);
  ChildProcess rec_b = record_monitor(b, heard_b);
  Reference ref = reference(20.0);
  ASSERT_EQ(run_engine({g, "--seconds", "3"}), 0);
  rec_a.stop();
  rec_b.stop();
  const Recording played = ref.stop();
  for (const auto& path : {heard_a, heard_b}) {
    const auto rec = read_wav(path);
    ASSERT_TRUE(rec) << path;
    expect_level(tone_levels(*rec, 1000), AMPLITUDE, 0.01, path);
    expect_no_more_gaps_than(*rec, played, path);
  }
}

TEST_F(EngineDevices, SystemAudioCapturesTheDefaultSink) {
  const std::string fallback = sink("default");
  ASSERT_EQ(tavrin::testing::run_to_end(
                {"pw-metadata", "0", "default.configured.audio.sink", R"({ "name": ")" + fallback + R"(" })",
                 "Spa:String:JSON"},
                10s),
            0);
  ASSERT_EQ(tavrin::testing::run_to_end(
                {"pw-metadata", "0", "default.audio.sink", R"({ "name": ")" + fallback + R"(" })", "Spa:String:JSON"},
                10s),
            0);
  const std::string recorded = tavrin::testing::temp_path("system.wav");
  const auto g = graph("system.json",
                       {{{"id", "s"}, {"kind", "systemAudio"}, {"data", json::object()}}, recording_node("r", recorded)},
                       {{"s", "r"}});
  ChildProcess player({"pw-play", "--target", fallback, tone(1000, 20.0)});
  ASSERT_EQ(run_engine({g, "--seconds", "3"}), 0);
  player.stop();
  const auto rec = read_wav(recorded);
  ASSERT_TRUE(rec);
  const auto measured = tone_levels(*rec, 1000);
  expect_level(measured, AMPLITUDE, 0.01, "system audio");
  expect_few_gaps(measured, "system audio");
}

TEST_F(EngineDevices, AppAudioCapturesOneStreamAndNotAnother) {
  const std::string out = sink("apps");
  const std::string wanted = tavrin::testing::unique_name("app-wanted");
  const std::string other = tavrin::testing::unique_name("app-other");
  auto play = [&](const std::string& name, double frequency) {
    return ChildProcess({"pw-play", "--target", out, "-P", "{ application.name = \"" + name + "\" }",
                         tone(frequency, 20.0)});
  };
  ChildProcess first = play(wanted, 1000);
  ChildProcess second = play(other, 1500);
  const std::string recorded = tavrin::testing::temp_path("app.wav");
  const auto g = graph("app.json",
                       {{{"id", "a"}, {"kind", "appAudio"}, {"data", {{"bundleId", wanted}}}},
                        recording_node("r", recorded)},
                       {{"a", "r"}});
  // The streams are looked up once, when the input starts: both must be playing by then.
  std::optional<int> status;
  for (int attempt = 0; attempt < 50 && status != 0; ++attempt) status = run_engine({g, "--seconds", "3"});
  ASSERT_EQ(status, 0);
  first.stop();
  second.stop();
  const auto rec = read_wav(recorded);
  ASSERT_TRUE(rec);
  const auto wanted_levels = tone_levels(*rec, 1000);
  expect_level(wanted_levels, AMPLITUDE, 0.01, "wanted stream");
  expect_few_gaps(wanted_levels, "wanted stream");
  for (const double level : tone_levels(*rec, 1500, 1000).levels) EXPECT_LT(level, 0.01);
}

TEST_F(EngineDevices, EditsWhileRunningKeepTheOtherSpeakerPlaying) {
  const std::string a = sink("edit-a");
  const std::string b = sink("edit-b");
  const std::string heard_a = tavrin::testing::temp_path("edit-a.wav");
  const std::string heard_b = tavrin::testing::temp_path("edit-b.wav");
  const std::string music = tone(1000, 8.0);
  const auto one = graph("edit-1.json", {file_node("f", music), gain_node("g", 0.0), speaker_node("sa", a)},
                         {{"f", "g"}, {"g", "sa"}});
  const auto two = graph("edit-2.json",
                         {file_node("f", music), gain_node("g", 0.0), speaker_node("sa", a), speaker_node("sb", b)},
                         {{"f", "g"}, {"g", "sa"}, {"f", "sb"}});
  const auto quieter = write("edit-3.json", {{"gainDb", -6.0}});
  const auto without_a = graph("edit-4.json", {file_node("f", music), speaker_node("sb", b)}, {{"f", "sb"}});
  ChildProcess rec_a = record_monitor(a, heard_a);
  ChildProcess rec_b = record_monitor(b, heard_b);
  Reference ref = reference(20.0);
  ASSERT_EQ(run_engine({one, "--seconds", "6", "--at", "1", "reconcile", two, "--at", "2.5", "update", "g", quieter,
                        "--at", "4", "reconcile", without_a}),
            0);
  rec_a.stop();
  rec_b.stop();
  const Recording played = ref.stop();
  const auto got_a = read_wav(heard_a);
  const auto got_b = read_wav(heard_b);
  ASSERT_TRUE(got_a && got_b);
  // Speaker A plays through the added speaker and its own gain change, until it is removed.
  expect_no_more_gaps_than(*got_a, played, "speaker A");
  const auto levels_a = tone_levels(*got_a, 1000).levels;
  ASSERT_GE(levels_a.size(), 20U);
  EXPECT_NEAR(levels_a.front(), AMPLITUDE, 0.01);
  EXPECT_NEAR(levels_a.back(), AMPLITUDE * std::pow(10.0, -6.0 / 20.0), 0.01);
  // Speaker B plays from its first sound on, through the gain change on A's branch and A's
  // removal: it joined the running file level with A.
  expect_no_more_gaps_than(*got_b, played, "speaker B");
  expect_level(tone_levels(*got_b, 1000), AMPLITUDE, 0.01, "speaker B");
}

// A speaker moved from one device to another while running: the first falls silent at the edit
// and the second plays from there on, at the tone's level.
TEST_F(EngineDevices, ASpeakerMovedToAnotherSinkLeavesTheFirstSilent) {
  const std::string a = sink("move-a");
  const std::string b = sink("move-b");
  const std::string heard_a = tavrin::testing::temp_path("move-a.wav");
  const std::string heard_b = tavrin::testing::temp_path("move-b.wav");
  const std::string music = tone(1000, 8.0);
  const auto on_a = graph("move-1.json", {file_node("f", music), speaker_node("s", a)}, {{"f", "s"}});
  const auto on_b = graph("move-2.json", {file_node("f", music), speaker_node("s", b)}, {{"f", "s"}});
  ChildProcess rec_a = record_monitor(a, heard_a);
  ChildProcess rec_b = record_monitor(b, heard_b);
  Reference ref = reference(20.0);
  ASSERT_EQ(run_engine({on_a, "--seconds", "4", "--at", "2", "reconcile", on_b}), 0);
  rec_a.stop();
  rec_b.stop();
  const Recording played = ref.stop();
  const auto got_a = read_wav(heard_a);
  const auto got_b = read_wav(heard_b);
  ASSERT_TRUE(got_a && got_b);
  // Seconds of sound each sink carried: about two each; a speaker left on A (or played on both)
  // gives A nearer four.
  auto sounding_s = [](const Recording& r) {
    const std::size_t frames = r.samples.size() / std::max<std::size_t>(r.channels, 1);
    std::size_t loud = 0;
    for (std::size_t at = 0; at + WINDOW <= frames; at += WINDOW) {
      loud += tavrin::testing::rms({r.samples.data() + at * r.channels, WINDOW * r.channels}) >= 0.01;
    }
    return static_cast<double>(loud * WINDOW) / 48000.0;
  };
  EXPECT_GT(sounding_s(*got_a), 1.0);
  EXPECT_LT(sounding_s(*got_a), 3.0);
  EXPECT_GT(sounding_s(*got_b), 1.0);
  EXPECT_LT(sounding_s(*got_b), 3.0);
  expect_level(tone_levels(*got_b, 1000), AMPLITUDE, 0.01, "speaker on B");
  expect_no_more_gaps_than(*got_a, played, "speaker on A");
  expect_no_more_gaps_than(*got_b, played, "speaker on B");
}

// A microphone that is a source node, heard on a speaker that nothing else keeps running, in a
// session of its own that holds nothing else: the speaker is scheduled by itself (a speaker
// that followed the capture of a source ran no cycle at all there). What the speaker renders is
// read from its meter's events.
TEST_F(EngineDevices, AMicrophoneSourcePlaysOnASpeakerOfItsOwn) {
  tavrin::testing::OwnPipewireSession own;
  ASSERT_TRUE(own.ready());
  // The speaker's sink first, as a desktop's output device comes before a microphone plugged in.
  ASSERT_TRUE(own.session().create_node("test.mic-out"));
  const auto mic = own.session().play_tone_source("test.mic", 440);
  ASSERT_TRUE(mic);
  const json node = {{"id", "m"}, {"kind", "microphone"}, {"data", {{"deviceId", "test.mic"}}}};
  const auto g = graph("mic-speaker.json", {node, speaker_node("s", "test.mic-out")}, {{"m", "s"}});
  std::vector<std::string> argv{"env"};
  for (const auto& [name, value] : own.environment()) argv.push_back(name + "=" + value);
  argv.insert(argv.end(), {tool_, "run", g, "--seconds", "3"});
  const auto printed = tavrin::testing::output_of(argv, 60s);
  ASSERT_TRUE(printed);
  std::size_t sounding = 0;
  std::istringstream lines(*printed);
  for (std::string line; std::getline(lines, line);) {
    const json e = json::parse(line, nullptr, false);
    if (e.is_discarded() || e.value("event", "") != "audio://meter" || e["payload"].value("nodeId", "") != "s")
      continue;
    const json& peaks = e["payload"]["peaks"];
    sounding += peaks.is_array() && !peaks.empty() && peaks[0].is_number() && peaks[0].get<double>() > 0.05;
  }
  // About 90 ticks in three seconds; the first half second may go to starting up.
  EXPECT_GE(sounding, 45U);
}

// A file on a speaker whose device takes 8192 frames a cycle, in a session of its own whose quantum
// is forced there: after each cycle the worker refills the ring by more blocks than the reader
// keeps queued ahead, and a block it finds not yet read must wait for the reader while the ring
// still holds audio, not go to the device as silence. A cycle that long also outlasts the stalls
// a loaded machine gives the threads involved, so the rule here is that there is no gap at all
// once the device has taken its first cycle (which asks for more than the ring was filled to
// before the period was known).
TEST_F(EngineDevices, AFileOnASpeakerWithALongDevicePeriodPlaysWithoutHoles) {
  tavrin::testing::OwnPipewireSession own;
  ASSERT_TRUE(own.ready());
  auto in_session = [&](const std::vector<std::string>& command) {
    std::vector<std::string> argv{"env"};
    for (const auto& [name, value] : own.environment()) argv.push_back(name + "=" + value);
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  };
  for (const char* key : {"clock.max-quantum", "clock.force-quantum"})
    ASSERT_EQ(tavrin::testing::run_to_end(in_session({"pw-metadata", "-n", "settings", "0", key, "8192"}), 10s), 0);
  ASSERT_TRUE(own.session().create_node("test.long-period"));
  const std::string heard = tavrin::testing::temp_path("long-period.wav");
  ChildProcess recorder(in_session({"pw-record", "--target", "test.long-period", "-P", "{ stream.capture.sink = true }",
                                    "--rate", "48000", "--channels", "2", "--format", "f32", heard}));
  ASSERT_TRUE(recorder.started());
  const auto g =
      graph("long-period.json", {file_node("f", tone(1000, 2.0)), speaker_node("o", "test.long-period")}, {{"f", "o"}});
  ASSERT_EQ(tavrin::testing::run_to_end(in_session({tool_, "run", g, "--seconds", "4"}), 60s), 0);
  recorder.stop();
  const auto rec = read_wav(heard);
  ASSERT_TRUE(rec);
  const std::size_t frames = rec->samples.size() / rec->channels;
  std::size_t first = 0;
  while (first < frames && std::abs(rec->samples[first * rec->channels]) <= 1e-4F) ++first;
  ASSERT_LT(first + 8192, frames);
  const Recording after_first_cycle{
      {rec->samples.begin() + static_cast<std::ptrdiff_t>((first + 8192) * rec->channels), rec->samples.end()},
      rec->channels};
  const std::vector<std::size_t> found = gaps(after_first_cycle);
  EXPECT_TRUE(found.empty()) << found.size() << " silent runs, the first of " << (found.empty() ? 0 : found[0])
                             << " frames";
  expect_level(tone_levels(*rec, 1000), AMPLITUDE, 0.01, "speaker");
}

// A sink monitor heard on a speaker, with a file beside it: the speaker is processed in the
// capture's cycle, and when an edit removes the capture it goes on playing the file by itself.
TEST_F(EngineDevices, ASpeakerGoesOnWithItsFileWhenTheCaptureItFollowedIsRemoved) {
  const std::string in = sink("lead-in");
  const std::string out = sink("lead-out");
  const std::string heard = tavrin::testing::temp_path("lead-out.wav");
  const std::string music = tone(1500, 8.0);
  const json mic = {{"id", "m"}, {"kind", "microphone"}, {"data", {{"deviceId", "monitor:" + in}}}};
  const auto both =
      graph("lead-1.json", {mic, file_node("f", music), speaker_node("s", out)}, {{"m", "s"}, {"f", "s"}});
  const auto file_only = graph("lead-2.json", {file_node("f", music), speaker_node("s", out)}, {{"f", "s"}});
  ChildProcess player({"pw-play", "--target", in, tone(1000, 20.0)});
  ChildProcess recorder = record_monitor(out, heard);
  ASSERT_TRUE(player.started() && recorder.started());
  ASSERT_EQ(run_engine({both, "--seconds", "5", "--at", "2.5", "reconcile", file_only}), 0);
  recorder.stop();
  player.stop();
  const auto rec = read_wav(heard);
  ASSERT_TRUE(rec);
  // Per 100 ms window with sound, in order: the captured tone's level and the file's.
  std::vector<std::pair<double, double>> windows;
  const std::size_t frames = rec->samples.size() / rec->channels;
  for (std::size_t at = 0; at + WINDOW <= frames; at += WINDOW) {
    const std::span<const float> w(rec->samples.data() + at * rec->channels, WINDOW * rec->channels);
    if (tavrin::testing::rms(w) < 0.01) continue;
    windows.emplace_back(tavrin::testing::tone_amplitude(w, rec->channels, 0, 1000),
                         tavrin::testing::tone_amplitude(w, rec->channels, 0, 1500));
  }
  // About 2.5 s of each graph; the edges of the run and of the edit are left out.
  ASSERT_GE(windows.size(), 40U);
  auto near = [](double level) { return std::abs(level - AMPLITUDE) <= 0.02; };
  const std::span<const std::pair<double, double>> first(windows.data() + 2, 10);
  const std::span<const std::pair<double, double>> last(windows.data() + windows.size() - 12, 10);
  EXPECT_GE(std::ranges::count_if(first, [&](const auto& w) { return near(w.first) && near(w.second); }), 8);
  EXPECT_GE(std::ranges::count_if(last, [&](const auto& w) { return w.first < 0.02 && near(w.second); }), 8);
}

// The id the server lists the node `name` under; none when it lists no such node.
std::optional<std::string> node_id_of(const std::string& name) {
  const auto listing = tavrin::testing::output_of({"pw-cli", "ls", "Node"}, 20s);
  if (!listing) return std::nullopt;
  std::istringstream lines(*listing);
  std::string id;
  for (std::string line; std::getline(lines, line);) {
    if (const auto at = line.find("id "); at != std::string::npos && line.find(", type ") != std::string::npos) {
      id = line.substr(at + 3, line.find(',') - at - 3);
    } else if (line.find("node.name = \"" + name + "\"") != std::string::npos) {
      return id;
    }
  }
  return std::nullopt;
}

// Reads the engine's events until the recording `node` reports `seconds` recorded; false at the
// end of its output or after 30 s.
bool recorded_for(ChildProcess& engine, const std::string& node, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto line = engine.read_line(1s);
    if (!line) {
      if (!engine.report_open()) return false;
      continue;
    }
    const json event = json::parse(*line, nullptr, false);
    if (!event.is_object() || event.value("event", "") != "audio://recorder_progress") continue;
    const json& p = event["payload"];
    if (p.value("nodeId", "") == node && p.value("frames", 0.0) >= seconds * 48000.0) return true;
  }
  return false;
}

// A speaker whose sink goes away while it plays must not silence a recording of the same file:
// the recording holds the file frame for frame, the speaker's losses are told with its id.
TEST_F(EngineDevices, ARecordingOfAFileGoesOnWhenTheSpeakerBesideItLosesItsSink) {
  const std::string gone = sink("gone");
  const std::string music = tone(997, 12.0);
  const std::string recorded = tavrin::testing::temp_path("beside-gone.wav");
  const std::string log = tavrin::testing::temp_path("beside-gone.log");
  const auto g =
      graph("beside-gone.json", {file_node("f", music), speaker_node("s", gone), recording_node("r", recorded)},
            {{"f", "s"}, {"f", "r"}});
  ChildProcess engine({tool_, "run", g, "--seconds", "6"}, ChildProcess::Options{log, {}, 1, false});
  ASSERT_TRUE(engine.started());
  // The sink goes once two seconds are recorded.
  ASSERT_TRUE(recorded_for(engine, "r", 2.0));
  const auto id = node_id_of(gone);
  ASSERT_TRUE(id) << gone;
  ASSERT_EQ(tavrin::testing::run_to_end({"pw-cli", "destroy", *id}, 20s), 0);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until && (engine.read_line(1s) || engine.report_open())) {
  }
  ASSERT_EQ(engine.wait(60s), 0);
  const auto rec = read_wav(recorded);
  const auto file = read_wav(music);
  ASSERT_TRUE(rec && file);
  const std::string departure =
      tavrin::audio::pipeline::file_reader::testing::departure_from(rec->samples, file->samples, 2, 4 * 48000);
  EXPECT_TRUE(departure.empty()) << departure;
  std::ostringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_NE(text.str().find("its frames are dropped output=\"s\""), std::string::npos) << text.str();
}

// A speaker whose sink goes away ends alone: a capture of another sink in the same pipeline
// (sharing the server connection) goes on recording what that sink plays.
TEST_F(EngineDevices, ACaptureGoesOnWhenASpeakerInTheSamePipelineLosesItsSink) {
  const std::string kept = sink("kept");
  const std::string gone = sink("gone");
  const std::string recorded = tavrin::testing::temp_path("kept-capture.wav");
  const std::string log = tavrin::testing::temp_path("kept-capture.log");
  const json mic = {{"id", "m"}, {"kind", "microphone"}, {"data", {{"deviceId", "monitor:" + kept}}}};
  const auto g = graph("kept-capture.json",
                       {mic, recording_node("r", recorded), file_node("f", tone(997, 20.0)), speaker_node("s", gone)},
                       {{"m", "r"}, {"f", "s"}});
  ChildProcess player({"pw-play", "--target", kept, tone(1000, 30.0)});
  ASSERT_TRUE(player.started());
  ChildProcess engine({tool_, "run", g, "--seconds", "6"}, ChildProcess::Options{log, {}, 1, false});
  ASSERT_TRUE(engine.started());
  ASSERT_TRUE(recorded_for(engine, "r", 2.0));
  const auto id = node_id_of(gone);
  ASSERT_TRUE(id) << gone;
  ASSERT_EQ(tavrin::testing::run_to_end({"pw-cli", "destroy", *id}, 20s), 0);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until && (engine.read_line(1s) || engine.report_open())) {
  }
  ASSERT_EQ(engine.wait(60s), 0);
  player.stop();
  std::ostringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_NE(text.str().find("audio device error: device \"" + gone + "\""), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("audio device error: device \"" + kept + "\""), std::string::npos) << text.str();
  const auto rec = read_wav(recorded);
  ASSERT_TRUE(rec);
  // The last second still holds the tone.
  const std::size_t frames = rec->samples.size() / rec->channels;
  ASSERT_GE(frames, 5U * 48000U);
  const std::span<const float> last(rec->samples.data() + (frames - 48000) * rec->channels, 48000 * rec->channels);
  EXPECT_NEAR(tavrin::testing::tone_amplitude(last, rec->channels, 0, 1000), AMPLITUDE, 0.05);
}

}  // namespace

namespace {

// What the engine told by the end of its output: the text of each "audio://node_error" by
// node, the final "audio://recorder_progress" by node, and the frames each recording reported.
struct EndEvents {
  std::map<std::string, std::vector<std::string>> node_errors;
  std::map<std::string, json> recorder_ends;
  std::map<std::string, double> recorded;
};

// Reads the engine's events into `out` until `done` holds of them (true), the engine's output
// ends or 60 s have passed (false).
template <typename Done>
bool read_events(ChildProcess& engine, EndEvents& out, Done done) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (done(out)) return true;
    const auto line = engine.read_line(1s);
    if (!line) {
      if (!engine.report_open()) return false;
      continue;
    }
    const json event = json::parse(*line, nullptr, false);
    if (!event.is_object()) continue;
    const std::string name = event.value("event", "");
    const json& p = event["payload"];
    if (name == "audio://node_error") out.node_errors[p.value("nodeId", "")].push_back(p.value("error", ""));
    if (name != "audio://recorder_progress") continue;
    out.recorded[p.value("nodeId", "")] = p.value("frames", 0.0);
    if (p.value("stopped", false)) out.recorder_ends[p.value("nodeId", "")] = p;
  }
  return false;
}

bool any_holds(const std::vector<std::string>& texts, const std::string& part) {
  return std::ranges::any_of(texts, [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

// A device that goes away, or was never there, is told on its node: the speaker on the sink
// removed while it plays, the capture of that sink's monitor, and a speaker aimed at a sink that
// does not exist. The recording fed only by that capture ends where its sound stopped, with the
// capture's error, instead of growing with silence.
TEST_F(EngineDevices, ADeviceThatGoesOrNeverWasIsToldOnItsNodeAndItsRecordingEndsThere) {
  const std::string gone = sink("gone");
  const std::string absent = tavrin::testing::unique_name("absent");
  const std::string recorded = tavrin::testing::temp_path("gone-capture.wav");
  const json mic = {{"id", "m"}, {"kind", "microphone"}, {"data", {{"deviceId", "monitor:" + gone}}}};
  const auto g = graph("gone-devices.json",
                       {file_node("f", tone(997, 20.0)), speaker_node("s", gone), speaker_node("a", absent), mic,
                        recording_node("r", recorded)},
                       {{"f", "s"}, {"f", "a"}, {"m", "r"}});
  ChildProcess engine({tool_, "run", g, "--seconds", "8"}, ChildProcess::Options{{}, {}, 1, false});
  ASSERT_TRUE(engine.started());
  EndEvents events;
  ASSERT_TRUE(read_events(engine, events, [](EndEvents& e) { return e.recorded["r"] >= 2.0 * 48000.0; }));
  const auto id = node_id_of(gone);
  ASSERT_TRUE(id) << gone;
  ASSERT_EQ(tavrin::testing::run_to_end({"pw-cli", "destroy", *id}, 20s), 0);
  (void)read_events(engine, events, [](const EndEvents&) { return false; });
  ASSERT_EQ(engine.wait(60s), 0);
  const std::string lost = "audio device error: device \"" + gone + "\" was disconnected";
  EXPECT_TRUE(any_holds(events.node_errors["s"], lost)) << json(events.node_errors).dump();
  EXPECT_TRUE(any_holds(events.node_errors["m"], lost)) << json(events.node_errors).dump();
  EXPECT_TRUE(any_holds(events.node_errors["a"], "audio device error: device \"" + absent + "\" is not available"))
      << json(events.node_errors).dump();
  ASSERT_TRUE(events.recorder_ends.contains("r"));
  const json& end = events.recorder_ends.at("r");
  EXPECT_NE(end.value("error", "").find(lost), std::string::npos) << end.dump();
  // The sink went after 2 s of recording; the run lasts 8.
  EXPECT_LT(end.value("frames", 0.0), 5.0 * 48000.0) << end.dump();
  const auto rec = read_wav(recorded);
  ASSERT_TRUE(rec);
  EXPECT_LT(rec->samples.size() / rec->channels, 5U * 48000U);
}

// A route from a sink's monitor to a speaker, playing, holds none of the libraries the program
// loads on first use: codecs, compression, TLS and the other services come with what needs them.
TEST_F(EngineDevices, AMonitorToSpeakerRouteLoadsNoneOfTheLibrariesLoadedOnFirstUse) {
  const std::string in = sink("lean-in");
  const std::string out = sink("lean-out");
  const auto g =
      graph("lean-route.json",
            {{{"id", "m"}, {"kind", "microphone"}, {"data", {{"deviceId", "monitor:" + in}}}}, speaker_node("s", out)},
            {{"m", "s"}});
  ChildProcess player({"pw-play", "--target", in, tone(1000, 30.0)});
  ASSERT_TRUE(player.started());
  ChildProcess engine({tool_, "run", g, "--seconds", "20"}, ChildProcess::Options{{}, {}, 1, false});
  ASSERT_TRUE(engine.started());
  // Playing: the speaker's meter shows the tone.
  bool playing = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!playing && std::chrono::steady_clock::now() < deadline && engine.report_open()) {
    const auto line = engine.read_line(1s);
    if (!line) continue;
    const json event = json::parse(*line, nullptr, false);
    if (!event.is_object() || event.value("event", "") != "audio://meter") continue;
    const json& p = event["payload"];
    playing = p.value("nodeId", "") == "s" && p.contains("peaks") && !p["peaks"].empty() && p["peaks"][0].is_number() &&
              p["peaks"][0].get<double>() > 0.1;
  }
  ASSERT_TRUE(playing);
  for (const char* library : {"libFLAC.so", "libmp3lame.so", "libogg.so", "libopus.so", "libz.so", "libusrsctp.so",
                              "libssl.so", "libcrypto.so", "libpulse.so", "libavcodec.so", "librsvg-2.so",
                              "libarchive.so", "libsecret-1.so", "libglib-2.0.so", "libgobject-2.0.so"}) {
    EXPECT_FALSE(tavrin::testing::library_mapped(library, engine.pid())) << library;
  }
  engine.stop();
}

}  // namespace

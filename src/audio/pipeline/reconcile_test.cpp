/*
 * Runs ActivePipeline through starts, edits and teardowns of small audio graphs and judges it by
 * the WAV files it records, the events it emits and the lines it logs. Tests that measure sound
 * write a sine to a temporary directory, apply a graph document that plays it into a recording,
 * and let the recorder's progress events tell them when enough frames have passed. An edit is a
 * second document applied to the same running pipeline. The order of steps matters: the event
 * count that marks an edit is taken after the edit is applied, and a recording is read back after
 * teardown.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <thread>

#include "audio/graph/graph_spec.h"
#include "audio/pipeline/active_pipeline.h"
#include "logs/capture.h"
#include "tests/support/capturing_app_handle.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/test_media.h"

namespace tavrin::audio::pipeline {
namespace {

using namespace std::chrono_literals;
using file_reader::testing::TempDir;

// Peak value of the test sines. A full-level recording therefore has an RMS of 0.5 / sqrt(2),
// about 0.354, which the expected levels below are derived from.
constexpr double AMPLITUDE = 0.5;

// Writes the same sine to both channels. Ten seconds at 48000 Hz give 480000 frames, or 960000
// interleaved floats, and the default 1 kHz tone then has a period of exactly 48 frames, which the
// measuring windows rely on.
void write_sine(const std::string& path, std::uint32_t rate, double seconds, double frequency = 1000.0) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    // Computed afresh from the frame index instead of accumulated, so rounding does not build up
    // into a drift of the tone over the ten seconds.
    const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    samples[2 * i] = samples[2 * i + 1] = static_cast<float>(AMPLITUDE * std::sin(phase));
  }
  file_reader::testing::write_f32_wav(path, rate, 2, samples);
}

// One recording split into channels. A rate of 0 with empty channels is what a file that could not
// be opened yields, and `right` stays empty for a mono file.
struct Recorded {
  std::uint32_t rate = 0;
  std::vector<float> left;   // first channel
  std::vector<float> right;  // second channel, when there is one
};

// Failure to open is not reported here: the empty result makes the size or rate checks of the
// caller fail instead. The tests call this after teardown, once the recording has ended.
Recorded read_recording(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  Recorded out;
  if (file == nullptr) return out;
  // libsndfile counts frames, not samples, so the buffer for the interleaved data needs frames
  // times channels.
  std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(file, all.data(), info.frames);
  sf_close(file);
  out.rate = static_cast<std::uint32_t>(info.samplerate);
  // Steps one whole frame at a time. Channels beyond the second are skipped.
  for (std::size_t i = 0; i < all.size(); i += static_cast<std::size_t>(info.channels)) {
    out.left.push_back(all[i]);
    if (info.channels > 1) out.right.push_back(all[i + 1]);
  }
  return out;
}

// RMS over up to `count` frames from `from`, of the frames the recording holds.
double rms(const std::vector<float>& s, std::size_t from, std::size_t count) {
  // A window that reaches past the end is shortened and the mean is taken over the frames really
  // there, so a short recording does not read as a quieter one.
  const std::size_t end = std::min(from + count, s.size());
  // Covers a window starting at or past the end, where the division below would be by zero or the
  // unsigned difference would wrap.
  if (end <= from) return 0.0;
  double sum = 0;
  for (std::size_t i = from; i < end; ++i) sum += static_cast<double>(s[i]) * static_cast<double>(s[i]);
  return std::sqrt(sum / static_cast<double>(end - from));
}

// Polls a condition until a generous deadline: a loaded machine delays threads, never data.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  // The steady clock is used so that a change of the system time can neither cut the wait short
  // nor stretch it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Looked at only after the condition has failed, so a condition that came true during the last
    // sleep still counts, even when the limit has passed by then.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Index of the first sample above 1e-4, which is -80 dB relative to full scale. An entirely silent
// channel gives its size, so a following check that the recording is longer than this index plus
// some frames fails as it should.
std::size_t first_sound(const std::vector<float>& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) > 1e-4f) return i;
  }
  return s.size();
}

// For amplitude or RMS ratios, hence the factor 20: a ratio of 0.5 is about -6.02 dB. A ratio of 0
// gives minus infinity, which no EXPECT_NEAR accepts.
double db(double ratio) { return 20.0 * std::log10(ratio); }

// Describes a graph as one chain, file1 to gain1, then eq1, delay1 and the second gain where asked
// for, ending in all the recordings. Node ids stay the same from one Doc to the next, so two Docs
// that differ in one field describe an edit of just that. The tests name fields in designated
// initializers, which must follow the declaration order.
struct Doc {
  std::string file;
  double gain_db = -6.0;
  bool eq = true;
  bool delay = false;  // a 1 ms "delay1" at half mix: a whole period of the 1 kHz sine, so its level is the input's
  bool second_gain = false;  // a "gain2" after the chain: a node with no state or delay of its own
  double second_gain_db = 0.0;
  // Another id at the same place in the chain turns an edit into the replacement of one node by
  // another, even when both have the same gain.
  std::string second_gain_id = "gain2";
  std::vector<std::string> recordings;  // one "fileRecording" node per path, "rec1", "rec2"...
  bool app_audio = false;  // an application's audio into "rec1" as well: no such application runs here
  bool dangling_edge = false;
  double volume = 1.0;
  std::vector<bool> overwrite = {};  // "allowOverwrite" of each recording, false where left out
  bool too_wide = false;             // an edge into "eq1" no graph can carry: the compilation fails

  // Builds the JSON document and passes it through graph::read_graph, so the tests start from the
  // same form a document has. The flawed variants must still pass this reading: their refusal is
  // expected later, from reconcile_spec.
  graph::GraphSpec spec() const {
    json::Value nodes = json::Value::array();
    json::Value edges = json::Value::array();
    nodes.push_back({{"id", "file1"}, {"kind", "audioFile"}, {"data", {{"filePath", file}, {"volume", volume}}}});
    nodes.push_back({{"id", "gain1"}, {"kind", "gain"}, {"data", {{"gainDb", gain_db}}}});
    edges.push_back({{"id", "e1"}, {"source", "file1"}, {"target", "gain1"}});
    // Id of the node the chain ends in so far. Each optional node connects to it and then takes
    // its place, so leaving one out joins its neighbours directly.
    std::string last = "gain1";
    if (eq) {
      // Ten bands at 0 dB: the node is there as processing with state of its own, while the level
      // the tests expect stays that of the gains.
      nodes.push_back({{"id", "eq1"}, {"kind", "eq"}, {"data", {{"gainsDb", std::vector<double>(10, 0.0)}}}});
      edges.push_back({{"id", "e2"}, {"source", "gain1"}, {"target", "eq1"}});
      // Changes the edge just added, so this has an effect only while `eq` is set. The handle asks
      // for a channel number of 600, and the expected error names that width.
      if (too_wide) edges.back()["targetHandle"] = "ch600";
      last = "eq1";
    }
    if (delay) {
      nodes.push_back(
          {{"id", "delay1"}, {"kind", "delay"}, {"data", {{"timeMs", 1.0}, {"feedback", 0.0}, {"mix", 0.5}}}});
      edges.push_back({{"id", "e4"}, {"source", last}, {"target", "delay1"}});
      last = "delay1";
    }
    if (second_gain) {
      nodes.push_back({{"id", second_gain_id}, {"kind", "gain"}, {"data", {{"gainDb", second_gain_db}}}});
      edges.push_back({{"id", "e3"}, {"source", last}, {"target", second_gain_id}});
      last = second_gain_id;
    }
    // All recordings hang on the same last node and hear the same signal. Ids count from 1 while
    // the vectors count from 0: recordings[0] becomes "rec1".
    for (std::size_t i = 0; i < recordings.size(); ++i) {
      const std::string id = "rec" + std::to_string(i + 1);
      // The index is checked first, so the overwrite list may be shorter than the list of
      // recordings.
      const bool may_overwrite = i < overwrite.size() && overwrite[i];
      nodes.push_back({{"id", id},
                       {"kind", "fileRecording"},
                       {"data", {{"filePath", recordings[i]}, {"allowOverwrite", may_overwrite}}}});
      edges.push_back({{"id", "r" + id}, {"source", last}, {"target", id}});
    }
    if (app_audio) {
      nodes.push_back({{"id", "app1"}, {"kind", "appAudio"}, {"data", {{"bundleId", "no.such.app"}}}});
      // The edge ends in "rec1", so a Doc with this option needs at least one recording.
      edges.push_back({{"id", "a1"}, {"source", "app1"}, {"target", "rec1"}});
    }
    // The target is the id of no node in the document.
    if (dangling_edge) edges.push_back({{"id", "bad"}, {"source", last}, {"target", "nowhere"}});
    auto read = graph::read_graph({{"nodes", nodes}, {"edges", edges}});
    EXPECT_TRUE(read.has_value()) << read.error();
    return *read;
  }
};

// GoogleTest builds a new fixture for each test, so events, log lines and files do not carry over
// between them. Members are destroyed in reverse order: the pipeline goes first, while the log
// capture, the app handle and the directory its recordings lie in still exist.
class Reconcile : public ::testing::Test {
 protected:
  // Runs after the members are initialized, so both paths already exist as strings. The ten
  // seconds outlast the short waits, and tests that edit a running recording mostly loop the file
  // as well, so a slow machine does not run it dry.
  Reconcile() {
    write_sine(sine_48k, 48000, 10.0);
    write_sine(sine_44k, 44100, 10.0);
  }

  // Uses whatever `app` points to at the time of the call. The event helpers below read the same
  // member, so a test that runs a pipeline of its own must pass it this handle for them to see its
  // events.
  Result apply(const Doc& doc) { return pipeline.reconcile_spec(doc.spec(), app); }

  // The frames a recorder last reported in the progress events from the `from`th event on.
  std::uint64_t frames_of(const std::string& node, std::size_t from = 0) const {
    // One copy is examined throughout, since the running pipeline may add events in the meantime.
    const auto all = app->events();
    // Stays 0 if the node has reported nothing since `from`. The loop does not stop at the first
    // match, so a later report replaces an earlier one.
    std::uint64_t frames = 0;
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].name == "audio://recorder_progress" && all[i].payload.value("nodeId", "") == node)
        frames = all[i].payload.value("frames", std::uint64_t{0});
    }
    return frames;
  }
  // Waits until the recorder has written `frames` more than it had reported before the `from`th event.
  ::testing::AssertionResult recorded(const std::string& node, std::uint64_t frames, std::size_t from = 0) const {
    // `frames` is compared with the reported count itself, so a caller waiting for more after an
    // edit adds what was reported so far: with 40000 reported and 38400 more wanted it passes
    // 78400. `from` keeps reports made before the edit from ending the wait early.
    if (wait_until([&] { return frames_of(node, from) >= frames; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << node << " reported " << frames_of(node, from) << " of " << frames
                                         << " frames";
  }

  // The "audio://recorder_progress" events that end a recording, by node id.
  std::size_t stopped_events(const std::string& node) const {
    // A count and not a flag, so that the tests can tell a recording that ended once from one
    // ended twice.
    std::size_t n = 0;
    for (const auto& e : app->events()) {
      if (e.name == "audio://recorder_progress" && e.payload.value("nodeId", "") == node &&
          e.payload.contains("stopped") && e.payload["stopped"] == true) {
        ++n;
      }
    }
    return n;
  }
  // Counts by the beginning of the message, as the rest of a line holds values. The number of
  // "pipeline reconciled" lines shows how many applies did more than find nothing to do.
  std::size_t records(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.message.starts_with(message) ? 1u : 0u;
    return n;
  }

  // Declared ahead of the two paths because their initializers call it.
  TempDir dir;
  std::string sine_48k = dir.file("sine48.wav");
  std::string sine_44k = dir.file("sine44.wav");
  // Tests that loop over cases put a new handle here for each one, which starts them off with an
  // empty event list.
  std::shared_ptr<commands::CapturingAppHandle> app = std::make_shared<commands::CapturingAppHandle>();
  // Declared before the pipeline, so it is already capturing when the pipeline is constructed.
  logs::Capture log;
  ActivePipeline pipeline;
};

TEST_F(Reconcile, FileThroughGainIntoARecording) {
  const std::string out = dir.file("out.wav");
  ASSERT_TRUE(apply({.file = sine_48k, .eq = false, .recordings = {out}}).has_value());
  // One and a half seconds at 48000 Hz, well above the 4800 + 24000 frames the level check needs.
  ASSERT_TRUE(recorded("rec1", 72000));
  EXPECT_EQ(pipeline.inspect().recorders.size(), 1u);
  // Ends the recording, so that the file can be read and its one stop event counted.
  pipeline.teardown();

  const Recorded rec = read_recording(out);
  ASSERT_EQ(rec.rate, 48000u);
  // Starts 100 ms after the first sound, which keeps the onset out of the measurement.
  const std::size_t from = first_sound(rec.left) + 4800;
  ASSERT_GT(rec.left.size(), from + 24000);
  // The -6 dB gain as a factor is 10^(-6/20), about 0.501, so the expected RMS is 0.354 * 0.501,
  // about 0.177.
  const double expected = AMPLITUDE / std::numbers::sqrt2 * 0.501;
  // The 24000 frames are 500 whole periods of the tone, so no cut-off period shifts the RMS.
  EXPECT_NEAR(db(rms(rec.left, from, 24000) / expected), 0.0, 0.1);

  EXPECT_EQ(stopped_events("rec1"), 1u);
  bool metered = false;
  for (const auto& e : app->events()) metered = metered || e.name == "audio://meter";
  EXPECT_TRUE(metered);
  // Starts false so that a missing summary line fails as well as a wrong one. The expected counts
  // follow from the Doc: file1 is the input, gain1 the effect, rec1 both the recorder and the
  // output, with one edge on either side of the gain.
  bool summary = false;
  for (const auto& line : log.lines()) {
    if (line.message.starts_with("pipeline reconciled")) {
      EXPECT_EQ(line.target, "audio::pipeline");
      summary =
          line.message.find("inputs=1") != std::string::npos && line.message.find("speakers=0") != std::string::npos &&
          line.message.find("recorders=1") != std::string::npos &&
          line.message.find("outputs=1") != std::string::npos && line.message.find("effects=1") != std::string::npos &&
          line.message.find("edges=2") != std::string::npos;
      EXPECT_TRUE(summary) << line.message;
    }
  }
  EXPECT_TRUE(summary);
}

TEST_F(Reconcile, GainEditIsSwappedIntoTheSameRecording) {
  const std::string out = dir.file("out.wav");
  ASSERT_TRUE(apply({.file = sine_48k, .recordings = {out}}).has_value());
  // Without the loop the file could end while the test waits on a slow machine, and silence would
  // be measured instead of the tone.
  pipeline.set_audio_file_loop("file1", true);
  ASSERT_TRUE(recorded("rec1", 38400));
  ASSERT_TRUE(apply({.file = sine_48k, .gain_db = -12.0, .recordings = {out}}).has_value());
  // The edit's value reaches the running graph; the update the interface sends too changes
  // nothing more.
  pipeline.update_effect("gain1", json::Value{{"gainDb", -12.0}});
  // Marks the end of the edit in the event list: the wait that follows accepts only reports made
  // from here on, by a recorder that is still running.
  const std::size_t updated = app->events().size();
  ASSERT_TRUE(recorded("rec1", frames_of("rec1") + 38400, updated));
  // Checked before teardown, which ends the recording itself. A stop event here would mean the
  // edit had closed the file and begun again.
  EXPECT_EQ(stopped_events("rec1"), 0u);
  pipeline.teardown();
  EXPECT_EQ(stopped_events("rec1"), 1u);

  const Recorded rec = read_recording(out);
  const std::size_t from = first_sound(rec.left);
  ASSERT_GT(rec.left.size(), from + 48000);
  // Both levels are in the one file, 6 dB apart, with no silent gap between them.
  const double before = rms(rec.left, from + 4800, 9600);
  // Measures from 14400 to 4800 frames before the end: late enough to lie after the edit, and
  // clear of the last 100 ms. The 9600 frames are 200 whole periods.
  const double after = rms(rec.left, rec.left.size() - 14400, 9600);
  EXPECT_NEAR(db(after / before), -6.0, 0.1);
  std::size_t longest_silence = 0;
  std::size_t run = 0;
  // The last 4800 frames are left out, so that the end of the recording does not count as a gap.
  for (std::size_t i = from; i < rec.left.size() - 4800; ++i) {
    // A single sample near a zero crossing makes a run of 1. The sine moves on by about 0.016 per
    // sample there even at -12 dB, far above the threshold, so longer runs are real silence.
    run = std::fabs(rec.left[i]) < 1e-4f ? run + 1 : 0;
    longest_silence = std::max(longest_silence, run);
  }
  // The swapped-in graph's fresh source ring may miss part of its first block, never more.
  EXPECT_LT(longest_silence, 1024u);
}

// What a running recording hears through an edit: the new level at once, and never a step or a
// bend further than the 1 kHz sine itself makes from one sample to the next, whether the edit
// changes values alone (the running graph keeps playing), inserts or removes a node (a new graph
// takes over where the old one stopped) or swaps a new graph in around a node with state of its
// own. A gain heard or left at once would step the level where the swap falls; a delay heard
// from rest would drop to half the sine for its first millisecond. A node that takes another's
// place comes in from silence as the other fades out: the sine its consumer heard was the
// other's, not its input.
TEST_F(Reconcile, AnEditOfARunningChainNeverBreaksTheSound) {
  // `gain_change_db` is the level after the edit relative to the level before it, the sum of the
  // gains in `after` less the sum in `before`.
  struct Case {
    std::string name;
    Doc before;
    Doc after;
    double gain_change_db;
  };
  const std::string out = dir.file("out.wav");
  // Except in "node inserted", which stays at -6 dB, the louder side of each case adds up to 0 dB
  // and none goes above, so the limits computed from the full AMPLITUDE below hold for all. The
  // delay cases expect no change since 1 ms is 48 frames, one whole period: the dry and the
  // delayed half coincide and add up to the input.
  const std::vector<Case> cases = {
      {"value only",
       {.file = sine_48k, .recordings = {out}},
       {.file = sine_48k, .gain_db = 0.0, .recordings = {out}},
       6.0},
      {"node inserted",
       {.file = sine_48k, .eq = false, .recordings = {out}},
       {.file = sine_48k, .eq = false, .second_gain = true, .recordings = {out}},
       0.0},
      {"gain inserted at +6 dB",
       {.file = sine_48k, .eq = false, .recordings = {out}},
       {.file = sine_48k, .eq = false, .second_gain = true, .second_gain_db = 6.0, .recordings = {out}},
       6.0},
      {"gain at +6 dB removed",
       {.file = sine_48k, .eq = false, .second_gain = true, .second_gain_db = 6.0, .recordings = {out}},
       {.file = sine_48k, .eq = false, .recordings = {out}},
       -6.0},
      {"gain at +6 dB replaced by another",
       {.file = sine_48k, .eq = false, .second_gain = true, .second_gain_db = 6.0, .recordings = {out}},
       {.file = sine_48k,
        .eq = false,
        .second_gain = true,
        .second_gain_db = 6.0,
        .second_gain_id = "gain3",
        .recordings = {out}},
       0.0},
      {"gain at +6 dB replaced by one at unity",
       {.file = sine_48k, .eq = false, .second_gain = true, .second_gain_db = 6.0, .recordings = {out}},
       {.file = sine_48k, .eq = false, .second_gain = true, .second_gain_id = "gain3", .recordings = {out}},
       -6.0},
      {"delay inserted",
       {.file = sine_48k, .gain_db = 0.0, .eq = false, .recordings = {out}},
       {.file = sine_48k, .gain_db = 0.0, .eq = false, .delay = true, .recordings = {out}},
       0.0},
      {"delay playing on through a swap",
       {.file = sine_48k, .gain_db = 0.0, .eq = false, .delay = true, .recordings = {out}},
       {.file = sine_48k, .gain_db = 0.0, .eq = false, .delay = true, .second_gain = true, .recordings = {out}},
       0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder has the id "rec1" in every case, so reports left over from the previous one
    // would satisfy the waits at once.
    app = std::make_shared<commands::CapturingAppHandle>();
    ActivePipeline p;
    ASSERT_TRUE(p.reconcile_spec(c.before.spec(), app).has_value());
    // The file holds exactly 10000 periods of the tone, so its end joins its beginning without a
    // step, and a wrap during the recording does not disturb the smoothness checks.
    p.set_audio_file_loop("file1", true);
    ASSERT_TRUE(recorded("rec1", 24000));
    ASSERT_TRUE(p.reconcile_spec(c.after.spec(), app).has_value());
    const std::size_t edited = app->events().size();
    ASSERT_TRUE(recorded("rec1", frames_of("rec1") + 24000, edited));
    // The whole sound must be in one file for the seam to be examined, so the edit may not have
    // ended the recording.
    EXPECT_EQ(stopped_events("rec1"), 0u);
    p.teardown();

    const Recorded rec = read_recording(out);
    const std::size_t from = first_sound(rec.left);
    ASSERT_GT(rec.left.size(), from + 48000);
    const double before = rms(rec.left, from + 4800, 9600);
    const double after = rms(rec.left, rec.left.size() - 14400, 9600);
    EXPECT_NEAR(db(after / before), c.gain_change_db, 0.1);
    // The sine's largest step and bend from one sample to the next. A step in level shows as a
    // bend even where the sine crosses zero, and a step does not.
    const double omega = 2.0 * std::numbers::pi * 1000.0 / 48000.0;
    // Omega is 2 pi / 48, about 0.131 radians per frame, so the sine moves by at most about 0.065
    // from one sample to the next.
    const double slope = omega * AMPLITUDE;
    // Largest second difference of the sine, about 0.0086. A level doubling from 0.25 to 0.5 right
    // at a zero crossing keeps each step within the slope limit but bends by about 0.033, nearly
    // four times this value.
    const double bend = 2.0 * (1.0 - std::cos(omega)) * AMPLITUDE;
    double steepest = 0.0;
    double sharpest = 0.0;
    std::size_t steepest_at = from;
    std::size_t sharpest_at = from;
    // Covers everything from the first sound to the last frame, since the frame where the edit
    // takes effect is not known.
    for (std::size_t i = from + 1; i < rec.left.size(); ++i) {
      const double x1 = rec.left[i - 1];
      const double x2 = rec.left[i];
      if (std::fabs(x2 - x1) > steepest) {
        steepest = std::fabs(x2 - x1);
        steepest_at = i;
      }
      // Past the start, where the equaliser sets out from rest.
      if (i < from + 4800) continue;
      // In range because the frames just after the first sound were skipped above, so i is at
      // least 4800.
      const double x0 = rec.left[i - 2];
      if (std::fabs(x2 - 2.0 * x1 + x0) > sharpest) {
        sharpest = std::fabs(x2 - 2.0 * x1 + x0);
        sharpest_at = i;
      }
    }
    // The margins of 5 and 10 percent leave room for rounding and for a smooth change of level.
    // The frame in the message shows whether a failure lies near the edit.
    EXPECT_LT(steepest, 1.05 * slope) << "at frame " << steepest_at;
    EXPECT_LT(sharpest, 1.1 * bend) << "at frame " << sharpest_at;
    // The cases share one path and do not ask to overwrite, so each has to start without the file.
    std::filesystem::remove(out);
  }
}

TEST_F(Reconcile, ChangedPathRebuildsAndRemovedOutputFinalizes) {
  const std::string a = dir.file("a.wav");
  const std::string b = dir.file("b.wav");
  const std::string c = dir.file("c.wav");
  ASSERT_TRUE(apply({.file = sine_48k, .recordings = {a, b}}).has_value());
  pipeline.set_audio_file_loop("file1", true);
  ASSERT_TRUE(recorded("rec1", 19200));
  ASSERT_TRUE(recorded("rec2", 19200));
  // rec1 moves to another file, rec2 leaves the graph.
  ASSERT_TRUE(apply({.file = sine_48k, .recordings = {c}}).has_value());
  // Checked directly after the apply, with no wait: both old recordings must have ended by the
  // time it returns.
  EXPECT_EQ(stopped_events("rec1"), 1u);
  EXPECT_EQ(stopped_events("rec2"), 1u);
  EXPECT_EQ(pipeline.inspect().recorders.size(), 1u);
  // The new recording reports under the id of the old one, which has already passed 19200 frames.
  // Only events from here on may satisfy the wait.
  const std::size_t moved = app->events().size();
  ASSERT_TRUE(recorded("rec1", 19200, moved));
  pipeline.teardown();
  for (const auto& path : {a, b, c}) {
    const Recorded rec = read_recording(path);
    EXPECT_GT(rec.left.size(), 9600u) << path;
    // The level expected at -6 dB is about 0.177, so 0.1 tells the tone from silence without
    // depending on the exact onset.
    EXPECT_GT(rms(rec.left, first_sound(rec.left), 4800), 0.1) << path;
  }
}

TEST_F(Reconcile, AChangedFilePathIsHeardInTheRunningRecording) {
  // Another tone at the same rate: what is heard is the new file, not the old one restarted.
  const std::string sine_2k = dir.file("sine2k.wav");
  write_sine(sine_2k, 48000, 10.0, 2000.0);
  const std::string out = dir.file("out.wav");
  ASSERT_TRUE(apply({.file = sine_48k, .eq = false, .recordings = {out}}).has_value());
  pipeline.set_audio_file_loop("file1", true);
  ASSERT_TRUE(recorded("rec1", 24000));
  ASSERT_TRUE(apply({.file = sine_2k, .eq = false, .recordings = {out}}).has_value());
  // Set again after the edit so that the newly opened file loops as well and lasts through the
  // wait.
  pipeline.set_audio_file_loop("file1", true);
  const std::size_t changed = app->events().size();
  ASSERT_TRUE(recorded("rec1", frames_of("rec1") + 24000, changed));
  EXPECT_EQ(stopped_events("rec1"), 0u);
  pipeline.teardown();

  const Recorded rec = read_recording(out);
  const std::size_t from = first_sound(rec.left) + 4800;
  ASSERT_GT(rec.left.size(), from + 24000);
  // Ends 14400 frames after the first sound, while the edit comes after 24000 reported frames, so
  // the head holds the old tone alone. In 9600 frames there are 200 periods of 1 kHz and 400 of 2
  // kHz, both whole, so neither tone leaks into the measurement of the other.
  const std::span<const float> head = std::span(rec.left).subspan(from, 9600);
  const std::span<const float> tail = std::span(rec.left).last(9600);
  const double level = AMPLITUDE * 0.501;  // the -6 dB gain
  // Each end is tested for the tone it should have and for the absence of the other. A level alone
  // would not tell the files apart, as both sines have the same amplitude.
  EXPECT_NEAR(tavrin::testing::tone_amplitude(head, 1, 0, 1000.0), level, 0.02);
  EXPECT_LT(tavrin::testing::tone_amplitude(head, 1, 0, 2000.0), 0.01);
  EXPECT_NEAR(tavrin::testing::tone_amplitude(tail, 1, 0, 2000.0), level, 0.02);
  EXPECT_LT(tavrin::testing::tone_amplitude(tail, 1, 0, 1000.0), 0.01);
}

TEST_F(Reconcile, NothingChangedRestartsNothing) {
  const Doc doc{.file = sine_48k, .recordings = {dir.file("out.wav")}};
  ASSERT_TRUE(apply(doc).has_value());
  // The address of the handle inside the pipeline's input map, to be compared with the one found
  // after the second apply.
  const auto* reader = &std::get<input::AudioFileHandle>(pipeline.inspect().inputs.at("file1").handle);
  ASSERT_TRUE(apply(doc).has_value());
  // Two applies but one line: the second, with an identical document, must return success without
  // reconciling anything.
  EXPECT_EQ(records("pipeline reconciled"), 1u);
  EXPECT_EQ(&std::get<input::AudioFileHandle>(pipeline.inspect().inputs.at("file1").handle), reader);
  EXPECT_TRUE(pipeline.inspect().meter_thread.has_value());
  EXPECT_EQ(stopped_events("rec1"), 0u);
}

TEST_F(Reconcile, OutputsThatRunOnStayWatched) {
  const std::string first = dir.file("first.wav");
  ASSERT_TRUE(apply({.file = sine_48k, .recordings = {first}}).has_value());
  ASSERT_TRUE(apply({.file = sine_48k, .recordings = {first, dir.file("second.wav")}}).has_value());
  std::vector<std::string> labels;
  for (const auto& meta : pipeline.inspect().output_metas) labels.push_back(meta.label);
  // Sorted so that the comparison does not depend on the order in which the outputs are kept.
  std::ranges::sort(labels);
  EXPECT_EQ(labels, (std::vector<std::string>{"out=rec1", "out=rec2"}));
  // Exactly one: zero would mean the output that ran on had lost its meter source, two that the
  // edit had registered it again.
  EXPECT_EQ(std::ranges::count(pipeline.inspect().source_metas, std::string("rec1"), &dag::SourceMeta::output), 1);
  EXPECT_EQ(stopped_events("rec1"), 0u);
}

TEST_F(Reconcile, VolumeReachesARunningInputOnlyThroughAFullApply) {
  const std::string out = dir.file("out.wav");
  ASSERT_TRUE(apply({.file = sine_48k, .recordings = {out}}).has_value());
  // Keeps hold of the cell itself, so that the later checks see whether the running input is
  // changed in place or given another cell.
  const auto volume = pipeline.inspect().inputs.at("file1").volume;
  // Volume alone is in no signature: the fast path leaves the cell alone.
  ASSERT_TRUE(apply({.file = sine_48k, .recordings = {out}, .volume = 0.25}).has_value());
  // The 0.25 was accepted but not stored. The next edit uses 0.5, so the value read afterwards
  // shows which of the two applies wrote it. Both fractions are exact as floats, which allows
  // EXPECT_EQ.
  EXPECT_EQ(volume->load(), 1.0f);
  // The gain edit is what makes this more than a volume change, and the volume travels along with
  // it.
  ASSERT_TRUE(apply({.file = sine_48k, .gain_db = -3.0, .recordings = {out}, .volume = 0.5}).has_value());
  EXPECT_EQ(pipeline.inspect().inputs.at("file1").volume, volume);  // the same running input
  EXPECT_EQ(volume->load(), 0.5f);
  EXPECT_EQ(stopped_events("rec1"), 0u);
}

TEST_F(Reconcile, RefusedEditLeavesThePipelineAsItWas) {
  Doc doc{.file = sine_48k, .recordings = {dir.file("out.wav")}};
  ASSERT_TRUE(apply(doc).has_value());
  // Taken before the edit and compared after it, to show that the refused document has not become
  // the current one.
  const auto before = pipeline.graph();
  doc.dangling_edge = true;
  // A valid change alongside the invalid edge: if any part of a refused document were applied,
  // this one would show.
  doc.gain_db = 0.0;
  const auto refused = apply(doc);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), error::AppError::Kind::Validation);
  EXPECT_EQ(pipeline.graph(), before);
  EXPECT_EQ(pipeline.inspect().recorders.size(), 1u);
  EXPECT_EQ(records("pipeline reconciled"), 1u);
  EXPECT_EQ(stopped_events("rec1"), 0u);
}

TEST_F(Reconcile, FailedApplyLeavesAnEmptyPipeline) {
  ASSERT_TRUE(apply({.file = sine_48k, .recordings = {dir.file("out.wav")}}).has_value());
  // Unlike the refused edit above, this document is well formed and fails while it is being
  // applied, because nothing can supply the audio for "app1". The result is then an empty pipeline
  // and not the previous one.
  const auto failed = apply({.file = sine_48k, .recordings = {dir.file("out.wav")}, .app_audio = true});
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(pipeline.graph().has_value());
  EXPECT_TRUE(pipeline.inspect().inputs.empty());
  EXPECT_TRUE(pipeline.inspect().recorders.empty());
  EXPECT_FALSE(pipeline.inspect().meter_thread.has_value());
  // The recording that was running is still ended properly, and once only.
  EXPECT_EQ(stopped_events("rec1"), 1u);
}

// Nothing on disk changes before the graph that writes a recording runs: a start whose
// compilation fails leaves a file it may overwrite as it was and creates no new one, so the same
// start can be tried again.
TEST_F(Reconcile, AFailedStartLeavesRecordingFilesAsTheyWere) {
  const std::string kept = dir.file("kept.wav");
  const std::string fresh = dir.file("fresh.wav");
  // The temporary stream is destroyed at the end of the statement, so the 23 bytes are written and
  // the file is closed before the first apply.
  std::ofstream(kept) << "twenty-three bytes here";
  Doc doc{.file = sine_48k, .recordings = {kept, fresh}, .overwrite = {true, false}, .too_wide = true};
  // The second round starts from whatever the first left behind. A "fresh.wav" created by a failed
  // start would be there already, and it is not marked for overwriting.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto failed = apply(doc);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().display().find("would carry 600 channels"), std::string::npos) << failed.error().display();
    EXPECT_EQ(std::filesystem::file_size(kept), 23u);
    EXPECT_FALSE(std::filesystem::exists(fresh));
  }
  // The paths and overwrite flags stay the same, so the start that now succeeds differs from the
  // failed ones in nothing but the edge.
  doc.too_wide = false;
  ASSERT_TRUE(apply(doc).has_value());
  ASSERT_TRUE(recorded("rec2", 4800));
  pipeline.teardown();
  // The text is gone and a readable recording is in its place. Had the old bytes stayed,
  // read_recording would return an empty result.
  EXPECT_GT(read_recording(kept).left.size(), 4800u);
  EXPECT_GT(read_recording(fresh).left.size(), 4800u);
}

TEST_F(Reconcile, RecordingKeepsItsRateWhenItsSourceRateChanges) {
  const std::string out = dir.file("out.wav");
  ASSERT_TRUE(apply({.file = sine_48k, .eq = false, .recordings = {out}}).has_value());
  pipeline.set_audio_file_loop("file1", true);
  ASSERT_TRUE(recorded("rec1", 28800));
  ASSERT_TRUE(apply({.file = sine_44k, .eq = false, .recordings = {out}}).has_value());
  pipeline.set_audio_file_loop("file1", true);
  // The rate belongs to the open file, whose header and earlier frames are at 48000 Hz. The new
  // source therefore has to be converted to it, while a new recording of the same 44.1 kHz file
  // takes 44100, as the next test shows.
  EXPECT_EQ(pipeline.inspect().recorders.at("rec1").rate, 48000u);
  const std::size_t changed = app->events().size();
  ASSERT_TRUE(recorded("rec1", frames_of("rec1") + 28800, changed));
  EXPECT_EQ(stopped_events("rec1"), 0u);
  pipeline.teardown();
  const Recorded rec = read_recording(out);
  EXPECT_EQ(rec.rate, 48000u);
  // The resampled tail is still the same tone at the same level.
  const double full = AMPLITUDE / std::numbers::sqrt2;
  EXPECT_NEAR(db(rms(rec.left, rec.left.size() - 14400, 9600) / full), -6.0, 0.2);
}

TEST_F(Reconcile, ARecordingFedOnlyByA44kFileRecordsAt44100Hz) {
  const std::string out = dir.file("out.wav");
  ASSERT_TRUE(apply({.file = sine_44k, .eq = false, .recordings = {out}}).has_value());
  // With no other source in the graph, the recorder takes the rate of the file and no conversion
  // is needed.
  EXPECT_EQ(pipeline.inspect().recorders.at("rec1").rate, 44100u);
  ASSERT_TRUE(recorded("rec1", 22050));
  pipeline.teardown();
  const Recorded rec = read_recording(out);
  EXPECT_EQ(rec.rate, 44100u);
  const double expected = AMPLITUDE / std::numbers::sqrt2 * 0.501;
  // The windows are scaled to this rate: 4410 frames are 100 ms and 8820 are 200 ms, or 200
  // periods of 44.1 frames.
  EXPECT_NEAR(db(rms(rec.left, first_sound(rec.left) + 4410, 8820) / expected), 0.0, 0.1);
}

// Builds a graph from triples of id, kind and data, the last being JSON text that is parsed here.
// An edge gets its id from its two ends, "f>g" for one from "f" to "g", so a pair should be listed
// once.
graph::GraphSpec document(const std::vector<std::array<std::string, 3>>& nodes,
                          const std::vector<std::pair<std::string, std::string>>& edges) {
  json::Value n = json::Value::array();
  json::Value e = json::Value::array();
  for (const auto& [id, kind, data] : nodes)
    n.push_back({{"id", id}, {"kind", kind}, {"data", json::Value::parse(data)}});
  for (const auto& [from, to] : edges) e.push_back({{"id", from + ">" + to}, {"source", from}, {"target", to}});
  return *graph::read_graph({{"nodes", n}, {"edges", e}});
}

TEST_F(Reconcile, OutputsSharingACutAreRecompiledTogether) {
  // Two recordings behind one gain (a cut: the first computes it, the second reads it), the
  // first with a gain of its own; or two independent chains.
  const std::string file = R"({"filePath": ")" + sine_48k + R"("})";
  const std::string a = R"({"filePath": ")" + dir.file("a.wav") + R"("})";
  const std::string b = R"({"filePath": ")" + dir.file("b.wav") + R"("})";
  // A look-ahead is taken only when an instance is built: its edit recompiles what the node reaches.
  auto limiter = [](double lookahead_ms) {
    // Doubled braces are literal ones to fmt. The single pair takes the look-ahead, the one value
    // that differs between the two documents of a case.
    return fmt::format(R"({{"ceilingDb": -1, "lookaheadMs": {}, "releaseMs": 50}})", lookahead_ms);
  };
  // The limiter feeds "ra" alone, yet "rb" must be recompiled too: it reads the output of "g",
  // which is computed as part of the graph of "ra".
  auto shared = [&](double lookahead_ms) {
    return document({{"f", "audioFile", file},
                     {"g", "gain", R"({"gainDb": -6})"},
                     {"own", "limiter", limiter(lookahead_ms)},
                     {"ra", "fileRecording", a},
                     {"rb", "fileRecording", b}},
                    {{"f", "g"}, {"g", "own"}, {"own", "ra"}, {"g", "rb"}});
  };
  // The chains have nothing but the file in common, so a change of the limiter concerns "ra" and
  // leaves "rb" running as it was.
  auto apart = [&](double lookahead_ms) {
    return document({{"f", "audioFile", file},
                     {"ga", "limiter", limiter(lookahead_ms)},
                     {"gb", "gain", R"({"gainDb": -6})"},
                     {"ra", "fileRecording", a},
                     {"rb", "fileRecording", b}},
                    {{"f", "ga"}, {"f", "gb"}, {"ga", "ra"}, {"gb", "rb"}});
  };
  struct Case {
    std::string name;
    std::function<graph::GraphSpec(double)> doc;
    // How many of the two outputs should have a new block counter after the edit.
    std::size_t recompiled;
  };
  for (const Case& c : {Case{"cut", shared, 2}, Case{"no cut", apart, 1}}) {
    app = std::make_shared<commands::CapturingAppHandle>();
    ActivePipeline p;
    ASSERT_TRUE(p.reconcile_spec(c.doc(5.0), app).has_value()) << c.name;
    ASSERT_EQ(p.inspect().output_metas.size(), 2u) << c.name;
    // The addresses serve as identities: an output whose counter is still in this list after the
    // edit kept its compiled graph.
    std::vector<const void*> counters;  // a recompiled output's graph counts its blocks in a new cell
    for (const auto& meta : p.inspect().output_metas) counters.push_back(meta.block_counter.get());
    ASSERT_TRUE(p.reconcile_spec(c.doc(6.0), app).has_value()) << c.name;
    EXPECT_EQ(p.inspect().output_metas.size(), 2u) << c.name;
    EXPECT_EQ(static_cast<std::size_t>(std::ranges::count_if(
                  p.inspect().output_metas,
                  [&](const dag::OutputMeta& meta) {
                    return std::ranges::find(counters, meta.block_counter.get()) == counters.end();
                  })),
              c.recompiled)
        << c.name;
    EXPECT_EQ(p.inspect().recorders.size(), 2u) << c.name;
    // Recompiling an output replaces its graph, not its recorder, so neither file may have been
    // closed.
    EXPECT_EQ(stopped_events("ra") + stopped_events("rb"), 0u) << c.name;
    p.teardown();
    // Both cases write to the same two paths, so the files are cleared for the next one.
    std::filesystem::remove(dir.file("a.wav"));
    std::filesystem::remove(dir.file("b.wav"));
  }
}

// An edit that changes only edges, not one node, must reach a running recording: the edges
// decide what it hears as much as the nodes do.
TEST_F(Reconcile, AnEdgeOnlyEditChangesWhatARunningRecordingHears) {
  const std::string out = dir.file("out.wav");
  const std::string file = R"({"filePath": ")" + sine_48k + R"("})";
  const std::string rec = R"({"filePath": ")" + out + R"("})";
  // The constructor lets an edge be written as two strings, or as three when it goes to a
  // particular channel of its target.
  struct Edge {
    Edge(std::string f, std::string t, std::optional<std::string> h = std::nullopt)
        : from(std::move(f)), to(std::move(t)), target_handle(std::move(h)) {}
    std::string from, to;
    std::optional<std::string> target_handle;
  };
  // The nodes are the same in every document this makes. What changes in the recording can
  // therefore come only from the edges.
  auto doc = [&](const std::vector<Edge>& edges) {
    json::Value n = json::Value::array();
    for (const auto& [id, kind, data] : std::vector<std::array<std::string, 3>>{
             {"f", "audioFile", file},
             // The limiter acts only on the loud signal: ahead of the gain it takes 6 dB off
             // the -6 dBFS tone, behind it nothing.
             {"lim", "limiter", R"({"ceilingDb": -12, "lookaheadMs": 5, "releaseMs": 50})"},
             {"g", "gain", R"({"gainDb": -12})"},
             {"rec", "fileRecording", rec}})
      n.push_back({{"id", id}, {"kind", kind}, {"data", json::Value::parse(data)}});
    json::Value e = json::Value::array();
    for (const Edge& edge : edges) {
      json::Value v = {{"id", edge.from + ">" + edge.to}, {"source", edge.from}, {"target", edge.to}};
      // The key is left out entirely for an edge without a handle.
      if (edge.target_handle) v["targetHandle"] = *edge.target_handle;
      e.push_back(std::move(v));
    }
    return *graph::read_graph({{"nodes", n}, {"edges", e}});
  };
  // RMS of the tone as the file holds it, the 0 dB reference for the levels in the table.
  const double tone = AMPLITUDE / std::numbers::sqrt2;
  struct Case {
    std::string name;
    std::vector<Edge> before, after;
    // The level in dB of the tone on each channel, before and after the edit; nullopt: silent.
    std::array<std::optional<double>, 2> heard_before, heard_after;
  };
  // The tone peaks at -6 dBFS. Limited first, it falls to the ceiling of -12, and the gain takes
  // it to -24, which is 18 dB below the tone. With the gain first it reaches the limiter at -18
  // dBFS, under the ceiling, and passes unchanged, 12 dB below the tone. The second case keeps
  // that order and moves the last edge to the other channel.
  const std::vector<Case> cases = {
      {"effects reordered",
       {{"f", "lim"}, {"lim", "g"}, {"g", "rec"}},
       {{"f", "g"}, {"g", "lim"}, {"lim", "rec"}},
       {-18.0, -18.0},
       {-12.0, -12.0}},
      {"an edge moved from ch1 to ch2",
       {{"f", "g"}, {"g", "lim"}, {"lim", "rec", "ch1"}},
       {{"f", "g"}, {"g", "lim"}, {"lim", "rec", "ch2"}},
       {-12.0, std::nullopt},
       {std::nullopt, -12.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app = std::make_shared<commands::CapturingAppHandle>();
    std::filesystem::remove(out);
    ActivePipeline p;
    ASSERT_TRUE(p.reconcile_spec(doc(c.before), app).has_value());
    p.set_audio_file_loop("f", true);
    ASSERT_TRUE(recorded("rec", 24000));
    ASSERT_TRUE(p.reconcile_spec(doc(c.after), app).has_value());
    EXPECT_EQ(stopped_events("rec"), 0u);  // the same recording goes on
    const std::size_t edited = app->events().size();
    ASSERT_TRUE(recorded("rec", frames_of("rec") + 24000, edited));
    p.teardown();

    const Recorded heard = read_recording(out);
    ASSERT_EQ(heard.right.size(), heard.left.size());
    // One channel may be silent at the start, in which case first_sound gives its size. The
    // smaller index is that of the channel that sounds first.
    const std::size_t from = std::min(first_sound(heard.left), first_sound(heard.right)) + 4800;
    ASSERT_GT(heard.left.size(), from + 24000);
    // The edit is followed by at least 24000 more frames, so the last 14400 were recorded after
    // it.
    const std::size_t tail = heard.left.size() - 14400;
    const std::array<const std::vector<float>*, 2> channels = {&heard.left, &heard.right};
    for (std::size_t ch = 0; ch < 2; ++ch) {
      SCOPED_TRACE(ch == 0 ? "left" : "right");
      // The same 9600-frame measurement at two places: near the start, before the edit, and in the
      // tail, after it.
      for (const auto& [at, want] : {std::pair{from, c.heard_before[ch]}, std::pair{tail, c.heard_after[ch]}}) {
        const double level = rms(*channels[ch], at, 9600);
        if (want) {
          // A tolerance of 1 dB allows for the limiter and still separates the two orders, which
          // lie 6 dB apart.
          EXPECT_NEAR(db(level / tone), *want, 1.0) << "at frame " << at;
        } else {
          // Silence is tested as a plain level, since the logarithm of a zero ratio has no finite
          // value to compare. The limit is about 51 dB below the tone.
          EXPECT_LT(level, 1e-3) << "at frame " << at;
        }
      }
    }
  }
}

TEST_F(Reconcile, SpeakerOnAMicrophoneDeviceIsWarnedAbout) {
  const auto doc = document({{"mic", "microphone", R"({"deviceId": "headset"})"},
                             {"spk", "speaker", R"({"deviceId": "headset"})"},
                             {"spk2", "speaker", R"({"deviceId": "headset"})"}},
                            {{"mic", "spk"}, {"mic", "spk2"}});
  (void)pipeline.reconcile_spec(doc, app);
  // The result of the apply is ignored on purpose, as a "headset" device need not exist here. The
  // warnings must be logged either way.
  std::size_t warnings = 0;
  for (const auto& line : log.lines()) {
    if (line.message.starts_with("speaker device is also used as microphone -- the OS may force a reduced Bluetooth "
                                 "(HFP) profile")) {
      EXPECT_EQ(line.level, "WARN");
      EXPECT_EQ(line.target, "audio::pipeline");
      EXPECT_NE(line.message.find(R"(device="headset")"), std::string::npos) << line.message;
      ++warnings;
    }
  }
  // One for each speaker that shares the microphone's device, not one for the device.
  EXPECT_EQ(warnings, 2u);
}

// A capture stream that adds nothing to its base, so an input can be set up without a device
// behind it.
struct IdleCapture final : input::linux_os::CaptureStream {};

TEST_F(Reconcile, FullBridgeReleasesPendingSlotsBeforeItRefuses) {
  struct Case {
    std::string name;
    bool pending;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"every slot pending", true, std::nullopt},
      {"no slot pending", false, "invalid graph: input broadcast slots exhausted"},
  };
  for (const auto& c : cases) {
    // Assembled by hand and given straight to apply_full, so neither read_graph nor reconcile_spec
    // is involved.
    graph::ValidGraph g;
    g.inputs.push_back({"mic1", {graph::InputSpec::Microphone{"dev"}}});
    // The case name becomes the file name, which gives each case a recording of its own.
    g.outputs.push_back({"rec1", {graph::OutputSpec::FileRecording{dir.file(c.name + ".wav"), {}, 2}}});
    g.edges.push_back({"mic1", "rec1", std::nullopt, std::nullopt, graph::EdgeKind::Normal});

    ActivePipeline p;
    auto [tx, rx] = input_bridge::broadcast_channel();
    InputState running{input::InputHandle(std::make_unique<IdleCapture>()),
                       std::move(tx),
                       {},
                       std::make_shared<streams::AtomicF32>(1.0f),
                       nullptr,
                       nullptr,
                       48000,
                       2};
    // Takes every slot of the bridge, so the route to "rec1" that the graph asks for finds none
    // free.
    for (std::size_t i = 0; i < input_bridge::SLOT_COUNT; ++i) {
      auto added = running.bridge.add(streams::sample_ring(16).first);
      ASSERT_TRUE(added.has_value());
      // Queues the slot for release without freeing it yet. The bridge is still full when
      // apply_full begins, and the cases differ in this alone.
      if (c.pending) p.queue_release("mic1", added->first);
    }
    // Registers the prepared input under the id the graph uses, so the apply works with this full
    // bridge and not with a newly opened microphone.
    p.adopt_input("mic1", std::move(running));

    const Result applied = p.apply_full(g, app);
    if (c.error) {
      ASSERT_FALSE(applied.has_value()) << c.name;
      EXPECT_EQ(applied.error().display(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(applied.has_value()) << c.name << ": " << applied.error().display();
      // The queued releases were carried out during the apply, and one of the freed slots now
      // serves the single route to "rec1".
      EXPECT_TRUE(p.inspect().pending_releases.empty()) << c.name;
      EXPECT_EQ(p.inspect().inputs.at("mic1").routes.at("rec1").size(), 1u) << c.name;
      EXPECT_EQ(p.inspect().recorders.size(), 1u) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrin::audio::pipeline

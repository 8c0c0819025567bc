/*
 * Checks the xrun watch at three levels: the pure rules get literal deltas, XrunWatch gets ticks
 * by hand, and its thread runs under fake time. The watch tests add to counters they share with
 * the watch's descriptions, call tick, and compare the complete list of log messages or told
 * texts, so an extra or reordered record fails too. A watch takes its baselines when constructed,
 * so a test counts after that, and a first tick uses up the start-up silence. The health counters
 * and the live stream count are process-wide, so totals are read back at run time and the stream
 * count is put back.
 */
#include "audio/pipeline/meter/xrun_watch.h"

#include <gtest/gtest.h>

#include "audio/pipeline/meter/xrun_thread.h"
#include "audio/pipeline/output/live_speaker_streams.h"
#include "logs/capture.h"
#include "tests/support/fake_time.h"

namespace tavrin::audio::pipeline::meter {
namespace {

// Without capture statistics a source is held against real time: 47000 frames are 1000 short of
// 48000 and pass, 46000 are 2000 short and fail, the limit of 1536 being one and a half blocks of
// 1024. With them it is held against what it was fed, so 46080 of 48000 fed frames, 1920 short, is
// reported. Any trimmed, padded or stalled samples are enough for a report at full rate. The
// paused file shows the exception: fed only 1000 frames in a second, it stays quiet despite its
// trimmed and dropped samples.
TEST(XrunRules, SourcesAreJudgedAgainstWhatFedThemOrAgainstRealTime) {
  struct Case {
    const char* name;
    // Filled in declaration order: xrun, stalled, trimmed, consumed, fed, dropped. The counts are
    // samples over both channels, hence the factor 2 on frame numbers; an empty fed and dropped
    // stand for a source without capture statistics.
    SourceDeltas deltas;
    bool first_tick;
    bool report;
  };
  // Stereo sources at 48000 Hz of a 48000 Hz output (1024 frames per block), one second.
  const Case cases[] = {
      {"on time", {0, 0, 0, 2 * 48000, {}, {}}, false, false},
      {"47000 frames: within 1536", {0, 0, 0, 2 * 47000, {}, {}}, false, false},
      {"46000 frames: too few", {0, 0, 0, 2 * 46000, {}, {}}, false, true},
      {"trimmed", {0, 0, 64, 2 * 48000, {}, {}}, false, true},
      {"padded", {128, 0, 0, 2 * 48000, {}, {}}, false, true},
      {"stalled", {0, 256, 0, 2 * 48000, {}, {}}, false, true},
      {"anything in the first tick", {0, 0, 64, 2 * 46000, {}, {}}, true, false},
      {"fed and consumed alike", {0, 0, 0, 2 * 48000, 2 * 48000, 0}, false, false},
      {"consumes 4 % less than fed", {0, 0, 0, 2 * 46080, 2 * 48000, 0}, false, true},
      {"dropped at the ring", {0, 0, 0, 2 * 48000, 2 * 48000, 10}, false, true},
      {"fed less than real time: a paused file", {0, 0, 64, 0, 2 * 1000, 10}, false, false},
  };
  for (const Case& c : cases) {
    const SourceVerdict v = judge_source(c.deltas, 2, 1024, 48000, 1.0, c.first_tick);
    EXPECT_EQ(v.report, c.report) << c.name;
  }
  // One sample more than whole stereo frames: 92161 / 2 and 96001 / 2 must drop the half frame and
  // give 46080 and 48000, not round up.
  const SourceVerdict v = judge_source({0, 0, 0, 2 * 46080 + 1, 2 * 48000 + 1, 0}, 2, 1024, 48000, 1.0, false);
  EXPECT_EQ(v.consumed_frames, 46080u);
  EXPECT_EQ(v.fed_frames, 48000u);
  EXPECT_DOUBLE_EQ(v.expected_frames, 48000.0);
}

TEST(XrunRules, OutputsAreJudgedByBlocksAndSpeakersAlsoByWhatTheDeviceAskedFor) {
  struct Case {
    const char* name;
    OutputDeltas deltas;
    bool report;
  };
  using Speaker = OutputDeltas::Speaker;
  // 48000 Hz stereo over one second: 46.875 blocks, 96000 samples.
  const Case cases[] = {
      {"46 blocks", {46, {}}, false},
      {"48 blocks", {48, {}}, false},
      {"44 blocks", {44, {}}, true},
      {"device on time", {47, Speaker{96000, 96000, 94}}, false},
      {"device within one callback", {47, Speaker{94976, 94976, 93}}, false},
      {"device asks too little", {47, Speaker{90000, 90000, 90}}, true},
      {"device silent", {47, Speaker{0, 0, 0}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_output(c.deltas, 2, 48000, 1.0, false).report, c.report) << c.name;
    // The same deltas in a first tick must stay quiet, even for the rows that are otherwise
    // reported.
    EXPECT_FALSE(judge_output(c.deltas, 2, 48000, 1.0, true).report) << c.name;
  }
  EXPECT_DOUBLE_EQ(judge_output({46, {}}, 2, 48000, 1.0, false).expected_blocks, 46.875);
}

TEST(XrunRules, DeltasNeverGoBelowZeroAndFramesRoundHalfAway) {
  // From baseline 10, 15 gives 5 and moves the baseline to 15. The smaller 3 then gives 0 instead
  // of wrapping around, and still becomes the baseline, so later growth is counted from 3.
  std::uint64_t base = 10;
  EXPECT_EQ(take_delta(15, base), 5u);
  EXPECT_EQ(take_delta(3, base), 0u);
  EXPECT_EQ(base, 3u);
  for (const auto& [value, rounded] : std::vector<std::pair<double, std::uint64_t>>{
           {2.5, 3}, {2.4999, 2}, {46.875, 47}, {-3.0, 0}, {0.0, 0}, {47999.5, 48000}})
    EXPECT_EQ(round_frames(value), rounded) << value;
}

// One set of counters from which a test builds descriptions. The descriptions refer to the same
// cells, so what is added here after a watch was built shows up in its next tick. Several sources
// made from one Counters all see the same growth, each against its own baseline.
struct Counters {
  dag::SourceStats stats = dag::SourceStats::make();
  input_bridge::CaptureStats capture = input_bridge::CaptureStats::make();
  std::shared_ptr<std::atomic<std::uint64_t>> blocks = std::make_shared<std::atomic<std::uint64_t>>(0);

  dag::SourceMeta source(bool with_capture) const {
    dag::SourceMeta meta;
    meta.label = "mic1->out=spk1";
    meta.stats = stats;
    meta.channels = 2;
    meta.frames_per_block = 1024;
    if (with_capture) meta.capture_stats = capture;
    meta.sample_rate = 48000;
    return meta;
  }
  // The empty fourth field means no playback counters, so this output is judged by its blocks
  // alone.
  dag::OutputMeta output() const { return {"out=rec1", blocks, 2, std::nullopt, 48000, {}}; }

  // One second of healthy running.
  void run_second() const {
    // 48000 frames of two channels; 47 blocks below is 46.875 rounded, within the tolerance for
    // one second.
    stats.consumed_samples->fetch_add(96000);
    capture.pushed->fetch_add(96000);
    blocks->fetch_add(47);
  }
};

// Isolates each test from process-wide state. With the live stream count at 0, no orphan record
// slips into the compared messages; the previous value comes back in TearDown.
class XrunWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live_before_ = output::LIVE_SPEAKER_STREAMS.load();
    output::LIVE_SPEAKER_STREAMS = 0;
    // Lateness left by an earlier test would otherwise appear as worst_late_us in this test's
    // records.
    health::take_clock_late_max_us();
  }
  void TearDown() override { output::LIVE_SPEAKER_STREAMS = live_before_; }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : capture_.lines()) out.push_back(line.message);
    return out;
  }

  logs::Capture capture_;
  std::uint64_t live_before_ = 0;
};

// The first tick is silent but still moves the baselines, so the second reports 64 trimmed samples
// and not 128. The ring level is printed as it stands, 4096, not as growth. Both sources share
// counters, and only the one with capture statistics adds fed_frames and dropped_samples to its
// record.
TEST_F(XrunWatchTest, StartUpTroubleIsSilentInTheFirstTickAndReportedInTheSecond) {
  Counters c;
  XrunWatch watch({c.source(true), c.source(false)}, {c.output()});
  c.run_second();
  c.stats.trimmed_samples->fetch_add(64);
  watch.tick(1.0);
  EXPECT_TRUE(messages().empty());

  c.run_second();
  c.stats.trimmed_samples->fetch_add(64);
  c.stats.ring_level_samples->store(4096);
  watch.tick(1.0);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "source rate anomaly source=\"mic1->out=spk1\" consumed_frames=48000 expected_frames=48000 "
                "trimmed_samples=64 xrun_samples=0 stalled_samples=0 ring_level_samples=4096 fed_frames=48000 "
                "dropped_samples=0",
                "source rate anomaly source=\"mic1->out=spk1\" consumed_frames=48000 expected_frames=48000 "
                "trimmed_samples=64 xrun_samples=0 stalled_samples=0 ring_level_samples=4096",
            }));
}

TEST_F(XrunWatchTest, OutputsAndSpeakersAreReportedWithTheirCounts) {
  Counters c;
  const output::SpeakerIo io{
      std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<std::atomic<std::uint64_t>>(0),
      std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<std::atomic<std::int64_t>>(3072), 0};
  dag::OutputMeta speaker{"out=spk1", c.blocks, 2, io, 48000, {}};
  // Matches the one speaker output below; any more would add an orphan record to the expected
  // list.
  output::LIVE_SPEAKER_STREAMS = 1;
  XrunWatch watch({}, {speaker});
  watch.tick(1.0);
  // 44 blocks against 46.875 cause the report; the record shows the expectation rounded to 47.
  c.blocks->fetch_add(44);
  io.requested_samples->fetch_add(96000);
  io.read_samples->fetch_add(95000);
  io.callbacks->fetch_add(94);
  watch.tick(1.0);
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "output block rate anomaly output=\"out=spk1\" blocks=44 expected_blocks=47 "
                            "requested_samples=96000 read_samples=95000 callbacks=94",
                        }));
}

// Silence in place of late audio is told on its output's node once a tick (the longest of its
// sources), from the second tick on; the monitor has no node to tell it on.
TEST_F(XrunWatchTest, SilenceInPlaceOfLateAudioIsToldOnItsOutput) {
  Counters spk;
  Counters mon;
  Counters other;
  auto meta = [](const Counters& c, const char* output) {
    dag::SourceMeta m = c.source(false);
    m.output = output;
    return m;
  };
  std::vector<std::pair<std::string, std::string>> told;
  XrunWatch watch({meta(spk, "spk1"), meta(other, "spk1"), meta(mon, "monitor")}, {},
                  [&](std::string_view output, const std::string& text) { told.emplace_back(output, text); });
  // Falls into the silent first tick and must not be carried over: the text below says 0.25 s, not
  // 0.35 s.
  spk.stats.padded_samples->fetch_add(2 * 4800);
  watch.tick(1.0);
  EXPECT_TRUE(told.empty());
  // 24000 samples / 2 channels / 48000 Hz is 0.25 s. The other source of spk1 has 0.05 s, and the
  // longer one is told, not the sum. The monitor's full second is left out.
  spk.stats.padded_samples->fetch_add(2 * 12000);
  other.stats.padded_samples->fetch_add(2 * 2400);
  mon.stats.padded_samples->fetch_add(2 * 48000);
  watch.tick(1.0);
  watch.tick(1.0);  // nothing new
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"spk1", "0.25 s of silence in place of audio that did not arrive in time"}};
  EXPECT_EQ(told, expected);
}

// Silence an offloaded plugin's worker did not fill is told on the plugin's node once a tick
// (the longest of its instances), from the second tick on; the monitor's copies are not told.
TEST_F(XrunWatchTest, SilenceInPlaceOfAnOffloadedPluginIsToldOnItsNode) {
  // Each plugin instance gets its own counter, so that two instances of one node can fall behind
  // by different amounts.
  const auto cell = [] { return std::make_shared<std::atomic<std::uint64_t>>(0); };
  const auto left = cell();
  const auto right = cell();
  const auto other = cell();
  const auto copy = cell();
  Counters c;
  dag::OutputMeta spk = c.output();
  spk.label = "out=spk1";
  // The two instances of fx share a node id and must give one message between them; fx2 never
  // grows and must give none.
  spk.offloaded_plugins = {{"fx", left, 2}, {"fx", right, 2}, {"fx2", other, 2}};
  dag::OutputMeta monitor = c.output();
  monitor.label = "monitor";
  monitor.offloaded_plugins = {{"fx", copy, 2}};
  std::vector<std::pair<std::string, std::string>> told;
  XrunWatch watch({}, {spk, monitor},
                  [&](std::string_view node, const std::string& text) { told.emplace_back(node, text); });
  left->fetch_add(2 * 4800);
  watch.tick(1.0);
  EXPECT_TRUE(told.empty());
  left->fetch_add(2 * 12000);
  // 48000 samples / 2 channels / 48000 Hz is 0.50 s, longer than the left instance's 0.25 s, so
  // this is the figure told for fx.
  right->fetch_add(2 * 24000);
  copy->fetch_add(2 * 48000);
  watch.tick(1.0);
  watch.tick(1.0);  // nothing new
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"fx", "0.50 s of silence in place of the plugin's audio: it did not process its blocks in time"}};
  EXPECT_EQ(told, expected);
}

// The check compares a present state, not growth, so an unchanged stream count is reported again
// at each tick and the start-up silence does not cover it.
TEST_F(XrunWatchTest, OrphanStreamsAreReportedInEveryTickIncludingTheFirst) {
  output::LIVE_SPEAKER_STREAMS = 1;
  XrunWatch watch({}, {});
  watch.tick(1.0);
  watch.tick(1.0);
  const std::string orphan = "orphan speaker streams live_speaker_streams=1 speaker_outputs=0";
  EXPECT_EQ(messages(), (std::vector<std::string>{orphan, orphan}));
}

TEST_F(XrunWatchTest, GlitchesReportTheWorstLatenessOfTheTickButNeverTheLatenessItself) {
  XrunWatch watch({}, {});
  // Counted before the first tick, so it only moves the baseline: the later record says delta=100,
  // not 105.
  health::count(health::OUTPUT_UNDERRUN_SAMPLES, 5);
  health::raise_clock_late_max_us(9000);
  watch.tick(1.0);  // quiet, but takes the lateness
  EXPECT_TRUE(messages().empty());
  // Had the quiet tick left the 9000 in place, the next tick would report it in place of its own
  // worst of 3000.
  EXPECT_EQ(health::CLOCK_LATE_MAX_US.load(), 0u);

  health::count(health::OUTPUT_UNDERRUN_SAMPLES, 100);
  health::count(health::CLOCK_LATE_BLOCKS, 2);
  health::raise_clock_late_max_us(3000);
  // A smaller value after a larger one must not lower the maximum.
  health::raise_clock_late_max_us(2500);
  watch.tick(1.0);
  const std::uint64_t underruns = health::OUTPUT_UNDERRUN_SAMPLES.load();
  const std::uint64_t late = health::CLOCK_LATE_BLOCKS.load();
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                fmt::format("audio glitch counter=\"OUTPUT_UNDERRUN_SAMPLES\" delta=100 total={} worst_late_us=3000",
                            underruns),
                fmt::format("audio glitch counter=\"CLOCK_LATE_BLOCKS\" delta=2 total={} worst_late_us=3000", late),
            }));
}

// The outputs' threads only count resampler failures; the watch writes their record.
TEST_F(XrunWatchTest, ResamplerFailuresAreLoggedWithTheirCount) {
  // A failed resampler call gives two records: the general glitch line with delta and total, then
  // one of its own with the count.
  XrunWatch watch({}, {});
  watch.tick(1.0);
  health::count(health::RESAMPLE_FAILED_CALLS, 3);
  watch.tick(1.0);
  const std::uint64_t total = health::RESAMPLE_FAILED_CALLS.load();
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                fmt::format("audio glitch counter=\"RESAMPLE_FAILED_CALLS\" delta=3 total={} worst_late_us=0", total),
                "resampler chunk failed count=3",
            }));
}

TEST_F(XrunWatchTest, FaultsInTheAudioAreWrittenFromTheFirstTickAndAtTheEnd) {
  // A late clock in the first tick is start-up; a NaN never is, however late that tick came.
  // What a stop cut short of a tick is written at the end.
  struct Case {
    int ticks;
    bool finish;
    bool late_written;
  };
  // With no tick before it, the closing tick or finish writes the NaN only, as the late block
  // still counts as start-up. After one tick or more, both are written, the late block first.
  for (const Case c : {Case{0, false, false}, Case{0, true, false}, Case{1, false, true}, Case{2, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.ticks << " ticks, finish " << c.finish);
    XrunWatch watch({}, {});
    for (int i = 0; i < c.ticks; ++i) watch.tick(1.0);
    // The capture outlives the loop's passes, so the previous case's records have to go before
    // this one is compared.
    capture_.clear();
    health::count(health::NON_FINITE_INPUT_SAMPLES, 1);
    health::count(health::CLOCK_LATE_BLOCKS, 1);
    const std::uint64_t nans = health::NON_FINITE_INPUT_SAMPLES.load();
    const std::uint64_t late = health::CLOCK_LATE_BLOCKS.load();
    if (c.finish) {
      watch.finish();
    } else {
      watch.tick(1.0);
    }
    std::vector<std::string> expected;
    if (c.late_written)
      expected.push_back(
          fmt::format("audio glitch counter=\"CLOCK_LATE_BLOCKS\" delta=1 total={} worst_late_us=0", late));
    expected.push_back(
        fmt::format("audio glitch counter=\"NON_FINITE_INPUT_SAMPLES\" delta=1 total={} worst_late_us=0", nans));
    EXPECT_EQ(messages(), expected);
  }
}

TEST(XrunThread, TicksOnceASecondWithTheElapsedTime) {
  logs::Capture capture;
  // There is no fixture here to zero the count, and an orphan record would break the expected
  // single line.
  const std::uint64_t live_before = output::LIVE_SPEAKER_STREAMS.exchange(0);
  Counters c;
  clock::testing::FakeTime time;
  time.on_sleep([&](clock::Nanos) { c.blocks->fetch_add(40); });  // too few for 46.875 a second
  // Ticks fall at 1 s and 2 s, and the hold at 2.5 s stops the thread inside its third sleep. The
  // first tick is silent, so only the second leaves a line.
  time.hold_at(time.now() + std::chrono::milliseconds(2500));
  auto thread = spawn_xrun_thread({}, {c.output()}, time);
  ASSERT_TRUE(thread.has_value());
  time.wait_held();  // in the third sleep, after two ticks
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "output block rate anomaly output=\"out=rec1\" blocks=40 expected_blocks=47");
  // Counted after the last tick: written when the thread stops.
  health::count(health::NON_FINITE_INPUT_SAMPLES, 2);
  // The stop must be requested before the release; otherwise the thread could finish its sleep and
  // run a third tick, which would judge the blocks again. Stopped in mid-sleep it writes only the
  // health counters' growth.
  thread->request_stop();
  time.release();
  thread->join();
  const auto after = capture.lines();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].message,
            fmt::format("audio glitch counter=\"NON_FINITE_INPUT_SAMPLES\" delta=2 total={} worst_late_us=0",
                        health::NON_FINITE_INPUT_SAMPLES.load()));
  output::LIVE_SPEAKER_STREAMS = live_before;
}

}  // namespace
}  // namespace tavrin::audio::pipeline::meter

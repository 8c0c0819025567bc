/*
 * Checks the JSON text and values each kind of meter handle turns into, and the pace of the thread
 * that sends them. The payload tests store figures straight into a handle's cells and compare what
 * is built from them, with NaN and the infinities expected as null. The thread tests run on a fake
 * clock held at 100 ms, so the number of finished ticks is fixed when they look; they then start
 * the join on a second thread before letting the clock go, because the join cannot return while
 * the sleep is held.
 */
#include "audio/pipeline/meter/meter_events.h"

#include <gtest/gtest.h>

#include <limits>

#include "audio/pipeline/meter/meter_thread.h"
#include "tests/support/capturing_app_handle.h"
#include "tests/support/fake_time.h"

namespace tavrin::audio::pipeline::meter {
namespace {

using nlohmann::json;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

TEST(MeterEvents, FloatsKeepTheirShortestDigitsAndNonFiniteValuesBecomeNull) {
  // Widening 0.1f to a double directly would print 0.10000000149011612; going through the shortest
  // decimal form gives 0.1.
  EXPECT_EQ(f32_value(0.1f).dump(), "0.1");
  EXPECT_EQ(f32_value(-120.0f).dump(), "-120.0");
  for (const float v : {NaN, INF, -INF}) EXPECT_TRUE(f32_value(v).is_null()) << v;
}

TEST(MeterEvents, LevelMeterSendsPeaksAndRmsPerChannelAndLetsThePeaksFall) {
  effects::level_meter::MeterHandle meter("in1");
  auto& cells = meter.cells();
  cells.channels = 2;
  cells.peaks[0].store(0.5f);
  cells.peaks[1].store(NaN);
  cells.rms[0].store(0.25f);
  cells.rms[1].store(INF);
  EXPECT_EQ(level_payload(meter), (json{{"nodeId", "in1"}, {"peaks", {0.5, nullptr}}, {"rms", {0.25, nullptr}}}));
  // The payload above carries the peak as it stood, 0.5; reading it then left 0.5 * 0.85 = 0.425
  // in the cell.
  EXPECT_FLOAT_EQ(cells.peaks[0].load(), 0.5f * 0.85f);
}

// The text the meter thread sends is the value tree's own text, value for value.
TEST(MeterEvents, LevelMeterTextIsTheValueTreeWritten) {
  // The values sit around the points where append_f32 changes path: 9.9e14f is written from its
  // own digits, 1e15f and up go through the tree, and 1.5e-7f needs its exponent padded to "e-07".
  const float values[] = {0.5f,    0.1f,   -120.0f, 0.0f,  -0.0f,   123.25f, 1e-4f,    9.99e-5f, 1e-5f,
                          1.5e-7f, 7e-45f, 3.4e38f, 1e15f, 9.9e14f, 1e16f,   -2.5e-9f, NaN,      INF};
  for (const float peak : values) {
    // Two handles with equal cells, because a read lowers the peaks: one handle read twice would
    // give two different texts. The quotes in the id check that both ways escape it alike.
    effects::level_meter::MeterHandle tree("in \"1\""), text("in \"1\"");
    for (auto* meter : {&tree, &text}) {
      meter->cells().channels = 2;
      meter->cells().peaks[0].store(peak);
      meter->cells().peaks[1].store(0.75f);
      meter->cells().rms[0].store(-peak);
      meter->cells().rms[1].store(0.015625f);
    }
    EXPECT_EQ(level_payload_text(text), level_payload(tree).dump()) << peak;
  }
}

TEST(MeterEvents, LoudnessMeterSendsItsTwelveCells) {
  // Cells the test does not store keep their starting values: -120 for the levels, 0 for the
  // offset and 1 for the correlation.
  effects::lufs_meter::LufsHandle meter("lufs1");
  auto& c = meter.cells();
  c.momentary.store(-23.5f);
  c.integrated.store(-INF);
  c.clips.store(7);
  const json expected = {
      {"nodeId", "lufs1"}, {"momentary", -23.5}, {"shortterm", -120.0}, {"integrated", nullptr}, {"tpL", -120.0},
      {"tpR", -120.0},     {"lra", -120.0},      {"rms", -120.0},       {"noiseFloor", -120.0},  {"samplePeak", -120.0},
      {"dcOffset", 0.0},   {"correlation", 1.0}, {"clips", 7}};
  EXPECT_EQ(lufs_payload(meter), expected);
}

TEST(MeterEvents, GainReductionSendsItsLinearGain) {
  effects::GrHandle gr{"comp1", effects::new_gr_cell()};
  // A new cell holds a gain of 1.0, which is no reduction.
  EXPECT_EQ(gr_payload(gr), (json{{"nodeId", "comp1"}, {"grLin", 1.0}}));
  gr.cell->store(NaN);
  EXPECT_EQ(gr_payload(gr), (json{{"nodeId", "comp1"}, {"grLin", nullptr}}));
}

TEST(MeterEvents, ScopeSplitsWholeFramesIntoOneArrayPerChannel) {
  struct Case {
    const char* name;
    effects::waveform::WaveformSnapshot snapshot;
    json data;
  };
  // Three samples of two channels make 3 / 2 = 1 whole frame, so 0.3 belongs to no frame and is
  // left out. With no samples the channel still gets its own, empty, array.
  const Case cases[] = {
      {"3 samples of 2 channels", {{0.1f, 0.2f, 0.3f}, 2}, {{0.1}, {0.2}}},
      {"mono", {{0.5f, NaN}, 1}, {{0.5, nullptr}}},
      {"nothing yet", {{}, 1}, {json::array()}},
  };
  for (const Case& c : cases) {
    const json p = scope_payload("wave1", 44100, c.snapshot);
    EXPECT_EQ(p,
              (json{{"nodeId", "wave1"}, {"channels", c.snapshot.channels}, {"data", c.data}, {"sampleRate", 44100}}))
        << c.name;
  }
}

TEST(MeterEvents, EveryTickReportsEveryHandle) {
  commands::CapturingAppHandle app;
  MeterHandles handles;
  handles.meters.emplace_back("in1");
  handles.meters.emplace_back("spk1");
  handles.lufs_meters.emplace_back("lufs1");
  handles.gr_meters.push_back({"lim1", effects::new_gr_cell()});
  handles.waveforms.emplace_back("wave1", 48000, effects::waveform::WAVEFORM_FRAMES);
  emit_meter_tick(app, handles);
  // Nothing changes between the two ticks, yet the second must send the same events again.
  emit_meter_tick(app, handles);
  std::vector<std::string> names;
  for (const auto& e : app.events()) names.push_back(e.name + " " + e.payload["nodeId"].get<std::string>());
  const std::vector<std::string> one_tick = {"audio://meter in1", "audio://meter spk1", "audio://lufs lufs1",
                                             "audio://gr lim1", "audio://scope wave1"};
  std::vector<std::string> two_ticks = one_tick;
  two_ticks.insert(two_ticks.end(), one_tick.begin(), one_tick.end());
  EXPECT_EQ(names, two_ticks);
  // Event 4 is the first tick's scope event. The tap was given no audio and still sends its full
  // window.
  const json scope = app.events()[4].payload;
  EXPECT_EQ(scope["channels"], 1);
  EXPECT_EQ(scope["data"][0].size(), effects::waveform::WAVEFORM_FRAMES);
}

TEST(MeterThread, TicksEvery33MillisecondsUntilReleased) {
  clock::testing::FakeTime time;
  const auto t0 = time.now();
  time.hold_at(t0 + std::chrono::milliseconds(100));
  auto app = std::make_shared<commands::CapturingAppHandle>();
  MeterHandles handles;
  handles.gr_meters.push_back({"lim1", effects::new_gr_cell()});
  auto thread = spawn_meter_thread(app, handles, time);
  ASSERT_TRUE(thread.has_value());
  time.wait_held();  // in the fourth sleep, at 132 ms
  // The sleeps that ended at 33, 66 and 99 ms gave one event each, as there is a single handle.
  EXPECT_EQ(app->events().size(), 3u);
  // Joining asks the thread to stop and waits for it, which ends after the tick it is in.
  std::thread releasing([&] { thread->join(); });
  time.release();
  releasing.join();
  // At least four: the tick after the held sleep runs whatever the stop says, and more may follow
  // before the stop is seen.
  EXPECT_GE(app->events().size(), 4u);
  for (const auto slept : time.sleeps()) EXPECT_EQ(slept, std::chrono::milliseconds(33));
}

TEST(MeterThread, RunsWithoutAnApplicationHandle) {
  clock::testing::FakeTime time;
  time.hold_at(time.now() + std::chrono::milliseconds(100));
  MeterHandles handles;
  handles.meters.emplace_back("in1");
  auto thread = spawn_meter_thread(nullptr, handles, time);
  ASSERT_TRUE(thread.has_value());
  time.wait_held();  // three ticks have run with nobody to tell
  std::thread releasing([&] { thread->join(); });
  time.release();
  releasing.join();
  // With no events to count, the recorded sleeps show that the loop kept going.
  EXPECT_GE(time.sleeps().size(), 4u);
}

}  // namespace
}  // namespace tavrin::audio::pipeline::meter

#include "audio/pipeline/active_pipeline.h"

#include "audio/graph/validate.h"
#include "tests/support/dag_test_graph.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tavrin::audio::pipeline {
namespace {

using namespace std::chrono_literals;

// Everything the stand-ins saw, in the order they saw it.
class Journal {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Needed because the owned threads and the thread that runs the teardown both add events;
  // mutable so that the const reader can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

using Flag = std::shared_ptr<std::atomic<bool>>;
Flag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Keeps only the control half of the pair. The worker half is dropped here, so no thread ever runs
// the empty graph.
GraphCtrl new_ctrl() { return worker::dsp_worker(dag::OutputGraph{}).second; }

// Waits until the calling owned thread is asked to stop.
void wait_for_stop(const std::stop_token& stop) {
  // Mutex and condition variable are local and the predicate is never true, so nothing but the
  // stop request ends the wait. A stop requested before the wait begins ends it at once.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  (void)wake.wait(lock, stop, [] { return false; });
}

// A thread that ends once asked to stop and notes it, after `also` (when given) waited for the
// other threads' `asked` flags: a worker joined before those were asked notes "too early" (after
// a generous deadline, rather than hang). Its own `asked` is set by the asking thread itself, in
// request_stop: the stand-in is returned only once it listens, since a thread not yet running
// when asked would set it only when it got to run, late on a loaded machine.
lib::OwnedThread noting_thread(Journal& journal, std::string name, Flag asked = new_flag(), std::vector<Flag> also = {}) {
  Flag listening = new_flag();
  auto spawned = lib::OwnedThread::spawn(
      name, [&journal, name, asked = std::move(asked), also = std::move(also), listening](std::stop_token stop) {
        const std::stop_callback on_stop(stop, [&asked] { asked->store(true); });
        // Set only after the callback is registered. In the other order the caller could ask for
        // the stop first, and the callback would then run on this thread instead of the asking
        // one.
        listening->store(true);
        wait_for_stop(stop);
        bool all = true;
        // The wait stands left of `&&`, so every flag gets its own wait even after an earlier one
        // timed out. With no flags to wait for, `all` stays true.
        for (const auto& other : also) all = tavrin::testing::wait_until([&] { return other->load(); }) && all;
        journal.add(name + (all ? " stopped" : " stopped too early"));
      });
  EXPECT_TRUE(spawned.has_value());
  // A helper that returns a value cannot use ASSERT, so a failed spawn is recorded as a failure
  // and an empty thread goes back to the test.
  if (!spawned) return lib::OwnedThread{};
  EXPECT_TRUE(tavrin::testing::wait_until([&] { return listening->load(); }));
  return std::move(*spawned);
}

// A thread that has already ended on its own, as a recorder whose encoder failed.
lib::OwnedThread finished_thread() {
  auto spawned = lib::OwnedThread::spawn("ended", [](std::stop_token) {});
  EXPECT_TRUE(spawned.has_value());
  if (!spawned) return {};
  // Joining here makes sure the body is over before the pipeline asks whether the thread has
  // finished; without it the answer would depend on timing.
  spawned->join();
  return std::move(*spawned);
}

// A capture whose destructor is its only event: the journal shows when the pipeline lets go of the
// input that owns it.
struct NotingCapture final : input::linux_os::CaptureStream {
  NotingCapture(Journal& j, std::string n) : journal(j), name(std::move(n)) {}
  ~NotingCapture() override { journal.add(name + " stopped"); }
  Journal& journal;
  std::string name;
};

// The speaker counterpart: its event marks the destruction of the stream, separate from the event
// of the speaker's worker thread, so the order of the two can be checked.
struct NotingStream final : output::linux_os::SpeakerStream {
  NotingStream(Journal& j, std::string n) : journal(j), name(std::move(n)) {}
  ~NotingStream() override { journal.add(name + " stopped"); }
  Journal& journal;
  std::string name;
};

output::SpeakerIo speaker_io(std::int64_t target_frames, std::uint32_t latency_frames) {
  // Each call makes a new cell, so no two counters and no two speakers share one.
  auto cell = [] { return std::make_shared<std::atomic<std::uint64_t>>(0); };
  return {cell(), cell(), cell(), std::make_shared<std::atomic<std::int64_t>>(target_frames), latency_frames};
}

// Has the null pause flag and null reset counter of a device capture; only audio files carry those
// two. The receiving half of the channel is dropped, as nothing is captured.
InputState capture_input(Journal& journal, const std::string& id) {
  return InputState{input::InputHandle(std::make_unique<NotingCapture>(journal, "input " + id)),
                    input_bridge::broadcast_channel().first,
                    {},
                    std::make_shared<streams::AtomicF32>(1.0f),
                    nullptr,
                    nullptr,
                    48000,
                    2};
}

// With a journal the speaker gets a stream and a worker that note their end; with null it has
// neither and only its numbers and signature matter. `failed` is shared, so a test can keep its
// copy and raise it later.
void add_speaker(ActivePipeline& p, Journal* journal, const std::string& id, std::int64_t target_frames,
                 std::uint32_t rate = 48000, std::uint32_t latency_frames = 0, sig::OutputSig sig = {},
                 Flag failed = new_flag()) {
  std::unique_ptr<output::linux_os::SpeakerStream> stream;
  lib::OwnedThread thread;
  if (journal) {
    stream = std::make_unique<NotingStream>(*journal, id + " stream");
    thread = noting_thread(*journal, id + " worker");
  }
  p.adopt_output(id, SpeakerState(output::linux_os::SpeakerHandle(std::move(stream)), std::move(thread), std::move(sig),
                                  new_ctrl(), std::move(failed), effects::level_meter::MeterHandle(id),
                                  speaker_io(target_frames, latency_frames), rate));
}

TEST(ActivePipeline, NewPipelineIsEmpty) {
  ActivePipeline p;
  const auto running = p.inspect();
  EXPECT_FALSE(p.graph());
  EXPECT_TRUE(running.inputs.empty());
  EXPECT_TRUE(running.speakers.empty());
  EXPECT_FALSE(running.monitor);
  EXPECT_FALSE(running.meter_thread);
  EXPECT_FALSE(running.xrun_thread);
  EXPECT_EQ(p.output_latency_ms(), 0u);
  // Null is the answer both for a monitor that is not running and for an unknown output. An apply
  // takes null as "changed" and builds the output.
  EXPECT_EQ(p.current_output_sig("__monitor__"), nullptr);
  EXPECT_EQ(p.current_output_sig("spk"), nullptr);
}

TEST(ActivePipeline, TeardownStopsEverythingInItsOrder) {
  Journal journal;
  // Held by pointer so that the test can destroy the pipeline before its end and see whether the
  // destructor adds events.
  auto p = std::make_unique<ActivePipeline>();
  // A graph of one meter needs no device: it runs on the monitor worker, with the meter and xrun
  // threads, and enters the meter in the effect registry. The stand-ins below replace the threads.
  ASSERT_TRUE(p->reconcile(testing::make_graph({"meter1"}, {}), nullptr));
  // A copy, so the comparison after the teardown is not of the pipeline's graph with itself.
  const graph::ValidGraph graph_before = *p->graph();
  ASSERT_FALSE(p->inspect().effect_registry.meters.empty());

  // The three workers wait for each other in a circle. A teardown that asked and joined them one
  // at a time would leave the first waiting for flags not yet raised, and it would note "stopped
  // too early".
  Flag rec = new_flag(), net = new_flag(), mon = new_flag();
  p->adopt_xrun_thread(noting_thread(journal, "xrun"));
  p->adopt_meter_thread(noting_thread(journal, "meter"));
  add_speaker(*p, &journal, "spk1", 3072);
  add_speaker(*p, &journal, "spk2", 3072);
  // Each of these waits for the others' flags: all must be told before any is waited for.
  p->adopt_output("rec", RecorderState{{}, new_ctrl(), 48000, noting_thread(journal, "rec", rec, {net, mon})});
  p->adopt_output("net", WireSenderState{{}, new_ctrl(), 48000, noting_thread(journal, "net", net, {rec, mon})});
  p->adopt_monitor(MonitorState{{}, new_ctrl(), noting_thread(journal, "monitor", mon, {rec, net})});
  p->adopt_input("mic", capture_input(journal, "mic"));
  // Fills the tables that must be empty after the teardown; otherwise the checks below could pass
  // on tables that never held anything.
  dag::CompiledOutput compiled;
  compiled.meters = {effects::level_meter::MeterHandle("mic"), effects::level_meter::MeterHandle("lvl")};
  compiled.sources.emplace_back();
  compiled.bypass_flags.emplace_back("g1", new_flag());
  compiled.gr_meters.push_back(effects::GrHandle{"comp", effects::new_gr_cell()});
  p->take_compiled(compiled);
  p->queue_release("mic", 3);

  p->teardown();

  const std::vector<std::string> events = journal.events();
  // One xrun thread, two events for each of two speakers, three workers, one meter thread and one
  // input: 1 + 4 + 3 + 1 + 1 = 10. Fatal, since the lines below index into the list.
  ASSERT_EQ(events.size(), 10u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], "xrun stopped");
  // One speaker after the other, each stream before its worker.
  const bool spk1_first = events[1] == "spk1 stream stopped";
  // Which speaker goes first is left open, so the names follow the first event. If that event is
  // neither stream, the match below fails.
  const std::string a = spk1_first ? "spk1" : "spk2", b = spk1_first ? "spk2" : "spk1";
  EXPECT_THAT(std::vector(events.begin() + 1, events.begin() + 5),
              ::testing::ElementsAre(a + " stream stopped", a + " worker stopped", b + " stream stopped",
                                     b + " worker stopped"));
  // Asked together, these three may end in any order; only their place after the speakers and
  // before the meter thread is fixed.
  EXPECT_THAT(std::vector(events.begin() + 5, events.begin() + 8),
              ::testing::UnorderedElementsAre("rec stopped", "net stopped", "monitor stopped"));
  EXPECT_EQ(events[8], "meter stopped");
  // The input goes last, after everything that could read from it.
  EXPECT_EQ(events[9], "input mic stopped");

  const auto left = p->inspect();
  for (bool empty : {left.speakers.empty(), left.recorders.empty(), left.wire_senders.empty(), left.meters.empty(),
                     left.source_metas.empty(), left.output_metas.empty(), left.bypass_flags.empty(),
                     left.gr_meters.empty(), left.effect_registry.meters.empty(), left.pending_releases.empty()}) {
    EXPECT_TRUE(empty);
  }
  EXPECT_FALSE(left.monitor || left.meter_thread || left.xrun_thread);
  EXPECT_EQ(p->graph(), graph_before);  // the reconcile clears it itself

  // Torn down already: destroying it stops nothing more.
  p.reset();
  EXPECT_EQ(journal.events().size(), 10u);
}

TEST(ActivePipeline, OutputTeardownKeepsInputsAndTheirMeters) {
  Journal journal;
  ActivePipeline p;
  p.adopt_input("mic", capture_input(journal, "mic"));
  add_speaker(p, &journal, "spk", 3072);
  dag::CompiledOutput compiled;
  // Of the three meters only "mic" belongs to an input. "lvl" and "spk" have to go with the
  // outputs.
  compiled.meters = {effects::level_meter::MeterHandle("mic"), effects::level_meter::MeterHandle("lvl"),
                     effects::level_meter::MeterHandle("spk")};
  p.take_compiled(compiled);

  p.tear_down_outputs();
  // The input would note its end on destruction, so its absence here shows that it still runs.
  EXPECT_THAT(journal.events(), ::testing::ElementsAre("spk stream stopped", "spk worker stopped"));
  EXPECT_EQ(p.inspect().inputs.size(), 1u);
  EXPECT_EQ(p.inspect().meters.size(), 1u);
  EXPECT_TRUE(p.inspect().meters.contains(std::string_view("mic")));
}

TEST(ActivePipeline, OutputLatency) {
  struct Speaker {
    std::string id;
    std::int64_t target_frames;
    std::uint32_t rate;
    std::uint32_t latency_frames;
  };
  struct Source {
    std::string output;
    // Counted in samples over all channels, so it is divided by the channel count to give frames.
    std::uint64_t ring_level;
    std::uint32_t channels;
    std::uint32_t rate;
  };
  struct Case {
    const char* name;
    std::vector<Speaker> speakers;
    std::vector<Source> sources;
    std::uint32_t ms;
  };
  // The result is the largest target plus graph latency over the speakers, with the fullest ring
  // feeding a speaker on top. Two speakers of 10 and 25 ms give 25, not 35. In the source case,
  // 9600 samples / 2 channels / 48000 and 4410 / 1 / 44100 are both 100 ms: with the target's 10
  // that makes 110, not 210, and the 1000 ms ring of "other" does not count.
  const Case cases[] = {
      {"target only", {{"a", 480, 48000, 0}}, {}, 10},
      {"the worst speaker", {{"a", 480, 48000, 0}, {"b", 1200, 48000, 0}}, {}, 25},
      {"the starting target", {{"a", 3072, 48000, 0}}, {}, 64},
      {"graph latency", {{"a", 480, 48000, 480}}, {}, 20},
      {"a negative target counts as none", {{"a", -100, 48000, 0}}, {}, 0},
      {"rate 0 counts as 1", {{"a", 2, 0, 0}}, {}, 2000},
      {"the fullest feeding source", {{"a", 480, 48000, 0}},
       {{"a", 9600, 2, 48000}, {"a", 4410, 1, 44100}, {"other", 96000, 2, 48000}}, 110},
      {"source channels 0 count as 1", {{"a", 0, 48000, 0}}, {{"a", 480, 0, 48000}}, 10},
  };
  for (const Case& c : cases) {
    ActivePipeline p;
    for (const Speaker& s : c.speakers) add_speaker(p, nullptr, s.id, s.target_frames, s.rate, s.latency_frames);
    dag::CompiledOutput compiled;
    for (const Source& s : c.sources) {
      dag::SourceMeta meta;
      meta.output = s.output;
      meta.stats = dag::SourceStats::make();
      // The level is written into the cell before the description is handed over, as a running
      // graph would have updated it.
      meta.stats.ring_level_samples->store(s.ring_level);
      meta.channels = s.channels;
      meta.sample_rate = s.rate;
      compiled.sources.push_back(std::move(meta));
    }
    p.take_compiled(compiled);
    EXPECT_EQ(p.output_latency_ms(), c.ms) << c.name;
  }
}

TEST(ActivePipeline, SeekAndLoopReachAudioFileReadersOnly) {
  Journal journal;
  ActivePipeline p;
  // A reader on a file that cannot be opened ends at once, so nothing takes the seek requests.
  auto reader = input::start_audio_file("file", "/nonexistent/tavrin-test.wav", input_bridge::broadcast_channel().second,
                                        new_flag(), nullptr);
  ASSERT_TRUE(reader);
  // Taken before the reader is moved into the pipeline. The cells are shared, so what the pipeline
  // writes later shows up here.
  const auto seek_cell = reader->seek_cell();
  const auto loop_flag = reader->loop_flag();
  auto reset = std::make_shared<std::atomic<std::uint64_t>>(0);
  p.adopt_input("file", InputState{input::InputHandle(std::move(*reader)),
                                   input_bridge::broadcast_channel().first,
                                   {},
                                   std::make_shared<streams::AtomicF32>(1.0f),
                                   new_flag(),
                                   reset,
                                   44100,
                                   2});
  p.adopt_input("mic", capture_input(journal, "mic"));

  // A negative position is stored as 0 but is still a seek: the reset counter goes up by one, as
  // it does for 96000.
  p.seek_audio_file("file", -5);
  EXPECT_EQ(seek_cell->load(), 0u);
  EXPECT_EQ(reset->load(), 1u);
  p.seek_audio_file("file", 96000);
  EXPECT_EQ(seek_cell->load(), 96000u);
  EXPECT_EQ(reset->load(), 2u);
  p.set_audio_file_loop("file", true);
  EXPECT_TRUE(loop_flag->load());

  // A device capture and an unknown id are both ignored. The values passed differ from those
  // stored, so a write to the wrong input would show.
  for (const char* id : {"mic", "nobody"}) {
    p.seek_audio_file(id, 10);
    p.set_audio_file_loop(id, false);
  }
  EXPECT_EQ(seek_cell->load(), 96000u);
  EXPECT_EQ(reset->load(), 2u);
  EXPECT_TRUE(loop_flag->load());
}

TEST(ActivePipeline, CurrentOutputSig) {
  ActivePipeline p;
  // "meter1" hangs off the microphone and feeds no output, so this graph is one that wants a
  // monitor as well.
  const graph::ValidGraph g = testing::make_graph({"mic", "spk", "rec", "meter1"}, {{"mic", "spk"}, {"mic", "rec"}, {"mic", "meter1"}});
  const Flag spk_failed = new_flag();
  add_speaker(p, nullptr, "spk", 3072, 48000, 0, sig::compute_output_sig(g, "spk"), spk_failed);
  // The default thread never ran, which must not count as having ended: this recorder's signature
  // is expected below.
  p.adopt_output("rec", RecorderState{sig::compute_output_sig(g, "rec"), new_ctrl(), 48000, lib::OwnedThread{}});
  // Its signature is empty, yet a pointer to it is expected: what counts is that the sender runs,
  // not what the signature holds.
  p.adopt_output("net", WireSenderState{{}, new_ctrl(), 48000, lib::OwnedThread{}});

  EXPECT_EQ(p.current_output_sig("__monitor__"), nullptr);
  p.adopt_monitor(MonitorState{sig::compute_output_sig(g, "__monitor__"), new_ctrl(), lib::OwnedThread{}});
  const auto running = p.inspect();

  struct Case {
    const char* id;
    const sig::OutputSig* expected;
  };
  // Addresses are compared, not contents, so the answer must point at the very entry the pipeline
  // holds. "mic" is in the graph but is an input, hence null.
  const Case cases[] = {
      {"spk", &running.speakers.at("spk").sig},
      {"rec", &running.recorders.at("rec").sig},
      {"net", &running.wire_senders.at("net").sig},
      {"__monitor__", &running.monitor->sig},
      {"mic", nullptr},
      {"elsewhere", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(p.current_output_sig(c.id), c.expected) << c.id;

  spk_failed->store(true);  // makes the next reconcile rebuild it
  EXPECT_EQ(p.current_output_sig("spk"), nullptr);
  // So does a recorder whose thread has ended.
  p.adopt_output("ended", RecorderState{sig::compute_output_sig(g, "rec"), new_ctrl(), 48000, finished_thread()});
  EXPECT_EQ(p.current_output_sig("ended"), nullptr);
}

graph::GraphSpec recording_document(const std::string& path) {
  // The smallest document that records: one microphone joined by one edge to a file recording at
  // the given path.
  const json::Value doc = {
      {"nodes",
       {{{"id", "mic"}, {"kind", "microphone"}, {"data", {{"deviceId", "dev"}}}},
        {{"id", "rec"}, {"kind", "fileRecording"}, {"data", {{"filePath", path}}}}}},
      {"edges", {{{"id", "e1"}, {"source", "mic"}, {"target", "rec"}}}}};
  auto spec = graph::read_graph(doc);
  EXPECT_TRUE(spec) << spec.error();
  return *spec;
}

TEST(ActivePipeline, ReconcileSpecRevalidatesWithTheRunningRecorders) {
  const tavrin::testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "recorded.wav";
  // The temporary stream is closed at the end of the statement, so the file exists before the
  // first validation.
  std::ofstream(path) << "being recorded";
  const graph::GraphSpec doc = recording_document(path.string());
  // The id matches but the spec does not, so the existing file is still refused: the exemption
  // depends on what the recorder writes, not on its id.
  auto valid = graph::validate_with_active_recorders(doc, {{"rec", {}}});  // a recorder of another spec
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().display(), "invalid graph: choose-file (node rec): file already exists");

  ActivePipeline p;
  // Refused as the start would be, and nothing changes.
  EXPECT_EQ(p.reconcile_spec(doc, nullptr), std::unexpected(valid.error()));
  EXPECT_FALSE(p.graph());

  // Once a recorder writes that very file, the same document passes.
  auto started = graph::validate_with_active_recorders(
      doc, {{"rec", graph::OutputSpec{graph::OutputSpec::FileRecording{path.string(), graph::RecordingFormat{}, 2}}}});
  ASSERT_TRUE(started) << started.error().display();
  // The signature carries the output's spec with the path, which is how the pipeline can tell that
  // its own recorder is writing this file.
  p.adopt_output("rec", RecorderState{sig::compute_output_sig(*started, "rec"), new_ctrl(), 48000, lib::OwnedThread{}});
  // (What the apply then makes of it is the reconcile's own business.)
  EXPECT_NE(p.reconcile_spec(doc, nullptr), std::unexpected(valid.error()));

  // A recorder whose thread has ended (its encoder failed) writes nothing any more: the file it
  // leaves is not replaced without the user's leave.
  ActivePipeline ended;
  ended.adopt_output("rec",
                     RecorderState{sig::compute_output_sig(*started, "rec"), new_ctrl(), 48000, finished_thread()});
  EXPECT_EQ(ended.reconcile_spec(doc, nullptr), std::unexpected(valid.error()));
  // The refusal leaves even the ended recorder in place; nothing is cleared before the document
  // passes.
  EXPECT_EQ(ended.inspect().recorders.size(), 1u);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tavrin::audio::pipeline

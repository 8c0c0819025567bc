/*
 * Runs the serve loop on a real thread over a scripted pipeline and checks its answers, the calls
 * it makes and the order of its log records. A test sets fields of the Script, sends commands
 * through the request bridge and waits for the replies, while FakePipeline reads the same Script
 * through g_script and records what happened. The fixture owns the sender, so dropping it ends the
 * loop, and the thread is joined before g_script is cleared. Tests that need a command queued
 * behind another hold the start inside reconcile with a Gate.
 */
#include "audio/engine/control_loop.h"

#include "audio/streams/atomic_f32.h"
#include "commands/audio_request.h"
#include "lib/panic_hook.h"
#include "logs/capture.h"
#include "runtime/thread_name.h"
#include "tests/support/capturing_app_handle.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tavrin::audio::engine {
namespace {

using namespace std::chrono_literals;
using error::AppError;
using ::testing::ElementsAre;

// What the stand-in pipeline does and what happened to it, shared with the test.
struct Script {
  // Guards events alone. The plain fields below are written by the test before it sends the
  // command that reads them, and changing one while that command is being served would be a data
  // race.
  std::mutex mutex;
  std::vector<std::string> events;  // guarded by mutex
  Result reconcile_result;
  Result spec_result;
  bool spec_throws = false;
  // Called on the audio thread from inside reconcile, where it may block or throw; empty means no
  // hook.
  std::function<void()> during_reconcile;
  std::uint32_t latency_ms = 0;
  // Points at the fixture's capture, so that the teardown can tell which record came before it.
  const logs::Capture* capture = nullptr;
  // The cells of the stand-in's two inputs: a microphone (no pause flag) and an audio file.
  std::shared_ptr<streams::AtomicF32> mic_volume = std::make_shared<streams::AtomicF32>(1.0f);
  // The Script holds its own reference to each cell, so a test can read a volume without touching
  // the pipeline on the other thread.
  std::shared_ptr<streams::AtomicF32> file_volume = std::make_shared<streams::AtomicF32>(1.0f);
  std::shared_ptr<std::atomic<bool>> file_paused = std::make_shared<std::atomic<bool>>(false);

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  // Hands the events over and leaves the list empty, so the next call shows newer events only.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};
Script* g_script = nullptr;

// The newest message of any target, unlike logged(), which filters. Read inside the destructor it
// orders teardown against logging: a record written after the teardown cannot appear in the event.
std::string last_logged() {
  auto lines = g_script->capture->lines();
  return lines.empty() ? "nothing" : lines.back().message;
}

// A null paused marks an input that cannot be paused; volume is set for both inputs.
struct FakeInput {
  std::shared_ptr<std::atomic<bool>> paused;
  std::shared_ptr<streams::AtomicF32> volume;
};

// Records every call the loop makes; its destructor stands for the teardown.
struct FakePipeline {
  // The transparent std::less<> lets find() take a string_view without building a std::string.
  std::map<std::string, FakeInput, std::less<>> inputs;

  FakePipeline() { g_script->add("new"); }
  ~FakePipeline() { g_script->add("teardown after: " + last_logged()); }

  // Records the call first, so it shows even if the hook then blocks or throws. The inputs are
  // filled before the hook runs, and the scripted result is returned last.
  Result reconcile(graph::ValidGraph graph, const commands::SharedAppHandle& app) {
    g_script->add(fmt::format("reconcile outputs={} app={}", graph.outputs.size(), app != nullptr));
    inputs["mic"] = {nullptr, g_script->mic_volume};
    inputs["file"] = {g_script->file_paused, g_script->file_volume};
    if (g_script->during_reconcile) g_script->during_reconcile();
    return g_script->reconcile_result;
  }
  // Throws before it has a result to return, so the requester gets no answer from the handler. It
  // leaves inputs as the start made them.
  Result reconcile_spec(const graph::GraphSpec& spec, const commands::SharedAppHandle& app) {
    g_script->add(fmt::format("reconcile_spec nodes={} app={}", spec.nodes.size(), app != nullptr));
    if (g_script->spec_throws) throw std::runtime_error("handler fault");
    return g_script->spec_result;
  }
  void update_effect(std::string_view node_id, const json::Value& data) {
    g_script->add(fmt::format("update_effect {} {}", node_id, data.dump()));
  }
  void seek_audio_file(std::string_view node_id, std::int64_t frame) {
    g_script->add(fmt::format("seek {} {}", node_id, frame));
  }
  void set_audio_file_loop(std::string_view node_id, bool enabled) {
    g_script->add(fmt::format("loop {} {}", node_id, enabled));
  }
  // Writes the flag and records no event; an unknown id or an input with a null flag is passed
  // over silently.
  void set_audio_file_paused(std::string_view node_id, bool paused) {
    const auto it = inputs.find(node_id);
    if (it != inputs.end() && it->second.paused) it->second.paused->store(paused);
  }
  void set_input_volume(std::string_view node_id, float gain) {
    if (const auto it = inputs.find(node_id); it != inputs.end()) it->second.volume->store(gain);
  }
  std::uint32_t output_latency_ms() const { return g_script->latency_ms; }
};

// The loop on its own "audio" thread, asked through the request bridge.
class ControlLoopTest : public ::testing::Test {
 protected:
  // The script and g_script must be in place before the thread starts, because the loop may build
  // a FakePipeline at any time after that.
  ControlLoopTest() {
    script_.capture = &capture_;
    g_script = &script_;
    auto [tx, rx] = runtime::unbounded_channel<Command>();
    tx_.emplace(std::move(tx));
    // The receiver moves into the thread, so it goes away when the loop ends. The lambda is
    // mutable because moving rx out changes its capture.
    thread_ = std::thread([rx = std::move(rx)]() mutable {
      runtime::set_current_thread_name("audio");
      serve<FakePipeline>(std::move(rx));
    });
  }
  // Joins before clearing g_script: a pipeline still running is destroyed on the audio thread and
  // writes its teardown event through that pointer.
  ~ControlLoopTest() override {
    close();
    g_script = nullptr;
  }

  // Dropping the sender closes the channel, which makes the loop return and the join finish. A
  // second call does nothing, also after a test has joined thread_ itself. No request may follow,
  // since ask() dereferences tx_.
  void close() {
    tx_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Reply has to be named by the caller; build receives the reply sender and wraps it in a
  // Command. For Result replies a failure of the bridge and one from the loop have the same type,
  // so tests tell them apart by the error.
  template <typename Reply, typename Build>
  auto ask(Build build, std::chrono::nanoseconds wait = commands::AUDIO_REQUEST_TIMEOUT) {
    return commands::audio_request<Reply>(*tx_, build, wait);
  }
  // The graph has one speaker output, which is why the recorded event reads outputs=1.
  Result start(std::string id) {
    graph::ValidGraph graph;
    graph.outputs.push_back({"spk", {graph::OutputSpec::Speaker{"dev"}}});
    return ask<Result>([&](runtime::OneshotSender<Result> r) {
      return Command{Command::Start{graph, id, app_, std::move(r)}};
    });
  }
  Result stop() {
    return ask<Result>([](runtime::OneshotSender<Result> r) { return Command{Command::Stop{std::move(r)}}; });
  }
  Result reconcile(std::size_t nodes = 1) {
    graph::GraphSpec spec;
    spec.nodes.resize(nodes);
    return ask<Result>([&](runtime::OneshotSender<Result> r) { return Command{Command::Reconcile{spec, app_, std::move(r)}}; });
  }
  // A short wait lets a test give up on the answer while the command stays queued.
  Result set_volume(std::string id, float volume, std::chrono::nanoseconds wait = commands::AUDIO_REQUEST_TIMEOUT) {
    return ask<Result>(
        [&](runtime::OneshotSender<Result> r) { return Command{Command::SetInputVolume{id, volume, std::move(r)}}; }, wait);
  }
  Result set_paused(std::string id, bool paused) {
    return ask<Result>([&](runtime::OneshotSender<Result> r) { return Command{Command::SetAudioFilePaused{id, paused, std::move(r)}}; });
  }
  std::expected<bool, AppError> is_running() {
    return ask<bool>([](runtime::OneshotSender<bool> r) { return Command{Command::IsRunning{std::move(r)}}; });
  }
  // The answer as text: the id, "<none>", or the bridge's error.
  std::string pipeline_id() {
    auto answer = ask<std::optional<std::string>>(
        [](runtime::OneshotSender<std::optional<std::string>> r) { return Command{Command::ActivePipelineId{std::move(r)}}; });
    // Two different absences: the outer error means that the bridge got no answer, the inner empty
    // optional that no pipeline is active.
    if (!answer) return answer.error().display();
    return answer->value_or("<none>");
  }
  std::expected<std::uint32_t, AppError> latency() {
    return ask<std::uint32_t>(
        [](runtime::OneshotSender<std::uint32_t> r) { return Command{Command::OutputLatencyMs{std::move(r)}}; });
  }
  // The parameter and file-player requests, each answered with success.
  std::vector<Result> node_requests() {
    // Each request is answered before the next is sent, so the order is fixed. The first three
    // leave an event in the Script, while pause and volume show only in the cells.
    std::vector<Result> answers;
    answers.push_back(ask<Result>([](runtime::OneshotSender<Result> r) {
      return Command{Command::UpdateEffect{"g1", json::Value{{"gainDb", -6}}, std::move(r)}};
    }));
    answers.push_back(
        ask<Result>([](runtime::OneshotSender<Result> r) { return Command{Command::SeekAudioFile{"file", -5, std::move(r)}}; }));
    answers.push_back(
        ask<Result>([](runtime::OneshotSender<Result> r) { return Command{Command::SetAudioFileLoop{"file", true, std::move(r)}}; }));
    answers.push_back(set_paused("file", true));
    answers.push_back(set_volume("mic", 0.5f));
    return answers;
  }

  // Log records of the engine, as "LEVEL message".
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    for (const auto& line : capture_.lines()) {
      if (line.target == LOG_TARGET) out.push_back(line.level + " " + line.message);
    }
    return out;
  }

  // Built before the constructor body starts the thread, so it also catches the loop's first
  // record.
  logs::Capture capture_;
  Script script_;
  std::shared_ptr<commands::CapturingAppHandle> app_ = std::make_shared<commands::CapturingAppHandle>();
  // Optional so that close() can drop the sender while the fixture lives on.
  std::optional<CommandSender> tx_;
  std::thread thread_;
};

TEST_F(ControlLoopTest, IdleAnswersEveryRequestAndTouchesNothing) {
  EXPECT_EQ(stop(), Result{});
  EXPECT_EQ(stop(), Result{});
  // Of the requests sent here only reconcile answers an error while idle; the others succeed or
  // report an empty state.
  EXPECT_EQ(reconcile(), std::unexpected(AppError::not_running()));
  for (const Result& answer : node_requests()) EXPECT_EQ(answer, Result{});
  EXPECT_EQ(is_running(), false);
  EXPECT_EQ(pipeline_id(), "<none>");
  EXPECT_EQ(latency(), 0u);

  // Joining first puts the closing record into the capture before it is compared.
  close();
  EXPECT_TRUE(script_.taken().empty());
  // The not-running reconcile writes no record.
  EXPECT_THAT(logged(), ElementsAre("INFO audio thread started", "WARN stop ignored: pipeline not running",
                                    "WARN stop ignored: pipeline not running", "INFO audio thread stopped"));
}

TEST_F(ControlLoopTest, SecondStartIsRefusedAndKeepsTheFirstPipeline) {
  ASSERT_EQ(start("p1"), Result{});
  EXPECT_EQ(start("p2"), std::unexpected(AppError::already_running()));
  EXPECT_EQ(pipeline_id(), "p1");
  EXPECT_EQ(is_running(), true);

  // A single "new" shows that the refused start built no second pipeline.
  EXPECT_THAT(script_.taken(), ElementsAre("new", "reconcile outputs=1 app=true"));
  EXPECT_THAT(logged(), ElementsAre("INFO audio thread started", "INFO pipeline built and running",
                                    "WARN start ignored: pipeline already running"));
}

TEST_F(ControlLoopTest, FailedStartTearsDownBeforeReportingAndStaysIdle) {
  script_.reconcile_result = std::unexpected(AppError::device("no such device"));
  EXPECT_EQ(start("p1"), std::unexpected(AppError::device("no such device")));
  EXPECT_EQ(is_running(), false);
  EXPECT_EQ(pipeline_id(), "<none>");

  // The newest record at teardown is still "audio thread started", so the failure is logged only
  // after the pipeline is gone.
  EXPECT_THAT(script_.taken(), ElementsAre("new", "reconcile outputs=1 app=true",
                                           "teardown after: audio thread started"));
  EXPECT_THAT(logged(), ElementsAre("INFO audio thread started",
                                    "ERROR failed to start pipeline error=audio device error: no such device"));
}

TEST_F(ControlLoopTest, StopTearsDownThenLogs) {
  ASSERT_EQ(start("p1"), Result{});
  EXPECT_EQ(stop(), Result{});
  EXPECT_EQ(is_running(), false);
  EXPECT_EQ(stop(), Result{});

  // The teardown event names "pipeline built and running", which proves that "pipeline torn down"
  // is written after the destructor has run. The second stop finds nothing to destroy and only
  // warns.
  EXPECT_THAT(script_.taken(), ElementsAre("new", "reconcile outputs=1 app=true",
                                           "teardown after: pipeline built and running"));
  EXPECT_THAT(logged(), ElementsAre("INFO audio thread started", "INFO pipeline built and running",
                                    "INFO pipeline torn down", "WARN stop ignored: pipeline not running"));
}

TEST_F(ControlLoopTest, ReconcileKeepsThePipelineRunningWhateverItAnswers) {
  ASSERT_EQ(start("p1"), Result{});
  EXPECT_EQ(reconcile(3), Result{});
  script_.spec_result = std::unexpected(AppError::validation("cycle detected at node g1"));
  EXPECT_EQ(reconcile(2), std::unexpected(AppError::validation("cycle detected at node g1")));
  EXPECT_EQ(is_running(), true);
  EXPECT_EQ(pipeline_id(), "p1");

  // Neither a second "new" nor a teardown: both documents went to the same pipeline, and the
  // failed one did not end it.
  EXPECT_THAT(script_.taken(), ElementsAre("new", "reconcile outputs=1 app=true", "reconcile_spec nodes=3 app=true",
                                           "reconcile_spec nodes=2 app=true"));
  EXPECT_THAT(logged(), ElementsAre("INFO audio thread started", "INFO pipeline built and running",
                                    "ERROR reconcile failed error=invalid graph: cycle detected at node g1"));
}

TEST_F(ControlLoopTest, NodeRequestsReachTheRunningPipeline) {
  ASSERT_EQ(start("p1"), Result{});
  // Drops the events of the start, so only those of the node requests are compared.
  script_.taken();
  for (const Result& answer : node_requests()) EXPECT_EQ(answer, Result{});
  EXPECT_THAT(script_.taken(), ElementsAre(R"(update_effect g1 {"gainDb":-6})", "seek file -5", "loop file true"));
  EXPECT_TRUE(script_.file_paused->load());
  EXPECT_EQ(script_.mic_volume->load(), 0.5f);
  script_.latency_ms = 25;
  EXPECT_EQ(latency(), 25u);
}

TEST_F(ControlLoopTest, VolumeAndPauseAreStoredAsGivenOnTheNamedInputOnly) {
  ASSERT_EQ(start("p1"), Result{});
  struct Case {
    std::string node;
    float volume;
    float mic_after;
    float file_after;
  };
  // The rows build on each other, since the cells keep their values. Row two leaves the microphone
  // at 2.5, so row three, which sets the file to 1e-3, still expects 2.5 there. The unknown id in
  // row four changes neither cell and is answered with success all the same.
  const Case cases[] = {
      {"mic", 0.0f, 0.0f, 1.0f},
      {"mic", 2.5f, 2.5f, 1.0f},  // no range check
      {"file", 1e-3f, 2.5f, 1e-3f},
      {"nobody", 7.0f, 2.5f, 1e-3f},
      // No volume may make the audio infinite: held to +-1e6 (+120 dB); a NaN changes nothing.
      {"mic", std::numeric_limits<float>::infinity(), 1e6f, 1e-3f},
      {"mic", -std::numeric_limits<float>::infinity(), -1e6f, 1e-3f},
      {"file", std::numeric_limits<float>::quiet_NaN(), -1e6f, 1e-3f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set_volume(c.node, c.volume), Result{}) << c.node;
    EXPECT_EQ(script_.mic_volume->load(), c.mic_after) << c.node;
    EXPECT_EQ(script_.file_volume->load(), c.file_after) << c.node;
  }
  EXPECT_EQ(set_paused("mic", true), Result{});  // a microphone has no pause flag
  EXPECT_FALSE(script_.file_paused->load());
  EXPECT_EQ(set_paused("file", true), Result{});
  EXPECT_TRUE(script_.file_paused->load());
  EXPECT_EQ(set_paused("file", false), Result{});
  EXPECT_FALSE(script_.file_paused->load());
}

TEST_F(ControlLoopTest, ClosedChannelTearsTheRunningPipelineDownLast) {
  ASSERT_EQ(start("p1"), Result{});
  close();
  // The event names "audio thread stopped", so the pipeline outlives the loop's last record.
  EXPECT_THAT(script_.taken(), ElementsAre("new", "reconcile outputs=1 app=true",
                                           "teardown after: audio thread stopped"));
}

// A gate the stand-in's reconcile waits on.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  // Reports arrival, then blocks its thread until release(). Once open the gate stays open, so a
  // later pass() goes straight through.
  void pass() {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    // Waiting gives the mutex up, which lets release() take it. The predicate covers a release
    // that came first as well as spurious wake-ups.
    cv.wait(lock, [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST_F(ControlLoopTest, RequestThatTimedOutIsStillCarriedOut) {
  Gate gate;
  script_.during_reconcile = [&] { gate.pass(); };
  // start() blocks until it is answered, so it needs a thread of its own while this one works the
  // gate.
  std::thread starter([&] { EXPECT_EQ(start("p1"), Result{}); });
  // Without this wait the volume could be queued ahead of the start and be served while idle,
  // where it changes nothing.
  gate.wait_entered();

  EXPECT_EQ(set_volume("mic", 0.25f, 50ms),
            std::unexpected(AppError::stream("audio thread did not respond within 0.05s")));
  gate.release();
  starter.join();
  // Served after the start: the answer was lost, the volume is set all the same.
  EXPECT_EQ(is_running(), true);
  // The is_running answer above came after the queued volume was served, so the cell can be read
  // without another wait.
  EXPECT_EQ(script_.mic_volume->load(), 0.25f);
}

TEST_F(ControlLoopTest, FailureEscapingAHandlerEndsTheThreadWithoutAbortingTheProcess) {
  std::vector<lib::Panic> panics;
  std::mutex panics_mutex;
  // The hook runs on the failing thread, hence the mutex around panics.
  lib::PanicHook previous = lib::set_panic_hook([&](const lib::Panic& p) {
    std::lock_guard lock(panics_mutex);
    panics.push_back(p);
  });
  ASSERT_EQ(start("p1"), Result{});
  script_.spec_throws = true;

  EXPECT_EQ(reconcile(), std::unexpected(AppError::stream("audio thread reply lost")));
  // After the join the receiver is gone, so the next requests fail at sending, with a different
  // error from the lost reply above. It also makes panics readable without the lock.
  thread_.join();  // the thread ended by itself
  EXPECT_EQ(is_running(), std::unexpected(AppError::stream("audio thread is gone")));
  EXPECT_EQ(stop(), std::unexpected(AppError::stream("audio thread is gone")));

  // Restored before panics and its mutex go out of scope, as the hook refers to both.
  lib::set_panic_hook(std::move(previous));
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].thread, "audio");
  EXPECT_EQ(panics[0].message, "handler fault");
  // The pipeline was torn down on the way out.
  EXPECT_EQ(script_.taken().back(), "teardown after: pipeline built and running");
}

TEST_F(ControlLoopTest, RequestsQueuedBehindAFailingHandlerLoseTheirReply) {
  Gate gate;
  script_.during_reconcile = [&] {
    gate.pass();
    throw std::runtime_error("handler fault");
  };
  // The failure is expected here, so this hook discards it.
  lib::PanicHook previous = lib::set_panic_hook([](const lib::Panic&) {});
  std::thread starter([&] { EXPECT_EQ(start("p1"), std::unexpected(AppError::stream("audio thread reply lost"))); });
  gate.wait_entered();
  // Queued while the start is being handled.
  auto [reply_tx, reply_rx] = runtime::oneshot<bool>();
  // Sent directly instead of through ask(), which would block this thread before it could open the
  // gate.
  ASSERT_TRUE(tx_->try_send(Command{Command::IsRunning{std::move(reply_tx)}}));
  gate.release();
  starter.join();

  // Closed rather than a timeout shows that the queued command was destroyed together with its
  // reply sender; five seconds is only the upper bound.
  EXPECT_EQ(reply_rx.blocking_recv_for(5s), std::unexpected(runtime::Errc::Closed));
  thread_.join();
  lib::set_panic_hook(std::move(previous));
}

}  // namespace
}  // namespace tavrin::audio::engine

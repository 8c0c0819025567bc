// The command table driven as the shell drives it: JSON invocations in, JSON answers or
// rejection texts out, over the real table, the real request bridge and (where it matters) the
// real "audio" control thread.
#include "ipc/dispatch.h"

#include "audio/plugins/scan.h"
#include "commands/pipeline_commands.h"
#include "lib/panic_hook.h"
#include "logs/log.h"
#include "logs/ring.h"
#include "tests/support/capturing_app_handle.h"
#include "tests/support/mapped_library.h"
#include "tests/support/test_media.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrin::ipc {
namespace {

using namespace std::chrono_literals;
using audio::engine::Command;
using nlohmann::json;
using nlohmann::ordered_json;
using audio::pipeline::file_reader::testing::TempDir;

// A dispatcher with a runtime of its own and an app handle that records events. The dispatcher is
// given the address of `runtime` and a copy of `app`, so it is declared last: it is then built
// after them and destroyed before them.
struct Harness {
  explicit Harness(state::AppState engine, std::size_t workers = 2)
      : runtime(runtime::RuntimeOptions{.worker_threads = workers, .name = "ipc"}),
        app(std::make_shared<commands::CapturingAppHandle>()),
        dispatcher(Services{std::make_shared<state::AppState>(std::move(engine)), app, &runtime, nullptr, nullptr}) {}

  // What is known of one call. The responder may write the shared fields from another thread after
  // start() has returned, so they live behind shared pointers. `answered_on` and `answered_by` are
  // plain values: read them only once `answer` is ready or `answered` was seen true.
  struct Pending {
    bool recognised;
    std::future<Answer> answer;
    // Evaluated when start() builds the Pending, so it holds the thread that calls dispatch().
    std::thread::id dispatching = std::this_thread::get_id();
    std::shared_ptr<std::thread::id> answered_on = std::make_shared<std::thread::id>();
    std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::string> answered_by = std::make_shared<std::string>();  // the thread's name
    // A snapshot taken right after dispatch(). It has to be true for an event-loop command. For a
    // task it can be either, since a quick task may answer before the snapshot, so expect false
    // only where the answer is held back.
    bool answered_inside = false;
  };

  Pending start(std::string command, json args = json::object()) {
    // A promise can only be moved. Behind a shared pointer the responder stays copyable, and the
    // promise lives for as long as the responder does.
    auto promise = std::make_shared<std::promise<Answer>>();
    Pending pending{false, promise->get_future()};
    // Copies of the pointers, because the responder may run after `pending` has been handed to the
    // caller.
    auto answered_on = pending.answered_on;
    auto answered = pending.answered;
    auto answered_by = pending.answered_by;
    Invocation call{std::move(command), std::move(args), [promise, answered_on, answered, answered_by](Answer a) {
                      *answered_on = std::this_thread::get_id();
                      // Linux limits a thread name to 16 bytes with its terminator. The buffer
                      // starts zeroed, so a failed lookup reads as an empty name.
                      std::array<char, 16> name{};
                      pthread_getname_np(pthread_self(), name.data(), name.size());
                      *answered_by = name.data();
                      answered->store(true);
                      // Comes last on purpose: whoever has waited for the future then also sees
                      // the thread id, the name and the flag stored before it.
                      promise->set_value(std::move(a));
                    }};
    pending.recognised = dispatcher.dispatch(call);
    pending.answered_inside = pending.answered->load();
    return pending;
  }

  // The way for tests that care only about the answer. For an unknown name nobody keeps the
  // responder, so its promise is destroyed unanswered and get() throws where it could otherwise
  // hang.
  Answer call(std::string command, json args = json::object()) {
    Pending pending = start(std::move(command), std::move(args));
    EXPECT_TRUE(pending.recognised);
    EXPECT_EQ(pending.answer.wait_for(30s), std::future_status::ready);
    return pending.answer.get();
  }

  runtime::Runtime runtime;
  std::shared_ptr<commands::CapturingAppHandle> app;
  Dispatcher dispatcher;
};

// A control thread that the test plays itself: it receives, and answers when the test says.
struct HeldEngine {
  // Tests move the sender into the AppState and keep the receiver. As long as the receiver exists
  // and is not read, requests are queued and their callers wait.
  audio::engine::CommandSender tx;
  audio::engine::CommandReceiver rx;
  static HeldEngine make() {
    auto [tx, rx] = runtime::unbounded_channel<Command>();
    return {std::move(tx), std::move(rx)};
  }
};

Answer rejected(std::string text) { return std::unexpected(std::move(text)); }

// Keeps the order of the events and leaves out those with other names, so a test can compare the
// whole history of pipeline states.
std::vector<commands::CapturingAppHandle::Event> state_events(const commands::CapturingAppHandle& app) {
  std::vector<commands::CapturingAppHandle::Event> events;
  for (auto& event : app.events()) {
    if (event.name == AUDIO_STATE_EVENT) events.push_back(event);
  }
  return events;
}

}  // namespace
}  // namespace tavrin::ipc

namespace std {
// Readable failures: the JSON or the rejection text.
void PrintTo(const tavrin::ipc::Answer& answer, std::ostream* os) {
  *os << (answer ? answer->dump() : "rejected \"" + answer.error() + "\"");
}
}  // namespace std

namespace tavrin::ipc {
namespace {

// The whole table is spelled out a second time, so that a command that is added, renamed, moved or
// given another mode fails here until this list is changed too.
TEST(CommandTable, RegistrationOrderAndWhereEachRuns) {
  constexpr Runs LOOP = Runs::EventLoop, TASK = Runs::Task, POOL = Runs::BlockingPool;
  // clang-format off
  const std::vector<std::pair<std::string_view, Runs>> expected = {
      {"submit_debug_logs", TASK},        {"tts_stream_status", LOOP},
      {"webrtc_session_state", TASK},     {"webrtc_set_identity", TASK},
      {"net_sender_stats", LOOP},         {"net_receiver_stats", LOOP},       {"net_receiver_release", LOOP},
      {"net_receiver_listen", TASK},      {"webrtc_buffer_ms", LOOP},         {"webrtc_peer_stats", LOOP},
      {"webrtc_peer_pings", LOOP},        {"webrtc_leave_room", TASK},        {"webrtc_join_room", TASK},
      {"webrtc_create_room", TASK},       {"webrtc_remote_input_status", TASK},
      {"webrtc_set_peer_muted", LOOP},    {"webrtc_disconnect_peer", TASK},
      {"webrtc_complete_handshake", TASK},
      {"webrtc_accept_offer", TASK},
      {"webrtc_create_offer", TASK},
      {"check_for_updates", TASK},        {"diagnose_update_error", TASK},
      {"unwatch_device_volume", LOOP},    {"watch_device_volume", LOOP},
      {"set_device_volume", LOOP},        {"get_device_volume", LOOP},        {"set_input_volume", POOL},
      {"set_audio_file_paused", POOL},    {"set_audio_file_loop", POOL},      {"seek_audio_file", POOL},
      {"update_effect", POOL},            {"reconcile_pipeline", POOL},       {"stop_pipeline", POOL},
      {"start_pipeline", POOL},           {"output_latency_ms", POOL},        {"active_pipeline_id", POOL},
      {"is_pipeline_running", POOL},      {"path_exists", LOOP},              {"check_capture_permission", LOOP},
      {"device_info", LOOP},              {"apply_virtual_devices", POOL},    {"uninstall_virtual_driver", LOOP},
      {"install_virtual_driver", LOOP},   {"virtual_driver_status", LOOP},    {"get_app_icons", LOOP},
      {"list_audio_applications", LOOP},  {"play_cue", POOL},                 {"list_output_devices", LOOP},
      {"list_input_devices", LOOP},       {"debug_panic", LOOP},
      {"clear_logs", LOOP},               {"get_logs", LOOP},                 {"take_crash_reports", LOOP},
      {"plugin_status", POOL},            {"get_plugin_params", POOL},        {"get_plugin_state", POOL},
      {"close_plugin_editor", POOL},      {"open_plugin_editor", POOL},       {"scan_plugins", POOL},
      {"tts_events", TASK},               {"auth_select_team", TASK},         {"auth_sign_out", TASK},
      {"auth_cancel_login", TASK},        {"auth_begin_login", TASK},         {"auth_status", TASK},
  };
  // clang-format on
  std::vector<std::pair<std::string_view, Runs>> table;
  // Turned into pairs because CommandInfo has no equality operator, while pairs can be compared
  // and printed.
  for (const CommandInfo& info : command_table()) table.emplace_back(info.name, info.runs);
  EXPECT_EQ(table, expected);
}

// A control thread that answers every message at once, as with nothing running.
std::thread answering(audio::engine::CommandReceiver rx) {
  return std::thread([rx = std::move(rx)]() mutable {
    // Ends when blocking_recv() returns nothing, which takes the last sender being gone. The
    // harness that holds it must therefore be destroyed before this thread is joined.
    while (auto message = rx.blocking_recv()) {
      std::visit(
          [](auto& m) {
            using M = std::decay_t<decltype(m)>;
            // These three queries need a value of their own type in the reply. The other messages
            // are answered with an empty, successful result.
            if constexpr (std::is_same_v<M, Command::IsRunning>) {
              std::move(m.reply).send(false);
            } else if constexpr (std::is_same_v<M, Command::ActivePipelineId>) {
              std::move(m.reply).send(std::nullopt);
            } else if constexpr (std::is_same_v<M, Command::OutputLatencyMs>) {
              std::move(m.reply).send(0u);
            } else {
              std::move(m.reply).send({});
            }
          },
          message->variant);
    }
  });
}

// The device and virtual-sink commands reach no sound server of the machine's and no
// configuration of the user's.
void isolate_from_the_machine(const TempDir& dir) {
  // The plugin scan opens none of the machine's plugins: it has no program to open them in.
  audio::plugins::scan::set_child_program(dir.file("no-such-program"));
  ::setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
  ::setenv("PIPEWIRE_REMOTE", dir.file("no-pipewire-0").c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + dir.file("no-pulse")).c_str(), 1);
}

// Calls each command of the table once and checks where its answer was given, not what it says. A
// rejection counts as an answer, so commands can be called without their arguments.
TEST(CommandTable, EveryCommandIsAnsweredWhereTheTableSaysItRuns) {
  TempDir dir;
  isolate_from_the_machine(dir);
  auto engine = HeldEngine::make();
  std::thread server = answering(std::move(engine.rx));
  {
    Harness h(state::AppState{std::move(engine.tx)});
    const json graph = {{"nodes", json::array()}, {"edges", json::array()}};
    // Commands that have to reach the control thread need arguments that decode. Those not listed
    // here are called with an empty object.
    const std::map<std::string_view, json> args = {
        {"set_input_volume", {{"nodeId", "n"}, {"scalar", 1.0}}},
        {"set_audio_file_paused", {{"nodeId", "n"}, {"paused", true}}},
        {"set_audio_file_loop", {{"nodeId", "n"}, {"enabled", false}}},
        {"seek_audio_file", {{"nodeId", "n"}, {"frame", -1}}},
        {"update_effect", {{"nodeId", "n"}, {"data", nullptr}}},
        {"reconcile_pipeline", {{"graph", graph}}},
        {"start_pipeline", {{"pipelineId", "p"}, {"graph", graph}}},
    };
    for (const CommandInfo& info : command_table()) {
      const auto given = args.find(info.name);
      Harness::Pending p = h.start(std::string(info.name), given == args.end() ? json::object() : given->second);
      ASSERT_TRUE(p.recognised) << info.name;
      // Waiting first is what makes the thread id and the thread name below fit to read.
      ASSERT_EQ(p.answer.wait_for(30s), std::future_status::ready) << info.name;
      if (info.runs == Runs::EventLoop) {
        EXPECT_TRUE(p.answered_inside) << info.name;
        EXPECT_EQ(*p.answered_on, p.dispatching) << info.name;
      } else {
        // The harness names its runtime "ipc", which shows in the names of its workers.
        // Blocking-pool commands have to answer there too: only their waiting takes place on the
        // pool, and the coroutine then resumes on a worker.
        EXPECT_TRUE(p.answered_by->starts_with("ipc-worker")) << info.name << " answered on " << *p.answered_by;
      }
    }
  }
  // By now the harness and its sender are gone, so the receive loop has ended. Joined inside the
  // block, the thread would still be waiting for messages, and the test would never finish.
  server.join();
}

// Runs the commands that need no control thread on a machine that seems to have no sound server,
// and compares full answers, including the exact rejection texts.
TEST(CommandTable, DeviceAndNetworkCommandsWithoutADevice) {
  TempDir dir;
  isolate_from_the_machine(dir);
  auto engine = HeldEngine::make();
  Harness h(state::AppState{std::move(engine.tx)});
  std::ofstream(dir.file("present")) << "x";
  // A link whose target is never created. The link itself exists, yet path_exists has to answer
  // false because it follows it.
  std::filesystem::create_symlink(dir.file("nowhere"), dir.file("broken"));
  struct Case {
    std::string command;
    json args;
    Answer answer;
  };
  // A receiver that has just been created and has heard nothing. Equality of ordered_json objects
  // depends on key order, so this also pins the order in which the statistics are written.
  const ordered_json quiet_receiver{{"bytes", 0},    {"packets", 0}, {"lost", 0},     {"channels", 0},
                                    {"bufferMs", 0}, {"refused", 0}, {"concealed", 0}};
  // The rows run from top to bottom and the `ipc-r` rows depend on it: listening creates the
  // receiver, its statistics are then zeros and not null, and after the release they are null
  // again.
  const Case cases[] = {
      {"device_info",
       {{"kind", "output"}, {"name", "any"}},
       ordered_json{{"sampleRate", 48000}, {"channels", 2}, {"sampleFormat", "f32"}}},
      {"device_info",
       {{"kind", "speaker"}, {"name", "any"}},
       rejected("invalid args `kind` for command `device_info`: unknown variant `speaker`, expected `input` or "
                "`output`")},
      {"check_capture_permission", json::object(), ordered_json{{"kind", "none"}, {"state", "unknown"}}},
      {"path_exists", {{"path", dir.file("present")}}, true},
      {"path_exists", {{"path", dir.file("absent")}}, false},
      {"path_exists", {{"path", dir.file("broken")}}, false},
      {"install_virtual_driver", json::object(), nullptr},
      {"net_sender_stats", {{"nodeId", "nobody"}}, nullptr},
      {"net_receiver_stats", {{"nodeId", "nobody"}}, nullptr},
      {"net_receiver_release", {{"nodeId", "nobody"}}, nullptr},
      {"net_receiver_listen",
       {{"nodeId", "r"}, {"port", 70000}},
       rejected("invalid args `port` for command `net_receiver_listen`: invalid value: integer `70000`, expected u16")},
      {"net_receiver_listen", {{"nodeId", "ipc-r"}, {"port", 0}}, nullptr},
      {"net_receiver_stats", {{"nodeId", "ipc-r"}}, quiet_receiver},
      {"net_receiver_release", {{"nodeId", "ipc-r"}}, nullptr},
      {"net_receiver_stats", {{"nodeId", "ipc-r"}}, nullptr},
      {"get_app_icons", {{"bundleIds", json::array()}}, ordered_json::object()},
  };
  for (const Case& c : cases) EXPECT_EQ(h.call(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
  // Without a server the lists fail with the host error, never hang.
  for (const char* command : {"list_input_devices", "list_output_devices", "list_audio_applications"}) {
    // Only the start of the text is compared, as the rest depends on how the connection failed.
    const Answer answer = h.call(command);
    ASSERT_FALSE(answer.has_value()) << command;
    EXPECT_TRUE(answer.error().starts_with("audio host error: pipewire")) << answer.error();
  }
}

// Each name is a near miss of a real one, through case, a space, a newline or a lost last letter,
// or is empty. None may be taken for a command, and none may be answered by the dispatcher.
TEST(CommandTable, OnlyTheWholeNameMatches) {
  auto engine = HeldEngine::make();
  Harness h(state::AppState{std::move(engine.tx)});
  for (const char* name : {"Get_logs", "GET_LOGS", " get_logs", "get_logs ", "get_log", "", "stop_pipeline\n",
                           "start_pipelin", "check_for_update"}) {
    Harness::Pending p = h.start(name);
    EXPECT_FALSE(p.recognised) << '"' << name << '"';
    EXPECT_FALSE(p.answered_inside) << "the shell answers unknown names";
  }
}

TEST(CommandTable, EventLoopCommandsAnswerInsideTheCallOnItsThread) {
  auto engine = HeldEngine::make();
  Harness h(state::AppState{std::move(engine.tx)});
  {
    // The command takes no arguments, and a key it does not know is ignored, not rejected.
    Harness::Pending cleared = h.start("clear_logs", {{"unused", 1}});
    ASSERT_TRUE(cleared.recognised);
    ASSERT_TRUE(cleared.answered_inside);
    EXPECT_EQ(*cleared.answered_on, cleared.dispatching);
    EXPECT_EQ(cleared.answer.get(), Answer(nullptr));
  }
  auto ring = std::make_shared<logs::RingLayer>();
  // The sink is registered around this one record only, and is removed by its address while `ring`
  // still owns it.
  logs::add_sink(ring);
  TLOG_WARN("a record for the page", logs::field("n", 7));
  logs::remove_sink(ring.get());
  Harness::Pending got = h.start("get_logs");
  ASSERT_TRUE(got.answered_inside);
  EXPECT_EQ(*got.answered_on, got.dispatching);
  // A future gives its value only once, so the answer is kept for the checks that follow.
  const Answer lines = got.answer.get();
  ASSERT_TRUE(lines);
  ASSERT_TRUE(lines->is_array());
  ASSERT_FALSE(lines->empty());
  // Only the newest record is examined, so records logged earlier by other code do not disturb the
  // test.
  const ordered_json& last = lines->back();
  EXPECT_EQ(last["level"], "WARN");
  // The field is appended to the message as text: "n" with the value 7 becomes " n=7".
  EXPECT_EQ(last["message"], "a record for the page n=7");
  // The record's keys in the order the page reads them.
  std::vector<std::string> keys;
  for (const auto& [key, value] : last.items()) keys.push_back(key);
  // Compares names and order together, so an extra key fails here as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "level", "target", "message"}));
  EXPECT_EQ(h.call("clear_logs"), Answer(nullptr));
  // An emptied log is answered as an empty array, not as null.
  EXPECT_EQ(h.call("get_logs"), Answer(ordered_json::array()));
}

TEST(CommandTable, CrashReportsAreHandedOverOnce) {
  TempDir dir;
  const std::filesystem::path crashes = dir.path() / "crashes.jsonl";
  // Has to succeed, or the command would read another file than the one written below.
  ASSERT_TRUE(lib::CRASH_FILE.set(crashes));
  // The middle line is not JSON. It has to be skipped without losing the report that follows it.
  std::ofstream(crashes) << R"({"message":"one","thread":"main"})" << "\n"
                         << "not json\n"
                         << R"({"message":"two","thread":"audio"})" << "\n";
  auto engine = HeldEngine::make();
  Harness h(state::AppState{std::move(engine.tx)});
  EXPECT_EQ(h.call("take_crash_reports"),
            Answer(ordered_json::parse(R"([{"message":"one","thread":"main"},{"message":"two","thread":"audio"}])")));
  // The first call used the reports up. The second finds none and answers an empty array, not an
  // error.
  EXPECT_EQ(h.call("take_crash_reports"), Answer(ordered_json::array()));
}

// Keeps what is posted to the main thread, to be run when the test says.
class PostingAppHandle final : public commands::AppHandle {
 public:
  bool emit(std::string_view, const nlohmann::json&) noexcept override { return true; }
  std::expected<void, std::string> post_to_main_thread(std::function<void()> task) noexcept override {
    posted.push_back(std::move(task));
    return {};
  }
  std::vector<std::function<void()>> posted;
};

// The answer has to be out before the failure happens, so the command may only queue the failing
// task. The harness is not used because its app handle is of another kind. The test keeps its own
// pointer to this one to reach the queued task.
TEST(CommandTable, DebugPanicAnswersNullAndOnlyThenTheEventLoopFails) {
  auto engine = HeldEngine::make();
  runtime::Runtime rt;
  auto app = std::make_shared<PostingAppHandle>();
  Dispatcher dispatcher(Services{std::make_shared<state::AppState>(std::move(engine.tx)), app, &rt, nullptr, nullptr});
  // Empty until the responder has run, which tells an unanswered call from one answered with null.
  // Capturing it by reference works because an event-loop command answers within dispatch().
  std::optional<Answer> answer;
  Invocation call{"debug_panic", json::object(), [&](Answer a) { answer = std::move(a); }};
  ASSERT_TRUE(dispatcher.dispatch(call));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Answer(nullptr));
  ASSERT_EQ(app->posted.size(), 1u) << "the failing task is queued, not run inside the call";
  try {
    app->posted[0]();
    // Reached only when the task returns normally. An exception of another type is not caught here
    // and fails the test by itself.
    ADD_FAILURE() << "the posted task did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "debug: intentional test panic");
  }
}

// Feeds calls with missing or wrongly typed arguments and pins the exact texts. It then shows that
// none of them sent a message, by looking at what the control thread receives first.
TEST(CommandTable, ArgumentErrorsAreRejectedByTheTaskAndSendNothing) {
  auto engine = HeldEngine::make();
  Harness h(state::AppState{std::move(engine.tx)});
  const json graph = {{"nodes", json::array()}, {"edges", json::array()}};
  // Each row holds a command, its arguments and the whole error text. In the rows with two
  // arguments only one of them is wrong, except where the object is empty: there the first in the
  // list is named.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"set_input_volume", json::object(),
       "invalid args `nodeId` for command `set_input_volume`: command set_input_volume missing required key nodeId"},
      {"set_input_volume", {{"nodeId", "m"}, {"scalar", "loud"}},
       "invalid args `scalar` for command `set_input_volume`: invalid type: string \"loud\", expected f32"},
      {"set_audio_file_paused", {{"nodeId", "f"}, {"paused", 1}},
       "invalid args `paused` for command `set_audio_file_paused`: invalid type: integer `1`, expected a boolean"},
      {"set_audio_file_loop", {{"nodeId", 3}, {"enabled", true}},
       "invalid args `nodeId` for command `set_audio_file_loop`: invalid type: integer `3`, expected a string"},
      {"seek_audio_file", {{"nodeId", "f"}, {"frame", 5000.5}},
       "invalid args `frame` for command `seek_audio_file`: invalid type: floating point `5000.5`, expected i64"},
      {"update_effect", {{"nodeId", "g"}},
       "invalid args `data` for command `update_effect`: command update_effect missing required key data"},
      {"reconcile_pipeline", {{"graph", "none"}},
       "invalid args `graph` for command `reconcile_pipeline`: invalid type: string \"none\", expected struct "
       "GraphSpec"},
      {"start_pipeline", {{"graph", graph}},
       "invalid args `pipelineId` for command `start_pipeline`: command start_pipeline missing required key "
       "pipelineId"},
      {"start_pipeline", {{"pipelineId", "p"}},
       "invalid args `graph` for command `start_pipeline`: command start_pipeline missing required key graph"},
  };
  for (const auto& [command, args, text] : cases) {
    Harness::Pending p = h.start(command, args);
    ASSERT_TRUE(p.recognised) << command;
    ASSERT_EQ(p.answer.wait_for(30s), std::future_status::ready) << command;
    // The arguments are decoded in the spawned task, so even a call that fails at once is answered
    // on another thread than the one that dispatched it.
    EXPECT_NE(*p.answered_on, p.dispatching) << command << " is answered by its task";
    EXPECT_EQ(p.answer.get(), rejected(text)) << command << ' ' << args.dump();
  }
  // Keys that a command does not declare are ignored; nothing so far reached the control thread.
  Harness::Pending ok = h.start("set_audio_file_loop", {{"nodeId", "f"}, {"enabled", true}, {"volume", "x"}});
  // The channel keeps its order, so a message from one of the rejected calls would come out here
  // ahead of this one.
  auto message = engine.rx.blocking_recv();
  ASSERT_TRUE(message);
  auto* loop = std::get_if<Command::SetAudioFileLoop>(&message->variant);
  ASSERT_NE(loop, nullptr) << "the first message is the first valid call's";
  EXPECT_EQ(loop->node_id, "f");
  EXPECT_TRUE(loop->enabled);
  // Without this reply the call would wait until its time limit and be answered with an error.
  std::move(loop->reply).send({});
  EXPECT_EQ(ok.answer.get(), Answer(nullptr));
}

TEST(CommandTable, EngineRequestsWaitOnTheBlockingPoolNotOnAWorker) {
  auto engine = HeldEngine::make();
  // The second argument is the number of workers. With the default of two, a wait that held a
  // worker could go unnoticed.
  Harness h(state::AppState{std::move(engine.tx)}, 1);
  // One worker: were the waits on it, the second request could not be sent before the first
  // was answered.
  std::vector<Harness::Pending> calls;
  calls.push_back(h.start("is_pipeline_running"));
  calls.push_back(h.start("output_latency_ms"));
  calls.push_back(h.start("active_pipeline_id"));
  // The messages are kept because each one owns its reply slot. Dropping one would answer its
  // caller with a lost reply.
  std::vector<Command> held;
  // All three are received before any is answered, which works only if no request holds up
  // another. They may arrive in any order, since each is sent from the blocking pool, so the
  // replies below go by message type and not by position.
  for (int i = 0; i < 3; ++i) {
    auto message = engine.rx.blocking_recv();
    ASSERT_TRUE(message);
    held.push_back(std::move(*message));
  }
  for (const Harness::Pending& p : calls) {
    EXPECT_TRUE(p.recognised);
    EXPECT_FALSE(p.answered_inside);
  }
  for (Command& c : held) {
    std::visit(
        [](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, Command::IsRunning>) std::move(m.reply).send(true);
          if constexpr (std::is_same_v<M, Command::OutputLatencyMs>) std::move(m.reply).send(42u);
          if constexpr (std::is_same_v<M, Command::ActivePipelineId>) std::move(m.reply).send(std::optional<std::string>("p7"));
        },
        c.variant);
  }
  EXPECT_EQ(calls[0].answer.get(), Answer(true));
  // The reply is unsigned and the expected value signed, but JSON numbers are compared by value.
  EXPECT_EQ(calls[1].answer.get(), Answer(42));
  EXPECT_EQ(calls[2].answer.get(), Answer("p7"));
}

// Three ways for a request to fail before the control thread gives a result: the message cannot be
// sent, its reply slot is dropped, or the job that should send it throws. Each has a text of its
// own.
TEST(CommandTable, BridgeFailuresReachThePageAsStreamErrors) {
  {
    auto engine = HeldEngine::make();
    Harness h(state::AppState{std::move(engine.tx)});
    { auto gone = std::move(engine.rx); }
    // The receiver is destroyed, so the send itself fails and the call is refused without waiting
    // for a reply.
    EXPECT_EQ(h.call("stop_pipeline"), rejected("audio stream error: audio thread is gone"));
    // A "stopped" event may follow only a stop that succeeded.
    EXPECT_TRUE(state_events(*h.app).empty());
  }
  {
    auto engine = HeldEngine::make();
    Harness h(state::AppState{std::move(engine.tx)});
    Harness::Pending p = h.start("set_input_volume", {{"nodeId", "m"}, {"scalar", 0.5}});
    { auto dropped = engine.rx.blocking_recv(); }  // its reply slot goes with it, unanswered
    // Here the message did arrive. It was destroyed with its reply slot unused, which the waiting
    // side notices at once and reports differently from a missing thread.
    EXPECT_EQ(p.answer.get(), rejected("audio stream error: audio thread reply lost"));
  }
  {
    // The blocking job itself fails.
    auto engine = HeldEngine::make();
    // Calls engine_request directly, so that the test can supply a message builder of its own, one
    // that throws.
    runtime::Runtime rt;
    const Services services{std::make_shared<state::AppState>(state::AppState{std::move(engine.tx)}), nullptr, &rt,
                            nullptr, nullptr};
    // The services are passed as a parameter and not captured, so the coroutine does not depend on
    // the lifetime of the lambda object. `services` itself outlives block_on().
    auto failed = rt.block_on([](const Services& s) -> boost::asio::awaitable<audio::engine::Result> {
      auto build = [](runtime::OneshotSender<audio::engine::Result>) -> Command {
        throw std::runtime_error("cannot build");
      };
      auto result = co_await engine_request<audio::engine::Result>(s, std::move(build));
      co_return result;
    }(services));
    // The outer result belongs to block_on() and must be good: the exception was turned into the
    // request's own error and did not escape from the coroutine.
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, std::unexpected(error::AppError::stream("audio request task failed")));
  }
}

// Waits out the real time limit, so this test takes at least five seconds.
TEST(CommandTable, ControlThreadSilentForFiveSecondsTimesTheCallOut) {
  auto engine = HeldEngine::make();
  Harness h(state::AppState{std::move(engine.tx)});
  // Taken before the call starts, so the measured time cannot fall short of the limit because of a
  // late first reading.
  const auto began = std::chrono::steady_clock::now();
  Harness::Pending p = h.start("stop_pipeline");
  auto held = engine.rx.blocking_recv();  // kept, never answered while the caller waits
  ASSERT_TRUE(held);
  EXPECT_EQ(p.answer.get(), rejected("audio stream error: audio thread did not respond within 5s"));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 5s);
  // Carried out late, its answer finds nobody waiting and is dropped; the page hears nothing.
  auto* stop = std::get_if<Command::Stop>(&held->variant);
  ASSERT_NE(stop, nullptr);
  // The caller has given up and its end of the reply slot is gone, so sending reports a failure to
  // the control thread.
  EXPECT_FALSE(std::move(stop->reply).send({}).has_value());
  EXPECT_TRUE(state_events(*h.app).empty()) << "no \"stopped\" event for a stop that timed out";
}

// Builds a chain of three nodes, f to g to o: an audio file, a gain of -6 dB and a recording to
// `out`. The tests use these ids to address single nodes.
json file_to_recording(const std::string& tone, const std::string& out) {
  return {{"nodes",
           {{{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", tone}}}},
            {{"id", "g"}, {"kind", "gain"}, {"data", {{"gainDb", -6.0}}}},
            {{"id", "o"}, {"kind", "fileRecording"}, {"data", {{"filePath", out}}}}}},
          {"edges", {{{"id", "e1"}, {"source", "f"}, {"target", "g"}}, {{"id", "e2"}, {"source", "g"}, {"target", "o"}}}}};
}

// FFmpeg's libraries, which every audio file is opened through, take seconds to load on a loaded
// machine: a start or an edit that brings the first file loads them before its message goes to
// the control thread, whose answer is awaited for a bounded time.
TEST(CommandTable, AGraphWithAFileReachesTheControlThreadWithFfmpegLoaded) {
  // A library stays mapped once loaded, so after another test in the same process has opened a
  // file, the check below would pass without proving anything.
  if (tavrin::testing::library_mapped("libavformat.so")) GTEST_SKIP() << "FFmpeg was loaded before this test";
  TempDir dir;
  const std::string tone = dir.file("tone.wav");
  // 4800 frames of two channels at 48000 Hz, a tenth of a second of a constant value. The sound
  // does not matter, only that the file can be opened.
  audio::pipeline::file_reader::testing::write_f32_wav(tone, 48000, 2, std::vector<float>(2 * 4800, 0.25F));
  auto engine = HeldEngine::make();
  Harness h(state::AppState{std::move(engine.tx)});
  Harness::Pending p =
      h.start("start_pipeline", {{"pipelineId", "p"}, {"graph", file_to_recording(tone, dir.file("o.wav"))}});
  auto start = engine.rx.blocking_recv();
  ASSERT_TRUE(start);
  // Looked at while the message is still unanswered. The test plays the control thread and has
  // opened nothing itself, so the libraries can only have been loaded on the sending side.
  EXPECT_TRUE(tavrin::testing::library_mapped("libavformat.so"));
  EXPECT_TRUE(tavrin::testing::library_mapped("libavcodec.so"));
  auto* message = std::get_if<Command::Start>(&start->variant);
  ASSERT_NE(message, nullptr);
  std::move(message->reply).send({});
  EXPECT_EQ(p.answer.get(), Answer(nullptr));
}

// One long scenario against a real control thread: first with nothing running, then a refused
// start, a running pipeline with edits, and a stop. The steps build on each other, and the list of
// state events grows along the way.
TEST(CommandTable, PipelineCommandsOverTheRealControlThread) {
  auto spawned = state::AppState::spawn();
  ASSERT_TRUE(spawned);
  Harness h(std::move(*spawned));
  using Event = commands::CapturingAppHandle::Event;
  const Event stopped{"audio://state", {{"kind", "stopped"}}};

  // Nothing runs.
  EXPECT_EQ(h.call("stop_pipeline"), Answer(nullptr));
  EXPECT_EQ(state_events(*h.app), std::vector<Event>{stopped});
  // An edit, unlike a stop, needs a running pipeline and is refused without one.
  EXPECT_EQ(h.call("reconcile_pipeline", {{"graph", {{"nodes", json::array()}, {"edges", json::array()}}}}),
            rejected("not running"));
  EXPECT_EQ(h.call("is_pipeline_running"), Answer(false));
  EXPECT_EQ(h.call("active_pipeline_id"), Answer(nullptr));
  EXPECT_EQ(h.call("output_latency_ms"), Answer(0));
  // A volume for a node that does not exist is accepted in silence.
  EXPECT_EQ(h.call("set_input_volume", {{"nodeId", "nobody"}, {"scalar", 0.5}}), Answer(nullptr));

  TempDir dir;
  // Two channels of 48000 samples a second for ten seconds, 960000 values in all.
  std::vector<float> samples(2 * 48000 * 10);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The whole-number division i / 2 gives the frame, so both channels of a frame get the same
    // value. Samples 2 and 3 are both frame 1 and come to about 0.029.
    samples[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i / 2) / 48000.0));
  }
  const std::string tone = dir.file("tone.wav");
  audio::pipeline::file_reader::testing::write_f32_wav(tone, 48000, 2, samples);
  const json graph = file_to_recording(tone, dir.file("out.wav"));

  // A recording whose file exists is refused before anything reaches the control thread.
  const json taken = file_to_recording(tone, tone);
  // The graph names the tone file as its source and as its recording, so the recording's file
  // surely exists.
  const Answer refused = h.call("start_pipeline", {{"pipelineId", "p0"}, {"graph", taken}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid graph: ")) << refused.error();
  EXPECT_EQ(h.call("is_pipeline_running"), Answer(false));

  EXPECT_EQ(h.call("start_pipeline", {{"pipelineId", "p1"}, {"graph", graph}}), Answer(nullptr));
  const Event started{"audio://state", {{"kind", "started"}, {"pipelineId", "p1"}}};
  // The refused start of p0 left no event, so "started" for p1 directly follows the first
  // "stopped".
  EXPECT_EQ(state_events(*h.app), (std::vector<Event>{stopped, started}));
  EXPECT_EQ(h.call("active_pipeline_id"), Answer("p1"));
  EXPECT_EQ(h.call("is_pipeline_running"), Answer(true));
  // A different output file, so that the start is refused because a pipeline is running and not
  // because the recording exists.
  const json second = file_to_recording(tone, dir.file("out2.wav"));
  EXPECT_EQ(h.call("start_pipeline", {{"pipelineId", "p2"}, {"graph", second}}), rejected("already running"));
  // The refused start must leave the running pipeline and its id as they were.
  EXPECT_EQ(h.call("active_pipeline_id"), Answer("p1"));
  // The running recorder's own file does not refuse an edit.
  EXPECT_EQ(h.call("reconcile_pipeline", {{"graph", graph}}), Answer(nullptr));
  // Each of these changes a running pipeline and is answered with null, also the pause that names
  // a node the graph does not have.
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"set_input_volume", {{"nodeId", "f"}, {"scalar", 0.25}}},
           {"set_audio_file_paused", {{"nodeId", "nobody"}, {"paused", true}}},
           {"set_audio_file_loop", {{"nodeId", "f"}, {"enabled", true}}},
           {"seek_audio_file", {{"nodeId", "f"}, {"frame", 0}}},
           {"update_effect", {{"nodeId", "g"}, {"data", {{"gainDb", -12.0}}}}}}) {
    EXPECT_EQ(h.call(command, args), Answer(nullptr)) << command;
  }
  EXPECT_EQ(h.call("stop_pipeline"), Answer(nullptr));
  // The whole history again: neither the edits nor the refused starts added an event, only the
  // final stop did.
  EXPECT_EQ(state_events(*h.app), (std::vector<Event>{stopped, started, stopped}));
  EXPECT_EQ(h.call("is_pipeline_running"), Answer(false));
}

}  // namespace
}  // namespace tavrin::ipc

// `tavrin-engine serve` driven as the page drives the application: request lines in, answers and
// events out, over the application's own command table, on the private PipeWire session.

#include "tests/support/build_dirs.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/serve_process.h"
#include "tests/support/test_media.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace media = audio::pipeline::file_reader::testing;

// Each pair in edges becomes an object whose id is the two node ids joined by ">", so {"f", "g"}
// gives the id "f>g". The ids are not checked against nodes here: a misspelt one goes to the
// engine as it stands. A pair listed twice would give two edges with the same id.
json graph(const json& nodes, const std::vector<std::pair<std::string, std::string>>& edges) {
  json list = json::array();
  for (const auto& [from, to] : edges) list.push_back({{"id", from + ">" + to}, {"source", from}, {"target", to}});
  return {{"nodes", nodes}, {"edges", list}};
}

// The callers here leave loop at true, so a tone of two seconds is set to repeat while a test
// waits on events or makes further calls.
json file_node(const std::string& id, const std::string& path, bool loop = true) {
  return {{"id", id}, {"kind", "audioFile"}, {"data", {{"filePath", path}, {"loopEnabled", loop}}}};
}
// The device is the name that sink() returned: the device listing test shows the runner uses that
// same string as an output's id.
json speaker_node(const std::string& id, const std::string& device) {
  return {{"id", id}, {"kind", "speaker"}, {"data", {{"deviceId", device}}}};
}
// The key gainDb is also the one update_effect sends for a running gain node, so the two must stay
// the same.
json gain_node(const std::string& id, double db) { return {{"id", id}, {"kind", "gain"}, {"data", {{"gainDb", db}}}}; }
// The path is chosen by the test, which opens the file itself once the runner has exited, to judge
// how the recording was closed.
json recording_node(const std::string& id, const std::string& path) {
  return {{"id", id}, {"kind", "fileRecording"}, {"data", {{"filePath", path}}}};
}

// Compares the kind alone, for tests that don't care about other fields such as pipelineId. The
// default "" lets a payload without a kind simply not match. The payload must be an object, since
// value() throws on anything else.
bool is_state(const json& payload, std::string_view kind) { return payload.value("kind", "") == kind; }

// GoogleTest builds a new fixture for each test, so a test gets its own session handle and
// temporary directory. The runner is a local of the test body and is therefore destroyed before
// these members, while its directories still belong to the fixture.
class Serve : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests and sink() may use
  // session_ without checking it again.
  void SetUp() override {
    auto s = PipewireSession::from_env();
    ASSERT_TRUE(s) << "run inside tests/support/pipewire-session";
    session_ = std::move(*s);
  }

  // The returned name doubles as the device id in graphs and cue calls. The check is an EXPECT
  // because an ASSERT can't be used in a function that returns a value, so a failed creation is
  // reported and the name is still returned.
  std::string sink(std::string_view tag, std::optional<std::string_view> description = std::nullopt) {
    std::string name = unique_name(tag);
    EXPECT_TRUE(session_->create_node(name, 2, "Audio/Sink", description));
    return name;
  }

  static std::string tone(double seconds) {
    const std::string path = temp_path("serve-tone.wav");
    EXPECT_TRUE(write_tone_wav(path, 440.0, seconds));
    return path;
  }

  // Puts both the data and the configuration under the fixture's directory, which keeps a run away
  // from the settings of whoever runs the tests. Callers that need HOME, PATH or CLAP_PATH append
  // them to the environment of the returned copy.
  ServeProcess::Options private_dirs() const {
    return {.data_dir = data_.file("data"), .environment = {{"XDG_CONFIG_HOME", data_.file("config")}}};
  }

  // Empty until SetUp has attached to the session, hence the optional.
  std::optional<PipewireSession> session_;
  media::TempDir data_;
};

TEST_F(Serve, LinesThatAreNoRequestAreAnsweredAndTheRunnerGoesOn) {
  ServeProcess serve(private_dirs());
  ASSERT_TRUE(serve.started());
  // The brackets balance, and the case below closes both the arguments and the request, so the
  // depth of nesting is the one thing left to refuse. As parsing fails before the id is read, the
  // answer carries a null id and not "deep".
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The id is what the answer must echo, null when the line gave none that could be read. The
  // error is matched as a prefix, because the parser's own wording may follow it.
  struct Case {
    std::string line;
    json id;
    std::string error_start;
  };
  // The cases follow the order of checks in handle_line: parse, object, repeated key, "cmd",
  // "args", gate, dispatch. A name the gate refuses reads "not allowed", while one it lets through
  // but the table lacks reads "not found". A key repeated inside "args" is reported against its
  // argument, here devices; one repeated outside makes the whole request invalid, though its id is
  // still echoed.
  const std::vector<Case> cases = {
      {"not json", nullptr, "invalid request: "},
      {"", nullptr, "invalid request: "},
      {"[1,2]", nullptr, "invalid request: not a JSON object"},
      {R"({"id":"deep","cmd":"get_logs","args":{"a":)" + deep + "}}", nullptr, "invalid request: "},
      {R"({"id":3})", 3, R"(invalid request: no "cmd" text)"},
      {R"({"id":4,"cmd":7})", 4, R"(invalid request: no "cmd" text)"},
      {R"({"id":5,"cmd":"get_logs","args":[1]})", 5, R"(invalid request: "args" is not an object)"},
      {R"({"id":6,"cmd":"Get_logs"})", 6, "Command Get_logs not found"},
      {R"({"id":7,"cmd":"get_logs "})", 7, "Command get_logs  not found"},
      {R"({"id":8,"cmd":"plugin:store|get"})", 8, "Command plugin:store|get not found"},
      {R"({"id":9,"cmd":"plugin:fs|read_file"})", 9, "Command plugin:fs|read_file not allowed in window main"},
      {R"({"id":10,"cmd":"net_sender_stats","args":{}})", 10,
       "invalid args `nodeId` for command `net_sender_stats`: command net_sender_stats missing required key nodeId"},
      // A repeated key is refused, never read as its last value.
      {R"({"id":11,"cmd":"apply_virtual_devices","args":{"devices":[{"id":"a","name":"n","id":"b"}]}})", 11,
       "invalid args `devices` for command `apply_virtual_devices`: duplicate field `id`"},
      {R"({"id":12,"cmd":"get_logs","cmd":"clear_logs"})", 12, "invalid request: duplicate field `cmd`"},
  };
  // The lines go out without waiting for answers in between, so they can queue up in the runner
  // and the order of the answers is tested too.
  for (const auto& c : cases) ASSERT_TRUE(serve.send_line(c.line));
  // The runner goes on after each: a real command after them all is answered.
  const auto last = serve.call("net_sender_stats", {{"nodeId", "none"}, {"extra", true}});
  ASSERT_TRUE(last) << serve.log();
  // A node id that no graph holds is answered with null and is no error, and the unknown argument
  // "extra" does not get the call refused.
  EXPECT_EQ((*last)["ok"], nullptr);

  const auto lines = serve.lines();
  // The last call has been answered by now, so the 14 cases and that call make at least 15 lines.
  // The check is fatal because the loop below indexes lines by case number.
  ASSERT_GE(lines.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Cut to 60 characters so that the deeply nested line doesn't flood a failure message.
    SCOPED_TRACE(cases[i].line.substr(0, 60));
    // Event-loop answers and refusals come in the order of the lines.
    const json answer = json::parse(lines[i]);
    EXPECT_EQ(answer["id"], cases[i].id);
    ASSERT_TRUE(answer.contains("error")) << lines[i];
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(cases[i].error_start)) << lines[i];
    EXPECT_FALSE(answer.contains("ok"));
  }
  // With the input ended and no answer pending, the main loop's stop condition holds and the
  // runner leaves with status 0.
  serve.close_input();
  EXPECT_EQ(serve.wait_exit(20s), 0);
}

TEST_F(Serve, DevicesAndAPipelineFromFileToSpeaker) {
  // Created before the runner starts, so the sink is there for the first listing.
  const std::string out = sink("serve-out", "Serve Out");
  ServeProcess serve(private_dirs());
  ASSERT_TRUE(serve.started());

  const auto inputs = serve.call("list_input_devices");
  ASSERT_TRUE(inputs && inputs->contains("ok")) << serve.log();
  // Sources first, then one monitor per sink.
  bool monitors = false;
  bool found = false;
  for (const auto& device : (*inputs)["ok"]) {
    const bool monitor = device["id"].get<std::string>().starts_with("monitor:");
    // The flag latches at the first monitor. For source, monitor, source the third device has
    // monitor false and monitors true, so it fails; any number of sources followed by any number
    // of monitors passes.
    EXPECT_TRUE(monitor || !monitors) << "a source after a monitor: " << device;
    monitors = monitors || monitor;
    EXPECT_EQ(device["kind"], "input");
    // A monitor's id is the sink's id with "monitor:" in front, and its display name is the sink's
    // description with " (Monitor)" behind.
    if (device["id"] == "monitor:" + out) {
      found = true;
      EXPECT_EQ(device["name"], "Serve Out (Monitor)");
    }
  }
  EXPECT_TRUE(found) << (*inputs)["ok"];
  const auto outputs = serve.call("list_output_devices");
  ASSERT_TRUE(outputs);
  // Compares whole objects, so an output that gained or lost a field would not be found, even with
  // the right id.
  EXPECT_NE(std::ranges::find((*outputs)["ok"], json{{"id", out}, {"name", "Serve Out"}, {"kind", "output"}}),
            (*outputs)["ok"].end());

  const json g = graph({file_node("f", tone(2)), gain_node("g", -6), speaker_node("s", out)}, {{"f", "g"}, {"g", "s"}});
  const auto started = serve.call("start_pipeline", {{"pipelineId", "p1"}, {"graph", g}});
  ASSERT_TRUE(started) << serve.log();
  // The two listings took ids 1 and 2, so this call has 3. A call added above this point shifts
  // the number.
  EXPECT_EQ(*started, (json{{"id", 1 + 2}, {"ok", nullptr}}));
  EXPECT_TRUE(serve.wait_event("audio://state", [](const json& p) {
    return p == json{{"kind", "started"}, {"pipelineId", "p1"}};
  }));
  // A call that got no answer turns into a null value here, and its "ok" is null as well, which
  // differs from true and fails the check.
  EXPECT_EQ(serve.call("is_pipeline_running").value_or(json())["ok"], true);
  EXPECT_EQ(serve.call("active_pipeline_id").value_or(json())["ok"], "p1");
  EXPECT_EQ(serve.call("update_effect", {{"nodeId", "g"}, {"data", {{"gainDb", -12}}}}).value_or(json())["ok"],
            nullptr);
  // The command is known and the node is running, so the missing data is the reason for the
  // refusal. The error names the argument, the command and the key.
  const auto mistyped = serve.call("update_effect", {{"nodeId", "g"}});
  ASSERT_TRUE(mistyped);
  EXPECT_EQ((*mistyped)["error"],
            "invalid args `data` for command `update_effect`: command update_effect missing required key data");

  // Counted before the stop is sent, because the event may be emitted ahead of the answer. A count
  // taken after the call could already include it, and the wait would then look past it.
  const std::size_t before_stop = serve.events().size();
  EXPECT_EQ(serve.call("stop_pipeline").value_or(json())["ok"], nullptr);
  EXPECT_TRUE(serve.wait_event(
      "audio://state",
      [](const json& p) {
        return p == json{{"kind", "stopped"}};
      },
      10s, before_stop));
  EXPECT_EQ(serve.call("is_pipeline_running").value_or(json())["ok"], false);
  serve.close_input();
  EXPECT_EQ(serve.wait_exit(20s), 0);
}

// A recording still running when the runner is told to end is finalised: its header names the
// frames written.
TEST_F(Serve, EndOfInputAndSigtermFinaliseARunningRecording) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "end of input");
    const std::string recorded = data_.file(by_signal ? "term.wav" : "eof.wav");
    {
      // The inner scope destroys the runner before the file is opened below, so what is read is
      // what the process left behind.
      ServeProcess serve(private_dirs());
      ASSERT_TRUE(serve.started());
      const json g = graph({file_node("f", tone(2)), recording_node("r", recorded)}, {{"f", "r"}});
      const auto started = serve.call("start_pipeline", {{"pipelineId", "rec"}, {"graph", g}});
      ASSERT_TRUE(started && started->contains("ok")) << serve.log();
      // Some audio has been written before the end comes.
      ASSERT_TRUE(serve.wait_event("audio://recorder_progress", [](const json& p) { return p["frames"] > 4800; }));
      // Two ways to the same end: the signal sets terminated, while closed input sets input_ended
      // and waits for pending to reach 0. In both the pipeline is stopped before the process
      // exits, and that stop finalises the file.
      if (by_signal) {
        serve.terminate();
      } else {
        serve.close_input();
      }
      EXPECT_EQ(serve.wait_exit(20s), 0) << serve.log();
    }
    // libsndfile wants the format field zero when it opens a file for reading, and fills the
    // structure in from the header. The values stay usable after sf_close, as the structure
    // belongs to the test.
    SF_INFO info{};
    SNDFILE* file = sf_open(recorded.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_close(file);
    EXPECT_GT(info.frames, 4800);
    // The header's length agrees with the bytes on disk: nothing was left unwritten.
    const auto bytes = std::filesystem::file_size(recorded);
    // Counts two bytes a sample: 4801 frames in two channels need 19204 bytes. The file also holds
    // its header, so its size may be larger but not smaller.
    EXPECT_LE(static_cast<std::uintmax_t>(info.frames * info.channels * 2), bytes);
  }
}

TEST_F(Serve, ApplyingVirtualDevicesStopsARunningPipeline) {
  const std::string out = sink("serve-vd");
  ServeProcess serve(private_dirs());
  ASSERT_TRUE(serve.started());
  const json g = graph({file_node("f", tone(2)), speaker_node("s", out)}, {{"f", "s"}});
  ASSERT_EQ(serve.call("start_pipeline", {{"pipelineId", "p"}, {"graph", g}}).value_or(json())["ok"], nullptr)
      << serve.log();
  // Waiting for the start first keeps the events of the two transitions apart before the count
  // below is taken.
  ASSERT_TRUE(serve.wait_event("audio://state", [](const json& p) { return is_state(p, "started"); }));
  const std::size_t before = serve.events().size();
  const auto applied = serve.call("apply_virtual_devices", {{"devices", json::array()}});
  ASSERT_TRUE(applied) << serve.log();
  EXPECT_EQ((*applied)["ok"], nullptr) << *applied;
  EXPECT_TRUE(serve.wait_event(
      "audio://state",
      [](const json& p) {
        return p == json{{"kind", "stopped"}};
      },
      10s, before));
  EXPECT_EQ(serve.call("is_pipeline_running").value_or(json())["ok"], false);
  // With nothing running the stop still succeeds, and says so.
  const std::size_t idle = serve.events().size();
  EXPECT_EQ(serve.call("apply_virtual_devices", {{"devices", json::array()}}).value_or(json())["ok"], nullptr);
  // Starting from the idle count matters here: the first apply has already produced a "stopped"
  // event, which would otherwise satisfy this wait.
  EXPECT_TRUE(serve.wait_event(
      "audio://state", [](const json& p) { return is_state(p, "stopped"); }, 10s, idle));
}

TEST_F(Serve, PlayCue) {
  const std::string out = sink("serve-cue");
  ServeProcess serve(private_dirs());
  ASSERT_TRUE(serve.started());
  // Covers both values of beep on the same device, so the second cue follows directly on the
  // first.
  for (const bool beep : {true, false}) {
    const auto played = serve.call("play_cue", {{"deviceId", out}, {"muted", false}, {"gain", 0.5}, {"beep", beep}});
    ASSERT_TRUE(played) << serve.log();
    EXPECT_EQ((*played)["ok"], nullptr) << *played;
  }
  // The cue player's refusal reaches the page unchanged.
  const auto absent =
      serve.call("play_cue", {{"deviceId", out + "-gone"}, {"muted", false}, {"gain", 0.5}, {"beep", true}});
  ASSERT_TRUE(absent);
  EXPECT_EQ((*absent)["error"], "audio device error: device \"" + out + "-gone\" is not available") << *absent;
  const auto mistyped = serve.call("play_cue", {{"deviceId", out}, {"muted", false}, {"gain", "loud"}, {"beep", true}});
  ASSERT_TRUE(mistyped);
  // Just the part naming the argument and command is fixed here; the text after it describes the
  // type mismatch.
  EXPECT_TRUE(mistyped->value("error", "").starts_with("invalid args `gain` for command `play_cue`: ")) << *mistyped;
}

TEST_F(Serve, TextToSpeechStreamStatusOfAPairNoGraphStreams) {
  ServeProcess serve(private_dirs());
  ASSERT_TRUE(serve.started());
  struct Case {
    std::string event_id;
    std::string language;
    std::string answer;  // the whole line after the id
  };
  // A blank event id is refused as missing even beside the language "auto", which shows the event
  // is checked before the language. The last case shows the clean-up of valid input: "  ev1 " is
  // trimmed to "ev1", and "PT_br" becomes "pt-br".
  const std::vector<Case> cases = {
      {"  ", "en", R"("error":"invalid graph: TTS event is missing.")"},
      {" \t", "auto", R"("error":"invalid graph: TTS event is missing.")"},
      {"ev1", "auto", R"("error":"invalid graph: TTS language is invalid.")"},
      {"  ev1 ", "PT_br",
       R"("ok":{"eventId":"ev1","language":"pt-br","state":"idle","provider":null,"message":null,)"
       R"("firstMediaToSourceDspMs":null,"latestOutputJitterDepthMs":0,"latestOutputJitterTargetMs":0,)"
       R"("aggregateOutputUnderruns":0})"},
  };
  for (const auto& c : cases) {
    const auto id = serve.send("tts_stream_status", {{"eventId", c.event_id}, {"language", c.language}});
    ASSERT_TRUE(serve.answer(id));
    const auto lines = serve.lines();
    // Searches the raw lines, since parsing into nlohmann::json sorts the keys of an object and
    // would hide a change in their order.
    EXPECT_NE(std::ranges::find(lines, "{\"id\":" + std::to_string(id) + "," + c.answer + "}"), lines.end())
        << c.event_id << " " << c.language << ": " << lines.back();
  }
}

// All 65 commands of the page, each called as the page may call it: every one is found. The
// runner sits in a network namespace of its own, so the commands that reach the web service or
// the update host send nothing anywhere.
TEST_F(Serve, EveryCommandOfThePageIsFound) {
  // clang-format off
  const std::vector<std::string> names = {
      "submit_debug_logs", "tts_stream_status", "webrtc_session_state", "webrtc_set_identity", "net_sender_stats",
      "net_receiver_stats", "net_receiver_release", "net_receiver_listen", "webrtc_buffer_ms", "webrtc_peer_stats",
      "webrtc_peer_pings", "webrtc_leave_room", "webrtc_join_room", "webrtc_create_room",
      "webrtc_remote_input_status", "webrtc_set_peer_muted", "webrtc_disconnect_peer", "webrtc_complete_handshake",
      "webrtc_accept_offer", "webrtc_create_offer", "check_for_updates", "diagnose_update_error",
      "unwatch_device_volume", "watch_device_volume", "set_device_volume", "get_device_volume", "set_input_volume",
      "set_audio_file_paused", "set_audio_file_loop", "seek_audio_file", "update_effect", "reconcile_pipeline",
      "stop_pipeline", "start_pipeline", "output_latency_ms", "active_pipeline_id", "is_pipeline_running",
      "path_exists", "check_capture_permission", "device_info", "apply_virtual_devices", "uninstall_virtual_driver",
      "install_virtual_driver", "virtual_driver_status", "get_app_icons", "list_audio_applications", "play_cue",
      "list_output_devices", "list_input_devices", "debug_panic", "clear_logs", "get_logs", "take_crash_reports",
      "plugin_status", "get_plugin_params", "get_plugin_state", "close_plugin_editor", "open_plugin_editor",
      "scan_plugins", "tts_events", "auth_select_team", "auth_sign_out", "auth_cancel_login", "auth_begin_login",
      "auth_status",
  };
  // clang-format on
  ASSERT_EQ(names.size(), 65u);
  // Without the shell there is no updater; the update commands say so.
  const std::string no_updater = "the updater is not available without the desktop shell";
  // A browser the sign-in may try to open is this script, which opens nothing.
  const std::string bin = data_.file("bin");
  std::filesystem::create_directories(bin);
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // it is made executable.
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  ServeProcess::Options options = private_dirs();
  // The script's directory goes first so that its xdg-open is found before an installed one. The
  // rest of PATH stays, because unshare and other tools still have to be found.
  options.environment.emplace_back("PATH", bin + ":" + std::string(std::getenv("PATH")));
  options.environment.emplace_back("HOME", data_.file("home"));
  options.wrapper = {"unshare", "--net"};
  ServeProcess serve(options);
  ASSERT_TRUE(serve.started());
  // The same text arrives in two ways: checking for updates fails with it, while the diagnosis
  // succeeds and returns it as its result.
  EXPECT_EQ(serve.call("check_for_updates").value_or(json())["error"], no_updater);
  EXPECT_EQ(serve.call("diagnose_update_error").value_or(json())["ok"], no_updater);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // No arguments are given, so commands that require some answer with an argument error. That is
    // enough here, as an answer other than "not found" shows that the name was recognised. The
    // calls share one runner, so it must also survive each command in turn, debug_panic among
    // them.
    const auto answer = serve.call(name, json::object(), 60s);
    ASSERT_TRUE(answer) << serve.log();
    EXPECT_NE(answer->value("error", ""), "Command " + name + " not found") << *answer;
  }
  serve.close_input();
  EXPECT_EQ(serve.wait_exit(30s), 0);
}

// The project's test plugins, a CLAP gain and a VST3 effect, in one graph: the plugin commands
// see what the hosts hold for each node.
TEST_F(Serve, PluginCommandsOverTheTestPlugins) {
  namespace fs = std::filesystem;
  const fs::path built = testing::binary_dir() / "tests" / "plugins";
  const fs::path home = data_.file("home");
  // Copies, not links: a plugin's path is resolved before it is checked against the directories.
  const fs::path vst3 = home / ".vst3" / "TestFx.vst3";
  // A VST3 bundle on Linux keeps its library under Contents/x86_64-linux, named after the bundle.
  // The directories must exist first, as copy_file doesn't create them.
  fs::create_directories(vst3 / "Contents" / "x86_64-linux");
  fs::copy_file(built / "vst3" / "TestFx.vst3" / "Contents" / "x86_64-linux" / "TestFx.so",
                vst3 / "Contents" / "x86_64-linux" / "TestFx.so");
  const fs::path clap_dir = home / "clap";
  fs::create_directories(clap_dir);
  fs::copy_file(built / "clap" / "tavrin_test.clap", clap_dir / "tavrin_test.clap");

  ServeProcess::Options options = private_dirs();
  // The user's VST3 directory is .vst3 under HOME, so a private HOME makes the copied bundle
  // discoverable. CLAP_PATH does the same for the CLAP copy, which lies outside the usual
  // directories.
  options.environment.emplace_back("HOME", home.string());
  options.environment.emplace_back("CLAP_PATH", clap_dir.string());
  ServeProcess serve(options);
  ASSERT_TRUE(serve.started());

  // Every installed bundle is scanned in a child of its own: on a loaded machine that takes a while.
  const auto scanned = serve.call("scan_plugins", json::object(), 120s);
  ASSERT_TRUE(scanned && scanned->contains("ok")) << serve.log();
  std::vector<std::string> formats;
  for (const auto& d : (*scanned)["ok"]) formats.push_back(d.value("format", std::string()));
  // CLAP first, then VST3; both test plugins found.
  ASSERT_FALSE(formats.empty()) << (*scanned)["ok"];
  // The projection turns each format into false for clap and true for vst3, and false sorts before
  // true. So clap, clap, vst3 passes, while vst3, clap fails.
  EXPECT_TRUE(std::ranges::is_sorted(formats, {}, [](const std::string& f) { return f == "vst3"; }))
      << (*scanned)["ok"];
  EXPECT_NE(std::ranges::find(formats, "clap"), formats.end());
  EXPECT_NE(std::ranges::find(formats, "vst3"), formats.end());

  const std::string clap_path = (clap_dir / "tavrin_test.clap").string();
  // The ids given here are the ones the plugin commands below ask about: "c" for the CLAP gain,
  // "v" for the VST3 effect, and "f" as a node that has no plugin.
  const json nodes = {
      file_node("f", tone(2)),
      {{"id", "c"}, {"kind", "plugin"}, {"data", {{"format", "clap"}, {"path", clap_path}, {"pluginId", "gain"}}}},
      {{"id", "v"},
       {"kind", "plugin"},
       {"data", {{"format", "vst3"}, {"path", vst3.string()}, {"pluginId", "0123456789ABCDEF0123456789ABCDEF"}}}},
      recording_node("r", data_.file("plugins.wav")),
  };
  ASSERT_EQ(
      serve.call("start_pipeline", {{"pipelineId", "p"}, {"graph", graph(nodes, {{"f", "c"}, {"c", "v"}, {"v", "r"}})}})
          .value_or(json())["ok"],
      nullptr)
      << serve.log();

  const auto status = serve.call("plugin_status", {{"nodeId", "c"}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["ok"]["path"], clap_path) << *status;
  EXPECT_EQ((*status)["ok"]["hasEditor"], true);
  const auto vst3_status = serve.call("plugin_status", {{"nodeId", "v"}});
  ASSERT_TRUE(vst3_status);
  EXPECT_FALSE((*vst3_status)["ok"]["path"].is_null()) << *vst3_status;

  // A live parameter change, then the parameter list and the saved state that follow it.
  const auto gain_of = [&]() -> std::optional<double> {
    const auto params = serve.call("get_plugin_params", {{"nodeId", "c"}});
    // No answer, like a list without parameter 1, gives an empty optional. That compares unequal
    // to 0.5, so the polling below simply tries again until its time is up.
    if (!params) return std::nullopt;
    for (const auto& p : (*params)["ok"]) {
      if (p["id"] == 1) return p["value"].get<double>();
    }
    return std::nullopt;
  };
  const auto params = serve.call("get_plugin_params", {{"nodeId", "c"}});
  ASSERT_TRUE(params);
  const json gain = *std::ranges::find_if((*params)["ok"], [](const json& p) { return p["id"] == 1; });
  // Expects the value still at its default of 1.0, so this has to run before the update below sets
  // it to 0.5.
  EXPECT_EQ(gain, (json{{"id", 1},
                        {"name", "Gain"},
                        {"min", 0.0},
                        {"max", 4.0},
                        {"default", 1.0},
                        {"value", 1.0},
                        {"stepped", false},
                        {"readOnly", false}}));
  // Keys in their fixed order as the page receives them.
  const auto raw = serve.lines();
  EXPECT_NE(
      std::ranges::find_if(raw,
                           [](const std::string& l) {
                             return l.find(R"({"id":1,"name":"Gain","min":0.0,"max":4.0,"default":1.0,"value":1.0,)") !=
                                    std::string::npos;
                           }),
      raw.end());
  const auto state_before = serve.call("get_plugin_state", {{"nodeId", "c"}});
  ASSERT_TRUE(state_before);
  ASSERT_TRUE((*state_before)["ok"].is_string()) << *state_before;
  // The parameter id is written as the text "1", because JSON object keys are strings, while
  // get_plugin_params reports it as the number 1.
  ASSERT_EQ(
      serve.call("update_effect", {{"nodeId", "c"}, {"data", {{"pluginParams", {{"1", 0.5}}}}}}).value_or(json())["ok"],
      nullptr);
  // The answer to update_effect need not mean that the plugin has taken the value, so the list is
  // polled. The state is saved after this wait; read earlier, it could still equal the first one.
  EXPECT_TRUE(wait_until([&] { return gain_of() == 0.5; }, 20s)) << serve.log();
  const auto state_after = serve.call("get_plugin_state", {{"nodeId", "c"}});
  ASSERT_TRUE(state_after);
  EXPECT_NE((*state_after)["ok"], (*state_before)["ok"]);
  const auto vst3_params = serve.call("get_plugin_params", {{"nodeId", "v"}});
  ASSERT_TRUE(vst3_params);
  EXPECT_FALSE((*vst3_params)["ok"].empty()) << *vst3_params;

  // A node with no plugin: the empty answers. The runner has no windows, so no editor opens.
  EXPECT_EQ(serve.call("plugin_status", {{"nodeId", "f"}}).value_or(json())["ok"],
            (json{{"path", nullptr}, {"hasEditor", false}}));
  EXPECT_EQ(serve.call("get_plugin_params", {{"nodeId", "f"}}).value_or(json())["ok"], json::array());
  EXPECT_EQ(serve.call("get_plugin_state", {{"nodeId", "f"}}).value_or(json())["ok"], nullptr);
  EXPECT_EQ(serve.call("open_plugin_editor", {{"nodeId", "f"}, {"title", "F"}}).value_or(json())["error"],
            "plugin error: editor window for f: this application handle has no windows");
  // Closing succeeds although no editor was opened for this node.
  EXPECT_EQ(serve.call("close_plugin_editor", {{"nodeId", "c"}}).value_or(json())["ok"], nullptr);
  EXPECT_EQ(serve.call("stop_pipeline").value_or(json())["ok"], nullptr);
}

}  // namespace
}  // namespace tavrin::testing

namespace tavrin::testing {
namespace {

// Plugins that hang, one in its process call and one in its destroy call, each in a running
// recording's path: the one is given up and told on its node, the runner keeps answering, and a
// SIGTERM still ends it promptly with both recordings finalised.
TEST_F(Serve, HungPluginsLeaveTheRunnerAnsweringAndSigtermEndsIt) {
  namespace fs = std::filesystem;
  const fs::path home = data_.file("home");
  const fs::path clap_dir = home / "clap";
  fs::create_directories(clap_dir);
  fs::copy_file(binary_dir() / "tests" / "plugin-extra" / "clap-odd" / "odd.clap", clap_dir / "odd.clap");
  const std::string odd = (clap_dir / "odd.clap").string();
  // Both plugins come from the one file odd.clap, and the plugin id picks which call hangs.
  const auto plugin = [&](const std::string& id, const std::string& plugin_id) {
    return json{{"id", id}, {"kind", "plugin"}, {"data", {{"format", "clap"}, {"path", odd}, {"pluginId", plugin_id}}}};
  };
  const std::string hung = data_.file("hung.wav");
  const std::string beside = data_.file("beside.wav");

  ServeProcess::Options options = private_dirs();
  options.environment.emplace_back("HOME", home.string());
  options.environment.emplace_back("CLAP_PATH", clap_dir.string());
  ServeProcess serve(options);
  ASSERT_TRUE(serve.started());
  // One source feeds two separate branches, each with its own recorder, so each hang stands in the
  // path of its own file.
  const json g = graph({file_node("f", tone(2)), plugin("fx", "hang"), plugin("fx2", "hang-destroy"),
                        recording_node("r1", hung), recording_node("r2", beside)},
                       {{"f", "fx"}, {"fx", "r1"}, {"f", "fx2"}, {"fx2", "r2"}});
  const auto started = serve.call("start_pipeline", {{"pipelineId", "hung"}, {"graph", g}});
  ASSERT_TRUE(started && started->contains("ok")) << serve.log();
  const auto told = serve.wait_event("audio://node_error", [](const json& p) { return p["nodeId"] == "fx"; });
  ASSERT_TRUE(told) << serve.log();
  EXPECT_NE((*told)["error"].get<std::string>().find("plugin \"hang\""), std::string::npos) << *told;

  // Within the time the engine gives its audio thread to answer.
  const auto running = serve.call("is_pipeline_running", json::object(), 5s);
  ASSERT_TRUE(running) << serve.log();
  EXPECT_EQ((*running)["ok"], true) << *running;

  // Taken before the signal is sent, so the measured time covers the whole way from SIGTERM to the
  // exit.
  const auto term = std::chrono::steady_clock::now();
  serve.terminate();
  // A status of 0 is expected whichever thread ends the process: the main thread, or the signal
  // thread when a plugin's teardown holds the main one.
  ASSERT_EQ(serve.wait_exit(20s), 0) << serve.log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - term);
  RecordProperty("exit_ms_after_sigterm", static_cast<int>(took.count()));
  // One teardown bound for the instance that hangs in its destroy call, and the stop itself.
  EXPECT_LT(took, 2500ms) << serve.log();
  EXPECT_NE(serve.log().find("plugin instance has not returned from its teardown"), std::string::npos) << serve.log();
  for (const std::string& path : {hung, beside}) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    sf_close(file);
    // Asks for more than 48000 frames, so a file that stopped growing near its start fails even if
    // its header is readable.
    EXPECT_GT(info.frames, 48000) << path;
    EXPECT_LE(static_cast<std::uintmax_t>(info.frames * info.channels * 2), fs::file_size(path)) << path;
  }
}

// A plugin that hangs on a speaker's path runs on an offload worker: the silence in its place is
// told on its node, and the pipeline still stops.
TEST_F(Serve, AnOffloadedPluginThatHangsIsToldOnItsNode) {
  namespace fs = std::filesystem;
  const fs::path home = data_.file("home");
  const fs::path clap_dir = home / "clap";
  fs::create_directories(clap_dir);
  fs::copy_file(binary_dir() / "tests" / "plugin-extra" / "clap-odd" / "odd.clap", clap_dir / "odd.clap");
  ServeProcess::Options options = private_dirs();
  options.environment.emplace_back("HOME", home.string());
  options.environment.emplace_back("CLAP_PATH", clap_dir.string());
  ServeProcess serve(options);
  ASSERT_TRUE(serve.started());
  const json fx = {{"id", "fx"},
                   {"kind", "plugin"},
                   {"data", {{"format", "clap"}, {"path", (clap_dir / "odd.clap").string()}, {"pluginId", "hang"}}}};
  // The plugin is the same "hang" as in the test before, but its path ends in a speaker and not a
  // recorder. That changes how the hang is handled, and so the error text expected below.
  const json g =
      graph({file_node("f", tone(2)), fx, speaker_node("s", sink("serve-hang"))}, {{"f", "fx"}, {"fx", "s"}});
  const auto started = serve.call("start_pipeline", {{"pipelineId", "hang"}, {"graph", g}});
  ASSERT_TRUE(started && started->contains("ok")) << serve.log();
  const auto told = serve.wait_event("audio://node_error", [](const json& p) { return p["nodeId"] == "fx"; });
  ASSERT_TRUE(told) << serve.log();
  EXPECT_NE((*told)["error"].get<std::string>().find("of silence in place of the plugin's audio"), std::string::npos)
      << *told;
  // Sent while the plugin's process call may still be hanging, so the stop must not depend on that
  // call returning.
  EXPECT_EQ(serve.call("stop_pipeline").value_or(json())["ok"], nullptr) << serve.log();
}

}  // namespace
}  // namespace tavrin::testing

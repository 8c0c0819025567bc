// tavrin-engine: runs a graph on the real "audio" control thread, headless.
//
//   tavrin-engine run GRAPH.json [--pipeline-id ID] [--seconds S]
//                 [--at T reconcile GRAPH2.json]... [--at T update NODE_ID DATA.json]...
//                 [--at T seek NODE_ID FRAME]
//
// Starts GRAPH.json as "start_pipeline" would (same reading and validation), applies the timed
// steps (T in seconds from when the pipeline runs), stops S seconds after it started running: the
// time its building takes, long on a loaded machine, counts to neither. Every event goes to standard output
// as one JSON line {"event": NAME, "payload": ...}, logs to standard error. Once stopped, the
// counters of every "netSender" and "netReceiver" node the graphs named follow as the events
// "net_sender_stats" and "net_receiver_stats" (the commands' answers and "nodeId").
// SIGTERM or SIGINT ends the run early as S would: the pipeline is stopped first, so every
// recording is finished, then the process exits as at the end of S.
// Exits 0, or prints the error text the interface would receive and exits 1; 2 for a malformed
// command line.
// The process's main thread serves as the application's main thread (hosted plugins live
// there) while the steps run on a thread of their own.
//
//   tavrin-engine devices
//
// Prints, as one JSON document {"inputs": [...], "outputs": [...], "applications": [...]}, the
// device lists and the applications playing audio (each with its icon, when one is found) the
// interface would receive from the PipeWire server the environment names; exits 1 with the error
// text when the server cannot be listed.
//
//   tavrin-engine virtual-devices apply DEVICES.json | status | uninstall
//
// Runs the virtual-sink operations against the server and configuration directory the
// environment names: apply takes a JSON list of device records as "apply_virtual_devices" does
// and exits 1 with its error text; status prints the status record; uninstall removes the
// program's sinks and their configuration.
//
//   tavrin-engine serve [--data-dir DIR]
//
// The application's command table without a window, one JSON request per line on standard input
// (see serve.cpp).

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/device/device_lists.h"
#include "audio/engine/command.h"
#include "audio/graph/graph_spec.h"
#include "audio/graph/validate.h"
#include "audio/netaudio/neighbours/lan_neighbours.h"
#include "audio/netaudio/receiver/net_receiver.h"
#include "audio/netaudio/sender/net_sender.h"
#include "audio/pipeline/dag/net_neighbours.h"
#include "audio/plugins/registry.h"
#include "audio/plugins/scan.h"
#include "audio/system_audio/applications.h"
#include "audio/system_audio/icons.h"
#include "audio/virtual_device/virtual_device.h"
#include "commands/app_handle.h"
#include "commands/audio_request.h"
#include "commands/start_libraries.h"
#include "json/command_args.h"
#include "json/parse.h"
#include "lib/panic_hook.h"
#include "logs/console_sink.h"
#include "logs/log.h"
#include "runtime/runtime.h"
#include "state/app_state.h"
#include "tools/common/load_json.h"
#include "tools/engine/printing_app_handle.h"
#include "tools/engine/serve.h"

#include <semaphore.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_LEAK_CHECKED 1
#endif
#endif
#if TAVRIN_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace tavrin;
using audio::engine::Command;
using audio::engine::Result;

constexpr int FAILED = 1;
constexpr int USAGE = 2;

// Posted by the SIGTERM and SIGINT handler (sem_post is async-signal-safe).
sem_t STOP_SIGNALLED;

void on_stop_signal(int) { (void)::sem_post(&STOP_SIGNALLED); }

void install_stop_signals() {
  ::sem_init(&STOP_SIGNALLED, 0, 0);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

// Sleeps until `deadline`; false as soon as a stop signal has come (also one that came before).
bool sleep_until_unless_stopped(std::chrono::steady_clock::time_point deadline) {
  // steady_clock is CLOCK_MONOTONIC.
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  const timespec at{static_cast<time_t>(since / 1'000'000'000), static_cast<long>(since % 1'000'000'000)};
  for (;;) {
    if (::sem_clockwait(&STOP_SIGNALLED, CLOCK_MONOTONIC, &at) == 0) {
      (void)::sem_post(&STOP_SIGNALLED);  // it stays seen
      return false;
    }
    if (errno == ETIMEDOUT) return true;
  }
}

int usage() {
  std::fputs(
      "usage: tavrin-engine run GRAPH.json [--pipeline-id ID] [--seconds S]\n"
      "         [--at T reconcile GRAPH2.json]... [--at T update NODE_ID DATA.json]... [--at T seek NODE_ID FRAME]\n"
      "       tavrin-engine devices\n"
      "       tavrin-engine serve [--data-dir DIR]\n"
      "       tavrin-engine virtual-devices apply DEVICES.json | status | uninstall\n"
      "S and T are seconds from the start, 0 to 1000000\n",
      stderr);
  return USAGE;
}

// Longer runs would push a deadline past what the clock can hold ("inf" or 1e300 ended at once).
constexpr double MAX_SECONDS = 1e6;

std::optional<double> seconds_of(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || !(value >= 0 && value <= MAX_SECONDS)) {
    return std::nullopt;
  }
  return value;
}

struct ReconcileStep {
  audio::graph::GraphSpec graph;
};
struct UpdateStep {
  std::string node_id;
  json::Value data;
};
struct SeekStep {
  std::string node_id;
  std::int64_t frame;
};
struct Step {
  double at;
  std::variant<ReconcileStep, UpdateStep, SeekStep> what;
};

struct Options {
  audio::graph::GraphSpec graph;
  std::string pipeline_id = "engine";
  double seconds = 5.0;
  std::vector<Step> steps;
};

// The document's refusal as "start_pipeline" gives it.
std::optional<audio::graph::GraphSpec> read_document(const std::string& path, std::string& refusal) {
  auto value = tools::load_json(path);
  if (!value) return std::nullopt;
  auto spec = audio::graph::read_graph(*value);
  if (!spec) {
    refusal = json::invalid_args("graph", "start_pipeline", spec.error());
    return std::nullopt;
  }
  return std::move(*spec);
}

// Parses the command line; USAGE or FAILED (with `refusal` set) when it cannot.
std::variant<Options, int> parse(int argc, char** argv, std::string& refusal) {
  if (argc < 3 || std::string_view(argv[1]) != "run") return usage();
  Options options;
  auto graph = read_document(argv[2], refusal);
  if (!graph) return refusal.empty() ? USAGE : FAILED;
  options.graph = std::move(*graph);
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const int left = argc - i - 1;
    if (arg == "--pipeline-id" && left >= 1) {
      options.pipeline_id = argv[++i];
    } else if (arg == "--seconds" && left >= 1) {
      auto s = seconds_of(argv[++i]);
      if (!s) return usage();
      options.seconds = *s;
    } else if (arg == "--at" && left >= 3) {
      auto at = seconds_of(argv[++i]);
      const std::string_view kind = argv[++i];
      if (!at) return usage();
      if (kind == "reconcile") {
        auto next = read_document(argv[++i], refusal);
        if (!next) return refusal.empty() ? USAGE : FAILED;
        options.steps.push_back({*at, ReconcileStep{std::move(*next)}});
      } else if ((kind == "update" || kind == "seek") && left >= 4) {
        std::string node = argv[++i];
        const std::string_view last = argv[++i];
        if (kind == "update") {
          auto data = tools::load_json(std::string(last));
          if (!data) return USAGE;
          options.steps.push_back({*at, UpdateStep{std::move(node), std::move(*data)}});
        } else {
          std::int64_t frame = 0;
          const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), frame);
          if (ec != std::errc{} || end != last.data() + last.size()) return usage();
          options.steps.push_back({*at, SeekStep{std::move(node), frame}});
        }
      } else {
        return usage();
      }
    } else {
      return usage();
    }
  }
  std::ranges::stable_sort(options.steps, {}, &Step::at);
  return options;
}

Result send_step(const audio::engine::CommandSender& tx, Step& step, const commands::SharedAppHandle& app) {
  return std::visit(
      [&](auto& what) -> Result {
        using T = std::decay_t<decltype(what)>;
        if constexpr (std::is_same_v<T, ReconcileStep>) {
          commands::start_libraries(what.graph).load();
          return commands::audio_request<Result>(tx, [&](auto reply) {
            return Command{Command::Reconcile{std::move(what.graph), app, std::move(reply)}};
          });
        } else if constexpr (std::is_same_v<T, UpdateStep>) {
          return commands::audio_request<Result>(tx, [&](auto reply) {
            return Command{Command::UpdateEffect{what.node_id, std::move(what.data), std::move(reply)}};
          });
        } else {
          return commands::audio_request<Result>(tx, [&](auto reply) {
            return Command{Command::SeekAudioFile{what.node_id, what.frame, std::move(reply)}};
          });
        }
      },
      step.what);
}

// The LAN nodes of every graph the run starts or reconciles to, each once.
std::vector<std::pair<std::string, audio::graph::NodeKind>> lan_nodes(const Options& options) {
  std::vector<std::pair<std::string, audio::graph::NodeKind>> out;
  auto add = [&](const audio::graph::GraphSpec& graph) {
    for (const auto& node : graph.nodes) {
      if (node.kind != audio::graph::NodeKind::NetSender && node.kind != audio::graph::NodeKind::NetReceiver) continue;
      std::pair<std::string, audio::graph::NodeKind> entry{node.id, node.kind};
      if (std::ranges::find(out, entry) == out.end()) out.push_back(std::move(entry));
    }
  };
  add(options.graph);
  for (const auto& step : options.steps) {
    if (const auto* r = std::get_if<ReconcileStep>(&step.what)) add(r->graph);
  }
  return out;
}

void print_lan_stats(const std::vector<std::pair<std::string, audio::graph::NodeKind>>& nodes,
                     commands::AppHandle& app) {
  for (const auto& [id, kind] : nodes) {
    nlohmann::json payload{{"nodeId", id}};
    if (kind == audio::graph::NodeKind::NetSender) {
      // The send task may still be sending what the stopped graph left: the figures wait for it.
      (void)audio::netaudio::sender::wait_sent(id, std::chrono::milliseconds(500));
      const auto stats = audio::netaudio::sender::stats(id);
      if (!stats) continue;
      payload["bytes"] = stats->bytes;
      payload["packets"] = stats->packets;
      (void)app.emit("net_sender_stats", payload);
    } else {
      const auto stats = audio::netaudio::receiver::stats(id);
      if (!stats) continue;
      payload["bytes"] = stats->bytes;
      payload["packets"] = stats->packets;
      payload["lost"] = stats->lost;
      payload["channels"] = stats->channels;
      payload["bufferMs"] = stats->buffer_ms;
      payload["refused"] = stats->refused;
      payload["concealed"] = stats->concealed;
      (void)app.emit("net_receiver_stats", payload);
    }
  }
}

int run_steps(Options options, const commands::SharedAppHandle& app) {
  const auto lan = lan_nodes(options);
  auto valid = audio::graph::validate_with_active_recorders(options.graph, {});
  if (!valid) {
    std::puts(valid.error().display().c_str());
    return FAILED;
  }
  // LAN senders and receivers run as tasks on one runtime; like the state below it lives as
  // long as the process.
  static auto* const network_runtime = new runtime::Runtime(runtime::RuntimeOptions{.name = "net"});
  static auto* const neighbours = new audio::netaudio::LanNeighbours(*network_runtime);
  audio::pipeline::dag::install_network(*neighbours);
  auto spawned = state::AppState::spawn();
  if (!spawned) {
    std::puts(spawned.error().display().c_str());
    return FAILED;
  }
  // Kept to the end of the process, as the application keeps it: the "audio" thread is never
  // joined, and dropping the last sender would wake it to log while the process exits.
  const auto* state = new state::AppState(std::move(*spawned));
#if TAVRIN_LEAK_CHECKED
  __lsan_ignore_object(state);  // and what it owns: a leak by design, not one to report
#endif
  const auto& tx = state->engine_tx;
  commands::start_libraries(options.graph).load();
  auto answer = commands::audio_request<Result>(tx, [&](auto reply) {
    return Command{Command::Start{std::move(*valid), options.pipeline_id, app, std::move(reply)}};
  });
  int status = 0;
  if (!answer) {
    std::puts(answer.error().display().c_str());
    return FAILED;
  }
  // The answer comes once the pipeline is built and running.
  const auto started = std::chrono::steady_clock::now();
  const auto at = [&](double seconds) {
    return started +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  };
  bool signalled = false;
  for (auto& step : options.steps) {
    if (step.at > options.seconds) break;
    if (!sleep_until_unless_stopped(at(step.at))) {
      signalled = true;
      break;
    }
    if (auto done = send_step(tx, step, app); !done) {
      std::puts(done.error().display().c_str());
      status = FAILED;
      break;
    }
  }
  if (status == 0 && !signalled) (void)sleep_until_unless_stopped(at(options.seconds));
  auto stopped =
      commands::audio_request<Result>(tx, [](auto reply) { return Command{Command::Stop{std::move(reply)}}; });
  if (!stopped && status == 0) {
    std::puts(stopped.error().display().c_str());
    status = FAILED;
  }
  print_lan_stats(lan, *app);
  return status;
}

int run(Options options) {
  install_stop_signals();
  const auto app = std::make_shared<tools::PrintingAppHandle>();
  lib::APP_HANDLE.set(app);
  int status = FAILED;
  std::atomic<int> done_status{FAILED};
  tools::serve_while(
      *app,
      [&] {
        status = run_steps(std::move(options), app);
        done_status.store(status);
      },
      [&] { return done_status.load(); });
  return status;
}

int devices() {
  auto inputs = audio::device::list_input_devices();
  if (!inputs) {
    std::puts(inputs.error().display().c_str());
    return FAILED;
  }
  auto outputs = audio::device::list_output_devices();
  if (!outputs) {
    std::puts(outputs.error().display().c_str());
    return FAILED;
  }
  auto apps = audio::system_audio::linux_os::list_audio_applications();
  if (!apps) {
    std::puts(apps.error().display().c_str());
    return FAILED;
  }
  std::vector<std::string> bundle_ids;
  for (const auto& app : *apps) bundle_ids.push_back(app.bundle_id);
  const auto icons = audio::system_audio::linux_os::load_app_icons(bundle_ids);
  nlohmann::ordered_json document = {{"inputs", nlohmann::ordered_json::array()},
                                     {"outputs", nlohmann::ordered_json::array()},
                                     {"applications", nlohmann::ordered_json::array()}};
  for (const auto& d : *inputs) document["inputs"].push_back(audio::device::to_json(d));
  for (const auto& d : *outputs) document["outputs"].push_back(audio::device::to_json(d));
  for (auto& app : *apps) {
    if (const auto icon = icons.find(app.bundle_id); icon != icons.end()) app.icon = icon->second;
    document["applications"].push_back(audio::system_audio::to_json(app));
  }
  std::puts(document.dump().c_str());
  return 0;
}

int virtual_devices(std::string_view verb, const char* path) {
  namespace vd = audio::virtual_device;
  if (verb == "status" && path == nullptr) {
    std::puts(vd::to_json(vd::linux_os::status()).dump().c_str());
    return 0;
  }
  if (verb == "uninstall" && path == nullptr) {
    vd::linux_os::uninstall();
    return 0;
  }
  if (verb != "apply" || path == nullptr) return usage();
  const auto value = tools::load_json(path);
  if (!value) return FAILED;
  const auto devices = json::read<std::vector<vd::VirtualDeviceConfig>>(*value);
  if (!devices) {
    std::puts(json::invalid_args("devices", "apply_virtual_devices", devices.error()).c_str());
    return FAILED;
  }
  if (auto applied = vd::linux_os::apply_virtual_devices(*devices); !applied) {
    std::puts(applied.error().c_str());
    return FAILED;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = audio::plugins::scan::run_child_command(argc, argv)) return *status;
  if (argc >= 2 && std::string_view(argv[1]) == "serve") return tools::serve(argc - 2, argv + 2);
  // Records at INFO and above unless TAVRIN_LOG asks for others (a measuring script reads the
  // debug records of one module, for instance).
  if (const char* env = std::getenv("TAVRIN_LOG")) {
    logs::Filter filter;
    if (logs::Filter::parse(env, filter)) logs::set_filter(std::move(filter));
  }
  logs::add_sink(std::make_shared<logs::ConsoleSink>(stderr, false));
  if (argc == 2 && std::string_view(argv[1]) == "devices") return devices();
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "virtual-devices")
    return virtual_devices(argv[2], argc == 4 ? argv[3] : nullptr);
  std::string refusal;
  auto parsed = parse(argc, argv, refusal);
  if (const int* status = std::get_if<int>(&parsed)) {
    if (!refusal.empty()) std::puts(refusal.c_str());
    return *status;
  }
  return run(std::move(std::get<Options>(parsed)));
}

// What each peer costs the sender: one `tavrin-engine serve` runner in side a of a namespace pair
// plays a tone into its collaborator node, and 1, 2 and 4 runners in side b join it by codes
// (they send nothing back: no graph). For each peer count the CPU time of the sender's process
// tree is read from /proc over the same stretch of wall time; the reference, in the same run, is
// the sender playing with no peer at all.
//
//   BM_SenderCpu/N   time: CPU ms of the sender per second; counters: x_alone (against no peer),
//                    per_peer_ms (what each peer adds, per second) and per_added_peer_ms (what each
//                    peer after the first adds: the first one also starts the encoding)
//
//   sudo build/bench/webrtc_peer_cpu_bench       (from the source tree; needs root for the namespaces)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/collaborator_run.h"
#include "tests/support/coturn.h"
#include "tests/support/netns.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_media.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrin::testing::ServeProcess;
namespace collab = tavrin::testing::collaborator;
namespace media = tavrin::audio::pipeline::file_reader::testing;

constexpr auto WINDOW = 10s;  // the stretch each peer count is measured over
constexpr auto SETTLE = 2s;   // after a join: the new peer's handshake is not what is measured

// utime + stime of `pid` and every process below it, in clock ticks.
long long tree_ticks(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long long> ticks;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long long ppid = 0, skip = 0, utime = 0, stime = 0;
    rest >> state >> ppid;
    for (int i = 0; i < 9; ++i) rest >> skip;
    rest >> utime >> stime;
    const auto pid = static_cast<pid_t>(std::stol(name));
    parent[pid] = static_cast<pid_t>(ppid);
    ticks[pid] = utime + stime;
  }
  long long sum = 0;
  for (const auto& [pid, t] : ticks) {
    for (pid_t p = pid; p > 1; p = parent.contains(p) ? parent[p] : 0) {
      if (p == root) {
        sum += t;
        break;
      }
    }
  }
  return sum;
}

class Rig {
 public:
  Rig() {
    if (!tavrin::test::netns_available()) {
      error_ = "needs root and the ip tool";
      return;
    }
    std::signal(SIGPIPE, SIG_IGN);
    ns_.emplace();
    if (!ns_->ok()) {
      error_ = "could not make the namespace pair";
      return;
    }
    coturn_.emplace(collab::stun_server(*ns_));
    if (!coturn_->ready()) {
      error_ = "coturn did not start";
      return;
    }
    host_.emplace(options("host", 'a'));
    const std::string tone = dir_.file("tone.wav");
    media::write_f32_wav(tone, 48000, 1, collab::tone(1, 120));
    const json play = {{"nodes", {collab::file_player(tone), collab::node("opus", 1)}},
                       {"edges", {collab::edge("file", "collab")}}};
    const auto started = host_->call("start_pipeline", {{"pipelineId", "play"}, {"graph", play}});
    if (!started || !started->contains("ok")) error_ = "start_pipeline: " + started.value_or(json()).dump();
  }

  const std::string& error() const { return error_; }

  // Joins guests until there are `count`; false with error() set when one does not connect.
  bool peers(std::size_t count) {
    while (guests_.size() < count) {
      guests_.emplace_back(options("guest" + std::to_string(guests_.size()), 'b'));
      ServeProcess& guest = guests_.back();
      const std::size_t from = host_->events().size();
      const json offer = collab::ok(host_->call(
          "webrtc_create_offer", {{"nodeId", "collab"}, {"opusBitrate", 128000}, {"opusApplication", "audio"}}));
      const json answer = collab::ok(guest.call("webrtc_accept_offer", {{"nodeId", "collab"},
                                                                        {"offerCode", offer.value("offerCode", "")},
                                                                        {"opusBitrate", 128000},
                                                                        {"opusApplication", "audio"}}));
      if (!answer.contains("answerCode")) {
        error_ = "no answer code: " + answer.dump();
        return false;
      }
      (void)host_->call("webrtc_complete_handshake", {{"nodeId", "collab"}, {"answerCode", answer["answerCode"]}});
      if (!host_->wait_event("audio://webrtc_connected", nullptr, 30s, from) ||
          !guest.wait_event("audio://webrtc_connected", nullptr, 30s)) {
        error_ = "a guest did not connect";
        return false;
      }
      std::this_thread::sleep_for(SETTLE);
    }
    return true;
  }

  // CPU ms of the sender per second of wall time, over WINDOW.
  double sender_cpu_ms_per_s() {
    const long long before = tree_ticks(host_->pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(WINDOW);
    const long long after = tree_ticks(host_->pid());
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(after - before) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall_s;
  }

  std::optional<double> alone;  // the reference: no peer
  std::optional<double> one;    // one peer

 private:
  ServeProcess::Options options(const std::string& name, char side) {
    return ServeProcess::Options{.data_dir = dir_.file(name + "-data"),
                                 .environment = {{"XDG_CONFIG_HOME", dir_.file(name + "-config")},
                                                 {"TAVRIN_COLLABORATOR_STUN_HOST", collab::STUN_HOST}},
                                 .wrapper = ns_->exec_prefix(side)};
  }

  std::string error_;
  tavrin::testing::TempDir dir_;
  std::optional<tavrin::test::NetnsPair> ns_;
  std::optional<tavrin::test::Coturn> coturn_;
  std::optional<ServeProcess> host_;
  std::list<ServeProcess> guests_;
};

Rig& rig() {
  static Rig instance;
  return instance;
}

void BM_SenderCpu(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  if (!rig().error().empty() || !rig().peers(count)) {
    state.SkipWithError(rig().error().c_str());
    return;
  }
  for (auto _ : state) {
    const double ms = rig().sender_cpu_ms_per_s();
    if (count == 0) rig().alone = ms;
    if (count == 1) rig().one = ms;
    state.SetIterationTime(ms / 1000);
    if (rig().alone && *rig().alone > 0) {
      state.counters["x_alone"] = ms / *rig().alone;
      if (count > 0) state.counters["per_peer_ms"] = (ms - *rig().alone) / static_cast<double>(count);
    }
    // The first peer also starts the encoding, which every later one shares.
    if (rig().one && count > 1)
      state.counters["per_added_peer_ms"] = (ms - *rig().one) / static_cast<double>(count - 1);
    std::printf("sender with %zu peer(s): %.1f CPU ms per second\n", count, ms);
  }
}

}  // namespace

BENCHMARK(BM_SenderCpu)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Mouth-to-ear latency of a collaborator connection between two `tavrin-engine serve` runners in
// two network namespaces, both clients of one private PipeWire session (so of one clock). Tone
// bursts played into null sink "src" are captured by runner A from its monitor and go two ways:
// to a speaker of A's own on sink "local" (the reference: capture, graph and speaker queue of one
// runner) and through A's collaborator node over WebRTC to runner B, whose collaborator feeds a
// speaker on sink "remote". One recording stream takes the three monitors, so each burst's onset
// is timed on every path from the same samples. Per codec it reports the median delay to the
// remote speaker as the benchmark's time and, as counters, the stages: the local route, what
// WebRTC adds on top of it, half the control channel's round trip and the depth B's receive
// buffers aim at ("webrtc_buffer_ms", sampled while the bursts play; it grows with the jitter B
// sees, so on a loaded machine it exceeds what WebRTC adds while the buffers are still filling).
//
//   sudo build/bench/webrtc_latency_bench        (from the source tree; needs root for the namespaces)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audio/webrtc_codec/webrtc_codec.h"
#include "tests/support/collaborator_run.h"
#include "tests/support/coturn.h"
#include "tests/support/netns.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_media.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrin::testing::ChildProcess;
using tavrin::testing::ServeProcess;
namespace collab = tavrin::testing::collaborator;
namespace media = tavrin::audio::pipeline::file_reader::testing;

constexpr int RATE = 48000;
constexpr int BURSTS = 16;
constexpr int SPACING = RATE;     // a burst every second
constexpr int BURST = RATE / 25;  // 40 ms long
constexpr int LEAD = RATE / 2;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Whether `port` ("node:port") has a link in `pw-link -l` (in either direction).
bool port_linked(const std::string& port) {
  const auto listing = tavrin::testing::output_of({"pw-link", "-l"}, 10s);
  if (!listing) return false;
  std::istringstream lines(*listing);
  bool in_port = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != ' ') {
      in_port = line == port;
    } else if (in_port && (line.find("|->") != std::string::npos || line.find("|<-") != std::string::npos)) {
      return true;
    }
  }
  return false;
}

// The onsets (frame numbers) of the bursts in one channel: the first sample above a threshold
// after a quiet stretch.
std::vector<std::size_t> onsets(const std::vector<float>& x, std::size_t channels, std::size_t ch) {
  std::vector<std::size_t> out;
  std::size_t last_loud = 0;
  bool any = false;
  for (std::size_t f = 0; f < x.size() / channels; ++f) {
    if (std::fabs(x[f * channels + ch]) < 0.2f) continue;
    if (!any || f - last_loud > static_cast<std::size_t>(SPACING / 2)) out.push_back(f);
    last_loud = f;
    any = true;
  }
  return out;
}

// The delays in ms from each onset of `from` to the first onset of `to` within 900 ms after it.
std::vector<double> delays(const std::vector<std::size_t>& from, const std::vector<std::size_t>& to) {
  std::vector<double> out;
  for (const std::size_t a : from) {
    const auto b = std::lower_bound(to.begin(), to.end(), a);
    if (b != to.end() && *b - a < static_cast<std::size_t>(RATE * 9 / 10)) {
      out.push_back(static_cast<double>(*b - a) * 1000 / RATE);
    }
  }
  return out;
}

// The private session, the namespace pair and the two runners, connected by codes once.
class Rig {
 public:
  Rig() {
    if (!tavrin::test::netns_available()) {
      error_ = "needs root and the ip tool";
      return;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (!pw_.ready()) {
      error_ = "the private PipeWire session did not start";
      return;
    }
    // The recorder, the player and pw-link are clients of the same session.
    for (const auto& [name, value] : pw_.environment()) ::setenv(name.c_str(), value.c_str(), 1);
    for (const char* sink : {"src", "local", "remote"}) {
      sinks_.push_back(tavrin::testing::unique_name(std::string("lat.") + sink));
      if (!pw_.session().create_node(sinks_.back())) {
        error_ = "could not make the null sinks";
        return;
      }
    }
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
    for (char side : {'a', 'b'}) {
      auto environment = pw_.environment();
      environment.emplace_back("XDG_CONFIG_HOME", dir_.file(std::string("config-") + side));
      environment.emplace_back("TAVRIN_COLLABORATOR_STUN_HOST", collab::STUN_HOST);
      (side == 'a' ? a_ : b_)
          .emplace(ServeProcess::Options{.data_dir = dir_.file(std::string("data-") + side),
                                         .environment = environment,
                                         .wrapper = ns_->exec_prefix(side)});
    }
    const json offer = collab::ok(
        a_->call("webrtc_create_offer", {{"nodeId", "collab"}, {"opusBitrate", 128000}, {"opusApplication", "audio"}}));
    const json answer = collab::ok(b_->call("webrtc_accept_offer", {{"nodeId", "collab"},
                                                                    {"offerCode", offer.value("offerCode", "")},
                                                                    {"opusBitrate", 128000},
                                                                    {"opusApplication", "audio"}}));
    if (!answer.contains("answerCode")) {
      error_ = "no answer code: " + answer.dump();
      return;
    }
    (void)a_->call("webrtc_complete_handshake", {{"nodeId", "collab"}, {"answerCode", answer["answerCode"]}});
    if (!a_->wait_event("audio://webrtc_connected", nullptr, 30s) ||
        !b_->wait_event("audio://webrtc_connected", nullptr, 30s)) {
      error_ = "the runners did not connect";
      return;
    }
    a_peer_ = offer["peerId"];

    std::vector<float> bursts(static_cast<std::size_t>(LEAD + BURSTS * SPACING + RATE) * 2, 0.0f);
    for (int k = 0; k < BURSTS; ++k) {
      for (int i = 0; i < BURST; ++i) {
        const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * collab::TONE_HZ * i / RATE));
        const auto f = static_cast<std::size_t>(LEAD + k * SPACING + i);
        bursts[2 * f] = bursts[2 * f + 1] = v;
      }
    }
    media::write_f32_wav(dir_.file("bursts.wav"), RATE, 2, bursts);
  }

  const std::string& error() const { return error_; }

  struct Round {
    std::vector<double> local, remote, rtt, buffer;
    std::string error;
  };

  Round measure(const std::string& codec) {
    Round round;
    const std::string& src = sinks_[0];
    const std::string& local = sinks_[1];
    const std::string& remote = sinks_[2];
    json heard = {
        {"nodes", {collab::node(codec, 1), {{"id", "s"}, {"kind", "speaker"}, {"data", {{"deviceId", remote}}}}}},
        {"edges", json::array()}};
    json wire = collab::edge("collab", "s");
    wire["sourceHandle"] = "peer:" + a_peer_ + ":0";
    heard["edges"].push_back(wire);
    const json said = {{"nodes",
                        {{{"id", "m"}, {"kind", "microphone"}, {"data", {{"deviceId", "monitor:" + src}}}},
                         collab::node(codec, 1),
                         {{"id", "s"}, {"kind", "speaker"}, {"data", {{"deviceId", local}}}}}},
                       {"edges", {collab::edge("m", "collab"), collab::edge("m", "s")}}};
    for (auto [runner, graph] : {std::pair<ServeProcess*, const json*>{&*b_, &heard}, {&*a_, &said}}) {
      const auto started = runner->call("start_pipeline", {{"pipelineId", "lat"}, {"graph", *graph}});
      if (!started || !started->contains("ok")) {
        round.error = "start_pipeline: " + started.value_or(json()).dump() + "\n" + runner->log();
        return round;
      }
    }
    const std::string rec_name = tavrin::testing::unique_name("lat.rec");
    const std::string wav = dir_.file("heard-" + codec + ".wav");
    {
      ChildProcess recorder({"pw-record", "--target", "0", "-P", "{ node.name = " + rec_name + " }", "--rate", "48000",
                             "--channels", "3", "--channel-map", "FL,FR,FC", "--format", "f32", wav},
                            dir_.file("recorder.log"));
      const bool ready = tavrin::testing::wait_until(
          [&] {
            return port_linked(src + ":monitor_FL") && port_linked(local + ":playback_FL") &&
                   port_linked(remote + ":playback_FL") &&
                   tavrin::testing::output_of({"pw-link", "-i"}, 10s).value_or("").find(rec_name + ":input_FC") !=
                       std::string::npos;
          },
          30s);
      if (!ready) {
        round.error = "the speakers' streams or the recorder did not appear";
        return round;
      }
      for (const auto& [from, to] : {std::pair<std::string, std::string>{src, "FL"}, {local, "FR"}, {remote, "FC"}}) {
        (void)tavrin::testing::run_to_end({"pw-link", from + ":monitor_FL", rec_name + ":input_" + to}, 10s);
      }
      ChildProcess player({"pw-play", "--target", src, dir_.file("bursts.wav")}, dir_.file("player.log"));
      // While the bursts play: the receive buffer and the round trip as B reports them.
      while (!player.wait(100ms)) {
        if (auto ms = b_->call("webrtc_buffer_ms", {{"nodeId", "collab"}}); ms && (*ms)["ok"].is_number()) {
          round.buffer.push_back((*ms)["ok"].get<double>());
        }
        if (auto pings = b_->call("webrtc_peer_pings", {{"nodeId", "collab"}}); pings && (*pings)["ok"].is_object()) {
          for (const auto& [peer, ms] : (*pings)["ok"].items()) round.rtt.push_back(ms.get<double>());
        }
      }
      recorder.stop();
    }
    for (ServeProcess* runner : {&*a_, &*b_}) (void)runner->call("stop_pipeline");

    const auto x = media::read_f32_wav(wav);
    const auto at_src = onsets(x, 3, 0);
    round.local = delays(at_src, onsets(x, 3, 1));
    round.remote = delays(at_src, onsets(x, 3, 2));
    if (round.remote.empty()) round.error = "no burst reached the remote speaker";
    return round;
  }

 private:
  std::string error_;
  tavrin::testing::OwnPipewireSession pw_;
  tavrin::testing::TempDir dir_;
  std::vector<std::string> sinks_;
  std::optional<tavrin::test::NetnsPair> ns_;
  std::optional<tavrin::test::Coturn> coturn_;
  std::optional<ServeProcess> a_, b_;
  std::string a_peer_;
};

Rig& rig() {
  static Rig instance;
  return instance;
}

void MouthToEar(benchmark::State& state, const char* codec) {
  if (!rig().error().empty()) {
    state.SkipWithError(rig().error().c_str());
    return;
  }
  for (auto _ : state) {
    const auto round = rig().measure(codec);
    if (!round.error.empty()) {
      state.SkipWithError(round.error.c_str());
      return;
    }
    const double total = median(round.remote), local = median(round.local);
    const double one_way = median(round.rtt) / 2, buffer = median(round.buffer);
    state.SetIterationTime(total / 1000);
    state.counters["bursts"] = static_cast<double>(round.remote.size());
    state.counters["local_ms"] = local;
    state.counters["webrtc_ms"] = total - local;
    state.counters["half_rtt_ms"] = one_way;
    state.counters["recv_target_ms"] = buffer;
    state.counters["worst_ms"] = *std::max_element(round.remote.begin(), round.remote.end());
    state.counters["x_local"] = local > 0 ? total / local : 0;
    std::printf(
        "%-8s capture->remote speaker %.1f ms (worst %.1f, %zu of %d bursts)"
        " = local route %.1f + WebRTC %.1f "
        "[half round trip %.1f; receive buffer target %.1f]\n",
        codec, total, state.counters["worst_ms"].value, round.remote.size(), BURSTS, local, total - local, one_way,
        buffer);
    std::printf("%-8s each burst, in order:", codec);
    for (const double d : round.remote) std::printf(" %.0f", d);
    std::printf(" ms\n%-8s the local route, in order:", codec);
    for (const double d : round.local) std::printf(" %.0f", d);
    std::printf(" ms\n%-8s B's receive buffer every 100 ms:", codec);
    for (const double d : round.buffer) std::printf(" %.0f", d);
    std::printf(" ms\n");
  }
}

BENCHMARK_CAPTURE(MouthToEar, pcm_f32, "pcm-f32")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MouthToEar, pcm_i16, "pcm-i16")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MouthToEar, opus, "opus")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

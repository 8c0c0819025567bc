// `tavrin-engine run` on a PipeWire session of the test's own whose server is killed while a
// capture is being recorded and sent over the network: the loss is reported once, the recording
// of the capture ends where its sound did, the sender of the capture stops sending, and a
// recording of a file goes on to the end of the run.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrin::testing::ChildProcess;

std::optional<double> wav_seconds(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return std::nullopt;
  sf_close(file);
  return static_cast<double>(info.frames) / info.samplerate;
}

// A UDP socket on a free loopback port that notes when each datagram arrives, until destroyed.
class DatagramClock {
 public:
  DatagramClock() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    reader_ = std::thread([this] {
      char buffer[65536];
      while (!done_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (::recv(fd_, buffer, sizeof buffer, 0) < 0) continue;
        const std::lock_guard lock(mutex_);
        arrivals_.push_back(std::chrono::steady_clock::now());
      }
    });
  }
  ~DatagramClock() {
    done_.store(true);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  std::size_t arrived(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(arrivals_, [&](auto t) { return t >= from && t < to; }));
  }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::thread reader_;
};

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(EngineServerLoss, RecordingsOfCapturesEndWhereTheSoundStopped) {
  tavrin::testing::OwnPipewireSession own;
  ASSERT_TRUE(own.ready());
  const std::string source = "test.loss-tone";
  // A client of the server like the engine: it ends when the server goes, and is stopped by its
  // pid all the same.
  const auto player = own.session().play_tone_source(source, 440);
  ASSERT_TRUE(player);
  const std::string sink = "test.loss-sink";
  ASSERT_TRUE(own.session().create_node(sink));
  const char* bin = std::getenv("TAVRIN_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string tool = (std::filesystem::path(bin) / "tools" / "tavrin-engine").string();

  tavrin::testing::TempDir dir;
  const std::string tone = dir.file("tone.wav");
  ASSERT_TRUE(tavrin::testing::write_tone_wav(tone, 440, 10.0));
  const std::string from_mic = dir.file("mic.wav");
  DatagramClock packets;
  ASSERT_GT(packets.port(), 0);
  const std::string from_file = dir.file("file.wav");
  const json graph = {{"nodes",
                       {{{"id", "m"}, {"kind", "microphone"}, {"data", {{"deviceId", source}}}},
                        {{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", tone}}}},
                        {{"id", "rm"}, {"kind", "fileRecording"}, {"data", {{"filePath", from_mic}}}},
                        {{"id", "rf"}, {"kind", "fileRecording"}, {"data", {{"filePath", from_file}}}},
                        {{"id", "s"}, {"kind", "speaker"}, {"data", {{"deviceId", sink}}}},
                        {{"id", "ns"},
                         {"kind", "netSender"},
                         {"data",
                          {{"targetIp", "127.0.0.1"},
                           {"port", packets.port()},
                           {"channels", 1},
                           {"codec", "pcm-f32"},
                           {"opusBitrate", 96000},
                           {"opusApplication", "audio"}}}}}},
                      {"edges",
                       {{{"id", "e1"}, {"source", "m"}, {"target", "rm"}},
                        {{"id", "e2"}, {"source", "f"}, {"target", "rf"}},
                        {{"id", "e3"}, {"source", "f"}, {"target", "s"}},
                        {{"id", "e4"}, {"source", "m"}, {"target", "ns"}, {"targetHandle", "ch1"}}}}};
  const std::string graph_path = dir.file("graph.json");
  std::ofstream(graph_path) << graph.dump();

  const std::string log = dir.file("engine.log");
  ChildProcess::Options options{.output_path = log, .environment = own.environment(), .report_fd = 1};
  ChildProcess engine({tool, "run", graph_path, "--seconds", "4"}, options);
  ASSERT_TRUE(engine.started());

  // Kill the server once the capture's recording holds a second of sound.
  std::optional<double> at_kill;
  std::chrono::steady_clock::time_point killed;
  std::optional<json> mic_end;
  std::optional<json> file_end;
  std::map<std::string, std::string> node_errors;
  while (auto line = engine.read_line(20s)) {
    const auto event = json::parse(*line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "audio://node_error") {
      node_errors[event["payload"].value("nodeId", "")] = event["payload"].value("error", "");
    }
    if (!event.is_object() || event.value("event", "") != "audio://recorder_progress") continue;
    const json& p = event["payload"];
    const double seconds = p["frames"].get<double>() / p["sampleRate"].get<double>();
    if (!at_kill && p["nodeId"] == "rm" && seconds >= 1.0) {
      at_kill = seconds;
      ASSERT_TRUE(own.session().kill_server());
      killed = std::chrono::steady_clock::now();
    }
    if (p.value("stopped", false)) (p["nodeId"] == "rm" ? mic_end : file_end) = p;
  }
  const std::optional<int> status = engine.wait(30s);
  const auto ended = std::chrono::steady_clock::now();
  std::ostringstream read;
  read << std::ifstream(log).rdbuf();
  const std::string text = read.str();
  ASSERT_EQ(status, 0) << text;
  ASSERT_TRUE(at_kill);
  // The capture was sent until the kill; from a second after it (what was on its way has gone
  // by then) nothing, though the run went on for two seconds more.
  EXPECT_GT(packets.arrived(killed - 1s, killed), 0U);
  EXPECT_EQ(packets.arrived(killed + 1s, ended), 0U);
  ASSERT_TRUE(mic_end);
  ASSERT_TRUE(file_end);

  EXPECT_EQ(mic_end->value("error", ""), "audio host error: pipewire: the connection to the server was lost");
  const auto mic_seconds = wav_seconds(from_mic);
  ASSERT_TRUE(mic_seconds);
  // What was recorded before the kill and what was on its way; not the rest of the run (made-up
  // silence to the end would be 4 s). On a loaded machine the recorder reports behind the capture
  // and the kill itself takes a while: up to a second may still be on its way.
  EXPECT_GE(*mic_seconds, *at_kill);
  EXPECT_LE(*mic_seconds, *at_kill + 1.0);
  EXPECT_FALSE(file_end->contains("error")) << *file_end;
  const auto file_seconds = wav_seconds(from_file);
  ASSERT_TRUE(file_seconds);
  EXPECT_GE(*file_seconds, 3.5);

  // Each device node tells the loss on its own events.
  const std::string host_lost = "audio host error: pipewire: the connection to the server was lost";
  EXPECT_EQ(node_errors["s"], host_lost);
  EXPECT_EQ(node_errors["m"], host_lost);

  // One log record of the loss, though the capture and the speaker both saw it.
  const std::string_view lost = ": audio host error: pipewire: the connection to the server was lost";
  EXPECT_EQ(
      count_of(text, "pipewire capture" + std::string(lost)) + count_of(text, "pipewire playback" + std::string(lost)),
      1U)
      << text;
}

}  // namespace

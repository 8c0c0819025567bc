// Two engines on one machine: one plays a tone into a "netSender" aimed at loopback, the other
// records what its "netReceiver" hears.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_media.h"

namespace {

using namespace std::chrono_literals;
using tavrin::audio::pipeline::file_reader::testing::TempDir;

// A UDP port on every IPv6 and IPv4 address: free when `bind` succeeds, held by someone when it
// fails with EADDRINUSE.
int try_bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int err = rc == 0 ? 0 : errno;
  if (rc == 0 && port == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin6_port);
  }
  ::close(fd);
  return err == 0 ? 0 : -err;
}

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Amplitude of `hz` over the loudest second of a mono recording.
double tone_level(const std::string& path, double hz) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return -1;
  std::vector<float> x(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, x.data(), info.frames);
  sf_close(f);
  const auto rate = static_cast<std::size_t>(info.samplerate);
  const auto channels = static_cast<std::size_t>(info.channels);
  double best = 0;
  for (std::size_t start = 0; start + rate <= x.size() / channels; start += rate / 4) {
    double s = 0, c = 0;
    for (std::size_t i = 0; i < rate; ++i) {
      const double w = 2 * std::numbers::pi * hz * static_cast<double>(i) / static_cast<double>(rate);
      const double y = x[(start + i) * channels];
      s += y * std::sin(w);
      c += y * std::cos(w);
    }
    best = std::max(best, 2 * std::hypot(s, c) / static_cast<double>(rate));
  }
  return best;
}

TEST(LanLoopback, ToneCrossesFromSenderToReceiver) {
  const char* bin = std::getenv("TAVRIN_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string tool = (std::filesystem::path(bin) / "tools" / "tavrin-engine").string();
  TempDir dir;
  const std::string tone = dir.file("tone.wav");
  std::vector<float> samples(2 * 48000 * 3);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i / 2) / 48000));
  tavrin::audio::pipeline::file_reader::testing::write_f32_wav(tone, 48000, 2, samples);

  for (const char* target : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(target);
    const int port = try_bind(0);
    ASSERT_GT(port, 0);
    const std::string recording = dir.file(std::string("heard-") + (target[0] == ':' ? "v6" : "v4") + ".wav");
    const nlohmann::json receive = {
        {"nodes",
         {{{"id", "r"}, {"kind", "netReceiver"}, {"data", {{"port", port}, {"channels", 1}}}},
          {{"id", "o"},
           {"kind", "fileRecording"},
           {"data", {{"filePath", recording}, {"channels", 1}, {"format", {{"kind", "wav"}, {"bitDepth", "f32"}}}}}}}},
        {"edges", {{{"id", "e"}, {"source", "r"}, {"target", "o"}}}}};
    const nlohmann::json send = {
        {"nodes",
         {{{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", tone}}}},
          {{"id", "s"},
           {"kind", "netSender"},
           {"data",
            {{"targetIp", target},
             {"port", port},
             {"channels", 1},
             {"codec", "opus"},
             {"opusBitrate", 96000},
             {"opusApplication", "audio"}}}}}},
        // A sender takes each channel through its own port.
        {"edges", {{{"id", "e"}, {"source", "f"}, {"target", "s"}, {"targetHandle", "ch1"}}}}};
    tavrin::audio::pipeline::file_reader::testing::write_text(dir.file("receive.json"), receive.dump());
    tavrin::audio::pipeline::file_reader::testing::write_text(dir.file("send.json"), send.dump());

    int receiver_status = -1;
    std::thread receiver([&] { receiver_status = run(tool + " run " + dir.file("receive.json") + " --seconds 6"); });
    // Listening once the port is taken.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (try_bind(static_cast<std::uint16_t>(port)) != -EADDRINUSE && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(run(tool + " run " + dir.file("send.json") + " --seconds 3"), 0);
    receiver.join();
    EXPECT_EQ(receiver_status, 0);
    // The stereo tone at 0.5, averaged into one channel and carried by Opus: within 1 dB.
    const double level = tone_level(recording, 1000);
    EXPECT_NEAR(20 * std::log10(level / 0.5), 0.0, 1.0) << level;
  }
}

}  // namespace

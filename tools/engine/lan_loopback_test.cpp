// Two engines: one plays a tone into a "netSender", the other records what its "netReceiver"
// hears; over loopback, and across a lossy link between two network namespaces.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_media.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"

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

// netReceiver on `port` → a mono f32 WAV recording at `recording`.
nlohmann::json receive_graph(int port, const std::string& recording) {
  return {
      {"nodes",
       {{{"id", "r"}, {"kind", "netReceiver"}, {"data", {{"port", port}, {"channels", 1}}}},
        {{"id", "o"},
         {"kind", "fileRecording"},
         {"data", {{"filePath", recording}, {"channels", 1}, {"format", {{"kind", "wav"}, {"bitDepth", "f32"}}}}}}}},
      {"edges", {{{"id", "e"}, {"source", "r"}, {"target", "o"}}}}};
}

// The file `tone` → a netSender to `target`:`port` (Opus at 96 kbit/s); a sender takes each channel
// through its own port.
nlohmann::json send_graph(const std::string& tone, const std::string& target, int port) {
  return {{"nodes",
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
          {"edges", {{{"id", "e"}, {"source", "f"}, {"target", "s"}, {"targetHandle", "ch1"}}}}};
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
    const nlohmann::json receive = receive_graph(port, recording);
    const nlohmann::json send = send_graph(tone, target, port);
    tavrin::audio::pipeline::file_reader::testing::write_text(dir.file("receive.json"), receive.dump());
    tavrin::audio::pipeline::file_reader::testing::write_text(dir.file("send.json"), send.dump());

    // The receiver listens until the sender has played its tone, however long the sender takes
    // to start; then it is stopped as a user would, which finishes its recording.
    tavrin::testing::ChildProcess receiver({tool, "run", dir.file("receive.json"), "--seconds", "300"},
                                           dir.file("receiver.out"));
    ASSERT_TRUE(receiver.started());
    // Listening once the port is taken.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (try_bind(static_cast<std::uint16_t>(port)) != -EADDRINUSE && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(run(tool + " run " + dir.file("send.json") + " --seconds 3"), 0);
    ::kill(receiver.pid(), SIGTERM);
    EXPECT_EQ(receiver.wait(60s), 0);
    // The stereo tone at 0.5, averaged into one channel and carried by Opus: within 1 dB.
    const double level = tone_level(recording, 1000);
    EXPECT_NEAR(20 * std::log10(level / 0.5), 0.0, 1.0) << level;
  }
}


// A mono f32 recording, whole.
std::vector<float> read_mono(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr || info.channels != 1) {
    if (f != nullptr) sf_close(f);
    return {};
  }
  std::vector<float> x(static_cast<std::size_t>(info.frames));
  sf_readf_float(f, x.data(), info.frames);
  sf_close(f);
  return x;
}

// What a recording of the 0.5 tone shows, in 10 ms windows.
struct Heard {
  std::size_t frames = 0;
  std::size_t first_tone = 0;     // first window with the tone within 6 dB
  std::size_t tone_windows = 0;   // windows from the first to the last such window
  std::size_t weak_windows = 0;   // of those, windows where the tone is weaker
  std::size_t silent_runs = 0;    // runs of at least 1 ms of exact silence inside the tone
  std::size_t silent_frames = 0;
  double median_level = 0;        // of the tone's windows
};

Heard listen(const std::vector<float>& x, double hz) {
  constexpr std::size_t WINDOW = 480;
  Heard h;
  h.frames = x.size();
  std::vector<double> level;
  for (std::size_t start = 0; start + WINDOW <= x.size(); start += WINDOW) {
    double s = 0, c = 0;
    for (std::size_t i = 0; i < WINDOW; ++i) {
      const double w = 2 * std::numbers::pi * hz * static_cast<double>(i) / 48000;
      s += static_cast<double>(x[start + i]) * std::sin(w);
      c += static_cast<double>(x[start + i]) * std::cos(w);
    }
    level.push_back(2 * std::hypot(s, c) / WINDOW);
  }
  const auto strong = [&](std::size_t i) { return level[i] >= 0.25; };
  std::size_t first = 0, last = 0;
  bool any = false;
  for (std::size_t i = 0; i < level.size(); ++i) {
    if (!strong(i)) continue;
    if (!any) first = i;
    any = true;
    last = i;
  }
  if (!any) return h;
  h.first_tone = first;
  h.tone_windows = last - first + 1;
  for (std::size_t i = first; i <= last; ++i) {
    if (!strong(i)) ++h.weak_windows;
  }
  std::vector<double> span(level.begin() + static_cast<std::ptrdiff_t>(first),
                           level.begin() + static_cast<std::ptrdiff_t>(last + 1));
  std::ranges::nth_element(span, span.begin() + static_cast<std::ptrdiff_t>(span.size() / 2));
  h.median_level = span[span.size() / 2];
  std::size_t run_length = 0;
  for (std::size_t i = first * WINDOW; i < (last + 1) * WINDOW; ++i) {
    if (std::fabs(x[i]) < 1e-4f) {
      ++run_length;
      continue;
    }
    if (run_length >= 48) {
      ++h.silent_runs;
      h.silent_frames += run_length;
    }
    run_length = 0;
  }
  return h;
}

// The payload of the last `event` line in an engine's standard output.
nlohmann::json last_event(const std::string& path, std::string_view event) {
  std::ifstream in(path);
  nlohmann::json found;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("event", "") == event) found = j["payload"];
  }
  return found;
}

std::vector<std::string> joined(std::vector<std::string> prefix, const std::vector<std::string>& rest) {
  prefix.insert(prefix.end(), rest.begin(), rest.end());
  return prefix;
}

struct LossCase {
  int percent;
  double max_weak_share;    // of the tone's windows where concealment leaves it weaker
  double max_silent_share;  // of the tone's length lost to underruns (a file recording's buffer never grows)
};

// Random loss on the receiving side of a veth pair (the kernel here has no netem): the receiver
// fills in every packet the rule drops and the recording stays whole.
TEST(LanLoss, ReceiverConcealsRandomLossAndKeepsRecording) {
  if (!tavrin::test::netns_available()) GTEST_SKIP() << "needs root and the ip tool";
  ASSERT_EQ(::access("/usr/sbin/nft", X_OK), 0) << "nftables is missing (scripts/install-deps)";
  const char* bin = std::getenv("TAVRIN_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string tool = (std::filesystem::path(bin) / "tools" / "tavrin-engine").string();
  TempDir dir;
  const std::string tone = dir.file("tone.wav");
  constexpr double TONE_SECONDS = 4, SEND_SECONDS = 5;
  std::vector<float> samples(static_cast<std::size_t>(2 * 48000 * TONE_SECONDS));
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i / 2) / 48000));
  tavrin::audio::pipeline::file_reader::testing::write_f32_wav(tone, 48000, 2, samples);
  constexpr int PORT = 5004;

  for (const LossCase& c : {LossCase{5, 0.05, 0.02}, LossCase{30, 0.35, 0.05}}) {
    SCOPED_TRACE(c.percent);
    // The tone's length and the underruns are real-time measures: the sender's file reader and the
    // receiver's recorder run at ordinary priority, and a loaded machine can starve either for a
    // few blocks. Such a run is tried again, up to three times, on fresh namespaces; the counters
    // are checked on every run.
    for (int attempt = 1;; ++attempt) {
      tavrin::test::NetnsPair ns;
      ASSERT_TRUE(ns.ok());
      const std::string tag = std::to_string(c.percent);
      const std::string run = tag + "-" + std::to_string(attempt);
      const std::string rules = dir.file("loss-" + run + ".nft");
      tavrin::audio::pipeline::file_reader::testing::write_text(
          rules,
          "table inet loss {\n"
          "  counter dropped {}\n"
          "  chain input {\n"
          "    type filter hook input priority 0; policy accept;\n"
          "    udp dport " +
              std::to_string(PORT) + " numgen random mod 100 < " + tag +
              " counter name \"dropped\" drop\n"
              "  }\n"
              "}\n");
      ASSERT_EQ(tavrin::testing::run_to_end(joined(ns.exec_prefix('b'), {"nft", "-f", rules}), 10s), 0);

      const std::string recording = dir.file("heard-" + run + ".wav");
      const nlohmann::json receive = receive_graph(PORT, recording);
      const nlohmann::json send = send_graph(tone, "192.0.2.2", PORT);
      const std::string receive_doc = dir.file("receive-" + run + ".json");
      const std::string send_doc = dir.file("send-" + run + ".json");
      tavrin::audio::pipeline::file_reader::testing::write_text(receive_doc, receive.dump());
      tavrin::audio::pipeline::file_reader::testing::write_text(send_doc, send.dump());

      const std::string receiver_out = dir.file("receiver-" + run + ".out");
      const std::string sender_out = dir.file("sender-" + run + ".out");
      const auto spawned = std::chrono::steady_clock::now();
      // The receiver runs until the sender has sent its whole run, however long either takes to
      // start, and is then stopped as a user would.
      tavrin::testing::ChildProcess receiver(
          joined(ns.exec_prefix('b'), {tool, "run", receive_doc, "--seconds", "300"}), receiver_out);
      ASSERT_TRUE(receiver.started());
      // Listening once the port is taken on side b.
      ASSERT_TRUE(ns.enter('b'));
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (try_bind(PORT) != -EADDRINUSE && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      ns.leave();
      const auto listening = std::chrono::steady_clock::now();
      tavrin::testing::ChildProcess sender(
          joined(ns.exec_prefix('a'), {tool, "run", send_doc, "--seconds", std::to_string(SEND_SECONDS)}), sender_out);
      EXPECT_EQ(sender.wait(60s), 0);
      // The receiver kept running through the loss and stops cleanly when asked.
      const auto stopping = std::chrono::steady_clock::now();
      ::kill(receiver.pid(), SIGTERM);
      EXPECT_EQ(receiver.wait(60s), 0);
      const auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };

      const auto sent = last_event(sender_out, "net_sender_stats").value("packets", std::uint64_t{0});
      const auto stats = last_event(receiver_out, "net_receiver_stats");
      const auto received = stats.value("packets", std::uint64_t{0});
      const auto lost = stats.value("lost", std::uint64_t{0});
      const std::string counter_out = dir.file("counter-" + run + ".json");
      ASSERT_EQ(
          tavrin::testing::ChildProcess(
              joined(ns.exec_prefix('b'), {"nft", "-j", "list", "counter", "inet", "loss", "dropped"}), counter_out)
              .wait(10s),
          0);
      std::uint64_t dropped = 0;
      {
        std::ifstream in(counter_out);
        const auto doc = nlohmann::json::parse(in, nullptr, false);
        ASSERT_FALSE(doc.is_discarded());
        for (const auto& item : doc["nftables"])
          if (item.contains("counter")) dropped = item["counter"]["packets"].get<std::uint64_t>();
      }
      ASSERT_GT(sent, 200u);  // 20 ms packets for the sender's 5 s, its start aside
      EXPECT_GT(dropped, sent * static_cast<std::uint64_t>(c.percent) / 300);
      // Every datagram was either dropped by the rule or counted; every drop but those after the
      // last packet that arrived was found and filled in.
      EXPECT_EQ(received + dropped, sent);
      EXPECT_LE(lost, dropped);
      EXPECT_GE(lost + 8, dropped);

      const Heard heard = listen(read_mono(recording), 1000);
      const bool in_time = heard.tone_windows >= static_cast<std::size_t>(100 * TONE_SECONDS - 10) &&
                           heard.tone_windows <= static_cast<std::size_t>(100 * TONE_SECONDS + 25) &&
                           static_cast<double>(heard.silent_frames) <=
                               c.max_silent_share * static_cast<double>(heard.tone_windows * 480);
      if (!in_time && attempt < 3) {
        std::printf("loss %d %%, run %d: %zu tone windows, %zu ms silent: starved, once more\n", c.percent, attempt,
                    heard.tone_windows, heard.silent_frames / 48);
        continue;
      }
      // The recording runs from when the receiver listened until it was stopped: no longer than the
      // receiver's process lived, no shorter than the time it listened.
      EXPECT_GE(heard.frames, static_cast<std::size_t>(48000 * (seconds(listening, stopping) - 0.6)));
      EXPECT_LE(heard.frames, static_cast<std::size_t>(48000 * seconds(spawned, std::chrono::steady_clock::now())));
      // The tone lasts as long as it was sent, neither cut short nor stretched.
      EXPECT_GE(heard.tone_windows, static_cast<std::size_t>(100 * TONE_SECONDS - 10));
      EXPECT_LE(heard.tone_windows, static_cast<std::size_t>(100 * TONE_SECONDS + 25));
      EXPECT_LE(static_cast<double>(heard.weak_windows), c.max_weak_share * static_cast<double>(heard.tone_windows));
      EXPECT_LE(static_cast<double>(heard.silent_frames),
                c.max_silent_share * static_cast<double>(heard.tone_windows * 480));
      // Concealment is quieter than the tone; most of it stays at its level.
      EXPECT_NEAR(20 * std::log10(heard.median_level / 0.5), 0.0, 1.0);
      std::printf(
          "loss %d %%: sent %llu, dropped %llu, concealed %llu (%.1f %%), weak windows %.1f %%, "
          "underruns %zu (%zu ms silent)\n",
          c.percent, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(dropped),
          static_cast<unsigned long long>(lost), 100.0 * static_cast<double>(lost) / static_cast<double>(sent),
          100.0 * static_cast<double>(heard.weak_windows) / static_cast<double>(heard.tone_windows), heard.silent_runs,
          heard.silent_frames / 48);
      break;
    }
  }
}

}  // namespace

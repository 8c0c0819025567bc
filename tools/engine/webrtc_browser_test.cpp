// Headless Chromium as the far end of a `tavrin-engine serve` runner's collaborator node: the
// runner in side a of a namespace pair makes an offer code, the page in side b answers the SDP
// inside it, and the answer goes back as an answer code. The page speaks the control protocol
// and the audio packet format itself (tests/browser-rtc/collaborator.js); a tone crosses each
// way at once and is measured where it arrives.

#include "audio/webrtc_codec/webrtc_codec.h"
#include "tests/support/browser_peer.h"
#include "tests/support/collaborator_run.h"
#include "tests/support/coturn.h"
#include "tests/support/netns.h"
#include "tests/support/serve_process.h"
#include "tests/support/test_media.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace media = audio::pipeline::file_reader::testing;
namespace collab = collaborator;

// The page's decoded channel, from its base64 little-endian 16-bit form.
std::vector<float> pcm_i16_of_base64(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char ch : text) {
    int v = -1;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    if (ch == '+') v = 62;
    if (ch == '/') v = 63;
    if (v < 0) continue;
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> held));
    }
  }
  std::vector<float> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<float>(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8)) / 32767.0f);
  }
  return out;
}

// An id of the form the program's own peers carry: 24 lower-case letters and digits, a letter first.
std::string guest_id() {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937 random{std::random_device{}()};
  std::string id = "b";
  while (id.size() < 24) id += ALPHABET[random() % 36];
  return id;
}

class WebRtcBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = BrowserPeer::unavailable(); !missing.empty()) GTEST_SKIP() << missing;
    if (!test::netns_available()) GTEST_SKIP() << "needs root and the ip tool";
    // A driver that died must fail the test, not end the process when we write to it.
    std::signal(SIGPIPE, SIG_IGN);
    ns_.emplace();
    ASSERT_TRUE(ns_->ok());
    coturn_.emplace(collab::stun_server(*ns_));
    ASSERT_TRUE(coturn_->ready()) << coturn_->log();
    host_.emplace(ServeProcess::Options{
        .data_dir = dir_.file("data"),
        .environment = {{"XDG_CONFIG_HOME", dir_.file("config")}, {"TAVRIN_COLLABORATOR_STUN_HOST", collab::STUN_HOST}},
        .wrapper = ns_->exec_prefix('a')});
    ASSERT_TRUE(host_->started());
    browser_.emplace(ns_->exec_prefix('b'), dir_.file("driver.log"), std::vector<std::string>{"collaborator.js"});
    const auto ready = browser_->next();
    ASSERT_TRUE(ready.value("ok", false)) << ready.dump() << "; driver log " << dir_.file("driver.log");
  }

  void TearDown() override {
    browser_.reset();
    host_.reset();
    coturn_.reset();
    ns_.reset();
  }

  std::optional<test::NetnsPair> ns_;
  std::optional<test::Coturn> coturn_;
  media::TempDir dir_;
  std::optional<ServeProcess> host_;
  std::optional<BrowserPeer> browser_;
};

TEST_F(WebRtcBrowser, PageAnswersAnOfferCodeTalksOnCtrlAndExchangesPcmI16ToneBothWays) {
  const json offer = collab::ok(host_->call(
      "webrtc_create_offer", {{"nodeId", "collab"}, {"opusBitrate", 128000}, {"opusApplication", "audio"}}));
  ASSERT_TRUE(offer.contains("offerCode")) << offer << host_->log();
  const auto offer_text = audio::webrtc_codec::decode_sdp(offer["offerCode"].get<std::string>());
  ASSERT_TRUE(offer_text) << offer_text.error().display();
  const std::string connection = offer["peerId"];
  ASSERT_TRUE(offer_text->starts_with(connection + "\n"));
  const auto answered = browser_->call({{"op", "answer"}, {"sdp", offer_text->substr(connection.size() + 1)}});
  ASSERT_TRUE(answered.value("ok", false)) << answered.dump();

  const std::string guest = guest_id();
  const auto answer_code =
      audio::webrtc_codec::encode_sdp(connection + "\n" + guest + "\n" + answered["sdp"].get<std::string>());
  ASSERT_TRUE(answer_code);
  EXPECT_EQ(collab::ok(host_->call("webrtc_complete_handshake", {{"nodeId", "collab"}, {"answerCode", *answer_code}})),
            nullptr);
  const auto connected = host_->wait_event("audio://webrtc_connected", nullptr, 30s);
  ASSERT_TRUE(connected) << host_->log();
  EXPECT_EQ(*connected, (json{{"nodeId", "collab"}, {"peerId", guest}}));
  ASSERT_FALSE(browser_->wait("log.includes('open ctrl') && log.includes('open audio')").is_null());

  // The page's metadata names it on our side; our pings are answered and so are its.
  const auto meta = host_->wait_event("audio://webrtc_meta", nullptr, 30s);
  ASSERT_TRUE(meta) << host_->log();
  EXPECT_EQ(*meta, (json{{"channels", 1}, {"name", "chromium"}, {"nodeId", "collab"}, {"peerId", guest}}));
  EXPECT_FALSE(browser_->wait("collab.pings_answered > 0 && collab.rtts.length > 0").is_null());

  // The runner plays its tone to the page and records what the page plays, in one graph.
  const std::string tone = dir_.file("tone.wav");
  const std::string heard = dir_.file("heard.wav");
  media::write_f32_wav(tone, 48000, 1, collab::tone(1, 4));
  json graph = {{"nodes", {collab::file_player(tone), collab::node("pcm-i16", 1), collab::recorder(heard, 1)}},
                {"edges", {collab::edge("file", "collab")}}};
  json from_page = collab::edge("collab", "rec");
  from_page["sourceHandle"] = "peer:" + guest + ":0";
  graph["edges"].push_back(from_page);
  const std::size_t events_before = host_->events().size();
  const auto started = std::chrono::steady_clock::now();
  const auto running = host_->call("start_pipeline", {{"pipelineId", "duplex"}, {"graph", graph}});
  ASSERT_TRUE(running && running->contains("ok")) << running.value_or(json()) << host_->log();

  const auto sent = browser_->eval(fmt::format("play_tone({}, {}, 3)", collab::TONE_HZ, collab::TONE_AMPLITUDE));
  ASSERT_TRUE(sent.is_number()) << sent;
  // What the page sent has all been recorded a moment after its last packet left.
  const auto recorded_by = static_cast<int>(
      48000 * (std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() + 0.5));
  ASSERT_TRUE(host_->wait_event(
      "audio://recorder_progress", [&](const json& p) { return p.value("frames", 0) > recorded_by; }, 30s,
      events_before))
      << host_->log();
  ASSERT_FALSE(browser_->wait("heard_samples(0) >= 3 * 48000").is_null());
  // Our session now announces the node's codec and channel count.
  const auto announced = browser_->wait("collab.meta.find(m => m.format === 'pcm-i16')");
  EXPECT_EQ(announced, json::parse(R"({"c":1,"format":"pcm-i16","n":"","profile":"collaborator",)"
                                   R"("sampleRate":48000,"version":1})"));
  const json stats = collab::ok(host_->call("webrtc_peer_stats", {{"nodeId", "collab"}}));
  const auto stopped = host_->call("stop_pipeline");
  ASSERT_TRUE(stopped && stopped->contains("ok")) << stopped.value_or(json());

  ASSERT_TRUE(stats.contains(guest)) << stats;
  EXPECT_GE(stats[guest]["packets"].get<std::uint64_t>(), sent.get<std::uint64_t>() - 8) << stats;
  const auto here = collab::measure_tone(media::read_f32_wav(heard), 1, 0);
  EXPECT_NEAR(here.db(), 0.0, 0.5) << "recorded from the page: " << here.amplitude;
  EXPECT_NEAR(here.hz, collab::TONE_HZ, 1.0);

  const auto packets = browser_->eval("collab.formats");
  ASSERT_TRUE(packets.is_object() && packets.size() == 1 && packets.contains("1")) << packets;
  const auto encoded = browser_->eval("heard_base64(0)");
  ASSERT_TRUE(encoded.is_string());
  const auto there = collab::measure_tone(pcm_i16_of_base64(encoded.get<std::string>()), 1, 0);
  EXPECT_NEAR(there.db(), 0.0, 0.5) << "heard by the page: " << there.amplitude;
  EXPECT_NEAR(there.hz, collab::TONE_HZ, 1.0);
  std::printf("page -> runner %+.2f dB %.2f Hz; runner -> page %+.2f dB %.2f Hz\n", here.db(), here.hz, there.db(),
              there.hz);

  // The page closes its connection: the runner lets the peer go.
  const std::size_t before_close = host_->events().size();
  EXPECT_EQ(browser_->eval("pcs[0].close(), true"), true);
  const auto gone = host_->wait_event("audio://webrtc_disconnected", nullptr, 30s, before_close);
  ASSERT_TRUE(gone) << host_->log();
  EXPECT_EQ((*gone)["peerId"], guest);
}

}  // namespace
}  // namespace tavrin::testing

// Headless Chromium as the far peer across a network namespace pair: our peer connection on
// side a (192.0.2.1), the browser on side b (192.0.2.2), driven by tests/browser-rtc/peer.mjs
// over its standard input and output. Both ends send text and binary on each channel, both echo
// what the other sent, and each end closes one channel.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rtc/peer/peer_connection.h"
#include "runtime/runtime.h"
#include "tests/support/browser_peer.h"
#include "tests/support/memory_transport.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace tavrin::rtc {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// FNV-1a, as the page records long binary messages.
std::uint32_t fnv(std::span<const std::uint8_t> data) {
  std::uint32_t h = 0x811c9dc5;
  for (auto b : data) h = (h ^ b) * 0x01000193;
  return h;
}

// A message as the page records one.
json record(const DataChannelMessage& m) {
  if (!m.binary) return {{"text", std::string(m.text())}};
  if (m.data.size() <= 16) return {{"binary", m.data}};
  return {{"size", m.data.size()}, {"fnv", fnv(m.data)}};
}

json sorted(json messages) {
  std::vector<std::string> lines;
  for (const auto& m : messages) lines.push_back(m.dump());
  std::sort(lines.begin(), lines.end());
  return lines;
}

class RtcBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = testing::BrowserPeer::unavailable(); !missing.empty()) GTEST_SKIP() << missing;
    if (!test::netns_available()) GTEST_SKIP() << "needs root and the ip tool for the namespace pair";

    // A driver that died must fail the test, not end the process when we write to it.
    std::signal(SIGPIPE, SIG_IGN);
    ns_ = std::make_unique<test::NetnsPair>();
    ASSERT_TRUE(ns_->ok());
    browser_ = std::make_unique<testing::BrowserPeer>(ns_->exec_prefix('b'), dir_.path() / "driver.log");
    const auto ready = browser_->next();
    ASSERT_TRUE(ready.value("ok", false)) << ready.dump() << "; driver log in " << dir_.path();

    ASSERT_TRUE(ns_->enter('a'));
    rt_ = std::make_unique<runtime::Runtime>();
    ns_->leave();
    auto pc = rt_->block_on(PeerConnection::create({}));
    ASSERT_TRUE(pc && *pc) << (pc ? pc->error() : "join");
    pc_ = **pc;
    pc_->on_state([this](PeerConnectionState s) { waiter_.update([&] { state_ = s; }); });
    pc_->on_local_candidate([this](std::string line) {
      waiter_.update([&] {
        if (line.empty()) {
          gathered_ = true;
        } else {
          candidates_.push_back(line);
        }
      });
    });
    pc_->on_data_channel([this](std::shared_ptr<DataChannel> c) {
      watch(c.get());
      waiter_.update([&] { incoming_[c->label()] = c; });
    });
  }

  void TearDown() override {
    if (pc_) (void)rt_->block_on(pc_->close());
    if (browser_) browser_->quit();
    pc_.reset();
    ours_.clear();
    incoming_.clear();
    rt_.reset();
    browser_.reset();
    ns_.reset();
  }

  // Records what the channel sees; the browser's own messages (first byte 'B') go back unchanged.
  void watch(DataChannel* c) {
    const std::string label = c->label();
    c->on_open([this, label] { waiter_.update([&] { ++opened_[label]; }); });
    c->on_close([this, label] { waiter_.update([&] { ++closed_[label]; }); });
    c->on_message([this, c, label](DataChannelMessage m) -> asio::awaitable<void> {
      const bool echo = !m.data.empty() && m.data[0] == 'B';
      waiter_.update([&] { got_[label].push_back(m); });
      // Not a conditional expression: g++ 12 destroys a co_await result inside one twice.
      if (echo && m.binary) {
        (void)co_await c->send(m.data);
      } else if (echo) {
        (void)co_await c->send_text(m.text());
      }
    });
  }

  std::shared_ptr<DataChannel> open_ours(DataChannelInit init) {
    auto c = rt_->block_on(pc_->create_data_channel(std::move(init)));
    if (!c || !*c) return nullptr;
    watch(c->value().get());
    ours_[c->value()->label()] = c->value();
    return c->value();
  }

  // Our offer (after gathering), the browser's answer.
  void connect_with_our_offer() {
    auto offer = **rt_->block_on(pc_->create_offer());
    ASSERT_TRUE(*rt_->block_on(pc_->set_local_description(offer)));
    ASSERT_TRUE(waiter_.wait([&] { return gathered_; }));
    const auto local = **rt_->block_on(pc_->local_description());
    const auto answer = browser_->call({{"op", "answer"}, {"sdp", local.sdp}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    const auto sdp = answer.at("sdp").get<std::string>();
    // Chromium takes the DTLS client's part, so we are the server and our channel ids are odd.
    const auto parsed = parse_sdp(sdp);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->setup, DtlsSetup::Active);
    auto applied = *rt_->block_on(pc_->set_remote_description({SdpType::Answer, sdp}));
    ASSERT_TRUE(applied) << applied.error();
  }

  // The browser's offer with `channels` ([{label, init}]), our answer.
  void connect_with_browser_offer(const json& channels) {
    const auto offer = browser_->eval(fmt::format("start_offer({})", channels.dump()));
    ASSERT_TRUE(offer.is_string());
    auto applied = *rt_->block_on(pc_->set_remote_description({SdpType::Offer, offer.get<std::string>()}));
    ASSERT_TRUE(applied) << applied.error();
    auto answer = **rt_->block_on(pc_->create_answer());
    ASSERT_TRUE(*rt_->block_on(pc_->set_local_description(answer)));
    ASSERT_TRUE(waiter_.wait([&] { return gathered_; }));
    const auto local = **rt_->block_on(pc_->local_description());
    (void)browser_->eval(fmt::format("accept({}).then(() => true)", json(local.sdp).dump()));
  }

  bool connected_with(const std::vector<std::string>& labels) {
    return waiter_.wait([&] {
      return state_ == PeerConnectionState::Connected &&
             std::all_of(labels.begin(), labels.end(), [&](const std::string& l) { return opened_[l] == 1; });
    });
  }

  testing::TempDir dir_;
  std::unique_ptr<test::NetnsPair> ns_;
  std::unique_ptr<testing::BrowserPeer> browser_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<PeerConnection> pc_;
  test::Waiter waiter_;
  // Under the waiter's lock (update() reads them too).
  bool gathered_ = false;
  std::vector<std::string> candidates_;
  PeerConnectionState state_ = PeerConnectionState::New;
  std::map<std::string, std::shared_ptr<DataChannel>> ours_, incoming_;
  std::map<std::string, std::vector<DataChannelMessage>> got_;
  std::map<std::string, int> opened_, closed_;
};

enum class Offerer { Us, Browser };

class RtcBrowserEcho : public RtcBrowser, public ::testing::WithParamInterface<Offerer> {};

TEST_P(RtcBrowserEcho, BothChannelsOpenEchoBothWaysAndCloseFromEitherEnd) {
  std::shared_ptr<DataChannel> ctrl, audio;
  if (GetParam() == Offerer::Us) {
    ctrl = open_ours({"ctrl", "", true});
    audio = open_ours({"audio", "", false});
    ASSERT_NO_FATAL_FAILURE(connect_with_our_offer());
    ASSERT_TRUE(connected_with({"ctrl", "audio"}))
        << "state " << to_string(state_) << "; driver log in " << dir_.path();
  } else {
    ASSERT_NO_FATAL_FAILURE(
        connect_with_browser_offer(json::parse(R"([{"label":"ctrl"},{"label":"audio","init":{"ordered":false}}])")));
    ASSERT_TRUE(connected_with({"ctrl", "audio"}))
        << "state " << to_string(state_) << "; driver log in " << dir_.path();
    waiter_.update([&] {
      ctrl = incoming_["ctrl"];
      audio = incoming_["audio"];
    });
  }
  ASSERT_TRUE(ctrl && audio);
  EXPECT_TRUE(ctrl->ordered());
  EXPECT_FALSE(audio->ordered());
  ASSERT_FALSE(browser_->wait("log.includes('open ctrl') && log.includes('open audio')").is_null());

  // Each channel's opener is the DTLS server (the answerer takes the client's part): odd ids.
  const auto channels = browser_->eval(
      "Object.values(channels).map(c => ({label: c.label, id: c.id, ordered: c.ordered, protocol: c.protocol,"
      " maxRetransmits: c.maxRetransmits, maxPacketLifeTime: c.maxPacketLifeTime})).sort((a, b) => a.id - b.id)");
  EXPECT_EQ(channels, json::parse(fmt::format(R"([{{"label":"ctrl","id":{},"ordered":true,"protocol":"",)"
                                              R"("maxRetransmits":null,"maxPacketLifeTime":null}},)"
                                              R"({{"label":"audio","id":{},"ordered":false,"protocol":"",)"
                                              R"("maxRetransmits":null,"maxPacketLifeTime":null}}])",
                                              ctrl->id(), audio->id())));
  EXPECT_EQ(ctrl->id() % 2, 1);
  EXPECT_EQ(audio->id() % 2, 1);

  for (DataChannel* c : {ctrl.get(), audio.get()}) {
    EXPECT_TRUE(*rt_->block_on(c->send_text("T:" + c->label())));
    EXPECT_TRUE(*rt_->block_on(c->send(std::vector<std::uint8_t>{0x54, 0, 1, 254, 255})));
  }
  // Here: the browser's two and the echoes of ours. There: its own echoed and ours.
  ASSERT_TRUE(waiter_.wait([&] { return got_["ctrl"].size() == 4 && got_["audio"].size() == 4; }));
  const auto there =
      browser_->wait("['ctrl', 'audio'].every(l => received[l] && received[l].length === 4) && received");
  for (const std::string label : {"ctrl", "audio"}) {
    const json expected = sorted({{{"binary", {66, 1, 2, 0, 255}}},
                                  {{"binary", {84, 0, 1, 254, 255}}},
                                  {{"text", "B:" + label}},
                                  {{"text", "T:" + label}}});
    json here = json::array();
    waiter_.update([&] {
      for (const auto& m : got_[label]) here.push_back(record(m));
    });
    EXPECT_EQ(sorted(here), expected) << label;
    ASSERT_TRUE(there.contains(label)) << there.dump();
    EXPECT_EQ(sorted(there.at(label)), expected) << label;
  }

  // Each end closes one channel; both ends see both closes.
  (void)rt_->block_on(audio->close());
  EXPECT_TRUE(waiter_.wait([&] { return closed_["audio"] == 1; }));
  EXPECT_FALSE(browser_->wait("log.includes('close audio')").is_null());
  EXPECT_EQ(browser_->eval("channels.ctrl.close(), true"), true);
  EXPECT_TRUE(waiter_.wait([&] { return closed_["ctrl"] == 1; }));
  EXPECT_FALSE(browser_->wait("log.includes('close ctrl')").is_null());
  EXPECT_EQ(ctrl->state(), DataChannelState::Closed);
  EXPECT_EQ(audio->state(), DataChannelState::Closed);
  EXPECT_EQ(state_, PeerConnectionState::Connected);
}

INSTANTIATE_TEST_SUITE_P(Offerers, RtcBrowserEcho, ::testing::Values(Offerer::Us, Offerer::Browser),
                         [](const auto& param_info) {
                           return param_info.param == Offerer::Us ? "WeOffer" : "BrowserOffers";
                         });

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t first, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
  out[0] = first;
  return out;
}

// Messages at either end's a=max-message-size (both write 262144), empty ones, a burst larger
// than the association's buffers, and a channel the browser opens on our connection.
TEST_F(RtcBrowser, MessagesAtTheSizeLimitEmptyOnesAndABurstCrossIntact) {
  auto ctrl = open_ours({"ctrl", "", true});
  ASSERT_NO_FATAL_FAILURE(connect_with_our_offer());
  ASSERT_TRUE(connected_with({"ctrl"})) << "driver log in " << dir_.path();
  ASSERT_FALSE(browser_->wait("log.includes('open ctrl')").is_null());
  // The page's own two messages, echoed by us.
  ASSERT_TRUE(waiter_.wait([&] { return got_["ctrl"].size() == 2; }));
  EXPECT_EQ(browser_->eval("pcs[0].sctp.maxMessageSize"), 262144);

  // Largest both ways: ours echoed by the page, the page's echoed by us.
  const auto big = pattern(262144, 'T', 7);
  EXPECT_TRUE(*rt_->block_on(ctrl->send(big)));
  EXPECT_FALSE(*rt_->block_on(ctrl->send(pattern(262145, 'T', 7))));
  EXPECT_EQ(browser_->eval("(() => { const b = new Uint8Array(262144); b.fill(7); b[0] = 0x42;"
                           " channels.ctrl.send(b); return true; })()"),
            true);
  // Empty text and binary, echoed by the page.
  EXPECT_TRUE(*rt_->block_on(ctrl->send_text("")));
  EXPECT_TRUE(*rt_->block_on(ctrl->send(std::vector<std::uint8_t>{})));
  ASSERT_TRUE(waiter_.wait([&] { return got_["ctrl"].size() == 6; }));
  std::vector<std::uint8_t> theirs(262144, 7);
  theirs[0] = 0x42;
  const json expected_here = sorted({{{"size", 262144}, {"fnv", fnv(big)}},
                                     {{"size", 262144}, {"fnv", fnv(theirs)}},
                                     {{"text", ""}},
                                     {{"binary", json::array()}}});
  json here = json::array();
  waiter_.update([&] {
    for (std::size_t i = 2; i < got_["ctrl"].size(); ++i) here.push_back(record(got_["ctrl"][i]));
  });
  EXPECT_EQ(sorted(here), expected_here);
  const auto there = browser_->wait("received.ctrl.length === 6 && received.ctrl.slice(2)");
  EXPECT_EQ(sorted(there), expected_here);

  // A burst well past the send buffer: every message back, in order.
  constexpr std::uint32_t kBurst = 256;
  constexpr std::size_t kSize = 16384;
  for (std::uint32_t i = 0; i < kBurst; ++i) ASSERT_TRUE(*rt_->block_on(ctrl->send(pattern(kSize, 'T', i))));
  ASSERT_TRUE(waiter_.wait([&] { return got_["ctrl"].size() == 6 + kBurst; }, std::chrono::seconds(60)))
      << "buffered " << ctrl->buffered_amount();
  waiter_.update([&] {
    for (std::uint32_t i = 0; i < kBurst; ++i) {
      ASSERT_EQ(got_["ctrl"][6 + i].data, pattern(kSize, 'T', i)) << "message " << i;
    }
  });
  EXPECT_EQ(ctrl->buffered_amount(), 0U);

  // The browser opens a channel on our connection; it is the DTLS client, so an even id.
  EXPECT_EQ(browser_->eval("adopt(pcs[0].createDataChannel('guest', {protocol: 'tavrin-test'})), true"), true);
  ASSERT_TRUE(waiter_.wait([&] { return incoming_.contains("guest") && opened_["guest"] == 1; }));
  std::shared_ptr<DataChannel> guest;
  waiter_.update([&] { guest = incoming_["guest"]; });
  EXPECT_EQ(guest->protocol(), "tavrin-test");
  EXPECT_TRUE(guest->ordered());
  EXPECT_EQ(guest->id() % 2, 0);
  EXPECT_EQ(browser_->wait("log.includes('open guest') && [channels.guest.id]"), json::array({guest->id()}));
  EXPECT_TRUE(*rt_->block_on(guest->send_text("T:guest")));
  EXPECT_FALSE(browser_->wait("received.guest.some(m => m.text === 'T:guest')").is_null());
  ASSERT_TRUE(waiter_.wait([&] { return got_["guest"].size() == 3; }));

  // Our whole connection closed: the browser's channels end too.
  (void)rt_->block_on(pc_->close());
  EXPECT_FALSE(browser_->wait("log.includes('close ctrl') && log.includes('close guest')").is_null());
}

// Descriptions without candidates, every candidate trickled on its own; ours go in with an empty
// mid and m-line index 0, as our signalling sends them. Then the browser closes its connection.
TEST_F(RtcBrowser, TrickledCandidatesConnectAndTheBrowsersCloseEndsOurChannels) {
  auto ctrl = open_ours({"ctrl", "", true});
  auto audio = open_ours({"audio", "", false});
  auto offer = **rt_->block_on(pc_->create_offer());
  ASSERT_TRUE(*rt_->block_on(pc_->set_local_description(offer)));
  const auto answer = browser_->call({{"op", "answer"}, {"sdp", offer.sdp}, {"trickle", true}});
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  const auto answer_sdp = answer.at("sdp").get<std::string>();
  ASSERT_TRUE(parse_sdp(answer_sdp).value().candidates.empty());
  auto applied = *rt_->block_on(pc_->set_remote_description({SdpType::Answer, answer_sdp}));
  ASSERT_TRUE(applied) << applied.error();

  ASSERT_TRUE(waiter_.wait([&] { return gathered_; }));
  std::vector<std::string> ours;
  waiter_.update([&] { ours = candidates_; });
  ASSERT_FALSE(ours.empty());
  for (const auto& line : ours) {
    EXPECT_EQ(browser_->eval(fmt::format("pcs[0].addIceCandidate({{candidate: {}, sdpMid: '', sdpMLineIndex: 0}})"
                                         ".then(() => true)",
                                         json(line).dump())),
              true)
        << line;
  }
  const auto theirs = browser_->wait("candidates.includes('') && candidates");
  ASSERT_TRUE(theirs.is_array());
  bool udp4_taken = false;
  for (const auto& line : theirs) {
    const auto added = *rt_->block_on(pc_->add_ice_candidate(line.get<std::string>()));
    if (line.get<std::string>().find(" udp ") != std::string::npos &&
        line.get<std::string>().find(" 192.0.2.2 ") != std::string::npos) {
      EXPECT_TRUE(added) << line << ": " << added.error();
      udp4_taken = true;
    }
  }
  EXPECT_TRUE(udp4_taken) << theirs.dump();

  ASSERT_TRUE(connected_with({"ctrl", "audio"})) << "state " << to_string(state_) << "; driver log in " << dir_.path();
  ASSERT_FALSE(browser_->wait("log.includes('open ctrl') && log.includes('open audio')").is_null());
  EXPECT_TRUE(*rt_->block_on(ctrl->send_text("T:ctrl")));
  EXPECT_FALSE(browser_->wait("received.ctrl.some(m => m.text === 'T:ctrl')").is_null());

  EXPECT_EQ(browser_->eval("pcs[0].close(), true"), true);
  EXPECT_TRUE(waiter_.wait([&] { return closed_["ctrl"] == 1 && closed_["audio"] == 1; }))
      << "state " << to_string(state_);
  EXPECT_EQ(ctrl->state(), DataChannelState::Closed);
  EXPECT_EQ(audio->state(), DataChannelState::Closed);
}

}  // namespace
}  // namespace tavrin::rtc

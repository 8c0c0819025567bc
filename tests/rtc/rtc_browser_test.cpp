// Headless Chromium answers our offer across a network namespace pair: our peer connection on
// side a (192.0.2.1), the browser on side b (192.0.2.2), driven by tests/browser-rtc/peer.mjs
// over its standard input and output. Both ends send text and binary on each channel, both echo
// what the other sent, and each end closes one channel.

#include "rtc/peer/peer_connection.h"

#include "runtime/runtime.h"
#include "tests/support/memory_transport.h"
#include "tests/support/netns.h"
#include "tests/support/peer_process.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::rtc {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// Debian's binary itself; /usr/bin/chromium is a wrapper script around it.
constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// The browser's side of the line protocol.
class Browser {
 public:
  Browser(const test::NetnsPair& ns, const std::filesystem::path& log) {
    const std::string dir = std::string(std::getenv("TAVRIN_SOURCE_DIR")) + "/tests/browser-rtc";
    auto argv = ns.exec_prefix('b');
    argv.insert(argv.end(), {"node", dir + "/peer.mjs", kChromium});
    process_ = std::make_unique<test::PeerProcess>(argv, log.string(), true);
  }

  // The next reply; {"ok":false,...} when none came in time.
  json next(std::chrono::milliseconds limit = 60s) {
    auto line = process_->read_line(limit);
    if (!line) return json{{"ok", false}, {"error", "no reply from the browser driver"}};
    auto reply = json::parse(*line, nullptr, false);
    if (reply.is_discarded()) return json{{"ok", false}, {"error", "not JSON: " + *line}};
    return reply;
  }
  json call(const json& command) {
    if (!process_->write_line(command.dump())) return json{{"ok", false}, {"error", "driver input closed"}};
    return next();
  }
  json eval(const std::string& expr) { return call({{"op", "eval"}, {"expr", expr}}); }
  json wait(const std::string& expr) { return call({{"op", "wait"}, {"expr", expr}}); }

  // Closes the browser and waits for the driver to end (its output closes).
  bool quit() {
    if (!process_->write_line(R"({"op":"quit"})")) return false;
    while (process_->read_line(30s)) {
    }
    return true;
  }

 private:
  std::unique_ptr<test::PeerProcess> process_;
};

std::string describe(const DataChannelMessage& m) {
  if (!m.binary) return "text:" + std::string(m.text());
  std::string out = "binary:";
  for (auto b : m.data) out += std::to_string(b) + ",";
  return out;
}

TEST(RtcBrowser, ChromiumAnswersOurOfferAndEchoesOnBothChannels) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "Chromium is not installed (" << kChromium << ")";
  if (!test::netns_available()) GTEST_SKIP() << "needs root and the ip tool for the namespace pair";
  const std::string driver_modules = std::string(std::getenv("TAVRIN_SOURCE_DIR")) + "/tests/browser-rtc/node_modules";
  ASSERT_TRUE(std::filesystem::exists(driver_modules + "/playwright-core"))
      << "no playwright-core in " << driver_modules << ": run scripts/install-deps";

  char tmpl[] = "/tmp/tavrin-rtc-browser-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  test::NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  Browser browser(ns, dir / "driver.log");
  const auto ready = browser.next();
  ASSERT_TRUE(ready.value("ok", false)) << ready.dump();

  ASSERT_TRUE(ns.enter('a'));
  auto rt = std::make_unique<runtime::Runtime>();
  ns.leave();

  test::Waiter waiter;
  bool gathered = false;
  PeerConnectionState state = PeerConnectionState::New;
  std::map<std::string, std::vector<std::string>> got;
  std::map<std::string, int> opened, closed;

  auto pc = **rt->block_on(PeerConnection::create({}));
  pc->on_state([&](PeerConnectionState s) { waiter.update([&] { state = s; }); });
  pc->on_local_candidate([&](std::string line) {
    if (line.empty()) waiter.update([&] { gathered = true; });
  });
  auto ctrl = **rt->block_on(pc->create_data_channel({"ctrl", "", true}));
  auto audio = **rt->block_on(pc->create_data_channel({"audio", "", false}));
  for (DataChannel* c : {ctrl.get(), audio.get()}) {
    const std::string label = c->label();
    c->on_open([&, label] { waiter.update([&] { ++opened[label]; }); });
    c->on_close([&, label] { waiter.update([&] { ++closed[label]; }); });
    // The browser's own messages start with 'B'; those go back unchanged.
    c->on_message([&, c, label](DataChannelMessage m) -> asio::awaitable<void> {
      waiter.update([&] { got[label].push_back(describe(m)); });
      if (!m.data.empty() && m.data[0] == 'B') {
        if (m.binary) {
          (void)co_await c->send(m.data);
        } else {
          (void)co_await c->send_text(m.text());
        }
      }
    });
  }

  auto offer = **rt->block_on(pc->create_offer());
  ASSERT_TRUE(*rt->block_on(pc->set_local_description(offer)));
  ASSERT_TRUE(waiter.wait([&] { return gathered; }));
  const auto local = **rt->block_on(pc->local_description());
  const auto answer = browser.call({{"op", "answer"}, {"sdp", local.sdp}});
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  const auto remote = parse_sdp(answer.at("sdp").get<std::string>());
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(remote->setup, DtlsSetup::Active);
  auto applied = *rt->block_on(pc->set_remote_description({SdpType::Answer, answer.at("sdp").get<std::string>()}));
  ASSERT_TRUE(applied) << applied.error();

  ASSERT_TRUE(waiter.wait([&] {
    return state == PeerConnectionState::Connected && opened["ctrl"] == 1 && opened["audio"] == 1;
  })) << "state " << to_string(state) << "; driver log in " << dir;
  auto seen = browser.wait("log.includes('open ctrl') && log.includes('open audio') && log");
  ASSERT_TRUE(seen.value("ok", false)) << seen.dump();

  // What the browser made of our channel-open messages; we are the DTLS server, so odd ids.
  const auto channels = browser.eval(
      "Object.values(channels).map(c => ({label: c.label, id: c.id, ordered: c.ordered, protocol: c.protocol,"
      " maxRetransmits: c.maxRetransmits, maxPacketLifeTime: c.maxPacketLifeTime})).sort((a, b) => a.id - b.id)");
  ASSERT_TRUE(channels.value("ok", false)) << channels.dump();
  EXPECT_EQ(channels.at("value"), json::parse(fmt::format(
                                      R"([{{"label":"ctrl","id":{},"ordered":true,"protocol":"",)"
                                      R"("maxRetransmits":null,"maxPacketLifeTime":null}},)"
                                      R"({{"label":"audio","id":{},"ordered":false,"protocol":"",)"
                                      R"("maxRetransmits":null,"maxPacketLifeTime":null}}])",
                                      ctrl->id(), audio->id())));
  EXPECT_EQ(ctrl->id() % 2, 1);
  EXPECT_EQ(audio->id() % 2, 1);

  // Ours to the browser, echoed back.
  for (DataChannel* c : {ctrl.get(), audio.get()}) {
    EXPECT_TRUE(*rt->block_on(c->send_text("T:" + c->label())));
    EXPECT_TRUE(*rt->block_on(c->send(std::vector<std::uint8_t>{0x54, 0, 1, 254, 255})));
  }
  const std::vector<std::string> expected_here = {"binary:66,1,2,0,255,", "binary:84,0,1,254,255,", "text:B:",
                                                  "text:T:"};
  ASSERT_TRUE(waiter.wait([&] { return got["ctrl"].size() == 4 && got["audio"].size() == 4; }));
  for (const std::string label : {"ctrl", "audio"}) {
    auto messages = got[label];
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{expected_here[0], expected_here[1], expected_here[2] + label,
                                                  expected_here[3] + label}))
        << label;
  }
  // The browser got its own messages back and ours once.
  const auto echoed = browser.wait(
      "['ctrl', 'audio'].every(l => received[l] && received[l].length === 4) && "
      "Object.fromEntries(['ctrl', 'audio'].map(l => [l, received[l].map(m => JSON.stringify(m)).sort()]))");
  ASSERT_TRUE(echoed.value("ok", false)) << echoed.dump();
  for (const std::string label : {"ctrl", "audio"}) {
    const json expected = {json{{"binary", {66, 1, 2, 0, 255}}}.dump(), json{{"binary", {84, 0, 1, 254, 255}}}.dump(),
                           json{{"text", "B:" + label}}.dump(), json{{"text", "T:" + label}}.dump()};
    EXPECT_EQ(echoed.at("value").at(label), expected) << label;
  }

  // Each end closes one channel; both ends see both closes.
  (void)rt->block_on(audio->close());
  ASSERT_TRUE(waiter.wait([&] { return closed["audio"] == 1; }));
  auto browser_closed = browser.wait("log.includes('close audio')");
  EXPECT_TRUE(browser_closed.value("ok", false)) << browser_closed.dump();
  ASSERT_TRUE(browser.eval("channels.ctrl.close(), true").value("ok", false));
  ASSERT_TRUE(waiter.wait([&] { return closed["ctrl"] == 1; }));
  browser_closed = browser.wait("log.includes('close ctrl')");
  EXPECT_TRUE(browser_closed.value("ok", false)) << browser_closed.dump();
  EXPECT_EQ(ctrl->state(), DataChannelState::Closed);
  EXPECT_EQ(audio->state(), DataChannelState::Closed);
  EXPECT_EQ(state, PeerConnectionState::Connected);

  (void)rt->block_on(pc->close());
  EXPECT_TRUE(browser.quit());
  pc.reset();
  ctrl.reset();
  audio.reset();
  rt.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace tavrin::rtc

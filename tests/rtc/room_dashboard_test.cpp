// Headless Chromium as the browser dashboard of a dashboard-input room. The host runs here, on
// side a of a namespace pair: its room task over the WebRTC stack, signed in to the fake web
// service for its admission tickets, behind the relay service of tests/support, with its node's
// recording running in this process's audio engine. The browser, on side a too, opens the
// guest socket itself and reaches the host only through coturn on side b, over TURN on TLS
// (relay-only). It announces one pcm-i16 channel and sends a tone on it; the host records the
// tone at the level it was sent.

#include "audio/engine/command.h"
#include "audio/graph/graph_spec.h"
#include "audio/graph/validate.h"
#include "audio/netaudio/neighbours/lan_neighbours.h"
#include "audio/pipeline/dag/net_neighbours.h"
#include "audio/signaling/host.h"
#include "audio/webrtc/registry.h"
#include "commands/audio_request.h"
#include "lib/panic_hook.h"
#include "runtime/runtime.h"
#include "state/app_state.h"
#include "tests/support/browser_peer.h"
#include "tests/support/capturing_app_handle.h"
#include "tests/support/child_process.h"
#include "tests/support/collaborator_run.h"
#include "tests/support/coturn.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_signaling.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_media.h"
#include "tests/support/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace media = audio::pipeline::file_reader::testing;
namespace registry = audio::webrtc::registry;

constexpr const char* NODE = "dashboard";
constexpr const char* GUEST_ID = "dashboardguest0000000001";
constexpr const char* TURN_USER = "dash";
constexpr const char* TURN_SECRET = "relay-secret";
constexpr double TONE_HZ = 660;
using testing::collaborator::TONE_AMPLITUDE;
const std::string HASH(64, 'd');

// Base64 of the SHA-256 of a certificate's public key: how Chromium is told to accept it.
std::string spki_hash(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (length <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return reinterpret_cast<const char*>(text);
}

std::string rfc3339(std::uint64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

class RoomDashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::BrowserPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!test::netns_available()) GTEST_SKIP() << "needs root and the ip tool for the namespace pair";
    std::signal(SIGPIPE, SIG_IGN);
    static const auto app = [] {
      auto handle = std::make_shared<commands::CapturingAppHandle>();
      lib::APP_HANDLE.set(handle);
      return handle;
    }();
    app_ = app;

    ns_.emplace();
    ASSERT_TRUE(ns_->ok());
    // The relay on side b, TLS on the port the dashboard's relay list names.
    const testing::ServerCertificate relay_cert = ca_.issue({}, {"192.0.2.2"});
    std::ofstream(dir_.file("relay.pem")) << relay_cert.certificate_pem;
    std::ofstream(dir_.file("relay.key")) << relay_cert.private_key_pem;
    coturn_.emplace(test::CoturnOptions{
        .extra = {"--lt-cred-mech", std::string("--user=") + TURN_USER + ":" + TURN_SECRET, "--fingerprint",
                  "--cert=" + dir_.file("relay.pem"), "--pkey=" + dir_.file("relay.key"), "--tls-listening-port=443"},
        .address = "192.0.2.2",
        .port = 3478,
        .prefix = ns_->exec_prefix('b')});
    ASSERT_TRUE(coturn_->ready()) << coturn_->log();

    // The host's threads, the relay service and the web service live on side a.
    const testing::ServerCertificate service_cert = ca_.issue_localhost();
    ASSERT_TRUE(ns_->enter('a'));
    rt_.emplace();
    service_.emplace(service_cert);
    web_.emplace(ca_.issue_localhost());
    ns_->leave();
    // The engine reaches network sessions through this, as the program's core installs it.
    static const bool installed = [] {
      audio::pipeline::dag::install_network(*new audio::netaudio::LanNeighbours(*new runtime::Runtime()));
      return true;
    }();
    (void)installed;
    trusted_ = spki_hash(service_cert.certificate_pem) + "," + spki_hash(relay_cert.certificate_pem);

    auth::AuthManagerOptions options;
    options.base_url = web_->base_url();
    options.store_path = dir_.file("store/tavrin-auth.json");
    options.secrets = std::make_shared<testing::MemorySecretStore>();
    options.extra_root_certificates = {ca_.certificate_pem()};
    auto made = auth::AuthManager::create(app_, options);
    ASSERT_TRUE(made) << made.error();
    manager_ = *made;
    const std::uint64_t now = auth::now_ms();
    manager_->set_tokens(auth::AuthTokens{"a1", "r1", now + 3'600'000});
    auth::AuthStatus status;
    status.phase = auth::AuthPhase::SignedIn;
    status.organization = auth::AuthOrganization{"o1", "Org", std::nullopt};
    status.teams = {auth::AuthTeam{"A", "Team A", std::nullopt}};
    status.selected_team_id = "A";
    ASSERT_TRUE(rt_->block_on(manager_->set_status(status)));
    web_->script("POST", "/api/desktop/tavrin/remote-input/signaling-ticket",
                 testing::FakeReply::json(
                     200, json{{"ticket", "t1.a.b"}, {"expiresAt", rfc3339(now + 3'600'000)}, {"aud", "prod"}}.dump()));
  }

  void TearDown() override {
    if (host_) host_->abort();
    if (rt_) (void)rt_->block_on(registry::leave_room(NODE));
  }

  // The room's host task, with the relay list a dashboard room would have been given.
  std::string host_room() {
    const std::uint64_t now = auth::now_ms();
    audio::webrtc::IceServerBundle bundle{
        {{{"turn:192.0.2.2:3478?transport=udp"}, TURN_USER, TURN_SECRET}}, now + 3'600'000, now + 7'200'000};
    const std::string code = audio::signaling::random_room_code().value();
    registry::mark_room(NODE, 64000, audio::graph::OpusApplication::Audio, audio::graph::WebRtcProfile::DashboardInput,
                        "hosting", code);
    audio::signaling::HostInputs in{code,
                                    HASH,
                                    NODE,
                                    audio::signaling::HostIceSource::dashboard(std::move(bundle), manager_),
                                    64000,
                                    audio::graph::OpusApplication::Audio,
                                    audio::signaling::handshake_peer_ops()};
    in.base = service_->base();
    in.extra_root_certificates = {ca_.certificate_pem()};
    host_.emplace(rt_->spawn(audio::signaling::host_loop(std::move(in))));
    return code;
  }

  // Starts this process's engine on a graph that records the guest's channel 0.
  void record(const std::string& path) {
    const json doc = {{"nodes",
                       {{{"id", NODE},
                         {"kind", "webRtcCollaborator"},
                         {"data",
                          {{"opusBitrate", 64000},
                           {"opusApplication", "audio"},
                           {"channels", 1},
                           {"codec", "pcm-i16"},
                           {"profile", "dashboard-input"}}}},
                        testing::collaborator::recorder(path, 1)}},
                      {"edges",
                       {{{"id", "heard"},
                         {"source", NODE},
                         {"sourceHandle", std::string("peer:") + GUEST_ID + ":0"},
                         {"target", "rec"},
                         {"targetHandle", "ch1"}}}}};
    auto spec = audio::graph::read_graph(doc);
    ASSERT_TRUE(spec);
    auto valid = audio::graph::validate_with_active_recorders(*spec, {});
    ASSERT_TRUE(valid);
    auto spawned = state::AppState::spawn();
    ASSERT_TRUE(spawned);
    engine_ = std::make_shared<state::AppState>(std::move(*spawned));
    auto started = commands::audio_request<audio::engine::Result>(engine_->engine_tx, [&](auto reply) {
      return audio::engine::Command{audio::engine::Command::Start{std::move(*valid), "room", app_, std::move(reply)}};
    });
    ASSERT_TRUE(started) << started.error().display();
  }
  void stop_recording() {
    auto stopped = commands::audio_request<audio::engine::Result>(engine_->engine_tx, [](auto reply) {
      return audio::engine::Command{audio::engine::Command::Stop{std::move(reply)}};
    });
    EXPECT_TRUE(stopped) << stopped.error().display();
  }
  // The first event `name` for the node whose payload `match` accepts.
  std::optional<json> event(std::string_view name, const std::function<bool(const json&)>& match) {
    std::optional<json> found;
    testing::wait_until(
        [&] {
          for (const auto& e : app_->events())
            if (e.name == name && e.payload.value("nodeId", "") == NODE && match(e.payload)) found = e.payload;
          return found.has_value();
        },
        60s);
    return found;
  }

  testing::TempDir dir_;
  testing::TestCa ca_ = testing::TestCa::create();
  std::shared_ptr<commands::CapturingAppHandle> app_;
  std::optional<test::NetnsPair> ns_;
  std::optional<test::Coturn> coturn_;
  std::optional<runtime::Runtime> rt_;
  std::optional<testing::FakeSignaling> service_;
  std::optional<testing::FakeHttpServer> web_;
  std::shared_ptr<auth::AuthManager> manager_;
  std::optional<runtime::Task<void>> host_;
  std::shared_ptr<state::AppState> engine_;
  std::string trusted_;

  std::string driver_log() const {
    std::ifstream f(dir_.path() / "driver.log");
    return {std::istreambuf_iterator<char>(f), {}};
  }
};

TEST_F(RoomDashboard, ABrowserGuestRelayedOverTurnTlsIsRecordedAtItsLevel) {
  const std::string code = host_room();
  ASSERT_TRUE(service_->wait_until([](const testing::SignalingRecord& r) { return r.hosts_connected == 1; }));
  EXPECT_EQ(service_->record().connections.at(0).header("authorization"), "Bearer t1.a.b");

  testing::BrowserPeer browser(ns_->exec_prefix('a'), dir_.path() / "driver.log", {"collaborator.js", "room_guest.js"},
                               {{"TAVRIN_BROWSER_TRUSTED_SPKI", trusted_}});
  const json ready = browser.next();
  ASSERT_TRUE(ready.value("ok", false)) << ready.dump() << "; driver log in " << dir_.path();
  browser.eval("collab.name = 'Dashboard', collab.profile = 'dashboard-input'");
  const std::string recording = dir_.file("dashboard.wav");
  ASSERT_NO_FATAL_FAILURE(record(recording));
  const json relay = {
      {"urls", {"turns:192.0.2.2:443?transport=tcp"}}, {"username", TURN_USER}, {"credential", TURN_SECRET}};
  const std::string url = service_->base() + "/ws/" + code + "?role=guest&passwordHash=" + HASH;
  const json joined = browser.eval(fmt::format("join_room({}, {}, {}, 'relay')", json(url).dump(),
                                               json::array({relay}).dump(), json(GUEST_ID).dump()));
  ASSERT_EQ(joined, true) << browser.eval("log").dump() << "\n" << driver_log();
  ASSERT_EQ(browser.wait("channels.audio && channels.audio.readyState === 'open'"), true);

  // The host knows the guest by the id of its answer, with the one channel it announced.
  auto met = event("audio://webrtc_meta", [](const json& p) { return p.value("name", "") == "Dashboard"; });
  ASSERT_TRUE(met) << browser.eval("log").dump();
  EXPECT_EQ((*met)["peerId"], GUEST_ID);
  EXPECT_EQ((*met)["channels"], 1);
  const json selected = browser.eval("selected_local()");
  EXPECT_EQ(selected, (json{{"type", "relay"}, {"relayProtocol", "tls"}})) << browser.eval("log").dump();

  // Five seconds of the tone; then every second of it that was recorded holds it at the level
  // it was sent (a second with a gap in it still holds 200 ms).
  const json packets = browser.eval(fmt::format("play_tone({}, {}, 5)", TONE_HZ, TONE_AMPLITUDE));
  ASSERT_EQ(packets, 400) << browser.eval("collab").dump();
  stop_recording();
  const std::vector<float> heard = media::read_f32_wav(recording);
  std::size_t seconds_at_level = 0;
  double loudest = 0;
  for (std::size_t at = 0; at + 48000 <= heard.size(); at += 48000) {
    const double level =
        testing::collaborator::measure_tone(std::span<const float>(heard).subspan(at, 48000), 1, 0, 48000, TONE_HZ)
            .amplitude;
    const double db = 20 * std::log10(std::max(level, 1e-9) / TONE_AMPLITUDE);
    if (std::abs(db) <= 0.5) ++seconds_at_level;
    loudest = std::max(loudest, level);
  }
  const double db = 20 * std::log10(std::max(loudest, 1e-9) / TONE_AMPLITUDE);
  std::printf("dashboard tone at %+.2f dB, %zu of %zu seconds at the level\n", db, seconds_at_level,
              heard.size() / 48000);
  EXPECT_EQ(browser.eval("collab.send_skipped"), 0);
  EXPECT_NEAR(db, 0.0, 0.5);
  EXPECT_GE(seconds_at_level, 3u);

  // The host's metadata says what the room is, and the browser answered its pings.
  ASSERT_EQ(browser.wait("collab.meta.length > 0 && collab.pings_answered > 0"), true);
  EXPECT_EQ(browser.eval("collab.meta[0].profile"), "dashboard-input");
}

}  // namespace
}  // namespace tavrin

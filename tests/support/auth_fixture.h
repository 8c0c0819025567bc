#pragma once

// Shared by the account manager's tests: a store folder of its own, a secret store in memory,
// an application handle that keeps events, a settable wall clock, and the fake web service over
// https with a CA made for the run.

#include "auth/auth_manager.h"
#include "runtime/runtime.h"
#include "tests/support/capturing_app_handle.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace tavrin::auth::test_support {

inline constexpr std::uint64_t NOW = 1'800'000'000'000;
// The service paths several tests answer.
inline constexpr const char* REFRESH = "/api/desktop-auth/refresh";
inline constexpr const char* EVENTS = "/api/desktop/tavrin/tts-events";

class AuthFixture : public ::testing::Test {
 protected:
  AuthManagerOptions options() {
    AuthManagerOptions o;
    o.base_url = server_.base_url();
    o.store_path = dir_ / "store" / "tavrin-auth.json";
    o.secrets = secrets_;
    o.extra_root_certificates = {ca_.certificate_pem()};
    o.now_ms = [this] { return now_.load(); };
    return o;
  }
  std::shared_ptr<AuthManager> make() {
    auto m = AuthManager::create(app_, options());
    EXPECT_TRUE(m) << (m ? "" : m.error());
    return m ? *m : nullptr;
  }
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    auto r = rt_.block_on(std::move(op));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // Signed in with organization o1 and teams A and B, B selected, tokens a1/r1 valid for an hour.
  std::shared_ptr<AuthManager> signed_in() {
    auto m = make();
    m->set_tokens(AuthTokens{"a1", "r1", NOW + 3'600'000});
    AuthStatus s;
    s.phase = AuthPhase::SignedIn;
    s.organization = AuthOrganization{"o1", "Org", std::nullopt};
    s.teams = {AuthTeam{"A", "Team A", std::nullopt}, AuthTeam{"B", "Team B", std::nullopt}};
    s.selected_team_id = "B";
    run(m->set_status(s));
    return m;
  }

  // Until a second refresh waits behind the one in flight (it has read the generation by then).
  static bool wait_for_refresh_waiter(const AuthManager& m) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m.refresh_waiters() < 1) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  ::tavrin::testing::TempDir scratch_;
  std::filesystem::path dir_ = scratch_.path();
  std::atomic<std::uint64_t> now_{NOW};
  std::shared_ptr<testing::MemorySecretStore> secrets_ = std::make_shared<testing::MemorySecretStore>();
  std::shared_ptr<commands::CapturingAppHandle> app_ = std::make_shared<commands::CapturingAppHandle>();
  testing::TestCa ca_ = testing::TestCa::create();
  testing::FakeHttpServer server_{ca_.issue_localhost()};
  runtime::Runtime rt_;
};

}  // namespace tavrin::auth::test_support

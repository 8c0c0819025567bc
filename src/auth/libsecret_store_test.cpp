// Runs against a real gnome-keyring-daemon on a private bus that the test starts itself. The
// NoBus cases run in a second process (see CMakeLists.txt) whose bus address leads nowhere:
// GLib keeps its session-bus connection for the life of a process.

#include "auth/auth_manager.h"
#include "auth/secret_store.h"
#include "tests/support/capturing_app_handle.h"
#include "tests/support/keyring_session.h"
#include "tests/support/temp_dir.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace tavrin::auth {
namespace {

bool no_bus_run() { return std::getenv("TAVRIN_NO_BUS") != nullptr; }

// Starts the keyring before the first test and points the bus address at it, because GLib reads
// that address when it first connects. In the no-bus run nothing is started and the given address
// stays.
class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (no_bus_run()) return;
    session = std::make_unique<testing::KeyringSession>();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session->bus_address().c_str(), 1);
  }
  void TearDown() override {
    if (!session) return;
    // GLib ends the process when its session bus goes away, unless told otherwise.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
    // Ends the session after the connection has been told not to exit; the other way round, the
    // loss of the bus could end the process before the results are reported.
    session.reset();
  }
  // Static so that the fixture can reach it; it stays null in the no-bus run.
  static inline std::unique_ptr<testing::KeyringSession> session;
};

// Registered during static initialization, ahead of the test run. GoogleTest takes ownership of
// the object and deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

struct StoreDir {
  ::tavrin::testing::TempDir scratch;
  // Has to stay below `scratch`: members are initialized in declaration order and this one reads
  // it.
  std::filesystem::path path = scratch.path();
};

std::shared_ptr<AuthManager> manager(const StoreDir& dir, const std::string& service) {
  AuthManagerOptions o;
  o.base_url = "https://127.0.0.1:1";
  o.store_path = dir.path / "tavrin-auth.json";
  o.secrets = make_libsecret_store(service, std::string(SECRET_ACCOUNT));
  auto m = AuthManager::create(std::make_shared<commands::CapturingAppHandle>(), o);
  EXPECT_TRUE(m) << (m ? "" : m.error());
  return m ? *m : nullptr;
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so keyring() does not dereference the null
    // session.
    if (no_bus_run()) GTEST_SKIP() << "no bus in this run";
  }
  testing::KeyringSession& keyring() { return *KeyringEnvironment::session; }
};

TEST_F(Keyring, TheEntryIsTheOneSecretToolSees) {
  auto store = make_libsecret_store("tavrin.test.one", "desktop-auth");
  EXPECT_FALSE(store->read());
  ASSERT_TRUE(store->write("s3cret"));
  EXPECT_EQ(store->read(), "s3cret");
  EXPECT_EQ(keyring().secret_tool("lookup service tavrin.test.one account desktop-auth").output, "s3cret");
  EXPECT_TRUE(store->remove());
  EXPECT_EQ(keyring().secret_tool("lookup service tavrin.test.one account desktop-auth").status, 1);
  // The entry is already gone, and a removal that matches nothing reports false.
  EXPECT_FALSE(store->remove());
}

// The first manager is released before the second is made, so the equal pair has to come from what
// was stored, not from memory.
TEST_F(Keyring, TokensSurviveARestartOfTheManagerAndSignOutDeletesThem) {
  StoreDir dir;
  const AuthTokens tokens{"acc", "ref", 1'800'000'000'000};
  {
    auto m = manager(dir, "tavrin.test.two");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->tokens());
    m->set_tokens(tokens);
  }
  {
    auto m = manager(dir, "tavrin.test.two");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->tokens(), tokens);
    m->clear_tokens();
  }
  EXPECT_EQ(keyring().secret_tool("lookup service tavrin.test.two account desktop-auth").status, 1);
  EXPECT_FALSE(manager(dir, "tavrin.test.two")->tokens());
}

// The secret is valid JSON but has no expiry. The manager reports no tokens and still leaves the
// entry for whoever wrote it.
TEST_F(Keyring, AMalformedSecretIsLeftAsItIs) {
  StoreDir dir;
  auto raw = make_libsecret_store("tavrin.test.three", "desktop-auth");
  ASSERT_TRUE(raw->write(R"({"accessToken":"a","refreshToken":"r"})"));
  auto m = manager(dir, "tavrin.test.three");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->tokens());
  EXPECT_EQ(raw->read(), R"({"accessToken":"a","refreshToken":"r"})");
  raw->remove();
}

TEST(NoBus, TheManagerStartsWithoutTokensAndWithoutAnError) {
  if (!no_bus_run()) GTEST_SKIP() << "runs in the no-bus process";
  StoreDir dir;
  auto m = manager(dir, "tavrin.test.nobus");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->tokens());
  // The keyring cannot take this pair, yet the manager goes on serving it from memory until it is
  // cleared.
  m->set_tokens(AuthTokens{"a", "r", 1});
  EXPECT_EQ(m->tokens()->access_token, "a");
  m->clear_tokens();
  EXPECT_FALSE(m->tokens());
}

}  // namespace
}  // namespace tavrin::auth

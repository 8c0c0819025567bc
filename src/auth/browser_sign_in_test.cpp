// One sign-in driven by a real browser: headless Chromium opens the fake service's authorize
// page, follows its redirect to the loopback listener and shows the page it gets there.

#include "auth/auth_manager.h"
#include "net/url.h"
#include "runtime/runtime.h"
#include "tests/support/capturing_app_handle.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace tavrin::auth {
namespace {

using testing::FakeReply;

// A file that cannot be opened gives an empty string, so a browser that wrote nothing shows up as
// a failed page check.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(BrowserSignIn, HeadlessChromiumLandsOnTheLoopbackPage) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no chromium";
  const testing::TempDir temp;
  const std::filesystem::path dir = temp.path();
  testing::FakeHttpServer server;  // plain http on 127.0.0.1: the loopback page of test builds
  // One handler writes the two strings and the other reads them, so the mutex guards them
  // whichever threads the server calls its handlers on.
  std::mutex mutex;
  std::string redirect_uri, state;
  // The loopback address and the state are chosen by the manager and known only from this request,
  // so they are kept for the authorize page to send back.
  server.handle("POST", "/api/desktop-auth/requests", [&](const testing::RecordedRequest& r) {
    const auto body = nlohmann::json::parse(r.body);
    std::lock_guard lock(mutex);
    redirect_uri = body.at("redirectUri").get<std::string>();
    state = body.at("state").get<std::string>();
    return FakeReply::json(200, nlohmann::json{{"authorizeUrl", server.base_url() + "/authorize?state=" + state}}.dump());
  });
  // The service's authorize page sends the browser straight back with a code.
  server.handle("GET", "/authorize", [&](const testing::RecordedRequest&) {
    std::lock_guard lock(mutex);
    FakeReply reply = FakeReply::text(302, "");
    // The receiving side decodes the query as a form, where a raw '+' would turn into a blank and
    // the state would no longer match; hence the percent-encoding.
    reply.headers.push_back({"Location", redirect_uri + "?state=" + net::percent_encode_query_value(state) + "&code=c1"});
    return reply;
  });
  server.script("POST", "/api/desktop-auth/exchange",
                FakeReply::json(200, R"({"accessToken":"a1","refreshToken":"r1","expiresIn":3600,)"
                                     R"("user":{"id":"u1","name":"Ada"},"organizations":[{"id":"o1","name":"Org"}]})"));
  server.script("GET", "/api/desktop/tavrin/context",
                FakeReply::json(200, R"({"organizations":[{"id":"o1","name":"Org","teams":[{"id":"A","name":"A"}]}]})"));

  const auto dom = dir / "dom.html";
  // Lives outside the callback because Chromium must keep running after open_url returns, and is
  // declared before the manager whose callback refers to it.
  std::optional<testing::ChildProcess> browser;
  AuthManagerOptions options;
  options.base_url = server.base_url();
  options.store_path = dir / "store.json";
  options.secrets = std::make_shared<testing::MemorySecretStore>();
  options.allow_loopback_authorize_page = true;
  options.open_url = [&](const std::string& url) -> std::expected<void, std::string> {
    // The profile goes into the temporary directory, apart from any existing one. With --dump-dom
    // Chromium prints the document it ends on, which is read back from dom.html below.
    browser.emplace(std::vector<std::string>{"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                             "--no-first-run", "--disable-dev-shm-usage",
                                             "--user-data-dir=" + (dir / "profile").string(), "--dump-dom", url},
                    dom.string());
    if (!browser->started()) return std::unexpected(std::string("chromium did not start"));
    return {};
  };
  auto app = std::make_shared<commands::CapturingAppHandle>();
  auto manager = AuthManager::create(app, options);
  ASSERT_TRUE(manager);
  runtime::Runtime rt;
  ASSERT_TRUE(rt.block_on((*manager)->begin_login()));

  // The sign-in goes on after begin_login returns, so the test polls until two events have
  // arrived. Running out of time is no failure here; the SignedIn check below reports it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (app->events().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Stays empty if open_url was never called, so it must be checked before it is dereferenced.
  ASSERT_TRUE(browser);
  // The dump is complete only when the browser has exited, so this wait has to come before the
  // file is read.
  EXPECT_EQ(browser->wait(std::chrono::seconds(60)), 0);
  browser->stop();
  EXPECT_EQ((*manager)->status_now().phase, AuthPhase::SignedIn);
  const std::string page = read_file(dom);
  EXPECT_NE(page.find("<h1>Login complete</h1>"), std::string::npos) << page.substr(0, 400);
  EXPECT_NE(page.find("Close window"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::auth

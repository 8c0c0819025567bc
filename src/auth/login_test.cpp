/*
 * Runs whole browser sign-ins against a fake service, with a hook in place of the system's opener
 * and raw sockets in place of the browser. A test sets its limits and replies, makes a manager,
 * starts the sign-in, waits for the opened page to learn the listener's port, sends a callback
 * there and checks page, status, events and tokens. The service handlers, the hook and the test
 * thread share the recorded values under `mutex_`. The sign-in goes on after begin_login returns,
 * so its results are waited for with a deadline.
 */
#include "auth/auth_manager.h"
#include "tests/support/auth_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::auth {
namespace {

using testing::FakeReply;
using test_support::NOW;

constexpr const char* REQUESTS = "/api/desktop-auth/requests";
constexpr const char* EXCHANGE = "/api/desktop-auth/exchange";
constexpr const char* CONTEXT = "/api/desktop/tavrin/context";
// "o1" is deliberately not the first entry: a lookup that took the first organization instead of
// matching the id would find "o0", which has no teams.
constexpr const char* TEAMS = R"({"organizations":[{"id":"o0","name":"Other","teams":[]},)"
                              R"({"id":"o1","name":"Org","slug":"org","teams":[{"id":"A","name":"Team A"},)"
                              R"({"id":"B","name":"Team B","role":"admin"}]}]})";
// With `expiresIn` in seconds and token expiry in milliseconds, 3600 has to show up as NOW +
// 3,600,000.
constexpr const char* EXCHANGED = R"({"accessToken":"a1","refreshToken":"r1","expiresIn":3600,)"
                                  R"("user":{"id":"u1","name":"Ada","email":"ada@example.com"},)"
                                  R"("organizations":[{"id":"o1","name":"Org"}]})";

// A second implementation of the challenge, kept apart from the one under test so that a mistake
// in the shared base64url helper cannot cancel itself out.
std::string independent_s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0, value = 0;
  for (unsigned char byte : digest) {
    // Bits shifted out at the top have already been written, so the overflow of `value` does no
    // harm. Three bytes show the cycle: 8 bits give one character and leave 2, then 10 give one
    // and leave 4, then 12 give two and leave none.
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(value >> bits) & 63u]);
    }
  }
  // 32 bytes give 42 full characters and leave 4 bits, which are shifted left by 2 to fill the
  // 43rd. No padding is added.
  if (bits > 0) out.push_back(alphabet[(value << (6 - bits)) & 63u]);
  return out;
}

// A browser that speaks raw TCP: connects to the redirect address and sends what the test says.
struct RawBrowser {
  // The whole answer, read until the server closes; empty when nothing came.
  static std::string send(std::uint16_t port, const std::string& bytes, bool close_without_reading = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that neither answers nor closes ends the read after 20 seconds instead of hanging
    // the test.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Empty input sends nothing, which makes a silent connection. MSG_NOSIGNAL turns a write to
      // a closed socket into an error rather than a SIGPIPE that ends the test process.
      if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      char buf[4096];
      ssize_t n = 0;
      while (!close_without_reading && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
  }
  // The probe is itself a connection, and a sign-in still waiting for its browser would accept it
  // as such. Use it once the real connection is made or the sign-in is over.
  static bool port_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return open;
  }
};

class LoginTest : public test_support::AuthFixture {
 protected:
  LoginTest() {
    // The service registers the request and, on exchange, checks the code and the PKCE pair itself.
    server_.handle("POST", REQUESTS, [this](const testing::RecordedRequest& r) {
      const auto body = nlohmann::json::parse(r.body);
      std::lock_guard lock(mutex_);
      // Kept for the test, which needs the port and the state to build a callback, and for the
      // exchange handler, which needs the challenge.
      redirect_uri_ = body.at("redirectUri").get<std::string>();
      state_ = body.at("state").get<std::string>();
      challenge_ = body.at("codeChallenge").get<std::string>();
      return FakeReply::json(200, nlohmann::json{{"authorizeUrl", server_.base_url() + "/authorize?state=" + state_}}.dump());
    });
    server_.handle("POST", EXCHANGE, [this](const testing::RecordedRequest& r) {
      const auto body = nlohmann::json::parse(r.body);
      std::lock_guard lock(mutex_);
      // The reply set by a test is given out after this check, so a test that sees it has also
      // shown that the code and the verifier arrived correctly.
      if (body.at("code") != "good-code" || independent_s256(body.at("codeVerifier").get<std::string>()) != challenge_)
        return FakeReply::json(400, R"({"error":{"code":"INVALID_GRANT","message":"PKCE check failed."}})");
      return exchange_reply_;
    });
    server_.script("GET", CONTEXT, FakeReply::json(200, TEAMS));
  }

  // The limits are copied when the options are built, so a test has to change `wait_limit_` or
  // `read_limit_` before it makes the manager.
  AuthManagerOptions login_options() {
    auto o = options();
    o.open_url = [this](const std::string& url) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      // Records the address and reports success, so the sign-in goes on to wait for a connection
      // without starting a real browser.
      opened_.push_back(url);
      cv_.notify_all();
      return {};
    };
    o.login_wait_limit = wait_limit_;
    o.callback_read_limit = read_limit_;
    return o;
  }
  std::shared_ptr<AuthManager> make_login() {
    auto m = AuthManager::create(app_, login_options());
    EXPECT_TRUE(m);
    return *m;
  }

  // Until the browser has been sent to the authorize page; the listener's port.
  std::uint16_t wait_for_browser() {
    std::unique_lock lock(mutex_);
    // The registration handler has stored the redirect address before the page is opened, so it is
    // filled in once this wait succeeds. Pages are not removed from the list, so a later call
    // returns at once.
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !opened_.empty(); }));
    const auto colon = redirect_uri_.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(redirect_uri_.substr(colon + 1)));
  }
  std::string state() {
    std::lock_guard lock(mutex_);
    return state_;
  }
  static std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : app_->events()) names.push_back(e.name);
    return names;
  }
  // Until `count` events have arrived.
  bool wait_for_events(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for at least `count` events; tests that need an exact number compare the names
    // afterwards.
    while (app_->events().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // A failed sign-in: the page, the event and the "error" status all carry `text`.
  void expect_failure(const std::shared_ptr<AuthManager>& m, const std::string& page, const std::string& text) {
    // The three are the "authorizing" status, the login error and the final error status. The last
    // is set after the slot is released, so the sign-in is over when this wait returns.
    ASSERT_TRUE(wait_for_events(3));
    EXPECT_EQ(event_names(), (std::vector<std::string>{std::string(STATUS_CHANGED_EVENT),
                                                       std::string(LOGIN_ERROR_EVENT),
                                                       std::string(STATUS_CHANGED_EVENT)}));
    EXPECT_EQ(app_->events()[1].payload, nlohmann::json(text));
    const auto s = m->status_now();
    EXPECT_EQ(s.phase, AuthPhase::Error);
    EXPECT_EQ(s.message, text);
    EXPECT_EQ(s.action, (AuthAction{"Try again", std::nullopt}));
    // The page goes unchecked in a single case, an empty page together with the time-out message,
    // since no browser was connected to receive one.
    if (!page.empty() || text != "Desktop authorization timed out. Start sign in again.") {
      EXPECT_TRUE(page.starts_with("HTTP/1.1 400 Bad Request\r\n")) << page.substr(0, 40);
    }
  }

  void set_exchange_reply(FakeReply reply) {
    std::lock_guard lock(mutex_);
    exchange_reply_ = std::move(reply);
  }

  std::chrono::milliseconds wait_limit_ = LOGIN_WAIT_LIMIT;
  // Long enough not to end a read during a test that is about something else; the
  // silent-connection test shortens it.
  std::chrono::milliseconds read_limit_ = std::chrono::seconds(60);
  FakeReply exchange_reply_ = FakeReply::json(200, EXCHANGED);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> opened_;
  std::string redirect_uri_, state_, challenge_;
};

TEST(LoginTokens, AreFortyThreeUrlSafeCharactersAndTheChallengeIsS256) {
  const std::string a = random_url_token(), b = random_url_token();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // A fixed pair of verifier and challenge, which also catches a change that random tokens would
  // not show, such as hashing the decoded bytes.
  EXPECT_EQ(code_challenge("0123456789abcdefghijklmnopqrstuvwxyzABCDEFG"), "g0tuZ6q412zO9IRkeAUs8HN6MQeXPsGce37J3Rsc8wQ");
}

TEST_F(LoginTest, ASignInRegistersOpensTheBrowserExchangesWithPkceAndSignsIn) {
  auto m = make_login();
  // The list begins with "A", so ending up on "B" shows that the stored choice was used and not
  // the first team.
  m->persist_selected_team_id("B");
  const auto shown = run(m->begin_login());
  EXPECT_EQ(shown.phase, AuthPhase::Authorizing);
  EXPECT_EQ(shown.message, "Finish signing in in your browser.");
  // A second start while this one runs changes nothing.
  EXPECT_EQ(run(m->begin_login()), shown);

  const auto port = wait_for_browser();
  // Returns when the server closes the connection, which comes after the exchange and the
  // workspace request.
  const std::string page = RawBrowser::send(port, get("/callback?state=" + state() + "&code=good-code"));
  ASSERT_TRUE(wait_for_events(2));
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 40);
  EXPECT_NE(page.find("<h1>Login complete</h1>"), std::string::npos);

  const auto s = m->status_now();
  EXPECT_EQ(s.phase, AuthPhase::SignedIn);
  EXPECT_EQ(s.user->name, "Ada");
  EXPECT_EQ(s.organization, (AuthOrganization{"o1", "Org", "org"}));
  ASSERT_EQ(s.teams.size(), 2u);
  EXPECT_EQ(s.selected_team_id, "B");  // the stored choice, still listed
  EXPECT_EQ(m->tokens(), (AuthTokens{"a1", "r1", NOW + 3'600'000}));
  // Exactly two: the second begin_login added none, and a successful sign-in sends no login error.
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{std::string(STATUS_CHANGED_EVENT), std::string(STATUS_CHANGED_EVENT)}));

  const auto reg = server_.requests_to(REQUESTS);
  ASSERT_EQ(reg.size(), 1u);
  const auto body = nlohmann::ordered_json::parse(reg[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // Parsed into the ordered type, so this checks the order of the keys as sent and not just their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"clientId", "appKind", "deviceId", "deviceName", "platform", "appVersion",
                                            "redirectUri", "state", "codeChallenge"}));
  EXPECT_EQ(body["clientId"], "tavrin");
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["deviceId"], m->device_id());
  EXPECT_EQ(body["redirectUri"], "http://127.0.0.1:" + std::to_string(port) + "/callback");
  EXPECT_EQ(body["state"].get<std::string>().size(), 43u);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(opened_, (std::vector<std::string>{server_.base_url() + "/authorize?state=" + state_}));
  }
  const auto ctx = server_.requests_to(CONTEXT);
  ASSERT_EQ(ctx.size(), 1u);
  EXPECT_EQ(ctx[0].header("authorization"), "Bearer a1");
  EXPECT_EQ(ctx[0].header("x-corvane-access-token"), "a1");
  EXPECT_FALSE(ctx[0].header("x-active-team-id"));
  // The listener and the sign-in slot are gone with the sign-in; the slot is released a moment after the page is
  // answered, on the sign-in's own strand.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Probing the port is harmless here, because the listener has already accepted its one
  // connection. The deadline turns a slot that is not released into a failed check instead of an
  // endless loop.
  while ((RawBrowser::port_open(port) || m->login_running()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_FALSE(RawBrowser::port_open(port));
  EXPECT_FALSE(m->login_running());
}

TEST_F(LoginTest, ADeniedAuthorizationShowsTheFailurePageAndExchangesNothing) {
  auto m = make_login();
  run(m->begin_login());
  const auto port = wait_for_browser();
  // The state is right, so the refusal itself is what ends the sign-in.
  const auto page = RawBrowser::send(port, get("/callback?state=" + state() + "&error=access_denied"));
  expect_failure(m, page, "Desktop authorization was denied.");
  EXPECT_NE(page.find("Desktop authorization was denied."), std::string::npos);
  EXPECT_TRUE(server_.requests_to(EXCHANGE).empty());
  EXPECT_FALSE(m->tokens());
}

TEST_F(LoginTest, AWrongStateEndsTheSignInWithNoSecondChance) {
  auto m = make_login();
  run(m->begin_login());
  const auto port = wait_for_browser();
  // The code would have been accepted. That no exchange request follows shows the state is checked
  // before the code is used.
  const auto page = RawBrowser::send(port, get("/callback?state=not-this-one&code=good-code"));
  expect_failure(m, page, "Desktop authorization state did not match. Sign in again.");
  EXPECT_TRUE(server_.requests_to(EXCHANGE).empty());
}

TEST_F(LoginTest, AnExchangeErrorCarriesTheServiceMessage) {
  // The callback and the verifier are correct in this test, so the fake service gets past its own
  // check and answers with this error.
  set_exchange_reply(FakeReply::json(400, R"({"error":{"code":"EXPIRED","message":"The code expired."}})"));
  auto m = make_login();
  run(m->begin_login());
  const auto port = wait_for_browser();
  const auto page = RawBrowser::send(port, get("/callback?state=" + state() + "&code=good-code"));
  expect_failure(m, page, "The code expired.");
  EXPECT_NE(page.find("The code expired."), std::string::npos);
  EXPECT_FALSE(m->tokens());
}

TEST_F(LoginTest, AnEmptyExchangeErrorBodyGivesTheFallback) {
  // With an empty body there is no service message to show, so the fixed text has to appear.
  set_exchange_reply(FakeReply::json(502, ""));
  auto m = make_login();
  run(m->begin_login());
  const auto port = wait_for_browser();
  const auto page = RawBrowser::send(port, get("/callback?state=" + state() + "&code=good-code"));
  expect_failure(m, page, "The desktop authorization exchange failed.");
}

TEST_F(LoginTest, AWorkspaceWithoutTeamsSignsInToTheRetryError) {
  server_.handle("GET", CONTEXT, [](const testing::RecordedRequest&) {
    return FakeReply::json(200, R"({"organizations":[{"id":"o1","name":"Org","teams":[]}]})");
  });
  auto m = make_login();
  // A choice left from earlier, so that the missing value checked at the end shows it was cleared
  // and not merely absent.
  m->persist_selected_team_id("B");
  run(m->begin_login());
  const auto port = wait_for_browser();
  const auto page = RawBrowser::send(port, get("/callback?state=" + state() + "&code=good-code"));
  ASSERT_TRUE(wait_for_events(2));
  // The browser still sees success: the account is signed in, and the missing team is a matter for
  // the application's status.
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));
  const auto s = m->status_now();
  EXPECT_EQ(s.phase, AuthPhase::Error);
  EXPECT_EQ(s.error_code, "WORKSPACE_CONTEXT_UNAVAILABLE");
  EXPECT_EQ(s.message, "No teams are available for this organization. Create or join a team before starting audio.");
  EXPECT_EQ(s.action, (AuthAction{"Retry", std::nullopt}));
  EXPECT_EQ(s.selected_team_id, std::nullopt);
  EXPECT_EQ(m->tokens(), (AuthTokens{"a1", "r1", NOW + 3'600'000}));
  EXPECT_FALSE(m->store().get("selectedTeamId"));
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{std::string(STATUS_CHANGED_EVENT), std::string(STATUS_CHANGED_EVENT)}));
}

TEST_F(LoginTest, AnUnreadableWorkspaceKeepsTheTokensAndNamesTheProblem) {
  server_.handle("GET", CONTEXT, [](const testing::RecordedRequest&) {
    // The team has no name, which makes the whole reply unreadable rather than dropping that one
    // team.
    return FakeReply::json(200, R"({"organizations":[{"id":"o1","name":"Org","teams":[{"id":"A"}]}]})");
  });
  auto m = make_login();
  run(m->begin_login());
  const auto port = wait_for_browser();
  (void)RawBrowser::send(port, get("/callback?state=" + state() + "&code=good-code"));
  ASSERT_TRUE(wait_for_events(2));
  const auto s = m->status_now();
  EXPECT_EQ(s.phase, AuthPhase::Error);
  EXPECT_EQ(s.message, "The Tavrin team list response was invalid.");
  // Taken from the exchange reply, as the context could not be read. That reply carries no slug,
  // hence the empty one.
  EXPECT_EQ(s.organization, (AuthOrganization{"o1", "Org", std::nullopt}));
  EXPECT_TRUE(s.teams.empty());
  EXPECT_TRUE(m->tokens());
}

TEST_F(LoginTest, ATimeOutWithoutABrowserEndsTheSignIn) {
  wait_limit_ = std::chrono::milliseconds(200);
  auto m = make_login();
  run(m->begin_login());
  const auto port = wait_for_browser();
  expect_failure(m, "", "Desktop authorization timed out. Start sign in again.");
  // The listener is local to perform_login, which has ended before the error status goes out, so
  // no waiting is needed here.
  EXPECT_FALSE(RawBrowser::port_open(port));
}

TEST_F(LoginTest, AFailedSignInWithoutAnApplicationHandleEndsInTheErrorStatus) {
  // Tools and tests make a manager that emits nothing.
  wait_limit_ = std::chrono::milliseconds(50);
  auto m = AuthManager::create(nullptr, login_options());
  ASSERT_TRUE(m);
  run((*m)->begin_login());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Without a handle there are no events to count, so the status itself is polled.
  while ((*m)->status_now().phase != AuthPhase::Error && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ((*m)->status_now().message, "Desktop authorization timed out. Start sign in again.");
}

TEST_F(LoginTest, ASilentConnectionNoLongerHangsTheSignIn) {
  // Far below the receive limit of RawBrowser, so it is the sign-in that gives up first and the
  // error page can still be read.
  read_limit_ = std::chrono::milliseconds(200);
  auto m = make_login();
  run(m->begin_login());
  const auto port = wait_for_browser();
  // A browser's speculative connection that never sends a request.
  const auto page = RawBrowser::send(port, "");
  expect_failure(m, page, "Invalid desktop callback.");
}

TEST_F(LoginTest, CancelWhileWaitingPutsTheEarlierStatusBackWithoutALoginError) {
  auto m = make_login();
  AuthStatus before;
  // A status unlike the plain signed-out one, so that its return can be told from the update made
  // by the cancel.
  before.error_code = "REAUTH_REQUIRED";
  before.message = "This desktop session expired. Authorize this device again.";
  run(m->set_status(before));
  run(m->begin_login());
  const auto port = wait_for_browser();
  EXPECT_EQ(run(m->cancel_login()), AuthStatus::signed_out());
  // begin's, the earlier one, the cancel's and the login task's putting back, in either order.
  ASSERT_TRUE(wait_for_events(4));
  const auto events = app_->events();
  for (const auto& e : events) EXPECT_EQ(e.name, STATUS_CHANGED_EVENT);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (RawBrowser::port_open(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(RawBrowser::port_open(port));
  // The cancel and the login task publish independently. The test therefore looks for the earlier
  // status in both places and does not fix which comes last.
  const auto last_two = std::vector<nlohmann::json>{events[2].payload, events[3].payload};
  EXPECT_NE(std::find(last_two.begin(), last_two.end(), nlohmann::json::parse(to_interface_json(before))),
            last_two.end());
}

TEST_F(LoginTest, CancelWhileTheBrowserIsConnectedStillEndsTheSignIn) {
  auto m = make_login();
  run(m->begin_login());
  const auto port = wait_for_browser();
  // Connected first, so this is the connection the sign-in accepts; it stays silent.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Accepted once the listener no longer takes a second connection.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (RawBrowser::port_open(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The read limit is still 60 seconds, so it is the cancel that ends the read. The page is then
  // written to this silent connection.
  run(m->cancel_login());
  std::string page;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) page.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // One from the start, one from the cancel and one from the login task. None is a login error, as
  // a cancel is not reported as a failure.
  ASSERT_TRUE(wait_for_events(3));
  for (const auto& e : app_->events()) EXPECT_EQ(e.name, STATUS_CHANGED_EVENT);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_NE(page.find("Login cancelled."), std::string::npos);
}

TEST_F(LoginTest, AnAuthorizePageOutsideHttpsIsNeverOpened) {
  struct Case {
    const char* url;
    const char* text;
  };
  for (const Case c : {Case{"file:///etc/passwd", "The authorization page address is invalid."},
                       Case{"http://127.0.0.1:9/authorize", "The authorization page address is not a secure https address."},
                       Case{"wss://localhost/authorize", "The authorization page address is not a secure https address."}}) {
    // The handle collects events across the cases, so each case waits for three more than were
    // there when it began.
    const std::size_t seen = app_->events().size();
    server_.handle("POST", REQUESTS, [url = std::string(c.url)](const testing::RecordedRequest&) {
      return FakeReply::json(200, nlohmann::json{{"authorizeUrl", url}}.dump());
    });
    auto m = make_login();
    run(m->begin_login());
    ASSERT_TRUE(wait_for_events(seen + 3));
    EXPECT_EQ(m->status_now().message, c.text) << c.url;
    std::lock_guard lock(mutex_);
    // The hook would have recorded the address, so an empty list shows that the refusal came
    // before the opener was called.
    EXPECT_TRUE(opened_.empty());
  }
}

}  // namespace
}  // namespace tavrin::auth

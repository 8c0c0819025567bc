// Browser sign-in (an authorization-code flow with PKCE, RFC 7636 S256, and a loopback redirect,
// RFC 8252 §7.3), the workspace context it loads, and the sign-in commands.

#include "auth/auth_manager.h"
#include "auth/callback.h"
#include "auth/reply.h"
#include "json/read.h"
#include "net/url.h"
#include "openssl/base64.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <thread>

extern char** environ;

namespace tavrin::auth {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view AUTHORIZING_MESSAGE = "Finish signing in in your browser.";
constexpr std::string_view NO_TEAMS =
    "No teams are available for this organization. Create or join a team before starting audio.";
constexpr std::string_view SUCCESS_WORDING = "You are signed in. Return to the Tavrin app to continue.";
constexpr std::string_view DECODE_FAILURE = "error decoding response body";

// Without the replace handler, dump() throws on a string that is not valid UTF-8; with it, the bad
// bytes become U+FFFD. The ordered type keeps the keys in the order they were assigned.
std::string compact(const nlohmann::ordered_json& body) {
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string device_name() {
  std::array<char, 256> name{};
  // One byte less than the buffer is offered, so the last byte stays zero and the name is
  // terminated even if the system cuts it short. An empty name or one that is not UTF-8 gets the
  // fixed name below.
  if (::gethostname(name.data(), name.size() - 1) == 0) {
    const std::string_view text(name.data());
    if (!text.empty() && is_valid_utf8(text)) return std::string(text);
  }
  return "Tavrin workstation";
}

// The address comes from the network and goes to the system's opener: only a web page on https
// (plus the loopback fake service in test builds) is opened.
std::expected<void, std::string> check_authorize_url(const std::string& url, bool allow_loopback) {
  auto endpoint = net::parse_endpoint(url);
  if (!endpoint) return std::unexpected(std::string("The authorization page address is invalid."));
  if (endpoint->scheme == net::Scheme::Https) return {};
  // The host is compared as text, so "localhost" does not pass here even with the flag set.
  if (allow_loopback && endpoint->scheme == net::Scheme::Http && endpoint->host == "127.0.0.1") return {};
  return std::unexpected(std::string("The authorization page address is not a secure https address."));
}

}  // namespace

// Returns as soon as the opener has been started; whether a page really appeared is not known to
// the caller. The address is passed as one argument without a shell, so characters such as & in
// its query keep their plain meaning.
std::expected<void, std::string> open_in_default_browser(const std::string& url) {
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself instead of setting errno, which is why rc goes to
  // strerror.
  const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) return std::unexpected(fmt::format("The browser could not be opened: {}", std::strerror(rc)));
  // The child has to be waited for or it stays a zombie for the life of this process. A detached
  // thread does that, so the caller is not held up while the opener runs; an interrupted wait is
  // repeated.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::string random_url_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  // getrandom may be interrupted or give fewer bytes than asked, so the rest is requested until
  // all 32 are there. Their 256 bits make 43 base64url characters at 6 bits each, the last one
  // partly filled.
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No secure randomness means no safe sign-in; there is nothing sound to fall back on.
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
  return openssl::base64url(bytes);
}

// The hash is taken over the verifier's characters as they are sent, not over the 32 bytes they
// encode. The service hashes the same text at the exchange and would otherwise find a mismatch.
std::string code_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return openssl::base64url(digest);
}

// The slot counts as taken while `login_cancel_` holds a sender, so checking and filling it happen
// under one lock and two callers cannot both start. The returned number identifies this claim to
// release_login_slot.
std::optional<std::uint64_t> AuthManager::claim_login_slot(LoginCancel sender) {
  std::lock_guard lock(login_mutex_);
  if (login_cancel_) return std::nullopt;
  login_cancel_.emplace(std::move(sender));
  return ++login_attempt_;
}

void AuthManager::release_login_slot(std::uint64_t attempt) {
  // Declared before the lock so that it is destroyed after it: the sender's destructor then runs
  // with the mutex already released.
  std::optional<LoginCancel> dropped;
  std::lock_guard lock(login_mutex_);
  // A late release must not free a newer claim. If attempt 4 holds the slot when attempt 3 gets
  // here, 4 is not 3 and the sender stays.
  if (login_attempt_ == attempt) dropped.swap(login_cancel_);
}

// Returns once the "authorizing" status is set; the sign-in itself goes on in a spawned task. If
// another one holds the slot, the current status comes back and nothing changes.
asio::awaitable<AuthStatus> AuthManager::begin_login() {
  auto [sender, receiver] = runtime::oneshot<std::monostate>();
  const auto attempt = claim_login_slot(std::move(sender));
  if (!attempt) co_return status_now();
  // Taken before the status changes, because login_task puts it back after a cancel and builds the
  // error status from it.
  AuthStatus previous = status_now();
  AuthStatus next = previous;
  next.phase = AuthPhase::Authorizing;
  next.message = std::string(AUTHORIZING_MESSAGE);
  next.action.reset();
  AuthStatus shown = co_await set_status(std::move(next));
  // The lambda captures nothing and takes what it needs as parameters, which are kept in the
  // coroutine frame. Captures would belong to the closure, which is gone before the task ends.
  // `self` keeps the manager alive for the whole sign-in.
  auto task = [](std::shared_ptr<AuthManager> self, AuthStatus before, runtime::OneshotReceiver<std::monostate> cancel,
                 std::uint64_t id) -> asio::awaitable<void> {
    co_await self->login_task(std::move(before), std::move(cancel), id);
  };
  runtime::spawn(task(shared_from_this(), std::move(previous), std::move(receiver), *attempt));
  co_return shown;
}

asio::awaitable<void> AuthManager::login_task(AuthStatus previous, runtime::OneshotReceiver<std::monostate> cancel,
                                              std::uint64_t attempt) {
  auto outcome = co_await perform_login(std::move(cancel));
  // Freed before the final status goes out, so that a user who answers the error with "Try again"
  // does not find the slot still taken by this attempt.
  release_login_slot(attempt);
  // On success persist_exchange has already set the status, so nothing is left to publish.
  if (outcome) co_return;
  // A cancel is told from a failure by its text alone, so the places in perform_login that report
  // one have to use this same constant.
  if (outcome.error() == LOGIN_CANCELLED) {
    co_await set_status(std::move(previous));
    co_return;
  }
  if (app_) (void)app_->emit(LOGIN_ERROR_EVENT, nlohmann::json(outcome.error()));
  // Starts from the earlier status, so fields not set below, such as the user or the teams,
  // survive a failed attempt.
  AuthStatus failed = std::move(previous);
  failed.phase = AuthPhase::Error;
  failed.message = std::move(outcome.error());
  failed.action = AuthAction{"Try again", std::nullopt};
  co_await set_status(std::move(failed));
}

asio::awaitable<std::expected<void, std::string>> AuthManager::perform_login(
    runtime::OneshotReceiver<std::monostate> cancel) {
  using Failure = std::unexpected<std::string>;
  const auto executor = co_await asio::this_coro::executor;
  // The listener comes first because its port is part of the redirect address that the service is
  // told about.
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // Port 0 lets the system pick a free one, read back below from local_endpoint. Binding to the
  // loopback address keeps other machines from connecting.
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(1, ec);
  if (ec) co_return Failure("The desktop authorization callback could not start.");
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) co_return Failure(ec.message());

  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", bound.port());
  const std::string state = random_url_token();
  // Stays in this process until the exchange; the registration carries just its hash. The state,
  // in contrast, is sent now and has to come back unchanged in the callback.
  const std::string verifier = random_url_token();
  const std::string challenge = code_challenge(verifier);

  nlohmann::ordered_json body;
  body["clientId"] = "tavrin";
  body["appKind"] = "tavrin";
  body["deviceId"] = device_id_;
  body["deviceName"] = device_name();
  body["platform"] = "linux";
  body["appVersion"] = login_.app_version;
  body["redirectUri"] = redirect_uri;
  body["state"] = state;
  body["codeChallenge"] = challenge;
  auto reply = co_await client_.send(
      net::HttpRequest::post(service_url("/api/desktop-auth/requests")).json_body(compact(body)));
  if (!reply) co_return Failure("The authorization server could not be reached.");
  if (!reply->is_success())
    co_return Failure(protocol_message(*reply, "The desktop authorization request could not be created."));
  auto request = read_reply<RequestResponse>(*reply, DECODE_FAILURE);
  if (!request) co_return Failure(std::move(request.error()));

  if (auto checked = check_authorize_url(request->authorize_url, login_.allow_loopback_page); !checked)
    co_return Failure(std::move(checked.error()));
  std::expected<void, std::string> opened =
      login_.open_url ? login_.open_url(request->authorize_url) : open_in_default_browser(request->authorize_url);
  if (!opened) co_return Failure(std::move(opened.error()));

  auto accept = [&]() -> asio::awaitable<std::expected<tcp::socket, std::string>> {
    boost::system::error_code aec;
    // redirect_error turns a failed accept into `aec`; without it the failure would leave the
    // coroutine as an exception instead of a message for the user.
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, aec));
    if (aec) co_return std::unexpected(aec.message());
    co_return std::move(socket);
  };
  // The index of the result follows the order of the arguments: 0 is a connection, 1 the time
  // limit, 2 a cancel. Reordering them means changing the checks below too.
  auto waited = co_await runtime::race(accept(), runtime::sleep(login_.wait_limit), cancel.recv());
  if (waited.index() == 1) co_return Failure("Desktop authorization timed out. Start sign in again.");
  if (waited.index() == 2) co_return Failure(std::string(LOGIN_CANCELLED));
  auto accepted = std::get<0>(std::move(waited));
  if (!accepted) co_return Failure(std::move(accepted.error()));
  tcp::socket connection = std::move(*accepted);
  // One connection: nothing else reaches this sign-in.
  acceptor.close(ec);

  // A browser that connects and sends nothing ends the read at its limit; a cancel is still heard.
  auto read = co_await runtime::race(read_callback(connection, state, login_.read_limit), cancel.recv());
  if (read.index() == 1) {
    co_await write_callback_page(connection, false, LOGIN_CANCELLED);
    co_return Failure(std::string(LOGIN_CANCELLED));
  }
  auto code = std::get<0>(std::move(read));
  if (!code) {
    co_await write_callback_page(connection, false, code.error());
    co_return Failure(std::move(code.error()));
  }
  // The browser is kept waiting during the exchange, so the page it gets can tell how the sign-in
  // really ended.
  auto exchanged = co_await exchange_code(std::move(*code), verifier);
  if (!exchanged) {
    co_await write_callback_page(connection, false, exchanged.error());
    co_return Failure(std::move(exchanged.error()));
  }
  (void)co_await persist_exchange(std::move(*exchanged));
  // Written after tokens and status are in place, so a user who returns to the application finds
  // it signed in. A workspace that could not be loaded still gets this page: the tokens are valid
  // and the problem is shown in the status.
  co_await write_callback_page(connection, true, SUCCESS_WORDING);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<ExchangeResponse, std::string>> AuthManager::exchange_code(std::string code,
                                                                                        std::string verifier) {
  nlohmann::ordered_json body;
  body["code"] = std::move(code);
  body["codeVerifier"] = std::move(verifier);
  auto reply = co_await client_.send(
      net::HttpRequest::post(service_url("/api/desktop-auth/exchange")).json_body(compact(body)));
  if (!reply) co_return std::unexpected(std::string("The authorization exchange could not reach the server."));
  if (!reply->is_success())
    co_return std::unexpected(protocol_message(*reply, "The desktop authorization exchange failed."));
  co_return read_reply<ExchangeResponse>(*reply, DECODE_FAILURE);
}

asio::awaitable<AuthStatus> AuthManager::persist_exchange(ExchangeResponse reply) {
  std::optional<AuthTokens> exchanged =
      AuthTokens{reply.access_token, reply.refresh_token, expiry_after(now_ms_(), reply.expires_in)};
  // Stored before the workspace is asked for, so a failure there leaves a session that can be
  // retried without the browser.
  co_await replace_tokens(std::move(exchanged));
  // The exchange reply is the only source of organization ids: the first one is the workspace.
  const std::optional<AuthOrganization> first =
      reply.organizations.empty() ? std::nullopt : std::optional<AuthOrganization>(reply.organizations.front());
  // Kept out of a conditional expression: g++ 12 mishandles co_await temporaries there.
  std::expected<ContextOrganization, std::string> context =
      std::unexpected(std::string("This account belongs to no organization in the Tavrin team list."));
  // With no organization in the reply no request is made, and the message set above stands as the
  // error.
  if (first) {
    auto fetched = co_await fetch_workspace_context(reply.access_token, first->id);
    context = std::move(fetched);
  }

  AuthStatus status;
  status.user = std::move(reply.user);
  if (context) {
    std::optional<std::string> stored;
    // A missing value and one that is not a string both count as no stored choice.
    if (auto value = store_->get("selectedTeamId"); value && value->is_string()) stored = value->get<std::string>();
    const std::optional<std::string> team = preferred_team_id(context->teams, stored);
    // Written back even when it is empty, so a stored team that no longer applies does not return
    // at the next start.
    co_await persist_selected_team_id_off_runtime(team);
    status.phase = AuthPhase::SignedIn;
    status.organization = AuthOrganization{context->id, context->name, context->slug};
    status.teams = std::move(context->teams);
    status.selected_team_id = team;
    // An organization without a usable team is treated as an error with a retry, although the
    // sign-in itself succeeded.
    if (!status.has_workspace_context()) status = workspace_context_error(std::move(status), std::string(NO_TEAMS));
    AuthStatus set = co_await set_status(std::move(status));
    co_return set;
  }
  co_await persist_selected_team_id_off_runtime(std::nullopt);
  // The exchange reply still names the organization, so the user can see which one failed to load.
  status.organization = first;
  status = workspace_context_error(std::move(status), std::move(context.error()));
  AuthStatus set = co_await set_status(std::move(status));
  co_return set;
}

asio::awaitable<std::expected<ContextOrganization, std::string>> AuthManager::fetch_workspace_context(
    std::string access_token, std::string organization_id) {
  auto request = net::HttpRequest::get(service_url("/api/desktop/tavrin/context"));
  request.sensitive_header("Authorization", "Bearer " + access_token);
  request.sensitive_header("x-corvane-access-token", access_token);
  auto reply = co_await client_.send(std::move(request));
  if (!reply) co_return std::unexpected(std::string("The Tavrin team list could not be reached."));
  if (!reply->is_success())
    co_return std::unexpected(protocol_message(*reply, "The Tavrin team list could not be loaded."));
  auto context = read_reply<ContextResponse>(*reply, DECODE_FAILURE);
  // The decoder's own message is replaced here by one that says which list was unreadable.
  if (!context) co_return std::unexpected(std::string("The Tavrin team list response was invalid."));
  // The reply may list several organizations in any order, so the match is by id. The one found is
  // moved out, as `context` ends with this call.
  for (auto& organization : context->organizations)
    if (organization.id == organization_id) co_return std::move(organization);
  co_return std::unexpected(std::string("Your organization is not in the Tavrin team list."));
}

// The id has to be among the teams of the current status. An unknown one returns an error before
// the store or the status is touched.
asio::awaitable<std::expected<AuthStatus, std::string>> AuthManager::select_team(std::string team_id) {
  AuthStatus current = status_now();
  bool listed = false;
  for (const auto& team : current.teams) listed = listed || team.id == team_id;
  if (!listed) co_return std::unexpected(std::string("This team is not available for this organization."));
  current.selected_team_id = team_id;
  co_await persist_selected_team_id_off_runtime(team_id);
  AuthStatus set = co_await set_status(std::move(current));
  co_return set;
}

asio::awaitable<AuthStatus> AuthManager::sign_out() {
  // Comes before the tokens are dropped, because the revocation is authorized with the access
  // token. Without tokens there is nothing to revoke and no request is sent.
  if (const auto pair = tokens()) {
    nlohmann::ordered_json body;
    body["deviceId"] = device_id_;
    auto request = net::HttpRequest::post(service_url("/api/desktop-auth/revoke")).json_body(compact(body));
    request.sensitive_header("Authorization", "Bearer " + pair->access_token);
    // Revoking is a courtesy to the service; the local sign-out happens whatever it answers.
    (void)co_await client_.send(std::move(request));
  }
  co_await replace_tokens(std::nullopt);
  AuthStatus set = co_await set_status(AuthStatus::signed_out());
  co_return set;
}

asio::awaitable<AuthStatus> AuthManager::cancel_login() {
  // The waiting sign-in hears this, ends with LOGIN_CANCELLED and has login_task put the earlier
  // status back. That runs apart from the update below, so the two may arrive in either order.
  // With no sign-in running, just the status is set.
  if (auto sender = take_login_cancel()) (void)std::move(*sender).send(std::monostate{});
  AuthStatus set = co_await set_status(AuthStatus::signed_out());
  co_return set;
}

}  // namespace tavrin::auth

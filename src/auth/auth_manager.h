#pragma once

// The one sign-in session of the process: device id, token pair with its generation counter,
// session status, the session store file, the secret-store entry of the tokens, and the one HTTP
// client of every web-service call of sign-in and the authenticated service calls.
//
// Locks: the token lock (short, synchronous: copy, replace or empty the pair and move the
// generation), the status lock (held only to copy or replace the record), the publish lock (held
// across one status change: replace, save, emit, so that memory, file and the last event agree),
// the secret lock (held across one secret-store call, so that the store ends with the newest
// pair), the refresh lock (an asynchronous mutex held by a token refresh across its request, so
// one refresh runs at a time) and the sign-in cancel slot's lock. Only the publish lock is held
// with another (the status lock inside it), and only the refresh lock across a wait. Secret-store
// calls and store saves happen after the token lock is released, on the runtime's blocking pool
// when called on the runtime; their failures are ignored and never logged.
//
// Nothing here logs, and no token, refresh token or header value appears in an error text or an
// event: failures are reported with the service's message or the fixed texts below.

#include "auth/protocol_error.h"
#include "auth/secret_store.h"
#include "auth/service_records.h"
#include "auth/session_store.h"
#include "auth/status.h"
#include "auth/tokens.h"
#include "commands/app_handle.h"
#include "error/app_error.h"
#include "net/http_client.h"
#include "runtime/mutex.h"
#include "runtime/oneshot.h"

#include <chrono>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::auth {

// The build settings: the web service's base address (https, no trailing slash) and the
// application identifier (the secret-store service name and the store's folder).
std::string_view default_service_base_url() noexcept;
std::string_view application_id() noexcept;

inline constexpr std::string_view SECRET_ACCOUNT = "desktop-auth";
inline constexpr std::string_view STATUS_CHANGED_EVENT = "auth://status_changed";
inline constexpr std::chrono::milliseconds REQUEST_TIME_LIMIT{20000};
inline constexpr std::chrono::milliseconds LOGIN_WAIT_LIMIT{900000};
inline constexpr std::string_view LOGIN_CANCELLED = "Login cancelled.";
inline constexpr std::string_view LOGIN_ERROR_EVENT = "auth://login_error";

// The package version (a semantic version), a build setting.
std::string_view default_app_version() noexcept;

// 32 bytes from the operating system's random source, URL-safe base64 without padding (43
// characters).
std::string random_url_token();
// xdg-open with the address as its one argument, started without a shell and reaped on a
// thread of its own, so that the caller does not wait for the browser.
std::expected<void, std::string> open_in_default_browser(const std::string& url);
// RFC 7636 S256: base64url(SHA-256(verifier)) without padding.
std::string code_challenge(std::string_view verifier);

// The reply to the authorization request.
struct RequestResponse {
  std::string authorize_url;
};
constexpr auto json_record(std::type_identity<RequestResponse>) {
  return json::record<RequestResponse>("RequestResponse", json::field("authorizeUrl", &RequestResponse::authorize_url));
}

// The reply to the code exchange.
struct ExchangeResponse {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
  AuthUser user;
  std::vector<AuthOrganization> organizations;
};
constexpr auto json_record(std::type_identity<ExchangeResponse>) {
  return json::record<ExchangeResponse>(
      "ExchangeResponse", json::field("accessToken", &ExchangeResponse::access_token),
      json::field("refreshToken", &ExchangeResponse::refresh_token),
      json::field("expiresIn", &ExchangeResponse::expires_in), json::field("user", &ExchangeResponse::user),
      json::field("organizations", &ExchangeResponse::organizations, std::vector<AuthOrganization>{}));
}

// One organization of the workspace-context reply, with the teams the user may choose from.
struct ContextOrganization {
  std::string id;
  std::string name;
  std::optional<std::string> slug;
  std::vector<AuthTeam> teams;
};
constexpr auto json_record(std::type_identity<ContextOrganization>) {
  return json::record<ContextOrganization>(
      "ContextOrganization", json::field("id", &ContextOrganization::id), json::field("name", &ContextOrganization::name),
      json::field("slug", &ContextOrganization::slug, json::none), json::field("teams", &ContextOrganization::teams));
}
struct ContextResponse {
  std::vector<ContextOrganization> organizations;
};
constexpr auto json_record(std::type_identity<ContextResponse>) {
  return json::record<ContextResponse>("ContextResponse",
                                       json::field("organizations", &ContextResponse::organizations));
}

struct AuthManagerOptions {
  std::string base_url{default_service_base_url()};
  std::filesystem::path store_path = session_store_path(application_id());
  // Null: the desktop Secret Service entry (service = the application id, account "desktop-auth").
  std::shared_ptr<SecretStore> secrets;
  // Tests add their CA here; the time limit is fixed to 20 s unless a test sets another.
  std::vector<std::string> extra_root_certificates;
  std::chrono::milliseconds request_time_limit = REQUEST_TIME_LIMIT;
  std::function<std::uint64_t()> now_ms = auth::now_ms;

  // Browser sign-in. The opener shows an address in the default browser (null: "xdg-open",
  // started without a shell); the limits are those of the wait for the browser and of the read
  // of its request once it has connected.
  std::function<std::expected<void, std::string>(const std::string& url)> open_url;
  std::string app_version{default_app_version()};
  std::chrono::milliseconds login_wait_limit = LOGIN_WAIT_LIMIT;
  std::chrono::milliseconds callback_read_limit = std::chrono::seconds(60);
  // Test builds only: an authorization page on http://127.0.0.1 (the fake service) is opened too.
  bool allow_loopback_authorize_page = false;
};

// The access token, organization id and team id of the active workspace.
struct RequestContext {
  std::string access_token;
  std::string organization_id;
  std::string team_id;
};

// Sets "Authorization" ("Bearer {}"), "x-corvane-access-token", "x-active-organization-id" and
// "x-active-team-id"; both token headers are sensitive.
void add_context_headers(net::HttpRequest& request, const RequestContext& context);

// Why an authenticated call ended without a reply for its reader. The stage tells a caller that
// must tell them apart: Refresh is the renewal of an expiring token while the context is taken,
// ForcedRefresh the renewal after a 401 (that one may heal later; a missing team may not).
struct CallFailure {
  enum class Stage : std::uint8_t { Refresh, Context, ForcedRefresh, Send };
  Stage stage;
  error::AppError error;
};

// The texts of one kind of authenticated call.
struct CallTexts {
  std::string signed_out_message;  // no tokens stored
  // The request could not be sent or got no reply; "{}" stands for the client's description.
  std::string send_failure;
};

using RefreshResult = std::expected<void, ProtocolError>;

// The slow, side-effect-free part of construction: the stored secret (an answer from the Secret
// Service) and the HTTP client (the system's root certificates). It needs no application handle,
// so start-up can have it done on another thread while the window system starts.
struct AuthManagerPrelude {
  std::optional<std::string> secret;
  std::expected<net::HttpClient, net::HttpError> client;
};

class AuthManager : public std::enable_shared_from_this<AuthManager> {
 public:
  // Opens the store, reads or makes the device id, reads the tokens and the stored status and
  // builds the HTTP client. Fails with the store's or the client's error text.
  static std::expected<std::shared_ptr<AuthManager>, std::string> create(commands::SharedAppHandle app,
                                                                         AuthManagerOptions options = {});
  // The same with the secret and the client read and built beforehand by prepare(options); the
  // failures are the same and come in the same order.
  static std::expected<std::shared_ptr<AuthManager>, std::string> create(commands::SharedAppHandle app,
                                                                         AuthManagerOptions options,
                                                                         AuthManagerPrelude prelude);
  // Any thread.
  static AuthManagerPrelude prepare(const AuthManagerOptions& options);

  boost::asio::awaitable<AuthStatus> status() const;
  AuthStatus status_now() const;
  // Replaces the status, saves its stored form and emits "auth://status_changed" with its
  // interface form; returns it.
  boost::asio::awaitable<AuthStatus> set_status(AuthStatus status);

  void set_tokens(AuthTokens tokens);
  void clear_tokens();
  // Stores the pair only when the generation still is `expected`.
  bool set_tokens_if_generation(std::uint64_t expected, AuthTokens tokens);
  // Tokens stored and their expiry at most one minute away.
  bool token_needs_refresh() const;
  std::optional<AuthTokens> tokens() const;
  std::uint64_t token_generation() const noexcept { return generation_.load(); }

  void persist_selected_team_id(const std::optional<std::string>& team_id);

  // Renews the pair; at most one refresh request is in flight, and a pair that changed meanwhile
  // (sign-in, sign-out, another refresh) is never overwritten. Never touches the status.
  boost::asio::awaitable<RefreshResult> refresh_tokens();
  // Refreshes queued behind the one that holds the refresh lock (for tests and diagnostics).
  int refresh_waiters() const noexcept { return refresh_waiters_.load(); }
  // The session change a service error code asks for; the status in force afterwards.
  boost::asio::awaitable<AuthStatus> apply_protocol_error(ProtocolError error);

  boost::asio::awaitable<std::expected<RequestContext, CallFailure>> desktop_request_context(
      std::string signed_out_message);
  boost::asio::awaitable<std::expected<void, error::AppError>> force_refresh_for_desktop_api();

  // An authenticated call: a request context, the request `make` builds with it (the context
  // headers added), and after a 401 one forced refresh and one more attempt with a new context.
  // Yields the last reply, successful or not, for the caller's reader.
  boost::asio::awaitable<std::expected<net::HttpResponse, CallFailure>> send_authenticated(
      CallTexts texts, std::function<net::HttpRequest(const RequestContext&)> make);

  const std::string& device_id() const noexcept { return device_id_; }
  const net::HttpClient& client() const noexcept { return client_; }
  const std::string& base_url() const noexcept { return base_url_; }
  // The base address followed by `path` ("/api/desktop-auth/refresh").
  std::string service_url(std::string_view path) const;
  SessionStore& store() noexcept { return *store_; }
  commands::AppHandle& app() noexcept { return *app_; }
  std::uint64_t now_ms() const { return now_ms_(); }

  // Browser sign-in: sets "authorizing" and starts the login task, or, while one runs, returns
  // the status unchanged. Call on the runtime.
  boost::asio::awaitable<AuthStatus> begin_login();
  // The sign-in itself; the error text, "Login cancelled." for a cancel.
  boost::asio::awaitable<std::expected<void, std::string>> perform_login(
      runtime::OneshotReceiver<std::monostate> cancel);
  boost::asio::awaitable<std::expected<ExchangeResponse, std::string>> exchange_code(std::string code,
                                                                                     std::string verifier);
  boost::asio::awaitable<AuthStatus> persist_exchange(ExchangeResponse reply);
  // The organization `organization_id` with its teams; no refresh, no retry.
  boost::asio::awaitable<std::expected<ContextOrganization, std::string>> fetch_workspace_context(
      std::string access_token, std::string organization_id);

  // The text-to-speech events of the active workspace ("tts_events").
  boost::asio::awaitable<std::expected<std::vector<TtsEventOption>, error::AppError>> list_tts_events();
  // A checked media ticket for one event and (normalised) language.
  boost::asio::awaitable<std::expected<TtsStreamTicket, TtsTicketFailure>> mint_tts_ticket(std::string event_id,
                                                                                          std::string language);

  // Dashboard input: whether it is offered, the approved relay servers, a signaling admission.
  boost::asio::awaitable<std::expected<bool, error::AppError>> remote_input_rollout_enabled();
  boost::asio::awaitable<std::expected<audio::webrtc::IceServerBundle, error::AppError>> remote_input_ice_config();
  boost::asio::awaitable<std::expected<RemoteInputSignalingAdmission, error::AppError>> remote_input_signaling_ticket(
      std::string room_id);

  // The sign-in commands.
  boost::asio::awaitable<std::expected<AuthStatus, std::string>> select_team(std::string team_id);
  boost::asio::awaitable<AuthStatus> sign_out();
  boost::asio::awaitable<AuthStatus> cancel_login();

  // The cancel slot of a running browser sign-in.
  using LoginCancel = runtime::OneshotSender<std::monostate>;
  // Fills the slot for a new attempt and returns its id; none while another attempt holds it.
  std::optional<std::uint64_t> claim_login_slot(LoginCancel sender);
  // Empties the slot only when it still belongs to `attempt`: a sign-in that was cancelled late
  // and ends after a new one began leaves the new one's slot alone.
  void release_login_slot(std::uint64_t attempt);
  // False (the slot is left as it was) when a sign-in already holds it.
  bool put_login_cancel(LoginCancel sender);
  std::optional<LoginCancel> take_login_cancel();
  bool login_running() const;

 private:
  struct LoginSettings {
    std::function<std::expected<void, std::string>(const std::string&)> open_url;
    std::string app_version;
    std::chrono::milliseconds wait_limit;
    std::chrono::milliseconds read_limit;
    bool allow_loopback_page;
  };

  AuthManager(commands::SharedAppHandle app, std::string device_id, net::HttpClient client,
              std::shared_ptr<SessionStore> store, std::shared_ptr<SecretStore> secrets, std::optional<AuthTokens> tokens,
              AuthStatus status, std::string base_url, std::function<std::uint64_t()> now, LoginSettings login);

  // The status an error code asks for, and whether the tokens go with it; none: no change.
  std::optional<AuthStatus> status_for_error(const ProtocolError& error, bool& clears_tokens);

  // Replaces, saves and emits the status as one step, under publish_mutex_.
  void publish_status(const AuthStatus& status);
  // Runs `work` on the runtime's blocking pool when called on the runtime, inline elsewhere:
  // secret-store calls can wait on an unlock prompt and saves on the disk, and the runtime also
  // carries network audio.
  static boost::asio::awaitable<void> off_runtime(std::function<void()> work);
  // The pair changed under the token lock; the generation it now has.
  std::uint64_t swap_tokens(std::optional<AuthTokens> tokens);
  std::optional<std::uint64_t> swap_tokens_if_generation(std::uint64_t expected, AuthTokens tokens);
  // Writes the secret of generation `generation` (none: deletes the entry) unless a later one
  // has been stored: the store ends with the newest pair whatever order the writers come in.
  void store_secret(std::uint64_t generation, const std::optional<std::string>& secret);
  boost::asio::awaitable<void> store_secret_off_runtime(std::uint64_t generation, std::optional<std::string> secret);
  boost::asio::awaitable<void> replace_tokens(std::optional<AuthTokens> tokens);
  boost::asio::awaitable<void> persist_selected_team_id_off_runtime(std::optional<std::string> team_id);
  boost::asio::awaitable<void> login_task(AuthStatus previous, runtime::OneshotReceiver<std::monostate> cancel,
                                          std::uint64_t attempt);

  const commands::SharedAppHandle app_;
  const std::string device_id_;
  const net::HttpClient client_;
  const std::shared_ptr<SessionStore> store_;
  const std::shared_ptr<SecretStore> secrets_;
  const std::string base_url_;
  const std::function<std::uint64_t()> now_ms_;

  mutable std::mutex token_mutex_;
  std::optional<AuthTokens> tokens_;     // guarded by token_mutex_
  std::atomic<std::uint64_t> generation_{0};  // changed only under token_mutex_

  runtime::Mutex<std::monostate> refresh_lock_;
  std::atomic<int> refresh_waiters_{0};

  mutable std::shared_mutex status_mutex_;
  AuthStatus status_;  // guarded by status_mutex_
  std::mutex publish_mutex_;  // held across one status change: replace, save, emit

  std::mutex secret_mutex_;              // held across one secret-store call
  std::uint64_t stored_generation_ = 0;  // the generation of the stored secret; guarded by secret_mutex_

  mutable std::mutex login_mutex_;
  std::optional<LoginCancel> login_cancel_;  // guarded by login_mutex_
  std::uint64_t login_attempt_ = 0;          // the slot's attempt; guarded by login_mutex_

  LoginSettings login_;
};

// The desktop shell's managed state: the one shared manager.
struct AuthState {
  std::shared_ptr<AuthManager> manager;
};

// The start-up message when the stored status has no usable workspace.
inline constexpr std::string_view WORKSPACE_MISSING_AT_START =
    "Connect to Tavrin and load your team list before starting audio.";

}  // namespace tavrin::auth

/*
 * Keeps a desktop session: the token pair, the published status, the device id and the pending
 * login's cancel sender. An authenticated request builds its context from tokens and status,
 * renewing the pair when it is close to expiry, and a refused reply can change both. A token
 * change first swaps the pair in memory and takes a generation number, then writes the secret
 * store under that number, so a slow older write cannot undo a newer one. Coroutines push blocking
 * store writes through off_runtime.
 */
#include "auth/auth_manager.h"

#include "auth/cuid2.h"
#include "runtime/runtime.h"

#include <nlohmann/json.hpp>

namespace tavrin::auth {

namespace asio = boost::asio;

std::string_view default_service_base_url() noexcept { return TAVRIN_SERVICE_BASE_URL; }
std::string_view application_id() noexcept { return TAVRIN_APPLICATION_ID; }
std::string_view default_app_version() noexcept { return TAVRIN_APP_VERSION; }

// The ids and token are written unchecked; desktop_request_context hands out a context only when
// all three exist.
void add_context_headers(net::HttpRequest& request, const RequestContext& context) {
  request.sensitive_header("Authorization", "Bearer " + context.access_token);
  request.sensitive_header("x-corvane-access-token", context.access_token);
  request.header("x-active-organization-id", context.organization_id);
  request.header("x-active-team-id", context.team_id);
}

namespace {

// Called by both prepare and create. Without a supplied store each call makes its own libsecret
// store, but with the same application id and account, so both address the same secret.
std::shared_ptr<SecretStore> secret_store(const AuthManagerOptions& options) {
  return options.secrets ? options.secrets
                         : make_libsecret_store(std::string(application_id()), std::string(SECRET_ACCOUNT));
}

}  // namespace

// Does not fail itself: a client that could not be built travels in the prelude, and create
// reports it.
AuthManagerPrelude AuthManager::prepare(const AuthManagerOptions& options) {
  net::HttpClientOptions http;
  http.total_timeout = options.request_time_limit;
  http.extra_root_certificates = options.extra_root_certificates;
  return AuthManagerPrelude{secret_store(options)->read(), net::HttpClient::build(std::move(http))};
}

std::expected<std::shared_ptr<AuthManager>, std::string> AuthManager::create(commands::SharedAppHandle app,
                                                                             AuthManagerOptions options) {
  // prepare has to read the options before they are moved into the other overload.
  AuthManagerPrelude prelude = prepare(options);
  return create(std::move(app), std::move(options), std::move(prelude));
}

std::expected<std::shared_ptr<AuthManager>, std::string> AuthManager::create(commands::SharedAppHandle app,
                                                                             AuthManagerOptions options,
                                                                             AuthManagerPrelude prelude) {
  auto store = SessionStore::open(options.store_path);
  if (!store) return std::unexpected(std::move(store.error()));

  std::string device_id;
  const auto stored_id = (*store)->get("deviceId");
  // A missing id, a value of another type or a string without the prefix is replaced by a new id.
  // That id is saved at once, and a failed save fails the creation, since the next start would
  // otherwise make yet another id.
  if (stored_id && stored_id->is_string() && stored_id->get_ref<const std::string&>().starts_with(DEVICE_ID_PREFIX)) {
    device_id = stored_id->get<std::string>();
  } else {
    device_id = make_device_id();
    (*store)->set("deviceId", device_id);
    if (auto saved = (*store)->save(); !saved) return std::unexpected(std::move(saved.error()));
  }

  auto secrets = secret_store(options);
  std::optional<AuthTokens> tokens;
  if (prelude.secret) tokens = read_stored_tokens(*prelude.secret);

  std::optional<AuthStatus> stored_status;
  if (auto value = (*store)->get("status")) {
    if (auto read = read_status(*value)) stored_status = std::move(*read);
  }

  // Without tokens this default status stands, whatever the file says. With tokens and a stored
  // workspace the session starts signed in, and the error, message and action left from the
  // previous run are dropped.
  AuthStatus initial;
  if (tokens && stored_status && stored_status->has_workspace_context()) {
    initial = std::move(*stored_status);
    initial.phase = AuthPhase::SignedIn;
    initial.error_code.reset();
    initial.message.reset();
    initial.action.reset();
  } else if (tokens) {
    // Without a readable stored status there is no workspace either: the same start-up error.
    initial = workspace_context_error(stored_status ? std::move(*stored_status) : AuthStatus::signed_out(),
                                      std::string(WORKSPACE_MISSING_AT_START));
  }

  // Looked at only now, so a client failure is reported after the store has been opened and a new
  // device id saved.
  auto& client = prelude.client;
  if (!client) return std::unexpected(client.error().display());

  // The object must belong to a shared_ptr, because the jobs handed to off_runtime keep it alive
  // through shared_from_this.
  return std::shared_ptr<AuthManager>(new AuthManager(std::move(app), std::move(device_id), std::move(*client),
                                                      std::move(*store), std::move(secrets), std::move(tokens),
                                                      std::move(initial), std::move(options.base_url),
                                                      std::move(options.now_ms),
                                                      LoginSettings{std::move(options.open_url),
                                                                    std::move(options.app_version),
                                                                    options.login_wait_limit,
                                                                    options.callback_read_limit,
                                                                    options.allow_loopback_authorize_page}));
}

AuthManager::AuthManager(commands::SharedAppHandle app, std::string device_id, net::HttpClient client,
                         std::shared_ptr<SessionStore> store, std::shared_ptr<SecretStore> secrets,
                         std::optional<AuthTokens> tokens, AuthStatus status, std::string base_url,
                         std::function<std::uint64_t()> now, LoginSettings login)
    : app_(std::move(app)),
      device_id_(std::move(device_id)),
      client_(std::move(client)),
      store_(std::move(store)),
      secrets_(std::move(secrets)),
      base_url_(std::move(base_url)),
      now_ms_(std::move(now)),
      tokens_(std::move(tokens)),
      status_(std::move(status)),
      login_(std::move(login)) {}

// Nothing is put between the two parts, so the path brings its own leading slash.
std::string AuthManager::service_url(std::string_view path) const { return base_url_ + std::string(path); }

// Returns a copy taken under the lock, so a caller can work on it while another status is being
// published.
AuthStatus AuthManager::status_now() const {
  std::shared_lock lock(status_mutex_);
  return status_;
}

asio::awaitable<AuthStatus> AuthManager::status() const { co_return status_now(); }

void AuthManager::publish_status(const AuthStatus& status) {
  // One step: two changes at once leave memory, file and the last event agreeing.
  std::lock_guard order(publish_mutex_);
  {
    // status_mutex_ covers only the assignment, so readers do not wait for the file;
    // publish_mutex_ stays held through the save and the event.
    std::unique_lock lock(status_mutex_);
    status_ = status;
  }
  store_->set("status", to_stored_json(status));
  (void)store_->save();
  // The event goes out even if the save failed, and is skipped when there is no app handle.
  if (app_) (void)app_->emit_text(STATUS_CHANGED_EVENT, to_interface_json(status));
}

// Runs blocking work on the runtime's pool and resumes the caller afterwards. Without a current
// runtime the work runs right here and blocks the calling thread.
asio::awaitable<void> AuthManager::off_runtime(std::function<void()> work) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) {
    work();
    co_return;
  }
  // Shared with the job: the job runs at most once, and here only when the pool never took it.
  auto job = std::make_shared<std::function<void()>>(std::move(work));
  // Set before the job starts, so a job that began and then threw still counts as run and is not
  // repeated below.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // Named, not a temporary in the co_await: g++ 12 frees such temporaries twice.
  auto blocking = [job, ran] {
    ran->store(true);
    (*job)();
  };
  (void)co_await rt->spawn_blocking(std::move(blocking));
  if (!ran->load()) (*job)();
}

// The job gets its own copy of the status. The caller receives the status it passed in, even if
// another change has been published since.
asio::awaitable<AuthStatus> AuthManager::set_status(AuthStatus status) {
  std::function<void()> publish = [self = shared_from_this(), status] { self->publish_status(status); };
  co_await off_runtime(std::move(publish));
  co_return status;
}

// The pair and its number change under one lock, so a number stands for one state of the pair.
// fetch_add returns the old value: from 4 to 5 it gives 4, and the caller gets 5.
std::uint64_t AuthManager::swap_tokens(std::optional<AuthTokens> tokens) {
  std::lock_guard lock(token_mutex_);
  tokens_ = std::move(tokens);
  return generation_.fetch_add(1) + 1;
}

// Comparison and swap share the lock; otherwise a sign-out could slip in between and be
// overwritten by the renewed pair.
std::optional<std::uint64_t> AuthManager::swap_tokens_if_generation(std::uint64_t expected, AuthTokens tokens) {
  std::lock_guard lock(token_mutex_);
  if (generation_.load() != expected) return std::nullopt;
  tokens_ = std::move(tokens);
  return generation_.fetch_add(1) + 1;
}

// Writes may arrive out of order. If a sign-out with number 6 is stored before a renewal with
// number 5, the renewal returns early and the removed secret stays removed.
void AuthManager::store_secret(std::uint64_t generation, const std::optional<std::string>& secret) {
  std::lock_guard lock(secret_mutex_);
  // A later change of the pair is in the store already: this older one must not undo it.
  if (generation <= stored_generation_) return;
  stored_generation_ = generation;
  if (secret) {
    (void)secrets_->write(*secret);
  } else {
    (void)secrets_->remove();
  }
}

asio::awaitable<void> AuthManager::store_secret_off_runtime(std::uint64_t generation,
                                                            std::optional<std::string> secret) {
  std::function<void()> store = [self = shared_from_this(), generation, secret = std::move(secret)] {
    self->store_secret(generation, secret);
  };
  co_await off_runtime(std::move(store));
}

void AuthManager::set_tokens(AuthTokens tokens) {
  // The text is made first, because the next line moves the tokens away.
  std::string secret = stored_token_text(tokens);
  store_secret(swap_tokens(std::move(tokens)), std::move(secret));
}

// Takes a generation like any other change, so a refresh still in flight finds its number outdated
// and drops its result.
void AuthManager::clear_tokens() { store_secret(swap_tokens(std::nullopt), std::nullopt); }

// On false neither memory nor the secret store has been touched.
bool AuthManager::set_tokens_if_generation(std::uint64_t expected, AuthTokens tokens) {
  std::string secret = stored_token_text(tokens);
  const auto generation = swap_tokens_if_generation(expected, std::move(tokens));
  if (!generation) return false;
  store_secret(*generation, std::move(secret));
  return true;
}

// The new pair is visible in memory before the wait for the secret store begins, so other calls
// stop using the old one at once. An empty argument clears both places.
asio::awaitable<void> AuthManager::replace_tokens(std::optional<AuthTokens> tokens) {
  std::optional<std::string> secret;
  if (tokens) secret = stored_token_text(*tokens);
  const std::uint64_t generation = swap_tokens(std::move(tokens));
  co_await store_secret_off_runtime(generation, std::move(secret));
}

bool AuthManager::token_needs_refresh() const {
  std::lock_guard lock(token_mutex_);
  if (!tokens_) return false;
  const std::uint64_t now = now_ms_();
  // Tokens count as due 60000 ms early: at now = 1000000 a pair expiring at 1060000 is renewed,
  // one expiring at 1060001 is not. The clamp keeps the sum from wrapping to a small value, which
  // would make expired tokens look fresh.
  const std::uint64_t horizon = now > UINT64_MAX - 60000 ? UINT64_MAX : now + 60000;
  return tokens_->expires_at <= horizon;
}

std::optional<AuthTokens> AuthManager::tokens() const {
  std::lock_guard lock(token_mutex_);
  return tokens_;
}

// No team removes the key instead of storing an empty value.
void AuthManager::persist_selected_team_id(const std::optional<std::string>& team_id) {
  if (team_id) {
    store_->set("selectedTeamId", *team_id);
  } else {
    store_->remove("selectedTeamId");
  }
  (void)store_->save();
}

asio::awaitable<void> AuthManager::persist_selected_team_id_off_runtime(std::optional<std::string> team_id) {
  std::function<void()> persist = [self = shared_from_this(), team_id = std::move(team_id)] {
    self->persist_selected_team_id(team_id);
  };
  co_await off_runtime(std::move(persist));
}

// Renews the pair with one request at a time. Success means that the pair was renewed or that
// someone else changed it meanwhile, possibly by signing out, so callers must read the tokens
// again afterwards.
asio::awaitable<RefreshResult> AuthManager::refresh_tokens() {
  // Read before queueing for the lock; the same number later decides whether to send at all and
  // whether the reply may be stored.
  const std::uint64_t seen = generation_.load();
  {
    std::lock_guard lock(token_mutex_);
    if (!tokens_) co_return std::unexpected(ProtocolError{});
  }
  refresh_waiters_.fetch_add(1);
  auto guard = co_await refresh_lock_.lock();
  refresh_waiters_.fetch_sub(1);
  if (!guard) co_return std::unexpected(ProtocolError{});
  // Someone else changed the pair while this call waited: that change stands.
  if (generation_.load() != seen) co_return RefreshResult{};
  std::string refresh_token;
  {
    std::lock_guard lock(token_mutex_);
    if (!tokens_) co_return std::unexpected(ProtocolError{});
    // Copied out so that token_mutex_ is not held across the request; only refresh_lock_ is.
    refresh_token = tokens_->refresh_token;
  }
  nlohmann::json body = nlohmann::json::object();
  body["refreshToken"] = refresh_token;
  // With the replace handler an invalid UTF-8 byte in the token becomes a replacement character;
  // the default handler would throw.
  auto request = net::HttpRequest::post(service_url("/api/desktop-auth/refresh"))
                     .json_body(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto reply = co_await client_.send(std::move(request));
  if (!reply) co_return std::unexpected(ProtocolError{});
  if (!reply->is_success()) co_return std::unexpected(read_protocol_error(*reply));
  auto parsed = read_refresh_response(reply->body());
  if (!parsed) co_return std::unexpected(ProtocolError{});
  // A pair stored meanwhile (a sign-out above all) wins over this late reply.
  AuthTokens renewed = refreshed_auth_tokens(*parsed, std::move(refresh_token), now_ms_());
  std::string secret = stored_token_text(renewed);
  // If the number has moved on, the renewed pair is dropped and the call still succeeds, leaving
  // the newer state in place.
  if (const auto generation = swap_tokens_if_generation(seen, std::move(renewed)))
    co_await store_secret_off_runtime(*generation, std::move(secret));
  co_return RefreshResult{};
}

// Only decides: it returns the status to publish and says through clears_tokens whether the pair
// must go. apply_protocol_error carries both out.
std::optional<AuthStatus> AuthManager::status_for_error(const ProtocolError& error, bool& clears_tokens) {
  clears_tokens = false;
  // A retryable error, or one without a code, leaves the session as it is.
  if (error.retryable || !error.code) return std::nullopt;
  const std::string& code = *error.code;
  if (code == "CLIENT_UPDATE_REQUIRED") {
    // Starts from the current status and leaves clears_tokens false, so an outdated client keeps
    // its session and workspace.
    AuthStatus next = status_now();
    next.phase = AuthPhase::UpdateRequired;
    next.error_code = "CLIENT_UPDATE_REQUIRED";
    next.message = error.message ? *error.message : std::string("Update Tavrin to continue.");
    next.action = AuthAction{"Check for updates", std::nullopt};
    return next;
  }
  // Both codes are published as REAUTH_REQUIRED; only a revoked session keeps a code of its own.
  const bool expired = code == "REAUTH_REQUIRED" || code == "UNAUTHORIZED";
  const bool revoked = code == "SESSION_REVOKED";
  if (!expired && !revoked) return std::nullopt;
  clears_tokens = true;
  AuthStatus next = AuthStatus::signed_out();
  next.error_code = expired ? "REAUTH_REQUIRED" : "SESSION_REVOKED";
  if (error.message) {
    next.message = *error.message;
  } else {
    next.message = expired ? "This desktop session expired. Authorize this device again."
                           : "This desktop session was revoked. Authorize this device again.";
  }
  next.action = AuthAction{"Authorize this device", std::nullopt};
  return next;
}

asio::awaitable<AuthStatus> AuthManager::apply_protocol_error(ProtocolError error) {
  bool clears_tokens = false;
  std::optional<AuthStatus> next = status_for_error(error, clears_tokens);
  if (!next) co_return status_now();
  // The tokens go before the status is published, so a listener reacting to the signed-out event
  // no longer finds the old pair.
  if (clears_tokens) co_await replace_tokens(std::nullopt);
  AuthStatus set = co_await set_status(std::move(*next));
  co_return set;
}

// Gathers what a request needs, renewing the tokens first if they are due. The checks run in the
// order organization, team, token, so the caller's signed-out message appears only when both
// selections exist.
asio::awaitable<std::expected<RequestContext, CallFailure>> AuthManager::desktop_request_context(
    std::string signed_out_message) {
  if (token_needs_refresh()) {
    auto refreshed = co_await refresh_tokens();
    if (!refreshed) {
      // An expired or revoked session shows as signed out, so the page offers to sign in again.
      ProtocolError refused = refreshed.error();
      (void)co_await apply_protocol_error(std::move(refused));
      std::string text = refreshed.error().message ? *refreshed.error().message
                                                   : std::string("Could not refresh the Tavrin session.");
      co_return std::unexpected(CallFailure{CallFailure::Stage::Refresh, error::AppError::stream(std::move(text))});
    }
  }
  // Read after the refresh, which may have taken a while and let the status change.
  const AuthStatus current = status_now();
  if (!current.organization)
    co_return std::unexpected(
        CallFailure{CallFailure::Stage::Context, error::AppError::stream("No organization is selected.")});
  if (!current.selected_team_id)
    co_return std::unexpected(CallFailure{CallFailure::Stage::Context, error::AppError::stream("No team is selected.")});
  std::optional<std::string> access;
  {
    std::lock_guard lock(token_mutex_);
    // Checked even after a successful refresh, because a sign-out may have removed the pair in the
    // meantime.
    if (tokens_) access = tokens_->access_token;
  }
  if (!access)
    co_return std::unexpected(
        CallFailure{CallFailure::Stage::Context, error::AppError::stream(std::move(signed_out_message))});
  co_return RequestContext{std::move(*access), current.organization->id, *current.selected_team_id};
}

// Refreshes without looking at the expiry time, for a token the server refused although it seemed
// current.
asio::awaitable<std::expected<void, error::AppError>> AuthManager::force_refresh_for_desktop_api() {
  auto refreshed = co_await refresh_tokens();
  if (refreshed) co_return std::expected<void, error::AppError>{};
  // A copy is handed on, so the message in refreshed.error() can still be read below.
  ProtocolError refused = refreshed.error();
  (void)co_await apply_protocol_error(std::move(refused));
  co_return std::unexpected(error::AppError::stream(
      refreshed.error().message ? *refreshed.error().message : std::string("The Tavrin session expired. Sign in again.")));
}

asio::awaitable<std::expected<net::HttpResponse, CallFailure>> AuthManager::send_authenticated(
    CallTexts texts, std::function<net::HttpRequest(const RequestContext&)> make) {
  // A 401 on the first turn leads to a forced refresh and a second request. A second 401 is not
  // retried: it goes through the error handling below and back to the caller.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      auto forced = co_await force_refresh_for_desktop_api();
      if (!forced) co_return std::unexpected(CallFailure{CallFailure::Stage::ForcedRefresh, std::move(forced.error())});
    }
    auto context = co_await desktop_request_context(texts.signed_out_message);
    if (!context) co_return std::unexpected(std::move(context.error()));
    // Built anew on each turn, since the first request was moved into send and the token may have
    // changed.
    net::HttpRequest request = make(*context);
    add_context_headers(request, *context);
    auto reply = co_await client_.send(std::move(request));
    if (!reply) {
      std::string text = texts.send_failure;
      // Only the first "{}" is replaced by the transport error; a text without it is used as it
      // stands.
      if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, reply.error().display());
      co_return std::unexpected(CallFailure{CallFailure::Stage::Send, error::AppError::stream(std::move(text))});
    }
    // RFC 9110 §15.5.2: a 401 says the credentials were refused; renew them once and retry.
    if (reply->status() == 401 && attempt == 0) continue;
    // A refused reply may update the session, but it is still returned as a response, so callers
    // must check its status themselves.
    if (!reply->is_success()) {
      ProtocolError refused = read_protocol_error(*reply);
      (void)co_await apply_protocol_error(std::move(refused));
    }
    co_return std::move(*reply);
  }
  co_return std::unexpected(CallFailure{CallFailure::Stage::Send, error::AppError::stream(texts.send_failure)});
}

// Admits one login at a time: while a sender is held, a second one is refused and the first stays
// in place.
bool AuthManager::put_login_cancel(LoginCancel sender) {
  std::lock_guard lock(login_mutex_);
  if (login_cancel_) return false;
  login_cancel_.emplace(std::move(sender));
  return true;
}

std::optional<AuthManager::LoginCancel> AuthManager::take_login_cancel() {
  std::lock_guard lock(login_mutex_);
  std::optional<LoginCancel> out = std::move(login_cancel_);
  // A moved-from optional still holds a value, so without the reset login_running would stay true
  // and no new login could start.
  login_cancel_.reset();
  return out;
}

// A login counts as running until its sender is taken, not until its work has ended.
bool AuthManager::login_running() const {
  std::lock_guard lock(login_mutex_);
  return login_cancel_.has_value();
}

}  // namespace tavrin::auth

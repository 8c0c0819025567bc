/*
 * Keeps one session per key and drives its background task. Registering a consumer calls
 * ensure_running, which spawns run; run repeats run_once while the demand signal counts leases,
 * with a delay between attempts, and returns after idle_grace without demand. The media loop and
 * the registry meet in the shared playback metrics, which are copied into the status under
 * status_lock_ and emitted as JSON. init has to come before get_or_create, which fails without a
 * runtime.
 */
#include "audio/tts_stream/session.h"

#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "audio/graph/language.h"
#include "logs/log.h"
#include "runtime/time.h"

namespace tavrin::audio::tts_stream {

using SteadyClock = std::chrono::steady_clock;

// The shifted copies of the first hash make the mix depend on order, so swapping the two strings
// generally gives a different value.
std::size_t TtsKeyHash::operator()(const TtsKey& k) const noexcept {
  const std::size_t a = std::hash<std::string>{}(k.event_id);
  const std::size_t b = std::hash<std::string>{}(k.language);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// The index is capped at 5, the last base. For attempt 1 the base is 250: 200 ms plus r * 100 /
// 10000, so r = 0 gives 200, r = 5000 gives 250 and r = 10000 gives 300. The generator is per
// thread and needs no lock.
Millis jittered_retry_delay(std::uint32_t attempt) {
  static constexpr std::int64_t BASES[] = {100, 250, 500, 1000, 2000, 5000};
  const std::int64_t base = BASES[std::min<std::uint32_t>(attempt, 5)];
  thread_local std::mt19937 rng{std::random_device{}()};
  const std::int64_t r = std::uniform_int_distribution<std::int64_t>(0, 10000)(rng);
  return Millis(base * 80 / 100 + r * (base * 40 / 100) / 10000);
}

std::string to_json_text(const TtsStreamStatus& s) {
  nlohmann::ordered_json j;
  j["eventId"] = s.event_id;
  j["language"] = s.language;
  j["state"] = s.state;
  j["provider"] = s.provider ? nlohmann::ordered_json(*s.provider) : nlohmann::ordered_json(nullptr);
  j["message"] = s.message ? nlohmann::ordered_json(*s.message) : nlohmann::ordered_json(nullptr);
  j["firstMediaToSourceDspMs"] = s.first_media_to_source_dsp_ms
                                     ? nlohmann::ordered_json(*s.first_media_to_source_dsp_ms)
                                     : nlohmann::ordered_json(nullptr);
  j["latestOutputJitterDepthMs"] = s.latest_output_jitter_depth_ms;
  j["latestOutputJitterTargetMs"] = s.latest_output_jitter_target_ms;
  j["aggregateOutputUnderruns"] = s.aggregate_output_underruns;
  // Messages can hold text from the server; the replace handler substitutes invalid UTF-8, where
  // the default one would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {
// Feed samples at 24 kHz to whole milliseconds.
std::uint32_t depth_ms(std::uint32_t samples) { return samples / 24; }
}  // namespace

// app_handle_ reads the `context` parameter that context_ then moves from. Members are initialised
// in the order of their declaration, so app_handle_ must stay declared before context_.
TtsSession::TtsSession(TtsKey key, std::shared_ptr<const Runtime> context)
    : demand_signal_(std::make_shared<stream_recv::DemandSignal>()),
      playback_metrics_(std::make_shared<stream_recv::PlaybackMetrics>()),
      registry_(stream_recv::FanoutRegistry::tts(demand_signal_, playback_metrics_)),
      app_handle_(context->app_handle),
      key_(std::move(key)),
      context_(std::move(context)) {
  registry_->attach_channel(std::string(CHANNEL_KEY), 0);
  status_.event_id = key_.event_id;
  status_.language = key_.language;
}

TtsStreamStatus TtsSession::status() const {
  std::lock_guard lock(status_lock_);
  return status_;
}

stream_recv::ConsumerHandle TtsSession::register_consumer(std::uint32_t output_rate, bool is_adaptive) {
  // The consumer comes before ensure_running so that a task just about to end can still find its
  // lease in the check it makes after clearing running_.
  auto handle = registry_->register_consumer(output_rate, is_adaptive);
  ensure_running();
  return handle;
}

void TtsSession::ensure_running() {
  bool expected = false;
  // Of several callers at once, only the one that turns running_ from false to true spawns the
  // task.
  if (!running_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  // The lambda captures nothing and takes the session as a parameter, which is kept in the
  // coroutine's frame; a capture would be gone with the lambda object when this function returns.
  auto body = [](std::shared_ptr<TtsSession> self) -> boost::asio::awaitable<void> {
    co_await run(self);
    // Cleared before demand is checked. The other way round, a consumer arriving between the two
    // would see running_ still true, start nothing and be left without a task.
    self->running_.store(false, std::memory_order_release);
    // Demand that came while the loop was returning must not be left without a task.
    if (self->demanded()) self->ensure_running();
  };
  // Detached: `running_` is the only record of the task.
  context_->tasks->spawn(body(shared_from_this()));
}

void TtsSession::emit(const TtsStreamStatus& status) {
  if (app_handle_) app_handle_->emit_text(STATUS_EVENT, to_json_text(status));
}

// Provider and message are replaced as a whole, so nullopt clears them; the first-media time is
// left as it is.
void TtsSession::set_status(std::string_view state, std::optional<std::string> provider,
                            std::optional<std::string> message) {
  const auto underruns = playback_metrics_->underrun_count.load();
  const auto depth = playback_metrics_->jitter_depth.load();
  const auto target = playback_metrics_->jitter_target.load();
  TtsStreamStatus copy;
  {
    std::lock_guard lock(status_lock_);
    status_.state = std::string(state);
    status_.provider = std::move(provider);
    status_.message = std::move(message);
    status_.aggregate_output_underruns = underruns;
    status_.latest_output_jitter_depth_ms = depth_ms(depth);
    status_.latest_output_jitter_target_ms = depth_ms(target);
    copy = status_;
  }
  // Emitted from a copy once the lock is released, so the application handle is never called with
  // status_lock_ held.
  emit(copy);
}

void TtsSession::emit_status() { emit(status()); }

// Clears both the shared counters and their copies in the status. If media_reached_output stayed
// true, the next sample could record a first-media time for audio that has not reached the output.
// Nothing is emitted here.
void TtsSession::reset_playback_metrics() {
  playback_metrics_->underrun_count.store(0);
  playback_metrics_->jitter_depth.store(0);
  playback_metrics_->jitter_target.store(0);
  playback_metrics_->media_reached_output.store(false);
  std::lock_guard lock(status_lock_);
  status_.first_media_to_source_dsp_ms.reset();
  status_.latest_output_jitter_depth_ms = 0;
  status_.latest_output_jitter_target_ms = 0;
  status_.aggregate_output_underruns = 0;
}

bool TtsSession::sample_playback_metrics(std::optional<SteadyClock::time_point> first_audio) {
  const bool reached = playback_metrics_->media_reached_output.load();
  const auto depth = playback_metrics_->jitter_depth.load();
  const auto target = playback_metrics_->jitter_target.load();
  const auto underruns = playback_metrics_->underrun_count.load();
  std::lock_guard lock(status_lock_);
  bool changed = false;
  // Recorded once until the next reset. The time runs up to this sample, not to the output itself:
  // audio first received at 100 ms and found to have reached the output at a tick at 180 ms gives
  // 80.
  if (reached && !status_.first_media_to_source_dsp_ms && first_audio) {
    const auto elapsed = std::chrono::duration_cast<Millis>(SteadyClock::now() - *first_audio).count();
    status_.first_media_to_source_dsp_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
    changed = true;
  }
  // Depth and target are stored without counting as a change, since they may move all the time;
  // they go out with the next status event.
  status_.latest_output_jitter_depth_ms = depth_ms(depth);
  status_.latest_output_jitter_target_ms = depth_ms(target);
  if (status_.aggregate_output_underruns != underruns) changed = true;
  status_.aggregate_output_underruns = underruns;
  return changed;
}

boost::asio::awaitable<bool> TtsSession::wait_while_demanded(Millis duration) {
  const auto deadline = SteadyClock::now() + duration;
  for (;;) {
    const auto now = SteadyClock::now();
    if (now >= deadline) co_return demanded();
    if (!demanded()) co_return false;
    const auto left = deadline - now;
    // Sleeps in slices of at most demand_poll so that lost demand is noticed early: 120 ms with a
    // 50 ms poll becomes about 50, 50 and 20.
    co_await ::tavrin::runtime::sleep(std::min<SteadyClock::duration>(left, context_->timings.demand_poll));
  }
}

boost::asio::awaitable<void> TtsSession::run(std::shared_ptr<TtsSession> self) {
  const SessionTimings& timings = self->context_->timings;
  std::optional<SteadyClock::time_point> idle_since;
  std::uint32_t attempt = 0;
  for (;;) {
    if (!self->demanded()) {
      // Set on the first pass without demand and kept, so that the grace period is measured from
      // there and not restarted by each wait.
      if (!idle_since) idle_since = SteadyClock::now();
      if (SteadyClock::now() - *idle_since >= timings.idle_grace) {
        self->set_status("idle", std::nullopt, std::nullopt);
        TLOG_INFO("TTS session stopped after demand ended", logs::field("event_id", self->key_.event_id),
                  logs::field("language", self->key_.language));
        co_return;
      }
      co_await self->demand_signal_->wait_for_demand(timings.demand_poll);
      continue;
    }
    idle_since.reset();
    self->reset_playback_metrics();
    self->set_status("connecting", std::nullopt, std::nullopt);
    auto outcome = co_await run_once(self);
    if (outcome) {
      // A success still goes through the delay below if demand remains, but with attempt 0, which
      // is 80 to 120 ms by default.
      attempt = 0;
    } else {
      TLOG_WARN("TTS stream ended", logs::field("event_id", self->key_.event_id),
                logs::field("language", self->key_.language), logs::field("error", outcome.error().message));
      self->set_status("error", std::nullopt, outcome.error().message);
      if (!outcome.error().retryable) {
        // Awaited on its own line: g++ 12 miscompiles a co_await inside a condition.
        const bool held = co_await self->wait_while_demanded(timings.fatal_hold);
        // Demand ended during the hold, so the loop goes back to its idle check. After a full hold
        // the normal retry delay is added as well.
        if (!held) continue;
      }
    }
    self->registry_->reset_channel(std::string(CHANNEL_KEY));
    self->reset_playback_metrics();
    if (self->demanded()) {
      // The delay uses the count before it is raised: by default a first failure waits 80 to 120
      // ms, a second 200 to 300 ms, and so on up to attempt 5.
      const Millis delay = timings.retry_delay(attempt);
      attempt = std::min<std::uint32_t>(attempt + 1, 5);
      co_await self->wait_while_demanded(delay);
    } else {
      idle_since = SteadyClock::now();
    }
  }
}

std::expected<void, std::string> Sessions::init(Runtime runtime) {
  std::lock_guard lock(runtime_lock_);
  if (runtime_) return std::unexpected(std::string("TTS runtime was already initialized"));
  runtime_ = std::make_shared<const Runtime>(std::move(runtime));
  return {};
}

std::expected<TtsKey, error::AppError> key_of(std::string_view event_id, std::string_view language) {
  const auto trimmed = graph::trim_white_space(event_id);
  if (trimmed.empty()) return std::unexpected(error::AppError::validation("TTS event is missing."));
  auto normalised = graph::normalize_language(language);
  if (!normalised) return std::unexpected(error::AppError::validation("TTS language is invalid."));
  return TtsKey{std::string(trimmed), std::move(*normalised)};
}

// The two locks are taken one after the other, never nested. lock_ is then held from lookup to
// insertion, so that two callers with the same pair get the same session.
std::expected<std::shared_ptr<TtsSession>, error::AppError> Sessions::get_or_create(std::string_view event_id,
                                                                                   std::string_view language) {
  std::shared_ptr<const Runtime> context;
  {
    std::lock_guard lock(runtime_lock_);
    context = runtime_;
  }
  if (!context) return std::unexpected(error::AppError::stream("TTS runtime is not initialized."));
  auto key = key_of(event_id, language);
  if (!key) return std::unexpected(std::move(key.error()));

  std::lock_guard lock(lock_);
  std::erase_if(sessions_, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = sessions_.find(*key); it != sessions_.end()) {
    // The last owner may let go between the pruning and this lock; a new session then overwrites
    // the dead entry.
    if (auto alive = it->second.lock()) return alive;
  }
  auto session = std::make_shared<TtsSession>(*key, std::move(context));
  sessions_[std::move(*key)] = session;
  return session;
}

// An invalid pair gives nullopt, just like an unknown one. The strong pointer is taken under lock_
// but used after it, so status_lock_ is not taken inside lock_, and a session whose last owner is
// this call is destroyed outside it.
std::optional<TtsStreamStatus> Sessions::status_of(std::string_view event_id, std::string_view language) {
  auto key = key_of(event_id, language);
  if (!key) return std::nullopt;
  std::shared_ptr<TtsSession> session;
  {
    std::lock_guard lock(lock_);
    if (auto it = sessions_.find(*key); it != sessions_.end()) session = it->second.lock();
  }
  if (!session) return std::nullopt;
  return session->status();
}

Sessions& sessions() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive together.
  static Sessions s;
  return s;
}

}  // namespace tavrin::audio::tts_stream

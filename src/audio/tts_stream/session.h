#pragma once

// Text-to-speech sessions: one per (event id, language), shared by every graph input that names
// the pair and held only weakly by the session map, so a session is freed once its background
// task has ended and no graph builder holds it.
//
// A graph input attaches with get_or_create and register_consumer; its demand lease starts the
// session's single background task, which takes a media ticket, opens the media and demand
// WebSockets and pushes the decoded speech into the session's registry under channel "0". The
// task runs while any input consumes the session and stops 2 s after the last one went away.
// "audio://tts_status" tells the interface what the session is doing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/stream_recv/demand_signal.h"
#include "audio/stream_recv/fanout_registry.h"
#include "audio/tts_stream/session_failure.h"
#include "commands/app_handle.h"
#include "error/app_error.h"
#include "runtime/runtime.h"

namespace tavrin::audio::tts_stream {

inline constexpr std::string_view STATUS_EVENT = "audio://tts_status";
inline constexpr std::string_view CHANNEL_KEY = "0";

// What an attempt needs of the media ticket; the web service's checks (secure addresses,
// matching event and language, the audio format) have passed before it gets here.
struct TtsStreamTicket {
  std::string ws_url;
  std::string ticket;
  std::string demand_ws_url;
  std::string demand_event_id;
  std::string demand_ticket;
  std::string demand_client_id;
  std::optional<std::string> provider;
};

// Mints the media ticket of (event id, language) for the signed-in workspace.
using TicketProvider = std::function<boost::asio::awaitable<std::expected<TtsStreamTicket, SessionFailure>>(
    std::string event_id, std::string language)>;

using Millis = std::chrono::milliseconds;

// Between 80 % and 120 % of 100, 250, 500, 1000, 2000 ms for attempt 0 to 4, 5000 ms from 5 on.
Millis jittered_retry_delay(std::uint32_t attempt);

// The session's clocks; tests shorten them.
struct SessionTimings {
  Millis idle_grace{2000};         // no demand for this long ends the task
  Millis fatal_hold{30000};        // after a failure that retrying will not cure
  Millis ready_wait{10000};        // waiting for a ready publisher before starting over
  Millis connect_timeout{10000};   // each WebSocket, handshake included
  Millis keepalive{15000};
  Millis demand_poll{50};
  Millis metrics_tick{10};
  Millis emit_every{1000};         // status event at least this often in the media loop
  std::function<Millis(std::uint32_t)> retry_delay = jittered_retry_delay;
  std::vector<std::string> extra_root_certificates;  // PEM, trusted beside the system roots
};

// The context every session needs, fixed at start-up.
struct Runtime {
  commands::SharedAppHandle app_handle;
  TicketProvider mint_ticket;
  ::tavrin::runtime::Runtime* tasks = nullptr;  // where the background tasks run
  SessionTimings timings;
};

struct TtsKey {
  std::string event_id;  // trimmed
  std::string language;  // normalised
  friend bool operator==(const TtsKey&, const TtsKey&) = default;
};
struct TtsKeyHash {
  std::size_t operator()(const TtsKey& k) const noexcept;
};
// The key of a pair as the user gave it: the event id trimmed, the language normalised. Fails
// with the validation errors "TTS event is missing." and then "TTS language is invalid.".
std::expected<TtsKey, error::AppError> key_of(std::string_view event_id, std::string_view language);

struct TtsStreamStatus {
  std::string event_id;
  std::string language;
  std::string state = "idle";  // "idle", "connecting", "streaming", "error"
  std::optional<std::string> provider;
  std::optional<std::string> message;
  std::optional<std::uint64_t> first_media_to_source_dsp_ms;
  std::uint32_t latest_output_jitter_depth_ms = 0;
  std::uint32_t latest_output_jitter_target_ms = 0;
  std::uint64_t aggregate_output_underruns = 0;
  friend bool operator==(const TtsStreamStatus&, const TtsStreamStatus&) = default;
};
// The nine keys in their fixed order, empty optionals as null.
std::string to_json_text(const TtsStreamStatus& status);

class TtsSession : public std::enable_shared_from_this<TtsSession> {
 public:
  TtsSession(TtsKey key, std::shared_ptr<const Runtime> context);

  const TtsKey& key() const noexcept { return key_; }
  stream_recv::FanoutRegistry& registry() noexcept { return *registry_; }
  const stream_recv::DemandSignal& demand_signal() const noexcept { return *demand_signal_; }
  stream_recv::PlaybackMetrics& playback_metrics() noexcept { return *playback_metrics_; }
  bool running() const noexcept { return running_.load(std::memory_order_acquire); }
  TtsStreamStatus status() const;

  // The graph input's handle; its lease starts the background task.
  stream_recv::ConsumerHandle register_consumer(std::uint32_t output_rate, bool is_adaptive);
  void ensure_running();

  void set_status(std::string_view state, std::optional<std::string> provider, std::optional<std::string> message);
  void emit_status();
  void reset_playback_metrics();
  // True when the first-media time was recorded now or the underrun count moved.
  bool sample_playback_metrics(std::optional<std::chrono::steady_clock::time_point> first_audio);

  // The background task's body: connection attempts while demanded, returns after idle_grace
  // without demand.
  static boost::asio::awaitable<void> run(std::shared_ptr<TtsSession> self);
  // One connection attempt: success (mostly because demand ended) or why it failed.
  static boost::asio::awaitable<std::expected<void, SessionFailure>> run_once(std::shared_ptr<TtsSession> self);
  // True when the whole duration passed with demand; false as soon as demand is gone.
  boost::asio::awaitable<bool> wait_while_demanded(Millis duration);

 private:
  bool demanded() const noexcept { return demand_signal_->lease_count() > 0; }
  void emit(const TtsStreamStatus& status);

  std::shared_ptr<stream_recv::DemandSignal> demand_signal_;
  std::shared_ptr<stream_recv::PlaybackMetrics> playback_metrics_;
  std::shared_ptr<stream_recv::FanoutRegistry> registry_;
  commands::SharedAppHandle app_handle_;
  TtsKey key_;
  std::shared_ptr<const Runtime> context_;
  mutable std::mutex status_lock_;
  TtsStreamStatus status_;  // guarded by status_lock_
  std::atomic<bool> running_{false};
};

// The session map and the runtime it hands to new sessions.
class Sessions {
 public:
  // Fails with "TTS runtime was already initialized" the second time; the first stays.
  std::expected<void, std::string> init(Runtime runtime);
  std::expected<std::shared_ptr<TtsSession>, error::AppError> get_or_create(std::string_view event_id,
                                                                           std::string_view language);
  // The status of the live session of the pair, without making or pruning one.
  std::optional<TtsStreamStatus> status_of(std::string_view event_id, std::string_view language);

 private:
  std::mutex runtime_lock_;
  std::shared_ptr<const Runtime> runtime_;  // guarded by runtime_lock_; set once
  std::mutex lock_;
  std::unordered_map<TtsKey, std::weak_ptr<TtsSession>, TtsKeyHash> sessions_;  // guarded by lock_
};

// The process-wide map.
Sessions& sessions();
inline std::expected<void, std::string> init(Runtime runtime) { return sessions().init(std::move(runtime)); }
inline std::expected<std::shared_ptr<TtsSession>, error::AppError> get_or_create(std::string_view event_id,
                                                                                std::string_view language) {
  return sessions().get_or_create(event_id, language);
}

}  // namespace tavrin::audio::tts_stream

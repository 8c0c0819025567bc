#pragma once

// The request bridge to the "audio" control thread: send one command with a fresh reply slot,
// wait a bounded time for its single answer. A plain blocking call, made from the blocking pool.
// A request that times out is still carried out when its turn comes; only its answer is lost.
//
// Failures, all of the stream kind: "audio thread is gone" (the command could not be sent),
// "audio thread did not respond within {}s" (no answer in time), "audio thread reply lost"
// (the slot closed unanswered).

#include "audio/engine/command.h"
#include "error/app_error.h"

#include <chrono>
#include <expected>
#include <type_traits>
#include <utility>

namespace tavrin::commands {

// How long a request waits for its answer; the number in the time-out text.
inline constexpr std::chrono::seconds AUDIO_REQUEST_TIMEOUT{5};

error::AppError audio_thread_gone();
error::AppError audio_thread_timed_out(std::chrono::nanoseconds waited);
error::AppError audio_thread_reply_lost();

namespace detail {
template <typename T>
struct Flatten {
  using type = std::expected<T, error::AppError>;
  static type from(T&& answer) { return type(std::move(answer)); }
};
// An answer that is itself success-or-error comes out as one result: its error passes unchanged.
template <typename T>
struct Flatten<std::expected<T, error::AppError>> {
  using type = std::expected<T, error::AppError>;
  static type from(type&& answer) { return std::move(answer); }
};
}  // namespace detail

// `build` takes the reply slot's sending end (runtime::OneshotSender<Reply>) and returns the Command that
// carries it. The result is the answer, or the bridge's failure; an answer of type
// std::expected<T, AppError> is returned as it is.
template <typename Reply, typename Build>
typename detail::Flatten<Reply>::type audio_request(const audio::engine::CommandSender& engine_tx, Build&& build,
                                                    std::chrono::nanoseconds wait = AUDIO_REQUEST_TIMEOUT) {
  auto [reply_tx, reply_rx] = runtime::oneshot<Reply>();
  if (!engine_tx.try_send(std::forward<Build>(build)(std::move(reply_tx)))) return std::unexpected(audio_thread_gone());
  auto answer = reply_rx.blocking_recv_for(wait);
  if (!answer) {
    return std::unexpected(answer.error() == runtime::Errc::TimedOut ? audio_thread_timed_out(wait)
                                                                                   : audio_thread_reply_lost());
  }
  return detail::Flatten<Reply>::from(std::move(*answer));
}

}  // namespace tavrin::commands

#pragma once

// Waiting for whichever of several operations completes first.
//
//   auto r = co_await runtime::race(rx.recv(), runtime::sleep(200ms), done.cancelled());
//   switch (r.index()) { ... }                       // std::variant of the branch results
//   auto v = co_await runtime::with_timeout(5s, reply.recv());   // Errc::TimedOut
//
// The branches start in random order (no branch is favoured when several are ready), each as a
// child coroutine on the caller's strand. The first to finish wins; the others are cancelled and
// race() returns once all have ended, so branches may refer to the caller's locals. Exactly one
// branch commits: the runtime's primitives take nothing when their operation was cancelled, so a
// value that arrives for a losing recv() stays in its channel. A branch that consumes something
// and then waits again is not safe in this sense; keep the consuming step last.
// A void branch reports std::monostate. An exception from the winning branch is rethrown;
// exceptions from cancelled losers are dropped. Cancelling the caller cancels every branch.

#include "runtime/errc.h"
#include "runtime/task.h"
#include "runtime/time.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace tavrin::runtime {

namespace detail {

// A random permutation of 0..n-1 (the start order of race branches).
void shuffle_order(std::size_t* order, std::size_t n);

template <typename Result, std::size_t N>
struct RaceState {
  std::optional<Result> result;
  std::exception_ptr error;
  bool decided = false;
  std::size_t running = 0;
  std::array<bool, N> started{};
  std::array<bool, N> ended{};
  std::array<boost::asio::cancellation_signal, N> signals;
  // Asio 1.81's any_completion_handler recurses in move assignment: emplace it instead.
  std::optional<boost::asio::any_completion_handler<void()>> handler;
  boost::asio::cancellation_slot parent_slot;
  boost::asio::any_io_executor parent_executor;
  boost::asio::any_io_executor strand;

  // Everything below runs on `strand`.
  void cancel_others(std::size_t winner) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i != winner && started[i] && !ended[i]) signals[i].emit(boost::asio::cancellation_type::terminal);
    }
  }
  template <std::size_t I, typename V>
  void win(V&& v) {
    if (decided) return;
    decided = true;
    result.emplace(std::in_place_index<I>, std::forward<V>(v));
    cancel_others(I);
  }
  void fail(std::size_t i, std::exception_ptr e) {
    if (decided) return;
    decided = true;
    error = e;
    cancel_others(i);
  }
  void branch_ended(std::size_t i) {
    ended[i] = true;
    if (--running != 0) return;
    if (parent_slot.is_connected()) parent_slot.clear();
    boost::asio::post(parent_executor, std::move(*handler));
  }
};

template <std::size_t I, typename T, typename State>
boost::asio::awaitable<void> race_branch(std::shared_ptr<State> state, boost::asio::awaitable<T> branch) {
  if (state->decided) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(branch);
      state->template win<I>(std::monostate{});
    } else {
      T v = co_await std::move(branch);
      state->template win<I>(std::move(v));
    }
  } catch (...) {
    state->fail(I, std::current_exception());
  }
}

inline boost::asio::any_io_executor strand_of(const boost::asio::any_io_executor& ex) {
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  if (ex.target<Strand>() != nullptr) return ex;
  if (auto* io = ex.target<boost::asio::io_context::executor_type>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(ex);
}

template <typename State, typename... T, std::size_t... I>
boost::asio::awaitable<void> run_race(std::shared_ptr<State> state, std::index_sequence<I...>,
                                      boost::asio::awaitable<T>... branches) {
  state->parent_executor = co_await boost::asio::this_coro::executor;
  state->strand = strand_of(state->parent_executor);
  auto init = [&](boost::asio::any_completion_handler<void()> handler) {
    state->parent_slot = boost::asio::get_associated_cancellation_slot(handler);
    state->handler.emplace(std::move(handler));
    if (state->parent_slot.is_connected()) {
      state->parent_slot.assign([s = state](boost::asio::cancellation_type_t) {
        boost::asio::post(s->strand, [s] {
          for (std::size_t i = 0; i < sizeof...(I); ++i) {
            if (s->started[i] && !s->ended[i]) s->signals[i].emit(boost::asio::cancellation_type::terminal);
          }
        });
      });
    }
    std::array<std::size_t, sizeof...(I)> order{I...};
    shuffle_order(order.data(), order.size());
    state->running = sizeof...(I);
    auto start_one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>, auto& branch) {
      state->started[J] = true;
      boost::asio::co_spawn(state->strand, race_branch<J>(state, std::move(branch)),
                            boost::asio::bind_cancellation_slot(
                                state->signals[J].slot(), [s = state](std::exception_ptr) { s->branch_ended(J); }));
    };
    // Starting happens on the caller's strand; when that is not the race's strand, the branches
    // only begin once this returns, and each checks `decided` first.
    for (std::size_t k : order) {
      ((k == I ? start_one(std::integral_constant<std::size_t, I>{}, branches) : void()), ...);
    }
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(init, boost::asio::use_awaitable);
}

template <typename T>
using BranchResult = ValueOf<T>;

}  // namespace detail

template <typename... T>
boost::asio::awaitable<std::variant<detail::BranchResult<T>...>> race(boost::asio::awaitable<T>... branches) {
  static_assert(sizeof...(T) >= 2, "race needs at least two branches");
  using Result = std::variant<detail::BranchResult<T>...>;
  using State = detail::RaceState<Result, sizeof...(T)>;
  auto state = std::make_shared<State>();
  co_await detail::run_race<State, T...>(state, std::index_sequence_for<T...>{}, std::move(branches)...);
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*state->result);
}

// The operation's result, or Errc::TimedOut when `limit` passes first (Errc::Aborted when the
// caller itself is cancelled meanwhile).
template <typename T>
boost::asio::awaitable<std::expected<T, Errc>> with_timeout(Clock::duration limit, boost::asio::awaitable<T> op) {
  auto r = co_await race(sleep(limit), std::move(op));
  if (r.index() == 0) {
    co_return std::unexpected(std::get<0>(r) ? Errc::TimedOut : Errc::Aborted);
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Errc>{};
  } else {
    co_return std::move(std::get<1>(r));
  }
}

}  // namespace tavrin::runtime

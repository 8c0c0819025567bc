/*
 * Exercises the blocking request bridge over real channels, with a small server thread, or none at
 * all, in place of the audio control thread. The requests wrap a reply sender in a command, and
 * the tests check the answer or the error text that comes back. Where a server thread runs, the
 * command sender must be destroyed before the join: the thread's loop ends only when its channel
 * closes, so the join would otherwise wait forever.
 */
#include "commands/audio_request.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavrin::commands {
namespace {

using namespace std::chrono_literals;
using audio::engine::Command;
using audio::engine::Result;
using error::AppError;

Command is_running(runtime::OneshotSender<bool> reply) { return Command{Command::IsRunning{std::move(reply)}}; }
Command stop(runtime::OneshotSender<Result> reply) { return Command{Command::Stop{std::move(reply)}}; }

// A stand-in control thread that does `with` to every command it receives.
template <typename F>
std::thread serving(audio::engine::CommandReceiver rx, F with) {
  // The thread owns the receiver through the capture, and mutable lets the loop receive from it. A
  // closed channel gives an empty command, which ends the loop.
  return std::thread([rx = std::move(rx), with]() mutable {
    while (auto command = rx.blocking_recv()) with(*command);
  });
}

TEST(AudioRequest, GivesTheAnswerAndPassesAnAnsweredErrorThrough) {
  auto [tx, rx] = runtime::unbounded_channel<Command>();
  std::thread server = serving(std::move(rx), [](Command& c) {
    if (auto* q = std::get_if<Command::IsRunning>(&c.variant)) std::move(q->reply).send(true);
    if (auto* s = std::get_if<Command::Stop>(&c.variant)) std::move(s->reply).send(std::unexpected(AppError::not_running()));
  });
  EXPECT_EQ(audio_request<bool>(tx, is_running), true);
  // One error either way, not an answer holding one.
  const std::expected<void, AppError> answer = audio_request<Result>(tx, stop);
  EXPECT_EQ(answer, std::unexpected(AppError::not_running()));
  { auto closing = std::move(tx); }
  server.join();
}

TEST(AudioRequest, FailureTexts) {
  // Nobody receives.
  {
    auto [tx, rx] = runtime::unbounded_channel<Command>();
    { auto closing = std::move(rx); }
    EXPECT_EQ(audio_request<bool>(tx, is_running).error().display(), "audio stream error: audio thread is gone");
  }
  // The command is dropped unanswered.
  {
    auto [tx, rx] = runtime::unbounded_channel<Command>();
    // The handler ignores the command, so the reply sender inside it is destroyed at the end of
    // the loop pass. That closes the slot and wakes the caller without waiting for the time-out.
    std::thread server = serving(std::move(rx), [](Command&) {});
    EXPECT_EQ(audio_request<Result>(tx, stop).error().display(), "audio stream error: audio thread reply lost");
    { auto closing = std::move(tx); }
    server.join();
  }
  // The command is kept but not answered in time.
  {
    // rx stays alive but unread in this scope, so the send succeeds and the reply sender sits in
    // the queue. The slot is still open, and only the 20 ms limit ends the wait, printed in
    // seconds as 0.02.
    auto [tx, rx] = runtime::unbounded_channel<Command>();
    EXPECT_EQ(audio_request<bool>(tx, is_running, 20ms).error(),
              AppError::stream("audio thread did not respond within 0.02s"));
  }
  EXPECT_EQ(AUDIO_REQUEST_TIMEOUT, 5s);
  EXPECT_EQ(audio_thread_timed_out(AUDIO_REQUEST_TIMEOUT).display(),
            "audio stream error: audio thread did not respond within 5s");
}

TEST(AudioRequest, AnswerAfterTheCallerGaveUpIsDropped) {
  auto [reply_tx, reply_rx] = runtime::oneshot<bool>();
  EXPECT_EQ(reply_rx.blocking_recv_for(1ms), std::unexpected(runtime::Errc::TimedOut));
  { auto gone = std::move(reply_rx); }
  // With the receiving end destroyed, a late send reports failure to the sender instead of
  // blocking or throwing.
  EXPECT_FALSE(std::move(reply_tx).send(true).has_value());
}

}  // namespace
}  // namespace tavrin::commands

/*
 * Stops the pipeline by a request to the control thread, both in the ordinary shutdown step and
 * when a signal arrives while the main thread is held. In the second case the handler only writes
 * a byte to a pipe, and a waiting thread does the stopping and ends the process.
 */
#include "startup/shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "audio/plugins/main_thread.h"

#include "commands/audio_request.h"
#include "logs/log.h"

namespace tavrin::startup {

void stop_pipeline_before_exit(const state::AppState& state) {
  TLOG_INFO("stopping pipeline before exit");
  auto stopped = commands::audio_request<audio::engine::Result>(state.engine_tx, [](auto reply) {
    return audio::engine::Command{audio::engine::Command::Stop{std::move(reply)}};
  });
  // With no pipeline running there is nothing to stop, so that answer is not logged.
  if (!stopped && stopped.error() != error::AppError::not_running()) {
    TLOG_WARN("pipeline stop before exit failed", logs::error("error", stopped.error()));
  }
}

namespace {

// The writing end, for the signal handler.
int stop_signal_pipe = -1;

void on_stop_signal(int) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const char byte = 0;
  (void)!::write(stop_signal_pipe, &byte, 1);
  errno = saved;
}

void take_stop_signals(const std::shared_ptr<const state::AppState>& state) {
  static std::once_flag taken;
  std::call_once(taken, [&] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    try {
      std::thread([state, fd = ends[0]] {
        char byte = 0;
        while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
        }
        TLOG_ERROR("stop signal taken without the main thread, which a plugin's teardown holds");
        stop_pipeline_before_exit(*state);
        // _Exit does not flush stdio buffers, so they are flushed by hand.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
      }).detach();
    } catch (...) {
      return;
    }
    // Set after the thread has started, so the pipe has a reader, and before the handlers are
    // installed, so they never find -1.
    stop_signal_pipe = ends[1];
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGTERM, &action, nullptr);
    (void)::sigaction(SIGINT, &action, nullptr);
    TLOG_WARN("stop signals are taken off the main thread from now on");
  });
}

}  // namespace

void end_on_stop_signals_while_main_thread_held(std::shared_ptr<const state::AppState> state) {
  audio::plugins::main_thread::on_held([state = std::move(state)] { take_stop_signals(state); });
}

}  // namespace tavrin::startup

#include "commands/audio_request.h"

#include <fmt/format.h>

namespace tavrin::commands {

error::AppError audio_thread_gone() { return error::AppError::stream("audio thread is gone"); }

error::AppError audio_thread_timed_out(std::chrono::nanoseconds waited) {
  // Whole seconds as a plain number ("5"); a shorter wait, as tests use, in decimal seconds.
  const std::chrono::duration<double> seconds = waited;
  return error::AppError::stream(fmt::format("audio thread did not respond within {}s", seconds.count()));
}

error::AppError audio_thread_reply_lost() { return error::AppError::stream("audio thread reply lost"); }

}  // namespace tavrin::commands

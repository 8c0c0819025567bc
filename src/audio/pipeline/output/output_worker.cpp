/*
 * Puts two worker troubles into words: a real-time overload as a log record, a refused thread
 * start as a stream error.
 */
#include "audio/pipeline/output/output_worker.h"

#include <fmt/format.h>

#include "logs/log.h"

namespace tavrin::audio::pipeline::output {

void note_overload(std::string_view worker) noexcept {
  if (!take_own_overload_demotion()) [[likely]]
    return;
  // Formatting and logging come after the check, so an ordinary block pays for neither.
  TLOG_ERROR(fmt::format("output {} overloaded: its graph needs more than real time", worker),
             logs::field("running", "at normal priority"));
}

}  // namespace tavrin::audio::pipeline::output

namespace tavrin::audio::pipeline::output::detail {

error::AppError spawn_error(std::string_view prefix, std::error_code reason) {
  return error::AppError::stream(fmt::format("{}: {}", prefix, reason.message()));
}

}  // namespace tavrin::audio::pipeline::output::detail

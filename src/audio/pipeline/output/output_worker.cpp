#include "audio/pipeline/output/output_worker.h"

#include <fmt/format.h>

namespace tavrin::audio::pipeline::output::detail {

error::AppError spawn_error(std::string_view prefix, std::error_code reason) {
  return error::AppError::stream(fmt::format("{}: {}", prefix, reason.message()));
}

}  // namespace tavrin::audio::pipeline::output::detail

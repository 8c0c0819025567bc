#include "audio/pipeline/output/output_worker.h"

#include <fmt/format.h>

#include "lib/panic_hook.h"
#include "runtime/thread_name.h"

namespace tavrin::audio::pipeline::output::detail {

error::AppError spawn_error(std::string_view prefix, const std::system_error& failure) {
  return error::AppError::stream(fmt::format("{}: {}", prefix, failure.code().message()));
}

void run_named(const std::string& name, void (*body)(void*), void* context) noexcept {
  try {
    runtime::set_current_thread_name(name);
    body(context);
  } catch (...) {
    lib::report_panic(lib::current_exception_text());
  }
}

}  // namespace tavrin::audio::pipeline::output::detail

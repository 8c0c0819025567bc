/*
 * Runs a given body on a named thread and hands back a handle that shares the stop signal with it.
 */
#include "audio/pipeline/meter/tick_thread.h"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <thread>

#include "lib/panic_hook.h"
#include "runtime/thread_name.h"

namespace tavrin::audio::pipeline::meter::detail {

std::expected<XrunTickThread, error::AppError> spawn_tick_thread(
    std::string_view name, std::string_view error_prefix, std::function<void(clock::StopSignal& stop)> body) {
  auto stop = std::make_shared<clock::StopSignal>();
  try {
    // The thread owns a copy of the name, since the view's text may be gone before it starts.
    std::thread thread([name = std::string(name), stop, body = std::move(body)] {
      // An exception leaving a thread's function would end the whole process, so it is reported
      // here instead.
      try {
        runtime::set_current_thread_name(name);
        body(*stop);
      } catch (...) {
        lib::report_panic(lib::current_exception_text());
      }
    });
    return XrunTickThread(std::move(stop), std::move(thread));
  } catch (const std::system_error& failure) {
    return std::unexpected(error::AppError::stream(fmt::format("{}: {}", error_prefix, failure.code().message())));
  }
}

}  // namespace tavrin::audio::pipeline::meter::detail

#pragma once

// A PipeWire lookup on a brief thread of its own, waited for: the lookup's connection, loop and
// objects are made and released there, whatever thread asks.

#include "error/app_error.h"
#include "lib/panic_hook.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace tavrin::audio::pw_enum {

// What `lookup` answers (a std::expected<T, error::AppError>). Fails with "{what} thread: {}"
// when the thread cannot start, and with "{what} thread panicked" when the lookup threw (the
// panic hook has the exception).
template <typename Lookup>
auto on_own_thread(std::string_view what, Lookup lookup) -> decltype(lookup()) {
  std::optional<decltype(lookup())> result;
  try {
    std::thread thread([&] {
      try {
        result = lookup();
      } catch (...) {
        lib::report_panic(lib::current_exception_text());
      }
    });
    thread.join();
  } catch (const std::system_error& e) {
    return std::unexpected(error::AppError::host(fmt::format("{} thread: {}", what, e.what())));
  }
  if (!result) return std::unexpected(error::AppError::host(fmt::format("{} thread panicked", what)));
  return std::move(*result);
}

}  // namespace tavrin::audio::pw_enum

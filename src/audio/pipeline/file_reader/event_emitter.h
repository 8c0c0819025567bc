#pragma once

#include "commands/app_handle.h"

namespace tavrin::audio::pipeline::file_reader {

// The reader reports progress through the application handle (any thread; delivery failures
// are ignored here).
using EventEmitter = commands::AppHandle;

}  // namespace tavrin::audio::pipeline::file_reader

#pragma once

#include <chrono>
#include <expected>

#include "audio/clock/time_source.h"
#include "audio/pipeline/meter/meter_events.h"
#include "lib/owned_thread.h"
#include "commands/app_handle.h"
#include "error/app_error.h"

namespace tavrin::audio::pipeline::meter {

// The sleep between two meter ticks; the work of a tick adds to it, and nothing is caught up.
inline constexpr std::chrono::milliseconds METER_TICK{33};

// Starts "meter-tick": every tick it sleeps 33 ms, then emits the events of every handle. Fails
// with "spawn meter tick thread: {}" when the platform refuses the thread.
std::expected<lib::OwnedThread, error::AppError> spawn_meter_thread(commands::SharedAppHandle app, MeterHandles handles,
                                                                  clock::TimeSource& time = clock::real_time());

}  // namespace tavrin::audio::pipeline::meter

#include "audio/pipeline/meter/meter_thread.h"

#include "audio/pipeline/meter/tick_thread.h"

namespace tavrin::audio::pipeline::meter {

std::expected<lib::OwnedThread, error::AppError> spawn_meter_thread(commands::SharedAppHandle app, MeterHandles handles,
                                                                  clock::TimeSource& time) {
  return detail::spawn_tick_thread(
      "meter-tick", "spawn meter tick thread",
      [app = std::move(app), handles = std::move(handles), time = &time](clock::StopSignal& stop) {
        while (!stop.requested()) {
          // A stop ends the sleep early; the tick it was in still runs.
          time->sleep_unless_stopped(METER_TICK, stop);
          // Without an application handle (a headless run) there is nobody to tell.
          if (app) emit_meter_tick(*app, handles);
        }
      });
}

}  // namespace tavrin::audio::pipeline::meter

#include "audio/pipeline/meter/xrun_thread.h"

#include "audio/pipeline/meter/tick_thread.h"
#include "audio/pipeline/meter/xrun_watch.h"

namespace tavrin::audio::pipeline::meter {

std::expected<lib::OwnedThread, error::AppError> spawn_xrun_thread(std::vector<dag::SourceMeta> sources,
                                                                   std::vector<dag::OutputMeta> outputs,
                                                                   clock::TimeSource& time, PaddingTold told) {
  // Baselines are taken here, before the thread starts, so that nothing counted from now on is
  // missed.
  auto watch = std::make_shared<XrunWatch>(std::move(sources), std::move(outputs), std::move(told));
  const clock::Instant start = time.now();
  return detail::spawn_tick_thread("xrun-tick", "spawn xrun tick thread",
                                   [watch, start, time = &time](clock::StopSignal& stop) {
                                     clock::Instant previous = start;
                                     while (!stop.requested()) {
                                       time->sleep_unless_stopped(XRUN_TICK, stop);
                                       // A tick cut short by the stop would read its figures
                                       // over a fraction of a second: none is taken.
                                       if (stop.requested()) break;
                                       const clock::Instant now = time->now();
                                       watch->tick(std::chrono::duration<double>(now - previous).count());
                                       previous = now;
                                     }
                                     // What was counted after the last tick, up to the stop.
                                     watch->finish();
                                   });
}

}  // namespace tavrin::audio::pipeline::meter

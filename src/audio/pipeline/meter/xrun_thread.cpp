#include "audio/pipeline/meter/xrun_thread.h"

#include "audio/pipeline/meter/tick_thread.h"
#include "audio/pipeline/meter/xrun_watch.h"

namespace tavrin::audio::pipeline::meter {

std::expected<XrunTickThread, error::AppError> spawn_xrun_thread(std::vector<dag::SourceMeta> sources,
                                                                 std::vector<dag::OutputMeta> outputs,
                                                                 clock::TimeSource& time) {
  // Baselines are taken here, before the thread starts, so that nothing counted from now on is
  // missed.
  auto watch = std::make_shared<XrunWatch>(std::move(sources), std::move(outputs));
  const clock::Instant start = time.now();
  return detail::spawn_tick_thread("xrun-tick", "spawn xrun tick thread",
                                   [watch, start, time = &time](clock::StopSignal& stop) {
                                     clock::Instant previous = start;
                                     while (!stop.requested()) {
                                       time->sleep_unless_stopped(XRUN_TICK, stop);
                                       if (stop.requested()) break;
                                       const clock::Instant now = time->now();
                                       watch->tick(std::chrono::duration<double>(now - previous).count());
                                       previous = now;
                                     }
                                   });
}

}  // namespace tavrin::audio::pipeline::meter

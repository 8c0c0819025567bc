#include "audio/pipeline/meter/xrun_tick_thread.h"

#include <system_error>

namespace tavrin::audio::pipeline::meter {

XrunTickThread& XrunTickThread::operator=(XrunTickThread&& other) noexcept {
  if (this != &other) {
    release();
    stop_ = std::move(other.stop_);
    join_ = std::exchange(other.join_, std::nullopt);
  }
  return *this;
}

void XrunTickThread::release() noexcept {
  if (stop_) stop_->request();
  std::optional<std::thread> thread = std::exchange(join_, std::nullopt);
  if (thread && thread->joinable()) {
    try {
      thread->join();
    } catch (const std::system_error&) {
      // Only a thread joining itself gets here; it ends on its own.
      thread->detach();
    }
  }
}

}  // namespace tavrin::audio::pipeline::meter

#include "audio/pw_host/stream_host.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cassert>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include "audio/pipeline/output/rt_thread.h"
#include "audio/pw/stream_format.h"
#include "audio/pw/stream_watch.h"
#include "lib/panic_hook.h"

namespace tavrin::audio::pw_host {

struct StreamHost::Call {
  Work work;
  std::optional<std::promise<bool>> done;  // run() waits on it; broken when the call is dropped unrun
  bool quit = false;
};

std::expected<std::shared_ptr<StreamHost>, error::AppError> StreamHost::acquire() {
  static std::mutex mutex;
  static std::weak_ptr<StreamHost> current;  // guarded by mutex
  const std::lock_guard lock(mutex);
  if (auto host = current.lock(); host && !host->lost()) return host;

  auto channel = Channel::make();
  if (!channel) return std::unexpected(std::move(channel.error()));
  std::shared_ptr<StreamHost> host(new StreamHost());
  host->group_ = fmt::format("tavrin-{}", ::getpid());
  host->calls_.emplace(std::move(channel->first));
  std::promise<std::expected<void, error::AppError>> connected;
  auto answer = connected.get_future();
  try {
    host->thread_ = std::thread(
        [raw = host.get(), receiver = std::move(channel->second), connected = std::move(connected)]() mutable {
          try {
            raw->thread_body(std::move(receiver), std::move(connected));
          } catch (...) {
            lib::report_panic(lib::current_exception_text());
          }
        });
  } catch (const std::system_error& e) {
    return std::unexpected(error::AppError::stream(fmt::format("spawn pipewire stream thread: {}", e.what())));
  }
  std::expected<void, error::AppError> result =
      std::unexpected(error::AppError::host("pipewire stream thread panicked"));
  try {
    result = answer.get();
  } catch (const std::future_error&) {
  }
  if (!result) return std::unexpected(std::move(result.error()));
  current = host;
  return host;
}

StreamHost::~StreamHost() {
  assert(thread_.get_id() != std::this_thread::get_id() && "a stream host is never released on its own thread");
  if (calls_) {
    Call quit;
    quit.quit = true;
    (void)calls_->send(std::move(quit));
  }
  if (thread_.joinable()) thread_.join();
}

bool StreamHost::run(Work work) {
  if (!calls_) return false;
  Call call{std::move(work), std::promise<bool>()};
  auto done = call.done->get_future();
  if (!calls_->send(std::move(call))) return false;
  try {
    return done.get();
  } catch (const std::future_error&) {
    return false;  // the thread ended before it came to the call
  }
}

void StreamHost::post(Work work) {
  if (calls_) (void)calls_->send(Call{std::move(work), std::nullopt});
}

std::uint64_t StreamHost::admit(std::unique_ptr<Resident> resident) {
  const std::uint64_t id = next_id_++;
  residents_.emplace(id, std::move(resident));
  return id;
}

void StreamHost::evict(std::uint64_t id) {
  auto found = residents_.find(id);
  if (found == residents_.end()) return;
  // Out of the table first: a resident's teardown may call back into the host.
  std::unique_ptr<Resident> leaving = std::move(found->second);
  residents_.erase(found);
  leaving.reset();
}

error::AppError StreamHost::server_lost() { return pw::pipewire_error(pw::SERVER_LOST_TEXT); }

Resident* StreamHost::find(std::uint64_t id) noexcept {
  auto found = residents_.find(id);
  return found == residents_.end() ? nullptr : found->second.get();
}

void StreamHost::end(std::uint64_t id) {
  auto found = residents_.find(id);
  if (found == residents_.end()) return;
  found->second->ended();
  evict(id);
}

void StreamHost::on_core_error(void* data, std::uint32_t id, int, int res, const char*) {
  // The core's -EPIPE ends the connection; the streams hear it through their watches. Its other
  // errors answer single messages (one for an object already removed) and end nothing.
  if (id == PW_ID_CORE && res == -EPIPE) static_cast<StreamHost*>(data)->lost_.store(true, std::memory_order_release);
}

void StreamHost::thread_body(Channel::Receiver receiver_end,
                             std::promise<std::expected<void, error::AppError>> connected) {
  pthread_setname_np(pthread_self(), "pw-streams");
  auto connection = pw::connect();
  if (!connection) {
    connected.set_value(std::unexpected(std::move(connection.error())));
    return;
  }
  // Every stream's process event runs on the data loop's thread as each cycle reaches it.
  const pipeline::output::DataLoopRt rt(*connection, "pipewire streams", pw::STREAM_RATE);

  static const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = on_core_error;
    return e;
  }();
  pw::Hook core_hook;
  pw::calls::core_add_listener(connection->core.get(), core_hook.get(), &core_events, this);

  Channel::Receiver receiver = std::move(receiver_end);
  pw_main_loop* loop = connection->loop.get();
  pw::Connection& on_thread = *connection;
  if (auto attached = receiver.attach(connection->pw(),
                                      [loop, &on_thread](Call call) {
                                        if (call.quit) {
                                          pw_main_loop_quit(loop);
                                          return;
                                        }
                                        call.work(on_thread);
                                        if (call.done) call.done->set_value(true);
                                      });
      !attached) {
    connected.set_value(std::unexpected(std::move(attached.error())));
    return;
  }
  connected.set_value({});
  pw_main_loop_run(loop);
  // The streams go before the connection they were made on, newest first: a follower is always
  // newer than the capture it follows, and leaves it before the capture goes.
  while (!residents_.empty()) evict(std::prev(residents_.end())->first);
}

}  // namespace tavrin::audio::pw_host

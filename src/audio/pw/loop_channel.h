#pragma once

// A message queue into a thread that runs a PipeWire main loop: a mutex-guarded queue plus a
// wake-up pipe whose reading end is an I/O source on that loop. Any thread may send; the loop's
// thread handles the messages. Sending appends the message and writes one byte to the pipe when
// the queue was empty; the loop drains the pipe and hands over every queued message. Messages
// the receiver never came to are dropped with it.

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "audio/pw/handles.h"
#include "error/app_error.h"

namespace tavrin::audio::pw {

template <typename Message>
class LoopChannel {
  struct Shared {
    std::mutex mutex;
    std::deque<Message> queue;  // guarded by mutex
    int read_fd = -1;
    int write_fd = -1;
    bool receiver_gone = false;  // guarded by mutex
    ~Shared() {
      if (read_fd >= 0) ::close(read_fd);
      if (write_fd >= 0) ::close(write_fd);
    }
  };

 public:
  class Sender {
   public:
    // False when the receiving end is gone (its thread has ended).
    bool send(Message message) const {
      if (!shared_) return false;
      std::lock_guard lock(shared_->mutex);
      if (shared_->receiver_gone) return false;
      const bool was_empty = shared_->queue.empty();
      shared_->queue.push_back(std::move(message));
      if (was_empty) {
        const char byte = 1;
        ssize_t n;
        do {
          n = ::write(shared_->write_fd, &byte, 1);
        } while (n < 0 && errno == EINTR);
      }
      return true;
    }

   private:
    friend class LoopChannel;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  // The receiving end. attach() registers it on the loop of the thread that owns it; from then
  // on the handler runs there for every message. Destroying it removes the source.
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    // Messages still queued are dropped here, on the receiving thread: whoever waits on one hears
    // that it was never handled.
    ~Receiver() {
      if (!shared_) return;
      source_.reset();
      std::deque<Message> unhandled;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_gone = true;
        unhandled.swap(shared_->queue);
      }
    }

    std::expected<void, error::AppError> attach(pw_loop* loop, std::function<void(Message)> handler) {
      handler_ = std::move(handler);
      spa_source* source = calls::loop_add_io(loop, shared_->read_fd, SPA_IO_IN, &Receiver::on_readable, this);
      if (source == nullptr) return std::unexpected(pipewire_error(errno_text(errno)));
      source_ = std::make_unique<Source>(loop, source);
      return {};
    }

   private:
    friend class LoopChannel;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    static void on_readable(void* data, int fd, uint32_t) {
      auto* self = static_cast<Receiver*>(data);
      char drain[64];
      while (::read(fd, drain, sizeof drain) > 0) {
      }
      std::deque<Message> taken;
      {
        std::lock_guard lock(self->shared_->mutex);
        taken.swap(self->shared_->queue);
      }
      for (auto& message : taken) self->handler_(std::move(message));
    }

    std::shared_ptr<Shared> shared_;
    std::function<void(Message)> handler_;
    std::unique_ptr<Source> source_;  // on the heap: the loop holds `this`, so the receiver stays put once attached
  };

  // Both ends, or the failure to make the pipe.
  static std::expected<std::pair<Sender, Receiver>, error::AppError> make() {
    auto shared = std::make_shared<Shared>();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return std::unexpected(error::AppError::host(fmt::format("wake-up pipe: {}", errno_text(errno))));
    }
    shared->read_fd = fds[0];
    shared->write_fd = fds[1];
    return std::pair<Sender, Receiver>{Sender(shared), Receiver(shared)};
  }
};

}  // namespace tavrin::audio::pw

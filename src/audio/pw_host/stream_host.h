#pragma once

// One connection to the server shared by every capture and playback stream of the process. A
// connection of its own per stream costs two threads per stream and two wake-ups per stream and
// cycle (the data loop meeting the server's cycle, then the stream's main loop running the process
// event); here one thread runs the main loop (setting streams up, their state events, their
// teardown: nothing per cycle) and PipeWire's data-loop thread, held at real-time priority, runs
// the process events of every stream.
//
// The host lives while something holds it: every stream handle keeps it, and the last one to go
// stops its thread. Once its server is gone it is never handed out again; the next stream gets a
// fresh connection.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/pw/handles.h"
#include "audio/pw/loop_channel.h"
#include "audio/pw/stream_ref.h"
#include "error/app_error.h"

namespace tavrin::audio::pw_host {

// A playback stream that is not scheduled by the server's cycle but processed when a capture
// of the same host hands its cycle on (PW_STREAM_FLAG_TRIGGER): capture and playback are then
// processed in one wake-up of the data loop instead of two. Host thread only.
class Follower {
 public:
  virtual pw_stream* stream() noexcept = 0;
  // Whether the stream may be processed now: the server has started it, so its format and
  // buffers are set up. One that is triggered before (or while it is paused) runs its converter
  // unconfigured. A leader hands its cycle on only to the followers that are ready.
  virtual bool ready() const noexcept = 0;
  // The capture it followed is going away: from now on it must be scheduled by the server again.
  virtual void leader_gone() = 0;

 protected:
  ~Follower() = default;
};

// What a stream keeps on the host's thread (its PipeWire objects and its callback); released
// there, when its handle goes, when it has ended by itself, or when the host ends.
class Resident {
 public:
  virtual ~Resident() = default;
  // On the host's thread, when the stream has ended by itself, just before it is released.
  virtual void ended() {}
  // Whether the stream can hand its cycle on to one more follower (a running capture of a sink's
  // monitor).
  virtual bool can_lead() const noexcept { return false; }
  // Takes `follower` on, until unlead(follower) or until this stream goes (which calls
  // leader_gone() first), and hands the cycle on to it from the next cycle on whenever it is
  // ready. Only after can_lead() said yes.
  virtual void lead(Follower&) {}
  virtual void unlead(Follower&) {}
  // A follower's readiness changed: from the next cycle on, the cycle is handed on to those
  // that are ready.
  virtual void followers_changed() {}
};

class StreamHost {
 public:
  using Work = std::move_only_function<void(pw::Connection&)>;

  // The running host, or a new one connected (on its own thread; this waits for that) to the
  // server the environment names. Fails with "pipewire: {}" when it cannot connect.
  static std::expected<std::shared_ptr<StreamHost>, error::AppError> acquire();

  StreamHost(const StreamHost&) = delete;
  StreamHost& operator=(const StreamHost&) = delete;
  // Stops the thread and waits for it; whatever still resides there is released first. Never
  // on the host's own thread.
  ~StreamHost();

  // Runs `work` on the host's thread and waits until it has run. False, with `work` not run, when
  // the thread has ended.
  bool run(Work work);
  // Queues `work` for the host's next turn without waiting; for the host's own thread, where a
  // stream's event must not release the stream it comes from.
  void post(Work work);

  // Host thread only: keeps `resident` until evict(id) or the host ends; its id.
  std::uint64_t admit(std::unique_ptr<Resident> resident);
  // Runs `make(connection)` on the host's thread and admits the stream it gives: an opened stream
  // (a unique_ptr to a Resident with an `id` member, set here) or why it could not open. The new
  // stream's id; "pipewire: the connection to the server was lost" when the thread has ended.
  template <typename Make>
  std::expected<std::uint64_t, error::AppError> open_stream(Make&& make) {
    std::optional<std::expected<std::uint64_t, error::AppError>> opened;
    const bool ran = run([&](pw::Connection& connection) {
      auto stream = make(connection);
      if (!stream) {
        opened = std::unexpected(std::move(stream.error()));
        return;
      }
      auto* admitted = stream->get();
      admitted->id = admit(std::move(*stream));
      opened = admitted->id;
    });
    if (!ran || !opened) return std::unexpected(server_lost());
    return std::move(*opened);
  }
  // Host thread only: releases the resident `id`, if it is still there.
  void evict(std::uint64_t id);
  // Host thread only: ended() then evict(id), if `id` is still there.
  void end(std::uint64_t id);
  // Host thread only: the resident `id`, none once it is released.
  Resident* find(std::uint64_t id) noexcept;

  // The "node.group" of the host's captures and of the playbacks that follow them: the server
  // schedules a group's nodes in one cycle, under one driver, so that a capture's cycle is the
  // one its followers must be processed in.
  const std::string& group() const noexcept { return group_; }

  // Whether the server went away (any thread).
  bool lost() const noexcept { return lost_.load(std::memory_order_acquire); }

 private:
  static error::AppError server_lost();
  struct Call;
  using Channel = pw::LoopChannel<Call>;

  StreamHost() = default;
  void thread_body(Channel::Receiver receiver, std::promise<std::expected<void, error::AppError>> connected);
  static void on_core_error(void* data, std::uint32_t id, int seq, int res, const char* message);

  std::atomic<bool> lost_{false};
  std::string group_;
  std::uint64_t next_id_ = 1;                                     // host thread only
  std::map<std::uint64_t, std::unique_ptr<Resident>> residents_;  // host thread only
  std::optional<Channel::Sender> calls_;
  std::thread thread_;
};

}  // namespace tavrin::audio::pw_host

#pragma once

// How a running stream learns that it has ended without being asked to: the server went away,
// or the node it was aimed at vanished or was never there. A stream aimed at a node asks the
// session manager not to move it elsewhere then (a capture of one device must never become a
// capture of another, nor a speaker play on some other device), so the stream ends instead and
// the fault is reported.

#include <pipewire/pipewire.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/pw/handles.h"
#include "error/app_error.h"

namespace tavrin::audio::pw {

inline constexpr std::string_view SERVER_LOST_TEXT = "the connection to the server was lost";
inline constexpr std::string_view APPLICATION_NAME = "Tavrin";

// What the server lists a stream as: its node name and a description a user can read.
struct StreamNames {
  std::string node_name;
  std::string description;
};

// "{prefix}.{node id}", the id kept to the characters a node name is usually made of.
std::string node_name_for(std::string_view prefix, std::string_view node_id);

// Where a stream's end is reported, shared with whoever started it.
struct StreamReport {
  // Set by every stream that shares it once the server is gone; the first to set it logs the
  // loss, the others stay silent.
  std::shared_ptr<std::atomic<bool>> server_lost;
  // Set when the stream has ended by itself.
  std::shared_ptr<std::atomic<bool>> failed;
  // Told why the stream ended by itself, also when another stream wrote the lost server's
  // record: each stream's node reports its own end. Runs on the connection's thread.
  std::function<void(const error::AppError&)> told{};
};

// The properties every stream of the program carries: the application name, the node name and
// description, and for a stream aimed at a node the two that keep it there.
void set_stream_properties(pw_properties* props, const StreamNames& names, bool targeted);

// Listens to one stream and its connection on the connection's thread and calls `ended` once
// when the stream ends without being asked to. Register it before connecting the stream, and
// release it before the stream (its own teardown is no end to report).
class StreamWatch {
 public:
  // `target`: the node the stream is aimed at (for the texts), none for the default one.
  // `ended` runs inside the stream's or the core's event: it must not destroy the stream there.
  StreamWatch(Connection& connection, pw_stream* stream, std::optional<std::string> target,
              std::function<void()> ended);
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  // Once `ended` has been called: why the stream ended, none when it was asked to.
  //   the server gone:           host "pipewire: the connection to the server was lost"
  //   the target never linked:   device "device {target} is not available"
  //   the target gone later:     device "device {target} was disconnected"
  //   an untargeted stream:      stream "pipewire stream ended: {reason}"
  std::optional<error::AppError> fault() const;
  bool server_lost() const noexcept { return server_lost_; }

 private:
  static void on_state(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_core_error(void* data, std::uint32_t id, int seq, int res, const char* message);

  void end();

  std::function<void()> ended_call_;
  std::optional<std::string> target_;
  bool linked_ = false;
  bool ended_ = false;
  bool server_lost_ = false;
  std::string reason_;
  Hook stream_hook_;
  Hook core_hook_;
};

// Logs a stream's fault at error level as "{what}: {fault}", a lost server once for all the
// streams sharing `report`, sets the report's flags and tells the report.
void report_fault(std::string_view what, const StreamWatch& watch, const error::AppError& fault,
                  const StreamReport& report);

}  // namespace tavrin::audio::pw

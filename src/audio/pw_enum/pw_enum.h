#pragma once

// One-shot listings of the server's nodes of one media class ("Audio/Source", "Audio/Sink"):
// each call opens its own connection, collects the registry's initial globals, and closes it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/pw/handles.h"
#include "error/app_error.h"

namespace tavrin::audio::pw_enum {

struct PwNode {
  std::string name;         // "node.name"
  std::string description;  // "node.description", or `name` when that is missing or empty
  std::uint32_t id = 0;     // the global id in the registry

  friend bool operator==(const PwNode&, const PwNode&) = default;
};

// One application output stream ("Stream/Output/Audio") with the properties that identify it;
// each is none when the stream does not carry it.
struct AppStreamNode {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> serial;    // "object.serial", when a decimal unsigned 32-bit number
  std::optional<std::string> binary;      // "application.process.binary"
  std::optional<std::string> app_name;    // "application.name"
  std::optional<std::string> node_name;   // "node.name"
};

inline constexpr std::string_view APP_STREAM_CLASS = "Stream/Output/Audio";

// The application output streams, in the server's announcement order, on the calling thread.
// The registry does not announce a stream's process binary, so every stream is bound to read its
// full properties; that takes a second round trip. Fails as snapshot does.
std::expected<std::vector<AppStreamNode>, error::AppError> app_streams(
    std::chrono::milliseconds timeout = pw::SERVER_TIMEOUT);

// The nodes whose "media.class" is exactly `media_class`, in the server's announcement order.
// Runs snapshot on a thread of its own and waits for it. Fails with "pipewire: {}" (no server,
// no answer within the time limit) or "pipewire enum thread panicked".
std::expected<std::vector<PwNode>, error::AppError> nodes_by_class(std::string_view media_class);

// The listing itself, on the calling thread, with every PipeWire object created and released
// here. `timeout` bounds the wait for the server's answer.
std::expected<std::vector<PwNode>, error::AppError> snapshot(std::string_view media_class,
                                                             std::chrono::milliseconds timeout = pw::SERVER_TIMEOUT);

}  // namespace tavrin::audio::pw_enum

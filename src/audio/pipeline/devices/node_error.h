#pragma once

// A device stream that ends by itself (its device went away or was never there, the server was
// lost) is told to the page on its node: "audio://node_error" {nodeId, error}, the error's
// display text.

#include <string>
#include <string_view>

#include "audio/pw/stream_watch.h"
#include "commands/app_handle.h"
#include "error/app_error.h"

namespace tavrin::audio::pipeline::devices {

inline constexpr std::string_view NODE_ERROR_EVENT = "audio://node_error";

// Emits the event; an emission failure is ignored.
void emit_node_error(commands::AppHandle& app, std::string_view node_id, const error::AppError& error) noexcept;

// `report` with its `told` emitting the event for `node_id` (unchanged without an app handle).
// Made for a stream being opened: the node's device counts as running from here on, and as
// ended once its error has been told.
pw::StreamReport reporting_on_node(pw::StreamReport report, const commands::SharedAppHandle& app, std::string node_id);

// Whether `node_id`'s device stream ended and was told since a stream was last opened for it.
// Lesser troubles of its output (silence in place of late audio) are not told over that error.
bool device_ended(std::string_view node_id);

}  // namespace tavrin::audio::pipeline::devices

#pragma once

// Plugin editor windows: one shell window per plugin node, with the node's plugin view embedded.
// Every way a window closes (the user, close, a failed open, the node's instance retired) passes
// through its close handler, which removes the view and emits "plugin://editor-closed" with the
// node id once.

#include <expected>
#include <string>
#include <string_view>

namespace tavrin::audio::plugins::editor {

inline constexpr const char* CLOSED_EVENT = "plugin://editor-closed";

// Opens the node's editor, or focuses the one already open. Not on the main thread: it waits for
// main-thread work. The error is the text of the step that failed; a window made before it is
// closed again.
std::expected<void, std::string> open(std::string_view node_id, std::string_view title);

// Removes the node's view and closes its window. Never fails.
void close(std::string_view node_id);

}  // namespace tavrin::audio::plugins::editor

#pragma once

// The libraries a graph's inputs load on their first use, loaded ahead by the thread that is
// about to send that graph to the "audio" thread. Loaded there, they would count against the
// bound a request waits for its answer (audio_request.h): FFmpeg's libraries, which every audio
// file is opened through, take seconds to load on a loaded machine, and a first start with a file
// was refused as an unanswered audio thread. Call it from a thread that may block (the blocking
// pool, a tool's own thread); a library loaded already costs nothing.

#include "audio/graph/graph_spec.h"

namespace tavrin::commands {

// Which of them a graph needs: found where the graph is at hand, loaded where blocking is allowed.
struct StartLibraries {
  bool ffmpeg = false;  // an audio file input

  void load() const;
};

StartLibraries start_libraries(const audio::graph::GraphSpec& graph);

}  // namespace tavrin::commands

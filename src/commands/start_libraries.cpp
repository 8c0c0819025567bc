/*
 * Looks for an audio file among a graph's nodes and loads FFmpeg only if there is one; an empty
 * graph loads nothing.
 */
#include "commands/start_libraries.h"

#include "audio/ffmpeg/libraries.h"

#include <algorithm>

namespace tavrin::commands {

StartLibraries start_libraries(const audio::graph::GraphSpec& graph) {
  return {.ffmpeg = std::ranges::any_of(graph.nodes, [](const audio::graph::NodeSpec& node) {
            return node.kind == audio::graph::NodeKind::AudioFile;
          })};
}

void StartLibraries::load() const {
  if (ffmpeg) audio::ffmpeg::load_libraries();
}

}  // namespace tavrin::commands

#pragma once

// The messages of the "audio" control thread. Each carries its own reply slot, answered exactly
// once whatever the pipeline's state.

#include "audio/engine/channel.h"
#include "audio/engine/reply.h"
#include "audio/graph/graph_spec.h"
#include "audio/graph/valid_graph.h"
#include "commands/app_handle.h"
#include "error/app_error.h"
#include "json/value.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace tavrin::audio::engine {

// Success, or the error the interface receives.
using Result = std::expected<void, error::AppError>;

struct Command {
  struct Start {
    graph::ValidGraph graph;  // validated by the sender, with no active recorders
    std::string pipeline_id;
    commands::SharedAppHandle app;
    ReplySender<Result> reply;
  };
  struct Stop {
    ReplySender<Result> reply;
  };
  struct Reconcile {
    graph::GraphSpec graph;  // not validated yet: the control thread validates it
    commands::SharedAppHandle app;
    ReplySender<Result> reply;
  };
  struct UpdateEffect {
    std::string node_id;
    json::Value data;  // the node's data record, unread
    ReplySender<Result> reply;
  };
  struct SeekAudioFile {
    std::string node_id;
    std::int64_t frame;
    ReplySender<Result> reply;
  };
  struct SetAudioFileLoop {
    std::string node_id;
    bool enabled;
    ReplySender<Result> reply;
  };
  struct SetAudioFilePaused {
    std::string node_id;
    bool paused;
    ReplySender<Result> reply;
  };
  struct SetInputVolume {
    std::string node_id;
    float volume;  // linear, 1.0 unity; stored as given within +-1e6 (+120 dB), NaN ignored
    ReplySender<Result> reply;
  };
  struct IsRunning {
    ReplySender<bool> reply;
  };
  struct ActivePipelineId {
    ReplySender<std::optional<std::string>> reply;
  };
  struct OutputLatencyMs {
    ReplySender<std::uint32_t> reply;
  };

  std::variant<Start, Stop, Reconcile, UpdateEffect, SeekAudioFile, SetAudioFileLoop, SetAudioFilePaused,
               SetInputVolume, IsRunning, ActivePipelineId, OutputLatencyMs>
      variant;
};

using CommandSender = Sender<Command>;
using CommandReceiver = Receiver<Command>;

}  // namespace tavrin::audio::engine

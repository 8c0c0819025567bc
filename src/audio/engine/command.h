#pragma once

// The messages of the "audio" control thread. Each carries its own reply slot, answered exactly
// once whatever the pipeline's state.

#include "audio/graph/graph_spec.h"
#include "audio/graph/valid_graph.h"
#include "commands/app_handle.h"
#include "error/app_error.h"
#include "json/value.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"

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
    runtime::OneshotSender<Result> reply;
  };
  struct Stop {
    runtime::OneshotSender<Result> reply;
  };
  struct Reconcile {
    graph::GraphSpec graph;  // not validated yet: the control thread validates it
    commands::SharedAppHandle app;
    runtime::OneshotSender<Result> reply;
  };
  struct UpdateEffect {
    std::string node_id;
    json::Value data;  // the node's data record, unread
    runtime::OneshotSender<Result> reply;
  };
  struct SeekAudioFile {
    std::string node_id;
    std::int64_t frame;
    runtime::OneshotSender<Result> reply;
  };
  struct SetAudioFileLoop {
    std::string node_id;
    bool enabled;
    runtime::OneshotSender<Result> reply;
  };
  struct SetAudioFilePaused {
    std::string node_id;
    bool paused;
    runtime::OneshotSender<Result> reply;
  };
  struct SetInputVolume {
    std::string node_id;
    float volume;  // linear, 1.0 unity; stored as given within +-1e6 (+120 dB), NaN ignored
    runtime::OneshotSender<Result> reply;
  };
  struct IsRunning {
    runtime::OneshotSender<bool> reply;
  };
  struct ActivePipelineId {
    runtime::OneshotSender<std::optional<std::string>> reply;
  };
  struct OutputLatencyMs {
    runtime::OneshotSender<std::uint32_t> reply;
  };

  std::variant<Start, Stop, Reconcile, UpdateEffect, SeekAudioFile, SetAudioFileLoop, SetAudioFilePaused,
               SetInputVolume, IsRunning, ActivePipelineId, OutputLatencyMs>
      variant;
};

using CommandSender = runtime::Sender<Command>;
using CommandReceiver = runtime::Receiver<Command>;

}  // namespace tavrin::audio::engine

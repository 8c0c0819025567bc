#pragma once

// The state machine of the "audio" control thread, over the pipeline type it drives (the
// running ActivePipeline in the program, a recording stand-in in tests). Idle until a Start
// succeeds; running until a Stop or the end of the channel. Every message gets exactly one
// answer; messages that only make sense while running succeed silently while idle.

#include "audio/engine/command.h"
#include "audio/pipeline/input_state.h"
#include "lib/panic_hook.h"
#include "logs/log.h"
#include "logs/targets.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tavrin::audio::engine {

inline constexpr std::string_view LOG_TARGET = logs::targets::AUDIO_ENGINE;
// How often the loop looks for graphs its workers have taken, while some are still out.
inline constexpr std::chrono::milliseconds SETTLE_POLL{5};

// What the thread holds while a pipeline runs. The pipeline is made in place and never moves:
// its threads hold references to cells it owns.
template <typename Pipeline>
struct BasicRunningPipeline {
  explicit BasicRunningPipeline(std::string pipeline_id) : id(std::move(pipeline_id)) {}
  BasicRunningPipeline(const BasicRunningPipeline&) = delete;
  BasicRunningPipeline& operator=(const BasicRunningPipeline&) = delete;

  std::string id;  // from the Start that made it; fixed while it runs
  Pipeline pipeline;
};

namespace detail {

template <typename Pipeline>
class ControlLoop {
 public:
  void handle(Command::Start& c) {
    if (running_) {
      TLOG_AT(logs::Level::Warn, LOG_TARGET, "start ignored: pipeline already running");
      std::move(c.reply).send(std::unexpected(error::AppError::already_running()));
      return;
    }
    running_.emplace(std::move(c.pipeline_id));
    Result result = running_->pipeline.reconcile(std::move(c.graph), c.app);
    if (!result) {
      // The partly built pipeline goes first: whatever it had started is stopped before the
      // failure is reported.
      running_.reset();
      TLOG_AT(logs::Level::Error, LOG_TARGET, "failed to start pipeline", logs::error("error", result.error()));
      std::move(c.reply).send(std::move(result));
      return;
    }
    TLOG_AT(logs::Level::Info, LOG_TARGET, "pipeline built and running");
    std::move(c.reply).send({});
  }

  void handle(Command::Stop& c) {
    if (!running_) {
      TLOG_AT(logs::Level::Warn, LOG_TARGET, "stop ignored: pipeline not running");
      std::move(c.reply).send({});
      return;
    }
    running_.reset();  // tears everything down before it returns
    TLOG_AT(logs::Level::Info, LOG_TARGET, "pipeline torn down");
    std::move(c.reply).send({});
  }

  void handle(Command::Reconcile& c) {
    if (!running_) {
      std::move(c.reply).send(std::unexpected(error::AppError::not_running()));
      return;
    }
    // Running either way afterwards, with the same id: a validation error leaves the pipeline as
    // it was, a failed apply leaves it empty.
    Result result = running_->pipeline.reconcile_spec(c.graph, c.app);
    if (!result) {
      TLOG_AT(logs::Level::Error, LOG_TARGET, "reconcile failed", logs::error("error", result.error()));
    }
    std::move(c.reply).send(std::move(result));
  }

  void handle(Command::UpdateEffect& c) {
    if (running_) running_->pipeline.update_effect(c.node_id, c.data);
    std::move(c.reply).send({});
  }

  void handle(Command::SeekAudioFile& c) {
    if (running_) running_->pipeline.seek_audio_file(c.node_id, c.frame);
    std::move(c.reply).send({});
  }

  void handle(Command::SetAudioFileLoop& c) {
    if (running_) running_->pipeline.set_audio_file_loop(c.node_id, c.enabled);
    std::move(c.reply).send({});
  }

  void handle(Command::SetAudioFilePaused& c) {
    if (running_) running_->pipeline.set_audio_file_paused(c.node_id, c.paused);
    std::move(c.reply).send({});
  }

  void handle(Command::SetInputVolume& c) {
    const auto volume = pipeline::usable_volume(c.volume);
    if (running_ && volume) running_->pipeline.set_input_volume(c.node_id, *volume);
    std::move(c.reply).send({});
  }

  void handle(Command::IsRunning& c) { std::move(c.reply).send(running_.has_value()); }

  void handle(Command::ActivePipelineId& c) {
    std::move(c.reply).send(running_ ? std::optional<std::string>(running_->id) : std::nullopt);
  }

  void handle(Command::OutputLatencyMs& c) {
    std::move(c.reply).send(running_ ? running_->pipeline.output_latency_ms() : std::uint32_t{0});
  }

  // A pipeline still running when the channel closes is torn down here.
  void finish() { running_.reset(); }

  // Between messages: lets the pipeline finish what an edit left for its workers to take (the
  // consumers of swapped-out graphs). True while some of it is still to come.
  bool settle() {
    if constexpr (requires(Pipeline& p) {
                    { p.settle_handovers() } -> std::same_as<bool>;
                  }) {
      return running_ && running_->pipeline.settle_handovers();
    } else {
      return false;
    }
  }

 private:
  std::optional<BasicRunningPipeline<Pipeline>> running_;
};

}  // namespace detail

// Serves `rx` until every sender is gone. Nothing escapes: a failure thrown while handling a
// message ends the thread as a panic would. The message, its reply slot and the pipeline are
// released on the way out, the channel is closed (later sends fail, queued messages are dropped
// with their reply slots) and the failure goes to the panic hook.
template <typename Pipeline>
void serve(CommandReceiver rx) noexcept {
  try {
    detail::ControlLoop<Pipeline> loop;
    TLOG_AT(logs::Level::Info, LOG_TARGET, "audio thread started");
    // An edit never waits for the workers to take their graphs: while what they leave behind is
    // still to be released, the loop looks again every SETTLE_POLL between messages.
    bool unsettled = false;
    for (;;) {
      auto message = unsettled ? rx.blocking_recv_for(SETTLE_POLL) : rx.blocking_recv();
      if (!message) {
        if (message.error() != runtime::Errc::TimedOut) break;
        unsettled = loop.settle();
        continue;
      }
      std::visit([&](auto& command) { loop.handle(command); }, message->variant);
      unsettled = loop.settle();
    }
    TLOG_AT(logs::Level::Info, LOG_TARGET, "audio thread stopped");
    loop.finish();
  } catch (...) {
    // Dropping the receiver refuses later sends and drops the queued messages, which closes
    // their reply slots: their senders hear at once instead of waiting out their time.
    { CommandReceiver gone = std::move(rx); }
    lib::report_panic(lib::current_exception_text());
  }
}

}  // namespace tavrin::audio::engine

#pragma once

// The running outputs of the pipeline. Releasing a state stops what it runs: a speaker's stream
// first, then its worker; a recorder, sender or monitor worker is told to stop and waited for
// (a recorder finalizes its file before it ends). Move-only; a moved-from state stops nothing.

#include "audio/effects/level_meter.h"
#include "audio/pipeline/dag/output_graph.h"
#include "audio/pipeline/sig/output_sig.h"
#include "audio/pipeline/output/speaker_handles.h"
#include "audio/pipeline/speaker_io.h"
#include "audio/pipeline/worker/dsp_worker.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

namespace tavrin::audio::pipeline {

using StopFlag = std::shared_ptr<std::atomic<bool>>;
// Hands a running output's worker its replacement graphs.
using GraphCtrl = worker::WorkerCtrl<dag::OutputGraph>;

struct SpeakerState {
  output::linux::SpeakerHandle stream;
  output::SpeakerWorker worker;
  sig::OutputSig sig;
  GraphCtrl ctrl;
  std::shared_ptr<std::atomic<bool>> failed;  // while set, the speaker reports no current signature
  effects::level_meter::MeterHandle meter;
  output::SpeakerIo speaker_io;
  std::uint32_t rate = 0;  // device rate, Hz

  SpeakerState(output::linux::SpeakerHandle stream_, output::SpeakerWorker worker_, sig::OutputSig sig_,
               GraphCtrl ctrl_, std::shared_ptr<std::atomic<bool>> failed_, effects::level_meter::MeterHandle meter_,
               output::SpeakerIo speaker_io_, std::uint32_t rate_)
      : stream(std::move(stream_)),
        worker(std::move(worker_)),
        sig(std::move(sig_)),
        ctrl(std::move(ctrl_)),
        failed(std::move(failed_)),
        meter(std::move(meter_)),
        speaker_io(std::move(speaker_io_)),
        rate(rate_) {}
  SpeakerState(SpeakerState&&) noexcept = default;
  ~SpeakerState() {
    stream.release();
    worker.release();
    stream.end_live();
  }
};

// The thread part shared by recorders, wire senders and the monitor.
class WorkerThread {
 public:
  // `ended`, when given, is set by the thread itself as its last act.
  WorkerThread(StopFlag stop, std::thread thread, StopFlag ended = nullptr)
      : stop_(std::move(stop)), thread_(std::move(thread)), ended_(std::move(ended)) {}
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&&) = delete;
  ~WorkerThread() { join(); }

  // Tells the worker to stop without waiting for it.
  void request_stop() noexcept {
    if (stop_) stop_->store(true, std::memory_order_release);
  }
  // Tells it to stop and waits for it; how it ended is of no interest.
  void join() noexcept {
    request_stop();
    if (thread_.joinable()) thread_.join();
  }
  // Whether the thread has finished on its own (a recorder whose encoder failed): it takes no
  // more graphs and feeds nothing.
  bool ended() const noexcept { return ended_ && ended_->load(std::memory_order_acquire); }

 private:
  StopFlag stop_;
  std::thread thread_;
  StopFlag ended_;
};

// In each of these the worker comes last, so that it is stopped and joined before the rest
// (its graph hand-over above all) is released.
struct RecorderState {
  sig::OutputSig sig;
  GraphCtrl ctrl;
  std::uint32_t rate = 0;  // output rate, Hz
  WorkerThread worker;     // stop flag, join handle and the thread's end mark
};

struct WireSenderState {
  sig::OutputSig sig;
  GraphCtrl ctrl;
  std::uint32_t rate = 0;
  WorkerThread worker;
};

struct MonitorState {
  sig::OutputSig sig;
  GraphCtrl ctrl;
  WorkerThread worker;
};

}  // namespace tavrin::audio::pipeline

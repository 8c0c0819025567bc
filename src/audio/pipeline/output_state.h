#pragma once

// The running outputs of the pipeline. Releasing a state stops what it runs: a speaker's stream
// first, then its worker; a recorder, sender or monitor worker is told to stop and waited for
// (a recorder finalizes its file before it ends). Move-only; a moved-from state stops nothing.

#include "audio/effects/level_meter.h"
#include "audio/pipeline/dag/output_graph.h"
#include "audio/pipeline/output/output_worker.h"
#include "audio/pipeline/output/speaker_handles.h"
#include "audio/pipeline/sig/output_sig.h"
#include "audio/pipeline/speaker_io.h"
#include "audio/pipeline/worker/dsp_worker.h"
#include "lib/owned_thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace tavrin::audio::pipeline {

// Hands a running output's worker its replacement graphs.
using GraphCtrl = worker::WorkerCtrl<dag::OutputGraph>;

struct SpeakerState {
  output::linux_os::SpeakerHandle stream;
  lib::OwnedThread worker;
  sig::OutputSig sig;
  GraphCtrl ctrl;
  std::shared_ptr<std::atomic<bool>> failed;  // while set, the speaker reports no current signature
  effects::level_meter::MeterHandle meter;
  output::SpeakerIo speaker_io;
  std::uint32_t rate = 0;  // device rate, Hz

  SpeakerState(output::linux_os::SpeakerHandle stream_, lib::OwnedThread worker_, sig::OutputSig sig_, GraphCtrl ctrl_,
               std::shared_ptr<std::atomic<bool>> failed_, effects::level_meter::MeterHandle meter_,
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
    worker.join();
    stream.end_live();
  }
};

// In each of these the worker comes after what it reads, so that it is stopped and joined before
// the rest (its graph hand-over above all) is released.
struct RecorderState {
  sig::OutputSig sig;
  GraphCtrl ctrl;
  std::uint32_t rate = 0;  // output rate, Hz
  lib::OwnedThread worker;  // finished once the recording has ended, however it ended
  // Whether its graph reads a device capture, kept up to date across swaps; the worker holds
  // its own reference.
  std::shared_ptr<std::atomic<bool>> reads_devices{};
  // The captures it records when it records nothing else, kept up to date the same way.
  std::shared_ptr<output::DeviceFeeds> device_feeds{};
};

struct WireSenderState {
  sig::OutputSig sig;
  GraphCtrl ctrl;
  std::uint32_t rate = 0;
  lib::OwnedThread worker;  // finished once its device captures have lost their server
  // Whether its graph reads a device capture, kept up to date across swaps.
  std::shared_ptr<std::atomic<bool>> reads_devices = std::make_shared<std::atomic<bool>>(false);
};

struct MonitorState {
  sig::OutputSig sig;
  GraphCtrl ctrl;
  lib::OwnedThread worker;
};

}  // namespace tavrin::audio::pipeline

#include "audio/playback/playback.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "audio/pipeline/output/rt_thread.h"
#include "audio/pw/handles.h"
#include "audio/pw/stream_format.h"
#include "lib/panic_hook.h"
#include "logs/log.h"

namespace tavrin::audio::playback {

namespace {

constexpr std::uint32_t FRAME_BYTES = pw::STREAM_CHANNELS * pw::STREAM_BYTES_PER_SAMPLE;

struct Process {
  pw_stream* stream = nullptr;
  UserData* data = nullptr;
};

// RT (the connection's data-loop thread).
void on_process(void* opaque) noexcept {
  auto* process = static_cast<Process*>(opaque);
  pw_buffer* buffer = pw_stream_dequeue_buffer(process->stream);
  if (buffer == nullptr) return;
  fill_buffer(*buffer->buffer, *process->data, buffer->requested);
  pw_stream_queue_buffer(process->stream, buffer);
}

}  // namespace

void fill_buffer(spa_buffer& buffer, UserData& data, std::uint64_t requested_frames) noexcept {
  if (buffer.n_datas == 0 || buffer.datas == nullptr) return;
  spa_data& plane = buffer.datas[0];
  if (plane.data == nullptr || plane.chunk == nullptr) return;
  std::size_t n = std::min<std::size_t>(plane.maxsize / pw::STREAM_BYTES_PER_SAMPLE, data.scratch.size());
  if (requested_frames > 0) n = std::min<std::size_t>(n, requested_frames * pw::STREAM_CHANNELS);
  if (n == 0) return;
  const std::span<float> slice = data.scratch.first(n);
  std::fill(slice.begin(), slice.end(), 0.0F);
  const std::size_t m = std::min(n, data.fill(slice));
  std::memcpy(plane.data, slice.data(), m * sizeof(float));
  plane.chunk->offset = 0;
  plane.chunk->stride = FRAME_BYTES;
  plane.chunk->size = static_cast<std::uint32_t>(m * sizeof(float));
}

std::expected<void, error::AppError> run(LoopChannel::Receiver terminate_end, const std::string& target, UserData& data,
                                         const StreamSetup& setup, Outcome* outcome) {
  auto connection = pw::connect();
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The buffers are filled on the data loop's thread as each cycle asks for them (the fills are
  // real-time safe: a lock-free ring, a decoded cue); at ordinary priority a loaded machine makes
  // that thread miss whole cycles of the device.
  const pipeline::output::DataLoopRt rt(*connection, "playback", pw::STREAM_RATE);

  LoopChannel::Receiver terminate = std::move(terminate_end);
  pw_main_loop* loop = connection->loop.get();
  if (auto attached = terminate.attach(connection->pw(), [loop](Terminate) { pw_main_loop_quit(loop); });
      !attached) {
    return std::unexpected(std::move(attached.error()));
  }

  pw_properties* props = pw_properties_new(nullptr, nullptr);
  if (props == nullptr) return std::unexpected(pw::pipewire_error(pw::errno_text(errno)));
  pw_properties_set(props, PW_KEY_MEDIA_TYPE, "Audio");
  pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Playback");
  pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Music");
  pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());
  pw::set_stream_properties(props, setup.names, !target.empty());
  // pw_stream_new takes the properties, also when it fails.
  pw::Stream stream(pw_stream_new(connection->core.get(), std::string(STREAM_NAME).c_str(), props));
  if (!stream) return std::unexpected(pw::pipewire_error(pw::errno_text(errno)));

  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = on_process;
    return e;
  }();
  Process process{stream.get(), &data};
  pw::Hook listener;
  pw_stream_add_listener(stream.get(), listener.get(), &events, &process);
  pw::StreamWatch watch(*connection, stream.get(), target.empty() ? std::nullopt : std::optional<std::string>(target));

  const pw::StreamFormat format;
  const spa_pod* params[] = {format.pod()};
  const int connected = pw_stream_connect(
      stream.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
      params, 1);
  if (connected < 0) return std::unexpected(pw::pipewire_error(pw::errno_text(connected)));

  pw_main_loop_run(loop);
  listener.remove();
  if (auto fault = watch.fault()) {
    pw::report_fault("pipewire playback", watch, *fault, setup.report);
    if (outcome != nullptr) outcome->set(std::move(*fault));
  }
  return {};
}

std::expected<Playback, error::AppError> Playback::start(std::string target, FillFunction fill, StreamSetup setup) {
  auto channel = LoopChannel::make();
  if (!channel) return std::unexpected(std::move(channel.error()));
  auto outcome = std::make_shared<Outcome>();
  try {
    std::thread thread([receiver = std::move(channel->second), target = std::move(target), fill = std::move(fill),
                        setup = std::move(setup), outcome]() mutable {
      try {
        auto scratch = std::make_unique<float[]>(MAX_BUFFER_SAMPLES);
        UserData data{std::move(fill), std::span<float>(scratch.get(), MAX_BUFFER_SAMPLES)};
        if (auto ran = run(std::move(receiver), target, data, setup, outcome.get()); !ran) {
          TLOG_ERROR(fmt::format("pipewire playback: {}", ran.error().debug()));
          if (setup.report.failed) setup.report.failed->store(true, std::memory_order_release);
          outcome->set(std::move(ran.error()));
        }
      } catch (...) {
        lib::report_panic(lib::current_exception_text());
      }
    });
    return Playback(std::move(channel->first), std::move(thread), std::move(outcome));
  } catch (const std::system_error& e) {
    return std::unexpected(error::AppError::stream(fmt::format("spawn pipewire playback thread: {}", e.what())));
  }
}

Playback::~Playback() {
  if (!thread_) return;
  terminate_.send(Terminate{});
  std::thread thread = std::move(*thread_);
  thread_.reset();
  if (thread.joinable()) thread.join();
}

}  // namespace tavrin::audio::playback

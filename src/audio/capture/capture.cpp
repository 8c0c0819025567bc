#include "audio/capture/capture.h"

#include <fmt/format.h>

#include "audio/pipeline/output/rt_thread.h"
#include "audio/pw/stream_format.h"
#include "audio/pw_enum/pw_enum.h"
#include "json/escape.h"
#include "lib/panic_hook.h"
#include "logs/log.h"

namespace tavrin::audio::capture::linux_os {

namespace {

struct Process {
  pw_stream* stream = nullptr;
  UserData* data = nullptr;
};

// RT (capture thread).
void on_process(void* opaque) noexcept {
  auto* process = static_cast<Process*>(opaque);
  pw_buffer* buffer = pw_stream_dequeue_buffer(process->stream);
  if (buffer == nullptr) return;
  deliver(*buffer->buffer, process->data->callback);
  pw_stream_queue_buffer(process->stream, buffer);
}

}  // namespace

void deliver(const spa_buffer& buffer, SampleCallback& callback) noexcept {
  if (buffer.n_datas == 0 || buffer.datas == nullptr) return;
  const spa_data& plane = buffer.datas[0];
  if (plane.chunk == nullptr || plane.data == nullptr) return;
  const std::uint64_t offset = plane.chunk->offset;
  const std::uint64_t size = plane.chunk->size;
  if (size == 0) return;
  if (offset + size > plane.maxsize) return;
  // The samples are read in place; a chunk that does not start on a sample boundary cannot be.
  if (offset % alignof(float) != 0) return;
  const auto* samples = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(plane.data) + offset);
  callback(std::span<const float>(samples, static_cast<std::size_t>(size / sizeof(float))));
}

std::expected<void, error::AppError> run(LoopChannel::Receiver terminate_end, const std::optional<std::string>& target,
                                         bool monitor, UserData& data, const StreamSetup& setup) {
  auto connection = pw::connect();
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Each cycle's buffer passes through the data loop's thread before it reaches this one.
  const pipeline::output::DataLoopRt rt(*connection, "capture data", pw::STREAM_RATE);

  LoopChannel::Receiver terminate = std::move(terminate_end);
  pw_main_loop* loop = connection->loop.get();
  if (auto attached = terminate.attach(connection->pw(), [loop](Terminate) { pw_main_loop_quit(loop); });
      !attached) {
    return std::unexpected(std::move(attached.error()));
  }

  pw_properties* props = pw_properties_new(nullptr, nullptr);
  if (props == nullptr) return std::unexpected(pw::pipewire_error(pw::errno_text(errno)));
  pw_properties_set(props, PW_KEY_MEDIA_TYPE, "Audio");
  pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Capture");
  pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Music");
  if (monitor) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  if (target) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target->c_str());
  pw::set_stream_properties(props, setup.names, target.has_value());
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
  pw::StreamWatch watch(*connection, stream.get(), target);

  const pw::StreamFormat format;
  const spa_pod* params[] = {format.pod()};
  const int connected = pw_stream_connect(stream.get(), PW_DIRECTION_INPUT, PW_ID_ANY,
                                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                                       PW_STREAM_FLAG_MAP_BUFFERS),
                                          params, 1);
  if (connected < 0) return std::unexpected(pw::pipewire_error(pw::errno_text(connected)));

  pw_main_loop_run(loop);
  listener.remove();
  if (auto fault = watch.fault()) pw::report_fault("pipewire capture", watch, *fault, setup.report);
  return {};
}

std::expected<Capture, error::AppError> spawn(std::optional<std::string> target, bool monitor, SampleCallback callback,
                                              StreamSetup setup) {
  auto channel = LoopChannel::make();
  if (!channel) return std::unexpected(std::move(channel.error()));
  try {
    std::thread thread([receiver = std::move(channel->second), target = std::move(target), monitor,
                        callback = std::move(callback), setup = std::move(setup)]() mutable {
      try {
        auto rt = pipeline::output::RtThread::promote("capture", pw::STREAM_RATE);
        UserData data{std::move(callback)};
        if (auto ran = run(std::move(receiver), target, monitor, data, setup); !ran) {
          TLOG_ERROR(fmt::format("pipewire capture: {}", ran.error().debug()));
          if (setup.report.failed) setup.report.failed->store(true, std::memory_order_release);
        }
      } catch (...) {
        lib::report_panic(lib::current_exception_text());
      }
    });
    return Capture(std::move(channel->first), std::move(thread));
  } catch (const std::system_error& e) {
    return std::unexpected(error::AppError::stream(fmt::format("spawn pipewire capture thread: {}", e.what())));
  }
}

Capture::~Capture() {
  if (!thread_) return;
  terminate_.send(Terminate{});
  std::thread thread = std::move(*thread_);
  thread_.reset();
  if (thread.joinable()) thread.join();
}

std::expected<Capture, error::AppError> Capture::start_source(std::string device, SampleCallback callback,
                                                              StreamSetup setup) {
  return spawn(std::move(device), false, std::move(callback), std::move(setup));
}

std::expected<Capture, error::AppError> Capture::start_sink_monitor(std::string sink, SampleCallback callback,
                                                                    StreamSetup setup) {
  return spawn(std::move(sink), true, std::move(callback), std::move(setup));
}

std::expected<Capture, error::AppError> Capture::start_app(std::string_view bundle_id, SampleCallback callback,
                                                           StreamSetup setup) {
  auto serial = resolve_serial(std::string(bundle_id));
  if (!serial) return std::unexpected(std::move(serial.error()));
  if (!*serial) {
    return std::unexpected(
        error::AppError::stream(fmt::format("no audio stream found for {}", tavrin::json::quoted_escaped(bundle_id))));
  }
  return spawn(std::to_string(**serial), false, std::move(callback), std::move(setup));
}

std::expected<std::optional<std::uint32_t>, error::AppError> serial_snapshot(std::string_view bundle_id,
                                                                             std::chrono::milliseconds timeout) {
  auto streams = pw_enum::app_streams(timeout);
  if (!streams) return std::unexpected(std::move(streams.error()));
  const auto is_id = [bundle_id](const std::optional<std::string>& v) { return v && *v == bundle_id; };
  for (const auto& stream : *streams) {
    if (!is_id(stream.binary) && !is_id(stream.app_name) && !is_id(stream.node_name)) continue;
    // A matching stream without a usable serial is passed over.
    if (stream.serial) return stream.serial;
  }
  return std::nullopt;
}

std::expected<std::optional<std::uint32_t>, error::AppError> resolve_serial(std::string bundle_id) {
  std::optional<std::expected<std::optional<std::uint32_t>, error::AppError>> result;
  try {
    std::thread lookup([&] {
      try {
        result = serial_snapshot(bundle_id);
      } catch (...) {
        lib::report_panic(lib::current_exception_text());
      }
    });
    lookup.join();
  } catch (const std::system_error& e) {
    return std::unexpected(error::AppError::host(fmt::format("pipewire serial lookup thread: {}", e.what())));
  }
  if (!result) return std::unexpected(error::AppError::host("pipewire serial lookup thread panicked"));
  return std::move(*result);
}

}  // namespace tavrin::audio::capture::linux_os

#include "audio/capture/capture.h"

#include <fmt/format.h>

#include <array>
#include <thread>
#include <utility>
#include <vector>

#include "audio/pw/stream_format.h"
#include "audio/pw_enum/own_thread.h"
#include "audio/pw_enum/pw_enum.h"
#include "audio/pw_host/stream_host.h"
#include "json/escape.h"
#include "logs/log.h"

namespace tavrin::audio::capture::linux_os {

namespace {

// RT (data-loop thread).
void on_process(void* opaque) noexcept;

// A capture stream on the host's thread: its PipeWire objects, released in reverse (the watch
// first, so that the teardown is not taken for an end; the callback last, once no cycle can
// reach it).
class CaptureStream final : public pw_host::Resident {
 public:
  CaptureStream(pw_host::StreamHost& host, SampleCallback callback, std::optional<std::string> target,
                StreamSetup setup)
      : host_(host), data_{std::move(callback)}, target_(std::move(target)), setup_(std::move(setup)) {}

  std::expected<void, error::AppError> open(pw::Connection& connection, bool monitor) {
    pw_properties* props = pw_properties_new(nullptr, nullptr);
    if (props == nullptr) return std::unexpected(pw::pipewire_error(pw::errno_text(errno)));
    pw_properties_set(props, PW_KEY_MEDIA_TYPE, "Audio");
    pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Capture");
    pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Music");
    if (monitor) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    if (target_) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target_->c_str());
    // A sink's monitor runs under the driver of the playbacks that may follow it (see
    // pw_host::Follower). A source does not lead: PipeWire's test tone source, driving such a
    // group, runs no cycle at all (pw-loopback stalls the same way), and a microphone that falls
    // silent is worth more than a saved wake-up.
    leads_ = monitor;
    if (leads_) pw_properties_set(props, PW_KEY_NODE_GROUP, host_.group().c_str());
    pw::set_stream_properties(props, setup_.names, target_.has_value());
    // pw_stream_new takes the properties, also when it fails.
    stream_.reset(pw_stream_new(connection.core.get(), std::string(STREAM_NAME).c_str(), props));
    if (!stream_) return std::unexpected(pw::pipewire_error(pw::errno_text(errno)));

    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.process = on_process;
      return e;
    }();
    connection_ = &connection;
    pw_stream_add_listener(stream_.get(), listener_.get(), &events, this);
    watch_.emplace(connection, stream_.get(), target_,
                   [this] { host_.post([host = &host_, id = id](pw::Connection&) { host->end(id); }); });

    const pw::StreamFormat format;
    const spa_pod* params[] = {format.pod()};
    // The process event runs on the data loop as the cycle delivers the buffer: waking a
    // second thread for it would cost a wake-up per cycle and up to a cycle of delay.
    const int connected =
        pw_stream_connect(stream_.get(), PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                       PW_STREAM_FLAG_RT_PROCESS),
                          params, 1);
    if (connected < 0) return std::unexpected(pw::pipewire_error(pw::errno_text(connected)));
    return {};
  }

  ~CaptureStream() override {
    // The followers stop being triggered before they hear of it, and both before the stream goes.
    auto leaving = std::exchange(followers_, {});
    if (leaving.empty()) return;
    publish_followers();
    for (pw_host::Follower* follower : leaving) follower->leader_gone();
  }

  void ended() override {
    if (auto fault = watch_->fault()) pw::report_fault("pipewire capture", *watch_, *fault, setup_.report);
  }

  bool can_lead() const noexcept override { return leads_ && stream_ && followers_.size() < MAX_FOLLOWERS; }
  void lead(pw_host::Follower& follower) override {
    followers_.push_back(&follower);
    publish_followers();
  }
  void unlead(pw_host::Follower& follower) override {
    std::erase(followers_, &follower);
    publish_followers();
  }
  void followers_changed() override { publish_followers(); }

  // RT (data-loop thread).
  void process() noexcept {
    if (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_.get()); buffer != nullptr) {
      deliver(*buffer->buffer, data_.callback);
      pw_stream_queue_buffer(stream_.get(), buffer);
    }
    // After the delivery, so that a follower's fill already finds this cycle's samples queued.
    for (std::size_t i = 0; i < rt_follower_count_; ++i) pw_stream_trigger_process(rt_followers_[i]);
  }

  std::uint64_t id = 0;  // on the host, set once admitted

 private:
  // Followers one capture hands its cycle on to: a capture heard on that many speakers at most.
  static constexpr std::size_t MAX_FOLLOWERS = 8;

  // Hands the ready followers to the data loop, which alone reads the copy it triggers from;
  // once this returns, no cycle triggers a follower that left the list or is no longer ready.
  void publish_followers() {
    std::array<pw_stream*, MAX_FOLLOWERS> next{};
    std::size_t count = 0;
    for (pw_host::Follower* follower : followers_) {
      if (follower->ready()) next[count++] = follower->stream();
    }
    const auto apply = [&] {
      rt_followers_ = next;
      rt_follower_count_ = count;
    };
    // A data loop that no longer runs processes nothing: the copy can be changed here then.
    if (connection_ == nullptr || !pw::run_on_data_loop(*connection_, apply)) apply();
  }

  pw_host::StreamHost& host_;
  pw::Connection* connection_ = nullptr;
  bool leads_ = false;                                    // a sink's monitor
  std::vector<pw_host::Follower*> followers_;             // host thread only
  std::array<pw_stream*, MAX_FOLLOWERS> rt_followers_{};  // data loop only
  std::size_t rt_follower_count_ = 0;                     // data loop only
  UserData data_;
  std::optional<std::string> target_;
  StreamSetup setup_;
  pw::Stream stream_;
  pw::Hook listener_;
  std::optional<pw::StreamWatch> watch_;
};

void on_process(void* opaque) noexcept { static_cast<CaptureStream*>(opaque)->process(); }

void report_start_failure(const error::AppError& error, const StreamSetup& setup) {
  TLOG_ERROR(fmt::format("pipewire capture: {}", error.debug()));
  if (setup.report.failed) setup.report.failed->store(true, std::memory_order_release);
  if (setup.report.told) setup.report.told(error);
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

std::expected<Capture, error::AppError> spawn(std::optional<std::string> target, bool monitor, SampleCallback callback,
                                              StreamSetup setup) {
  auto host = pw_host::StreamHost::acquire();
  if (!host) {
    report_start_failure(host.error(), setup);
    return Capture(nullptr, 0);
  }
  const StreamSetup reported{setup.names, setup.report};
  auto opened = (*host)->open_stream([&, raw = host->get()](pw::Connection& connection)
                                         -> std::expected<std::unique_ptr<CaptureStream>, error::AppError> {
    auto stream = std::make_unique<CaptureStream>(*raw, std::move(callback), std::move(target), std::move(setup));
    if (auto made = stream->open(connection, monitor); !made) return std::unexpected(std::move(made.error()));
    return stream;
  });
  if (!opened) {
    report_start_failure(opened.error(), reported);
    return Capture(nullptr, 0);
  }
  return Capture(std::move(*host), *opened);
}

Capture::~Capture() {
  if (!host_) return;
  (void)host_->run([host = host_.get(), id = id_](pw::Connection&) { host->evict(id); });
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
  return pw_enum::on_own_thread("pipewire serial lookup", [&bundle_id] { return serial_snapshot(bundle_id); });
}

}  // namespace tavrin::audio::capture::linux_os

#include "audio/playback/playback.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "audio/pw/handles.h"
#include "audio/pw/stream_format.h"
#include "audio/pw_host/stream_host.h"
#include "logs/log.h"

namespace tavrin::audio::playback {

namespace {

constexpr std::uint32_t FRAME_BYTES = pw::STREAM_CHANNELS * pw::STREAM_BYTES_PER_SAMPLE;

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

namespace {

// A playback stream on the host's thread: its PipeWire objects, released in reverse (the watch
// first, so that the teardown is not taken for an end; the fill last, once no cycle can reach it).
class PlaybackStream final : public pw_host::Resident, public pw_host::Follower {
 public:
  PlaybackStream(pw_host::StreamHost& host, FillFunction fill, std::string target, StreamSetup setup,
                 std::shared_ptr<Outcome> outcome, std::shared_ptr<std::atomic<bool>> following)
      : host_(host),
        scratch_(std::make_unique<float[]>(MAX_BUFFER_SAMPLES)),
        data_{std::move(fill), std::span<float>(scratch_.get(), MAX_BUFFER_SAMPLES)},
        target_(std::move(target)),
        setup_(std::move(setup)),
        outcome_(std::move(outcome)),
        following_(std::move(following)) {}

  ~PlaybackStream() override {
    if (leader_ != nullptr) leader_->unlead(*this);
  }

  // `leader`: the resident named by the setup's leader, when it is still on this host.
  std::expected<void, error::AppError> open(pw::Connection& connection, pw_host::Resident* leader) {
    connection_ = &connection;
    const bool follow = leader != nullptr && leader->can_lead();
    if (auto made = make_stream(follow); !made) return made;
    if (follow) {
      // Triggered from the first cycle it is ready in (on_state).
      leader->lead(*this);
      leader_ = leader;
      following_->store(true, std::memory_order_release);
    }
    return {};
  }

  void ended() override {
    auto fault = watch_->fault();
    if (!fault) return;
    pw::report_fault("pipewire playback", *watch_, *fault, setup_.report);
    outcome_->set(std::move(*fault));
  }

  pw_stream* stream() noexcept override { return stream_.get(); }
  bool ready() const noexcept override { return streaming_; }

  // A stream of the trigger kind is never scheduled by the server: it is made again as an
  // ordinary one (a stream keeps what it was connected as). The watch goes first, so that the
  // old stream's teardown is no end.
  void leader_gone() override {
    leader_ = nullptr;
    following_->store(false, std::memory_order_release);
    streaming_ = false;
    watch_.reset();
    listener_.remove();
    stream_.reset();
    if (auto made = make_stream(false); !made) {
      TLOG_ERROR(fmt::format("pipewire playback: {}", made.error().debug()));
      if (setup_.report.failed) setup_.report.failed->store(true, std::memory_order_release);
      if (setup_.report.told) setup_.report.told(made.error());
      outcome_->set(std::move(made.error()));
    }
  }

  std::uint64_t id = 0;  // on the host, set once admitted

 private:
  // `triggered`: processed when the leader hands its cycle on, in the leader's node group.
  std::expected<void, error::AppError> make_stream(bool triggered) {
    pw_properties* props = pw_properties_new(nullptr, nullptr);
    if (props == nullptr) return std::unexpected(pw::pipewire_error(pw::errno_text(errno)));
    pw_properties_set(props, PW_KEY_MEDIA_TYPE, "Audio");
    pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Playback");
    pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Music");
    pw_properties_set(props, PW_KEY_TARGET_OBJECT, target_.c_str());
    if (triggered) pw_properties_set(props, PW_KEY_NODE_GROUP, host_.group().c_str());
    pw::set_stream_properties(props, setup_.names, !target_.empty());
    // pw_stream_new takes the properties, also when it fails.
    stream_.reset(pw_stream_new(connection_->core.get(), std::string(STREAM_NAME).c_str(), props));
    if (!stream_) return std::unexpected(pw::pipewire_error(pw::errno_text(errno)));

    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = on_state;
      e.process = on_process;
      return e;
    }();
    pw_stream_add_listener(stream_.get(), listener_.get(), &events, this);
    watch_.emplace(*connection_, stream_.get(), target_.empty() ? std::nullopt : std::optional<std::string>(target_),
                   [this] { host_.post([host = &host_, id = id](pw::Connection&) { host->end(id); }); });
    const pw::StreamFormat format;
    const spa_pod* params[] = {format.pod()};
    // The buffers are filled on the data loop's thread as each cycle asks for them (the fills are
    // real-time safe: a lock-free ring, a decoded cue).
    auto flags = PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS;
    if (triggered) flags |= PW_STREAM_FLAG_TRIGGER;
    const int connected = pw_stream_connect(stream_.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                            static_cast<pw_stream_flags>(flags), params, 1);
    if (connected < 0) return std::unexpected(pw::pipewire_error(pw::errno_text(connected)));
    return {};
  }

  // The host's thread. A follower is handed its leader's cycle only while the server has it
  // started: from the connect until then its format and buffers are still being negotiated.
  static void on_state(void* opaque, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<PlaybackStream*>(opaque);
    const bool streaming = state == PW_STREAM_STATE_STREAMING;
    if (streaming == self->streaming_) return;
    self->streaming_ = streaming;
    if (self->leader_ != nullptr) self->leader_->followers_changed();
  }

  // RT (the connection's data-loop thread).
  static void on_process(void* opaque) noexcept {
    auto* self = static_cast<PlaybackStream*>(opaque);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_.get());
    if (buffer == nullptr) return;
    fill_buffer(*buffer->buffer, self->data_, buffer->requested);
    pw_stream_queue_buffer(self->stream_.get(), buffer);
  }

  pw_host::StreamHost& host_;
  pw::Connection* connection_ = nullptr;
  pw_host::Resident* leader_ = nullptr;  // host thread only; cleared by leader_gone()
  bool streaming_ = false;               // host thread only: the server has the stream started
  std::unique_ptr<float[]> scratch_;
  UserData data_;
  std::string target_;
  StreamSetup setup_;
  std::shared_ptr<Outcome> outcome_;
  std::shared_ptr<std::atomic<bool>> following_;
  pw::Stream stream_;
  pw::Hook listener_;
  std::optional<pw::StreamWatch> watch_;
};

void report_start_failure(error::AppError error, const StreamSetup& setup, Outcome& outcome) {
  TLOG_ERROR(fmt::format("pipewire playback: {}", error.debug()));
  if (setup.report.failed) setup.report.failed->store(true, std::memory_order_release);
  if (setup.report.told) setup.report.told(error);
  outcome.set(std::move(error));
}

}  // namespace

std::expected<Playback, error::AppError> Playback::start(std::string target, FillFunction fill, StreamSetup setup) {
  auto outcome = std::make_shared<Outcome>();
  auto following = std::make_shared<std::atomic<bool>>(false);
  auto host = pw_host::StreamHost::acquire();
  if (!host) {
    report_start_failure(std::move(host.error()), setup, *outcome);
    return Playback(nullptr, 0, std::move(outcome), std::move(following));
  }
  const StreamSetup reported{setup.names, setup.report};
  // A leader on another (an earlier, lost) connection cannot hand its cycle on.
  const bool same_host = setup.leader.id != 0 && setup.leader.host.lock() == *host;
  auto opened = (*host)->open_stream([&, raw = host->get()](pw::Connection& connection)
                                         -> std::expected<std::unique_ptr<PlaybackStream>, error::AppError> {
    pw_host::Resident* leader = same_host ? raw->find(setup.leader.id) : nullptr;
    auto stream = std::make_unique<PlaybackStream>(*raw, std::move(fill), std::move(target), std::move(setup), outcome,
                                                   following);
    if (auto made = stream->open(connection, leader); !made) return std::unexpected(std::move(made.error()));
    return stream;
  });
  if (!opened) {
    report_start_failure(std::move(opened.error()), reported, *outcome);
    return Playback(nullptr, 0, std::move(outcome), std::move(following));
  }
  return Playback(std::move(*host), *opened, std::move(outcome), std::move(following));
}

bool Playback::following() const { return following_ && following_->load(std::memory_order_acquire); }

Playback::~Playback() {
  if (!host_) return;
  (void)host_->run([host = host_.get(), id = id_](pw::Connection&) { host->evict(id); });
}

}  // namespace tavrin::audio::playback

#include "audio/pipeline/file_reader/media_file.h"

#include "audio/pipeline/file_reader/allow_list.h"
#include "audio/pipeline/file_reader/av_error.h"
#include "error/os_error.h"
#include "json/utf8.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin::audio::pipeline::file_reader {

struct MediaFile::Io {
  int fd = -1;
  std::string path;  // as given to open()
  AVIOContext* avio = nullptr;
  AVFormatContext* format = nullptr;

  Io() = default;
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;
  ~Io() {
    if (format != nullptr) avformat_close_input(&format);  // leaves our AVIO alone
    if (avio != nullptr) {
      av_freep(&avio->buffer);
      avio_context_free(&avio);
    }
    if (fd >= 0) ::close(fd);
  }
};

namespace {

int read_packet(void* opaque, std::uint8_t* buf, int size) {
  const int fd = static_cast<const MediaFile::Io*>(opaque)->fd;
  for (;;) {
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  const int fd = static_cast<const MediaFile::Io*>(opaque)->fd;
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  const off_t at = ::lseek(fd, offset, whence);
  return at < 0 ? AVERROR(errno) : at;
}

// Demuxers that would open further resources (playlists, references to other files) go
// through this callback; nothing is ever opened besides the file we were given.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

void init_ffmpeg_once() {
  static std::once_flag once;
  // Every failure reaches our own records; FFmpeg's console chatter would only repeat them.
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::uint64_t total_frames(const AVFormatContext& ctx, const AVStream& st, std::uint32_t rate) {
  // A length guessed from the bit rate is not one the file states.
  if (ctx.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return 0;
  const AVRational per_frame{1, static_cast<int>(rate)};
  if (st.duration != AV_NOPTS_VALUE && st.duration > 0) {
    return static_cast<std::uint64_t>(av_rescale_q(st.duration, st.time_base, per_frame));
  }
  if (ctx.duration != AV_NOPTS_VALUE && ctx.duration > 0) {
    return static_cast<std::uint64_t>(av_rescale_q(ctx.duration, AVRational{1, AV_TIME_BASE}, per_frame));
  }
  return 0;
}

std::unexpected<OpenError> fail(OpenStage stage, std::string cause = {}) {
  return std::unexpected(OpenError{stage, std::move(cause)});
}

}  // namespace

std::uint32_t channel_count(const AVChannelLayout& layout) noexcept {
  if (layout.order == AV_CHANNEL_ORDER_UNSPEC && layout.nb_channels == 0) return 2;
  // FFmpeg keeps nb_channels equal to the set bits of a native mask, the entries of a custom
  // list, the (n+1)^2 ambisonic channels (plus any non-diegetic ones) or the discrete count.
  return layout.nb_channels > 0 ? static_cast<std::uint32_t>(layout.nb_channels) : 1;
}

std::string_view extension_hint(std::string_view path) noexcept {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  return json::is_valid_utf8(ext) ? ext : std::string_view{};
}

MediaFile::MediaFile(std::unique_ptr<Io> io, TrackInfo track) noexcept : io_(std::move(io)), track_(track) {}
MediaFile::MediaFile(MediaFile&&) noexcept = default;
MediaFile& MediaFile::operator=(MediaFile&&) noexcept = default;
MediaFile::~MediaFile() = default;

AVFormatContext* MediaFile::format() const noexcept { return io_->format; }
AVStream* MediaFile::stream() const noexcept {
  return io_->format->streams[static_cast<unsigned>(track_.stream_index)];
}

std::expected<MediaFile, OpenError> MediaFile::open(std::string_view path) {
  init_ffmpeg_once();
  const std::string owned(path);
  auto io = std::make_unique<Io>();
  io->path = owned;

  // The system would read the path only up to its NUL: another file than the one named.
  if (owned.find('\0') != std::string::npos) return fail(OpenStage::Open, tavrin::error::os_error_text(EINVAL));
  // Without O_NONBLOCK, opening a named pipe waits for a writer that may never come; only a
  // regular file is read, so nothing else needs to be opened any further.
  io->fd = ::open(owned.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (io->fd < 0) return fail(OpenStage::Open, tavrin::error::os_error_text(errno));
  struct stat file {};
  if (::fstat(io->fd, &file) != 0) return fail(OpenStage::Open, tavrin::error::os_error_text(errno));
  if (!S_ISREG(file.st_mode)) return fail(OpenStage::Open, "not a regular file");
  const int flags = ::fcntl(io->fd, F_GETFL);
  if (flags < 0 || ::fcntl(io->fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(OpenStage::Open, tavrin::error::os_error_text(errno));
  }

  auto* buffer = static_cast<unsigned char*>(av_malloc(READ_BUFFER_BYTES));
  if (buffer == nullptr) return fail(OpenStage::Probe, av_error_text(AVERROR(ENOMEM)));
  io->avio = avio_alloc_context(buffer, static_cast<int>(READ_BUFFER_BYTES), 0, io.get(), read_packet, nullptr,
                                seek_file);
  if (io->avio == nullptr) {
    av_free(buffer);
    return fail(OpenStage::Probe, av_error_text(AVERROR(ENOMEM)));
  }

  // FFmpeg takes the hint from the name it is given, so it only ever sees the extension.
  const std::string_view ext = extension_hint(owned);
  const std::string hint = ext.empty() ? std::string() : fmt::format("input.{}", ext);

  const AVInputFormat* container = nullptr;
  const int score = av_probe_input_buffer2(io->avio, &container, hint.c_str(), nullptr, 0, 0);
  if (score < 0) return fail(OpenStage::Probe, av_error_text(score));
  // FFmpeg falls back on the extension alone when no content matches ("misdetection
  // possible"); the extension is a hint, not a recognised container.
  if (score <= AVPROBE_SCORE_RETRY) return fail(OpenStage::Probe, av_error_text(AVERROR_INVALIDDATA));
  if (!demuxer_allowed(container->name)) {
    return fail(OpenStage::Probe, fmt::format("container {} is not accepted", container->name));
  }

  AVFormatContext* ctx = avformat_alloc_context();
  if (ctx == nullptr) return fail(OpenStage::Probe, av_error_text(AVERROR(ENOMEM)));
  ctx->pb = io->avio;
  ctx->io_open = refuse_nested_open;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", std::string(ALLOWED_DEMUXERS).c_str(), 0);
  av_dict_set(&options, "codec_whitelist", allowed_decoder_names().c_str(), 0);
  const int opened = avformat_open_input(&ctx, hint.c_str(), container, &options);
  av_dict_free(&options);
  if (opened < 0) return fail(OpenStage::Probe, av_error_text(opened));  // FFmpeg freed ctx
  io->format = ctx;

  // Gathering stream details may open decoders; the same allow-list holds for them.
  std::vector<AVDictionary*> stream_options(ctx->nb_streams, nullptr);
  for (auto& d : stream_options) av_dict_set(&d, "codec_whitelist", allowed_decoder_names().c_str(), 0);
  const int found = avformat_find_stream_info(ctx, stream_options.empty() ? nullptr : stream_options.data());
  for (auto& d : stream_options) av_dict_free(&d);
  if (found < 0) return fail(OpenStage::Probe, av_error_text(found));

  int index = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  // FFmpeg passes over audio tracks that lack a rate or channels; such a track is still the
  // file's audio track, only an unusable one.
  for (unsigned i = 0; index < 0 && i < ctx->nb_streams; ++i) {
    if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) index = static_cast<int>(i);
  }
  if (index < 0) return fail(OpenStage::NoAudioTrack);
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    if (static_cast<int>(i) != index) ctx->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVStream& st = *ctx->streams[static_cast<unsigned>(index)];
  const AVCodecParameters& par = *st.codecpar;
  if (par.codec_type != AVMEDIA_TYPE_AUDIO || par.codec_id == AV_CODEC_ID_NONE) return fail(OpenStage::NoCodecParams);
  if (par.sample_rate <= 0) return fail(OpenStage::NoSampleRate);

  TrackInfo track;
  track.stream_index = index;
  track.sample_rate = static_cast<std::uint32_t>(par.sample_rate);
  track.channels = channel_count(par.ch_layout);
  track.total_frames = total_frames(*ctx, st, track.sample_rate);
  return MediaFile(std::move(io), track);
}

namespace {

constexpr std::size_t MAX_KEPT = 4;
constexpr std::chrono::seconds KEPT_FOR{5};

bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

struct KeptFiles {
  struct Entry {
    MediaFile file;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex lock;
  std::vector<Entry> entries;

  static KeptFiles& get() {
    static KeptFiles kept;
    return kept;
  }
  static const std::string& path_of(const MediaFile& f) { return f.io_->path; }
  static int fd_of(const MediaFile& f) { return f.io_->fd; }

  // Under `lock`; the dropped files are closed by the caller, outside it.
  void expire(std::vector<Entry>& dropped) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = entries.begin(); it != entries.end();) {
      if (now - it->since < KEPT_FOR) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(*it));
      it = entries.erase(it);
    }
  }
};

void MediaFile::keep(MediaFile file) {
  std::vector<KeptFiles::Entry> dropped;
  KeptFiles& kept = KeptFiles::get();
  const std::lock_guard hold(kept.lock);
  kept.expire(dropped);
  if (kept.entries.size() == MAX_KEPT) {
    dropped.push_back(std::move(kept.entries.front()));
    kept.entries.erase(kept.entries.begin());
  }
  kept.entries.push_back({std::move(file), std::chrono::steady_clock::now()});
}

std::expected<MediaFile, OpenError> MediaFile::open_kept(std::string_view path) {
  std::vector<KeptFiles::Entry> dropped;
  std::optional<MediaFile> found;
  {
    KeptFiles& kept = KeptFiles::get();
    const std::lock_guard hold(kept.lock);
    kept.expire(dropped);
    const auto it = std::find_if(kept.entries.begin(), kept.entries.end(),
                                 [&](const KeptFiles::Entry& e) { return KeptFiles::path_of(e.file) == path; });
    if (it != kept.entries.end()) {
      found.emplace(std::move(it->file));
      kept.entries.erase(it);
    }
  }
  if (found) {
    // Replaced, rewritten or touched since: what was learnt from it may no longer hold.
    struct stat now {
    }, then{};
    const std::string owned(path);
    if (::stat(owned.c_str(), &now) == 0 && ::fstat(KeptFiles::fd_of(*found), &then) == 0 && same_file(now, then)) {
      return std::move(*found);
    }
  }
  return open(path);
}

}  // namespace tavrin::audio::pipeline::file_reader

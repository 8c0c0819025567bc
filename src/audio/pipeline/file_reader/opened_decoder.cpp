/*
 * Turns an opened audio file into blocks of interleaved floats. open_decoder takes the demuxed
 * file from MediaFile, opens an allow-listed decoder for its track and hands both to an
 * OpenedDecoder. From then on next pulls frames out of the decoder and reads another packet only
 * when the decoder has no frame ready. A seek takes two calls, in order: seek_to moves the demuxer
 * and records the first wanted frame, then reset empties the decoder; the following next calls
 * trim what lies before that frame.
 */
#include "audio/pipeline/file_reader/opened_decoder.h"

#include "audio/pipeline/file_reader/allow_list.h"
#include "audio/pipeline/file_reader/av_error.h"
#include "audio/pipeline/file_reader/sample_convert.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace tavrin::audio::pipeline::file_reader {

// Sole owner of the FFmpeg objects, hence not copyable: a copy would free them twice. The packet
// and the frame are reused by each next call, which releases their contents after use.
struct OpenedDecoder::Codec {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  bool draining = false;  // the end of the stream has been sent to the decoder
  // After a seek: the first frame (counted from the track's start) that may be handed out;
  // negative when nothing is to be trimmed.
  std::int64_t trim_before = -1;

  Codec() = default;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  // FFmpeg's free functions accept null, so a Codec whose setup stopped halfway is released
  // correctly too.
  ~Codec() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  }
};

namespace {

using error::AppError;

std::unexpected<AppError> stream_error(std::string text) { return std::unexpected(AppError::stream(std::move(text))); }

// The track's own origin: a file whose first sample carries a later timestamp (an MP3 with an
// encoder delay, for one) still plays from its frame 0 there.
std::int64_t start_of(const AVStream& st) noexcept { return st.start_time == AV_NOPTS_VALUE ? 0 : st.start_time; }

}  // namespace

OpenedDecoder::OpenedDecoder(MediaFile media, std::unique_ptr<Codec> codec) noexcept
    : media_(std::move(media)), codec_(std::move(codec)) {}
// Defaulted here and not in the header, because deleting a Codec needs its full definition.
OpenedDecoder::OpenedDecoder(OpenedDecoder&&) noexcept = default;
OpenedDecoder& OpenedDecoder::operator=(OpenedDecoder&&) noexcept = default;
OpenedDecoder::~OpenedDecoder() = default;

std::expected<OpenedDecoder, AppError> open_decoder(std::string_view path) {
  // May be a file already opened a moment ago to learn its track, which spares a second probe.
  auto media = MediaFile::open_kept(path);
  if (!media) {
    const OpenError& e = media.error();
    switch (e.stage) {
      case OpenStage::Open: return stream_error(fmt::format("open {}: {}", path, e.cause));
      case OpenStage::Probe: return stream_error(fmt::format("unsupported format {}: {}", path, e.cause));
      case OpenStage::NoAudioTrack: return stream_error("no audio track");
      case OpenStage::NoCodecParams: return stream_error("no audio codec params");
      case OpenStage::NoSampleRate: return stream_error("unknown sample rate");
    }
  }
  const AVStream& st = *media->stream();
  const AVCodecID id = st.codecpar->codec_id;
  // The allow list is asked before FFmpeg is, so a refused codec is never even looked up; the
  // cause below tells the two failures apart.
  const AVCodec* decoder = codec_allowed(id) ? avcodec_find_decoder(id) : nullptr;
  if (decoder == nullptr) {
    const std::string cause = codec_allowed(id) ? av_error_text(AVERROR_DECODER_NOT_FOUND)
                                                : fmt::format("codec {} is not accepted", avcodec_get_name(id));
    return stream_error(fmt::format("unsupported codec: {}", cause));
  }

  // From here on an early return frees whatever was allocated, through Codec's destructor.
  auto codec = std::make_unique<OpenedDecoder::Codec>();
  codec->ctx = avcodec_alloc_context3(decoder);
  codec->packet = av_packet_alloc();
  codec->frame = av_frame_alloc();
  if (codec->ctx == nullptr || codec->packet == nullptr || codec->frame == nullptr) {
    return stream_error(fmt::format("unsupported codec: {}", av_error_text(AVERROR(ENOMEM))));
  }
  int err = avcodec_parameters_to_context(codec->ctx, st.codecpar);
  if (err < 0) return stream_error(fmt::format("unsupported codec: {}", av_error_text(err)));
  // Gives the decoder the unit of the packet timestamps; next reads frame timestamps in the same
  // time base.
  codec->ctx->pkt_timebase = st.time_base;
  AVDictionary* options = nullptr;
  // A second check, by decoder name: one codec id can have several decoders, and avcodec_open2
  // refuses a decoder that is not listed.
  av_dict_set(&options, "codec_whitelist", allowed_decoder_names().c_str(), 0);
  err = avcodec_open2(codec->ctx, decoder, &options);
  // avcodec_open2 leaves unused options in the dictionary, so it is freed before the result is
  // looked at.
  av_dict_free(&options);
  if (err < 0) return stream_error(fmt::format("unsupported codec: {}", av_error_text(err)));
  return OpenedDecoder(std::move(*media), std::move(codec));
}

std::expected<DecodeStep, AppError> OpenedDecoder::next(std::vector<float>& scratch) {
  Codec& c = *codec_;
  const AVStream& st = *media_.stream();
  // Each round first asks the decoder for a frame; only EAGAIN, its request for more input, leads
  // on to reading a packet.
  for (;;) {
    int r = avcodec_receive_frame(c.ctx, c.frame);
    if (r == 0) {
      AVFrame& f = *c.frame;
      std::size_t skip = 0;
      if (c.trim_before >= 0) {
        const std::int64_t pts = f.best_effort_timestamp != AV_NOPTS_VALUE ? f.best_effort_timestamp : f.pts;
        if (pts == AV_NOPTS_VALUE) {
          c.trim_before = -1;  // no way to tell where this buffer lies: play it whole
        } else {
          // The buffer's position in frames from the track's start. With time base 1/1000, start
          // 25, timestamp 525 and 48000 Hz it is 500 ms, frame 24000.
          const std::int64_t first = av_rescale_q(pts - start_of(st), st.time_base, AVRational{1, static_cast<int>(sample_rate())});
          const std::int64_t end = first + f.nb_samples;
          // The whole buffer lies before the target: drop it and keep trim_before set for the next
          // one.
          if (end <= c.trim_before) {
            av_frame_unref(&f);
            continue;
          }
          // Continuing the example, a target of 24100 skips 100 frames. As end is past the target,
          // skip stays below nb_samples and at least one frame remains.
          if (first < c.trim_before) skip = static_cast<std::size_t>(c.trim_before - first);
          c.trim_before = -1;
        }
      }
      if (f.nb_samples <= 0) {
        av_frame_unref(&f);
        continue;
      }
      // Must come before the unref, which gives up the sample data. The returned count is at least
      // 1, so the division below is defined.
      const std::size_t ch = interleave_f32(f, scratch);
      av_frame_unref(&f);
      if (skip > 0) scratch.erase(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(skip * ch));
      const std::size_t frames = scratch.size() / ch;
      if (frames == 0) continue;
      return DecodeStep{DecodeStep::Kind::Block, ch, frames, {}};
    }
    if (r == AVERROR_EOF) return DecodeStep{};
    if (r != AVERROR(EAGAIN)) {
      if (is_decode_error(r)) return DecodeStep{DecodeStep::Kind::Skipped, 0, 0, av_error_text(r)};
      if (is_io_error(r)) continue;
      if (is_reset_request(r)) {
        avcodec_flush_buffers(c.ctx);
        continue;
      }
      return stream_error(fmt::format("decode: {}", av_error_text(r)));
    }
    if (c.draining) return DecodeStep{};

    r = av_read_frame(media_.format(), c.packet);
    if (r == AVERROR_EOF) {
      // Hand out what the decoder still holds before reporting the end.
      c.draining = true;
      // A null packet switches the decoder to draining: the following receives return its held
      // frames, then AVERROR_EOF.
      avcodec_send_packet(c.ctx, nullptr);
      continue;
    }
    if (r == AVERROR(EAGAIN)) continue;
    if (r < 0) return stream_error(fmt::format("read packet: {}", av_error_text(r)));
    if (c.packet->stream_index != track_id()) {
      av_packet_unref(c.packet);
      continue;
    }
    r = avcodec_send_packet(c.ctx, c.packet);
    // The decoder keeps its own reference to the data, so ours is released whether or not the send
    // succeeded.
    av_packet_unref(c.packet);
    if (r < 0) {
      if (is_decode_error(r)) return DecodeStep{DecodeStep::Kind::Skipped, 0, 0, av_error_text(r)};
      if (is_io_error(r)) continue;
      if (is_reset_request(r)) {
        avcodec_flush_buffers(c.ctx);
        continue;
      }
      return stream_error(fmt::format("decode: {}", av_error_text(r)));
    }
  }
}

int OpenedDecoder::seek_to(std::int64_t seconds, std::uint32_t nanos) {
  const AVStream& st = *media_.stream();
  // A file of unknown length may be asked for any frame: past MAX_SEEK_SECONDS every product
  // below could overflow.
  seconds = std::clamp<std::int64_t>(seconds, 0, MAX_SEEK_SECONDS);
  nanos = std::min(nanos, 999'999'999u);
  const std::int64_t offset = av_rescale_q(seconds, AVRational{1, 1}, st.time_base) +
                              av_rescale_q(nanos, AVRational{1, 1'000'000'000}, st.time_base);
  std::int64_t ts = 0;
  if (__builtin_add_overflow(start_of(st), offset, &ts)) ts = std::numeric_limits<std::int64_t>::max();
  // With the target as upper bound the demuxer lands at or before it, never after; next trims the
  // surplus.
  const int r = avformat_seek_file(media_.format(), track_id(), std::numeric_limits<std::int64_t>::min(), ts, ts, 0);
  if (r < 0) return r;
  const std::int64_t rate = sample_rate();
  // Set only once the seek has succeeded. Rounding to nearest undoes the loss of whole
  // nanoseconds: frame 1 at 48000 Hz is 20833 ns, which gives 0.999984 and would truncate to 0.
  codec_->trim_before = seconds * rate + av_rescale_rnd(nanos, rate, 1'000'000'000, AV_ROUND_NEAR_INF);
  return 0;
}

// Leaves trim_before alone, since seek_to has set it just before. Clearing draining lets next read
// packets again after the end was reached.
void OpenedDecoder::reset() noexcept {
  avcodec_flush_buffers(codec_->ctx);
  codec_->draining = false;
}

}  // namespace tavrin::audio::pipeline::file_reader

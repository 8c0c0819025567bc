/*
 * Turns a built-in MP3 clip into mono float samples in memory and feeds them to a playback stream
 * until it has taken the last one. decode_cue runs FFmpeg over the bytes through read and seek
 * callbacks that share one cursor, averages every decoded frame to mono, and resamples only when
 * the clip's rate is not CUE_RATE. play decodes first, so a clip that fails to decode never opens
 * the device, then moves the samples into a CueFill for the stream. From there a shared atomic
 * counter of frames handed over tells the waiting caller how far the stream has got.
 */
#include "audio/pipeline/cue/cue.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "audio/pipeline/cue/cue_sounds.h"
#include "audio/pipeline/file_reader/av_error.h"
#include "audio/pipeline/file_reader/sample_convert.h"
#include "audio/playback/playback.h"
#include "audio/resample/multi_resampler.h"

namespace tavrin::audio::pipeline::cue {

namespace {

using file_reader::av_error_text;

constexpr int IO_BUFFER_BYTES = 65536;
// The resampler is created for exactly this many input frames per call, which is why the last
// chunk has to be padded.
constexpr std::size_t RESAMPLE_CHUNK = 1024;
constexpr std::size_t STREAM_CHANNELS = 2;
// A frame handed to the stream is not heard yet; this leaves time for what is still buffered
// behind it.
constexpr std::chrono::milliseconds PLAY_OUT_MARGIN{120};
constexpr std::chrono::milliseconds LATE_START_POLL{5};

error::AppError stream_error(std::string text) { return error::AppError::stream(std::move(text)); }

// The MP3 bytes as FFmpeg reads them.
struct MemoryReader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

// The cursor never passes the end of the bytes, so the subtraction cannot wrap, and a negative
// size counts as zero instead of becoming a huge unsigned number. A stream of 100000 bytes read
// through the 65536-byte buffer gives 65536, then 34464, then AVERROR_EOF; FFmpeg wants that code,
// not 0, at the end.
int read_memory(void* opaque, std::uint8_t* buf, int size) {
  auto* reader = static_cast<MemoryReader*>(opaque);
  const std::size_t n = std::min(static_cast<std::size_t>(std::max(size, 0)), reader->bytes.size() - reader->at);
  if (n == 0) return AVERROR_EOF;
  std::memcpy(buf, reader->bytes.data() + reader->at, n);
  reader->at += n;
  return static_cast<int>(n);
}

std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence) {
  auto* reader = static_cast<MemoryReader*>(opaque);
  const auto size = static_cast<std::int64_t>(reader->bytes.size());
  // FFmpeg asks for the total length this way; the cursor must stay where it is.
  if ((whence & AVSEEK_SIZE) != 0) return size;
  std::int64_t base = 0;
  // AVSEEK_FORCE is a flag bit on top of the SEEK_ value, so it is masked off before the
  // comparison.
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<std::int64_t>(reader->at); break;
    case SEEK_END: base = size; break;
    default: return AVERROR(EINVAL);
  }
  const std::int64_t to = base + offset;
  // Landing exactly on the end is allowed and makes the next read report end of file. Anything
  // beyond would break the bound that read_memory subtracts against.
  if (to < 0 || to > size) return AVERROR(EINVAL);
  reader->at = static_cast<std::size_t>(to);
  return to;
}

struct IoDeleter {
  void operator()(AVIOContext* io) const noexcept {
    if (io == nullptr) return;
    // The buffer is freed through the context because libavformat may have replaced the one it was
    // given, and avio_context_free does not release it.
    av_freep(static_cast<void*>(&io->buffer));
    avio_context_free(&io);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* f) const noexcept { avformat_close_input(&f); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};

// Appends the mean of each frame's channels.
void append_mono(const AVFrame& frame, std::vector<float>& scratch, std::vector<float>& mono) {
  // At least 1, so that a channel count of zero can neither stall the loop below nor divide by
  // zero. A stereo frame of 0.2 and 0.6 becomes the single sample 0.4.
  const std::size_t channels = std::max<std::size_t>(file_reader::interleave_f32(frame, scratch), 1);
  for (std::size_t at = 0; at + channels <= scratch.size(); at += channels) {
    float sum = 0.0F;
    for (std::size_t c = 0; c < channels; ++c) sum += scratch[at + c];
    mono.push_back(sum / static_cast<float>(channels));
  }
}

// Takes every frame the decoder has ready; false on an error that ends the decode.
std::expected<void, error::AppError> drain(AVCodecContext& codec, AVFrame& frame, std::vector<float>& scratch,
                                           std::vector<float>& mono) {
  for (;;) {
    const int got = avcodec_receive_frame(&codec, &frame);
    // The decoder wants another packet, or is fully flushed: both are the normal end of a round.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
    if (got < 0) {
      // Errors of these kinds end only this round; the samples gathered so far are kept and
      // decode_cue goes on with the next packet.
      if (file_reader::is_decode_error(got) || file_reader::is_io_error(got)) return {};
      return std::unexpected(stream_error(fmt::format("decode cue: {}", av_error_text(got))));
    }
    append_mono(frame, scratch, mono);
    av_frame_unref(&frame);
  }
}

std::expected<std::vector<float>, error::AppError> resample_to_cue_rate(std::vector<float> mono,
                                                                        std::uint32_t rate) {
  // Rounds up to whole chunks: 1500 samples become 2048, while 2048 stay 2048. The loop below can
  // then always take a full subspan.
  mono.resize((mono.size() + RESAMPLE_CHUNK - 1) / RESAMPLE_CHUNK * RESAMPLE_CHUNK, 0.0F);
  auto resampler = resample::MultiResampler::create(rate, CUE_RATE, RESAMPLE_CHUNK, 1);
  if (!resampler) return std::unexpected(std::move(resampler.error()));
  std::vector<float> out;
  // The expected length plus one chunk's largest output, to avoid regrowing; 2048 samples at 44100
  // Hz reserve 2229 and that margin. The division relies on decode_cue having refused a rate of
  // zero.
  out.reserve(mono.size() * CUE_RATE / rate + resampler->max_output_frames());
  for (std::size_t at = 0; at < mono.size(); at += RESAMPLE_CHUNK) {
    if (auto done = resampler->process_chunk(std::span<const float>(mono).subspan(at, RESAMPLE_CHUNK), out); !done) {
      return std::unexpected(resample::process_error(done.error()));
    }
  }
  return out;
}

}  // namespace

std::span<const std::uint8_t> cue_sound(bool muted, bool beep) noexcept {
  if (beep) return muted ? sounds::BEEP_MUTED : sounds::BEEP_UNMUTED;
  return muted ? sounds::CUE_MUTED : sounds::CUE_UNMUTED;
}

std::expected<std::vector<float>, error::AppError> decode_cue(std::span<const std::uint8_t> mp3) {
  // Declared before the I/O context that points at it, so it is destroyed after it.
  MemoryReader reader{mp3};
  auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_BYTES));
  if (buffer == nullptr) return std::unexpected(stream_error(fmt::format("probe cue: {}", av_error_text(AVERROR(ENOMEM)))));
  std::unique_ptr<AVIOContext, IoDeleter> io(
      avio_alloc_context(buffer, IO_BUFFER_BYTES, 0, &reader, read_memory, nullptr, seek_memory));
  if (!io) {
    // Without a context nobody else owns the buffer yet; once one exists, IoDeleter frees it.
    av_free(buffer);
    return std::unexpected(stream_error(fmt::format("probe cue: {}", av_error_text(AVERROR(ENOMEM)))));
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return std::unexpected(stream_error(fmt::format("probe cue: {}", av_error_text(AVERROR(ENOMEM)))));
  raw->pb = io.get();
  // Tells avformat_close_input to leave pb alone, so that IoDeleter is the only one to free it.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure avformat_open_input frees the context itself.
  if (const int opened = avformat_open_input(&raw, nullptr, av_find_input_format("mp3"), nullptr); opened < 0) {
    return std::unexpected(stream_error(fmt::format("probe cue: {}", av_error_text(opened))));
  }
  // Takes ownership only now that opening has succeeded. Being declared after io, it closes first,
  // while the I/O context it reads through still exists.
  std::unique_ptr<AVFormatContext, FormatDeleter> format(raw);
  if (const int found = avformat_find_stream_info(format.get(), nullptr); found < 0) {
    return std::unexpected(stream_error(fmt::format("probe cue: {}", av_error_text(found))));
  }

  const int track = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return std::unexpected(stream_error("no audio track in cue"));
  const AVCodecParameters* params = format->streams[track]->codecpar;
  if (params == nullptr || params->codec_type != AVMEDIA_TYPE_AUDIO) {
    return std::unexpected(stream_error("no audio codec params in cue"));
  }
  if (params->sample_rate <= 0) return std::unexpected(stream_error("unknown cue sample rate"));
  const auto rate = static_cast<std::uint32_t>(params->sample_rate);
  const AVCodec* decoder = avcodec_find_decoder(params->codec_id);
  if (decoder == nullptr) {
    return std::unexpected(stream_error(fmt::format("cue codec: {}", av_error_text(AVERROR_DECODER_NOT_FOUND))));
  }
  std::unique_ptr<AVCodecContext, CodecDeleter> codec(avcodec_alloc_context3(decoder));
  if (!codec) return std::unexpected(stream_error(fmt::format("cue codec: {}", av_error_text(AVERROR(ENOMEM)))));
  if (const int copied = avcodec_parameters_to_context(codec.get(), params); copied < 0) {
    return std::unexpected(stream_error(fmt::format("cue codec: {}", av_error_text(copied))));
  }
  if (const int opened = avcodec_open2(codec.get(), decoder, nullptr); opened < 0) {
    return std::unexpected(stream_error(fmt::format("cue codec: {}", av_error_text(opened))));
  }

  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(stream_error(fmt::format("decode cue: {}", av_error_text(AVERROR(ENOMEM)))));
  std::vector<float> mono;
  std::vector<float> scratch;
  for (;;) {
    const int read = av_read_frame(format.get(), packet.get());
    if (read == AVERROR_EOF) break;
    if (read < 0) {
      if (file_reader::is_reset_request(read)) {
        // The decoder's state belongs to the stream before the reset, so it is dropped before
        // reading on.
        avcodec_flush_buffers(codec.get());
        continue;
      }
      return std::unexpected(stream_error(fmt::format("read cue packet: {}", av_error_text(read))));
    }
    if (packet->stream_index != track) {
      av_packet_unref(packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(codec.get(), packet.get());
    // The decoder keeps its own reference to the data it needs, so the packet can be released
    // whatever the result was.
    av_packet_unref(packet.get());
    // A packet refused with a decode or I/O error does not fail the clip; any other error does.
    if (sent < 0 && !file_reader::is_decode_error(sent) && !file_reader::is_io_error(sent)) {
      return std::unexpected(stream_error(fmt::format("decode cue: {}", av_error_text(sent))));
    }
    if (auto drained = drain(*codec, *frame, scratch, mono); !drained) return std::unexpected(std::move(drained.error()));
  }
  // What the decoder still holds at the end of the stream.
  if (avcodec_send_packet(codec.get(), nullptr) >= 0) {
    if (auto drained = drain(*codec, *frame, scratch, mono); !drained) return std::unexpected(std::move(drained.error()));
  }
  if (rate == CUE_RATE) return mono;
  return resample_to_cue_rate(std::move(mono), rate);
}

std::size_t CueFill::operator()(std::span<float> out) noexcept {
  const std::size_t frames = out.size() / STREAM_CHANNELS;
  for (std::size_t f = 0; f < frames; ++f) {
    // The position keeps counting through the silence, so it can exceed the number of samples; the
    // comparison guards the read.
    const std::size_t at = position + f;
    const float value = at < samples.size() ? samples[at] * gain : 0.0F;
    out[f * STREAM_CHANNELS] = value;
    out[f * STREAM_CHANNELS + 1] = value;
  }
  position += frames;
  // Published only after the frames are written, as a running total that includes silence. play
  // therefore tests for at least the cue's length, not for equality.
  handed->store(position, std::memory_order_release);
  return frames * STREAM_CHANNELS;
}

std::expected<void, error::AppError> play(const std::string& device_id, bool muted, bool beep, float gain) {
  auto samples = decode_cue(cue_sound(muted, beep));
  if (!samples) return std::unexpected(std::move(samples.error()));
  const float seconds = static_cast<float>(samples->size()) / static_cast<float>(CUE_RATE);
  // A NaN gain is no gain at all.
  const float clamped = std::isnan(gain) ? 0.0F : std::clamp(gain, 0.0F, 1.0F);
  // Read before the samples are moved away in the next line.
  const std::size_t frames = samples->size();
  CueFill fill{std::move(*samples), clamped};
  // A second owner of the counter, taken before the fill is moved into the stream; afterwards
  // fill.handed would be empty.
  const auto handed = fill.handed;
  auto stream = playback::Playback::start(device_id, std::move(fill),
                                          {{std::string(playback::STREAM_NAME) + ".cue", "Tavrin cue"}, {}});
  if (!stream) return std::unexpected(std::move(stream.error()));
  const auto start = std::chrono::steady_clock::now();
  // In the usual case this is the whole wait: 9600 samples last 0.2 s, so the call sleeps for 320
  // ms.
  std::this_thread::sleep_for(std::chrono::duration<float>(seconds) + PLAY_OUT_MARGIN);
  // A device that is not there, or went away, or a server that did: the cue was not heard.
  if (auto fault = stream->fault()) return std::unexpected(std::move(*fault));
  if (handed->load(std::memory_order_acquire) >= frames) return {};
  // Cutting the cue short would drop what the user is to hear; a stream that never asks is given up.
  const auto limit =
      start + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<float>(seconds)) + LATE_START_LIMIT;
  // Entered only when the stream has not yet taken the whole cue. The limit counts from the start,
  // so for a 0.2 s cue polling ends at 2.2 s, or earlier on a fault.
  while (handed->load(std::memory_order_acquire) < frames && std::chrono::steady_clock::now() < limit &&
         !stream->fault()) {
    std::this_thread::sleep_for(LATE_START_POLL);
  }
  if (auto fault = stream->fault()) return std::unexpected(std::move(*fault));
  // The last frames may have been taken only a moment ago, so the margin is waited out again
  // before the stream is destroyed on return.
  std::this_thread::sleep_for(PLAY_OUT_MARGIN);
  return {};
}

}  // namespace tavrin::audio::pipeline::cue

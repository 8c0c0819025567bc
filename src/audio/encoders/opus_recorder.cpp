/*
 * Encodes interleaved float samples to Opus and wraps the packets in Ogg pages. Samples gather in
 * pending_ until a full packet is there; each packet is encoded into packet_ and goes out on a
 * page of its own, stamped with the running count granule_. The header pages are written during
 * creation, ahead of any audio. Finalizing compares granule_ with received_ to see how much padded
 * audio is still to be encoded, then releases the encoder and closes the file, so no write may
 * follow it.
 */
#include "audio/encoders/opus_recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "audio/encoders/pcm_writer.h"

namespace tavrin::audio::encoders::opus {

namespace {

// Used only if the encoder does not report its look-ahead or reports one that does not fit in 16
// bits.
constexpr std::uint16_t DEFAULT_PRE_SKIP = 312;
constexpr std::string_view VENDOR = "Tavrin";

int application_of(graph::OpusApplication application) {
  switch (application) {
    case graph::OpusApplication::Audio: return OPUS_APPLICATION_AUDIO;
    case graph::OpusApplication::Voip: return OPUS_APPLICATION_VOIP;
    case graph::OpusApplication::LowDelay: return OPUS_APPLICATION_RESTRICTED_LOWDELAY;
  }
  // Reached only by a value outside the enumerators, which is treated as Audio.
  return OPUS_APPLICATION_AUDIO;
}

error::AppError opus_failure(std::string_view what, std::string_view function, int code) {
  return error::AppError::stream(fmt::format("{}: {}: {}", what, function, opus_strerror(code)));
}

}  // namespace

// Both limits fit in a signed 32-bit integer, so the cast cannot change the value. A request of 0
// becomes 6000.
std::int32_t opus_bitrate(std::uint32_t requested) noexcept {
  return static_cast<std::int32_t>(std::clamp<std::uint32_t>(requested, 6000, 510000));
}

// The 1 after the magic is the version. Pre-skip is stored low byte first: 312 is 0x0138, so h[10]
// is 0x38 and h[11] is 0x01.
std::array<std::uint8_t, 19> opus_head(std::uint16_t channels, std::uint16_t pre_skip) noexcept {
  std::array<std::uint8_t, 19> h{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1};
  h[9] = static_cast<std::uint8_t>(channels);
  h[10] = static_cast<std::uint8_t>(pre_skip);
  h[11] = static_cast<std::uint8_t>(pre_skip >> 8);
  const auto rate = le32(48000);
  std::copy(rate.begin(), rate.end(), h.begin() + 12);
  // Output gain 0 and channel mapping family 0 stay zero.
  return h;
}

std::uint32_t serial_from_clock() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return 0xDEADBEEFu;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns));
}

OpusRecorder::OpusRecorder(OpusEncoder* encoder, RecordingFile file, std::uint16_t channels, std::uint16_t pre_skip,
                           std::uint32_t serial)
    : encoder_(encoder), file_(std::move(file)), channels_(channels), pre_skip_(pre_skip), serial_(serial) {
  ogg_stream_init(&stream_, static_cast<int>(serial_));
  // Room for two packets, so that small writes seldom reallocate.
  pending_.reserve(std::size_t{channels} * 2 * PACKET_FRAMES);
}

OpusRecorder::~OpusRecorder() {
  ogg_stream_clear(&stream_);
  // Null after finalize, which destroys the encoder itself; the Ogg stream state is left for this
  // destructor to clear.
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

std::expected<BoxedEncoder, error::AppError> OpusRecorder::create(const std::string& path, std::uint16_t channels,
                                                                  graph::OpusApplication application,
                                                                  std::uint32_t bitrate) {
  const int encoder_channels = channels == 1 ? 1 : 2;
  int err = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(48000, encoder_channels, application_of(application), &err);
  if (encoder == nullptr || err != OPUS_OK) {
    if (encoder != nullptr) opus_encoder_destroy(encoder);
    return std::unexpected(opus_failure("opus init", "opus_encoder_create", err));
  }
  if (const int set = opus_encoder_ctl(encoder, OPUS_SET_BITRATE(opus_bitrate(bitrate))); set != OPUS_OK) {
    opus_encoder_destroy(encoder);
    return std::unexpected(opus_failure("opus bitrate", "opus_encoder_ctl", set));
  }
  // The encoder delays its output by the look-ahead, so that many samples are declared as pre-skip
  // for the decoder to drop.
  opus_int32 lookahead = 0;
  std::uint16_t pre_skip = DEFAULT_PRE_SKIP;
  if (opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead)) == OPUS_OK && lookahead >= 0 && lookahead <= 0xFFFF)
    pre_skip = static_cast<std::uint16_t>(lookahead);
  // Opened only after the encoder has accepted its settings, so a failure above leaves the path
  // untouched.
  auto file = RecordingFile::open(path, RecordingFile::Create::Replace);
  if (!file) {
    opus_encoder_destroy(encoder);
    return std::unexpected(error::AppError::stream(fmt::format("create {}: {}", path, file.error())));
  }
  // From here the recorder owns the encoder and the file, so a failed header write releases both
  // through the unique_ptr.
  std::unique_ptr<OpusRecorder> recorder(new OpusRecorder(encoder, std::move(*file),
                                                          static_cast<std::uint16_t>(encoder_channels), pre_skip,
                                                          serial_from_clock()));
  if (auto r = recorder->write_header_pages(); !r) return std::unexpected(std::move(r.error()));
  return BoxedEncoder(recorder.release());
}

// Ogg Opus wants the identification header alone on the first page and the tags finished before
// audio starts, both at granule 0. The tags are the magic, a length-prefixed vendor string and a
// comment count of zero: 8 + 4 + 6 + 4 = 22 bytes.
EncoderResult OpusRecorder::write_header_pages() {
  const auto head = opus_head(channels_, pre_skip_);
  if (auto r = write_page(head, 0, true, false, "ogg head"); !r) return r;
  std::vector<unsigned char> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  const auto vendor_length = le32(static_cast<std::uint32_t>(VENDOR.size()));
  tags.insert(tags.end(), vendor_length.begin(), vendor_length.end());
  tags.insert(tags.end(), VENDOR.begin(), VENDOR.end());
  const auto no_comments = le32(0);
  tags.insert(tags.end(), no_comments.begin(), no_comments.end());
  return write_page(tags, 0, false, false, "ogg tags");
}

EncoderResult OpusRecorder::write_page(std::span<const unsigned char> packet, std::uint64_t granule, bool first,
                                       bool last, std::string_view what) {
  ogg_packet op{};
  // ogg_packet has no const pointer, but libogg only copies from it.
  op.packet = const_cast<unsigned char*>(packet.data());
  op.bytes = static_cast<long>(packet.size());
  op.b_o_s = first ? 1 : 0;
  op.e_o_s = last ? 1 : 0;
  op.granulepos = static_cast<ogg_int64_t>(granule);
  op.packetno = packet_no_++;
  if (ogg_stream_packetin(&stream_, &op) != 0)
    return std::unexpected(error::AppError::stream(fmt::format("{}: ogg stream refused the packet", what)));
  ogg_page page;
  // Flushing forces the page out at once, where ogg_stream_pageout would wait for more packets to
  // fill it.
  while (ogg_stream_flush(&stream_, &page) != 0) {
    if (auto r = file_.append({page.header, static_cast<std::size_t>(page.header_len)},
                              {page.body, static_cast<std::size_t>(page.body_len)}, what);
        !r)
      return r;
  }
  return {};
}

std::expected<std::size_t, error::AppError> OpusRecorder::encode(const float* pcm, std::string_view what) {
  // The frame count is per channel, so pcm must hold PACKET_FRAMES * channels_ samples.
  const opus_int32 bytes = opus_encode_float(encoder_, pcm, static_cast<int>(PACKET_FRAMES), packet_.data(),
                                             static_cast<opus_int32>(packet_.size()));
  if (bytes < 0) return std::unexpected(opus_failure(what, "opus_encode_float", bytes));
  return static_cast<std::size_t>(bytes);
}

// Leaves fewer than PACKET_FRAMES frames in pending_: with 500 waiting and 1500 arriving, two
// packets take 1920 frames and 80 stay behind.
EncoderResult OpusRecorder::write_interleaved(std::span<const float> samples) {
  const std::size_t frames = samples.size() / channels_;
  pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(frames * channels_));
  received_ += frames;
  const std::size_t packet_samples = PACKET_FRAMES * channels_;
  std::size_t used = 0;
  EncoderResult result;
  while (pending_.size() - used >= packet_samples) {
    auto bytes = encode(pending_.data() + used, "opus encode");
    if (!bytes) {
      result = std::unexpected(std::move(bytes.error()));
      break;
    }
    // Counted as used before the page is written, since the encoder has already taken these
    // samples in and they cannot be encoded again.
    used += packet_samples;
    granule_ += PACKET_FRAMES;
    if (auto r = write_page({packet_.data(), *bytes}, granule_, false, false, "ogg write"); !r) {
      // The file holds whole pages up to the one that failed. That page is given up with the
      // rest of the call; its page number and granule go to the next page, so the stream
      // stays gapless.
      granule_ -= PACKET_FRAMES;
      --packet_no_;
      --stream_.pageno;
      result = std::move(r);
      break;
    }
  }
  // Drops the samples not yet encoded, those left by earlier calls included, and lowers received_
  // to match. Otherwise finalize would pad the stream with silence for frames that were given up.
  if (!result) {
    pending_.clear();
    received_ = granule_;
    return result;
  }
  // Removed once after the loop, so the remainder is moved a single time and not after every
  // packet.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return result;
}

// Only finished pages are drained. Up to 959 frames may still wait in pending_, because padding
// them here would put silence in the middle of the recording.
EncoderResult OpusRecorder::flush() { return file_.drain("flush opus"); }

EncoderResult OpusRecorder::finalize() {
  auto finish = [this]() -> EncoderResult {
    // RFC 7845: the decoder drops pre-skip samples at the start, so the encoder must be fed
    // that much silence past the end; the last granule then trims the padding off again.
    const std::uint64_t end = std::uint64_t{pre_skip_} + received_;
    const std::size_t packet_samples = PACKET_FRAMES * channels_;
    // received_ is never below granule_ here, so this needs a pre-skip of 0 and nothing waiting.
    // An empty packet then carries the end-of-stream mark.
    if (granule_ >= end) return write_page({}, granule_, false, true, "ogg eos");
    while (granule_ < end) {
      // The first pass pads the waiting frames with silence; the fill below makes any further pass
      // pure silence.
      pending_.resize(packet_samples, 0.0f);
      auto bytes = encode(pending_.data(), "opus final encode");
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      std::fill(pending_.begin(), pending_.end(), 0.0f);
      granule_ += PACKET_FRAMES;
      const bool last = granule_ >= end;
      if (auto r = write_page({packet_.data(), *bytes}, last ? end : granule_, false, last, "ogg final write"); !r)
        return r;
    }
    return {};
  };
  EncoderResult result = finish();
  // Drained even after a failure, so that the pages already built can still reach the file. The
  // earlier error is the one returned.
  if (auto drained = file_.drain("opus finalize flush"); !drained && result) result = std::move(drained);
  opus_encoder_destroy(encoder_);
  encoder_ = nullptr;
  file_.close();
  pending_ = {};
  return result;
}

}  // namespace tavrin::audio::encoders::opus

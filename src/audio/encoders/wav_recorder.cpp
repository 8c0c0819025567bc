/*
 * Records interleaved float samples as a WAV file, with PcmFileWriter doing the sample output.
 * Creation supplies a header whose sizes describe an empty file, and each flush hands the writer a
 * function that turns its frame count into replacement size fields. The offsets in wav_size_fields
 * must match the byte layout built by wav_header, so change the two together.
 */
#include "audio/encoders/wav_recorder.h"

namespace tavrin::audio::encoders::wav {

namespace {

PcmLayout layout_of(WavSampleFormat f) {
  switch (f) {
    case WavSampleFormat::F32: return PcmLayout::F32Le;
    case WavSampleFormat::I24: return PcmLayout::I24Le;
    case WavSampleFormat::I16: return PcmLayout::I16Le;
  }
  return PcmLayout::F32Le;
}

void put(std::vector<std::uint8_t>& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  auto b = le32(v);
  out.insert(out.end(), b.begin(), b.end());
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

constexpr PcmFileWriter::Texts TEXTS{"write wav", "flush wav", "seek wav", "seek wav end"};

}  // namespace

std::vector<std::uint8_t> wav_header(std::uint32_t sample_rate, std::uint16_t channels, WavSampleFormat format) {
  const bool is_float = format == WavSampleFormat::F32;
  const auto bps = static_cast<std::uint16_t>(bytes_per_sample(layout_of(format)));
  // Bytes per frame: stereo I16 gives 2 * 2 = 4.
  const auto block_align = static_cast<std::uint16_t>(channels * bps);
  std::vector<std::uint8_t> h;
  put(h, "RIFF");
  // The whole header less the 8 bytes of the RIFF tag and this field: 58 - 8 or 44 - 8.
  put32(h, is_float ? 50 : 36);
  put(h, "WAVEfmt ");
  put32(h, is_float ? 18 : 16);
  // Format codes: 3 is IEEE float, 1 is integer PCM.
  put16(h, is_float ? 3 : 1);
  put16(h, channels);
  put32(h, sample_rate);
  // Multiplied in 64 bits, so a large rate is clamped instead of wrapping.
  put32(h, clamp_u32(std::uint64_t{sample_rate} * block_align));
  put16(h, block_align);
  put16(h, static_cast<std::uint16_t>(bps * 8));
  if (is_float) {
    // Length of the format extension, here none; these two bytes make the fmt chunk 18 long
    // instead of 16.
    put16(h, 0);
    put(h, "fact");
    put32(h, 4);
    put32(h, 0);
  }
  put(h, "data");
  put32(h, 0);
  return h;
}

std::expected<BoxedEncoder, error::AppError> WavRecorder::create(const std::string& path, std::uint32_t sample_rate,
                                                                 std::uint16_t channels, WavSampleFormat format) {
  auto writer = PcmFileWriter::create(path, channels, layout_of(format), wav_header(sample_rate, channels, format),
                                      TEXTS);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return BoxedEncoder(new WavRecorder(std::move(*writer), format));
}

SizeFields wav_size_fields(std::uint64_t frames, std::uint16_t channels, WavSampleFormat format) noexcept {
  const bool is_float = format == WavSampleFormat::F32;
  const std::uint32_t data = clamp_u32(frames * std::uint64_t{channels} * bytes_per_sample(layout_of(format)));
  SizeFields out;
  // 1000 stereo I16 frames give 4000 data bytes and a RIFF size of 4036. The sum is made in 64
  // bits because data may already be at the 32-bit limit.
  out.add(4, le32(clamp_u32((is_float ? 50u : 36u) + std::uint64_t{data})), "patch riff size");
  // The float fmt chunk ends at 38; the fact tag and length take 8 bytes, so the count sits at 46
  // and the data size at 54.
  if (is_float) out.add(46, le32(clamp_u32(frames)), "patch fact samples");
  out.add(is_float ? 54 : 40, le32(data), "patch data size");
  return out;
}

EncoderResult WavRecorder::write_interleaved(std::span<const float> samples) {
  return writer_.write_interleaved(samples);
}

EncoderResult WavRecorder::flush() {
  // Sizes are computed from the frame count passed in, not added to earlier values, so repeating a
  // flush is harmless.
  return writer_.drain_and_patch(
      [this](std::uint64_t frames) { return wav_size_fields(frames, writer_.channels(), format_); });
}

EncoderResult WavRecorder::finalize() {
  // The result is kept so that the file is closed even when the flush fails, and the caller still
  // gets the error.
  auto r = flush();
  writer_.close();
  return r;
}

}  // namespace tavrin::audio::encoders::wav

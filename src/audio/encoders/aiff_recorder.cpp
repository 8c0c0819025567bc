/*
 * Writes AIFF by putting a fixed header first, with sizes for an empty file, and then leaving
 * sample conversion and file access to a PcmFileWriter. Each flush has the writer drain and patch
 * the three length fields, computed from the frame count it supplies. The byte offsets in
 * aiff_size_fields() depend on the field order in aiff_header(), so the two must change together.
 */
#include "audio/encoders/aiff_recorder.h"

namespace tavrin::audio::encoders::aiff {

namespace {

// Both layouts are big-endian. This mapping also supplies the sample width for the size fields, so
// the data written and the sizes announced agree.
PcmLayout layout_of(AiffSampleFormat f) { return f == AiffSampleFormat::I24 ? PcmLayout::I24Be : PcmLayout::I16Be; }

void put(std::vector<std::uint8_t>& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  auto b = be32(v);
  out.insert(out.end(), b.begin(), b.end());
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

constexpr PcmFileWriter::Texts TEXTS{"write aiff", "flush aiff", "seek aiff", "seek aiff end"};

}  // namespace

// Shifts the rate left until its top bit is set, lowering the exponent once per shift. The start
// value 0x403E is the bias 16383 plus 63, the exponent of an integer whose top bit is bit 63. For
// 48000 there are 48 shifts, giving exponent 0x400E and bytes 40 0E BB 80 followed by zeros.
std::array<std::uint8_t, 10> extended_rate(std::uint32_t sample_rate) noexcept {
  std::array<std::uint8_t, 10> out{};
  // Zero has no bit to shift up, so the loop below would never end; ten zero bytes are the
  // format's zero.
  if (sample_rate == 0) return out;
  std::uint64_t mantissa = sample_rate;
  std::uint16_t exponent = 0x403E;
  while ((mantissa & (1ull << 63)) == 0) {
    mantissa <<= 1;
    --exponent;
  }
  out[0] = static_cast<std::uint8_t>(exponent >> 8);
  out[1] = static_cast<std::uint8_t>(exponent);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(2 + i)] = static_cast<std::uint8_t>(mantissa >> (56 - 8 * i));
  return out;
}

std::vector<std::uint8_t> aiff_header(std::uint32_t sample_rate, std::uint16_t channels, AiffSampleFormat format) {
  std::vector<std::uint8_t> h;
  put(h, "FORM");
  // The size excludes the 8 bytes of tag and length: 4 for AIFF, 26 for COMM and 16 for SSND make
  // 46.
  put32(h, 46);
  put(h, "AIFF");
  put(h, "COMM");
  put32(h, 18);
  put16(h, channels);
  // The frame count at offset 22, which flush() later patches.
  put32(h, 0);
  put16(h, format == AiffSampleFormat::I24 ? 24 : 16);
  auto rate = extended_rate(sample_rate);
  h.insert(h.end(), rate.begin(), rate.end());
  put(h, "SSND");
  // Covers the two 32-bit fields that follow, offset and block size; sample data adds to it.
  put32(h, 8);
  put32(h, 0);
  put32(h, 0);
  return h;
}

std::expected<BoxedEncoder, error::AppError> AiffRecorder::create(const std::string& path, std::uint32_t sample_rate,
                                                                  std::uint16_t channels, AiffSampleFormat format) {
  auto writer =
      PcmFileWriter::create(path, channels, layout_of(format), aiff_header(sample_rate, channels, format), TEXTS);
  if (!writer) return std::unexpected(std::move(writer.error()));
  // The constructor is private, so std::make_unique could not call it.
  return BoxedEncoder(new AiffRecorder(std::move(*writer), format));
}

// Works in 64 bits so that a long recording clamps instead of wrapping. For 1000 stereo I24 frames
// the data is 6000 bytes, so the FORM size is 6046 and the SSND size 6008.
SizeFields aiff_size_fields(std::uint64_t frames, std::uint16_t channels, AiffSampleFormat format) noexcept {
  const std::uint64_t data = frames * std::uint64_t{channels} * bytes_per_sample(layout_of(format));
  SizeFields out;
  out.add(4, be32(clamp_u32(46 + data)), "patch form size");
  out.add(22, be32(clamp_u32(frames)), "patch num frames");
  out.add(42, be32(clamp_u32(8 + data)), "patch ssnd size");
  return out;
}

EncoderResult AiffRecorder::write_interleaved(std::span<const float> samples) {
  return writer_.write_interleaved(samples);
}

EncoderResult AiffRecorder::flush() {
  return writer_.drain_and_patch(
      [this](std::uint64_t frames) { return aiff_size_fields(frames, writer_.channels(), format_); });
}

EncoderResult AiffRecorder::finalize() {
  // The result is kept until after close(), so a failed flush still releases the file and is still
  // reported.
  auto r = flush();
  writer_.close();
  return r;
}

}  // namespace tavrin::audio::encoders::aiff

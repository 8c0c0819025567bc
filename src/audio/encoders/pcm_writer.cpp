#include "audio/encoders/pcm_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace tavrin::audio::encoders {

std::size_t bytes_per_sample(PcmLayout layout) noexcept {
  switch (layout) {
    case PcmLayout::F32Le: return 4;
    case PcmLayout::I24Le:
    case PcmLayout::I24Be: return 3;
    case PcmLayout::I16Le:
    case PcmLayout::I16Be: return 2;
  }
  return 4;
}

float Dither::next() noexcept {
  auto step = [](std::uint64_t x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const std::uint64_t s1 = step(state_);
  const std::uint64_t s2 = step(s1);
  state_ = s2;
  constexpr float inv_2_32 = 1.0f / 4294967296.0f;
  const float r1 = static_cast<float>(static_cast<std::uint32_t>(s1)) * inv_2_32 - 0.5f;
  const float r2 = static_cast<float>(static_cast<std::uint32_t>(s2)) * inv_2_32 - 0.5f;
  return r1 + r2;
}

std::int32_t dithered_integer(float sample, PcmLayout layout, Dither& dither) noexcept {
  const bool is24 = layout == PcmLayout::I24Le || layout == PcmLayout::I24Be;
  const float scale = is24 ? 8388607.0f : 32767.0f;
  const float lo = is24 ? -8388608.0f : -32768.0f;
  const float hi = is24 ? 8388607.0f : 32767.0f;
  // The generator advances for every sample, NaN included, so the sequence never depends on
  // the signal.
  const float v = dither.next() + sample * scale;
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::round(std::clamp(v, lo, hi)));
}

std::array<std::uint8_t, 4> le32(std::uint32_t v) noexcept {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
std::array<std::uint8_t, 4> be32(std::uint32_t v) noexcept {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

PcmFileWriter::PcmFileWriter(RecordingFile file, std::uint64_t header_bytes, std::uint16_t channels,
                             PcmLayout layout, Texts texts)
    : file_(std::move(file)), header_bytes_(header_bytes), channels_(channels), layout_(layout), texts_(texts) {
  frame_.assign(std::size_t{channels} * bytes_per_sample(layout), 0);
  file_.set_fixed_units(header_bytes, frame_.size());
}

std::expected<PcmFileWriter, error::AppError> PcmFileWriter::create(const std::string& path, std::uint16_t channels,
                                                                    PcmLayout layout,
                                                                    std::span<const std::uint8_t> header,
                                                                    Texts texts) {
  auto file = RecordingFile::open(path, RecordingFile::Create::Replace);
  if (!file) return std::unexpected(error::AppError::stream(fmt::format("create {}: {}", path, file.error())));
  PcmFileWriter w(std::move(*file), header.size(), channels, layout, texts);
  // Fits the empty buffer: nothing is written yet.
  (void)w.file_.append(header, texts.write);
  return w;
}

EncoderResult PcmFileWriter::write_interleaved(std::span<const float> samples) {
  const std::size_t bps = bytes_per_sample(layout_);
  const std::size_t whole = samples.size() / channels_;
  for (std::size_t f = 0; f < whole; ++f) {
    std::uint8_t* out = frame_.data();
    for (std::size_t c = 0; c < channels_; ++c, out += bps) {
      const float s = samples[f * channels_ + c];
      if (layout_ == PcmLayout::F32Le) {
        std::uint32_t bits;
        std::memcpy(&bits, &s, 4);
        std::memcpy(out, le32(bits).data(), 4);
        continue;
      }
      const auto v = static_cast<std::uint32_t>(dithered_integer(s, layout_, dither_));
      switch (layout_) {
        case PcmLayout::I24Le:
          out[0] = static_cast<std::uint8_t>(v);
          out[1] = static_cast<std::uint8_t>(v >> 8);
          out[2] = static_cast<std::uint8_t>(v >> 16);
          break;
        case PcmLayout::I16Le:
          out[0] = static_cast<std::uint8_t>(v);
          out[1] = static_cast<std::uint8_t>(v >> 8);
          break;
        case PcmLayout::I24Be:
          out[0] = static_cast<std::uint8_t>(v >> 16);
          out[1] = static_cast<std::uint8_t>(v >> 8);
          out[2] = static_cast<std::uint8_t>(v);
          break;
        case PcmLayout::I16Be:
          out[0] = static_cast<std::uint8_t>(v >> 8);
          out[1] = static_cast<std::uint8_t>(v);
          break;
        case PcmLayout::F32Le: break;
      }
    }
    if (auto r = file_.append(frame_, texts_.write); !r) {
      file_.cut_back(header_bytes_ + frames_ * frame_.size());
      return r;
    }
  }
  frames_ += whole;
  return {};
}

EncoderResult PcmFileWriter::drain() { return file_.drain(texts_.flush); }

EncoderResult PcmFileWriter::patch(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                                   std::string_view patch_text) {
  return file_.write_at(offset, bytes, texts_.seek, patch_text);
}

EncoderResult PcmFileWriter::patch(const SizeFields& fields) {
  for (const SizeField& field : fields.list()) {
    if (auto r = patch(field.offset, field.bytes, field.patch_text); !r) return r;
  }
  return {};
}

EncoderResult PcmFileWriter::seek_end() { return file_.seek_end(texts_.seek_end); }

void PcmFileWriter::close() noexcept {
  file_.close();
  frame_ = {};
}

}  // namespace tavrin::audio::encoders

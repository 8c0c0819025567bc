#include "audio/encoders/pcm_writer.h"

#include "util/os_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace tavrin::audio::encoders {

namespace {

error::AppError os_failure(std::string_view what, int err) {
  return error::AppError::stream(fmt::format("{}: {}", what, util::os_error_text(err)));
}

}  // namespace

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

PcmFileWriter::PcmFileWriter(int fd, std::uint16_t channels, PcmLayout layout, Texts texts)
    : fd_(fd), channels_(channels), layout_(layout), texts_(texts) {
  buffer_.reserve(WRITE_BUFFER_BYTES);
  frame_.assign(std::size_t{channels} * bytes_per_sample(layout), 0);
}

PcmFileWriter::PcmFileWriter(PcmFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      channels_(other.channels_),
      layout_(other.layout_),
      texts_(other.texts_),
      buffer_(std::move(other.buffer_)),
      frame_(std::move(other.frame_)),
      frames_(other.frames_),
      dither_(other.dither_) {}

PcmFileWriter::~PcmFileWriter() { close(); }

std::expected<PcmFileWriter, error::AppError> PcmFileWriter::create(const std::string& path, std::uint16_t channels,
                                                                    PcmLayout layout,
                                                                    std::span<const std::uint8_t> header,
                                                                    Texts texts) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(error::AppError::stream(fmt::format("create {}: {}", path, util::os_error_text(errno))));
  }
  PcmFileWriter w(fd, channels, layout, texts);
  w.buffer_.insert(w.buffer_.end(), header.begin(), header.end());
  return w;
}

EncoderResult PcmFileWriter::write_all(std::span<const std::uint8_t> bytes, std::string_view what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(what, errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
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
    if (buffer_.size() + frame_.size() > WRITE_BUFFER_BYTES) {
      if (auto r = write_all(buffer_, texts_.write); !r) return r;
      buffer_.clear();
    }
    buffer_.insert(buffer_.end(), frame_.begin(), frame_.end());
  }
  frames_ += whole;
  return {};
}

EncoderResult PcmFileWriter::drain() {
  if (auto r = write_all(buffer_, texts_.flush); !r) return r;
  buffer_.clear();
  return {};
}

EncoderResult PcmFileWriter::patch(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                                   std::string_view patch_text) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(os_failure(texts_.seek, errno));
  return write_all(bytes, patch_text);
}

EncoderResult PcmFileWriter::seek_end() {
  if (::lseek(fd_, 0, SEEK_END) < 0) return std::unexpected(os_failure(texts_.seek_end, errno));
  return {};
}

void PcmFileWriter::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_ = {};
  frame_ = {};
}

}  // namespace tavrin::audio::encoders

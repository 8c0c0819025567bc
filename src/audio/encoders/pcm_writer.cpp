/*
 * Converts interleaved float samples to PCM bytes and appends them, a frame at a time, to a
 * buffered recording file whose header can be rewritten later. Integer layouts pass through
 * dither, clamping and rounding, while the float layout is copied bit for bit. The dither state
 * carries over from call to call, so output depends on how many samples came before. The header
 * goes in first, then frames; the buffer is drained before size fields are patched, and the
 * position then returns to the end so that recording can go on.
 */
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
  // Reached just for a value outside the enumerators, since the switch covers each of them.
  return 4;
}

namespace {

// Each shift-and-xor is invertible, so a nonzero state never becomes zero. Zero would map to
// itself and stop the sequence, which is why the seed must be nonzero.
constexpr std::uint64_t xorshift(std::uint64_t x) noexcept {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// The generator's states follow one another too closely for a processor to overlap them: each
// step waits on the last. But the step is linear over GF(2), so JUMP_STATES steps at once are a
// fixed 64 x 64 bit matrix, applied here a byte of the state at a time from a table. A stretch
// of draws then splits into lanes whose starting states are a jump apart, and the lanes run
// side by side, each drawing exactly what the single generator would have at its place.
constexpr std::size_t DRAW_LANES = 4;
constexpr std::size_t DRAWS_PER_LANE = 64;
constexpr std::size_t JUMP_STATES = 2 * DRAWS_PER_LANE;  // two states a draw

using JumpTable = std::array<std::array<std::uint64_t, 256>, 8>;

// By linearity, the jump of a value is the xor of the jumps of its set bits. Value 5 in byte 1 has
// bits 8 and 10 set, so table[1][5] is column[8] ^ column[10].
constexpr JumpTable make_jump_table() {
  std::array<std::uint64_t, 64> column{};  // the jump applied to each single bit
  for (std::size_t bit = 0; bit < 64; ++bit) {
    std::uint64_t x = std::uint64_t{1} << bit;
    for (std::size_t i = 0; i < JUMP_STATES; ++i) x = xorshift(x);
    column[bit] = x;
  }
  JumpTable table{};
  for (std::size_t byte = 0; byte < 8; ++byte)
    for (std::size_t value = 0; value < 256; ++value)
      for (std::size_t bit = 0; bit < 8; ++bit)
        if ((value >> bit) & 1) table[byte][value] ^= column[8 * byte + bit];
  return table;
}

constexpr JumpTable JUMP = make_jump_table();

// Looks up each byte at its own position and xors the results: 0x0105 gives JUMP[0][5] ^
// JUMP[1][1], as the entries for zero bytes are zero.
std::uint64_t jump(std::uint64_t x) noexcept {
  std::uint64_t y = 0;
  for (std::size_t byte = 0; byte < 8; ++byte) y ^= JUMP[byte][(x >> (8 * byte)) & 0xff];
  return y;
}

// One draw of the triangular dither from the generator's two new states.
float triangular(std::uint64_t s1, std::uint64_t s2) noexcept {
  // A power of two, so the multiplication only changes the exponent. Just the low 32 bits of each
  // state count: 0x80000000 becomes 0.5 - 0.5 = 0.
  constexpr float inv_2_32 = 1.0f / 4294967296.0f;
  const float r1 = static_cast<float>(static_cast<std::uint32_t>(s1)) * inv_2_32 - 0.5f;
  const float r2 = static_cast<float>(static_cast<std::uint32_t>(s2)) * inv_2_32 - 0.5f;
  return r1 + r2;
}

// Alignment is lowered to that of one element, and memcpy moves the data, so sample buffers need
// no 16-byte alignment.
typedef float F4 __attribute__((vector_size(4 * sizeof(float)), aligned(alignof(float))));
typedef std::int32_t I4 __attribute__((vector_size(4 * sizeof(std::int32_t)), aligned(alignof(std::int32_t))));

struct IntegerRange {
  float scale, lo, hi;
};

// The scale is the positive limit, so 1.0 maps to 32767 and -1.0 to -32767 before dither in 16
// bits. F32Le would also get the 16-bit range, so write_interleaved handles it before converting.
IntegerRange range_of(PcmLayout layout) noexcept {
  const bool is24 = layout == PcmLayout::I24Le || layout == PcmLayout::I24Be;
  return is24 ? IntegerRange{8388607.0f, -8388608.0f, 8388607.0f} : IntegerRange{32767.0f, -32768.0f, 32767.0f};
}

}  // namespace

float Dither::next() noexcept {
  const std::uint64_t s1 = xorshift(state_);
  const std::uint64_t s2 = xorshift(s1);
  state_ = s2;
  return triangular(s1, s2);
}

std::int32_t dithered_integer(float sample, PcmLayout layout, Dither& dither) noexcept {
  const auto [scale, lo, hi] = range_of(layout);
  // The generator advances for every sample, NaN included, so the sequence never depends on
  // the signal.
  const float v = dither.next() + sample * scale;
  // NaN has to leave here: clamp would pass it through, and converting it to an integer is
  // undefined. Infinities go on and clamp to a limit.
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::round(std::clamp(v, lo, hi)));
}

void dithered_integers(std::span<const float> samples, std::span<std::int32_t> out, PcmLayout layout,
                       Dither& dither) noexcept {
  const auto [scale, lo, hi] = range_of(layout);
  constexpr std::size_t STRETCH = DRAW_LANES * DRAWS_PER_LANE;
  std::array<float, STRETCH> noise;
  // The dither advances by this count only, so a shorter `out` also shortens the draw.
  const std::size_t n = std::min(samples.size(), out.size());
  std::uint64_t state = dither.state_;
  for (std::size_t at = 0; at < n; at += STRETCH) {
    const std::size_t count = std::min(STRETCH, n - at);
    // Lanes need a full stretch of 256, because the last lane's end state is right only when all
    // four have run out. 600 samples take two lane stretches, then 88 single draws.
    if (count == STRETCH) {
      std::array<std::uint64_t, DRAW_LANES> lane;
      lane[0] = state;
      for (std::size_t l = 1; l < DRAW_LANES; ++l) lane[l] = jump(lane[l - 1]);
      for (std::size_t i = 0; i < DRAWS_PER_LANE; ++i) {
        for (std::size_t l = 0; l < DRAW_LANES; ++l) {
          const std::uint64_t s1 = xorshift(lane[l]);
          lane[l] = xorshift(s1);
          // Each lane fills its own block in sequence order: the first draw of lane 1 is draw 64
          // of the stretch.
          noise[l * DRAWS_PER_LANE + i] = triangular(s1, lane[l]);
        }
      }
      // The last lane starts 384 states in and takes 128 more, ending at 512, where 256 single
      // draws would end.
      state = lane[DRAW_LANES - 1];
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t s1 = xorshift(state);
        state = xorshift(s1);
        noise[i] = triangular(s1, state);
      }
    }
    const float* in = samples.data() + at;
    std::int32_t* to = out.data() + at;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      F4 x, d;
      std::memcpy(&x, in + i, sizeof x);
      std::memcpy(&d, noise.data() + i, sizeof d);
      const F4 v = d + x * scale;
      F4 clamped = v < lo ? F4{lo, lo, lo, lo} : v;
      clamped = clamped > hi ? F4{hi, hi, hi, hi} : clamped;
      // NaN compares false with both limits and so survives the clamps; v == v is false for it
      // alone and selects zero.
      clamped = v == v ? clamped : F4{};
      // Within the range every value is exact in single precision, and so is its distance to
      // the integer truncation gives: rounding half away from zero without a library call.
      const I4 whole = __builtin_convertvector(clamped, I4);
      const F4 rest = clamped - __builtin_convertvector(whole, F4);
      // For -2.5, whole is -2 and rest is -0.5, so the second comparison adds -1 and gives -3. The
      // limits are integers, so rounding can't step past them.
      const I4 rounded = whole - (rest >= 0.5f) + (rest <= -0.5f);  // a true comparison is -1
      std::memcpy(to + i, &rounded, sizeof rounded);
    }
    // Takes the up to three samples left over in a last, partial stretch; a full one divides by
    // four. The arithmetic must stay in step with the vector loop.
    for (; i < count; ++i) {
      const float v = noise[i] + in[i] * scale;
      const float clamped = v == v ? std::clamp(v, lo, hi) : 0.0f;
      const auto whole = static_cast<std::int32_t>(clamped);
      const float rest = clamped - static_cast<float>(whole);
      to[i] = whole + (rest >= 0.5f ? 1 : 0) - (rest <= -0.5f ? 1 : 0);
    }
  }
  dither.state_ = state;
}

// Shifts make the byte order independent of the host: 0x01020304 becomes 04 03 02 01.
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
  // One frame's scratch space, whose size also serves as the frame length in later offset
  // arithmetic: stereo at 24 bits is 6 bytes. `channels` must not be zero, as it is a divisor when
  // writing.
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
  // Samples that don't fill a frame are ignored: five stereo samples make two frames.
  const std::size_t whole = samples.size() / channels_;
  for (std::size_t f = 0; f < whole; ++f) {
    std::uint8_t* out = frame_.data();
    for (std::size_t c = 0; c < channels_; ++c, out += bps) {
      const float s = samples[f * channels_ + c];
      // Float samples skip dither and clamping, so NaN and values beyond ±1 are stored as they
      // are.
      if (layout_ == PcmLayout::F32Le) {
        std::uint32_t bits;
        std::memcpy(&bits, &s, 4);
        std::memcpy(out, le32(bits).data(), 4);
        continue;
      }
      // Unsigned keeps the two's complement bits for the byte shifts: -2 is 0xFFFFFFFE, stored as
      // FE FF in I16Le.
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
      // frames_ still holds the count from before this call, so this offset drops the call's
      // earlier frames too. With a 44-byte header and 100 frames of 4 bytes, it cuts back to 444.
      file_.cut_back(header_bytes_ + frames_ * frame_.size());
      return r;
    }
  }
  // Counted only once every frame has been appended, which the cut above relies on.
  frames_ += whole;
  return {};
}

EncoderResult PcmFileWriter::drain() { return file_.drain(texts_.flush); }

// Leaves the position inside the file, so the caller must return to the end before appending more.
EncoderResult PcmFileWriter::patch(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                                   std::string_view patch_text) {
  return file_.write_at(offset, bytes, texts_.seek, patch_text);
}

EncoderResult PcmFileWriter::patch(const SizeFields& fields) {
  // An empty list succeeds without touching the file; after a failure, fields already written stay
  // written.
  for (const SizeField& field : fields.list()) {
    if (auto r = patch(field.offset, field.bytes, field.patch_text); !r) return r;
  }
  return {};
}

EncoderResult PcmFileWriter::seek_end() { return file_.seek_end(texts_.seek_end); }

// Must come last: frame_ is empty afterwards, while writing stores through it and frames_in_file
// divides by its size.
void PcmFileWriter::close() noexcept {
  file_.close();
  frame_ = {};
}

}  // namespace tavrin::audio::encoders

/*
 * Converts interleaved audio by way of planar buffers, because the sinc converter takes one
 * pointer per channel. Both classes are built through make(), which checks the chunk and the rates
 * before creating the converter; they then size their planes once and keep pointers to them. A
 * processing call counts its whole frames, refuses too many, spreads them over the input planes,
 * converts, and appends the result to the caller's vector. The append comes last, so a refused or
 * failed conversion leaves that vector as it was.
 */
#include "audio/resample/multi_resampler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tavrin::audio::resample {

namespace {

std::unexpected<error::AppError> init_error(const std::string& why) {
  return std::unexpected(error::AppError::stream("resampler init: " + why));
}
// Shares its prefix with process_error(), so a refused ratio reads like a failed processing call,
// not like a set-up error.
std::unexpected<error::AppError> setting_error(const std::string& why) {
  return std::unexpected(error::AppError::stream("resampler process: " + why));
}

// `exact`: a converter whose ratio never moves, which may then track positions exactly.
std::expected<SincResampler, error::AppError> make(std::uint32_t input_rate, std::uint32_t output_rate,
                                                   std::size_t channels, std::size_t max_input, std::size_t chunk,
                                                   bool exact) {
  // Needs its own check: MultiResamplerOut adds 3 to its input size, so with an empty chunk
  // max_input is still 3 and would not show it.
  if (chunk == 0) return init_error("a chunk must hold at least one frame");
  // Must come before the division below, which an input rate of 0 would spoil. The input rate is
  // looked at first, so it is the one named when both are out of range.
  for (const std::uint32_t rate : {input_rate, output_rate}) {
    if (auto usable = check_rate(rate); !usable) return std::unexpected(std::move(usable.error()));
  }
  const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  // The exact form gets the two integers because a ratio such as 48000 / 44100 = 160 / 147 has no
  // exact double. The other form starts from the rounded ratio, which set_ratio_relative() may
  // move later.
  auto r = exact ? SincResampler::create_for_rates(input_rate, output_rate, channels, max_input)
                 : SincResampler::create(ratio, channels, max_input);
  if (!r) return init_error(r.error());
  return std::move(*r);
}

// Spreads whole interleaved frames over planar buffers; positions past them become silence.
void deinterleave(std::span<const float> input, std::size_t frames, std::size_t used,
                  std::vector<std::vector<float>>& planes) {
  const std::size_t channels = planes.size();
  for (std::size_t ch = 0; ch < channels; ++ch) {
    float* dst = planes[ch].data();
    // Callers ensure frames <= used <= the plane's size. In stereo, frame 3 of channel 1 is sample
    // 3 × 2 + 1 = 7.
    for (std::size_t f = 0; f < frames; ++f) dst[f] = input[f * channels + ch];
    // The planes are reused from call to call: without this, a short input would be followed by
    // samples of an earlier one.
    std::fill(dst + frames, dst + used, 0.0f);
  }
}

void append_interleaved(const std::vector<std::vector<float>>& planes, std::size_t frames, std::vector<float>& out) {
  const std::size_t channels = planes.size();
  const std::size_t at = out.size();
  // Growing may move the storage, so the write pointer is taken only afterwards.
  out.resize(at + frames * channels);
  float* dst = out.data() + at;
  for (std::size_t ch = 0; ch < channels; ++ch) {
    const float* src = planes[ch].data();
    for (std::size_t f = 0; f < frames; ++f) dst[f * channels + ch] = src[f];
  }
}

// The pointers stay valid while no plane is resized. Moving the outer vector keeps them valid too,
// since the planes' heap storage changes owner but not address; the defaulted moves of both
// classes rely on that.
std::vector<const float*> read_pointers(const std::vector<std::vector<float>>& planes) {
  std::vector<const float*> p;
  for (const auto& v : planes) p.push_back(v.data());
  return p;
}
std::vector<float*> write_pointers(std::vector<std::vector<float>>& planes) {
  std::vector<float*> p;
  for (auto& v : planes) p.push_back(v.data());
  return p;
}

}  // namespace

error::AppError process_error(const ProcessFault& fault) {
  return error::AppError::stream("resampler process: " + describe(fault));
}

// Both ends are inclusive: 8000 and 768000 pass, 7999 does not.
std::expected<void, error::AppError> check_rate(std::uint32_t rate) {
  if (rate >= LOWEST_RATE && rate <= HIGHEST_RATE) return {};
  return init_error(fmt::format("sample rate {} Hz is outside {}..{} Hz", rate, LOWEST_RATE, HIGHEST_RATE));
}

std::expected<MultiResampler, error::AppError> MultiResampler::create(std::uint32_t input_rate,
                                                                      std::uint32_t output_rate,
                                                                      std::size_t chunk_frames, std::size_t channels) {
  auto r = make(input_rate, output_rate, channels, chunk_frames, chunk_frames, true);
  if (!r) return std::unexpected(r.error());
  const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  // Computed after make() has accepted the rates, so the value is finite and the cast is defined.
  // The ratio of this form is fixed; the factor and the 10 frames are headroom.
  const auto max_out = static_cast<std::size_t>(static_cast<double>(chunk_frames) * ratio * MAX_RELATIVE_RATIO + 10.0);
  return MultiResampler(std::move(*r), chunk_frames, channels, max_out);
}

// The pointer members are declared after the planes and so initialised after them; declared
// earlier, they would be taken from vectors not yet built.
MultiResampler::MultiResampler(SincResampler resampler, std::size_t chunk, std::size_t channels, std::size_t max_out)
    : resampler_(std::move(resampler)),
      chunk_(chunk),
      in_(channels, std::vector<float>(chunk, 0.0f)),
      out_(channels, std::vector<float>(max_out, 0.0f)),
      in_ptrs_(read_pointers(in_)),
      out_ptrs_(write_pointers(out_)) {}

std::expected<void, ProcessFault> MultiResampler::process_chunk(std::span<const float> input,
                                                                std::vector<float>& output) noexcept {
  const std::size_t frames = input.size() / channels();
  if (frames > chunk_) return failed({ProcessFault::Kind::ChunkTooLong, frames, chunk_});
  deinterleave(input, frames, chunk_, in_);
  // Passes the full chunk even for a shorter input, whose missing frames are silence by now, so
  // the stream advances by the same amount on each successful call.
  auto made = resampler_.process(in_ptrs_, chunk_, out_ptrs_, max_output_frames());
  if (!made) return std::unexpected(made.error());
  append_interleaved(out_, *made, output);
  return {};
}

std::expected<MultiResamplerOut, error::AppError> MultiResamplerOut::create(std::uint32_t input_rate,
                                                                            std::uint32_t output_rate,
                                                                            std::size_t chunk_frames,
                                                                            std::size_t channels) {
  // The most input one call can need: chunk frames at the slowest allowed ratio, plus the
  // fractional carry-over of the position.
  const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  // Runs before make() has checked the rates, hence the guard: an output rate of 0 gives ratio 0,
  // an input rate of 0 gives infinity or NaN, and casting such a result to an integer is
  // undefined. The 1.0 only carries the call to make(), which then refuses the rate. For 480
  // frames from 44100 to 48000 Hz: 480 × 1.05 / 1.0884 = 463.05, rounded up to 464, plus 3 is 467.
  const double most = std::isfinite(ratio) && ratio > 0.0
                          ? std::ceil(static_cast<double>(chunk_frames) * MAX_RELATIVE_RATIO / ratio) + 3.0
                          : 1.0;
  auto r = make(input_rate, output_rate, channels, static_cast<std::size_t>(most), chunk_frames, false);
  if (!r) return std::unexpected(r.error());
  return MultiResamplerOut(std::move(*r), chunk_frames, channels);
}

// Asks the member resampler_ for its input size, not the parameter, which has been moved from by
// then.
MultiResamplerOut::MultiResamplerOut(SincResampler resampler, std::size_t chunk, std::size_t channels)
    : resampler_(std::move(resampler)),
      chunk_(chunk),
      in_(channels, std::vector<float>(resampler_.max_input_frames(), 0.0f)),
      out_(channels, std::vector<float>(chunk, 0.0f)),
      in_ptrs_(read_pointers(in_)),
      out_ptrs_(write_pointers(out_)) {}

std::expected<void, error::AppError> MultiResamplerOut::set_ratio_relative(double relative) {
  if (auto set = resampler_.set_ratio_relative(relative); !set) return setting_error(set.error());
  return {};
}

std::expected<void, ProcessFault> MultiResamplerOut::process(std::span<const float> input,
                                                             std::vector<float>& output) noexcept {
  // Depends on the converter's position and current ratio, so a caller must size its input after
  // its last set_ratio_relative() and after the previous process().
  const std::size_t needed = input_frames_next();
  const std::size_t frames = input.size() / channels();
  if (frames > needed) return failed({ProcessFault::Kind::MoreThanNeeded, frames, needed});
  deinterleave(input, frames, needed, in_);
  auto made = resampler_.process(in_ptrs_, needed, out_ptrs_, chunk_);
  if (!made) return std::unexpected(made.error());
  // A short result is reported before anything is appended, which keeps the promise of exactly one
  // chunk or nothing.
  if (*made != chunk_) return failed({ProcessFault::Kind::OutputShort, *made, chunk_});
  append_interleaved(out_, chunk_, output);
  return {};
}

}  // namespace tavrin::audio::resample

/*
 * Turns interleaved frames into loudness and peak readings. add_frames updates the peaks, then
 * runs filter in pieces that stop at 100 ms boundaries; filter writes frame energies to one ring
 * and the sums of whole chunks to another, both placed by written_. At a boundary window_energy
 * averages the last 400 ms or 3 s from those rings, and the result goes into a histogram if it
 * passes the absolute gate. momentary and shortterm read the rings at the current frame, while
 * integrated and range read only the histograms and so change only at boundaries.
 */
#include "audio/effects/r128_meter.h"

#include "audio/effects/simd_clones.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace tavrin::audio::effects::r128 {

namespace {

using simd::F32x4;
using simd::F64x4;
using Pair = double __attribute__((vector_size(2 * sizeof(double))));

constexpr std::size_t CHUNK = 64;
// Odd, so that tap 24 sits exactly on the centre of the sinc. With two phases, phase 0 can be
// dealt up to 25 taps, which is all MAX_PHASE_TAPS has room for, so the two must grow together.
constexpr std::size_t OVERSAMPLER_TAPS = 49;
constexpr std::size_t PIECE = 1024;  // oversampler input frames per pass
constexpr double NEGLIGIBLE = 0.000001;
constexpr double HISTOGRAM_BOTTOM_LUFS = -70.0;
// 80 LU in bins of 0.01 LU make 8000; the added 0.5 keeps a quotient a hair under a whole number
// from losing a bin.
constexpr auto HISTOGRAM_BINS =
    static_cast<std::size_t>((Meter::HISTOGRAM_TOP_LUFS - HISTOGRAM_BOTTOM_LUFS) / Meter::HISTOGRAM_BIN_LU + 0.5);

const double ABSOLUTE_GATE = std::pow(10.0, (-70.0 + 0.691) / 10.0);
const double RELATIVE_GATE = std::pow(10.0, -10.0 / 10.0);
const double RANGE_GATE = std::pow(10.0, -20.0 / 10.0);

double energy_to_loudness(double energy) noexcept { return 10.0 * (std::log(energy) / std::log(10.0)) - 0.691; }

double loudness_to_energy(double lufs) noexcept { return std::pow(10.0, (lufs + 0.691) / 10.0); }

// Monotonic in the energy, so a block in a higher bin than a gate's is above the gate.
std::size_t bin_of(double energy) noexcept {
  // The negated comparison sends NaN to bin 0 along with zero, before the logarithm.
  if (!(energy > 0.0)) return 0;
  const double position = (energy_to_loudness(energy) - HISTOGRAM_BOTTOM_LUFS) / Meter::HISTOGRAM_BIN_LU;
  if (!(position > 0.0)) return 0;
  // A block at -23.005 LUFS has position 4699.5 and goes into bin 4699.
  return std::min(static_cast<std::size_t>(position), HISTOGRAM_BINS - 1);
}

struct FilterJob {
  double shelf[5];
  double highpass[5];
  double* state;  // shelf z1 z2, high-pass z1 z2, per lane
  const float* samples;
  std::size_t channels;
  std::size_t frames;
  double* energy;
  double chunk_sum;
};

// K-weighted energy (the sum over channels) of each frame, with the running sum of the chunk.
TAVRIN_SIMD_CLONES
double k_weight(FilterJob& job) {
  const Pair sb0 = {job.shelf[0], job.shelf[0]}, sb1 = {job.shelf[1], job.shelf[1]},
             sb2 = {job.shelf[2], job.shelf[2]}, sa1 = {job.shelf[3], job.shelf[3]},
             sa2 = {job.shelf[4], job.shelf[4]};
  const Pair hb0 = {job.highpass[0], job.highpass[0]}, hb1 = {job.highpass[1], job.highpass[1]},
             hb2 = {job.highpass[2], job.highpass[2]}, ha1 = {job.highpass[3], job.highpass[3]},
             ha2 = {job.highpass[4], job.highpass[4]};
  double* s = job.state;
  // Each lane is one channel: lane 0 takes state entries 0 to 3, lane 1 entries 4 to 7. They are
  // written back after the loop, so the next call carries on without a break in the filters.
  Pair s1 = {s[0], s[4]}, s2 = {s[1], s[5]}, h1 = {s[2], s[6]}, h2 = {s[3], s[7]};
  const bool stereo = job.channels == 2;
  double sum = job.chunk_sum;
  for (std::size_t i = 0; i < job.frames; ++i) {
    // In mono the second lane is fed zeros, so its state stays zero and it adds nothing to the
    // energy.
    const Pair x = stereo ? Pair{job.samples[2 * i], job.samples[2 * i + 1]} : Pair{job.samples[i], 0.0};
    const Pair u = sb0 * x + s1;
    // s1 must be updated before s2, because it takes in the s2 of the previous frame; the same
    // holds for h1 and h2.
    s1 = sb1 * x - sa1 * u + s2;
    s2 = sb2 * x - sa2 * u;
    const Pair y = hb0 * u + h1;
    h1 = hb1 * u - ha1 * y + h2;
    h2 = hb2 * u - ha2 * y;
    const Pair e = y * y;
    job.energy[i] = e[0] + e[1];
    sum += job.energy[i];
  }
  s[0] = s1[0], s[4] = s1[1], s[1] = s2[0], s[5] = s2[1];
  s[2] = h1[0], s[6] = h1[1], s[3] = h2[0], s[7] = h2[1];
  return sum;
}

// The largest magnitude, rounded to single precision as the output would be, of every
// oversampled output of `frames` input frames; `input` holds the filter's reach of history
// first.
TAVRIN_SIMD_CLONES
float oversampled_peak(const Meter::Phase* phases, std::size_t phase_count, const double* input, std::size_t history,
                       std::size_t frames) {
  F32x4 peak{};
  // The first new frame. The history - 1 samples before it cover the largest delay a tap can have:
  // 12 frames with four phases, 24 with two.
  const double* now = input + history - 1;
  std::size_t n = 0;
  // Eight consecutive frames per round, one in each lane of low and high; a tap loads the eight
  // inputs that lie its delay before them.
  for (; n + 8 <= frames; n += 8) {
    for (std::size_t f = 0; f < phase_count; ++f) {
      const Meter::Phase& phase = phases[f];
      F64x4 low{}, high{};
      for (std::size_t t = 0; t < phase.count; ++t) {
        const double* x = now + n - phase.delay[t];
        F64x4 a, b;
        std::memcpy(&a, x, sizeof a);
        std::memcpy(&b, x + 4, sizeof b);
        const double c = phase.coefficient[t];
        low += a * c;
        high += b * c;
      }
      for (const F64x4 acc : {low, high}) {
        F32x4 y = __builtin_convertvector(acc, F32x4);
        // Absolute value and maximum, lane by lane. A NaN fails both comparisons and leaves the
        // peak as it was.
        y = y < 0.0f ? -y : y;
        peak = y > peak ? y : peak;
      }
    }
  }
  float largest = std::max(std::max(peak[0], peak[1]), std::max(peak[2], peak[3]));
  for (; n < frames; ++n) {
    for (std::size_t f = 0; f < phase_count; ++f) {
      double acc = 0.0;
      for (std::size_t t = 0; t < phases[f].count; ++t) acc += now[n - phases[f].delay[t]] * phases[f].coefficient[t];
      const float y = std::fabs(static_cast<float>(acc));
      if (y > largest) largest = y;
    }
  }
  return largest;
}

// The sum of `count` values in four running parts.
TAVRIN_SIMD_CLONES
double span_sum(const double* values, std::size_t count) {
  F64x4 parts{};
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    F64x4 v;
    // Copied, not dereferenced, because a span may start at any element and need not be aligned
    // for F64x4.
    std::memcpy(&v, values + i, sizeof v);
    parts += v;
  }
  double sum = (parts[0] + parts[1]) + (parts[2] + parts[3]);
  for (; i < count; ++i) sum += values[i];
  return sum;
}

// The sum of the entries [from, to) of a ring of `size` indexed by absolute position.
double ring_sum(const std::vector<double>& ring, std::uint64_t from, std::uint64_t to) noexcept {
  // Equal bounds are normal, for instance when a window starts on a chunk boundary.
  if (from >= to) return 0.0;
  const std::size_t size = ring.size();
  const auto start = static_cast<std::size_t>(from % size);
  const auto count = static_cast<std::size_t>(to - from);
  // The range may cross the end of the ring once, so it must not be longer than the ring. With a
  // size of 10, the entries [8, 13) are two values from the end and three from the front.
  const std::size_t first = std::min(count, size - start);
  return span_sum(ring.data() + start, first) + span_sum(ring.data(), count - first);
}

}  // namespace

std::optional<Meter> Meter::create(std::size_t channels, std::uint32_t sample_rate) {
  // Two is also the limit of the lanes in k_weight and of the per-channel arrays.
  if (channels < 1 || channels > 2 || sample_rate < MIN_RATE || sample_rate > MAX_RATE) return std::nullopt;
  return Meter(channels, sample_rate);
}

// The 100 ms step is rounded to whole frames: 11025 Hz gives 1103. Even the lowest rate, 16 Hz,
// gives 2, so the step is never zero; window_energy divides by multiples of it, and the loop in
// add_frames needs it to advance.
Meter::Meter(std::size_t channels, std::uint32_t sample_rate)
    : channels_(channels), frames_100ms_((sample_rate + 5) / 10), to_next_block_(4 * frames_100ms_) {
  const auto rate = static_cast<double>(sample_rate);
  // The BS.1770 pre-filter (a high shelf of +4 dB) and RLB weighting (a high pass near 38 Hz),
  // designed for the rate from their analogue prototypes.
  {
    const double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
    // The tangent prewarps the corner so that the bilinear transform puts it back at f0.
    const double k = std::tan(std::numbers::pi * f0 / rate);
    const double vh = std::pow(10.0, gain_db / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    const double a0 = 1.0 + k / q + k * k;
    // All five are divided by a0, so the recursion needs no a0 of its own. The gain is 1 at DC and
    // vh, about 1.585, at half the rate.
    shelf_ = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
              2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  }
  {
    const double f0 = 38.13547087602444, q = 0.5003270373238773;
    const double k = std::tan(std::numbers::pi * f0 / rate);
    const double a0 = 1.0 + k / q + k * k;
    // Only the feedback pair is divided by a0 here. The gain at half the rate is therefore a0,
    // about 1.005 at 48 kHz.
    highpass_ = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  }

  // Room for the longest window (3 s) and one chunk more, in whole chunks.
  const std::uint64_t longest = 30 * frames_100ms_;
  const std::uint64_t chunks = (longest + CHUNK - 1) / CHUNK + 1;
  energy_.assign(chunks * CHUNK, 0.0);
  chunk_energy_.assign(chunks, 0.0);

  // Sized once here, so that add only indexes while audio runs.
  for (Histogram* histogram : {&blocks_, &shortterm_}) {
    histogram->count.assign(HISTOGRAM_BINS, 0);
    histogram->sum.assign(HISTOGRAM_BINS, 0.0);
  }

  // A windowed-sinc interpolator; coefficients too small to matter are left out, which leaves
  // phase 0 with the centre tap alone.
  if (sample_rate < 192000) {
    // At 192 kHz and above phase_count_ stays 0, which makes add_frames skip the oversampler and
    // leaves true_peak with the sample peak.
    phase_count_ = sample_rate < 96000 ? 4 : 2;
    history_ = (OVERSAMPLER_TAPS + phase_count_ - 1) / phase_count_;
    const auto factor = static_cast<double>(phase_count_);
    for (std::size_t j = 0; j < OVERSAMPLER_TAPS; ++j) {
      const double m = static_cast<double>(j) - static_cast<double>(OVERSAMPLER_TAPS - 1) / 2.0;
      double c = 1.0;
      // At the centre tap the quotient would be 0 / 0, so c keeps its limit, 1.
      if (std::fabs(m) > NEGLIGIBLE) c = std::sin(m * std::numbers::pi / factor) / (m * std::numbers::pi / factor);
      // A Hann window. It is zero at both end taps, which the test below then drops.
      c *= 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(j) /
                                 static_cast<double>(OVERSAMPLER_TAPS - 1)));
      if (std::fabs(c) <= NEGLIGIBLE) continue;
      // Taps are dealt to the phases in turn, since only every phase_count_-th tap meets a real
      // input frame. With four phases, tap 27 goes to phase 3 with a delay of 6.
      Phase& phase = phases_[j % phase_count_];
      phase.coefficient[phase.count] = c;
      phase.delay[phase.count] = j / phase_count_;
      ++phase.count;
    }
    for (std::size_t c = 0; c < channels_; ++c) oversampler_input_[c].assign(history_ - 1 + PIECE, 0.0);
  }
}

void Meter::add_frames(const float* samples, std::size_t frames) noexcept {
  for (std::size_t c = 0; c < channels_; ++c) {
    double largest = sample_peak_[c];
    for (std::size_t i = 0; i < frames; ++i) {
      const auto v = static_cast<double>(std::fabs(samples[i * channels_ + c]));
      if (v > largest) largest = v;
    }
    sample_peak_[c] = largest;
  }
  if (phase_count_ != 0) oversample(samples, frames);

  while (frames > 0) {
    // Stopping at the boundary makes each block end on the same frame whatever sizes the caller
    // feeds.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, to_next_block_));
    filter(samples, n);
    samples += n * channels_;
    frames -= n;
    shortterm_counter_ += n;
    to_next_block_ -= n;
    if (to_next_block_ != 0) continue;
    const double block = window_energy(4 * frames_100ms_);
    if (block >= ABSOLUTE_GATE) blocks_.add(block);
    // Reached first at 3 s; going back to 20 steps makes it due again 10 steps, or one second,
    // later. Both counters move by the same n, so equality is met exactly at a boundary.
    if (shortterm_counter_ == 30 * frames_100ms_) {
      const double shortterm = window_energy(30 * frames_100ms_);
      if (shortterm >= ABSOLUTE_GATE) shortterm_.add(shortterm);
      shortterm_counter_ = 20 * frames_100ms_;
    }
    to_next_block_ = frames_100ms_;
  }
}

void Meter::filter(const float* samples, std::size_t frames) noexcept {
  FilterJob job{{shelf_.b0, shelf_.b1, shelf_.b2, shelf_.a1, shelf_.a2},
                {highpass_.b0, highpass_.b1, highpass_.b2, highpass_.a1, highpass_.a2},
                state_.data(),
                samples,
                channels_,
                0,
                nullptr,
                0.0};
  while (frames > 0) {
    const std::size_t in_chunk = static_cast<std::size_t>(written_ % CHUNK);
    // Staying inside one chunk lets its sum be closed on time. The ring holds whole chunks, so
    // these n energies also never wrap around its end.
    const std::size_t n = std::min(frames, CHUNK - in_chunk);
    job.samples = samples;
    job.frames = n;
    job.energy = energy_.data() + written_ % energy_.size();
    // A chunk left open by an earlier call goes on from its partial sum.
    job.chunk_sum = open_chunk_;
    open_chunk_ = k_weight(job);
    written_ += n;
    if (in_chunk + n == CHUNK) {
      // written_ has already moved past the chunk, hence the - 1.
      chunk_energy_[(written_ / CHUNK - 1) % chunk_energy_.size()] = open_chunk_;
      open_chunk_ = 0.0;
    }
    samples += n * channels_;
    frames -= n;
  }
}

// Single energies cover the ragged ends and chunk sums the middle. At 48 kHz with 19300 frames
// written, a 19200-frame window is frames 100 to 127, chunks 2 to 300 and frames 19264 to 19299.
// Each call sums afresh, so rounding errors do not build up.
double Meter::window_energy(std::uint64_t frames) const noexcept {
  const std::uint64_t end = written_;
  const std::uint64_t start = end > frames ? end - frames : 0;
  const std::uint64_t first_chunk = (start + CHUNK - 1) / CHUNK;
  const std::uint64_t end_chunk = end / CHUNK;
  double sum = 0.0;
  // No whole chunk lies inside the window, as right after the start.
  if (first_chunk >= end_chunk) {
    sum = ring_sum(energy_, start, end);
  } else {
    sum = ring_sum(energy_, start, first_chunk * CHUNK) + ring_sum(chunk_energy_, first_chunk, end_chunk) +
          ring_sum(energy_, end_chunk * CHUNK, end);
  }
  // Divides by the full window even when fewer frames exist, which counts the missing ones as
  // silence.
  return sum / static_cast<double>(frames);
}

void Meter::oversample(const float* samples, std::size_t frames) noexcept {
  const std::size_t keep = history_ - 1;
  while (frames > 0) {
    const std::size_t n = std::min(frames, PIECE);
    for (std::size_t c = 0; c < channels_; ++c) {
      double* input = oversampler_input_[c].data();
      for (std::size_t i = 0; i < n; ++i) input[keep + i] = static_cast<double>(samples[i * channels_ + c]);
      const auto peak = static_cast<double>(oversampled_peak(phases_.data(), phase_count_, input, history_, n));
      true_peak_[c] = std::max(true_peak_[c], peak);
      // The newest inputs become the history of the next pass. The ranges overlap when n is
      // smaller than keep, so this has to be memmove.
      std::memmove(input, input + n, keep * sizeof(double));
    }
    samples += n * channels_;
    frames -= n;
  }
}

double Meter::momentary() const noexcept {
  const double energy = window_energy(4 * frames_100ms_);
  return energy <= 0.0 ? -std::numeric_limits<double>::infinity() : energy_to_loudness(energy);
}

double Meter::shortterm() const noexcept {
  const double energy = window_energy(30 * frames_100ms_);
  return energy <= 0.0 ? -std::numeric_limits<double>::infinity() : energy_to_loudness(energy);
}

double Meter::integrated() const noexcept {
  if (blocks_.total_count == 0) return -std::numeric_limits<double>::infinity();
  // Only blocks past the absolute gate were kept, so this is their mean. A mean of -20 LUFS sets
  // the gate at -30 LUFS.
  const double threshold = blocks_.total_sum / static_cast<double>(blocks_.total_count) * RELATIVE_GATE;
  const auto [above, gated] = blocks_.above(threshold);
  if (!(above > 0.0)) return -std::numeric_limits<double>::infinity();
  return energy_to_loudness(gated / above);
}

double Meter::range() const noexcept {
  if (shortterm_.total_count == 0) return 0.0;
  const double gate = RANGE_GATE * (shortterm_.total_sum / static_cast<double>(shortterm_.total_count));
  const std::uint64_t count = shortterm_.whole_bins_above(gate);
  // Also keeps count - 1 below from wrapping.
  if (count == 0) return 0.0;
  const auto percentile = [&](double p) {
    // Rounds to the nearest index: with 21 blocks, 0.95 picks index 19 and 0.1 picks index 2.
    return shortterm_.nth_above(gate, static_cast<std::uint64_t>(static_cast<double>(count - 1) * p + 0.5));
  };
  return energy_to_loudness(percentile(0.95)) - energy_to_loudness(percentile(0.1));
}

// Callers pass energies at or above the absolute gate; a lower one would be counted in bin 0 and
// pull down the mean that sets the later gates.
void Meter::Histogram::add(double energy) noexcept {
  const std::size_t bin = bin_of(energy);
  ++count[bin];
  sum[bin] += energy;
  ++total_count;
  total_sum += energy;
}

// Bins above the gate's bin are wholly above it and bins below wholly below. A gate bin of one
// block is placed by that block's exact energy; of a fuller one, the share above the gate when
// its blocks spread evenly over the bin's energies.
std::pair<double, double> Meter::Histogram::above(double gate) const noexcept {
  // The gate can lie below -70 LUFS when the mean is within 10 LU of it; bin_of then gives bin 0.
  const std::size_t first = bin_of(gate);
  std::uint64_t n = 0;
  double total = 0.0;
  for (std::size_t bin = first + 1; bin < count.size(); ++bin) {
    n += count[bin];
    total += sum[bin];
  }
  const auto whole = static_cast<double>(n);
  if (count[first] == 0) return {whole, total};
  if (count[first] == 1)
    return sum[first] >= gate ? std::pair{whole + 1.0, total + sum[first]} : std::pair{whole, total};
  const double low = loudness_to_energy(HISTOGRAM_BOTTOM_LUFS + static_cast<double>(first) * HISTOGRAM_BIN_LU);
  const double high = loudness_to_energy(HISTOGRAM_BOTTOM_LUFS + static_cast<double>(first + 1) * HISTOGRAM_BIN_LU);
  // With the gate halfway between the edges, a bin of four blocks adds two to the count and half
  // its sum. The top bin has no upper edge and is taken whole; the clamp does the same for bin 0
  // when the gate is below it.
  const double share = first + 1 == count.size() ? 1.0 : std::clamp((high - gate) / (high - low), 0.0, 1.0);
  return {whole + share * static_cast<double>(count[first]), total + share * sum[first]};
}

std::uint64_t Meter::Histogram::whole_bins_above(double gate) const noexcept {
  const std::size_t first = bin_of(gate);
  std::uint64_t n = 0;
  for (std::size_t bin = first; bin < count.size(); ++bin) {
    if (count[bin] == 0) continue;
    // nth_above has to make this same choice about the gate's bin, or the indices range derives
    // from this count would point at other blocks.
    if (bin == first && sum[bin] / static_cast<double>(count[bin]) < gate) continue;
    n += count[bin];
  }
  return n;
}

double Meter::Histogram::nth_above(double gate, std::uint64_t index) const noexcept {
  const std::size_t first = bin_of(gate);
  std::uint64_t passed = 0;
  double last = 0.0;
  for (std::size_t bin = first; bin < count.size(); ++bin) {
    if (count[bin] == 0) continue;
    const double mean = sum[bin] / static_cast<double>(count[bin]);
    if (bin == first && mean < gate) continue;
    last = mean;
    passed += count[bin];
    // The index counts from 0: with bins of 3 and 5 blocks, index 2 is in the first and index 3 in
    // the second. An index past the end gets the last bin's mean.
    if (passed > index) break;
  }
  return last;
}

double Meter::sample_peak(std::size_t channel) const noexcept {
  return channel < channels_ ? sample_peak_[channel] : 0.0;
}

double Meter::true_peak(std::size_t channel) const noexcept {
  // The filter delays its output, so a peak in the newest frames may so far show only in the
  // sample peak.
  return channel < channels_ ? std::max(true_peak_[channel], sample_peak_[channel]) : 0.0;
}

}  // namespace tavrin::audio::effects::r128

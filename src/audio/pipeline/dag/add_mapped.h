#pragma once

// The channel-mapping mixes of block processing. Blocks are 1024 frames; a buffer's channel
// count is its length / 1024.

#include <cstddef>
#include <span>

namespace tavrin::audio::pipeline::dag {

struct Port;

// RT (output worker): no allocation, lock, logging or wait.
// Adds `src` into `dst`: equal widths sample by sample; into mono the mean of each source
// frame; from mono the sample into every destination channel; otherwise channel j into channel
// j for j below both widths. Nothing when either holds less than one block.
void add_mapped(std::span<const float> src, std::span<float> dst) noexcept;

// RT (output worker): no allocation, lock, logging or wait.
// Adds the mean of each frame of `src` into channel `channel` of `dst` ("chN" routing). Nothing
// when the channel is beyond `dst` or `src` holds less than one block.
void add_mono_to_channel(std::span<const float> src, std::span<float> dst, std::size_t channel) noexcept;

// RT (output worker): no allocation, lock, logging or wait.
// Adds channel j of `src` into channel first + j of `dst` for every j that fits both ("stN"
// routing). Nothing when `first` is beyond `dst` or `src` holds less than one block.
void add_from_channel(std::span<const float> src, std::span<float> dst, std::size_t first) noexcept;

// RT (output worker): no allocation, lock, logging or wait.
// Adds an interleaved block into the mono buffers `ports`, one per channel, as add_mapped would
// into one block of that many channels (a wire sink's main input).
void add_mapped_to_ports(std::span<const float> src, std::span<Port> ports) noexcept;

}  // namespace tavrin::audio::pipeline::dag

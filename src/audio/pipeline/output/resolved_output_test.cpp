/*
 * Checks that the output kind decides whether a requested rate is used, ignored or dropped.
 */
#include "audio/pipeline/output/resolved_output.h"

#include <gtest/gtest.h>

namespace tavrin::audio::pipeline::output {
namespace {

using graph::OutputSpec;
using graph::ValidOutput;

TEST(ResolveOutput, ByKind) {
  const ValidOutput speaker{"spk", {OutputSpec::Speaker{"alsa_output.usb"}}};
  EXPECT_EQ(resolve_output(speaker, 44100), (ResolvedOutput{ResolvedOutput::Speaker{"alsa_output.usb", 2, 48000}}));

  const auto format = graph::default_recording_format();
  // Six channels and 44100 Hz both differ from the defaults, so the result shows they came from
  // the spec and the request; with no request the rate falls back to 48000.
  const ValidOutput rec{"rec", {OutputSpec::FileRecording{"/tmp/a.wav", format, 6}}};
  EXPECT_EQ(resolve_output(rec, 44100), (ResolvedOutput{ResolvedOutput::File{6, 44100, format, "/tmp/a.wav"}}));
  EXPECT_EQ(resolve_output(rec, std::nullopt), (ResolvedOutput{ResolvedOutput::File{6, 48000, format, "/tmp/a.wav"}}));

  const ValidOutput rtc{"peer", {OutputSpec::WebRtc{"peer", 2, 64000, {}, {}, {}}}};
  EXPECT_EQ(resolve_output(rtc, 48000), (ResolvedOutput{ResolvedOutput::Wire{}}));
}

}  // namespace
}  // namespace tavrin::audio::pipeline::output

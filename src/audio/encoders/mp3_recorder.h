#pragma once

#include <lame/lame.h>

#include "audio/encoders/audio_encoder.h"
#include "audio/encoders/recording_file.h"

namespace tavrin::audio::encoders::mp3 {

// MPEG layer III through LAME at a constant bitrate. Playable after every flush; finalize writes
// LAME's information frame ("Info" with the LAME tag) over the frame reserved for it at the
// start of the file.
class Mp3Recorder final : public AudioEncoder {
 public:
  static std::expected<BoxedEncoder, error::AppError> create(const std::string& path, std::uint32_t sample_rate,
                                                             std::uint16_t channels, std::uint32_t bitrate_kbps);
  ~Mp3Recorder() override;
  Mp3Recorder(const Mp3Recorder&) = delete;
  Mp3Recorder& operator=(const Mp3Recorder&) = delete;

  EncoderResult write_interleaved(std::span<const float> samples) override;
  EncoderResult flush() override;
  EncoderResult finalize() override;

 private:
  Mp3Recorder(lame_global_flags* lame, RecordingFile file, std::uint16_t channels);

  lame_global_flags* lame_;
  RecordingFile file_;
  std::vector<unsigned char> out_;  // encoded bytes of one call; only ever grows
  std::uint16_t channels_;
};

// The constant bitrate LAME is given for a requested one: the next of 8, 16, 24, 32, 40, 48, 64,
// 80, 96, 112, 128, 160, 192, 224, 256, 320 kbit/s at or above it (320 above 256).
std::uint32_t cbr_bitrate(std::uint32_t requested_kbps) noexcept;

// Names of LAME's return codes as error texts show them.
std::string setup_error_name(int code);
std::string encode_error_name(int code);

}  // namespace tavrin::audio::encoders::mp3

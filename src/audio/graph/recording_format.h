#pragma once

// The file format of a recording and its settings: a tagged union whose variant is named by the
// key "kind" inside the same JSON object as the variant's own fields.

#include <cstdint>
#include <type_traits>
#include <variant>

#include "audio/graph/enumerations.h"
#include "json/record.h"

namespace tavrin::audio::graph {

// The variants carry no member initialisers: they must be default-constructible inside the
// enclosing definition for the variant. Value-initialised, each holds its first tags.
struct RecordingFormat {
  struct Wav {
    WavBitDepth bit_depth;
    friend bool operator==(const Wav&, const Wav&) = default;
    friend constexpr auto json_record(std::type_identity<Wav>) {
      return json::record<Wav>("RecordingFormat::Wav", json::field("bitDepth", &Wav::bit_depth));
    }
  };
  struct Flac {
    FlacBitDepth bit_depth;
    FlacCompression compression;
    friend bool operator==(const Flac&, const Flac&) = default;
    friend constexpr auto json_record(std::type_identity<Flac>) {
      return json::record<Flac>("RecordingFormat::Flac", json::field("bitDepth", &Flac::bit_depth),
                                json::field("compression", &Flac::compression));
    }
  };
  struct Opus {
    std::uint32_t bitrate;  // bit/s
    OpusApplication application;
    friend bool operator==(const Opus&, const Opus&) = default;
    friend constexpr auto json_record(std::type_identity<Opus>) {
      return json::record<Opus>("RecordingFormat::Opus", json::field("bitrate", &Opus::bitrate),
                                json::field("application", &Opus::application));
    }
  };
  struct Mp3 {
    std::uint32_t bitrate_kbps;
    friend bool operator==(const Mp3&, const Mp3&) = default;
    friend constexpr auto json_record(std::type_identity<Mp3>) {
      return json::record<Mp3>("RecordingFormat::Mp3", json::field("bitrateKbps", &Mp3::bitrate_kbps));
    }
  };
  // Read and validated like the others; no recorder is ever made for it on this platform.
  struct Aac {
    std::uint32_t bitrate;
    friend bool operator==(const Aac&, const Aac&) = default;
    friend constexpr auto json_record(std::type_identity<Aac>) {
      return json::record<Aac>("RecordingFormat::Aac", json::field("bitrate", &Aac::bitrate));
    }
  };
  struct Aiff {
    AiffBitDepth bit_depth;
    friend bool operator==(const Aiff&, const Aiff&) = default;
    friend constexpr auto json_record(std::type_identity<Aiff>) {
      return json::record<Aiff>("RecordingFormat::Aiff", json::field("bitDepth", &Aiff::bit_depth));
    }
  };

  // In the order of the "kind" tags.
  std::variant<Wav, Flac, Opus, Mp3, Aac, Aiff> variant;

  friend bool operator==(const RecordingFormat&, const RecordingFormat&) = default;
};

constexpr auto recording_kinds() { return json::tags("wav", "flac", "opus", "mp3", "aac", "aiff"); }

// The format's "kind" tag.
constexpr std::string_view kind_tag(const RecordingFormat& format) { return recording_kinds()[format.variant.index()]; }

// The most channels a recording in this format may have (at least 1 always).
constexpr std::uint16_t max_channels(const RecordingFormat& format) {
  constexpr std::uint16_t limits[] = {512, 8, 2, 2, 48, 512};
  return limits[format.variant.index()];
}

// What a "fileRecording" node without "format" records: WAV with 32-bit float samples.
constexpr RecordingFormat default_recording_format() { return {RecordingFormat::Wav{WavBitDepth::F32}}; }

json::Result<RecordingFormat> json_read(std::type_identity<RecordingFormat>, const json::Value& value, json::Mode mode);
json::Value json_write(const RecordingFormat& format);

}  // namespace tavrin::audio::graph

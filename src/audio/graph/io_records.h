/*
 * Pairs plain structs with json_record overloads that map members to JSON keys, the overload being
 * picked by the struct's type. A field with no default in its descriptor is required, whatever the
 * member's own initialiser says. Where a default is given it stands in both places, and the two
 * must agree so that an absent key and a default-constructed struct mean the same. Descriptor
 * order is also the order of the array form and of missing-field reports, so reordering changes
 * what is accepted.
 */
#pragma once

// The data records of the input, output and collaborator nodes, as the interface stores and
// sends them in a node's "data". Fields in field order; member initialisers are the defaults of
// absent keys. Checks beyond the types (a device chosen, an address valid, channel limits) are
// validation's.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "audio/graph/enumerations.h"
#include "audio/graph/recording_format.h"
#include "json/record.h"

namespace tavrin::audio::graph {

// Absent and null both give nullopt, while an empty string stays a string, so later checks see the
// two as different values.
struct MicrophoneData {
  // A capture device id, or "monitor:" and an output device id for that device's monitor.
  std::optional<std::string> device_id;
  friend bool operator==(const MicrophoneData&, const MicrophoneData&) = default;
};
// json::none covers an absent key, not an absent array element: {} and [null] read, but [] fails
// at length 0.
constexpr auto json_record(std::type_identity<MicrophoneData>) {
  return json::record<MicrophoneData>("MicrophoneData",
                                      json::field("deviceId", &MicrophoneData::device_id, json::none));
}

// Both fields have concrete defaults, so {} and [] alike give {true, 1.0}. An explicit null is an
// error for either field, not a request for the default.
struct SystemAudioData {
  bool exclude_current_app = true;
  // No range is applied on reading: 1e39 does not fit a float and becomes infinity.
  float volume = 1.0f;  // initial gain, 1.0 unity
  friend bool operator==(const SystemAudioData&, const SystemAudioData&) = default;
};
constexpr auto json_record(std::type_identity<SystemAudioData>) {
  return json::record<SystemAudioData>("SystemAudioData",
                                       json::field("excludeCurrentApp", &SystemAudioData::exclude_current_app, true),
                                       json::field("volume", &SystemAudioData::volume, 1.0f));
}

// The array ["x"] reads as bundle_id "x" with volume 1.0, because a trailing element with a
// concrete default may be left out.
struct AppAudioData {
  std::optional<std::string> bundle_id;
  float volume = 1.0f;
  friend bool operator==(const AppAudioData&, const AppAudioData&) = default;
};
constexpr auto json_record(std::type_identity<AppAudioData>) {
  return json::record<AppAudioData>("AppAudioData", json::field("bundleId", &AppAudioData::bundle_id, json::none),
                                    json::field("volume", &AppAudioData::volume, 1.0f));
}

struct AudioFileData {
  std::optional<std::string> file_path;
  bool loop_enabled = false;  // looping is set through its own command, not from here
  float volume = 1.0f;
  bool auto_start = true;
  friend bool operator==(const AudioFileData&, const AudioFileData&) = default;
};
// In array form the path element is needed, as null if there is none; the other three may be
// dropped from the end.
constexpr auto json_record(std::type_identity<AudioFileData>) {
  return json::record<AudioFileData>("AudioFileData", json::field("filePath", &AudioFileData::file_path, json::none),
                                     json::field("loopEnabled", &AudioFileData::loop_enabled, false),
                                     json::field("volume", &AudioFileData::volume, 1.0f),
                                     json::field("autoStart", &AudioFileData::auto_start, true));
}

// Both keys may be absent, but the array form needs two elements, so ["e1"] fails at length 1. The
// language is held as sent; reading does not normalise it.
struct TtsData {
  std::optional<std::string> event_id;
  std::optional<std::string> language;
  friend bool operator==(const TtsData&, const TtsData&) = default;
};
constexpr auto json_record(std::type_identity<TtsData>) {
  return json::record<TtsData>("TtsData", json::field("eventId", &TtsData::event_id, json::none),
                               json::field("language", &TtsData::language, json::none));
}

// The width of port is its range check: 70000 is refused by the reader, and so is 5004.0, which is
// not an integer in form.
struct NetReceiverData {
  // The 0 belongs to a default-constructed record; a document without "port" fails to read.
  std::uint16_t port = 0;  // local UDP port
  std::uint32_t channels = 1;
  friend bool operator==(const NetReceiverData&, const NetReceiverData&) = default;
};
constexpr auto json_record(std::type_identity<NetReceiverData>) {
  return json::record<NetReceiverData>("NetReceiverData", json::field("port", &NetReceiverData::port),
                                       json::field("channels", &NetReceiverData::channels, 1));
}

// Follows the reading rules of MicrophoneData: null or absent gives nullopt, [] is refused.
struct SpeakerData {
  std::optional<std::string> device_id;
  friend bool operator==(const SpeakerData&, const SpeakerData&) = default;
};
constexpr auto json_record(std::type_identity<SpeakerData>) {
  return json::record<SpeakerData>("SpeakerData", json::field("deviceId", &SpeakerData::device_id, json::none));
}

struct FileRecordingData {
  std::optional<std::string> file_path;
  // The default stands in for an absent format as a whole. A format that is present must be
  // complete: {"kind": "wav"} fails for lack of "bitDepth" and borrows nothing from the default.
  RecordingFormat format = default_recording_format();
  bool allow_overwrite = false;
  std::uint16_t channels = 2;
  friend bool operator==(const FileRecordingData&, const FileRecordingData&) = default;
};
constexpr auto json_record(std::type_identity<FileRecordingData>) {
  return json::record<FileRecordingData>("FileRecordingData",
                                         json::field("filePath", &FileRecordingData::file_path, json::none),
                                         json::field("format", &FileRecordingData::format, default_recording_format()),
                                         json::field("allowOverwrite", &FileRecordingData::allow_overwrite, false),
                                         json::field("channels", &FileRecordingData::channels, 2));
}

// Only channels has a default for an absent key. Codec, bitrate and application must be sent
// although their members have initialisers, and the bitrate is required with a PCM codec too.
struct NetSenderData {
  std::string target_ip;  // IPv4 or IPv6 address as text
  std::uint16_t port = 0;
  std::uint32_t channels = 1;
  NetCodec codec = NetCodec::Opus;
  std::uint32_t opus_bitrate = 0;  // bit/s, per channel's own mono encoder
  OpusApplication opus_application = OpusApplication::Audio;
  friend bool operator==(const NetSenderData&, const NetSenderData&) = default;
};
// channels sits with its default between required fields, so the array ["h", 1] passes over it and
// fails at codec, reported as length 3.
constexpr auto json_record(std::type_identity<NetSenderData>) {
  return json::record<NetSenderData>(
      "NetSenderData", json::field("targetIp", &NetSenderData::target_ip), json::field("port", &NetSenderData::port),
      json::field("channels", &NetSenderData::channels, 1), json::field("codec", &NetSenderData::codec),
      json::field("opusBitrate", &NetSenderData::opus_bitrate),
      json::field("opusApplication", &NetSenderData::opus_application));
}

// Unlike in NetSenderData, an absent codec falls back to Opus; channels and profile have defaults
// too. Bitrate and application are required.
struct WebRtcCollaboratorData {
  std::uint32_t opus_bitrate = 0;  // bit/s
  OpusApplication opus_application = OpusApplication::Audio;
  std::uint32_t channels = 1;
  NetCodec codec = NetCodec::Opus;
  WebRtcProfile profile = WebRtcProfile::Collaborator;
  friend bool operator==(const WebRtcCollaboratorData&, const WebRtcCollaboratorData&) = default;
};
// The array order is bitrate, application, channels, codec, profile. It differs from that of
// NetSenderData, so the two array forms are not interchangeable.
constexpr auto json_record(std::type_identity<WebRtcCollaboratorData>) {
  using D = WebRtcCollaboratorData;
  return json::record<D>("WebRtcCollaboratorData", json::field("opusBitrate", &D::opus_bitrate),
                         json::field("opusApplication", &D::opus_application), json::field("channels", &D::channels, 1),
                         json::field("codec", &D::codec, NetCodec::Opus),
                         json::field("profile", &D::profile, WebRtcProfile::Collaborator));
}

}  // namespace tavrin::audio::graph

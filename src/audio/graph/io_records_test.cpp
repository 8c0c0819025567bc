/*
 * Checks the reading of node data from two sides: failures by way of the node's kind, and
 * successes by reading a record type straight from JSON. Together they fix which keys may be
 * absent, how far an array may be shortened and which numbers fit. Failure texts are matched in
 * full, so renaming a key or a struct in its descriptor breaks cases here.
 */
#include "audio/graph/io_records.h"

#include <limits>

#include "audio/graph/node_data.h"
#include "tests/support/graph_read_testing.h"

namespace tavrin::audio::graph {
namespace {

using testing::value;

using testing::failure;
using testing::KindFailure;

// Null for a field that is not optional is a type error, even where an absent key would take a
// default. Integers fail in two ways: a wrong form (5004.0 or "5004") is an invalid type, an
// integer out of range (70000 or -1) an invalid value.
TEST(IoRecords, FailureTexts) {
  using K = NodeKind;
  // The length in a text is the position that could not be filled, which may exceed the number of
  // elements sent. ["h", 1] reports 3: positions 0 and 1 are taken, 2 is channels with its
  // default, and 3 is codec, which has none. Surplus elements give a different text, as with three
  // for the two fields of SystemAudioData.
  const KindFailure cases[] = {
      {K::Microphone, "[]", "invalid length 0, expected struct MicrophoneData with 1 element"},
      {K::Microphone, R"({"deviceId": 7})", "invalid type: integer `7`, expected a string"},
      {K::Microphone, "null", "invalid type: null, expected struct MicrophoneData"},
      {K::SystemAudio, R"({"volume": null})", "invalid type: null, expected f32"},
      {K::SystemAudio, R"({"excludeCurrentApp": null})", "invalid type: null, expected a boolean"},
      {K::SystemAudio, "[true, 1, 2]", "invalid length 3, expected fewer elements in array"},
      {K::AppAudio, "[]", "invalid length 0, expected struct AppAudioData with 2 elements"},
      {K::AudioFile, "[]", "invalid length 0, expected struct AudioFileData with 4 elements"},
      {K::Tts, R"(["e1"])", "invalid length 1, expected struct TtsData with 2 elements"},
      {K::NetReceiver, "{}", "missing field `port`"},
      {K::NetReceiver, R"({"port": 70000})", "invalid value: integer `70000`, expected u16"},
      {K::NetReceiver, R"({"port": 5004.0})", "invalid type: floating point `5004.0`, expected u16"},
      {K::NetReceiver, R"({"port": "5004"})", "invalid type: string \"5004\", expected u16"},
      {K::NetReceiver, R"({"port": 5004, "channels": -1})", "invalid value: integer `-1`, expected u32"},
      {K::NetReceiver, "[]", "invalid length 0, expected struct NetReceiverData with 2 elements"},
      {K::Speaker, "[]", "invalid length 0, expected struct SpeakerData with 1 element"},
      {K::FileRecording, R"({"filePath": "/r.wav", "format": {"kind": "wav"}})", "missing field `bitDepth`"},
      {K::FileRecording, R"({"format": {"bitDepth": "i16"}})", "missing field `kind`"},
      {K::FileRecording, R"({"format": null})", "invalid type: null, expected internally tagged enum RecordingFormat"},
      {K::FileRecording, "[]", "invalid length 0, expected struct FileRecordingData with 4 elements"},
      // Missing required fields of the sender in field order: targetIp, port, codec, opusBitrate, opusApplication.
      {K::NetSender, "{}", "missing field `targetIp`"},
      {K::NetSender, R"({"targetIp": "10.0.0.2"})", "missing field `port`"},
      {K::NetSender, R"({"targetIp": "10.0.0.2", "port": 5004})", "missing field `codec`"},
      {K::NetSender, R"({"targetIp": "10.0.0.2", "port": 5004, "codec": "opus"})", "missing field `opusBitrate`"},
      {K::NetSender, R"({"targetIp": "h", "port": 1, "codec": "opus", "opusBitrate": 1})",
       "missing field `opusApplication`"},
      {K::NetSender, R"(["h", 1])", "invalid length 3, expected struct NetSenderData with 6 elements"},
      {K::WebRtcCollaborator, "{}", "missing field `opusBitrate`"},
      {K::WebRtcCollaborator, R"({"opusBitrate": 64000})", "missing field `opusApplication`"},
      {K::WebRtcCollaborator, R"({"opusBitrate": 64000, "opusApplication": "voip", "codec": "mp3"})",
       "unknown variant `mp3`, expected one of `pcm-f32`, `pcm-i16`, `opus`"},
      {K::WebRtcCollaborator, R"({"opusBitrate": 1, "opusApplication": "voip", "profile": "Collaborator"})",
       "unknown variant `Collaborator`, expected `collaborator` or `dashboard-input`"},
      {K::WebRtcCollaborator, "[1]", "invalid length 1, expected struct WebRtcCollaboratorData with 5 elements"},
  };
  // The kind picks the record, so the struct names in the texts also check that each kind listed
  // leads to its own struct.
  for (const auto& c : cases) EXPECT_EQ(failure(c.kind, c.json), c.text) << c.json;
}

// Comparing {} with a default-constructed record ties the descriptor's defaults to the member
// initialisers; if one changes alone, the comparison fails.
TEST(IoRecords, DefaultsOnlyWhenAbsent) {
  EXPECT_EQ(value<MicrophoneData>("{}"), MicrophoneData{});
  // The null element fills the position that [] would leave open.
  EXPECT_EQ(value<MicrophoneData>("[null]"), MicrophoneData{});
  EXPECT_EQ(value<MicrophoneData>(R"({"DeviceId": "x"})"), MicrophoneData{});  // another case: unknown key
  // An empty string is a value and is not turned into nullopt.
  EXPECT_EQ(value<MicrophoneData>(R"({"deviceId": ""})").device_id, "");
  EXPECT_EQ(value<SystemAudioData>("{}"), (SystemAudioData{true, 1.0f}));
  // Accepted because both positions have concrete defaults; for MicrophoneData the same empty
  // array is a failure.
  EXPECT_EQ(value<SystemAudioData>("[]"), (SystemAudioData{true, 1.0f}));
  // The largest float is about 3.4e38, so 1e39 narrows to infinity and the read still succeeds.
  EXPECT_EQ(value<SystemAudioData>(R"({"volume": 1e39})").volume, std::numeric_limits<float>::infinity());
  EXPECT_EQ(value<AppAudioData>(R"(["x"])"), (AppAudioData{"x", 1.0f}));
  EXPECT_EQ(value<AudioFileData>(R"({"filePath": "/a.wav"})"), (AudioFileData{"/a.wav", false, 1.0f, true}));
  // The last three elements differ from their defaults, so a skipped position would show.
  EXPECT_EQ(value<AudioFileData>(R"(["/a.wav", true, 0.5, false])"), (AudioFileData{"/a.wav", true, 0.5f, false}));
  EXPECT_EQ(value<TtsData>(R"({"eventId": "e1"})"), (TtsData{"e1", std::nullopt}));
  EXPECT_EQ(value<NetReceiverData>(R"({"port": 5004})"), (NetReceiverData{5004, 1}));
  // The default format is taken from its function, so this line holds whatever that default is.
  EXPECT_EQ(value<FileRecordingData>(R"({"filePath": "/r.wav"})"),
            (FileRecordingData{"/r.wav", default_recording_format(), false, 2}));
  // Zero fits the type, and no channel limit applies at this stage.
  EXPECT_EQ(value<FileRecordingData>(R"({"filePath": "/r.wav", "channels": 0})").channels, 0);
  // The format's own array form has the tag first, then the variant's field. The two positions
  // after the format are left out and take false and 2.
  EXPECT_EQ(value<FileRecordingData>(R"([null, ["mp3", 320]])"),
            (FileRecordingData{std::nullopt, {RecordingFormat::Mp3{320}}, false, 2}));
  // Three absent keys fall back: channels to 1, codec to Opus and profile to Collaborator.
  EXPECT_EQ(value<WebRtcCollaboratorData>(R"({"opusBitrate": 64000, "opusApplication": "voip"})"),
            (WebRtcCollaboratorData{64000, OpusApplication::Voip, 1, NetCodec::Opus, WebRtcProfile::Collaborator}));
  // A bitrate of 0 passes: the field must be present, not positive.
  EXPECT_EQ(value<NetSenderData>(R"(["::1", 9, 2, "pcm-f32", 0, "low-delay"])"),
            (NetSenderData{"::1", 9, 2, NetCodec::PcmF32, 0, OpusApplication::LowDelay}));
}

}  // namespace
}  // namespace tavrin::audio::graph

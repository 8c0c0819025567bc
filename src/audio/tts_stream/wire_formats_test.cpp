/*
 * Pins down what the stream's wire code accepts and produces. Control frames are parsed from JSON
 * text, and a parsed ready frame is then checked against the session's key. Outgoing demand frames
 * are compared as whole strings, and 16-bit PCM is decoded to floats across message boundaries.
 */
#include <gtest/gtest.h>

#include <vector>

#include "audio/tts_stream/control_frame.h"
#include "audio/tts_stream/demand_frames.h"
#include "audio/tts_stream/pcm16_decoder.h"

namespace tavrin::audio::tts_stream {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ControlFrame, ReadingRules) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Unknown keys are ignored, but a known key with the wrong type or range fails the whole frame:
  // 4294967296 is one more than an unsigned 32-bit value can hold. After the closing bracket only
  // whitespace may follow. The array form carries its fields by position, so three elements are
  // too few.
  const Case cases[] = {
      {R"({"op": "tts.ready"})", true},
      {R"({"op": "tts.ready", "extra": [1, 2], "sampleRate": 24000})", true},
      {R"({"op": "tts.error", "message": null})", true},  // null counts as absent
      {"not json", false},
      {R"({"message": "x"})", false},                     // no "op"
      {R"({"op": "a", "op": "b"})", false},               // a key twice
      {R"({"op": "tts.ready", "sampleRate": "24000"})", false},
      {R"({"op": "tts.ready", "channels": 4294967296})", false},
      {R"({"op": "tts.ready", "version": -1})", false},
      {R"({"op": "tts.ready"} x)", false},
      {R"({"op": "tts.ready"}   )", true},
      {R"(["tts.reset", 1, "e", "en", null, null, null, null, null, null, "publisher_disconnected", null, null])",
       true},
      {R"(["tts.reset", 1, "e"])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_control_frame(c.text).has_value(), c.valid) << c.text;

  // In the array form the eleventh element is the reason and the thirteenth the publisher's
  // readiness.
  const auto positional = read_control_frame(
      R"(["tts.reset", 1, "e", "en", null, null, null, null, null, null, "publisher_disconnected", null, false])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->op, "tts.reset");
  EXPECT_EQ(positional->reason, "publisher_disconnected");
  EXPECT_EQ(positional->publisher_ready, false);
}

TEST(ControlFrame, ReadyMustMatchTheSession) {
  const SessionKey key{"e1", "en-us"};
  struct Case {
    const char* text;
    bool accepted;
  };
  // A field the server leaves out is not held against it; one it sends must match. Language is
  // compared after normalising, so "EN_us" equals "en-us", while the event id is compared exactly.
  const Case cases[] = {
      {R"({"op": "tts.ready"})", true},
      {R"({"op": "tts.ready", "version": 1, "eventId": "e1", "language": "EN_us", "format": "pcm_s16le",
           "sampleRate": 24000, "channels": 1})",
       true},
      {R"({"op": "tts.ready", "sampleRate": 48000})", false},
      {R"({"op": "tts.ready", "channels": 2})", false},
      {R"({"op": "tts.ready", "version": 2})", false},
      {R"({"op": "tts.ready", "format": "opus"})", false},
      {R"({"op": "tts.ready", "eventId": " e1"})", false},  // not trimmed
      {R"({"op": "tts.ready", "language": "de"})", false},
      {R"({"op": "tts.ready", "language": "auto"})", false},  // no normalised form
  };
  for (const Case& c : cases) {
    const auto frame = read_control_frame(c.text);
    // Every text here must parse, so that a refusal can only come from validate_ready.
    ASSERT_TRUE(frame.has_value()) << c.text;
    const auto failure = validate_ready(*frame, key);
    EXPECT_EQ(!failure.has_value(), c.accepted) << c.text;
    // All mismatches share one message, even a wrong event id or language, and none may be
    // retried.
    if (failure) {
      EXPECT_EQ(failure->message, "The TTS stream format does not match Tavrin's mono 24 kHz contract.");
      EXPECT_FALSE(failure->retryable);
    }
  }
}

TEST(DemandFrames, CompactSortedAndFromTheTicket) {
  // The quote in the ticket shows that values are escaped, not pasted in.
  const auto frames = demand_frames("demand-ev", "c1", "en-us", "tk\"1");
  EXPECT_EQ(frames.hello,
            R"({"clientId":"c1","clientType":"tts_tavrin","countsAsViewer":false,"eventId":"demand-ev","lastSeq":0,"op":"hello"})");
  EXPECT_EQ(frames.announcement,
            R"({"clientId":"c1","consumer":"tavrin","enabled":true,"eventId":"demand-ev","lang":"en-us","op":"event.tts.user","ticket":"tk\"1"})");
}

TEST(Pcm16Decoder, CarriesOddBytesAcrossMessages) {
  // One decoder serves all the calls below, and their order matters because each may leave a byte
  // for the next.
  Pcm16Decoder d;
  auto a = d.decode(Bytes{0x00, 0x40, 0x34});  // 0x4000, then 0x34 carried
  EXPECT_EQ(std::vector<float>(a.begin(), a.end()), (std::vector<float>{0.5f}));
  auto b = d.decode(Bytes{0x80});  // 0x8034 with the carried low byte
  EXPECT_EQ(std::vector<float>(b.begin(), b.end()), (std::vector<float>{static_cast<float>(-32716) / 32768.0f}));
  EXPECT_TRUE(d.decode(Bytes{0xff}).empty());  // alone: carried
  EXPECT_TRUE(d.decode(Bytes{}).empty());      // still carried
  // 0x7f completes the carried 0xff to 0x7fff, which is 32767; the remaining pair is 0x8000, which
  // is -32768 and gives exactly -1.
  auto c = d.decode(Bytes{0x7f, 0x00, 0x80});
  EXPECT_EQ(std::vector<float>(c.begin(), c.end()), (std::vector<float>{32767.0f / 32768.0f, -1.0f}));
}

}  // namespace
}  // namespace tavrin::audio::tts_stream

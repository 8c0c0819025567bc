/*
 * Exercises the codec with round trips, a table of damaged or decorated codes, and texts at and
 * over the size cap. deflated_code builds codes with zlib directly, which gives the encoder
 * something to be compared with and lets the tests make codes without going through encode_sdp.
 */
#include "audio/webrtc_codec/webrtc_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace tavrin::audio::webrtc_codec {
namespace {

const std::string OFFER =
    "k3v9q2m8x1c4b7n6z5a0s1d2\nv=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host\r\n";

// value() throws on a failed encode, so the calling test fails instead of going on with an empty
// code.
std::string code_of(const std::string& text) { return encode_sdp(text).value(); }

// Raw deflate of `text`, in URL-safe Base64, as any other writer might make it.
std::string deflated_code(const std::string& text) {
  z_stream z{};
  // These settings have to equal those in encode_sdp, because the round-trip test compares the two
  // outputs symbol by symbol.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> out(deflateBound(&z, static_cast<uLong>(text.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string code;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : out) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) code += A[(acc >> (bits -= 6)) & 0x3F];
  }
  // Two or four bits may remain; shifting them up fills the symbol with zero bits, without which
  // the strict reader would refuse the code.
  if (bits > 0) code += A[(acc << (6 - bits)) & 0x3F];
  return code;
}

TEST(WebRtcCodec, RoundTripsAnyTextAsOneLineOfTheUrlSafeAlphabet) {
  for (const std::string& text : {std::string(), OFFER, std::string("id\nguest\nZoë ♪"), std::string(5000, 'a')}) {
    const std::string code = code_of(text);
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(decode_sdp(code).value(), text);
  }
  EXPECT_EQ(code_of(OFFER), deflated_code(OFFER));
}

TEST(WebRtcCodec, StrictAboutTheCodeButNotTheWhiteSpaceAroundIt) {
  const std::string code = code_of(OFFER);
  ASSERT_NE(code.size() % 4, 0u);  // the cases below need a last symbol with unused bits
  struct Case {
    const char* name;
    std::string code;
    std::string error_prefix;  // empty: accepted
  };
  // Each bad code is built to fail at one stage. "AAAAA" has length 5, which is 1 modulo 4; "____"
  // decodes to three 0xFF bytes, whose block type is invalid in deflate. The truncated code is cut
  // to a multiple of four symbols, so it passes Base64 and fails only while inflating.
  const std::vector<Case> cases = {
      {"blanks and line breaks around", " \t\r\n" + code + "\n ", ""},
      {"Unicode spaces around", "\u00a0\u3000" + code + "\u2028", ""},
      {"line break inside", code.substr(0, 10) + "\n" + code.substr(10), "sdp decode base64: "},
      {"blank inside", code.substr(0, 10) + " " + code.substr(10), "sdp decode base64: "},
      {"padding", code + std::string(4 - code.size() % 4, '='), "sdp decode base64: "},
      {"plus", "+" + code.substr(1), "sdp decode base64: "},
      {"slash", code.substr(0, 5) + "/" + code.substr(6), "sdp decode base64: "},
      {"impossible length", "AAAAA", "sdp decode base64: "},
      {"unused bits set", "AB", "sdp decode base64: "},
      {"not deflate", "____", "sdp decompress: "},
      {"truncated stream", code.substr(0, code.size() / 8 * 4), "sdp decompress: "},
      {"not UTF-8 inside", deflated_code("P\xff"), "sdp decompress: "},
  };
  for (const Case& c : cases) {
    auto got = decode_sdp(c.code);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().display();
      EXPECT_EQ(*got, OFFER) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), error::AppError::Kind::Stream) << c.name;
      // The prefix shows which stage refused the code, not just that one did.
      EXPECT_TRUE(got.error().text().starts_with(c.error_prefix)) << c.name << ": " << got.error().text();
    }
  }
}

TEST(WebRtcCodec, InflatedTextIsCappedSoADeflateBombStops) {
  const std::string at_cap(MAX_DECODED_BYTES, 'v');
  EXPECT_EQ(decode_sdp(deflated_code(at_cap)).value().size(), MAX_DECODED_BYTES);
  // A run of zeros deflates about a thousandfold, so 16 MiB fits in a short code that still
  // inflates far beyond the cap.
  const std::string bomb(16 * 1024 * 1024, '\0');
  const std::string code = deflated_code(bomb);
  EXPECT_LT(code.size(), 200'000u);
  auto refused = decode_sdp(code);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "audio stream error: sdp decompress: decoded text exceeds 262144 bytes");
  // One byte over the limit is already refused, while at_cap itself was accepted above.
  EXPECT_FALSE(decode_sdp(deflated_code(at_cap + "v")));
}

}  // namespace
}  // namespace tavrin::audio::webrtc_codec

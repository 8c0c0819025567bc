/*
 * Checks the parser and the writer against whole descriptions held as text constants. One table
 * pairs valid texts with the fields they must yield; another pairs broken ones with the exact
 * error text, mostly made by removing or changing one piece of a valid constant. Separate tests
 * cover what the tables do not: a candidate's full text, a written description read back, and the
 * fingerprint format. Because the error table quotes line numbers, adding or moving lines in the
 * shared offer changes its expected results.
 */
#include "rtc/sdp/session_description.h"

#include <gtest/gtest.h>

#include <array>

namespace tavrin::rtc {
namespace {

// Upper case, although the first offer below writes the same digest in lower case: comparing the
// two shows that the parser normalizes it.
constexpr std::string_view kFp =
    "2A:1B:3C:4D:5E:6F:70:81:92:A3:B4:C5:D6:E7:F8:09:1A:2B:3C:4D:5E:6F:70:81:92:A3:B4:C5:D6:E7:F8:09";

// A Chromium data-channel-only offer as it writes one (CRLF, trickle, extension attributes).
constexpr std::string_view kChromiumOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1467250027 1 udp 2122260223 192.0.2.7 46243 typ host generation 0 network-id 1 network-cost 10\r\n"
    "a=candidate:3a9f0c3e-5d2b-4f7a.local 1 udp 2113937151 x.local 51234 typ host generation 0 network-cost 999\r\n"
    "a=ice-ufrag:7Rqz\r\n"
    "a=ice-pwd:Um1pXsZk8JrJ6Wj0qvvYK2P5\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 2a:1b:3c:4d:5e:6f:70:81:92:a3:b4:c5:d6:e7:f8:09:1a:2b:3c:4d:5e:6f:70:81:92:a3:b4:c5:d6:e7:f8:09\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// A Chromium answer to an offer that also carried audio (rejected, port 0) before the data section.
constexpr std::string_view kChromiumAnswerWithAudio =
    "v=0\r\n"
    "o=- 8126593745028443912 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 1\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:wrong\r\n"
    "a=ice-pwd:wrongwrongwrongwrongwrong\r\n"
    "a=setup:passive\r\n"
    "a=mid:0\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Hx9e\r\n"
    "a=ice-pwd:bq1EJ0v4x3qNk2a7YpV8cT5w\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n"
    "a=fingerprint:sha-256 2A:1B:3C:4D:5E:6F:70:81:92:A3:B4:C5:D6:E7:F8:09:1A:2B:3C:4D:5E:6F:70:81:92:A3:B4:C5:D6:E7:F8:09\r\n"
    "a=setup:active\r\n"
    "a=mid:1\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// Written by Chromium 156 on 192.0.2.2 / fd00::2 (a namespace pair) after gathering: its offer
// for one data channel, and its answer to an offer of ours. The port and address of the default
// candidate stand in m= and c=; TCP candidates come with UDP ones.
constexpr std::string_view kCapturedChromiumOffer =
    "v=0\r\n"
    "o=- 5073206510629561647 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 42746 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 192.0.2.2\r\n"
    "a=candidate:2806010915 1 udp 2122194687 192.0.2.2 42746 typ host generation 0 network-id 1\r\n"
    "a=candidate:2687645843 1 udp 2122265343 fd00::2 42122 typ host generation 0 network-id 2\r\n"
    "a=candidate:3650074299 1 tcp 1518214911 192.0.2.2 9 typ host tcptype active generation 0 network-id 1\r\n"
    "a=candidate:3741178379 1 tcp 1518285567 fd00::2 9 typ host tcptype active generation 0 network-id 2\r\n"
    "a=ice-ufrag:iveX\r\n"
    "a=ice-pwd:WZedN9lN6n2jWCthpmOZIssL\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "05:E9:76:93:CD:86:FA:BE:7F:26:7E:CF:91:D3:F0:3E:DE:4D:F1:7E:FA:31:C2:3E:C3:07:31:E3:93:48:75:DD\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// The port in m= is 54568 here, yet the SCTP port expected is 5000: the parser takes that from
// a=sctp-port and does not read the one in m=.
constexpr std::string_view kCapturedChromiumAnswer =
    "v=0\r\n"
    "o=- 5158890475147932007 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 54568 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 192.0.2.2\r\n"
    "a=candidate:359636271 1 udp 2122194687 192.0.2.2 54568 typ host generation 0 network-id 1\r\n"
    "a=candidate:3725155535 1 udp 2122265343 fd00::2 38854 typ host generation 0 network-id 2\r\n"
    "a=candidate:3955575227 1 tcp 1518214911 192.0.2.2 9 typ host tcptype active generation 0 network-id 1\r\n"
    "a=candidate:547588187 1 tcp 1518285567 fd00::2 9 typ host tcptype active generation 0 network-id 2\r\n"
    "a=ice-ufrag:7cpr\r\n"
    "a=ice-pwd:WCmgwSBH8Oqu5BUxkFPWiIFB\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "F5:84:A1:D4:36:7B:01:58:5E:4D:5E:9E:16:6F:D4:93:5E:85:16:E0:55:87:96:8E:B4:DC:3A:8A:53:8E:9C:47\r\n"
    "a=setup:active\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// Session-level credentials, LF line ends, the old sctpmap form, no max-message-size.
constexpr std::string_view kSessionLevel =
    "v=0\n"
    "o=- 1 1 IN IP4 0.0.0.0\n"
    "s=-\n"
    "t=0 0\n"
    "a=ice-ufrag:sess\n"
    "a=ice-pwd:sessionpasswordsessionpw\n"
    "a=fingerprint:SHA-256 2A:1B:3C:4D:5E:6F:70:81:92:A3:B4:C5:D6:E7:F8:09:1A:2B:3C:4D:5E:6F:70:81:92:A3:B4:C5:D6:E7:F8:09\n"
    "m=application 9 DTLS/SCTP 5001\n"
    "a=sctpmap:5001 webrtc-datachannel 1024\n"
    "a=mid:data\n"
    "a=end-of-candidates\n";

// One valid text and the fields expected from it. The views point at string literals, so they stay
// valid for the whole run.
struct ParseCase {
  // Becomes part of the test's name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string_view text;
  std::string_view ufrag;
  std::string_view pwd;
  std::string_view fingerprint;
  // nullopt expects the role to be absent, which is not the same as Actpass.
  std::optional<DtlsSetup> setup;
  std::string_view mid;
  std::uint16_t sctp_port;
  std::size_t max_message_size;
  // A count only; the text of a candidate is checked in a test of its own.
  std::size_t candidates;
  bool end_of_candidates;
  std::uint64_t session_id;
};

// Needs no setup of its own; it only ties the table below to the test body.
class ParseSdp : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSdp, ReadsTheDataSection) {
  const auto& c = GetParam();
  auto d = parse_sdp(c.text);
  // Must be an ASSERT: the lines after it read the value, which is undefined when the parse gave
  // an error. The error text is printed on failure.
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->ice_ufrag, c.ufrag);
  EXPECT_EQ(d->ice_pwd, c.pwd);
  EXPECT_EQ(d->fingerprint, c.fingerprint);
  // Compares two optionals, so an absent role matches only an expected nullopt.
  EXPECT_EQ(d->setup, c.setup);
  EXPECT_EQ(d->mid, c.mid);
  EXPECT_EQ(d->sctp_port, c.sctp_port);
  EXPECT_EQ(d->max_message_size, c.max_message_size);
  EXPECT_EQ(d->candidates.size(), c.candidates);
  EXPECT_EQ(d->end_of_candidates, c.end_of_candidates);
  EXPECT_EQ(d->session_id, c.session_id);
}

// The rows differ in what they prove. The answer after audio must give "Hx9e" and mid "1", not the
// "wrong" and "0" of the audio section, and must pass over the sha-1 fingerprint. The
// session-level row has 5001 from a=sctpmap, 65536 because no size is written, and credentials
// that stand before the m= line. The captured texts count 4 candidates, two UDP and two TCP, so
// neither kind is filtered out.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSdp,
    ::testing::Values(
        ParseCase{"ChromiumOffer", kChromiumOffer, "7Rqz", "Um1pXsZk8JrJ6Wj0qvvYK2P5", kFp, DtlsSetup::Actpass, "0",
                  5000, 262144, 2, false, 4611731400430051336ULL},
        ParseCase{"ChromiumAnswerAfterAudio", kChromiumAnswerWithAudio, "Hx9e", "bq1EJ0v4x3qNk2a7YpV8cT5w", kFp,
                  DtlsSetup::Active, "1", 5000, 262144, 0, false, 8126593745028443912ULL},
        ParseCase{"SessionLevelAndSctpmap", kSessionLevel, "sess", "sessionpasswordsessionpw", kFp, std::nullopt, "data",
                  5001, 65536, 0, true, 1},
        ParseCase{"CapturedChromiumOffer", kCapturedChromiumOffer, "iveX", "WZedN9lN6n2jWCthpmOZIssL",
                  "05:E9:76:93:CD:86:FA:BE:7F:26:7E:CF:91:D3:F0:3E:DE:4D:F1:7E:FA:31:C2:3E:C3:07:31:E3:93:48:75:DD",
                  DtlsSetup::Actpass, "0", 5000, 262144, 4, false, 5073206510629561647ULL},
        ParseCase{"CapturedChromiumAnswer", kCapturedChromiumAnswer, "7cpr", "WCmgwSBH8Oqu5BUxkFPWiIFB",
                  "F5:84:A1:D4:36:7B:01:58:5E:4D:5E:9E:16:6F:D4:93:5E:85:16:E0:55:87:96:8E:B4:DC:3A:8A:53:8E:9C:47",
                  DtlsSetup::Active, "0", 5000, 262144, 4, false, 5158890475147932007ULL}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The table only counts candidates. This one shows that the text is kept whole, with the
// "candidate:" prefix and the trailing network-id and network-cost that the parser does not
// interpret.
TEST(ParseSdp, KeepsCandidateLinesWithTheirExtensions) {
  auto d = parse_sdp(kChromiumOffer);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->candidates[0],
            "candidate:1467250027 1 udp 2122260223 192.0.2.7 46243 typ host generation 0 network-id 1 network-cost 10");
}

struct ErrorCase {
  const char* name;
  // An owning string, since several rows build their text with the helpers below and a view of
  // such a temporary would dangle.
  std::string text;
  std::string_view error;
};

// Removes one line, from the first match of line_start through its newline, hence the + 1. The
// start must occur in the text, and it should be long enough to pick the right line:
// "a=fingerprint:sha-256" leaves the sha-1 line of the answer in place. Later lines move up by
// one.
std::string without(std::string_view text, std::string_view line_start) {
  std::string out(text);
  const auto at = out.find(line_start);
  const auto end = out.find('\n', at);
  out.erase(at, end - at + 1);
  return out;
}

// Changes the first match only. from must occur in the text: otherwise find() gives npos and
// replace() throws std::out_of_range.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  out.replace(out.find(from), from.size(), to);
  return out;
}

class ParseSdpError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseSdpError, NamesTheFault) {
  auto d = parse_sdp(GetParam().text);
  // Stops here if the text parsed after all, since error() may be read only when there is no
  // value.
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), GetParam().error);
}

// The numbers count lines of the Chromium offer: fingerprint 15, setup 16, SCTP port 18, message
// size 19. The short fingerprint loses ":09" and so has 92 characters instead of 95; its pattern
// includes the start of the next line because "f8:09" also occurs in the middle of the digest.
// 70000 is refused because it does not fit in 16 bits. Without its sha-256 line the answer still
// has a sha-1 one, which does not count as a fingerprint.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSdpError,
    ::testing::Values(
        ErrorCase{"Empty", "", "not a session description: no v=0"},
        ErrorCase{"NotSdp", "hello world\r\n", "line 1: not a type=value line"},
        ErrorCase{"NoDataSection", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:x\r\n",
                  "no m=application data-channel section"},
        ErrorCase{"NoUfrag", without(kChromiumOffer, "a=ice-ufrag"), "missing a=ice-ufrag"},
        ErrorCase{"NoPwd", without(kChromiumOffer, "a=ice-pwd"), "missing a=ice-pwd"},
        ErrorCase{"NoFingerprint", without(kChromiumOffer, "a=fingerprint"), "missing a=fingerprint:sha-256"},
        ErrorCase{"OnlySha1", without(kChromiumAnswerWithAudio, "a=fingerprint:sha-256"),
                  "missing a=fingerprint:sha-256"},
        ErrorCase{"ShortFingerprint", replaced(kChromiumOffer, "f8:09\r\na=setup", "f8\r\na=setup"),
                  "line 15: malformed sha-256 fingerprint"},
        ErrorCase{"BadSetup", replaced(kChromiumOffer, "setup:actpass", "setup:both"),
                  "line 16: unknown a=setup value \"both\""},
        ErrorCase{"BadPort", replaced(kChromiumOffer, "sctp-port:5000", "sctp-port:70000"),
                  "line 18: invalid a=sctp-port"},
        ErrorCase{"BadMaxMessageSize", replaced(kChromiumOffer, "max-message-size:262144", "max-message-size:big"),
                  "line 19: invalid a=max-message-size"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// mid and sctp_port are left at their defaults, so the "0" and 5000 expected below also check
// those.
TEST(WriteSdp, OfferReadsBackAndHasTheBrowserLines) {
  SessionDescription d;
  d.session_id = 42;
  d.ice_ufrag = "abcd";
  d.ice_pwd = "0123456789abcdef01234567";
  d.fingerprint = std::string(kFp);
  d.setup = DtlsSetup::Actpass;
  d.max_message_size = 262144;
  d.candidates = {"candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host"};
  const auto text = write_sdp(d);
  // Each piece ends in CRLF, so a value with something after it would not match. The order of the
  // lines is not checked.
  for (std::string_view line :
       {"v=0\r\n", "a=group:BUNDLE 0\r\n", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
        "a=setup:actpass\r\n", "a=sctp-port:5000\r\n", "a=max-message-size:262144\r\n", "a=mid:0\r\n",
        "a=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host\r\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // Reading the text back shows that the two directions agree, including on the prefix of a
  // candidate.
  auto back = parse_sdp(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->ice_ufrag, d.ice_ufrag);
  EXPECT_EQ(back->ice_pwd, d.ice_pwd);
  EXPECT_EQ(back->fingerprint, d.fingerprint);
  EXPECT_EQ(back->setup, DtlsSetup::Actpass);
  EXPECT_EQ(back->candidates, d.candidates);
  EXPECT_EQ(back->session_id, 42U);
}

// 0x0a needs both a leading zero and an upper-case letter, and 0xff stands last to show that no
// colon follows it. The bytes between are zero and must still be written as "00". 32 pairs and 31
// colons make the 95.
TEST(FormatFingerprint, UpperCaseHexPairs) {
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 0x0a;
  digest[31] = 0xff;
  const auto fp = format_fingerprint(digest);
  EXPECT_EQ(fp.size(), 95U);
  EXPECT_TRUE(fp.starts_with("0A:00:"));
  EXPECT_TRUE(fp.ends_with(":00:FF"));
}

}  // namespace
}  // namespace tavrin::rtc

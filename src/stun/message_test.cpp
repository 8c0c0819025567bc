/*
 * Checks the encoding and decoding of STUN messages from both ends. The Rfc5769 tests decode fixed
 * sample packets, read their attributes and verify integrity and fingerprint over bytes this code
 * did not produce. The Message tests mostly go the other way: they build a message from setters,
 * decode its raw bytes and compare, or feed in damaged input and expect a particular error kind.
 * The samples are shared constants, so a test that alters one works on its own copy.
 */
#include "stun/error_code.h"
#include "stun/fingerprint.h"
#include "stun/ice_attributes.h"
#include "stun/integrity.h"
#include "stun/message.h"
#include "stun/text_attribute.h"
#include "stun/xor_address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::stun {
namespace {

using boost::asio::ip::make_address;

// Pairs hex digits, high one first, so "2b" becomes 2 * 16 + 11 = 43. Whatever is not 0-9 or a-f
// is skipped, which lets the samples use spaces and join lines freely; upper-case digits are
// skipped as well, and an odd last digit is dropped.
std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  // -1 means no high digit is waiting for its partner.
  int hi = -1;
  for (char c : s) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// RFC 5769 §2.1-2.4.
const auto SAMPLE_REQUEST = hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae 80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c"
    "69 65 6e 74 00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36 00 06 00 09 65 76 74 6a 3a 68 36 76"
    "59 20 20 20 00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2 80 28 00 04 e5 7a 3b cf");
// The length field 0x3c is 60: SOFTWARE 16 bytes with one byte of padding, the address 12,
// integrity 24 and fingerprint 8.
const auto SAMPLE_IPV4_RESPONSE = hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae 80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43 00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");
// Differs from the IPv4 sample in its 20-byte address value, which raises the length from 60 to 72
// (0x48).
const auto SAMPLE_IPV6_RESPONSE = hex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae 80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9 00 08 00 14 a3 82 95 4e 4b e6 7b f1"
    "17 84 c9 7c 82 92 c2 75 bf e3 ed 41 80 28 00 04 c8 fb 0b 4c");
// Has no FINGERPRINT: the attributes end with MESSAGE-INTEGRITY, and 24 + 32 + 16 + 24 gives the
// length 0x60.
const auto SAMPLE_LONG_TERM_REQUEST = hex(
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e 00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83"
    "e3 82 af e3 82 b9 00 00 00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79"
    "36 34 73 41 00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00 00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71"
    "2e 85 c9 a2 8c a8 96 66");
// Keys the integrity of the first three samples; the long-term one derives its key from user name,
// realm and password.
constexpr std::string_view SHORT_TERM_PASSWORD = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(Rfc5769, SampleRequest) {
  auto m = Message::decode(SAMPLE_REQUEST);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type(), BINDING_REQUEST);
  Username user;
  ASSERT_TRUE(user.get_from(*m));
  EXPECT_EQ(user.text, "evtj:h6vY");
  Software sw;
  ASSERT_TRUE(sw.get_from(*m));
  EXPECT_EQ(sw.text, "STUN test client");
  auto priority = m->get(ATTR_PRIORITY);
  ASSERT_TRUE(priority);
  // PRIORITY's value starts at 44: 20 bytes of header, 20 of SOFTWARE with its own header, then 4
  // of PRIORITY's type and length.
  EXPECT_TRUE(std::ranges::equal(*priority, std::span(SAMPLE_REQUEST).subspan(44, 4)));
  EXPECT_TRUE(m->contains(ATTR_ICE_CONTROLLED));
  EXPECT_TRUE(MessageIntegrity::short_term(SHORT_TERM_PASSWORD).check(*m));
  // The same message under another password has to fail, or the success above would prove little.
  EXPECT_EQ(MessageIntegrity::short_term("wrong").check(*m), std::unexpected(Error::Kind::IntegrityMismatch));
  EXPECT_TRUE(Fingerprint::check(*m));
}

TEST(Rfc5769, EveryByteOfTheIntegrityCounts) {
  // The sample's MESSAGE-INTEGRITY value is bytes 80..99; a check that compares a prefix of the
  // HMAC passes a forgery that differs only at its end.
  const auto integrity = MessageIntegrity::short_term(SHORT_TERM_PASSWORD);
  // The first, tenth, eleventh and last of the 20 HMAC bytes, so a comparison that stops after ten
  // is caught by 90 and 99.
  for (std::size_t at : {80u, 89u, 90u, 99u}) {
    SCOPED_TRACE(at);
    // A fresh copy each round keeps the damage to a single bit.
    auto bytes = SAMPLE_REQUEST;
    bytes[at] ^= 0x01;
    auto m = Message::decode(bytes);
    // Decoding looks at structure and not at the HMAC, so the altered message still parses and the
    // error must come from check().
    ASSERT_TRUE(m);
    EXPECT_EQ(integrity.check(*m), std::unexpected(Error::Kind::IntegrityMismatch));
  }
}

TEST(Rfc5769, ResponsesCarryTheMappedAddress) {
  struct Case {
    const char* name;
    // A reference is enough because the sample constants outlive the loop.
    const std::vector<std::uint8_t>& bytes;
    const char* ip;
  };
  for (const Case& c : {Case{"IPv4", SAMPLE_IPV4_RESPONSE, "192.0.2.1"},
                        Case{"IPv6", SAMPLE_IPV6_RESPONSE, "2001:db8:1234:5678:11:2233:4455:6677"}}) {
    SCOPED_TRACE(c.name);
    auto m = Message::decode(c.bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type(), BINDING_SUCCESS);
    EXPECT_EQ(m->type().to_string(), "Binding success response");
    XorMappedAddress addr;
    ASSERT_TRUE(addr.get_from(*m));
    EXPECT_EQ(addr.ip, make_address(c.ip));
    // On the wire the port is 0xa147; XOR with the cookie's top half 0x2112 gives 0x8055, which is
    // 32853.
    EXPECT_EQ(addr.port, 32853);
    Software sw;
    ASSERT_TRUE(sw.get_from(*m));
    EXPECT_EQ(sw.text, "test vector");
    EXPECT_TRUE(MessageIntegrity::short_term(SHORT_TERM_PASSWORD).check(*m));
    EXPECT_TRUE(Fingerprint::check(*m));
  }
}

TEST(Rfc5769, LongTermRequest) {
  auto m = Message::decode(SAMPLE_LONG_TERM_REQUEST);
  ASSERT_TRUE(m);
  Username user;
  Nonce nonce;
  Realm realm;
  ASSERT_TRUE(user.get_from(*m) && nonce.get_from(*m) && realm.get_from(*m));
  // Six characters of three UTF-8 bytes each, matching the attribute's length 0x12 = 18. The
  // length excludes the two padding bytes, so none may show up in the text.
  EXPECT_EQ(user.text, "\u30DE\u30C8\u30EA\u30C3\u30AF\u30B9");
  EXPECT_EQ(nonce.text, "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(realm.text, "example.org");
  // The RFC's password after SASLprep: "The<U+00AD>M<U+00AA>tr<U+2168>" is "TheMatrIX".
  EXPECT_TRUE(MessageIntegrity::long_term(user.text, realm.text, "TheMatrIX").check(*m));
  EXPECT_FALSE(m->contains(ATTR_FINGERPRINT));
}

TEST(Rfc5769, SampleRequestIceAttributes) {
  auto m = Message::decode(SAMPLE_REQUEST);
  ASSERT_TRUE(m);
  Priority priority;
  ASSERT_TRUE(priority.get_from(*m));
  // The wire bytes 6e 00 01 ff are read in network order, high byte first.
  EXPECT_EQ(priority.value, 0x6e0001ffu);
  IceControlled controlled;
  ASSERT_TRUE(controlled.get_from(*m));
  EXPECT_EQ(controlled.tie_breaker, 0x932ff9b151263b36u);
  IceControlling controlling;
  // The sample holds the controlled role only; asking for the other one must report absence and
  // not reuse the neighbouring type's tie-breaker.
  EXPECT_EQ(controlling.get_from(*m), std::unexpected(Error::Kind::AttributeNotFound));
}

TEST(Message, IceAttributesOnTheWire) {
  auto m = Message::build(TransactionIdSetter::random(), BINDING_REQUEST, UseCandidate{},
                          IceControlling(0x0102030405060708u), Priority(0x6e0001ffu));
  ASSERT_TRUE(m);
  // USE-CANDIDATE is a bare 4-byte header with length 0, followed by 12 bytes of ICE-CONTROLLING
  // and 8 of PRIORITY. Every value length is a multiple of four, so no padding appears.
  const std::vector<std::uint8_t> expected = hex("00 25 00 00 80 2a 00 08 01 02 03 04 05 06 07 08 00 24 00 04 6e 00 01 ff");
  // The header is left out of the comparison because its transaction id is random.
  EXPECT_TRUE(std::ranges::equal(m->raw().subspan(HEADER_SIZE), expected));
  auto back = Message::decode(m->raw());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->contains(ATTR_USE_CANDIDATE));
  IceControlling c;
  ASSERT_TRUE(c.get_from(*back));
  EXPECT_EQ(c.tie_breaker, 0x0102030405060708u);
}

TEST(Message, BuildsTheRfcRequestByteForByte) {
  // The sample request again, built with our setters; the RFC pads USERNAME with blanks where we
  // write zeros, so the integrity and fingerprint differ only through that padding.
  TransactionId id{};
  // The id occupies header bytes 8 to 19, after type, length and cookie.
  std::copy(SAMPLE_REQUEST.begin() + 8, SAMPLE_REQUEST.begin() + 20, id.begin());
  const auto priority = std::span<const std::uint8_t>(SAMPLE_REQUEST).subspan(44, 4);
  const auto controlled = std::span<const std::uint8_t>(SAMPLE_REQUEST).subspan(52, 8);
  // Puts bytes into the message unchanged, without going through the typed setters. It only views
  // the sample, which lives longer than the setter.
  struct Raw final : Setter {
    AttrType t;
    std::span<const std::uint8_t> v;
    Raw(AttrType t_, std::span<const std::uint8_t> v_) : t(t_), v(v_) {}
    std::expected<void, Error> add_to(Message& m) const override { return m.add(t, v); }
  };
  // Order matters here: the setters append in turn, integrity covers what stands before it, and
  // the fingerprint has to come last.
  auto m = Message::build(TransactionIdSetter(id), BINDING_REQUEST, Software("STUN test client"),
                          Raw(ATTR_PRIORITY, priority), Raw(ATTR_ICE_CONTROLLED, controlled), Username("evtj:h6vY"),
                          MessageIntegrity::short_term(SHORT_TERM_PASSWORD), Fingerprint{});
  ASSERT_TRUE(m);
  auto want = SAMPLE_REQUEST;
  // The sizes agree although the fill bytes differ, since the 9-byte user name takes 12 bytes with
  // either kind of padding.
  ASSERT_EQ(m->raw().size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + 69, m->raw().begin()));  // up to USERNAME's value
  auto back = Message::decode(m->raw());
  ASSERT_TRUE(back);
  // The HMAC cannot be compared with the sample's, so it is verified over the bytes just built.
  EXPECT_TRUE(MessageIntegrity::short_term(SHORT_TERM_PASSWORD).check(*back));
  EXPECT_TRUE(Fingerprint::check(*back));
}

TEST(Message, RoundTripOfEveryAttributeKind) {
  // The reason phrase, realm and nonce have 12, 11 and 3 bytes, so both padded and unpadded values
  // are covered. The IPv6 address also depends on the transaction id, which is why the id setter
  // stands first.
  auto m = Message::build(TransactionIdSetter::random(), MessageType(Method::Allocate, MessageClass::ErrorResponse),
                          ErrorCodeAttribute(401, "Unauthorized"), Realm("tavrin.test"), Nonce("abc"),
                          XorMappedAddress(make_address("2001:db8::1"), 3478), Fingerprint{});
  ASSERT_TRUE(m);
  auto back = Message::decode(m->raw());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type().to_string(), "Allocate error response");
  // The id must survive the trip, because the IPv6 address below is decoded with it.
  EXPECT_EQ(back->transaction_id(), m->transaction_id());
  ErrorCodeAttribute code;
  ASSERT_TRUE(code.get_from(*back));
  EXPECT_EQ(code.code, 401);
  EXPECT_EQ(code.reason, "Unauthorized");
  XorMappedAddress addr;
  ASSERT_TRUE(addr.get_from(*back));
  EXPECT_EQ(addr.ip, make_address("2001:db8::1"));
  EXPECT_EQ(addr.port, 3478);
  EXPECT_TRUE(Fingerprint::check(*back));
  // The length field counts padding, so it stays a multiple of four even with the 11-byte realm
  // and 3-byte nonce.
  EXPECT_EQ(m->length() % 4, 0u);
}

TEST(Message, TypeValuesInterleaveMethodAndClass) {
  struct Case {
    MessageType type;
    std::uint16_t value;
    const char* text;
  };
  // The class takes bits 4 and 8 and the method the other twelve. An error response is class 3, so
  // both bits are set: 0x0001 | 0x0110 = 0x0111. Method 0xFFF fills all the method bits, giving
  // 0x3FFF - 0x0110 = 0x3EEF, and shows that an unnamed method survives too.
  for (const Case& c : {
           Case{BINDING_REQUEST, 0x0001, "Binding request"},
           Case{BINDING_SUCCESS, 0x0101, "Binding success response"},
           Case{BINDING_ERROR, 0x0111, "Binding error response"},
           Case{{Method::Send, MessageClass::Indication}, 0x0016, "Send indication"},
           Case{{Method::Data, MessageClass::Indication}, 0x0017, "Data indication"},
           Case{{Method::ChannelBind, MessageClass::Request}, 0x0009, "ChannelBind request"},
           Case{{static_cast<Method>(0xFFF), MessageClass::Request}, 0x3EEF, "0xfff request"},
       }) {
    EXPECT_EQ(c.type.value(), c.value) << c.text;
    // The reverse direction must gather the split bits again without mixing class into method.
    EXPECT_EQ(MessageType::from_value(c.value), c.type) << c.text;
    EXPECT_EQ(c.type.to_string(), c.text);
  }
}

TEST(Message, DecodeRefusesWhatIsNotAWholeMessage) {
  // A complete Binding request with length 0 and a zero id; the bad cases are derived from it, and
  // it must itself decode at the end.
  const std::vector<std::uint8_t> header_only{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Error::Kind want;
  };
  // Changes one byte in a copy, so each case has a single reason to fail.
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = header_only;
    b[at] = v;
    return b;
  };
  // The length field's 8 is satisfied by the 8 bytes appended, but the attribute inside claims 8
  // value bytes where 4 remain. Only the attribute walk can notice that.
  auto truncated_attr = with(3, 8);
  truncated_attr.insert(truncated_attr.end(), {0x00, 0x06, 0x00, 0x08, 0x61, 0x62, 0x63, 0x64});  // 4 of 8 bytes
  // The first case is one byte short of a header. 0x40 sets one of the two top bits STUN keeps
  // zero, 0x22 replaces the cookie's first byte 0x21, and length 4 announces attribute bytes that
  // are not there.
  const Case cases[] = {
      {"19 bytes", std::vector<std::uint8_t>(header_only.begin(), header_only.end() - 1),
       Error::Kind::UnexpectedHeaderEof},
      {"top bits set", with(0, 0x40), Error::Kind::NotStun},
      {"wrong cookie", with(4, 0x22), Error::Kind::BadMagicCookie},
      {"length past the end", with(3, 4), Error::Kind::UnexpectedEof},
      {"attribute past the length", truncated_attr, Error::Kind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    auto m = Message::decode(c.bytes);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind(), c.want) << c.name;
  }
  auto ok = Message::decode(header_only);
  ASSERT_TRUE(ok);
  // Starts with a text so that a failed read which cleared it would be seen.
  Username u("kept");
  EXPECT_EQ(u.get_from(*ok), std::unexpected(Error::Kind::AttributeNotFound));
  EXPECT_EQ(u.text, "kept");
}

TEST(Message, UnknownAttributesAreKeptAndSkipped) {
  // A browser's GOOG-NETWORK-INFO (0xC057) between known attributes, and a comprehension-required
  // type nobody defines.
  auto m = Message::build(TransactionIdSetter::random(), BINDING_REQUEST, Username("a:b"));
  ASSERT_TRUE(m);
  const std::uint8_t info[] = {0, 1, 0, 10};
  ASSERT_TRUE(m->add(AttrType{0xC057}, info));
  // Three bytes force one byte of padding; a decoder that forgot to skip it would misread the
  // FINGERPRINT behind.
  ASSERT_TRUE(m->add(AttrType{0x7777}, std::span<const std::uint8_t>(info, 3)));
  // Added after the unknown attributes because it has to be the last one and covers them.
  ASSERT_TRUE(Fingerprint{}.add_to(*m));
  auto back = Message::decode(m->raw());
  ASSERT_TRUE(back);
  // USERNAME, the two unknown types and FINGERPRINT, kept in wire order.
  ASSERT_EQ(back->attributes().size(), 4u);
  EXPECT_EQ(back->attributes()[1].type.to_string(), "0xc057");
  // 0x7777 is below 0x8000, so it counts as comprehension-required and is still accepted by
  // decode().
  EXPECT_FALSE(back->attributes()[2].type.comprehension_required() == false);
  EXPECT_TRUE(Fingerprint::check(*back));
}

TEST(Message, IntegrityComesBeforeFingerprintAndDetectsTampering) {
  auto m = Message::build(TransactionIdSetter::random(), BINDING_REQUEST, Fingerprint{});
  ASSERT_TRUE(m);
  // Integrity may not follow a fingerprint, so the setter must refuse instead of appending.
  EXPECT_EQ(MessageIntegrity::short_term("pw").add_to(*m), std::unexpected(Error::Kind::FingerprintBeforeIntegrity));

  auto signed_msg = Message::build(TransactionIdSetter::random(), BINDING_REQUEST, Username("u:v"),
                                   MessageIntegrity::short_term("pw"), Fingerprint{});
  ASSERT_TRUE(signed_msg);
  // raw() is a read-only view into the message, so the bytes are copied before one is changed.
  std::vector<std::uint8_t> bytes(signed_msg->raw().begin(), signed_msg->raw().end());
  // USERNAME's value "u:v" lies at 24 to 26; flipping the low bit of the ':' leaves types and
  // lengths intact, so decoding still succeeds.
  bytes[25] ^= 0x01;  // inside USERNAME
  auto tampered = Message::decode(bytes);
  ASSERT_TRUE(tampered);
  EXPECT_EQ(MessageIntegrity::short_term("pw").check(*tampered), std::unexpected(Error::Kind::IntegrityMismatch));
  EXPECT_EQ(Fingerprint::check(*tampered), std::unexpected(Error::Kind::FingerprintMismatch));
}

TEST(Message, AttributeValueChecks) {
  auto m = Message::build(TransactionIdSetter::random(), BINDING_SUCCESS);
  ASSERT_TRUE(m);
  // Eight bytes, a proper IPv4 size, so only the family 3 can be the reason for the error.
  const std::uint8_t bad_family[] = {0, 3, 0, 0, 1, 2, 3, 4};
  // Family 1 needs 8 bytes and this has 7: three address bytes instead of four.
  const std::uint8_t short_v4[] = {0, 1, 0, 0, 1, 2, 3};
  // add() takes these bytes without judging their meaning; the getters do the checking.
  ASSERT_TRUE(m->add(ATTR_XOR_MAPPED_ADDRESS, bad_family));
  ASSERT_TRUE(m->add(ATTR_XOR_PEER_ADDRESS, short_v4));
  XorMappedAddress a;
  EXPECT_EQ(a.get_from(*m), std::unexpected(Error::Kind::BadFamily));
  EXPECT_EQ(a.get_from_as(*m, ATTR_XOR_PEER_ADDRESS), std::unexpected(Error::Kind::AttributeSizeInvalid));
  // The limit of 512 is inclusive: 513 bytes fail and 512 pass. For the realm the same edge lies
  // at 763.
  EXPECT_EQ(Username(std::string(513, 'x')).add_to(*m), std::unexpected(Error::Kind::AttributeSizeOverflow));
  EXPECT_TRUE(Username(std::string(512, 'x')).add_to(*m));
  EXPECT_EQ(Realm(std::string(764, 'x')).add_to(*m), std::unexpected(Error::Kind::AttributeSizeOverflow));
}

}  // namespace
}  // namespace tavrin::stun

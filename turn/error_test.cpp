/*
 * Pins the exact display and debug strings of the TURN error, along with whether it reports a
 * source. Plain variants run through one table, while those with a payload are built by implicit
 * conversion from the payload type, which picks the variant. The last test covers the text made of
 * a variant's name and a key, as a request that runs out of retransmissions reports it.
 */
#include "turn/error.h"

#include <gtest/gtest.h>

namespace tavrin::turn::error {
namespace {

TEST(TurnError, RaisedVariantsDisplayTheirFixedTextsAndDebugTheirNames) {
  struct Case {
    Error::Kind kind;
    const char* display;
    const char* debug;
  };
  // Both strings of a row are checked, so a table entry that has slipped out of the enum's order
  // fails here even if its own name and text still match. Some plain kinds, such as ErrTodo and
  // ErrClosed, are not listed.
  const Case cases[] = {
      {Error::Kind::ErrAllRetransmissionsFailed, "all retransmissions failed", "ErrAllRetransmissionsFailed"},
      {Error::Kind::ErrChannelBindNotFound, "no binding found for channel", "ErrChannelBindNotFound"},
      {Error::Kind::ErrOneAllocateOnly, "only one Allocate() caller is allowed", "ErrOneAllocateOnly"},
      {Error::Kind::ErrNonStunmessage, "non-STUN message from STUN server", "ErrNonStunmessage"},
      {Error::Kind::ErrUnexpectedStunrequestMessage, "unexpected STUN request message",
       "ErrUnexpectedStunrequestMessage"},
      {Error::Kind::ErrBadChannelDataLength, "channelData length != len(Data)", "ErrBadChannelDataLength"},
      {Error::Kind::ErrUnexpectedEof, "unexpected EOF", "ErrUnexpectedEof"},
      {Error::Kind::ErrTryAgain, "try again", "ErrTryAgain"},
      {Error::Kind::ErrAlreadyClosed, "already closed", "ErrAlreadyClosed"},
      {Error::Kind::ErrTransactionClosed, "transaction closed", "ErrTransactionClosed"},
      {Error::Kind::ErrWaitForResultOnNonResultTransaction, "wait_for_result called on non-result transaction",
       "ErrWaitForResultOnNonResultTransaction"},
      {Error::Kind::ErrUnexpectedResponse, "unexpected response type", "ErrUnexpectedResponse"},
      {Error::Kind::ErrShortBuffer, "too short buffer", "ErrShortBuffer"},
      {Error::Kind::ErrRelayAddressInvalid, "relay address is not a valid IP address", "ErrRelayAddressInvalid"},
      {Error::Kind::ErrFailedWriteSocket, "socket write failed", "ErrFailedWriteSocket"},
  };
  for (const auto& c : cases) {
    const Error e(c.kind);
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.debug(), c.debug);
    // A plain variant wraps nothing, so it has no source to report.
    EXPECT_FALSE(e.has_source()) << c.debug;
  }
}

TEST(TurnError, PayloadVariants) {
  // A default AddrParseError has socket == false, which selects the IP wording rather than the
  // socket address one.
  const Error ip = AddrParseError{};
  EXPECT_EQ(ip.display(), "parse addr: invalid IP address syntax");
  EXPECT_EQ(ip.debug(), "ParseIp(AddrParseError(Ip))");
  EXPECT_TRUE(ip.has_source());

  const Error num = ParseIntError{ParseIntError::Kind::InvalidDigit};
  EXPECT_EQ(num.display(), "parse int: invalid digit found in string");

  // A free text displays as it is, without a prefix, and only the debug form adds the variant's
  // name and quotes. It counts as a message, not as a wrapped error, hence no source.
  const Error other = Error::other("reliable TURN transaction timed out");
  EXPECT_EQ(other.display(), "reliable TURN transaction timed out");
  EXPECT_FALSE(other.has_source());
  EXPECT_EQ(other.debug(), "Other(\"reliable TURN transaction timed out\")");

  const Error stun_err = stun::Error(stun::Error::Kind::AttributeNotFound);
  // Compared with the STUN error's own text rather than a literal: the Stun variant has an empty
  // prefix and must pass the inner text through unchanged.
  EXPECT_EQ(stun_err.display(), stun::Error(stun::Error::Kind::AttributeNotFound).display());
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(stun_err.source_as<stun::Error>(), nullptr);
  EXPECT_EQ(stun_err.source_as<stun::Error>()->kind(), stun::Error::Kind::AttributeNotFound);

  // The outer braces build the TURN IoError and the inner ones the runtime error it holds. The
  // debug form shows three layers: the variant Io, the wrapper IoError and the runtime kind with
  // its quoted text.
  const Error io = IoError{{runtime::IoErrorKind::ConnectionRefused, "Connection refused (os error 111)"}};
  EXPECT_EQ(io.display(), "io error: Connection refused (os error 111)");
  EXPECT_EQ(io.debug(), "Io(IoError(ConnectionRefused(\"Connection refused (os error 111)\")))");

  // A runtime ConnError lands in Util, not Io, even when it was made from an I/O kind, so no "io
  // error: " appears in front.
  const Error util = runtime::ConnError::io(runtime::IoErrorKind::Other, "Conn is closed");
  EXPECT_EQ(util.display(), "Conn is closed");
  EXPECT_TRUE(util.has_source());
}

// For a plain variant debug() and kind_name() give the same word, so this text has the same form
// as the one built by the retransmission task. The display text "all retransmissions failed" must
// not appear in it.
TEST(TurnError, CompositeTextsUseTheDebugName) {
  const Error e = Error::other(fmt::format("{} {}", Error(Error::Kind::ErrAllRetransmissionsFailed).debug(), "AbCd"));
  EXPECT_EQ(e.display(), "ErrAllRetransmissionsFailed AbCd");
  // Other comes after both the plain and the wrapping tables, so its name cannot be a row of
  // either.
  EXPECT_EQ(kind_name(Error::Kind::Other), "Other");
  EXPECT_EQ(kind_name(Error::Kind::ErrFailedWriteSocket), "ErrFailedWriteSocket");
}

}  // namespace
}  // namespace tavrin::turn::error

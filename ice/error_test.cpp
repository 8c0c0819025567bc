/*
 * Pins down the texts of the ICE error type: what plain kinds display and how they print for
 * debugging, and how wrapped causes show through. Errors are built from a kind or converted
 * straight from a cause, then compared with literal strings, so a changed message or a misplaced
 * table row among the sampled kinds fails here.
 */
#include "ice/error.h"

#include <gtest/gtest.h>

namespace tavrin::ice::error {
namespace {

TEST(IceError, PlainVariantsDisplayAndDebug) {
  struct Case {
    Error::Kind kind;
    const char* display;
    const char* debug;
  };
  // A sample from the start, middle and end of the table; the first and last plain kinds would
  // expose rows shifted against the enumerators.
  const Case cases[] = {
      {Error::Kind::ErrUnknownType, "Unknown type", "ErrUnknownType"},
      {Error::Kind::ErrClosed, "the agent is closed", "ErrClosed"},
      {Error::Kind::ErrWriting, "error writing to", "ErrWriting"},
      {Error::Kind::ErrInvalidMulticastDnshostName,
       "invalid mDNS HostName, must end with .local and can only contain a single '.'",
       "ErrInvalidMulticastDnshostName"},
      {Error::Kind::ErrIceWriteStunMessage, "the ICE conn can't write STUN messages", "ErrIceWriteStunMessage"},
      {Error::Kind::ErrUrlParse, "relative URL without a base", "ErrUrlParse"},
      {Error::Kind::ErrCandidateIpNotFound, "Candidate IP could not be found", "ErrCandidateIpNotFound"},
  };
  for (const auto& c : cases) {
    const Error e(c.kind);
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.debug(), c.debug);
    // A plain kind wraps nothing, so there is no source to report.
    EXPECT_FALSE(e.has_source());
  }
  EXPECT_EQ(kind_name(Error::Kind::ErrCandidateIpNotFound), "ErrCandidateIpNotFound");
  // Counting from 0, the plain kinds take 0 to 39 and the wrapping ones 40 to 47.
  EXPECT_EQ(static_cast<int>(Error::Kind::Other), 48);  // 40 plain and 8 wrapping variants before it
}

TEST(IceError, WrappingVariantsKeepTheirCause) {
  const Error ip = AddrParseError{};
  // The part up to the colon is the prefix from WRAPPING; the rest is the cause's own display
  // text.
  EXPECT_EQ(ip.display(), "parse addr: invalid IP address syntax");
  EXPECT_TRUE(ip.has_source());

  const Error digits = ParseIntError{ParseIntError::Kind::PosOverflow};
  EXPECT_EQ(digits.display(), "parse int: number too large to fit in target type");
  EXPECT_EQ(digits.debug(), "ParseInt(ParseIntError { kind: PosOverflow })");

  // Free text has neither a prefix nor a cause, even when it looks like the name of a kind.
  const Error other = Error::other("ErrAttributeTooShortIceCandidate (7)");
  EXPECT_EQ(other.display(), "ErrAttributeTooShortIceCandidate (7)");
  EXPECT_FALSE(other.has_source());

  const Error util = runtime::ConnError::io(runtime::IoErrorKind::Other, "Conn is closed");
  // Util has an empty prefix, so the connection error's text appears alone; debug shows each layer
  // of nesting instead.
  EXPECT_EQ(util.display(), "Conn is closed");
  EXPECT_EQ(util.debug(), "Util(Io(Other(\"Conn is closed\")))");

  const Error turn = turn::error::Error(turn::error::Error::Kind::ErrTryAgain);
  EXPECT_EQ(turn.display(), "try again");
  EXPECT_EQ(turn.debug(), "Turn(ErrTryAgain)");
  // The cause can be fetched back by its type, not just read as text.
  ASSERT_NE(turn.source_as<turn::error::Error>(), nullptr);

  const Error io = IoError{{runtime::IoErrorKind::AddrInUse, "Address already in use (os error 98)"}};
  // The "io error: " part comes from IoError itself, since the prefix for Io is empty.
  EXPECT_EQ(io.display(), "io error: Address already in use (os error 98)");
  EXPECT_EQ(io.debug(), "Io(IoError(AddrInUse(\"Address already in use (os error 98)\")))");

  const Error url = UrlParseError{"bad port"};
  EXPECT_EQ(url.display(), "bad port");
  EXPECT_EQ(url.source_as<UrlParseError>()->text, "bad port");
}

}  // namespace
}  // namespace tavrin::ice::error

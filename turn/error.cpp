/*
 * Supplies the fixed texts of the TURN layer's errors and the display and debug forms of the
 * payloads they can carry. The plain variants are a table indexed by the value of their kind, so a
 * row's position matters as much as its content. The payload types format only their own part, and
 * the shared catalogue puts the variant's prefix or name around it. An invalid digit, for example,
 * displays here as "invalid digit found in string" and from the whole error as "parse int: invalid
 * digit found in string".
 */
#include "turn/error.h"

#include <fmt/format.h>

namespace tavrin::turn::error {

// Name and display text of every plain variant, in declaration order.
const ErrorKinds::PlainTable ErrorKinds::PLAIN{{
    {"ErrRelayAddressInvalid", "relay address is not a valid IP address"},
    {"ErrNoAvailableConns", "no packet or stream connections configured"},
    {"ErrTodo", "not implemented yet"},
    {"ErrAllRetransmissionsFailed", "all retransmissions failed"},
    {"ErrChannelBindNotFound", "no binding found for channel"},
    {"ErrOneAllocateOnly", "only one Allocate() caller is allowed"},
    {"ErrNonStunmessage", "non-STUN message from STUN server"},
    {"ErrUnexpectedStunrequestMessage", "unexpected STUN request message"},
    {"ErrInvalidChannelNumber", "channel number outside 0x4000-0x4FFF"},
    {"ErrBadChannelDataLength", "channelData length != len(Data)"},
    {"ErrUnexpectedEof", "unexpected EOF"},
    {"ErrTryAgain", "try again"},
    {"ErrClosed", "connection is closed"},
    {"ErrAlreadyClosed", "already closed"},
    {"ErrTransactionClosed", "transaction closed"},
    {"ErrWaitForResultOnNonResultTransaction", "wait_for_result called on non-result transaction"},
    {"ErrShortBuffer", "too short buffer"},
    {"ErrUnexpectedResponse", "unexpected response type"},
    {"ErrFailedWriteSocket", "socket write failed"},
    {"ErrLifetimeZero", "lifetime must be greater than 0"},
}};

// The switch has no default; the return after it serves a value outside the enum.
std::string_view ParseIntError::display() const noexcept {
  switch (kind) {
    case Kind::Empty: return "cannot parse integer from empty string";
    case Kind::InvalidDigit: return "invalid digit found in string";
    case Kind::PosOverflow: return "number too large to fit in target type";
    case Kind::NegOverflow: return "number too small to fit in target type";
    case Kind::Zero: return "number would be zero for non-zero type";
  }
  return "invalid integer";
}

std::string ParseIntError::debug() const {
  // The kind's value is the index, so the names must keep the enum's order: InvalidDigit is 1 and
  // picks the second. A new kind needs an entry here as well as a case in display().
  static constexpr std::string_view names[] = {"Empty", "InvalidDigit", "PosOverflow", "NegOverflow", "Zero"};
  return fmt::format("ParseIntError {{ kind: {} }}", names[static_cast<std::size_t>(kind)]);
}

std::string_view AddrParseError::display() const noexcept {
  return socket ? "invalid socket address syntax" : "invalid IP address syntax";
}

std::string AddrParseError::debug() const { return socket ? "AddrParseError(Socket)" : "AddrParseError(Ip)"; }

// The prefix comes from here because the Io row of WRAPPING is empty; a prefix there too would
// show up twice.
std::string IoError::display() const { return fmt::format("io error: {}", inner.display()); }

// The catalogue adds the variant's name outside this, giving Io(IoError(...)) for the whole error.
std::string IoError::debug() const { return fmt::format("IoError({})", inner.debug()); }

}  // namespace tavrin::turn::error

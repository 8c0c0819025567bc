#pragma once

// The one error type of the TURN layer: fixed-text variants, and six that carry another error
// or a text. display() is the one-line text of log records; debug() the variant's name (with the
// payload's debug form in parentheses), from which composite texts are built
// ("ErrAllRetransmissionsFailed <key>"), so both are behaviour.

#include "runtime/io_error.h"
#include "stun/error.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::turn::error {

// Why a text is not an integer of the wanted width; shared with the ICE layer above.
struct ParseIntError {
  enum class Kind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow, Zero };
  Kind kind;
  // "invalid digit found in string", "number too large to fit in target type", ...
  std::string_view display() const noexcept;
  // ParseIntError { kind: InvalidDigit }
  std::string debug() const;
  friend bool operator==(const ParseIntError&, const ParseIntError&) = default;
};

// A text that is not an IP address (or socket address).
struct AddrParseError {
  // "invalid IP address syntax" or "invalid socket address syntax".
  std::string_view display() const noexcept;
  std::string debug() const;
  bool socket = false;
  friend bool operator==(const AddrParseError&, const AddrParseError&) = default;
};

// One platform I/O error.
struct IoError {
  runtime::IoError inner;
  // "io error: {}"
  std::string display() const;
  // IoError(Kind("text"))
  std::string debug() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    ErrRelayAddressInvalid,
    ErrNoAvailableConns,
    ErrConnUnset,
    ErrListenerUnset,
    ErrListeningAddressInvalid,
    ErrRelayAddressGeneratorUnset,
    ErrMaxRetriesExceeded,
    ErrMaxPortNotZero,
    ErrMinPortNotZero,
    ErrMaxPortLessThanMinPort,
    ErrNilConn,
    ErrTodo,
    ErrAlreadyListening,
    ErrFailedToClose,
    ErrFailedToRetransmitTransaction,
    ErrAllRetransmissionsFailed,
    ErrChannelBindNotFound,
    ErrStunserverAddressNotSet,
    ErrOneAllocateOnly,
    ErrAlreadyAllocated,
    ErrNonStunmessage,
    ErrFailedToDecodeStun,
    ErrUnexpectedStunrequestMessage,
    ErrInvalidChannelNumber,
    ErrBadChannelDataLength,
    ErrUnexpectedEof,
    ErrInvalidRequestedFamilyValue,
    ErrPeerAddressFamilyMismatch,
    ErrFakeErr,
    ErrTryAgain,
    ErrClosed,
    ErrUdpaddrCast,
    ErrAlreadyClosed,
    ErrDoubleLock,
    ErrTransactionClosed,
    ErrWaitForResultOnNonResultTransaction,
    ErrFailedToBuildRefreshRequest,
    ErrFailedToRefreshAllocation,
    ErrFailedToGetLifetime,
    ErrShortBuffer,
    ErrUnexpectedResponse,
    ErrAllocatePacketConnMustBeSet,
    ErrAllocateConnMustBeSet,
    ErrLeveledLoggerMustBeSet,
    ErrSameChannelDifferentPeer,
    ErrNilFiveTuple,
    ErrNilFiveTupleSrcAddr,
    ErrNilFiveTupleDstAddr,
    ErrNilTurnSocket,
    ErrLifetimeZero,
    ErrDupeFiveTuple,
    ErrFailedToCastUdpaddr,
    ErrFailedToGenerateNonce,
    ErrFailedToSendError,
    ErrDuplicatedNonce,
    ErrNoSuchUser,
    ErrUnexpectedClass,
    ErrUnexpectedMethod,
    ErrFailedToHandle,
    ErrUnhandledStunpacket,
    ErrUnableToHandleChannelData,
    ErrFailedToCreateStunpacket,
    ErrFailedToCreateChannelData,
    ErrRelayAlreadyAllocatedForFiveTuple,
    ErrRequestedTransportMustBeUdp,
    ErrNoDontFragmentSupport,
    ErrRequestWithReservationTokenAndEvenPort,
    ErrRequestWithReservationTokenAndReqAddressFamily,
    ErrNoAllocationFound,
    ErrNoPermission,
    ErrShortWrite,
    ErrNoSuchChannelBind,
    ErrFailedWriteSocket,
    ParseInt,
    ParseIp,
    Io,
    Util,
    Stun,
    Other,
  };

  // A unit variant; a payload kind given this way carries an empty payload.
  Error(Kind kind) noexcept;  // NOLINT(google-explicit-constructor)
  Error(ParseIntError e) : kind_(Kind::ParseInt), payload_(e) {}            // NOLINT(google-explicit-constructor)
  Error(AddrParseError e) : kind_(Kind::ParseIp), payload_(e) {}            // NOLINT(google-explicit-constructor)
  Error(IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}             // NOLINT(google-explicit-constructor)
  Error(runtime::ConnError e) : kind_(Kind::Util), payload_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Error(stun::Error e) : kind_(Kind::Stun), payload_(e) {}                  // NOLINT(google-explicit-constructor)
  static Error other(std::string text) { return Error(Kind::Other, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  std::string display() const;
  std::string debug() const;
  // The carried error of ParseInt, ParseIp, Io, Util and Stun; unit variants and Other have none.
  bool has_source() const noexcept;
  template <typename C>
  const C* source_as() const noexcept {
    return std::get_if<C>(&payload_);
  }
  // The carried text of Other.
  const std::string* other_text() const noexcept { return std::get_if<std::string>(&payload_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  Kind kind_;
  std::variant<std::monostate, ParseIntError, AddrParseError, IoError, runtime::ConnError, stun::Error, std::string>
      payload_;
};

// The variant's name: "ErrTryAgain", "Stun".
std::string_view kind_name(Error::Kind kind) noexcept;

}  // namespace tavrin::turn::error

template <>
struct fmt::formatter<tavrin::turn::error::Error> : fmt::formatter<std::string_view> {
  auto format(const tavrin::turn::error::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};

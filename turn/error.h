#pragma once

// The one error type of the TURN layer: fixed-text variants, and those that carry another error
// or a text (the shared shape in error/catalogue.h).

#include "error/catalogue.h"
#include "runtime/io_error.h"
#include "stun/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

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

// One platform I/O error; shared with the ICE layer above.
struct IoError {
  runtime::IoError inner;
  // "io error: {}"
  std::string display() const;
  // IoError(Kind("text"))
  std::string debug() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

struct ErrorKinds {
  enum class Kind : std::uint8_t {
    ErrRelayAddressInvalid,
    ErrNoAvailableConns,
    ErrTodo,
    ErrAllRetransmissionsFailed,
    ErrChannelBindNotFound,
    ErrOneAllocateOnly,
    ErrNonStunmessage,
    ErrUnexpectedStunrequestMessage,
    ErrInvalidChannelNumber,
    ErrBadChannelDataLength,
    ErrUnexpectedEof,
    ErrTryAgain,
    ErrClosed,
    ErrAlreadyClosed,
    ErrTransactionClosed,
    ErrWaitForResultOnNonResultTransaction,
    ErrShortBuffer,
    ErrUnexpectedResponse,
    ErrFailedWriteSocket,
    ErrLifetimeZero,
    ParseInt,
    ParseIp,
    Io,
    Util,
    Stun,
    Other,
  };
  using PlainTable = std::array<::tavrin::error::PlainVariant, static_cast<std::size_t>(Kind::ParseInt)>;
  static const PlainTable PLAIN;
  static constexpr std::array<::tavrin::error::WrappingVariant, 5> WRAPPING{{
      {"ParseInt", "parse int: "},
      {"ParseIp", "parse addr: "},
      {"Io", ""},
      {"Util", ""},
      {"Stun", ""},
  }};
  static runtime::ConnError empty(std::type_identity<runtime::ConnError>) { return runtime::ConnError::other({}); }
  static stun::Error empty(std::type_identity<stun::Error>) noexcept {
    return stun::Error(stun::Error::Kind::AttributeNotFound);
  }
};

using Error =
    ::tavrin::error::Catalogue<ErrorKinds, ParseIntError, AddrParseError, IoError, runtime::ConnError, stun::Error>;

// The variant's name: "ErrTryAgain", "Stun".
inline std::string_view kind_name(Error::Kind kind) noexcept { return Error::kind_name(kind); }

}  // namespace tavrin::turn::error

#pragma once

// The one error type of the ICE agent. It wraps the failures of the layers below (integer and
// address parsing, I/O, the packet connection, the STUN codec, the URL parser, the mDNS
// connection, the TURN client) so a caller sees one type. display() is the message, debug() the
// variant's name (with the cause's debug form in parentheses); both are log vocabulary.

#include "runtime/io_error.h"
#include "stun/error.h"
#include "turn/error.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::ice::error {

using turn::error::AddrParseError;
using turn::error::ParseIntError;

// One operating-system I/O error: "io error: {}".
struct IoError {
  runtime::IoError inner;
  std::string display() const;
  std::string debug() const;  // IoError(Kind("text"))
  friend bool operator==(const IoError&, const IoError&) = default;
};

// A failure of the URL parser, in its own words.
struct UrlParseError {
  std::string text;
  const std::string& display() const noexcept { return text; }
  std::string debug() const;
  friend bool operator==(const UrlParseError&, const UrlParseError&) = default;
};

// A failure of the mDNS connection, in its own words.
struct MdnsError {
  std::string text;
  const std::string& display() const noexcept { return text; }
  std::string debug() const;
  friend bool operator==(const MdnsError&, const MdnsError&) = default;
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    ErrUnknownType,
    ErrSchemeType,
    ErrStunQuery,
    ErrInvalidQuery,
    ErrHost,
    ErrPort,
    ErrLocalUfragInsufficientBits,
    ErrLocalPwdInsufficientBits,
    ErrProtoType,
    ErrClosed,
    ErrNoCandidatePairs,
    ErrCanceledByCaller,
    ErrMultipleStart,
    ErrRemoteUfragEmpty,
    ErrRemotePwdEmpty,
    ErrNoOnCandidateHandler,
    ErrMultipleGatherAttempted,
    ErrUsernameEmpty,
    ErrPasswordEmpty,
    ErrAddressParseFailed,
    ErrLiteUsingNonHostCandidates,
    ErrUselessUrlsProvided,
    ErrUnsupportedNat1to1IpCandidateType,
    ErrInvalidNat1to1IpMapping,
    ErrExternalMappedIpNotFound,
    ErrMulticastDnsWithNat1to1IpMapping,
    ErrIneffectiveNat1to1IpMappingHost,
    ErrIneffectiveNat1to1IpMappingSrflx,
    ErrInvalidMulticastDnshostName,
    ErrRestartWhenGathering,
    ErrRunCanceled,
    ErrTcpMuxNotInitialized,
    ErrTcpRemoteAddrAlreadyExists,
    ErrSendPacket,
    ErrAttributeTooShortIceCandidate,
    ErrParseComponent,
    ErrParsePriority,
    ErrParsePort,
    ErrParseRelatedAddr,
    ErrParseType,
    ErrUnknownCandidateType,
    ErrGetXorMappedAddrResponse,
    ErrConnectionAddrAlreadyExist,
    ErrReadingStreamingPacket,
    ErrWriting,
    ErrClosingConnection,
    ErrDetermineNetworkType,
    ErrMissingProtocolScheme,
    ErrTooManyColonsAddr,
    ErrRead,
    ErrUnknownRole,
    ErrMismatchUsername,
    ErrIceWriteStunMessage,
    ErrInvalidUrl,
    ErrUrlParse,
    ErrCandidateIpNotFound,
    ParseInt,
    ParseIp,
    Io,
    Util,
    Stun,
    ParseUrl,
    Mdns,
    Turn,
    Other,
  };

  // A plain variant; a wrapping kind given this way carries an empty cause.
  Error(Kind kind) noexcept;                                                  // NOLINT(google-explicit-constructor)
  Error(ParseIntError e) : kind_(Kind::ParseInt), cause_(e) {}                // NOLINT(google-explicit-constructor)
  Error(AddrParseError e) : kind_(Kind::ParseIp), cause_(e) {}                // NOLINT(google-explicit-constructor)
  Error(IoError e) : kind_(Kind::Io), cause_(std::move(e)) {}                 // NOLINT(google-explicit-constructor)
  Error(runtime::ConnError e) : kind_(Kind::Util), cause_(std::move(e)) {}    // NOLINT(google-explicit-constructor)
  Error(stun::Error e) : kind_(Kind::Stun), cause_(e) {}                      // NOLINT(google-explicit-constructor)
  Error(UrlParseError e) : kind_(Kind::ParseUrl), cause_(std::move(e)) {}     // NOLINT(google-explicit-constructor)
  Error(MdnsError e) : kind_(Kind::Mdns), cause_(std::move(e)) {}             // NOLINT(google-explicit-constructor)
  Error(turn::error::Error e) : kind_(Kind::Turn), cause_(std::move(e)) {}    // NOLINT(google-explicit-constructor)
  static Error other(std::string text) { return Error(Kind::Other, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  std::string display() const;
  std::string debug() const;
  // The carried cause of every wrapping variant but Other.
  bool has_source() const noexcept;
  template <typename C>
  const C* source_as() const noexcept {
    return std::get_if<C>(&cause_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), cause_(std::move(text)) {}

  Kind kind_;
  std::variant<std::monostate, ParseIntError, AddrParseError, IoError, runtime::ConnError, stun::Error, UrlParseError,
               MdnsError, turn::error::Error, std::string>
      cause_;
};

// The variant's name: "ErrClosed", "ParseUrl".
std::string_view kind_name(Error::Kind kind) noexcept;

}  // namespace tavrin::ice::error

template <>
struct fmt::formatter<tavrin::ice::error::Error> : fmt::formatter<std::string_view> {
  auto format(const tavrin::ice::error::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};

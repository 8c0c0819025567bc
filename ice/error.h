#pragma once

// The one error type of the ICE agent. It wraps the failures of the layers below (integer and
// address parsing, I/O, the packet connection, the STUN codec, the URL parser, the mDNS
// connection, the TURN client) so a caller sees one type (the shared shape in error/catalogue.h).

#include "error/catalogue.h"
#include "runtime/io_error.h"
#include "stun/error.h"
#include "turn/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavrin::ice::error {

using turn::error::AddrParseError;
using turn::error::IoError;
using turn::error::ParseIntError;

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

struct ErrorKinds {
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
    ErrAttributeTooShortIceCandidate,
    ErrParseRelatedAddr,
    ErrParseType,
    ErrUnknownCandidateType,
    ErrWriting,
    ErrDetermineNetworkType,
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
  using PlainTable = std::array<::tavrin::error::PlainVariant, static_cast<std::size_t>(Kind::ParseInt)>;
  static const PlainTable PLAIN;
  static constexpr std::array<::tavrin::error::WrappingVariant, 8> WRAPPING{{
      {"ParseInt", "parse int: "},
      {"ParseIp", "parse addr: "},
      {"Io", ""},
      {"Util", ""},
      {"Stun", ""},
      {"ParseUrl", ""},
      {"Mdns", ""},
      {"Turn", ""},
  }};
  static runtime::ConnError empty(std::type_identity<runtime::ConnError>) { return runtime::ConnError::other({}); }
  static stun::Error empty(std::type_identity<stun::Error>) noexcept {
    return stun::Error(stun::Error::Kind::AttributeNotFound);
  }
  static turn::error::Error empty(std::type_identity<turn::error::Error>) { return turn::error::Error::other({}); }
};

using Error = ::tavrin::error::Catalogue<ErrorKinds, ParseIntError, AddrParseError, IoError, runtime::ConnError,
                                         stun::Error, UrlParseError, MdnsError, turn::error::Error>;

// The variant's name: "ErrClosed", "ParseUrl".
inline std::string_view kind_name(Error::Kind kind) noexcept { return Error::kind_name(kind); }

}  // namespace tavrin::ice::error

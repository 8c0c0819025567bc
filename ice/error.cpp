#include "ice/error.h"

#include <array>
#include <utility>

namespace tavrin::ice::error {

namespace {
constexpr std::size_t PLAIN_COUNT = static_cast<std::size_t>(Error::Kind::ParseInt);

// Name and message of every plain variant, in declaration order.
constexpr std::array<std::pair<std::string_view, std::string_view>, PLAIN_COUNT> PLAIN{{
    {"ErrUnknownType", "Unknown type"},
    {"ErrSchemeType", "unknown scheme type"},
    {"ErrStunQuery", "queries not supported in stun address"},
    {"ErrInvalidQuery", "invalid query"},
    {"ErrHost", "invalid hostname"},
    {"ErrPort", "invalid port number"},
    {"ErrLocalUfragInsufficientBits", "local username fragment is less than 24 bits long"},
    {"ErrLocalPwdInsufficientBits", "local password is less than 128 bits long"},
    {"ErrProtoType", "invalid transport protocol type"},
    {"ErrClosed", "the agent is closed"},
    {"ErrNoCandidatePairs", "no candidate pairs available"},
    {"ErrCanceledByCaller", "connecting canceled by caller"},
    {"ErrMultipleStart", "attempted to start agent twice"},
    {"ErrRemoteUfragEmpty", "remote ufrag is empty"},
    {"ErrRemotePwdEmpty", "remote pwd is empty"},
    {"ErrNoOnCandidateHandler", "no on_candidate provided"},
    {"ErrMultipleGatherAttempted", "attempting to gather candidates during gathering state"},
    {"ErrUsernameEmpty", "username is empty"},
    {"ErrPasswordEmpty", "password is empty"},
    {"ErrAddressParseFailed", "failed to parse address"},
    {"ErrLiteUsingNonHostCandidates", "lite agents must only use host candidates"},
    {"ErrUselessUrlsProvided", "agent does not need URL with selected candidate types"},
    {"ErrUnsupportedNat1to1IpCandidateType", "unsupported 1:1 NAT IP candidate type"},
    {"ErrInvalidNat1to1IpMapping", "invalid 1:1 NAT IP mapping"},
    {"ErrExternalMappedIpNotFound", "external mapped IP not found"},
    {"ErrMulticastDnsWithNat1to1IpMapping", "mDNS gathering cannot be used with 1:1 NAT IP mapping for host candidate"},
    {"ErrIneffectiveNat1to1IpMappingHost", "1:1 NAT IP mapping for host candidate ineffective"},
    {"ErrIneffectiveNat1to1IpMappingSrflx", "1:1 NAT IP mapping for srflx candidate ineffective"},
    {"ErrInvalidMulticastDnshostName", "invalid mDNS HostName, must end with .local and can only contain a single '.'"},
    {"ErrRestartWhenGathering", "ICE Agent can not be restarted when gathering"},
    {"ErrRunCanceled", "run was canceled by done"},
    {"ErrTcpMuxNotInitialized", "TCPMux is not initialized"},
    {"ErrTcpRemoteAddrAlreadyExists", "conn with same remote addr already exists"},
    {"ErrSendPacket", "failed to send packet"},
    {"ErrAttributeTooShortIceCandidate", "attribute not long enough to be ICE candidate"},
    {"ErrParseComponent", "could not parse component"},
    {"ErrParsePriority", "could not parse priority"},
    {"ErrParsePort", "could not parse port"},
    {"ErrParseRelatedAddr", "could not parse related addresses"},
    {"ErrParseType", "could not parse type"},
    {"ErrUnknownCandidateType", "unknown candidate type"},
    {"ErrGetXorMappedAddrResponse", "failed to get XOR-MAPPED-ADDRESS response"},
    {"ErrConnectionAddrAlreadyExist", "connection with same remote address already exists"},
    {"ErrReadingStreamingPacket", "error reading streaming packet"},
    {"ErrWriting", "error writing to"},
    {"ErrClosingConnection", "error closing connection"},
    {"ErrDetermineNetworkType", "unable to determine networkType"},
    {"ErrMissingProtocolScheme", "missing protocol scheme"},
    {"ErrTooManyColonsAddr", "too many colons in address"},
    {"ErrRead", "unexpected error trying to read"},
    {"ErrUnknownRole", "unknown role"},
    {"ErrMismatchUsername", "username mismatch"},
    {"ErrIceWriteStunMessage", "the ICE conn can't write STUN messages"},
    {"ErrInvalidUrl", "invalid url"},
    {"ErrUrlParse", "relative URL without a base"},
    {"ErrCandidateIpNotFound", "Candidate IP could not be found"},
}};
}  // namespace

std::string IoError::display() const { return fmt::format("io error: {}", inner.display()); }
std::string IoError::debug() const { return fmt::format("IoError({})", inner.debug()); }
std::string UrlParseError::debug() const { return fmt::format("UrlParseError({:?})", text); }
std::string MdnsError::debug() const { return fmt::format("MdnsError({:?})", text); }

Error::Error(Kind kind) noexcept : kind_(kind) {
  switch (kind) {
    case Kind::ParseInt: cause_ = ParseIntError{ParseIntError::Kind::Empty}; break;
    case Kind::ParseIp: cause_ = AddrParseError{}; break;
    case Kind::Io: cause_ = IoError{}; break;
    case Kind::Util: cause_ = runtime::ConnError::other({}); break;
    case Kind::Stun: cause_ = stun::Error(stun::Error::Kind::AttributeNotFound); break;
    case Kind::ParseUrl: cause_ = UrlParseError{}; break;
    case Kind::Mdns: cause_ = MdnsError{}; break;
    case Kind::Turn: cause_ = turn::error::Error::other({}); break;
    case Kind::Other: cause_ = std::string(); break;
    default: break;
  }
}

std::string_view kind_name(Error::Kind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  if (i < PLAIN_COUNT) return PLAIN[i].first;
  switch (kind) {
    case Error::Kind::ParseInt: return "ParseInt";
    case Error::Kind::ParseIp: return "ParseIp";
    case Error::Kind::Io: return "Io";
    case Error::Kind::Util: return "Util";
    case Error::Kind::Stun: return "Stun";
    case Error::Kind::ParseUrl: return "ParseUrl";
    case Error::Kind::Mdns: return "Mdns";
    case Error::Kind::Turn: return "Turn";
    default: return "Other";
  }
}

std::string Error::display() const {
  const auto i = static_cast<std::size_t>(kind_);
  if (i < PLAIN_COUNT) return std::string(PLAIN[i].second);
  switch (kind_) {
    case Kind::ParseInt: return fmt::format("parse int: {}", std::get<ParseIntError>(cause_).display());
    case Kind::ParseIp: return fmt::format("parse addr: {}", std::get<AddrParseError>(cause_).display());
    case Kind::Io: return std::get<IoError>(cause_).display();
    case Kind::Util: return std::get<runtime::ConnError>(cause_).display();
    case Kind::Stun: return std::string(std::get<stun::Error>(cause_).display());
    case Kind::ParseUrl: return std::get<UrlParseError>(cause_).display();
    case Kind::Mdns: return std::get<MdnsError>(cause_).display();
    case Kind::Turn: return std::get<turn::error::Error>(cause_).display();
    default: return std::get<std::string>(cause_);
  }
}

std::string Error::debug() const {
  const auto i = static_cast<std::size_t>(kind_);
  if (i < PLAIN_COUNT) return std::string(PLAIN[i].first);
  switch (kind_) {
    case Kind::ParseInt: return fmt::format("ParseInt({})", std::get<ParseIntError>(cause_).debug());
    case Kind::ParseIp: return fmt::format("ParseIp({})", std::get<AddrParseError>(cause_).debug());
    case Kind::Io: return fmt::format("Io({})", std::get<IoError>(cause_).debug());
    case Kind::Util: return fmt::format("Util({})", std::get<runtime::ConnError>(cause_).debug());
    case Kind::Stun: return fmt::format("Stun({})", std::get<stun::Error>(cause_).debug());
    case Kind::ParseUrl: return fmt::format("ParseUrl({})", std::get<UrlParseError>(cause_).debug());
    case Kind::Mdns: return fmt::format("Mdns({})", std::get<MdnsError>(cause_).debug());
    case Kind::Turn: return fmt::format("Turn({})", std::get<turn::error::Error>(cause_).debug());
    default: return fmt::format("Other({:?})", std::get<std::string>(cause_));
  }
}

bool Error::has_source() const noexcept {
  return static_cast<std::size_t>(kind_) >= PLAIN_COUNT && kind_ != Kind::Other;
}

}  // namespace tavrin::ice::error

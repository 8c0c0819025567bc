/*
 * Holds the names and messages of the plain ICE errors, and the debug text of the two causes
 * defined by this module. The table is tied to Kind by position alone: its length is the value of
 * Kind::ParseInt, so it has 40 rows, one for each enumerator before that one. A new plain error
 * therefore needs its enumerator and its row at the same place in both lists. Two rows in the
 * wrong order would still compile, and each kind would then report the other's name and message.
 */
#include "ice/error.h"

#include <fmt/format.h>

namespace tavrin::ice::error {

// Name and message of every plain variant, in declaration order.
const ErrorKinds::PlainTable ErrorKinds::PLAIN{{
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
    {"ErrAttributeTooShortIceCandidate", "attribute not long enough to be ICE candidate"},
    {"ErrParseRelatedAddr", "could not parse related addresses"},
    {"ErrParseType", "could not parse type"},
    {"ErrUnknownCandidateType", "unknown candidate type"},
    {"ErrWriting", "error writing to"},
    {"ErrDetermineNetworkType", "unable to determine networkType"},
    {"ErrMismatchUsername", "username mismatch"},
    {"ErrIceWriteStunMessage", "the ICE conn can't write STUN messages"},
    {"ErrInvalidUrl", "invalid url"},
    {"ErrUrlParse", "relative URL without a base"},
    {"ErrCandidateIpNotFound", "Candidate IP could not be found"},
}};

// The {:?} format puts the text in quotes and escapes special characters, so "bad port" comes out
// as UrlParseError("bad port") and a quote inside the text gets a backslash. display() returns the
// same text untouched.
std::string UrlParseError::debug() const { return fmt::format("UrlParseError({:?})", text); }
// Same shape as above: the text no reply becomes MdnsError("no reply"), so an empty text still
// shows up as a pair of quotes.
std::string MdnsError::debug() const { return fmt::format("MdnsError({:?})", text); }

}  // namespace tavrin::ice::error

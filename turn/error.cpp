#include "turn/error.h"

#include <array>
#include <utility>

namespace tavrin::turn::error {

namespace {
constexpr std::size_t UNIT_COUNT = static_cast<std::size_t>(Error::Kind::ParseInt);

// Name and display text of every unit variant, in declaration order.
constexpr std::array<std::pair<std::string_view, std::string_view>, UNIT_COUNT> UNITS{{
    {"ErrRelayAddressInvalid", "relay address is not a valid IP address"},
    {"ErrNoAvailableConns", "no packet or stream connections configured"},
    {"ErrConnUnset", "packet connection configuration has no connection"},
    {"ErrListenerUnset", "listener configuration has no listener"},
    {"ErrListeningAddressInvalid", "relay address generator has an invalid listening address"},
    {"ErrRelayAddressGeneratorUnset", "relay configuration has no relay address generator"},
    {"ErrMaxRetriesExceeded", "maximum number of retries exceeded"},
    {"ErrMaxPortNotZero", "maximum port must not be 0"},
    {"ErrMinPortNotZero", "minimum port must not be 0"},
    {"ErrMaxPortLessThanMinPort", "maximum port is below minimum port"},
    {"ErrNilConn", "relay address generator returned no connection"},
    {"ErrTodo", "not implemented yet"},
    {"ErrAlreadyListening", "server is already listening"},
    {"ErrFailedToClose", "server could not be closed"},
    {"ErrFailedToRetransmitTransaction", "transaction could not be retransmitted"},
    {"ErrAllRetransmissionsFailed", "all retransmissions failed"},
    {"ErrChannelBindNotFound", "no binding found for channel"},
    {"ErrStunserverAddressNotSet", "the client has no STUN server address"},
    {"ErrOneAllocateOnly", "only one Allocate() caller is allowed"},
    {"ErrAlreadyAllocated", "allocation already made"},
    {"ErrNonStunmessage", "non-STUN message from STUN server"},
    {"ErrFailedToDecodeStun", "STUN message could not be decoded"},
    {"ErrUnexpectedStunrequestMessage", "unexpected STUN request message"},
    {"ErrInvalidChannelNumber", "channel number outside 0x4000-0x4FFF"},
    {"ErrBadChannelDataLength", "channelData length != len(Data)"},
    {"ErrUnexpectedEof", "unexpected EOF"},
    {"ErrInvalidRequestedFamilyValue", "REQUESTED-ADDRESS-FAMILY holds an unknown family"},
    {"ErrPeerAddressFamilyMismatch", "peer address family differs from the relayed address family"},
    {"ErrFakeErr", "injected error"},
    {"ErrTryAgain", "try again"},
    {"ErrClosed", "connection is closed"},
    {"ErrUdpaddrCast", "address is not a UDP address"},
    {"ErrAlreadyClosed", "already closed"},
    {"ErrDoubleLock", "lock is already held"},
    {"ErrTransactionClosed", "transaction closed"},
    {"ErrWaitForResultOnNonResultTransaction", "wait_for_result called on non-result transaction"},
    {"ErrFailedToBuildRefreshRequest", "Refresh request could not be built"},
    {"ErrFailedToRefreshAllocation", "allocation could not be refreshed"},
    {"ErrFailedToGetLifetime", "Refresh response carries no usable LIFETIME"},
    {"ErrShortBuffer", "too short buffer"},
    {"ErrUnexpectedResponse", "unexpected response type"},
    {"ErrAllocatePacketConnMustBeSet", "a packet connection allocator is required"},
    {"ErrAllocateConnMustBeSet", "a connection allocator is required"},
    {"ErrLeveledLoggerMustBeSet", "a logger is required"},
    {"ErrSameChannelDifferentPeer", "channel number already bound to another peer"},
    {"ErrNilFiveTuple", "allocation needs a 5-tuple"},
    {"ErrNilFiveTupleSrcAddr", "allocation needs the 5-tuple's source address"},
    {"ErrNilFiveTupleDstAddr", "allocation needs the 5-tuple's destination address"},
    {"ErrNilTurnSocket", "allocation needs a TURN socket"},
    {"ErrLifetimeZero", "allocation needs a lifetime above 0"},
    {"ErrDupeFiveTuple", "allocation exists for this 5-tuple"},
    {"ErrFailedToCastUdpaddr", "address could not be read as a UDP address"},
    {"ErrFailedToGenerateNonce", "nonce could not be generated"},
    {"ErrFailedToSendError", "error response could not be sent"},
    {"ErrDuplicatedNonce", "nonce generated twice, request dropped"},
    {"ErrNoSuchUser", "unknown user"},
    {"ErrUnexpectedClass", "unexpected message class"},
    {"ErrUnexpectedMethod", "unexpected message method"},
    {"ErrFailedToHandle", "message could not be handled"},
    {"ErrUnhandledStunpacket", "STUN message not handled"},
    {"ErrUnableToHandleChannelData", "ChannelData could not be handled"},
    {"ErrFailedToCreateStunpacket", "packet is not a STUN message"},
    {"ErrFailedToCreateChannelData", "packet is not ChannelData"},
    {"ErrRelayAlreadyAllocatedForFiveTuple", "relay already allocated for this 5-tuple"},
    {"ErrRequestedTransportMustBeUdp", "REQUESTED-TRANSPORT must be UDP"},
    {"ErrNoDontFragmentSupport", "DONT-FRAGMENT is not supported"},
    {"ErrRequestWithReservationTokenAndEvenPort", "request carries both RESERVATION-TOKEN and EVEN-PORT"},
    {"ErrRequestWithReservationTokenAndReqAddressFamily", "request carries both RESERVATION-TOKEN and REQUESTED-ADDRESS-FAMILY"},
    {"ErrNoAllocationFound", "no allocation found"},
    {"ErrNoPermission", "Send indication dropped: no permission for the peer"},
    {"ErrShortWrite", "fewer bytes written than the packet holds"},
    {"ErrNoSuchChannelBind", "no such channel binding"},
    {"ErrFailedWriteSocket", "socket write failed"},
}};
}  // namespace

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
  static constexpr std::string_view names[] = {"Empty", "InvalidDigit", "PosOverflow", "NegOverflow", "Zero"};
  return fmt::format("ParseIntError {{ kind: {} }}", names[static_cast<std::size_t>(kind)]);
}

std::string_view AddrParseError::display() const noexcept {
  return socket ? "invalid socket address syntax" : "invalid IP address syntax";
}

std::string AddrParseError::debug() const { return socket ? "AddrParseError(Socket)" : "AddrParseError(Ip)"; }

std::string IoError::display() const { return fmt::format("io error: {}", inner.display()); }

std::string IoError::debug() const { return fmt::format("IoError({})", inner.debug()); }

Error::Error(Kind kind) noexcept : kind_(kind) {
  switch (kind) {
    case Kind::ParseInt: payload_ = ParseIntError{ParseIntError::Kind::Empty}; break;
    case Kind::ParseIp: payload_ = AddrParseError{}; break;
    case Kind::Io: payload_ = IoError{}; break;
    case Kind::Util: payload_ = runtime::ConnError::other({}); break;
    case Kind::Stun: payload_ = stun::Error(stun::Error::Kind::AttributeNotFound); break;
    case Kind::Other: payload_ = std::string(); break;
    default: break;
  }
}

std::string_view kind_name(Error::Kind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  if (i < UNIT_COUNT) return UNITS[i].first;
  switch (kind) {
    case Error::Kind::ParseInt: return "ParseInt";
    case Error::Kind::ParseIp: return "ParseIp";
    case Error::Kind::Io: return "Io";
    case Error::Kind::Util: return "Util";
    case Error::Kind::Stun: return "Stun";
    default: return "Other";
  }
}

std::string Error::display() const {
  const auto i = static_cast<std::size_t>(kind_);
  if (i < UNIT_COUNT) return std::string(UNITS[i].second);
  switch (kind_) {
    case Kind::ParseInt: return fmt::format("parse int: {}", std::get<ParseIntError>(payload_).display());
    case Kind::ParseIp: return fmt::format("parse addr: {}", std::get<AddrParseError>(payload_).display());
    case Kind::Io: return std::get<IoError>(payload_).display();
    case Kind::Util: return std::get<runtime::ConnError>(payload_).display();
    case Kind::Stun: return std::string(std::get<stun::Error>(payload_).display());
    default: return std::get<std::string>(payload_);
  }
}

std::string Error::debug() const {
  const auto i = static_cast<std::size_t>(kind_);
  if (i < UNIT_COUNT) return std::string(UNITS[i].first);
  switch (kind_) {
    case Kind::ParseInt: return fmt::format("ParseInt({})", std::get<ParseIntError>(payload_).debug());
    case Kind::ParseIp: return fmt::format("ParseIp({})", std::get<AddrParseError>(payload_).debug());
    case Kind::Io: return fmt::format("Io({})", std::get<IoError>(payload_).debug());
    case Kind::Util: return fmt::format("Util({})", std::get<runtime::ConnError>(payload_).debug());
    case Kind::Stun: return fmt::format("Stun({})", std::get<stun::Error>(payload_).debug());
    default: return fmt::format("Other({:?})", std::get<std::string>(payload_));
  }
}

bool Error::has_source() const noexcept {
  return kind_ == Kind::ParseInt || kind_ == Kind::ParseIp || kind_ == Kind::Io || kind_ == Kind::Util ||
         kind_ == Kind::Stun;
}

}  // namespace tavrin::turn::error

/*
 * Builds and parses STUN messages. A Message keeps its wire bytes in raw_ beside the parsed type,
 * length, transaction id and attribute list, and each mutator updates both sides together. build()
 * starts from an empty header and lets setters append in turn; decode() checks the header, copies
 * the bytes and indexes the attributes by offset. Lookups go through that index, so values are not
 * parsed until a getter asks for them.
 */
#include "stun/message.h"

#include <fmt/format.h>

#include "openssl/openssl_error.h"

#include <algorithm>
#include <cstdlib>

namespace tavrin::stun {

namespace {
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}
// Rounds up to a multiple of four: 5 becomes 8, while 0 and 8 stay as they are.
constexpr std::uint32_t padded(std::uint32_t n) { return (n + 3) & ~std::uint32_t{3}; }
// The largest value that the 16-bit length fields can hold.
constexpr std::uint32_t MAX_LENGTH = 0xFFFF;
}  // namespace

// A cheap test of size and cookie only; decode() can still reject a message that passes. The size
// is tested first so that the cookie read stays within bounds.
bool is_message(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= HEADER_SIZE && be32(bytes.data() + 4) == MAGIC_COOKIE;
}

std::string to_string(Method m) {
  switch (m) {
    case Method::Binding: return "Binding";
    case Method::Allocate: return "Allocate";
    case Method::Refresh: return "Refresh";
    case Method::Send: return "Send";
    case Method::Data: return "Data";
    case Method::CreatePermission: return "CreatePermission";
    case Method::ChannelBind: return "ChannelBind";
  }
  return fmt::format("0x{:x}", static_cast<std::uint16_t>(m));
}

std::string_view to_string(MessageClass c) noexcept {
  switch (c) {
    case MessageClass::Request: return "request";
    case MessageClass::Indication: return "indication";
    case MessageClass::SuccessResponse: return "success response";
    case MessageClass::ErrorResponse: return "error response";
  }
  return "unknown class";
}

// Interleaves the class bits with the method bits. Method 3 with class value 3 gives 0x0003 |
// 0x0010 | 0x0100 = 0x0113.
std::uint16_t MessageType::value() const noexcept {
  const auto m = static_cast<std::uint16_t>(method);
  const auto c = static_cast<std::uint16_t>(cls);
  // M0-M3 | C0 | M4-M6 | C1 | M7-M11
  return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                                    ((c & 2) << 7));
}

// The inverse of value(): 0x0113 gives method 3 and class 3. The top two bits are dropped, so
// decode() rejects them before calling this.
MessageType MessageType::from_value(std::uint16_t v) noexcept {
  const auto m = static_cast<std::uint16_t>((v & 0x000F) | ((v & 0x00E0) >> 1) | ((v & 0x3E00) >> 2));
  const auto c = static_cast<std::uint8_t>(((v >> 4) & 1) | ((v >> 7) & 2));
  return {static_cast<Method>(m), static_cast<MessageClass>(c)};
}

std::string MessageType::to_string() const { return fmt::format("{} {}", stun::to_string(method), stun::to_string(cls)); }

std::expected<void, Error> MessageType::add_to(Message& m) const {
  m.set_type(*this);
  return {};
}

std::string AttrType::to_string() const {
  switch (value) {
    case 0x0001: return "MAPPED-ADDRESS";
    case 0x0006: return "USERNAME";
    case 0x0008: return "MESSAGE-INTEGRITY";
    case 0x0009: return "ERROR-CODE";
    case 0x000A: return "UNKNOWN-ATTRIBUTES";
    case 0x000C: return "CHANNEL-NUMBER";
    case 0x000D: return "LIFETIME";
    case 0x0012: return "XOR-PEER-ADDRESS";
    case 0x0013: return "DATA";
    case 0x0014: return "REALM";
    case 0x0015: return "NONCE";
    case 0x0016: return "XOR-RELAYED-ADDRESS";
    case 0x0019: return "REQUESTED-TRANSPORT";
    case 0x0020: return "XOR-MAPPED-ADDRESS";
    case 0x0024: return "PRIORITY";
    case 0x0025: return "USE-CANDIDATE";
    case 0x8022: return "SOFTWARE";
    case 0x8023: return "ALTERNATE-SERVER";
    case 0x8028: return "FINGERPRINT";
    case 0x8029: return "ICE-CONTROLLED";
    case 0x802A: return "ICE-CONTROLLING";
    default: return fmt::format("0x{:x}", value);
  }
}

// The length and transaction id bytes start as zero; the id stays so until a setter fills it in.
Message::Message() : raw_(HEADER_SIZE, 0) {
  put16(raw_.data(), type_.value());
  put32(raw_.data() + 4, MAGIC_COOKIE);
}

// Setters run in the order given, and the order matters: integrity and fingerprint cover the bytes
// present when they run, header included, so the type, transaction id and other attributes belong
// before them. The first failure discards the partial message.
std::expected<Message, Error> Message::build(std::span<const Setter* const> setters) {
  Message m;
  for (const Setter* s : setters) {
    if (auto r = s->add_to(m); !r) return std::unexpected(r.error());
  }
  return m;
}

std::expected<Message, Error> Message::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < HEADER_SIZE) return std::unexpected(Error::Kind::UnexpectedHeaderEof);
  const std::uint16_t type = be16(bytes.data());
  if ((type & 0xC000) != 0) return std::unexpected(Error::Kind::NotStun);
  if (be32(bytes.data() + 4) != MAGIC_COOKIE) return std::unexpected(Error::Kind::BadMagicCookie);
  const std::uint32_t length = be16(bytes.data() + 2);
  // More bytes than the length announces are accepted, and the surplus is not copied.
  if (HEADER_SIZE + length > bytes.size()) return std::unexpected(Error::Kind::UnexpectedEof);

  Message m;
  m.raw_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(HEADER_SIZE + length));
  m.type_ = MessageType::from_value(type);
  m.length_ = length;
  std::copy_n(bytes.begin() + 8, TRANSACTION_ID_SIZE, m.transaction_id_.begin());

  const std::uint32_t end = static_cast<std::uint32_t>(HEADER_SIZE) + length;
  std::uint32_t at = static_cast<std::uint32_t>(HEADER_SIZE);
  // Each round advances by at least 4 bytes, so the loop ends even on zero-length attributes. A
  // 5-byte value at offset 24 puts the next attribute at 32, or ends the loop at 29 if the message
  // stops there.
  while (at < end) {
    if (end - at < 4) return std::unexpected(Error::Kind::UnexpectedEof);
    const std::uint8_t* p = m.raw_.data() + at;
    const RawAttribute a{AttrType{be16(p)}, be16(p + 2), at + 4};
    // Comparing with the remaining space cannot wrap, since the check above guarantees that
    // a.offset is not past end.
    if (a.length > end - a.offset) return std::unexpected(Error::Kind::UnexpectedEof);
    m.attributes_.push_back(a);
    // The last attribute's padding may be missing; its content is never looked at.
    at = std::min(end, a.offset + padded(a.length));
  }
  return m;
}

// Changing the type after MESSAGE-INTEGRITY or FINGERPRINT was added invalidates them, because
// both cover the header.
void Message::set_type(MessageType t) {
  type_ = t;
  put16(raw_.data(), t.value());
}

void Message::set_transaction_id(const TransactionId& id) {
  transaction_id_ = id;
  std::copy(id.begin(), id.end(), raw_.begin() + 8);
}

void Message::write_length_field(std::uint32_t length) noexcept {
  put16(raw_.data() + 2, static_cast<std::uint16_t>(length));
}

// Both size checks come before any change, so a failed add leaves the message intact. `value` must
// not point into this message's own bytes, because the resize may move them. Duplicates are not
// rejected.
std::expected<void, Error> Message::add(AttrType type, std::span<const std::uint8_t> value) {
  if (value.size() > MAX_LENGTH) return std::unexpected(Error::Kind::AttributeSizeOverflow);
  const auto len = static_cast<std::uint32_t>(value.size());
  // The message length counts the padding, while the attribute's own length does not: a 5-byte
  // value adds 12 here but is recorded as 5.
  const std::uint32_t grown = length_ + 4 + padded(len);
  if (grown > MAX_LENGTH) return std::unexpected(Error::Kind::MessageTooLarge);
  const auto at = static_cast<std::uint32_t>(raw_.size());
  raw_.resize(raw_.size() + 4 + padded(len), 0);
  put16(raw_.data() + at, type.value);
  put16(raw_.data() + at + 2, static_cast<std::uint16_t>(len));
  std::copy(value.begin(), value.end(), raw_.begin() + at + 4);
  attributes_.push_back({type, static_cast<std::uint16_t>(len), at + 4});
  length_ = grown;
  write_length_field(length_);
  return {};
}

// Returns the first match in message order; later duplicates remain in the list but are not
// reached.
std::optional<RawAttribute> Message::find(AttrType type) const noexcept {
  for (const auto& a : attributes_) {
    if (a.type == type) return a;
  }
  return std::nullopt;
}

// Absence is nullopt, not an empty span, so an attribute without a value, such as USE-CANDIDATE,
// can still be told from a missing one.
std::optional<std::span<const std::uint8_t>> Message::get(AttrType type) const noexcept {
  if (auto a = find(type)) return value(*a);
  return std::nullopt;
}

std::string Message::to_string() const {
  std::string id;
  for (auto b : transaction_id_) id += fmt::format("{:02x}", b);
  return fmt::format("{} l={} attrs={} id={}", type_.to_string(), length_, attributes_.size(), id);
}

TransactionId random_transaction_id() {
  TransactionId id{};
  openssl::random_bytes(id);
  return id;
}

TransactionIdSetter TransactionIdSetter::random() { return TransactionIdSetter(random_transaction_id()); }

// Cannot fail; it returns a result only to fit the Setter interface that build() calls.
std::expected<void, Error> TransactionIdSetter::add_to(Message& m) const {
  m.set_transaction_id(id_);
  return {};
}

}  // namespace tavrin::stun

// Out of line so that the header needs only fmt's core.
fmt::format_context::iterator fmt::formatter<tavrin::stun::MessageType>::format(const tavrin::stun::MessageType& t,
                                                                                format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(t.to_string(), ctx);
}

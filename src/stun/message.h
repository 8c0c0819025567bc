#pragma once

// STUN messages (RFC 5389): the 20-byte header, the attribute list and the wire bytes.
//
// A message is built from an ordered list of setters, each appending to what came before:
//   auto req = stun::Message::build(stun::TransactionIdSetter::random(), stun::BINDING_REQUEST,
//                                   stun::Username("a:b"), integrity, stun::Fingerprint{});
// and read back attribute by attribute with getters (Username u; u.get_from(msg)).
// decode() accepts any attribute it does not know (browsers send several), in either range.
// A message is a plain value: not shared, not thread-safe.

#include "stun/error.h"

#include <fmt/core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::stun {

inline constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
inline constexpr std::size_t HEADER_SIZE = 20;
inline constexpr std::size_t TRANSACTION_ID_SIZE = 12;

using TransactionId = std::array<std::uint8_t, TRANSACTION_ID_SIZE>;

// At least a header's length and the magic cookie at bytes 4-7: how STUN is told from other
// traffic on a shared socket (RFC 5389 §8). Nothing else is looked at.
bool is_message(std::span<const std::uint8_t> bytes) noexcept;

enum class Method : std::uint16_t {
  Binding = 0x001,
  Allocate = 0x003,
  Refresh = 0x004,
  Send = 0x006,
  Data = 0x007,
  CreatePermission = 0x008,
  ChannelBind = 0x009,
};
// "Binding", "Allocate", ..., or 0x{:x} for a method without a name.
std::string to_string(Method m);

enum class MessageClass : std::uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };
// "request", "indication", "success response", "error response".
std::string_view to_string(MessageClass c) noexcept;

class Message;

class Setter {
 public:
  virtual ~Setter() = default;
  virtual std::expected<void, Error> add_to(Message& m) const = 0;
};

class Getter {
 public:
  virtual ~Getter() = default;
  // Fills this value from `m`; on failure the value keeps what it held.
  virtual std::expected<void, Error> get_from(const Message& m) = 0;
};

class MessageType final : public Setter {
 public:
  MessageType() = default;
  MessageType(Method m, MessageClass c) : method(m), cls(c) {}

  // The 14-bit wire value: method and class bits interleaved (RFC 5389 §6).
  std::uint16_t value() const noexcept;
  static MessageType from_value(std::uint16_t v) noexcept;
  // "Binding request", "Allocate error response".
  std::string to_string() const;
  std::expected<void, Error> add_to(Message& m) const override;
  friend bool operator==(const MessageType& a, const MessageType& b) { return a.method == b.method && a.cls == b.cls; }

  Method method = Method::Binding;
  MessageClass cls = MessageClass::Request;
};

inline const MessageType BINDING_REQUEST{Method::Binding, MessageClass::Request};
inline const MessageType BINDING_SUCCESS{Method::Binding, MessageClass::SuccessResponse};
inline const MessageType BINDING_ERROR{Method::Binding, MessageClass::ErrorResponse};

struct AttrType {
  std::uint16_t value;
  // Types below 0x8000 must be understood by the receiver (RFC 5389 §15).
  constexpr bool comprehension_required() const noexcept { return value < 0x8000; }
  // "USERNAME", "XOR-MAPPED-ADDRESS", ..., or 0x{:x}.
  std::string to_string() const;
  friend constexpr bool operator==(AttrType, AttrType) = default;
};

inline constexpr AttrType ATTR_MAPPED_ADDRESS{0x0001};
inline constexpr AttrType ATTR_USERNAME{0x0006};
inline constexpr AttrType ATTR_MESSAGE_INTEGRITY{0x0008};
inline constexpr AttrType ATTR_ERROR_CODE{0x0009};
inline constexpr AttrType ATTR_UNKNOWN_ATTRIBUTES{0x000A};
inline constexpr AttrType ATTR_CHANNEL_NUMBER{0x000C};
inline constexpr AttrType ATTR_LIFETIME{0x000D};
inline constexpr AttrType ATTR_XOR_PEER_ADDRESS{0x0012};
inline constexpr AttrType ATTR_DATA{0x0013};
inline constexpr AttrType ATTR_REALM{0x0014};
inline constexpr AttrType ATTR_NONCE{0x0015};
inline constexpr AttrType ATTR_XOR_RELAYED_ADDRESS{0x0016};
inline constexpr AttrType ATTR_REQUESTED_TRANSPORT{0x0019};
inline constexpr AttrType ATTR_XOR_MAPPED_ADDRESS{0x0020};
inline constexpr AttrType ATTR_PRIORITY{0x0024};
inline constexpr AttrType ATTR_USE_CANDIDATE{0x0025};
inline constexpr AttrType ATTR_SOFTWARE{0x8022};
inline constexpr AttrType ATTR_ALTERNATE_SERVER{0x8023};
inline constexpr AttrType ATTR_FINGERPRINT{0x8028};
inline constexpr AttrType ATTR_ICE_CONTROLLED{0x8029};
inline constexpr AttrType ATTR_ICE_CONTROLLING{0x802A};

// One attribute as it sits in `Message::raw`.
struct RawAttribute {
  AttrType type;
  std::uint16_t length;  // of the value, padding not counted
  std::uint32_t offset;  // of the value in raw
};

class Message {
 public:
  // An empty Binding request header with a zero transaction id.
  Message();

  static std::expected<Message, Error> build(std::span<const Setter* const> setters);
  template <typename... S>
  static std::expected<Message, Error> build(const S&... setters) {
    const Setter* list[] = {&setters...};
    return build(std::span<const Setter* const>(list));
  }

  // Reads one message from the start of `bytes`; bytes after its length are ignored.
  static std::expected<Message, Error> decode(std::span<const std::uint8_t> bytes);

  MessageType type() const noexcept { return type_; }
  // The header's length field: the attribute bytes, padding included.
  std::uint32_t length() const noexcept { return length_; }
  const TransactionId& transaction_id() const noexcept { return transaction_id_; }
  const std::vector<RawAttribute>& attributes() const noexcept { return attributes_; }
  std::span<const std::uint8_t> raw() const noexcept { return raw_; }

  void set_type(MessageType t);
  void set_transaction_id(const TransactionId& id);

  // Appends one attribute and its zero padding, and updates the length field.
  std::expected<void, Error> add(AttrType type, std::span<const std::uint8_t> value);
  // The first attribute of that type.
  std::optional<RawAttribute> find(AttrType type) const noexcept;
  std::optional<std::span<const std::uint8_t>> get(AttrType type) const noexcept;
  bool contains(AttrType type) const noexcept { return find(type).has_value(); }
  std::span<const std::uint8_t> value(const RawAttribute& a) const noexcept {
    return std::span(raw_).subspan(a.offset, a.length);
  }

  // Writes `length` into the header's length field only (integrity and fingerprint need the
  // length as it will be once their attribute is appended).
  void write_length_field(std::uint32_t length) noexcept;

  // "Binding request l=8 attrs=1 id=b7e7a701bc34d686fa87dfae".
  std::string to_string() const;

 private:
  MessageType type_;
  std::uint32_t length_ = 0;
  TransactionId transaction_id_{};
  std::vector<RawAttribute> attributes_;
  std::vector<std::uint8_t> raw_;
};

// The first setter of most messages: a fresh random id, or the id of the message answered.
class TransactionIdSetter final : public Setter {
 public:
  static TransactionIdSetter random();
  static TransactionIdSetter copied_from(const Message& m) { return TransactionIdSetter(m.transaction_id()); }
  explicit TransactionIdSetter(const TransactionId& id) : id_(id) {}
  std::expected<void, Error> add_to(Message& m) const override;

 private:
  TransactionId id_;
};

TransactionId random_transaction_id();

}  // namespace tavrin::stun

template <>
struct fmt::formatter<tavrin::stun::MessageType> : fmt::formatter<std::string_view> {
  format_context::iterator format(const tavrin::stun::MessageType& t, format_context& ctx) const;
};

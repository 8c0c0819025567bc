#pragma once

// The shape of the network layers' error types (ICE, TURN): a kind enumeration whose first kinds
// are plain variants with a fixed text, then one kind per wrapped cause type, in the order the
// causes are listed, then Other, a free text. display() is the message, debug() the variant's name
// with the cause's debug form in parentheses; both are log vocabulary, and composite texts are
// built from debug() ("ErrAllRetransmissionsFailed <key>"), so both are behaviour.
//
// A layer describes itself in a Layer type:
//   enum class Kind : std::uint8_t { <plain kinds>, <one per cause>, Other };
//   static const std::array<PlainVariant, N> PLAIN;          the plain kinds, in order
//   static constexpr std::array<WrappingVariant, M> WRAPPING; the causes' kinds, in order
//   static C empty(std::type_identity<C>);                    the cause Error(kind) carries, where
//                                                             it is not C{}

#include <fmt/core.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavrin::error {

struct PlainVariant {
  std::string_view name;
  std::string_view text;
};

struct WrappingVariant {
  std::string_view name;
  std::string_view prefix;  // put before the cause's own message: "parse int: "
};

namespace detail {
// fmt's string formatting of `text` under the specs `spec` parsed; compiled once, so that this
// header needs only fmt's core.
fmt::format_context::iterator format_text(const fmt::formatter<std::string_view>& spec, std::string_view text,
                                          fmt::format_context& ctx);
}  // namespace detail

template <typename Layer, typename... Causes>
class Catalogue {
 public:
  using Kind = typename Layer::Kind;
  static constexpr std::size_t PLAIN_COUNT = std::tuple_size_v<decltype(Layer::PLAIN)>;
  static_assert(Layer::WRAPPING.size() == sizeof...(Causes));
  static_assert(static_cast<std::size_t>(Kind::Other) == PLAIN_COUNT + sizeof...(Causes));

  // A plain variant; a wrapping kind given this way carries an empty cause.
  Catalogue(Kind kind) noexcept : kind_(kind) {  // NOLINT(google-explicit-constructor)
    if (kind == Kind::Other) {
      cause_ = std::string();
    } else if (const std::size_t i = index(kind); i >= PLAIN_COUNT) {
      set_empty_cause<0, Causes...>(i - PLAIN_COUNT);
    }
  }
  template <typename C>
    requires(std::same_as<C, Causes> || ...)
  Catalogue(C cause) : kind_(kind_of<C>()), cause_(std::move(cause)) {}  // NOLINT(google-explicit-constructor)
  static Catalogue other(std::string text) { return Catalogue(Kind::Other, std::move(text)); }

  Kind kind() const noexcept { return kind_; }

  std::string display() const {
    const std::size_t i = index(kind_);
    if (i < PLAIN_COUNT) return std::string(Layer::PLAIN[i].text);
    if (kind_ == Kind::Other) return std::get<std::string>(cause_);
    return std::visit(
        [&](const auto& cause) -> std::string {
          if constexpr (is_cause<std::decay_t<decltype(cause)>>) {
            return fmt::format("{}{}", Layer::WRAPPING[i - PLAIN_COUNT].prefix, cause.display());
          } else {
            return {};
          }
        },
        cause_);
  }

  std::string debug() const {
    const std::size_t i = index(kind_);
    if (i < PLAIN_COUNT) return std::string(Layer::PLAIN[i].name);
    if (kind_ == Kind::Other) return fmt::format("Other({:?})", std::get<std::string>(cause_));
    return std::visit(
        [&](const auto& cause) -> std::string {
          if constexpr (is_cause<std::decay_t<decltype(cause)>>) {
            return fmt::format("{}({})", Layer::WRAPPING[i - PLAIN_COUNT].name, cause.debug());
          } else {
            return {};
          }
        },
        cause_);
  }

  // The carried cause of every wrapping variant; plain variants and Other have none.
  bool has_source() const noexcept { return index(kind_) >= PLAIN_COUNT && kind_ != Kind::Other; }
  template <typename C>
  const C* source_as() const noexcept {
    return std::get_if<C>(&cause_);
  }
  // The carried text of Other.
  const std::string* other_text() const noexcept { return std::get_if<std::string>(&cause_); }

  // The variant's name: "ErrClosed", "Stun", "Other".
  static std::string_view kind_name(Kind kind) noexcept {
    const std::size_t i = index(kind);
    if (i < PLAIN_COUNT) return Layer::PLAIN[i].name;
    if (i < PLAIN_COUNT + sizeof...(Causes)) return Layer::WRAPPING[i - PLAIN_COUNT].name;
    return "Other";
  }

  friend bool operator==(const Catalogue&, const Catalogue&) = default;

 private:
  template <typename C>
  static constexpr bool is_cause = (std::same_as<C, Causes> || ...);

  Catalogue(Kind kind, std::string text) : kind_(kind), cause_(std::move(text)) {}

  static constexpr std::size_t index(Kind kind) noexcept { return static_cast<std::size_t>(kind); }

  template <typename C>
  static constexpr Kind kind_of() noexcept {
    constexpr std::array<bool, sizeof...(Causes)> same{std::same_as<C, Causes>...};
    std::size_t i = 0;
    while (!same[i]) ++i;
    return static_cast<Kind>(PLAIN_COUNT + i);
  }

  template <std::size_t I, typename C, typename... Rest>
  void set_empty_cause(std::size_t wanted) noexcept {
    if (wanted == I) {
      if constexpr (requires { Layer::empty(std::type_identity<C>{}); }) {
        cause_ = Layer::empty(std::type_identity<C>{});
      } else {
        cause_ = C{};
      }
    } else if constexpr (sizeof...(Rest) > 0) {
      set_empty_cause<I + 1, Rest...>(wanted);
    }
  }
  template <std::size_t I>
  void set_empty_cause(std::size_t) noexcept {}

  Kind kind_;
  std::variant<std::monostate, Causes..., std::string> cause_;
};

}  // namespace tavrin::error

template <typename Layer, typename... Causes>
struct fmt::formatter<tavrin::error::Catalogue<Layer, Causes...>> : fmt::formatter<std::string_view> {
  auto format(const tavrin::error::Catalogue<Layer, Causes...>& e, format_context& ctx) const {
    return tavrin::error::detail::format_text(*this, e.display(), ctx);
  }
};

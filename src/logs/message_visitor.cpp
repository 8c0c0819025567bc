/*
 * Renders typed log fields as text. visit looks at which alternative the field's variant holds and
 * calls the matching record_ method; that method turns the value into a string and passes it to
 * append, which adds it to text_ in the order the fields come. render_fields runs one visitor over
 * a whole span and moves the finished text out.
 */
#include "logs/message_visitor.h"

#include "json/escape.h"
#include "json/shortest_float.h"

namespace tavrin::logs {

namespace {

// Takes the lowest digit first and inserts each at the front: 120 grows as "0", "20", "120". Zero
// needs its own return, since the loop would leave the string empty.
std::string u128_text(U128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

}  // namespace

void MessageVisitor::append(std::string_view name, std::string_view value) {
  // The name is compared after the value has become text, so a message held as a plain string
  // arrives here already quoted. Fields message (formatted hi) and n=3 give "hi n=3".
  if (name == "message") {
    text_ += value;
    return;
  }
  text_ += ' ';
  text_ += name;
  text_ += '=';
  text_ += value;
}

void MessageVisitor::record_formatted(std::string_view name, std::string_view text) { append(name, text); }
void MessageVisitor::record_str(std::string_view name, std::string_view text) {
  append(name, tavrin::json::quoted_escaped(text));
}
void MessageVisitor::record_i64(std::string_view name, std::int64_t v) { append(name, std::to_string(v)); }
void MessageVisitor::record_u64(std::string_view name, std::uint64_t v) { append(name, std::to_string(v)); }
void MessageVisitor::record_i128(std::string_view name, I128 v) {
  if (v < 0) {
    // Negating the lowest I128 directly would overflow, so one is added before the negation and
    // again after the cast. For -5: -4, then 4, then 5.
    append(name, "-" + u128_text(static_cast<U128>(-(v + 1)) + 1));
  } else {
    append(name, u128_text(static_cast<U128>(v)));
  }
}
void MessageVisitor::record_u128(std::string_view name, U128 v) { append(name, u128_text(v)); }
void MessageVisitor::record_f64(std::string_view name, double v) { append(name, tavrin::json::shortest(v)); }
void MessageVisitor::record_bool(std::string_view name, bool v) { append(name, v ? "true" : "false"); }
void MessageVisitor::record_bytes(std::string_view name, std::span<const std::uint8_t> v) {
  std::string s = "[";
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A space goes between pairs only, high half first: bytes 10 and 255 give "[0a ff]", an empty
    // span "[]".
    if (i > 0) s += ' ';
    s += hex[v[i] >> 4];
    s += hex[v[i] & 0xF];
  }
  s += ']';
  append(name, s);
}
void MessageVisitor::record_error(std::string_view name, std::string_view display_text) { append(name, display_text); }

void MessageVisitor::visit(const Field& field) {
  const auto name = field.name;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // Types are matched exactly, with no conversions, so a bool never lands in an integer
        // branch. A new alternative of the variant needs a branch of its own here.
        if constexpr (std::is_same_v<V, Formatted>) record_formatted(name, v.text);
        else if constexpr (std::is_same_v<V, std::string>) record_str(name, v);
        else if constexpr (std::is_same_v<V, std::int64_t>) record_i64(name, v);
        else if constexpr (std::is_same_v<V, std::uint64_t>) record_u64(name, v);
        else if constexpr (std::is_same_v<V, I128>) record_i128(name, v);
        else if constexpr (std::is_same_v<V, U128>) record_u128(name, v);
        else if constexpr (std::is_same_v<V, double>) record_f64(name, v);
        else if constexpr (std::is_same_v<V, bool>) record_bool(name, v);
        else if constexpr (std::is_same_v<V, ByteString>) record_bytes(name, v.bytes);
        else if constexpr (std::is_same_v<V, ErrorValue>) record_error(name, v.text);
      },
      field.value);
}

std::string render_fields(std::span<const Field> fields) {
  MessageVisitor visitor;
  for (const auto& f : fields) visitor.visit(f);
  return std::move(visitor).take();
}

}  // namespace tavrin::logs

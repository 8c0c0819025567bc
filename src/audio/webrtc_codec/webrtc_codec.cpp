/*
 * Converts a text to a compact pasteable code and back. encode_sdp deflates the whole text in one
 * zlib call and hands the bytes to the Base64 writer. decode_sdp runs the other way: it trims
 * white space, decodes the symbols strictly, inflates in chunks under a size cap, then checks the
 * result for UTF-8. The first failing step ends the call with a stream error whose prefix names
 * that step, and no state outlives a call.
 */
#include "audio/webrtc_codec/webrtc_codec.h"

#include "json/utf8.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::audio::webrtc_codec {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_base64url(std::span<const unsigned char> bytes) {
  std::string out;
  // Four thirds of the size, rounded up, is the exact length without padding: 1 byte gives 2
  // symbols, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += ALPHABET[(v >> shift) & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  // A lone byte fills one symbol and two bits of the next, whose low four bits stay zero as the
  // strict reader demands: 0xFF becomes "_w".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += ALPHABET[(v >> 18) & 0x3F];
    out += ALPHABET[(v >> 12) & 0x3F];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    for (int shift : {18, 12, 6}) out += ALPHABET[(v >> shift) & 0x3F];
  }
  return out;
}

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict: only the URL-safe alphabet, no padding, a possible length, and zero unused bits in
// the last symbol (so that every byte string has exactly one code).
std::expected<std::vector<unsigned char>, std::string> decode_base64url(std::string_view text) {
  // One symbol left over after the groups of four holds only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected(std::string("invalid input length"));
  std::vector<unsigned char> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = symbol_value(text[i]);
    if (v < 0)
      return std::unexpected(fmt::format("invalid symbol {}, offset {}", static_cast<unsigned char>(text[i]), i));
    // Old bits are not masked off: they shift out at the top of the unsigned value, and at most 12
    // bits are pending at a time.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
    }
  }
  // Two or four bits can be left here. "AB" leaves 0001 and is refused, while "AA" leaves 0000 and
  // gives a single zero byte.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const std::size_t last = text.size() - 1;
    return std::unexpected(
        fmt::format("invalid last symbol {}, offset {}", static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

// Unicode White_Space, as a pasted code may carry it around itself.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The code point starting at `at` and its length; nullopt when the bytes there are not one.
std::optional<std::pair<std::uint32_t, std::size_t>> code_point_at(std::string_view s, std::size_t at) {
  // Needs `at` to be below s.size(), which both loops in trim_white_space ensure.
  const auto c = static_cast<unsigned char>(s[at]);
  const std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || at + n > s.size() || !json::is_valid_utf8(s.substr(at, n))) return std::nullopt;
  std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3Fu);
  return std::pair{cp, n};
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    auto cp = code_point_at(s, 0);
    // A malformed byte also ends the trimming and is left for the decoder to report; its offsets
    // therefore count from the trimmed text, not from the pasted one.
    if (!cp || !is_white_space(cp->first)) break;
    s.remove_prefix(cp->second);
  }
  while (!s.empty()) {
    // Steps back over at most three continuation bytes to find the start of the last code point:
    // U+3000 is E3 80 80, so two steps reach E3.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    auto cp = code_point_at(s, start);
    // The code point must end exactly at the end of the text; otherwise stray continuation bytes
    // after a space would be cut off along with it.
    if (!cp || start + cp->second != s.size() || !is_white_space(cp->first)) break;
    s.remove_suffix(cp->second);
  }
  return s;
}

std::string zlib_text(const z_stream& z, int code) {
  if (z.msg != nullptr) return z.msg;
  return zError(code);
}

}  // namespace

std::expected<std::string, error::AppError> encode_sdp(std::string_view text) {
  // Zeroed allocator fields make zlib use its own allocator; they have to be set before the init
  // call.
  z_stream z{};
  // Raw deflate: negative window bits, no zlib header or trailer.
  if (const int rc = deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
    return std::unexpected(error::AppError::stream("sdp compress: " + zlib_text(z, rc)));
  // deflateBound makes room for the worst case, so a single Z_FINISH call can complete and a
  // result other than Z_STREAM_END is a failure.
  std::vector<unsigned char> out(deflateBound(&z, static_cast<uLong>(text.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  if (rc != Z_STREAM_END) {
    auto failure = error::AppError::stream("sdp compress finish: " + zlib_text(z, rc));
    deflateEnd(&z);
    return std::unexpected(std::move(failure));
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return encode_base64url(out);
}

std::expected<std::string, error::AppError> decode_sdp(std::string_view code) {
  auto bytes = decode_base64url(trim_white_space(code));
  if (!bytes) return std::unexpected(error::AppError::stream("sdp decode base64: " + bytes.error()));

  z_stream z{};
  // The window bits must be negative here as well, or inflate would look for a zlib header that
  // the encoder does not write.
  if (const int rc = inflateInit2(&z, -15); rc != Z_OK)
    return std::unexpected(error::AppError::stream("sdp decompress: " + zlib_text(z, rc)));
  z.next_in = bytes->data();
  z.avail_in = static_cast<uInt>(bytes->size());
  std::string text;
  std::array<unsigned char, 16384> chunk{};
  std::optional<std::string> failure;
  while (true) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Output is kept before the result code is looked at, because the call that reports the end of
    // the stream can also deliver the last bytes.
    text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
    // Checked after each chunk, so the text overshoots the cap by at most 16384 bytes before the
    // loop stops; exactly MAX_DECODED_BYTES is accepted.
    if (text.size() > MAX_DECODED_BYTES) {
      failure = fmt::format("decoded text exceeds {} bytes", MAX_DECODED_BYTES);
      break;
    }
    if (rc == Z_STREAM_END) break;  // bytes after the end of the stream are not read
    // Each turn offers a fresh output buffer, so no progress with no input left means the stream
    // stopped early. An empty code ends here too.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      failure = "truncated deflate stream";
      break;
    }
    if (rc != Z_OK) {
      failure = zlib_text(z, rc);
      break;
    }
  }
  // Success and failure both leave the loop through here, so the inflate state is released once;
  // the failure text is already a copy.
  inflateEnd(&z);
  if (failure) return std::unexpected(error::AppError::stream("sdp decompress: " + *failure));
  // The check waits for the whole text, since a chunk border may split a multibyte character.
  if (!json::is_valid_utf8(text)) return std::unexpected(error::AppError::stream("sdp decompress: not UTF-8 text"));
  return text;
}

}  // namespace tavrin::audio::webrtc_codec

/*
 * Answers a request path with a stored file. The path is first normalised to a key, the key is
 * looked up with fallbacks down to the entry page, the entry's Brotli stream is decompressed, and
 * the media type is chosen from the key or, failing that, from the plain bytes, so decompression
 * has to come before typing. A missing entry and a stream that does not decode both end as an
 * empty optional. The digest helper stands apart from this path and names a script by its hash.
 */
#include "app/assets.h"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tavrin::app {

const AssetEntry* AssetTable::find(std::string_view key) const noexcept {
  // The binary search relies on the entries being sorted by key. It yields the first key not below
  // the wanted one, which can be a different key or the end, hence the check after it.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> AssetTable::plain(const AssetEntry& entry) const {
  const std::span<const std::uint8_t> stream = compressed(entry);
  std::vector<std::uint8_t> out(entry.plain_size);
  // Capacity of the buffer going in, bytes written coming back. A stream that ends early still
  // succeeds, with a smaller count, so the sizes are compared as well.
  std::size_t decoded = out.size();
  // One extra byte of room would be needed to see an over-long stream; the decoder reports a
  // stream that does not end within the buffer as an error instead.
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &decoded, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::string script_digest(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  // SHA-256 gives 32 bytes, so this is 4 * 11 + 1 = 45: 44 Base64 characters and the terminating
  // NUL that EVP_EncodeBlock writes but leaves out of its count.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> base64{};
  const int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
  std::string out = "'sha256-";
  out.append(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(written));
  out += '\'';
  return out;
}

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // Skips the two digits, so a decoded character is not looked at again: "%2541" becomes
        // "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool ends_with_ci(std::string_view text, std::string_view suffix) noexcept {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    // Only `text` is lower-cased, so suffixes must be given in lower case.
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

bool starts_with(std::span<const std::uint8_t> content, std::string_view prefix) noexcept {
  return content.size() >= prefix.size() && std::memcmp(content.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::string request_key(std::string_view path) {
  // Cut before decoding, so an escaped "%3F" stays part of the name.
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  const std::size_t first = decoded.find_first_not_of('/');
  // Done after decoding, so escaped leading slashes go too; a path of slashes alone becomes empty
  // and then index.html.
  decoded.erase(0, first == std::string::npos ? decoded.size() : first);
  if (decoded.empty()) decoded = "index.html";
  return "/" + decoded;
}

const AssetEntry* resolve(const AssetTable& table, std::string_view path) {
  const std::string key = request_key(path);
  if (const AssetEntry* entry = table.find(key)) return entry;
  if (const AssetEntry* entry = table.find(key + ".html")) return entry;
  if (const AssetEntry* entry = table.find(key + "/index.html")) return entry;
  return table.find("/index.html");
}

std::string_view media_type(std::string_view key, std::span<const std::uint8_t> content) noexcept {
  static constexpr std::pair<std::string_view, std::string_view> BY_EXTENSION[] = {
      {".html", "text/html"},        {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},           {".json", "application/json"},
      {".map", "application/json"},  {".svg", "image/svg+xml"},      {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/x-icon"},       {".woff2", "font/woff2"},
      {".woff", "font/woff"},        {".ttf", "font/ttf"},           {".otf", "font/otf"},
      {".mp4", "video/mp4"},         {".webm", "video/webm"},        {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  };
  for (const auto& [extension, type] : BY_EXTENSION) {
    if (ends_with_ci(key, extension)) return type;
  }
  if (starts_with(content, "\x89PNG")) return "image/png";
  if (starts_with(content, "<svg") || starts_with(content, "<?xml")) return "image/svg+xml";
  if (starts_with(content, "<!doctype") || starts_with(content, "<!DOCTYPE") || starts_with(content, "<html")) {
    return "text/html";
  }
  if (starts_with(content, "{") || starts_with(content, "[")) return "application/json";
  return "application/octet-stream";
}

std::optional<ServedAsset> serve(const AssetTable& table, std::string_view path) {
  const AssetEntry* entry = resolve(table, path);
  if (!entry) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> body = table.plain(*entry);
  if (!body) return std::nullopt;
  const std::string_view type = media_type(entry->key, *body);
  // The key remains a view, so the result must not outlive the storage behind the table's keys.
  return ServedAsset{entry->key, type, std::move(*body)};
}

}  // namespace tavrin::app

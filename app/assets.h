#pragma once

// The interface's files as the program carries them: a table from key ("/index.html") to the
// file's bytes as one Brotli stream in a shared blob, identical files stored once, and beside it
// the CSP-style digest of every script. Every request decompresses afresh; nothing stays plain in
// memory.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::app {

struct AssetEntry {
  std::string_view key;       // the built file's path with one leading "/"
  std::uint64_t offset;       // of its Brotli stream in the blob
  std::uint64_t size;         // compressed bytes
  std::uint64_t plain_size;   // bytes once decompressed
};

class AssetTable {
 public:
  // `entries` sorted by key, unique; every entry's range lies inside `blob`.
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::uint8_t> blob,
             std::span<const std::string_view> script_digests) noexcept
      : entries_(entries), blob_(blob), script_digests_(script_digests) {}

  std::span<const AssetEntry> entries() const noexcept { return entries_; }
  std::span<const std::string_view> script_digests() const noexcept { return script_digests_; }
  std::span<const std::uint8_t> compressed(const AssetEntry& entry) const noexcept {
    return blob_.subspan(entry.offset, entry.size);
  }

  // Exactly this key, or null.
  const AssetEntry* find(std::string_view key) const noexcept;
  // The file's plain bytes; nullopt when its stream does not decode to its recorded size.
  std::optional<std::vector<std::uint8_t>> plain(const AssetEntry& entry) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::uint8_t> blob_;
  std::span<const std::string_view> script_digests_;
};

// The table packed into the program (the interface of this build); empty in a core-only build.
const AssetTable& embedded_assets() noexcept;

// "'sha256-" + Base64 of the SHA-256 of `bytes` + "'", as a content security policy names a script.
std::string script_digest(std::span<const std::uint8_t> bytes);

// Serving.

// The key a request path asks for before any fallback: query and fragment cut, one trailing "/"
// dropped, percent-escapes decoded (an incomplete or non-hex escape stays as written), an empty
// path taken as "index.html", and exactly one leading "/".
std::string request_key(std::string_view path);

// The entry a request path is answered with: the key itself, then key + ".html", key +
// "/index.html", and last "/index.html", so that every route of the single-page interface gets
// the entry page. Null only when the table holds none of them.
const AssetEntry* resolve(const AssetTable& table, std::string_view path);

// The media type for a key, from its extension; from the leading bytes where the extension does
// not tell.
std::string_view media_type(std::string_view key, std::span<const std::uint8_t> content) noexcept;

struct ServedAsset {
  std::string_view key;
  std::string_view media_type;
  std::vector<std::uint8_t> body;
};

// Resolves and decompresses; nullopt when nothing resolves or the value does not decode.
std::optional<ServedAsset> serve(const AssetTable& table, std::string_view path);

}  // namespace tavrin::app

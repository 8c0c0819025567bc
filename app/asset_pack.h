#pragma once

// Build-time side of the asset table: packs a built interface folder into one blob of Brotli
// streams and writes the sources that embed it in the program.

#include "app/assets.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::app {

struct PackedAssets {
  struct Entry {
    std::string key;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t plain_size;
  };
  std::vector<std::uint8_t> blob;
  std::vector<Entry> entries;               // sorted by key
  std::vector<std::string> script_digests;  // one per ".js" key, in key order

  // A view for lookups; valid while this object lives and is not changed.
  struct View {
    std::vector<AssetEntry> entries;
    std::vector<std::string_view> digests;
    AssetTable table;
  };
  View view() const;
};

// Every regular file under `root`, keyed by its path relative to `root` with one leading "/".
// Files with identical bytes share one stream. Throws std::runtime_error naming the file on a
// read or compression failure.
PackedAssets pack_directory(const std::filesystem::path& root, int quality = 11);

// Writes the blob to `blob_path` and a C++ source to `source_path` that defines
// embedded_assets() over it (the blob is pulled in by the assembler's .incbin).
void write_embedding(const PackedAssets& packed, const std::filesystem::path& blob_path,
                     const std::filesystem::path& source_path);

}  // namespace tavrin::app

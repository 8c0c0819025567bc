// tavrin-pack-assets UI_BUILD_DIR BLOB_OUT SOURCE_OUT: packs the built interface into the
// program's asset table (run by the build).

#include "app/asset_pack.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 4) {
    fmt::print(stderr, "usage: tavrin-pack-assets UI_BUILD_DIR BLOB_OUT SOURCE_OUT\n");
    return 2;
  }
  try {
    const tavrin::app::PackedAssets packed = tavrin::app::pack_directory(argv[1]);
    tavrin::app::write_embedding(packed, argv[2], argv[3]);
    std::uint64_t plain = 0;
    for (const auto& e : packed.entries) plain += e.plain_size;
    fmt::print("packed {} files ({} bytes) into {} bytes\n", packed.entries.size(), plain, packed.blob.size());
  } catch (const std::exception& e) {
    fmt::print(stderr, "tavrin-pack-assets: {}\n", e.what());
    return 1;
  }
  return 0;
}

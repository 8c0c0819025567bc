// librsvg and cairo come with the first SVG icon drawn, not with the program.

#include "audio/system_audio/icons.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/mapped_library.h"

namespace tavrin::audio::system_audio::linux_os {
namespace {

namespace fs = std::filesystem;

// This holds only while nothing earlier in the same process has drawn an SVG, since the libraries
// would then be mapped already.
TEST(RenderLibraries, LoadedByTheFirstSvgIconAndNotBefore) {
  // mkdtemp overwrites the X characters in place, so it needs a writable string, and the path is
  // taken only afterwards.
  std::string dir_template = (fs::temp_directory_path() / "render-libraries-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const fs::path dir = dir_template;
  std::ofstream(dir / "raster.png") << "\x89PNG\r\n\x1a\n";
  std::ofstream(dir / "first.svg")
      << R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16"/></svg>)";

  EXPECT_FALSE(tavrin::testing::library_mapped("librsvg-2.so"));
  EXPECT_FALSE(tavrin::testing::library_mapped("libcairo.so"));
  // A raster file is returned without rendering, so reading it must leave librsvg unmapped.
  EXPECT_TRUE(read_icon_file(dir / "raster.png"));
  EXPECT_FALSE(tavrin::testing::library_mapped("librsvg-2.so"));
  // Drawing calls the first forwarded entry point, which opens both libraries together.
  EXPECT_TRUE(read_icon_file(dir / "first.svg"));
  EXPECT_TRUE(tavrin::testing::library_mapped("librsvg-2.so"));
  EXPECT_TRUE(tavrin::testing::library_mapped("libcairo.so"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrin::audio::system_audio::linux_os

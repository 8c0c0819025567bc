/*
 * Pins the values the context is built with and the version grammar. Changing a pinned build
 * setting or the main window's definition means changing the matching expectation here.
 */
#include "app/context.h"

#include <gtest/gtest.h>

namespace tavrin::app {
namespace {

TEST(Context, IdentityPackageAndUpdater) {
  // An empty table is enough, since building the context stores its address without looking
  // anything up.
  const AssetTable none({}, {}, {});
  const Context context = make_context(none);
  EXPECT_EQ(context.product_name, "Tavrin");
  EXPECT_EQ(context.package.name, "Tavrin");
  EXPECT_EQ(context.package.package_name, "tavrin");
  EXPECT_EQ(context.package.authors, "");
  // Moves together with the configured version.
  EXPECT_EQ(context.package.version, (SemVer{0, 5, 16, "", ""}));
  EXPECT_EQ(context.package.description.size(), 98u);
  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  EXPECT_EQ(context.updater.endpoints[0], TAVRIN_UPDATE_HOST "/v1/feed/tavrin/latest.json");
  EXPECT_EQ(context.updater.pubkey.size(), 152u);
  // 32 * 32 pixels at 4 bytes each.
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(context.assets, &none);
  EXPECT_EQ(context.permissions, &permission_catalogue());
  EXPECT_EQ(context.access, &main_window_access());

  ASSERT_EQ(context.windows.size(), 1u);
  const WindowDefinition& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Tavrin");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 800);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.shadow);
  EXPECT_FALSE(main.drag_drop_enabled);
  EXPECT_FALSE(main.zoom_hotkeys_enabled);
  EXPECT_FALSE(main.center);
}

TEST(SemVer, Parse) {
  EXPECT_EQ(parse_semver("1.2.3-rc.1+b5"), (SemVer{1, 2, 3, "rc.1", "b5"}));
  // Each text breaks a rule, such as too few numbers, a leading zero, an empty part or a
  // non-digit.
  for (std::string_view bad : {"", "1.2", "01.2.3", "1.2.3-", "1.2.x", "1..3", "1.2.3+a..b"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrin::app

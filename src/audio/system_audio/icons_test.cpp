// Icons against a desktop of our own: desktop entries, icon themes and settings files in a
// scratch directory that the XDG variables point at.

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "audio/system_audio/icons.h"
#include "tests/support/pipewire_session.h"

namespace tavrin::audio::system_audio::linux_os {
namespace {

namespace fs = std::filesystem;

// PNG-looking bytes with NULs and high bytes: a raster icon is passed on without being decoded.
const std::string RASTER_BYTES = [] {
  const unsigned char bytes[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0x0d, 0xff, 0x00, 0x80, '\n'};
  // The length is passed explicitly because a string built from the pointer alone would end at the
  // first NUL, after eight of the sixteen bytes.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}();

// The rectangle is sized in percent, so it fills the picture whatever the size. There is no
// viewBox, which leaves width and height as the only source of the picture's proportions.
std::string svg(int width, int height) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
         std::to_string(height) + "\"><rect width=\"100%\" height=\"100%\" fill=\"#c00\"/></svg>";
}

// An existing file is replaced, which lets a test change a setting halfway. The temporary stream
// closes at the end of the statement, so the bytes are on disk before the code under test reads
// them.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Used with optional's transform: a missing icon stays nullopt, and a found one can be compared
// with a string.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Width and height from a PNG's IHDR chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Without the cast a byte from 0x80 up would be sign-extended where char is signed: 00 00 00
    // 80 would give 0xffffff80 instead of 128.
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  // Eight signature bytes, four of chunk length and four of chunk type come first, so the width
  // starts at byte 16 and the height at byte 20.
  return {be32(16), be32(20)};
}

std::string decode_base64(const std::string& text) {
  gsize length = 0;
  // The decoded bytes may hold NULs, so the length comes from GLib. The buffer is GLib's and is
  // freed once the string has its copy.
  guchar* raw = g_base64_decode(text.c_str(), &length);
  std::string out(reinterpret_cast<const char*>(raw), length);
  g_free(raw);
  return out;
}

// The %s is replaced by SetUp. For a lookup at 128 the first folder is 80 pixels off, the second
// fits exactly, and the third covers 128 within its range of 16 to 512.
const char* const THEME_INDEX =
    "[Icon Theme]\nName=%s\nDirectories=48x48/apps,128x128/apps,scalable/apps\n"
    "[48x48/apps]\nSize=48\nType=Fixed\n"
    "[128x128/apps]\nSize=128\nType=Fixed\n"
    "[scalable/apps]\nSize=64\nMinSize=16\nMaxSize=512\nType=Scalable\n";

class IconsOnAFakeDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter gives each test in this process its own root, so no files carry over. The
    // environment is shared by the whole process, so every SetUp points the variables at the new
    // root.
    static int counter = 0;
    root_ = testing::temp_path("xdg." + std::to_string(++counter));
    fs::create_directories(root_);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "home-data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("LANGUAGE", "de", 1);
    // All three themes start with an index but no icons; a test adds just the files it wants
    // found.
    for (const char* theme : {"hicolor", "Fancy", "Other"}) {
      std::string index = THEME_INDEX;
      index.replace(index.find("%s"), 2, theme);
      write(icons() / theme / "index.theme", index);
    }
  }

  fs::path icons() const { return root_ / "data/icons"; }
  // Entries go to the system data directory, the one searched after the user's. The file may name
  // a subfolder, which write creates.
  void entry(const std::string& file, const std::string& body) const {
    write(root_ / "data/applications" / file, "[Desktop Entry]\nType=Application\n" + body);
  }
  void settings(const std::string& gtk, const std::string& text) const {
    write(root_ / "config" / gtk / "settings.ini", text);
  }

  fs::path root_;
};

TEST_F(IconsOnAFakeDesktop, MatcherTakesTheEarliestPass) {
  entry("exec.desktop", "Name=Exec One\nExec=player\nIcon=e\n");
  entry("named.desktop", "Name=Other Name\nName[de]=Spieler\nExec=x\n");
  entry("org.example.Player.desktop", "Name=Player\nExec=y\n");
  entry("wm.desktop", "Name=W\nStartupWMClass=PLAYER\nExec=z\n");
  entry("sub/dir.desktop", "Name=Sub\n");
  write(root_ / "data/applications/broken.desktop", "no group here\n");
  const auto entries = load_desktop_entries();
  // Six files were written; broken.desktop has no group and is left out. Stopping here on a wrong
  // count keeps later mismatches from being misread as matching errors.
  ASSERT_EQ(entries.size(), 5u);

  struct Case {
    const char* bundle_id;
    const char* expected_id;  // "" for no match
  };
  for (const auto& c : std::initializer_list<Case>{
           {"player", "wm"},                     // StartupWMClass, case ignored, before everything else
           {"ORG.EXAMPLE.PLAYER", "org.example.Player"},  // the id, case ignored
           {"Player", "wm"},
           {"Named", "named"},                   // the file stem
           {"sub-dir", "sub-dir"},               // ids of subfolders join with "-"
           {"spieler", "named"},                 // the localised Name
           {"Other Name", ""},                   // the unlocalised Name is not the user's
           {"EXEC ONE", "exec"},
           {"X", "named"},                       // the Exec command
           {"nothing", ""},
       }) {
    // "player" shows the pass order: exec.desktop runs a command of that name and comes first by
    // file name, yet wm.desktop wins through its window class.
    const DesktopEntry* found = match_entry(entries, c.bundle_id);
    EXPECT_EQ(found == nullptr ? "" : found->id, c.expected_id) << c.bundle_id;
  }
  // The last part of the id counts only in its own case.
  entry("org.example.Tool.desktop", "Name=T\n");
  // The first list was read before the new file existed, so the entries are loaded again.
  const auto more = load_desktop_entries();
  ASSERT_NE(match_entry(more, "Tool"), nullptr);
  EXPECT_EQ(match_entry(more, "Tool")->id, "org.example.Tool");
  // In lower case no pass applies: the full id and stem are longer, the name is "T", and the entry
  // has neither a window class nor a command.
  EXPECT_EQ(match_entry(more, "tool"), nullptr);
}

TEST_F(IconsOnAFakeDesktop, DataHomeComesFirstForAnId) {
  entry("app.desktop", "Name=System\nIcon=sys\n");
  write(root_ / "home-data/applications/app.desktop", "[Desktop Entry]\nName=Mine\nIcon=mine\n");
  const auto entries = load_desktop_entries();
  // Both files have the id "app", so they collapse into one entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].icon, "mine");
}

TEST(IconThemeSettings, FirstLineWithAValue) {
  struct Case {
    const char* text;
    std::optional<std::string> theme;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"[Settings]\ngtk-icon-theme-name=Papirus\n", "Papirus"},
           {"[Settings]\r\n  gtk-icon-theme-name = Papirus Dark \r\n", "Papirus Dark"},
           {"gtk-icon-theme-name =\ngtk-icon-theme-name=Next\n", "Next"},
           {"gtk-icon-theme-name=", std::nullopt},
           {"gtk-theme-name=Adwaita\n# gtk-icon-theme-name=Commented\n", std::nullopt},
           {"", std::nullopt},
       }) {
    // In the third case the empty first value is passed over and "Next" is taken. A commented line
    // and the similar key gtk-theme-name do not count.
    EXPECT_EQ(theme_name_from_settings(c.text), c.theme) << c.text;
  }
}

TEST_F(IconsOnAFakeDesktop, ThemeFromGtk4ThenGtk3ThenHicolor) {
  EXPECT_EQ(icon_theme_name(), "hicolor");
  settings("gtk-3.0", "[Settings]\ngtk-icon-theme-name=Other\n");
  EXPECT_EQ(icon_theme_name(), "Other");
  // A file that exists but gives an empty value does not end the search, so the gtk-3.0 theme
  // still applies.
  settings("gtk-4.0", "[Settings]\ngtk-icon-theme-name=\n");
  EXPECT_EQ(icon_theme_name(), "Other");
  // Both files now name a theme, and gtk-4.0 wins.
  settings("gtk-4.0", "[Settings]\ngtk-icon-theme-name = Fancy\n");
  EXPECT_EQ(icon_theme_name(), "Fancy");
}

TEST_F(IconsOnAFakeDesktop, ThemeIconOfTheLookedUpSizeThenHicolor) {
  entry("player.desktop", "Name=Player\nIcon=player-icon\n");
  settings("gtk-4.0", "[Settings]\ngtk-icon-theme-name=Fancy\n");
  write(icons() / "hicolor/128x128/apps/player-icon.png", "hicolor png");
  EXPECT_EQ(resolve_icon("player").transform(as_text), "hicolor png");

  // The chosen theme's smaller icon beats the 128 pixel one that hicolor still holds: theme order
  // comes before size.
  write(icons() / "Fancy/48x48/apps/player-icon.png", "fancy 48");
  EXPECT_EQ(resolve_icon("player").transform(as_text), "fancy 48");  // the closest size of the theme
  write(icons() / "Fancy/128x128/apps/player-icon.png", RASTER_BYTES);
  EXPECT_EQ(resolve_icon("player").transform(as_text), RASTER_BYTES);  // byte for byte
}

TEST_F(IconsOnAFakeDesktop, ThemeInheritsBeforeHicolor) {
  // Child lists no folders of its own, so a hit can come only through its parent, and the parent's
  // 48 pixel file goes before hicolor's exact size.
  write(icons() / "Child/index.theme", "[Icon Theme]\nInherits=Other\nDirectories=\n");
  write(icons() / "Other/48x48/apps/tool.png", "other");
  write(icons() / "hicolor/128x128/apps/tool.png", "hicolor");
  EXPECT_EQ(find_icon("tool", "Child", 128, 1), icons() / "Other/48x48/apps/tool.png");
  EXPECT_EQ(find_icon("tool", "Missing Theme", 128, 1), icons() / "hicolor/128x128/apps/tool.png");
  EXPECT_EQ(find_icon("no-such-icon", "Child", 128, 1), std::nullopt);
}

TEST_F(IconsOnAFakeDesktop, AbsoluteIconPathIsTheOnlyPlaceLooked) {
  // A decoy with the same base name, which would be found if a missing absolute path fell back to
  // the theme.
  write(icons() / "hicolor/128x128/apps/gone.png", "themed");
  entry("gone.desktop", "Name=Gone\nIcon=" + (root_ / "nowhere/gone.png").string() + "\n");
  EXPECT_EQ(resolve_icon("gone"), std::nullopt);
  write(root_ / "nowhere/gone.png", "absolute");
  EXPECT_EQ(resolve_icon("gone").transform(as_text), "absolute");
}

TEST_F(IconsOnAFakeDesktop, SvgRenderedToPngOfLongerSide128) {
  struct Case {
    int width, height;
    std::uint32_t png_width, png_height;
  };
  // The scale is 128 over the longer side: 16x32 grows by 4 to 64x128, and 300x100 shrinks to
  // 128x42, the fraction of 42.67 being dropped.
  for (const auto& c : std::initializer_list<Case>{{16, 32, 64, 128}, {48, 48, 128, 128}, {300, 100, 128, 42}}) {
    // The upper-case extension checks that SVG files are recognised in any letter case.
    const fs::path file = root_ / ("icon" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".SVG");
    write(file, svg(c.width, c.height));
    const auto png = read_icon_file(file);
    ASSERT_TRUE(png) << file;
    EXPECT_EQ(png_size(as_text(*png)), std::pair(c.png_width, c.png_height)) << file;
  }
  write(root_ / "bad.svg", "<svg not really");
  EXPECT_EQ(read_icon_file(root_ / "bad.svg"), std::nullopt);
  EXPECT_EQ(read_icon_file(root_ / "absent.png"), std::nullopt);
}

TEST_F(IconsOnAFakeDesktop, IconMapInBase64ForTheIdsWithIcons) {
  entry("tall.desktop", "Name=Tall\nIcon=tall\n");
  entry("flat.desktop", "Name=Flat\nIcon=flat\n");
  entry("blank.desktop", "Name=Blank\n");
  write(icons() / "hicolor/scalable/apps/tall.svg", svg(16, 32));
  write(icons() / "hicolor/128x128/apps/flat.png", RASTER_BYTES);

  // "blank" has an entry without an icon, "unknown" has no entry, and the repeated "flat" fills
  // one key, which leaves two.
  const auto map = load_app_icons({"tall", "flat", "blank", "unknown", "flat"});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(png_size(decode_base64(map.at("tall"))), std::pair(64u, 128u));
  EXPECT_EQ(decode_base64(map.at("flat")), RASTER_BYTES);
  // Sixteen bytes are five groups of three and one left over, so padding brings the text to 24
  // characters.
  EXPECT_EQ(map.at("flat").size() % 4, 0u);
  EXPECT_TRUE(load_app_icons({"unknown", "blank"}).empty());
}

}  // namespace
}  // namespace tavrin::audio::system_audio::linux_os

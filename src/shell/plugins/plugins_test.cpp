/*
 * Checks the text conversions behind the autostart and global-shortcut plugins, which need neither
 * a running shell nor an X server. The autostart tests compare the quoted program path and then
 * the whole desktop entry built around it. The shortcut test runs accepted spellings through the
 * parser and compares masks, keysym and canonical text, then goes through spellings it must
 * refuse.
 */
#include "shell/plugins/autostart.h"
#include "shell/plugins/x11_keys.h"

#include <gtest/gtest.h>
// After the test framework: X.h defines names such as None and Bool.
#include <X11/X.h>
#include <X11/keysym.h>

namespace tavrin::shell::plugins {
namespace {

TEST(AutostartEntry, ExecArgumentIsQuotedAsDesktopEntriesRead) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // The expected texts are escaped once more for C++: the four characters `\\\\` below stand for
  // two backslashes in the entry.
  for (const Case& c : {
           Case{"/usr/bin/tavrin", "/usr/bin/tavrin"},
           Case{"/opt/My Apps/tavrin", "\"/opt/My Apps/tavrin\""},
           // Inside quotes ", `, $ and \ take a backslash; the string escapes then double every backslash.
           Case{"/opt/a\"b/tavrin", "\"/opt/a\\\\\"b/tavrin\""},
           Case{"/opt/$HOME/`x`", "\"/opt/\\\\$HOME/\\\\`x\\\\`\""},
           Case{"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
           // "%" is a field code unless doubled; ';' '&' '|' need quoting.
           Case{"/opt/100%/tavrin", "/opt/100%%/tavrin"},
           Case{"/opt/a;rm -rf ~/x", "\"/opt/a;rm -rf ~/x\""},
           Case{"/opt/line\nbreak", "\"/opt/line\\nbreak\""},
       }) {
    EXPECT_EQ(desktop_exec_argument(c.path), c.exec) << c.path;
  }
}

TEST(AutostartEntry, NamesTheProgramAndStartsItAlone) {
  EXPECT_EQ(autostart_entry("Tavrin", "/opt/My Apps/tavrin"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tavrin\nComment=Tavrin at login\n"
            "Exec=\"/opt/My Apps/tavrin\"\nStartupNotify=false\nTerminal=false\n");
}

TEST(ShortcutText, DomCodesAndModifiersBecomeKeysymsAndMasks) {
  struct Case {
    const char* text;
    unsigned modifiers;
    unsigned long keysym;
    const char* canonical;
  };
  // Different spellings must end in one canonical text: "shift+ctrl+m" becomes
  // "Control+Shift+KeyM", with the modifiers in fixed order.
  for (const Case& c : {
           Case{"Control+Shift+KeyM", ControlMask | ShiftMask, XK_m, "Control+Shift+KeyM"},
           Case{"shift+ctrl+m", ControlMask | ShiftMask, XK_m, "Control+Shift+KeyM"},
           Case{"CommandOrControl+Digit1", ControlMask, XK_1, "Control+Digit1"},
           Case{"Alt+F5", Mod1Mask, XK_F5, "Alt+F5"},
           Case{"Super+F24", Mod4Mask, XK_F24, "Super+F24"},
           Case{"Numpad1", 0, XK_KP_1, "Numpad1"},
           Case{"Option + ArrowUp", Mod1Mask, XK_Up, "Alt+ArrowUp"},
           Case{"MediaPlayPause", 0, 0x1008FF14, "MediaPlayPause"},
       }) {
    const auto parsed = parse_shortcut(c.text);
    // An assertion rather than an expectation, because the lines below dereference the result.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->keysym, c.keysym) << c.text;
    EXPECT_EQ(parsed->canonical, c.canonical) << c.text;
  }
  // In turn: no text, no key, an unknown modifier, a function key past F24, a key name with two
  // letters, and an empty part between two plus signs.
  for (const char* bad : {"", "Control+", "Hyper+KeyM", "F25", "KeyMM", "Control++KeyM"}) {
    EXPECT_FALSE(parse_shortcut(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrin::shell::plugins

/*
 * Turns shortcut text into a modifier mask, a keysym and one canonical spelling. parse_shortcut
 * splits the text at plus signs, reads the last part as the key through key_of and the parts
 * before it as modifiers. key_of works out letters, digits and function keys by arithmetic and
 * looks the rest up in a table. Failures come back as text, which parse_shortcut wraps with the
 * whole shortcut.
 */
#include "shell/plugins/x11_keys.h"

#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace tavrin::shell::plugins {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a byte above 127 would be where char is
  // signed; hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Named {
  std::string_view code;
  unsigned long keysym;
};

// The spelling here is the one that ends up in the canonical string; key_of lowers each code only
// for the comparison.
constexpr std::array NAMED = {
    Named{"Space", XK_space},
    Named{"Enter", XK_Return},
    Named{"Tab", XK_Tab},
    Named{"Escape", XK_Escape},
    Named{"Backspace", XK_BackSpace},
    Named{"Delete", XK_Delete},
    Named{"Insert", XK_Insert},
    Named{"Home", XK_Home},
    Named{"End", XK_End},
    Named{"PageUp", XK_Page_Up},
    Named{"PageDown", XK_Page_Down},
    Named{"ArrowUp", XK_Up},
    Named{"ArrowDown", XK_Down},
    Named{"ArrowLeft", XK_Left},
    Named{"ArrowRight", XK_Right},
    Named{"Minus", XK_minus},
    Named{"Equal", XK_equal},
    Named{"BracketLeft", XK_bracketleft},
    Named{"BracketRight", XK_bracketright},
    Named{"Backslash", XK_backslash},
    Named{"Semicolon", XK_semicolon},
    Named{"Quote", XK_apostrophe},
    Named{"Backquote", XK_grave},
    Named{"Comma", XK_comma},
    Named{"Period", XK_period},
    Named{"Slash", XK_slash},
    Named{"PrintScreen", XK_Print},
    Named{"ScrollLock", XK_Scroll_Lock},
    Named{"Pause", XK_Pause},
    Named{"NumpadAdd", XK_KP_Add},
    Named{"NumpadSubtract", XK_KP_Subtract},
    Named{"NumpadMultiply", XK_KP_Multiply},
    Named{"NumpadDivide", XK_KP_Divide},
    Named{"NumpadDecimal", XK_KP_Decimal},
    Named{"NumpadEnter", XK_KP_Enter},
    Named{"NumpadEqual", XK_KP_Equal},
    Named{"MediaPlayPause", XF86XK_AudioPlay},
    Named{"MediaStop", XF86XK_AudioStop},
    Named{"MediaTrackNext", XF86XK_AudioNext},
    Named{"MediaTrackPrevious", XF86XK_AudioPrev},
    Named{"AudioVolumeUp", XF86XK_AudioRaiseVolume},
    Named{"AudioVolumeDown", XF86XK_AudioLowerVolume},
    Named{"AudioVolumeMute", XF86XK_AudioMute},
};

// The key's canonical code and keysym.
std::expected<std::pair<std::string, unsigned long>, std::string> key_of(std::string_view text) {
  const std::string l = lower(text);
  // Gives -1 for anything but one or two decimal digits. The length limit keeps n at 99 or less,
  // so it cannot overflow.
  const auto number = [](std::string_view digits) -> int {
    if (digits.empty() || digits.size() > 2) return -1;
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  // Subtracting 32 makes an ASCII letter upper case: "m" is 109, 109 - 32 = 77 is "M", so the code
  // is "KeyM". The keysym stays the lower-case one, XK_a + 12; Shift is carried by the mask alone.
  if (l.size() == 1 && l[0] >= 'a' && l[0] <= 'z')
    return std::pair{fmt::format("Key{}", char(l[0] - 32)), XK_a + (l[0] - 'a')};
  if (l.size() == 4 && l.starts_with("key") && l[3] >= 'a' && l[3] <= 'z')
    return std::pair{fmt::format("Key{}", char(l[3] - 32)), XK_a + (l[3] - 'a')};
  if (l.size() == 1 && l[0] >= '0' && l[0] <= '9') return std::pair{fmt::format("Digit{}", l[0]), XK_0 + (l[0] - '0')};
  if (l.size() == 6 && l.starts_with("digit") && l[5] >= '0' && l[5] <= '9')
    return std::pair{fmt::format("Digit{}", l[5]), XK_0 + (l[5] - '0')};
  if (l.size() == 7 && l.starts_with("numpad") && l[6] >= '0' && l[6] <= '9')
    return std::pair{fmt::format("Numpad{}", l[6]), XK_KP_0 + (l[6] - '0')};
  // A lone "f" was taken as a letter above. "f5" gives n = 5 and XK_F1 + 4; "f25", or a word that
  // only begins with f, falls through to the table.
  if (l.starts_with('f')) {
    const int n = number(std::string_view(l).substr(1));
    if (n >= 1 && n <= 24) return std::pair{fmt::format("F{}", n), XK_F1 + static_cast<unsigned long>(n - 1)};
  }
  for (const Named& named : NAMED) {
    if (lower(named.code) == l) return std::pair{std::string(named.code), named.keysym};
  }
  return std::unexpected(fmt::format("unknown key {}", text));
}

}  // namespace

std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Pushes at least one part even for empty text, so parts.back() below is valid. "Ctrl + M" gives
  // "Ctrl" and "M".
  while (true) {
    const std::size_t plus = text.find('+', start);
    std::string_view part = text.substr(start, plus == std::string_view::npos ? text.npos : plus - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    parts.push_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  const auto invalid = [&](std::string why) {
    return std::unexpected(fmt::format("invalid shortcut \"{}\": {}", text, why));
  };
  // Catches empty text and a trailing plus, as in "Ctrl+". The plus character therefore cannot
  // name a key; "NumpadAdd" can.
  if (parts.back().empty()) return invalid("it names no key");
  Shortcut shortcut;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = lower(parts[i]);
    unsigned bit = 0;
    if (m == "shift") {
      bit = ShiftMask;
    } else if (m == "control" || m == "ctrl" || m == "commandorcontrol" || m == "cmdorctrl" || m == "commandorctrl" ||
               m == "cmdorcontrol") {
      // The "or" spellings mean Control here, while plain "command" and "cmd" mean the Super bit
      // below.
      bit = ControlMask;
    } else if (m == "alt" || m == "option") {
      bit = Mod1Mask;
    } else if (m == "super" || m == "meta" || m == "command" || m == "cmd") {
      bit = Mod4Mask;
    } else {
      return invalid(m.empty() ? std::string("an empty modifier") : fmt::format("unknown modifier {}", parts[i]));
    }
    // A modifier given twice sets the same bit, so "ctrl+control+m" equals "ctrl+m".
    shortcut.modifiers |= bit;
  }
  auto key = key_of(parts.back());
  if (!key) return invalid(key.error());
  shortcut.keysym = key->second;
  // Names are added in this fixed order, whatever order the text had: "shift+ctrl+m" becomes
  // "Control+Shift+KeyM". Equality of shortcuts compares this string and depends on it.
  for (auto [bit, name] :
       {std::pair{ControlMask, "Control"}, {Mod1Mask, "Alt"}, {ShiftMask, "Shift"}, {Mod4Mask, "Super"}}) {
    if (shortcut.modifiers & static_cast<unsigned>(bit)) shortcut.canonical += std::string(name) + "+";
  }
  shortcut.canonical += key->first;
  return shortcut;
}

}  // namespace tavrin::shell::plugins

#pragma once

// Global shortcuts as the page writes them ("Control+Shift+KeyM", "Alt+F5", "Numpad1"): the
// modifiers and one key by its DOM code (a bare letter or digit is taken as that key), without
// regard to case, turned into the X keysym and modifier mask a key grab needs.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavrin::shell::plugins {

struct Shortcut {
  unsigned modifiers = 0;  // X modifier mask bits: ShiftMask, ControlMask, Mod1Mask (Alt), Mod4Mask (Super)
  unsigned long keysym = 0;
  std::string canonical;  // "Control+Alt+Shift+Super+{Code}", the modifiers present in that order

  friend bool operator==(const Shortcut& a, const Shortcut& b) { return a.canonical == b.canonical; }
};

std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);

}  // namespace tavrin::shell::plugins

#pragma once

// What the test plugins' editors let a test read, without the X11 headers (their macros clash
// with other libraries' names).

#include <atomic>

namespace tavrin::test_plugins {

// The colour an editor paints its window.
inline constexpr unsigned long EDITOR_COLOUR = 0x3366CC;

// What a test can read about the editor of one plugin library.
struct EditorProbe {
  std::atomic<unsigned long> child{0};  // the editor's window id, 0 while none
  std::atomic<int> width{0};            // its size as last configured
  std::atomic<int> height{0};
  std::atomic<int> paints{0};
  std::atomic<int> pumps{0};                  // event handling turns
  std::atomic<unsigned long> pump_thread{0};  // pthread_self() of the last one
};

}  // namespace tavrin::test_plugins

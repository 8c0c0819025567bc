#pragma once

// The test plugins' editor: an X11 child window of the host's window, on a display connection
// of its own. It paints itself one solid colour, follows its parent's size (the user resizing
// the host window) and takes sizes the host sets. Events are handled when the plugin's host
// lets it run (a timer, or the run loop's descriptor callback), on whatever thread that is; the
// thread of the last handling is kept for the tests.

#include "tests/plugins/editor_probe.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace tavrin::test_plugins {

class X11Editor {
 public:
  static constexpr unsigned long COLOUR = EDITOR_COLOUR;

  explicit X11Editor(EditorProbe& probe) : probe_(probe) {}
  X11Editor(const X11Editor&) = delete;
  X11Editor& operator=(const X11Editor&) = delete;
  ~X11Editor() { close(); }

  // False when the display cannot be opened.
  bool open() {
    if (display_) return true;
    display_ = XOpenDisplay(nullptr);
    return display_ != nullptr;
  }
  int fd() const { return display_ ? ConnectionNumber(display_) : -1; }
  bool attached() const { return child_ != 0; }

  bool attach(unsigned long parent, int width, int height) {
    if (!display_ || child_) return false;
    parent_ = parent;
    width_ = width;
    height_ = height;
    child_ = XCreateSimpleWindow(display_, parent, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                 0, COLOUR);
    XSelectInput(display_, child_, ExposureMask | StructureNotifyMask);
    XSelectInput(display_, parent, StructureNotifyMask);
    gc_ = XCreateGC(display_, child_, 0, nullptr);
    XSetForeground(display_, gc_, COLOUR);
    XMapWindow(display_, child_);
    XFlush(display_);
    probe_.child.store(child_);
    probe_.width.store(width);
    probe_.height.store(height);
    return true;
  }

  void resize(int width, int height) {
    if (!child_) return;
    width_ = width;
    height_ = height;
    XResizeWindow(display_, child_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(display_);
  }

  void pump() {
    if (!display_) return;
    probe_.pump_thread.store(pthread_self());
    probe_.pumps.fetch_add(1);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == Expose && event.xexpose.window == child_ && event.xexpose.count == 0) {
        XFillRectangle(display_, child_, gc_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
        probe_.paints.fetch_add(1);
      } else if (event.type == ConfigureNotify && event.xconfigure.window == parent_) {
        resize(event.xconfigure.width, event.xconfigure.height);
      } else if (event.type == ConfigureNotify && event.xconfigure.window == child_) {
        probe_.width.store(event.xconfigure.width);
        probe_.height.store(event.xconfigure.height);
      }
    }
    XFlush(display_);
  }

  // Before the host's window goes: the child is destroyed while its parent still exists.
  void detach() {
    if (!child_) return;
    XSelectInput(display_, parent_, NoEventMask);
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, child_);
    XSync(display_, False);
    child_ = 0;
    parent_ = 0;
    probe_.child.store(0);
  }

  void close() {
    detach();
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
  }

 private:
  EditorProbe& probe_;
  Display* display_ = nullptr;
  Window parent_ = 0;
  Window child_ = 0;
  GC gc_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace tavrin::test_plugins

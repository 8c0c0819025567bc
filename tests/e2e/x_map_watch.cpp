// Prints one JSON line per top-level window mapped or unmapped on $DISPLAY, from X events rather
// than polling, so a window shown only for a moment is still seen:
//   {"event":"map","id":"N","width":W,"height":H,"depth":D,"name":"...","motif":[...],"pid":P,"at":MS}
//   {"event":"unmap","id":"N","at":MS}
// A window's depth is read when it is created, while it surely exists; its name, hints and pid
// when it is mapped. Runs until its standard input closes or the display goes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Known {
  int width = 0;
  int height = 0;
  int depth = 0;
};

int ignore_errors(Display*, XErrorEvent*) { return 0; }

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::vector<long> cardinals(Display* d, Window w, Atom property) {
  std::vector<long> values;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 32, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (format == 32) {
      const long* longs = reinterpret_cast<const long*>(data);
      values.assign(longs, longs + count);
    }
    XFree(data);
  }
  return values;
}

std::string window_name(Display* d, Window w) {
  XTextProperty text{};
  std::string name;
  if (XGetWMName(d, w, &text) != 0 && text.value != nullptr) {
    name.assign(reinterpret_cast<const char*>(text.value), text.nitems);
    XFree(text.value);
  }
  return name;
}

}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fputs("x_map_watch: cannot open the display\n", stderr);
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  const Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  const Atom net_pid = XInternAtom(d, "_NET_WM_PID", False);
  XSync(d, False);
  std::printf("{\"event\":\"ready\",\"at\":%lld}\n", now_ms());
  std::fflush(stdout);

  std::map<Window, Known> known;
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == CreateNotify && e.xcreatewindow.parent == root) {
        XWindowAttributes attributes{};
        Known k{e.xcreatewindow.width, e.xcreatewindow.height, 0};
        if (XGetWindowAttributes(d, e.xcreatewindow.window, &attributes) != 0) k.depth = attributes.depth;
        known[e.xcreatewindow.window] = k;
      } else if (e.type == MapNotify && e.xmap.event == root) {
        const Window w = e.xmap.window;
        Known k = known.count(w) ? known[w] : Known{};
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(d, w, &attributes) != 0) k = {attributes.width, attributes.height, attributes.depth};
        std::string hints = "[";
        for (long v : cardinals(d, w, motif)) hints += (hints.size() > 1 ? "," : "") + std::to_string(v);
        hints += "]";
        const std::vector<long> pid = cardinals(d, w, net_pid);
        std::printf(
            "{\"event\":\"map\",\"id\":\"%lu\",\"width\":%d,\"height\":%d,\"depth\":%d,\"name\":%s,"
            "\"motif\":%s,\"pid\":%ld,\"at\":%lld}\n",
            w, k.width, k.height, k.depth, json_string(window_name(d, w)).c_str(), hints.c_str(),
            pid.empty() ? 0L : pid[0], now_ms());
        std::fflush(stdout);
      } else if (e.type == ConfigureNotify && e.xconfigure.event == root && known.count(e.xconfigure.window)) {
        known[e.xconfigure.window].width = e.xconfigure.width;
        known[e.xconfigure.window].height = e.xconfigure.height;
      } else if (e.type == UnmapNotify && e.xunmap.event == root) {
        std::printf("{\"event\":\"unmap\",\"id\":\"%lu\",\"at\":%lld}\n", e.xunmap.window, now_ms());
        std::fflush(stdout);
      } else if (e.type == DestroyNotify && e.xdestroywindow.event == root) {
        known.erase(e.xdestroywindow.window);
      }
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) {
      char buf[64];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) break;
  }
  XCloseDisplay(d);
  return 0;
}

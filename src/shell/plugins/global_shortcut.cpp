// Global shortcuts for the page: key grabs on the X root window, over a display connection of
// their own served by one thread ("x11-shortcuts"), so GTK's connection is never touched from
// another thread. Each press and release of a registered shortcut reaches the page as the event
// "global-shortcut://event" {shortcut, state: "Pressed" | "Released"}, and on the channel the
// registering call named as its handler ("__CHANNEL__:" and an event name), if any. Xlib is
// loaded when the first shortcut is registered.

#include "shell/plugins/args.h"
#include "shell/plugins/plugins.h"
#include "shell/plugins/x11_keys.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gdk/gdk.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::shell::plugins {

namespace {

constexpr std::string_view EVENT = "global-shortcut://event";
constexpr std::string_view CHANNEL_PREFIX = "__CHANNEL__:";

// The Xlib calls the grabs need, looked up in the library at run time.
struct Xlib {
  void* library = nullptr;
  decltype(&::XOpenDisplay) open_display = nullptr;
  decltype(&::XCloseDisplay) close_display = nullptr;
  decltype(&::XDefaultRootWindow) default_root_window = nullptr;
  decltype(&::XKeysymToKeycode) keysym_to_keycode = nullptr;
  decltype(&::XGrabKey) grab_key = nullptr;
  decltype(&::XUngrabKey) ungrab_key = nullptr;
  decltype(&::XSync) sync = nullptr;
  decltype(&::XPending) pending = nullptr;
  decltype(&::XNextEvent) next_event = nullptr;
  decltype(&::XConnectionNumber) connection_number = nullptr;
  decltype(&::XSetErrorHandler) set_error_handler = nullptr;

  static std::expected<Xlib, std::string> load() {
    Xlib x;
    x.library = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x.library == nullptr) return std::unexpected(std::string("global shortcuts need Xlib (libX11.so.6)"));
    const auto find = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(x.library, name));
      return fn != nullptr;
    };
    if (!find(x.open_display, "XOpenDisplay") || !find(x.close_display, "XCloseDisplay") ||
        !find(x.default_root_window, "XDefaultRootWindow") || !find(x.keysym_to_keycode, "XKeysymToKeycode") ||
        !find(x.grab_key, "XGrabKey") || !find(x.ungrab_key, "XUngrabKey") || !find(x.sync, "XSync") ||
        !find(x.pending, "XPending") || !find(x.next_event, "XNextEvent") ||
        !find(x.connection_number, "XConnectionNumber") || !find(x.set_error_handler, "XSetErrorHandler")) {
      return std::unexpected(std::string("global shortcuts: this Xlib lacks a needed call"));
    }
    return x;
  }
};

// The grabs themselves are checked requests on the connection's XCB side: each answers with its
// own error. Xlib reports errors through one handler for the whole process, which GDK replaces
// with its own while it holds an error trap on the main thread; a refusal that came then would
// have read as a grab.
struct Xcb {
  using ConnectionOf = xcb_connection_t* (*)(Display*);
  ConnectionOf connection_of = nullptr;
  decltype(&::xcb_grab_key_checked) grab_key_checked = nullptr;
  decltype(&::xcb_request_check) request_check = nullptr;

  static std::expected<Xcb, std::string> load() {
    Xcb x;
    void* bridge = ::dlopen("libX11-xcb.so.1", RTLD_NOW | RTLD_LOCAL);
    void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (bridge == nullptr || xcb == nullptr)
      return std::unexpected(std::string("global shortcuts need libX11-xcb.so.1 and libxcb.so.1"));
    x.connection_of = reinterpret_cast<ConnectionOf>(::dlsym(bridge, "XGetXCBConnection"));
    x.grab_key_checked = reinterpret_cast<decltype(x.grab_key_checked)>(::dlsym(xcb, "xcb_grab_key_checked"));
    x.request_check = reinterpret_cast<decltype(x.request_check)>(::dlsym(xcb, "xcb_request_check"));
    if (x.connection_of == nullptr || x.grab_key_checked == nullptr || x.request_check == nullptr)
      return std::unexpected(std::string("global shortcuts: this XCB lacks a needed call"));
    return x;
  }
};

// Errors on our connection (an ungrab's; the grabs check their own) are dropped; every other
// connection's errors go to the handler installed before ours (GDK's).
std::atomic<Display*> g_display{nullptr};
XErrorHandler g_previous = nullptr;
std::once_flag g_handler_installed;
int on_x_error(Display* display, XErrorEvent* event) {
  if (display == g_display.load()) return 0;
  return g_previous ? g_previous(display, event) : 0;
}

// A grab with Caps Lock and Num Lock on as well as off, so they do not hide the shortcut.
constexpr std::array<unsigned, 4> LOCK_VARIANTS = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned MODIFIERS = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

class Grabber {
 public:
  explicit Grabber(std::weak_ptr<Application> app) : app_(std::move(app)) {}
  ~Grabber() { stop(); }

  // Runs `job` on the X thread (starting it on first use); a failure to start is handed to
  // `failed`.
  void submit(std::function<void()> job, const std::function<void(std::string)>& failed) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      failed("the application is closing");
      return;
    }
    if (!started_) {
      started_ = true;
      start_error_ = start();
    }
    if (!start_error_.empty()) {
      failed(start_error_);
      return;
    }
    jobs_.push_back(std::move(job));
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
  }

  // X thread only, inside jobs.
  std::expected<void, std::string> grab(const std::string& text, const std::string& channel) {
    auto shortcut = parse_shortcut(text);
    if (!shortcut) return std::unexpected(shortcut.error());
    for (const Grab& g : grabs_) {
      if (g.shortcut == *shortcut) return std::unexpected(fmt::format("the shortcut {} is already registered", text));
    }
    const KeyCode code = x_.keysym_to_keycode(display_, shortcut->keysym);
    if (code == 0) return std::unexpected(fmt::format("the keyboard has no key for the shortcut {}", text));
    xcb_connection_t* connection = xcb_.connection_of(display_);
    std::array<xcb_void_cookie_t, LOCK_VARIANTS.size()> cookies{};
    for (std::size_t i = 0; i < LOCK_VARIANTS.size(); ++i) {
      cookies[i] = xcb_.grab_key_checked(connection, 0, static_cast<xcb_window_t>(root_),
                                         static_cast<std::uint16_t>(shortcut->modifiers | LOCK_VARIANTS[i]), code,
                                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
    int error = 0;
    for (const xcb_void_cookie_t cookie : cookies) {
      if (xcb_generic_error_t* refused = xcb_.request_check(connection, cookie)) {
        if (error == 0) error = refused->error_code;
        std::free(refused);
      }
    }
    if (error != 0) {
      ungrab_key(code, shortcut->modifiers);
      if (error == BadAccess) {
        return std::unexpected(fmt::format("the shortcut {} is already taken by another application", text));
      }
      return std::unexpected(fmt::format("the shortcut {} could not be registered (X error {})", text, error));
    }
    grabs_.push_back({std::move(*shortcut), text, channel, code});
    return {};
  }
  void ungrab(const std::string& text) {
    auto shortcut = parse_shortcut(text);
    if (!shortcut) return;
    std::erase_if(grabs_, [&](const Grab& g) {
      if (!(g.shortcut == *shortcut)) return false;
      ungrab_key(g.code, g.shortcut.modifiers);
      return true;
    });
  }
  void ungrab_all() {
    for (const Grab& g : grabs_) ungrab_key(g.code, g.shortcut.modifiers);
    grabs_.clear();
  }
  bool is_registered(const std::string& text) const {
    auto shortcut = parse_shortcut(text);
    if (!shortcut) return false;
    return std::any_of(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.shortcut == *shortcut; });
  }

  void stop() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return;
      stopping_ = true;
      const std::uint64_t one = 1;
      (void)::write(wake_, &one, sizeof one);
      thread = std::move(thread_);
    }
    thread.join();
    ::close(wake_);
  }

 private:
  struct Grab {
    Shortcut shortcut;
    std::string text;     // as the page wrote it
    std::string channel;  // the event of the handler channel; empty without one
    KeyCode code;
  };

  void ungrab_key(KeyCode code, unsigned modifiers) {
    for (unsigned lock : LOCK_VARIANTS) x_.ungrab_key(display_, code, modifiers | lock, root_);
    x_.sync(display_, False);
  }

  // Under mutex_.
  std::string start() {
    auto x = Xlib::load();
    if (!x) return x.error();
    x_ = *x;
    auto xcb = Xcb::load();
    if (!xcb) return xcb.error();
    xcb_ = *xcb;
    GdkDisplay* gdk = gdk_display_get_default();
    const char* name = gdk ? gdk_display_get_name(gdk) : nullptr;
    display_ = x_.open_display(name);
    if (display_ == nullptr) return "global shortcuts: the X display cannot be opened";
    root_ = x_.default_root_window(display_);
    g_display = display_;
    std::call_once(g_handler_installed, [this] { g_previous = x_.set_error_handler(on_x_error); });
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return "global shortcuts: no wake-up descriptor";
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  void serve() {
    pthread_setname_np(pthread_self(), "x11-shortcuts");
    const int xfd = x_.connection_number(display_);
    while (true) {
      std::deque<std::function<void()>> jobs;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        jobs.swap(jobs_);
        stopping = stopping_;
      }
      for (auto& job : jobs) job();
      if (stopping) break;
      while (x_.pending(display_) > 0) {
        XEvent event;
        x_.next_event(display_, &event);
        if (event.type == KeyPress || event.type == KeyRelease) deliver(event.xkey, event.type == KeyPress);
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)::read(wake_, &count, sizeof count);
      }
    }
    ungrab_all();
    x_.close_display(display_);
  }

  void deliver(const XKeyEvent& key, bool pressed) {
    std::pair<std::string, std::string> target;  // the shortcut's text and channel
    if (pressed) {
      const unsigned modifiers = key.state & MODIFIERS;
      for (const Grab& g : grabs_) {
        if (g.code == key.keycode && g.shortcut.modifiers == modifiers) target = {g.text, g.channel};
      }
      if (target.first.empty()) return;
      held_[key.keycode] = target;
    } else {
      // The modifiers may be let go first: the release belongs to the shortcut its key pressed.
      const auto it = held_.find(key.keycode);
      if (it == held_.end()) return;
      target = std::move(it->second);
      held_.erase(it);
    }
    auto app = app_.lock();
    if (!app) return;
    const nlohmann::json payload{{"shortcut", target.first}, {"state", pressed ? "Pressed" : "Released"}};
    app->emit(EVENT, payload);
    if (!target.second.empty()) app->emit(target.second, payload);
  }

  std::weak_ptr<Application> app_;
  std::mutex mutex_;
  bool started_ = false;                    // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::string start_error_;                 // guarded by mutex_
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  std::thread thread_;
  int wake_ = -1;
  // The X thread's own once started.
  Xlib x_;
  Xcb xcb_;
  Display* display_ = nullptr;
  Window root_ = 0;
  std::vector<Grab> grabs_;
  std::map<unsigned, std::pair<std::string, std::string>> held_;  // keys down that pressed a shortcut
};

// The shortcut texts of a call: "shortcuts" (a list) or "shortcut" (one).
std::expected<std::vector<std::string>, std::string> shortcuts_arg(const nlohmann::json& args, std::string_view command,
                                                                   std::string_view key) {
  const nlohmann::json& value = value_arg(args, key);
  if (value.is_null()) return std::unexpected(missing_key(command, key));
  std::vector<std::string> texts;
  if (value.is_string()) {
    texts.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (!item.is_string()) return std::unexpected(wrong_kind(command, key, "a list of strings"));
      texts.push_back(item.get<std::string>());
    }
  } else {
    return std::unexpected(wrong_kind(command, key, "a string or a list of strings"));
  }
  return texts;
}

}  // namespace

void install_global_shortcut(Application& app) {
  auto grabber = std::make_shared<Grabber>(app.weak_from_this());
  // The grabs go with the X connection before the process ends.
  app.add_shutdown_step([grabber] { grabber->stop(); });
  app.add_plugin("global-shortcut", [grabber](std::string_view command, const Invocation& call, Responder reply) {
    const auto failed = [reply](std::string text) mutable { reply.reject(text); };
    if (command == "register" || command == "register_all") {
      auto texts = shortcuts_arg(call.args, command,
                                 command == "register" && call.args.contains("shortcut") ? "shortcut" : "shortcuts");
      if (!texts) {
        reply.reject(texts.error());
        return true;
      }
      for (const std::string& text : *texts) {
        if (auto parsed = parse_shortcut(text); !parsed) {
          reply.reject(parsed.error());
          return true;
        }
      }
      std::string channel;
      if (const nlohmann::json& handler = value_arg(call.args, "handler"); !handler.is_null()) {
        const std::string wire = handler.is_string() ? handler.get<std::string>() : std::string();
        if (!wire.starts_with(CHANNEL_PREFIX) || wire.size() == CHANNEL_PREFIX.size()) {
          reply.reject(wrong_kind(command, "handler", "a channel"));
          return true;
        }
        channel = wire.substr(CHANNEL_PREFIX.size());
      }
      Grabber* g = grabber.get();
      grabber->submit(
          [g, texts = std::move(*texts), channel = std::move(channel), reply]() mutable {
            // All or none: a refused shortcut releases the ones of this call grabbed before it.
            for (std::size_t i = 0; i < texts.size(); ++i) {
              if (auto grabbed = g->grab(texts[i], channel); !grabbed) {
                for (std::size_t j = 0; j < i; ++j) g->ungrab(texts[j]);
                reply.reject(grabbed.error());
                return;
              }
            }
            reply.resolve(nullptr);
          },
          failed);
      return true;
    }
    if (command == "unregister") {
      auto texts = shortcuts_arg(call.args, command, call.args.contains("shortcut") ? "shortcut" : "shortcuts");
      if (!texts) {
        reply.reject(texts.error());
        return true;
      }
      Grabber* g = grabber.get();
      grabber->submit(
          [g, texts = std::move(*texts), reply]() mutable {
            for (const std::string& text : texts) g->ungrab(text);
            reply.resolve(nullptr);
          },
          failed);
      return true;
    }
    if (command == "unregister_all") {
      Grabber* g = grabber.get();
      grabber->submit(
          [g, reply]() mutable {
            g->ungrab_all();
            reply.resolve(nullptr);
          },
          failed);
      return true;
    }
    if (command == "is_registered") {
      auto text = text_arg(call.args, command, "shortcut");
      if (!text) {
        reply.reject(text.error());
        return true;
      }
      Grabber* g = grabber.get();
      grabber->submit([g, text = std::move(*text), reply]() mutable { reply.resolve(g->is_registered(text)); }, failed);
      return true;
    }
    return false;
  });
}

}  // namespace tavrin::shell::plugins

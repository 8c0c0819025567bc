// The global-shortcut, updater and opener plugins from a page under a private Xvfb and a private
// session bus: key presses made by xdotool reach the page as Pressed then Released, a grab held
// by another X client is refused with a clear error, a release found on a local HTTPS feed is
// downloaded with progress events and installed into a scratch folder only when its signature
// verifies, and revealing files asks the session's file manager to show them.

#include "app/asset_pack.h"
#include "shell/application.h"
#include "shell/plugins/plugins.h"
#include "shell/plugins/x11_keys.h"
#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_feed.h"
#include "tests/support/xvfb.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
// After the test framework: Xlib defines names such as None, Bool and Status.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace tavrin::shell::plugins {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* PAGE = R"(<!doctype html><title>plugins</title><script>
const t = window.__TAVRIN__;
t.listen('global-shortcut://event', (e) => t.invoke('shortcut', e.payload));
t.listen('shell://channel/7', (e) => t.invoke('channel', e.payload));
t.listen('updater://download', (e) => t.invoke('download', e.payload));
window.call = (name, cmd, args) => t.invoke(cmd, args).then(
  (value) => t.invoke('result', { name, value: value === undefined ? null : value }),
  (error) => t.invoke('result', { name, error: String(error) }));
t.invoke('ready');
</script>)";

// What the page sent to the core, in order.
class Seen {
 public:
  void add(std::string command, json args) {
    std::lock_guard lock(mutex_);
    seen_.push_back({std::move(command), std::move(args)});
    cv_.notify_all();
  }
  // The first call of `command` whose arguments satisfy `match`, waiting up to the deadline.
  std::optional<json> wait(const std::string& command, const std::function<bool(const json&)>& match = {},
                           std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& [c, a] : seen_) {
        if (c == command && (!match || match(a))) {
          found = a;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<json> all(const std::string& command) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& [c, a] : seen_) {
      if (c == command) out.push_back(a);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, json>> seen_;
};

// One X server and one session bus for the whole program: GTK keeps its first display
// connection, and GIO its first session bus, for the life of the process.
testing::Xvfb* g_xvfb = nullptr;
testing::PrivateBus* g_bus = nullptr;
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    g_xvfb = new testing::Xvfb();
    g_bus = new testing::PrivateBus();
    if (g_bus->ready()) ::setenv("DBUS_SESSION_BUS_ADDRESS", g_bus->address().c_str(), 1);
  }
  void TearDown() override {
    delete g_bus;
    g_bus = nullptr;
    delete g_xvfb;
    g_xvfb = nullptr;
  }
};

// A file manager on the session bus that only records what it was asked to show, serving on a
// thread and main context of its own.
class FileManagerStandIn {
 public:
  explicit FileManagerStandIn(const std::string& address) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 30s, [&] { return state_ != State::Starting; });
  }
  ~FileManagerStandIn() {
    if (loop_) {
      g_main_context_invoke(
          context_,
          +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }
  bool owns_name() {
    std::lock_guard lock(mutex_);
    return state_ == State::Owning;
  }
  // The first ShowItems call, waiting up to the deadline: (uris, startup id).
  std::optional<std::pair<std::vector<std::string>, std::string>> wait_call() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 30s, [&] { return !calls_.empty(); });
    if (calls_.empty()) return std::nullopt;
    return calls_.front();
  }

 private:
  enum class State { Starting, Owning, Failed };

  void serve(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup_id' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer self) {
          GVariantIter* uris = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(as&s)", &uris, &startup);
          std::vector<std::string> list;
          const gchar* uri = nullptr;
          while (g_variant_iter_next(uris, "&s", &uri)) list.emplace_back(uri);
          g_variant_iter_free(uris);
          auto* me = static_cast<FileManagerStandIn*>(self);
          {
            std::lock_guard lock(me->mutex_);
            me->calls_.emplace_back(std::move(list), startup);
          }
          me->cv_.notify_all();
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    bool owning = false;
    if (bus && info) {
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owning = result == 1;  // the primary owner
        g_variant_unref(reply);
      }
    }
    if (owning) loop_ = g_main_loop_new(context_, FALSE);
    {
      std::lock_guard lock(mutex_);
      state_ = owning ? State::Owning : State::Failed;
    }
    cv_.notify_all();
    if (loop_) {
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    }
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::Starting;
  std::vector<std::pair<std::vector<std::string>, std::string>> calls_;
};
const auto* const x_server = ::testing::AddGlobalTestEnvironment(new XServer);

class PluginsUnderX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_xvfb && g_xvfb->ready());
    ASSERT_TRUE(g_bus && g_bus->ready());
  }

  // Runs the shell with the plugins under test; `body` drives it from another thread.
  void run(const std::function<void(Application&)>& body) {
    const app::PackedAssets packed = [] {
      const testing::TempDir root;
      std::ofstream(root.path() / "index.html") << PAGE;
      return app::pack_directory(root.path(), 1);
    }();
    const app::PackedAssets::View view = packed.view();
    app::Context context = app::make_context(view.table);
    context.windows[0].visible = true;
    context.updater.endpoints = {feed_.feed_url()};
    context.updater.pubkey = feed_.key.public_key_base64();
    context.updater.extra_root_certificates = {feed_.ca.certificate_pem()};
    context.updater.install_path = feed_.program;
    int argc = 1;
    char name[] = "plugins_x11_test";
    char* args[] = {name, nullptr};
    char** argv = args;
    auto made = Application::create(std::move(context), {}, argc, argv);
    ASSERT_TRUE(made) << made.error();
    std::shared_ptr<Application> app = *made;
    register_all(*app);
    app->set_command_handler([this](Invocation call, Responder reply) {
      reply.resolve(nullptr);
      seen_.add(call.command, call.args);
      return true;
    });
    std::thread driver;
    app->run([&](Application& a) -> std::expected<void, std::string> {
      driver = std::thread([&] {
        if (seen_.wait("ready")) body(a);
        a.quit();
      });
      return {};
    });
    driver.join();
  }

  // One call from the page; its answer: {value} or {error}.
  json call(Application& app, const std::string& cmd, const json& args) {
    const std::string name = "call-" + std::to_string(next_++);
    app.evaluate_script("main", "call(" + json(name).dump() + ", " + json(cmd).dump() + ", " + args.dump() + ");");
    auto answer = seen_.wait("result", [&](const json& a) { return a["name"] == name; });
    if (!answer) return json{{"error", "no answer"}};
    answer->erase("name");
    return *answer;
  }

  void key(const std::string& keys) { ASSERT_EQ(testing::run_to_end({"xdotool", "key", keys}, 10s), 0) << keys; }

  Seen seen_;
  int next_ = 0;
  testing::UpdateFeed feed_;
};

TEST_F(PluginsUnderX, ARegisteredShortcutFiresPressedThenReleasedUntilUnregistered) {
  run([&](Application& app) {
    EXPECT_EQ(call(app, "plugin:global-shortcut|register", {{"shortcuts", {"Control+Shift+KeyM"}}}),
              (json{{"value", nullptr}}));
    EXPECT_EQ(call(app, "plugin:global-shortcut|is_registered", {{"shortcut", "ctrl+shift+m"}}),
              (json{{"value", true}}));
    key("ctrl+shift+m");
    const auto released = seen_.wait("shortcut", [](const json& e) { return e["state"] == "Released"; });
    ASSERT_TRUE(released);
    const std::vector<json> events = seen_.all("shortcut");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (json{{"shortcut", "Control+Shift+KeyM"}, {"state", "Pressed"}}));
    EXPECT_EQ(events[1], (json{{"shortcut", "Control+Shift+KeyM"}, {"state", "Released"}}));
    // Without the modifiers the key is the focused window's, not the shortcut.
    key("m");

    EXPECT_EQ(call(app, "plugin:global-shortcut|unregister", {{"shortcuts", {"Control+Shift+KeyM"}}}),
              (json{{"value", nullptr}}));
    EXPECT_EQ(call(app, "plugin:global-shortcut|is_registered", {{"shortcut", "Control+Shift+KeyM"}}),
              (json{{"value", false}}));
    // A handler channel hears its own shortcut's presses as well.
    ASSERT_EQ(call(app, "plugin:global-shortcut|register",
                   {{"shortcuts", {"F5"}}, {"handler", "__CHANNEL__:shell://channel/7"}}),
              (json{{"value", nullptr}}));
    EXPECT_EQ(call(app, "plugin:global-shortcut|register", {{"shortcuts", {"F6"}}, {"handler", 7}}),
              (json{{"error", "invalid args `handler` for command `register`: expected a channel"}}));
    key("ctrl+shift+m");
    key("F5");
    // The F5 press comes after anything the first key could have caused.
    ASSERT_TRUE(
        seen_.wait("shortcut", [](const json& e) { return e["shortcut"] == "F5" && e["state"] == "Released"; }));
    EXPECT_EQ(seen_.all("shortcut").size(), 4u);
    ASSERT_TRUE(seen_.wait("channel", [](const json& e) { return e["state"] == "Released"; }));
    EXPECT_EQ(seen_.all("channel"), (std::vector<json>{{{"shortcut", "F5"}, {"state", "Pressed"}},
                                                       {{"shortcut", "F5"}, {"state", "Released"}}}));
  });
}

TEST_F(PluginsUnderX, AShortcutHeldByAnotherClientOrMalformedIsRefused) {
  Display* other = XOpenDisplay(g_xvfb->display().c_str());
  ASSERT_NE(other, nullptr);
  const KeyCode g = XKeysymToKeycode(other, XK_g);
  XGrabKey(other, g, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  run([&](Application& app) {
    EXPECT_EQ(call(app, "plugin:global-shortcut|register", {{"shortcuts", {"Digit1", "Control+Alt+KeyG"}}}),
              (json{{"error", "the shortcut Control+Alt+KeyG is already taken by another application"}}));
    // All or none: the first of the call was let go again.
    EXPECT_EQ(call(app, "plugin:global-shortcut|is_registered", {{"shortcut", "Digit1"}}), (json{{"value", false}}));
    // Refused as well while the process's Xlib error handler is another's, as GDK's is while it
    // holds an error trap on the main thread.
    const XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    EXPECT_EQ(call(app, "plugin:global-shortcut|register", {{"shortcuts", {"Control+Alt+KeyG"}}}),
              (json{{"error", "the shortcut Control+Alt+KeyG is already taken by another application"}}));
    XSetErrorHandler(before);
    EXPECT_EQ(call(app, "plugin:global-shortcut|is_registered", {{"shortcut", "Control+Alt+KeyG"}}),
              (json{{"value", false}}));
    EXPECT_EQ(call(app, "plugin:global-shortcut|register", {{"shortcuts", {"Control+Hyper+KeyM"}}}),
              (json{{"error", "invalid shortcut \"Control+Hyper+KeyM\": unknown modifier Hyper"}}));
    EXPECT_EQ(call(app, "plugin:global-shortcut|register", {{"shortcuts", {"Numpad1"}}}), (json{{"value", nullptr}}));
    EXPECT_EQ(call(app, "plugin:global-shortcut|register", {{"shortcuts", {"numpad1"}}}),
              (json{{"error", "the shortcut numpad1 is already registered"}}));
  });
  XCloseDisplay(other);
}

TEST_F(PluginsUnderX, AFoundUpdateIsDownloadedWithProgressAndInstalledOnlyWhenItsSignatureVerifies) {
  const std::string platform = updater::default_targets().front();
  std::string tampered = feed_.package;
  tampered[100] ^= 0x01;
  run([&](Application& app) {
    feed_.serve(feed_.release("0.6.0", platform), &tampered);
    json found = call(app, "plugin:updater|check", json::object());
    ASSERT_TRUE(found.contains("value") && found["value"].is_object()) << found;
    EXPECT_EQ(call(app, "plugin:updater|download_and_install", {{"rid", found["value"]["rid"]}}),
              (json{{"error", "the update 0.6.0 is not signed with the trusted key; it was not installed"}}));
    EXPECT_EQ(feed_.installed(), testing::UpdateFeed::OLD_PROGRAM);

    feed_.serve(feed_.release("0.6.0", platform));
    found = call(app, "plugin:updater|check", json::object());
    ASSERT_TRUE(found.contains("value") && found["value"].is_object()) << found;
    const json rid = found["value"]["rid"];
    EXPECT_EQ(found["value"]["rawJson"]["version"], "0.6.0");
    EXPECT_EQ(call(app, "plugin:updater|download_and_install", {{"rid", rid}}), (json{{"value", nullptr}}));
    EXPECT_EQ(feed_.installed(), feed_.package);
    // Events are delivered in order; the last one for this rid is Finished.
    ASSERT_TRUE(seen_.wait("download", [&](const json& e) { return e["rid"] == rid && e["event"] == "Finished"; }));
    std::vector<json> events;
    for (const json& e : seen_.all("download")) {
      if (e["rid"] == rid) events.push_back(e);
    }
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(),
              (json{{"rid", rid}, {"event", "Started"}, {"data", {{"contentLength", feed_.package.size()}}}}));
    std::size_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      received += events[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(received, feed_.package.size());
    EXPECT_EQ(events.back()["event"], "Finished");

    EXPECT_EQ(call(app, "plugin:updater|download_and_install", {{"rid", 999}}),
              (json{{"error", "resource id 999 is invalid"}}));
  });
}

// The items themselves are shown, selected, by the file manager: one call with every file's
// address, not the folder opened.
TEST_F(PluginsUnderX, RevealingFilesAsksTheFileManagerToShowThem) {
  FileManagerStandIn file_manager(g_bus->address());
  ASSERT_TRUE(file_manager.owns_name());
  const testing::TempDir dir;
  const std::string first = dir.file("take one.wav");
  const std::string second = dir.file("take#2.wav");
  std::ofstream(first) << "";
  std::ofstream(second) << "";
  run([&](Application& app) {
    EXPECT_EQ(call(app, "plugin:opener|reveal_item_in_dir", {{"paths", {first, second}}}), (json{{"value", nullptr}}));
  });
  const auto shown = file_manager.wait_call();
  ASSERT_TRUE(shown);
  const auto uri = [](const std::string& path) {
    gchar* text = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = text ? text : "";
    g_free(text);
    return out;
  };
  EXPECT_EQ(shown->first, (std::vector<std::string>{uri(first), uri(second)}));
  EXPECT_EQ(shown->second, "");
  EXPECT_NE(uri(first).find("take%20one.wav"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::shell::plugins

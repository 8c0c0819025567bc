// Plugin editors in the shell's windows under a private Xvfb, driven through the command table
// as the interface drives them: the project's CLAP and VST3 test plugins embed X11 child windows
// that paint, follow the window when the user resizes it and ask for sizes of their own. Every
// way an editor closes gives one "plugin://editor-closed"; the VST3 run loop calls the editor on
// the main thread; failures give the editor's error texts.

#include "app/asset_pack.h"
#include "audio/plugins/host_api.h"
#include "audio/plugins/main_thread.h"
#include "audio/plugins/param_ring.h"
#include "audio/plugins/registry.h"
#include "ipc/dispatch.h"
#include "lib/panic_hook.h"
#include "runtime/runtime.h"
#include "shell/application.h"
#include "state/app_state.h"
#include "tests/plugins/editor_probe.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_fx.h"
#include "tests/support/wait.h"
#include "tests/support/xvfb.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <variant>

// Last: the X11 headers' macros would rename names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Bool

namespace tavrin::shell {
namespace {

namespace fs = std::filesystem;
namespace fx = testing::test_fx;
using audio::plugins::PluginFormat;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* CLOSED = "plugin://editor-closed";

fs::path clap_library() { return fx::vst3_dir().parent_path() / "clap" / "tavrin_test.clap"; }

// Calls probe `name` of the loaded plugin library `library`.
template <typename R, typename... A>
R probe(const fs::path& library, const char* name, A... args) {
  void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) throw std::runtime_error("the plugin library is not loaded: " + library.string());
  auto f = reinterpret_cast<R (*)(A...)>(dlsym(h, name));
  dlclose(h);
  if (!f) throw std::runtime_error(std::string("no probe ") + name);
  return f(args...);
}

struct Plugin {
  PluginFormat format;
  fs::path library;  // where the probes are
  std::string path;  // as the node names it
  std::string id;
};
Plugin clap_plugin(std::string id = "gain") {
  return {PluginFormat::Clap, clap_library(), clap_library().string(), std::move(id)};
}
Plugin vst3_plugin(std::string id = fx::SEPARATE) {
  return {PluginFormat::Vst3, fx::library(), fx::bundle().string(), std::move(id)};
}

const test_plugins::EditorProbe& editor_of(const Plugin& plugin) {
  return *probe<const test_plugins::EditorProbe*>(plugin.library, "tavrin_probe_editor");
}

// One shell for every test, with its main loop on a thread of its own, the command table, and a
// display connection of the test's, acting as the user and the window manager.
class PluginEditors : public ::testing::Test {
 public:
  static void shut_down() {
    if (!app_) return;
    (*app_)->quit();
    loop_->join();
    XCloseDisplay(x_);
    delete xvfb_;  // stops the server by its pid
    delete home_;
    // The shell, the runtime and the plugins go with the process.
  }

 protected:
  static void SetUpTestSuite() {
    if (app_) return;
    xvfb_ = new testing::Xvfb();
    ASSERT_TRUE(xvfb_->ready());
    home_ = new tavrin::testing::TempDir();
    fs::create_symlink(fx::vst3_dir(), home_->path() / ".vst3");
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("CLAP_PATH", clap_library().parent_path().c_str(), 1);

    std::promise<void> ready;
    loop_ = new std::thread([&ready] {
      const tavrin::testing::TempDir root;
      std::ofstream(root.path() / "index.html") << "<!doctype html><title>unused</title>";
      static const app::PackedAssets packed = app::pack_directory(root.path(), 1);
      static const app::PackedAssets::View view = packed.view();
      app::Context context = app::make_context(view.table);
      context.windows.clear();
      int argc = 1;
      char name[] = "plugin_editor_test";
      char* args[] = {name, nullptr};
      char** argv = args;
      auto made = Application::create(std::move(context), {}, argc, argv);
      if (!made) std::abort();
      app_ = new std::shared_ptr<Application>(*made);
      handle_ = new std::shared_ptr<testing::RecordingAppHandle>(
          std::make_shared<testing::RecordingAppHandle>((*app_)->handle()));
      lib::APP_HANDLE.set(*handle_);
      main_thread_ = pthread_self();
      (*app_)->run([&ready](Application&) -> std::expected<void, std::string> {
        ready.set_value();
        return {};
      });
    });
    ready.get_future().wait();

    runtime_ = new runtime::Runtime(runtime::RuntimeOptions{.worker_threads = 2, .name = "ipc"});
    auto state = state::AppState::spawn();
    ASSERT_TRUE(state);
    dispatcher_ = new ipc::Dispatcher(
        ipc::Services{std::make_shared<state::AppState>(std::move(*state)), *handle_, runtime_, nullptr, nullptr});
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
    // The VST3 module would be unloaded with its last instance; the probes read it after that.
    ASSERT_NE(dlopen(fx::library().c_str(), RTLD_NOW), nullptr);
  }

  // The command's answer as {"ok": value} or {"error": text}.
  static json call(std::string command, json args) {
    auto answered = std::make_shared<std::promise<ipc::Answer>>();
    auto future = answered->get_future();
    (*app_)->run_on_main_thread([command = std::move(command), args = std::move(args), answered]() mutable {
      ipc::Invocation invocation{std::move(command), std::move(args),
                                 [answered](ipc::Answer answer) { answered->set_value(std::move(answer)); }};
      if (!dispatcher_->dispatch(invocation)) answered->set_value(std::unexpected(std::string("not found")));
    });
    if (future.wait_for(30s) != std::future_status::ready) return json{{"error", "no answer"}};
    const ipc::Answer answer = future.get();
    if (!answer) return json{{"error", answer.error()}};
    return json{{"ok", json::parse(answer->dump())}};
  }
  static json open(const std::string& node, const std::string& title = "") {
    return call("open_plugin_editor", {{"nodeId", node}, {"title", title}});
  }

  static std::size_t closed_events(const std::string& node) {
    std::size_t n = 0;
    for (const json& payload : (*handle_)->payloads(CLOSED)) n += payload == node ? 1u : 0u;
    return n;
  }
  // Two turns of the main loop: whatever a close had queued there has run.
  static void settle() {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(audio::plugins::main_thread::run([] { return std::monostate{}; }));
    }
  }

  // The node's registered instance and its audio side, as a running pipeline holds it.
  static std::optional<audio::plugins::host_api::HostedNode> activate(const std::string& node, const Plugin& plugin) {
    audio::plugins::host_api::PluginActivation request;
    request.node_id = node;
    request.path = plugin.path;
    request.plugin_id = plugin.id;
    request.ring = audio::plugins::param_ring::ParamRing::create();
    request.register_instance = true;
    auto made = audio::plugins::registry::activate(plugin.format, std::move(request));
    if (!made) {
      ADD_FAILURE() << made.error();
      return std::nullopt;
    }
    return std::move(*made);
  }

  struct Geometry {
    int width = 0;
    int height = 0;
  };
  static Geometry geometry(Window window) {
    Window root = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    if (!XGetGeometry(x_, window, &root, &x, &y, &width, &height, &border, &depth)) return {};
    return {static_cast<int>(width), static_cast<int>(height)};
  }
  static Window parent_of(Window window) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x_, window, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    return parent;
  }
  static bool top_level_exists(Window window) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count);
    const bool found = std::find(children, children + count, window) != children + count;
    if (children) XFree(children);
    return found;
  }
  static std::string title_of(Window window) {
    char* name = nullptr;
    if (!XFetchName(x_, window, &name) || !name) return {};
    std::string out = name;
    XFree(name);
    return out;
  }
  static unsigned long pixel(Window window, int x, int y) {
    XImage* image = XGetImage(x_, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0UL;
    const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
  }
  static void user_closes(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, window, False, NoEventMask, &event);
    XFlush(x_);
  }
  static void user_resizes(Window window, int width, int height) {
    XResizeWindow(x_, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(x_);
  }

  static inline testing::Xvfb* xvfb_ = nullptr;
  static inline tavrin::testing::TempDir* home_ = nullptr;
  static inline std::thread* loop_ = nullptr;
  static inline std::shared_ptr<Application>* app_ = nullptr;
  static inline std::shared_ptr<testing::RecordingAppHandle>* handle_ = nullptr;
  static inline pthread_t main_thread_{};
  static inline runtime::Runtime* runtime_ = nullptr;
  static inline ipc::Dispatcher* dispatcher_ = nullptr;
  static inline Display* x_ = nullptr;
};

class Shell final : public ::testing::Environment {
 public:
  void TearDown() override { PluginEditors::shut_down(); }
};
[[maybe_unused]] const auto* const shell_environment = ::testing::AddGlobalTestEnvironment(new Shell);

const json OK = {{"ok", nullptr}};

enum class CloseBy { User, Command, NodeDropped, Released, Reactivated };
struct Lifecycle {
  const char* node;
  bool vst3;
  CloseBy by;
};

class EditorLifecycle : public PluginEditors, public ::testing::WithParamInterface<Lifecycle> {};

TEST_P(EditorLifecycle, OpensPaintsResizesAndClosesOnce) {
  const Lifecycle c = GetParam();
  const Plugin plugin = c.vst3 ? vst3_plugin() : clap_plugin();
  const std::string node = c.node;
  auto audio = activate(node, plugin);
  ASSERT_TRUE(audio);
  EXPECT_EQ(call("plugin_status", {{"nodeId", node}})["ok"]["hasEditor"], true);

  ASSERT_EQ(open(node), OK);
  const test_plugins::EditorProbe& editor = editor_of(plugin);
  ASSERT_TRUE(testing::wait_until([&] { return editor.child.load() != 0; }));
  const Window child = editor.child.load();
  const Window top = parent_of(child);
  ASSERT_TRUE(top_level_exists(top));
  EXPECT_EQ(title_of(top), "Plugin") << "an empty title";
  // The plugin's 640 × 480 plus the 32 a frame's title bar is reckoned at where no window
  // manager frames the window.
  EXPECT_TRUE(testing::wait_until([&] { return geometry(top).width == 640 && geometry(top).height == 512; }))
      << geometry(top).width << "x" << geometry(top).height;
  EXPECT_TRUE(testing::wait_until([&] {
    return editor.paints.load() > 0 && pixel(child, 5, 5) == test_plugins::EDITOR_COLOUR;
  })) << "the editor paints its window";

  // An open editor is only focused.
  EXPECT_EQ(open(node, "Again"), OK);
  EXPECT_EQ(editor.child.load(), child);
  EXPECT_EQ(title_of(top), "Plugin");

  // The plugin asks for 700 × 500: a CLAP editor's window grows around it, a VST3 editor's
  // takes it as its inner size.
  if (c.vst3) {
    probe<void>(plugin.library, "tavrin_probe_request_resize", 700u, 500u);
  } else {
    EXPECT_TRUE(probe<bool>(plugin.library, "tavrin_probe_request_resize", 700u, 500u));
  }
  const int height = c.vst3 ? 500 : 532;
  EXPECT_TRUE(testing::wait_until([&] {
    return geometry(top).width == 700 && geometry(top).height == height && geometry(child).width == 700 &&
           geometry(child).height == height;
  })) << geometry(top).width
      << "x" << geometry(top).height;
  // Sizes outside 100..8000 are not asked for.
  if (!c.vst3) {
    EXPECT_TRUE(probe<bool>(plugin.library, "tavrin_probe_request_resize", 90u, 600u));
  }

  // The user resizes the window; the editor follows.
  user_resizes(top, 900, 700);
  EXPECT_TRUE(testing::wait_until([&] { return geometry(child).width == 900 && geometry(child).height == 700; }));
  EXPECT_EQ(geometry(top).width, 900) << "the ignored request changed nothing";

  // The editor's events were handled on the main thread: CLAP from its timer, VST3 from the run
  // loop's descriptor and timer callbacks.
  EXPECT_TRUE(pthread_equal(editor.pump_thread.load(), main_thread_));
  if (c.vst3) {
    int fds = 0;
    int timers = 0;
    unsigned long fd_on = 0;
    unsigned long timer_on = 0;
    probe<void>(plugin.library, "tavrin_probe_run_loop", &fds, &timers, &fd_on, &timer_on);
    EXPECT_GT(fds, 0);
    EXPECT_GT(timers, 0);
    EXPECT_TRUE(pthread_equal(fd_on, main_thread_));
    EXPECT_TRUE(pthread_equal(timer_on, main_thread_));
  }

  std::optional<audio::plugins::host_api::HostedNode> again;
  switch (c.by) {
    case CloseBy::User: user_closes(top); break;
    case CloseBy::Command: EXPECT_EQ(call("close_plugin_editor", {{"nodeId", node}}), OK); break;
    case CloseBy::NodeDropped: audio.reset(); break;  // reclaimed by the next tick
    case CloseBy::Released: audio::plugins::registry::forget(node); break;
    case CloseBy::Reactivated: again = activate(node, plugin); break;
  }
  EXPECT_TRUE(testing::wait_until([&] { return closed_events(node) == 1 && !top_level_exists(top); }));
  settle();
  EXPECT_EQ(closed_events(node), 1u);
  EXPECT_EQ(editor.child.load(), 0u) << "the view was removed while its window still existed";

  audio::plugins::registry::forget(node);
  audio.reset();
  again.reset();
}

INSTANTIATE_TEST_SUITE_P(BothFormats, EditorLifecycle,
                         ::testing::Values(Lifecycle{"clap-user", false, CloseBy::User},
                                           Lifecycle{"clap-command", false, CloseBy::Command},
                                           Lifecycle{"clap-dropped", false, CloseBy::NodeDropped},
                                           Lifecycle{"clap-released", false, CloseBy::Released},
                                           Lifecycle{"clap-reactivated", false, CloseBy::Reactivated},
                                           Lifecycle{"vst3-user", true, CloseBy::User},
                                           Lifecycle{"vst3-command", true, CloseBy::Command},
                                           Lifecycle{"vst3-dropped", true, CloseBy::NodeDropped},
                                           Lifecycle{"vst3-released", true, CloseBy::Released},
                                           Lifecycle{"vst3-reactivated", true, CloseBy::Reactivated}),
                         [](const auto& test) {
                           std::string name = test.param.node;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The user closed the window before the plugin's GUI was attached to it: the close handler ran
// with no GUI to destroy, so the attach must not create one that nothing would destroy.
TEST_F(PluginEditors, AClapWindowClosedBeforeItsGuiAttachedLeavesNoGui) {
  const std::string node = "clap-closed-early";
  const Plugin plugin = clap_plugin();
  auto audio = activate(node, plugin);
  ASSERT_TRUE(audio);
  audio::plugins::host_api::PluginHost* host = audio::plugins::registry::for_node(node);
  ASSERT_NE(host, nullptr);
  const audio::plugins::editor::WindowHandle closed(handle_->get(), audio::plugins::editor::window_label(node),
                                                    1u << 30);
  EXPECT_EQ(host->embed_editor(node, closed).error(), "clap " + node + ": the editor window was closed");
  EXPECT_FALSE(probe<bool>(plugin.library, "tavrin_probe_gui_created"));

  // The next open makes its GUI afresh and shows it.
  ASSERT_EQ(open(node), OK);
  EXPECT_TRUE(testing::wait_until([&] { return editor_of(plugin).child.load() != 0; }));
  EXPECT_TRUE(probe<bool>(plugin.library, "tavrin_probe_gui_created"));
  EXPECT_EQ(call("close_plugin_editor", {{"nodeId", node}}), OK);
  EXPECT_TRUE(testing::wait_until([&] { return closed_events(node) == 1; }));
  audio::plugins::registry::forget(node);
}

struct Failure {
  const char* node;
  std::optional<Plugin> plugin;  // none: no plugin runs on the node
  bool refuse = false;           // the plugin refuses to embed its view
  std::string error;
};

class EditorFailure : public PluginEditors, public ::testing::WithParamInterface<Failure> {};

TEST_P(EditorFailure, GivesTheErrorAndClosesItsWindowOnce) {
  const Failure& f = GetParam();
  std::optional<audio::plugins::host_api::HostedNode> audio;
  if (f.plugin) {
    audio = activate(f.node, *f.plugin);
    ASSERT_TRUE(audio);
    if (f.refuse) probe<void>(f.plugin->library, "tavrin_probe_refuse_editor", true);
  }
  EXPECT_EQ(call("plugin_status", {{"nodeId", f.node}})["ok"]["hasEditor"], f.refuse) << "the status tells first";
  EXPECT_EQ(open(f.node, "Failing"), (json{{"error", "plugin error: " + f.error}}));
  EXPECT_TRUE(testing::wait_until([&] { return closed_events(f.node) == 1; }));
  settle();
  EXPECT_EQ(closed_events(f.node), 1u);
  if (f.plugin) {
    EXPECT_EQ(editor_of(*f.plugin).child.load(), 0u);
    if (f.refuse) probe<void>(f.plugin->library, "tavrin_probe_refuse_editor", false);
  }
  audio::plugins::registry::forget(f.node);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EditorFailure,
    ::testing::Values(
        Failure{"ghost", std::nullopt, false, "ghost: no plugin is running on this node"},
        Failure{"clap-plain", clap_plugin("null-vendor"), false,
                "clap " + clap_library().string() + ": gui extension: plugin does not implement it"},
        Failure{"vst3-plain", vst3_plugin(fx::SINGLE), false, "vst3 vst3-plain: plugin has no editor"},
        Failure{"clap-refusing", clap_plugin(), true,
                "clap " + clap_library().string() + ": set_parent: Failed to set the plugin GUI's parent window"},
        Failure{"vst3-refusing", vst3_plugin(), true, "vst3 vst3-refusing: editor refused to attach to the window"}),
    [](const auto& test) {
      std::string name = test.param.node;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
}  // namespace tavrin::shell

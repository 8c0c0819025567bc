#include "shell/plugins/plugins.h"

#include <array>

namespace tavrin::shell::plugins {

namespace {

// In their order: each sees the windows and the shutdown after the ones before it.
constexpr std::array<void (*)(Application&), 14> PLUGINS = {
    install_resources,  // the page's resource ids, which the stores and the updater use
    install_opener,       install_store,     install_dialog, install_updater,
    install_process,      install_autostart, install_os,     install_global_shortcut,
    install_window_state,  // the built-in facilities:
    install_app,          install_event,     install_path,   install_window,
};

}  // namespace

void register_all(Application& app) {
  for (auto install : PLUGINS) install(app);
}

}  // namespace tavrin::shell::plugins

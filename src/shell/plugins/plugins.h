#pragma once

// The shell's plugins: each answers the commands of one wire prefix ("plugin:{prefix}|...") and
// may watch the windows as they are made. register_all installs them, in their fixed order.

#include "commands/update_check.h"
#include "shell/application.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tavrin::shell::plugins {

void register_all(Application& app);

// One plugin each: installs its handler (and its window or shutdown hooks) on `app`.
void install_opener(Application& app);
void install_store(Application& app);
void install_dialog(Application& app);
void install_updater(Application& app);
void install_process(Application& app);
void install_autostart(Application& app);
void install_os(Application& app);
void install_global_shortcut(Application& app);
void install_window_state(Application& app);
void install_app(Application& app);
void install_event(Application& app);
void install_path(Application& app);
void install_window(Application& app);
void install_resources(Application& app);

// What the update commands need of the shell: the configuration's updater settings and the
// resource table that found releases go into (after install_resources).
std::shared_ptr<const commands::UpdaterContext> updater_context(Application& app);

}  // namespace tavrin::shell::plugins

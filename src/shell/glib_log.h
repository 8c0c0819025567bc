#pragma once

namespace tavrin::shell {

// Routes the records that GLib, GTK and WebKit write through GLib's logging into the program's
// log pipeline under the target "log", with the library's domain and source position as the
// fields log.target, log.module_path, log.file and log.line. Call once, before the toolkit starts.
void install_glib_log_bridge();

}  // namespace tavrin::shell

#pragma once

namespace tavrin {

// The process's start-up: panic hook, logging, the "audio" control thread, the application
// context, the desktop shell with its windows and the setup step, then the main loop until the
// process ends. `--automation` on the command line lets WebKitWebDriver drive the windows.
// Returns the exit status.
int run(int argc, char** argv);

}  // namespace tavrin

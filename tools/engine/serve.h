#pragma once

namespace tavrin::tools {

// `tavrin-engine serve [--data-dir DIR]`: the application's core and command table without a
// window, driven by JSON lines on standard input. `args` are the words after "serve". Returns
// the exit status.
int serve(int argc, char** argv);

}  // namespace tavrin::tools

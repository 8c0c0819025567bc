#pragma once

#include "audio/engine/command.h"

namespace tavrin::audio::engine {

// The body of the "audio" control thread: serves the commands one at a time, in arrival
// order, until every sender is gone, then tears down a pipeline still running and returns.
// Nothing escapes it: a failure while handling a command closes the channel and goes to the
// panic hook.
void run(CommandReceiver rx) noexcept;

}  // namespace tavrin::audio::engine

#pragma once

// The IPC command table and its dispatch. The shell hands every invocation to dispatch(); a name
// that the table does not hold is left to the shell, which refuses it with "Command {} not found".
//
// Where a command runs: event-loop commands run inside dispatch() on the calling thread (the
// shell's main thread) and must stay short; task commands run as detached tasks on the runtime;
// blocking-pool commands are tasks that hand their waiting to the runtime's blocking pool, so
// that no worker is held. Every call is answered exactly once, through its Respond.

#include "ipc/invocation.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::ipc {

enum class Runs : std::uint8_t { EventLoop, Task, BlockingPool };

struct CommandInfo {
  std::string_view name;
  Runs runs;
};

// The registered commands, in registration order.
std::span<const CommandInfo> command_table() noexcept;

class Dispatcher {
 public:
  explicit Dispatcher(Services services);

  // False, leaving `invocation` untouched, when the name is not in the table (compared whole,
  // byte for byte). True once the call is answered (event loop) or its task is started.
  bool dispatch(Invocation& invocation);

 private:
  std::shared_ptr<const Services> services_;
};

}  // namespace tavrin::ipc

// Exit and restart for the page. Both end through the application's quit, so the pipeline is
// stopped (its recordings finalised) before the process goes, as on SIGTERM.

#include "shell/plugins/args.h"
#include "shell/plugins/plugins.h"

namespace tavrin::shell::plugins {

void install_process(Application& app) {
  std::weak_ptr<Application> weak = app.weak_from_this();
  app.add_plugin("process", [weak](std::string_view command, const Invocation& call, Responder reply) {
    auto self = weak.lock();
    if (!self) return false;
    if (command == "exit") {
      const nlohmann::json& code = value_arg(call.args, "code");
      if (!code.is_null() && !code.is_number_integer()) {
        reply.reject(wrong_kind(command, "code", "an integer"));
        return true;
      }
      reply.resolve(nullptr);
      self->quit(code.is_null() ? 0 : code.get<int>());
      return true;
    }
    if (command == "restart") {
      reply.resolve(nullptr);
      self->restart();
      return true;
    }
    return false;
  });
}

}  // namespace tavrin::shell::plugins

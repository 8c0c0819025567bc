/*
 * Puts an empty resource table into the application's managed state, where the store and updater
 * plugins look it up, and lets the page close an entry by its id.
 */
#include "shell/plugins/resources.h"

#include "shell/plugins/args.h"
#include "shell/plugins/plugins.h"

namespace tavrin::shell::plugins {

void install_resources(Application& app) {
  app.state().manage(Resources{});
  auto resources = app.state().get<Resources>();
  app.add_plugin("resources", [resources](std::string_view command, const Invocation& call, Responder reply) {
    if (command != "close") return false;
    const nlohmann::json& rid = value_arg(call.args, "rid");
    if (!rid.is_number_unsigned()) {
      reply.reject(rid.is_null() ? missing_key(command, "rid") : wrong_kind(command, "rid", "a resource id"));
      return true;
    }
    // Only the table's reference goes; a call still holding the resource keeps it alive. Closing
    // an id twice rejects.
    if (!resources->close(rid.get<std::uint32_t>())) {
      reply.reject("resource id " + rid.dump() + " is invalid");
      return true;
    }
    reply.resolve(nullptr);
    return true;
  });
}

}  // namespace tavrin::shell::plugins

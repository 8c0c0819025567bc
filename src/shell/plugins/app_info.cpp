// What the page may ask about the application itself: its name, version and identifier, and the
// version of this shell.

#include "app/context.h"
#include "shell/plugins/plugins.h"

#include <fmt/format.h>

namespace tavrin::shell::plugins {

namespace {

std::string version_text(const app::SemVer& v) {
  std::string text = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre_release.empty()) text += "-" + v.pre_release;
  if (!v.build.empty()) text += "+" + v.build;
  return text;
}

}  // namespace

void install_app(Application& app) {
  const app::Context& context = app.context();
  const std::string version = version_text(context.package.version);
  const std::string name = context.product_name;
  const std::string identifier = context.identifier;
  app.add_plugin("app", [=](std::string_view command, const Invocation&, Responder reply) {
    if (command == "version") {
      reply.resolve(version);
    } else if (command == "name") {
      reply.resolve(name);
    } else if (command == "identifier") {
      reply.resolve(identifier);
    } else if (command == "corvane_version") {
      reply.resolve(std::string(TAVRIN_SHELL_VERSION));
    } else if (command == "bundle_type") {
      reply.resolve(nullptr);  // not installed from a bundle this shell knows
    } else if (command == "supports_multiple_windows") {
      reply.resolve(true);
    } else if (command == "register_listener" || command == "remove_listener") {
      reply.reject("application listeners are not supported on this platform");
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace tavrin::shell::plugins

// Events from the page: "emit" reaches every application page's listeners (the page's own
// included), "emit_to" one window's. "listen" and "unlisten" keep the registrations a page makes
// through the plugin, per window, forgotten when that window loads another page.

#include "shell/application_impl.h"
#include "shell/bridge.h"
#include "shell/plugins/args.h"
#include "shell/plugins/plugins.h"

#include <map>
#include <set>

namespace tavrin::shell::plugins {

namespace {

using json = nlohmann::json;

// Window label, then event name, then handler ids. The ids form a set, so listening twice with the
// same one keeps a single entry.
struct Registrations {
  std::map<std::string, std::map<std::string, std::set<std::int64_t>>, std::less<>> by_window;  // main thread
};

// A target is a window label, or {kind, label} with kind "Any" for every window.
std::optional<std::string> target_label(const json& target) {
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) {
    // The kind is read before the label: {kind: "Any", label: "main"} still means every window,
    // which nullopt stands for.
    if (target.value("kind", "") == "Any") return std::nullopt;
    if (auto label = target.find("label"); label != target.end() && label->is_string())
      return label->get<std::string>();
  }
  return std::nullopt;
}

// Handed to a view's signal handler. The weak pointer keeps that handler from holding the table
// alive after the plugin is gone.
struct Binding {
  std::weak_ptr<Registrations> registrations;
  std::string window;
};

// A page that loads starts with no registrations.
void forget_on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  // The signal fires several times per load. Clearing at a later stage could drop what the new
  // page has already registered.
  if (event != WEBKIT_LOAD_STARTED) return;
  if (auto r = b->registrations.lock()) r->by_window.erase(b->window);
}

}  // namespace

void install_event(Application& app) {
  auto registrations = std::make_shared<Registrations>();
  Application::Impl& impl = app.internals();
  impl.window_hooks.push_back([registrations](Window& window, const app::WindowDefinition&) {
    // Owned by the signal connection, whose destroy callback deletes it when the handler goes away
    // with the view.
    auto* binding = new Binding{registrations, window.label};
    g_signal_connect_data(
        window.view, "load-changed", G_CALLBACK(forget_on_load), binding,
        +[](gpointer data, GClosure*) { delete static_cast<Binding*>(data); }, GConnectFlags{});
  });
  Application* self = &app;
  app.add_plugin("event", [registrations, self](std::string_view command, const Invocation& call, Responder reply) {
    if (command == "listen") {
      auto event = text_arg(call.args, command, "event");
      // The comma sends the refusal and then returns true, since the command itself was known.
      if (!event) return reply.reject(event.error()), true;
      const json& handler = value_arg(call.args, "handler");
      if (!handler.is_number_integer()) {
        reply.reject(handler.is_null() ? missing_key(command, "handler")
                                       : wrong_kind(command, "handler", "an integer"));
        return true;
      }
      registrations->by_window[call.window][*event].insert(handler.get<std::int64_t>());
      // The handler id doubles as the event id: listening with 7 answers 7, and unlisten takes
      // that 7 back as eventId.
      reply.resolve(handler);
    } else if (command == "unlisten") {
      auto event = text_arg(call.args, command, "event");
      if (!event) return reply.reject(event.error()), true;
      const json& id = value_arg(call.args, "eventId");
      if (!id.is_number_integer()) {
        reply.reject(id.is_null() ? missing_key(command, "eventId") : wrong_kind(command, "eventId", "an integer"));
        return true;
      }
      // Looks up with find, as operator[] would create empty entries for unknown windows or
      // events. Removing something never registered still resolves.
      if (auto w = registrations->by_window.find(call.window); w != registrations->by_window.end()) {
        if (auto e = w->second.find(*event); e != w->second.end()) e->second.erase(id.get<std::int64_t>());
      }
      reply.resolve(nullptr);
    } else if (command == "emit" || command == "emit_to") {
      auto event = text_arg(call.args, command, "event");
      if (!event) return reply.reject(event.error()), true;
      const json& payload = value_arg(call.args, "payload");
      // Stays empty for "emit", and for an "emit_to" whose target names no single window; both
      // then go to every page.
      std::optional<std::string> label;
      if (command == "emit_to") {
        const json& target = value_arg(call.args, "target");
        if (target.is_null()) return reply.reject(missing_key(command, "target")), true;
        label = target_label(target);
      }
      if (!label) {
        self->emit(*event, payload);
      } else {
        Window* window = self->internals().find(*label);
        // Null for an unknown label, and also while the view has loaded nothing.
        const char* uri = window ? webkit_web_view_get_uri(window->view) : nullptr;
        // The event is run as script in the page, so it goes only to a window showing an
        // application page. For any other the event is dropped, and the caller still gets null.
        if (uri && is_app_uri(uri)) self->evaluate_script(*label, event_script(*event, payload));
      }
      reply.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace tavrin::shell::plugins

/*
 * Takes calls a page sends as script messages and brings one reply back for each.
 * on_script_message reads the call, checks it against the window's grants, then routes it to a
 * plugin, to the command handler, or into a queue while no handler is installed. The paths share a
 * Responder::State, where the first answer wins and destruction answers for code that never did.
 */
#include "lib/panic_hook.h"
#include "logs/log.h"
#include "shell/application_impl.h"
#include "shell/bridge.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

namespace tavrin::shell {

struct Responder::State {
  WebKitScriptMessageReply* reply = nullptr;  // owned reference
  JSCContext* js = nullptr;                   // owned reference
  std::string command;
  std::atomic<bool> answered{false};

  void answer(std::string text) {
    // The exchange lets one caller through even if two threads answer at once; later answers are
    // dropped.
    if (answered.exchange(true)) return;
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = js;
    // The State may be gone before the posted closure runs, so both references pass to the
    // closure, which releases them after replying.
    reply = nullptr;
    js = nullptr;
    post([r, c, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(c, text.c_str());
      webkit_script_message_reply_return_value(r, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  // Runs when the last Responder sharing this State is gone. Without it, a handler that drops its
  // responder would leave the page waiting for good.
  ~State() {
    if (!answered.load()) answer(error_reply(fmt::format("Command {} was not answered", command)));
  }
};

void Responder::resolve(const nlohmann::json& value) { state_->answer(ok_reply(value)); }
void Responder::resolve_text(std::string reply) { state_->answer(std::move(reply)); }
void Responder::reject(std::string_view text) { state_->answer(error_reply(text)); }

namespace {

// The plugin of "plugin:{prefix}|{command}" and the bare command name.
std::optional<std::pair<const PluginHandler&, std::string_view>> plugin_of(const Application::Impl& impl,
                                                                           std::string_view command) {
  // "plugin:store|get" gives the handler registered as "store" and the command "get". The returned
  // view points into the given command, so that string must outlive it. A missing bar or unknown
  // prefix gives nothing, and the call goes on to the command handler.
  constexpr std::string_view PREFIX = "plugin:";
  if (!command.starts_with(PREFIX)) return std::nullopt;
  const std::string_view rest = command.substr(PREFIX.size());
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const auto it = impl.plugins.find(rest.substr(0, bar));
  if (it == impl.plugins.end()) return std::nullopt;
  return std::pair<const PluginHandler&, std::string_view>(it->second, rest.substr(bar + 1));
}

struct ViewBinding {
  Application::Impl* impl;
  Window* window;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* binding = static_cast<ViewBinding*>(data);
  Application::Impl* impl = binding->impl;
  const char* view_uri = webkit_web_view_get_uri(binding->window->view);
  std::string text;
  if (jsc_value_is_string(message)) {
    char* raw = jsc_value_to_string(message);
    text = raw ? raw : "";
    g_free(raw);
  }
  auto state = std::make_shared<Responder::State>();
  // Both references are taken before the first check, because refusals are also answered through
  // the State.
  state->reply = webkit_script_message_reply_ref(reply);
  state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  std::expected<Call, std::string> call = read_call(text, view_uri ? view_uri : "", impl->run_key);
  if (!call) {
    TLOG_WARN("page call refused", logs::field("window", binding->window->label), logs::field("reason", call.error()));
    state->answer(error_reply(call.error()));
    return TRUE;
  }
  state->command = call->command;
  // read_call has refused every page outside the application's origin.
  static const app::ResolvedAccess no_grants;
  const app::ResolvedAccess& access = impl->context.access ? *impl->context.access : no_grants;
  // The gate stands before the routing, so it covers plugin calls and held calls as well. A
  // refused command gets the refusal even if its arguments were bad too.
  if (auto allowed = app::gate(access, call->command, {binding->window->label, true}); !allowed) {
    TLOG_WARN("page call refused", logs::field("window", binding->window->label),
              logs::field("reason", allowed.error()));
    state->answer(error_reply(allowed.error()));
    return TRUE;
  }
  Responder responder(state);
  if (call->args_failure) {
    responder.reject(*call->args_failure);
    return TRUE;
  }
  if (auto plugin = plugin_of(*impl, call->command)) {
    try {
      // The command is copied, not moved: plugin->second is a view into call->command and is still
      // needed for the call below.
      Invocation invocation{binding->window->label, call->command, std::move(call->args)};
      if (!plugin->first(plugin->second, invocation, responder)) {
        responder.reject(fmt::format("Command {} not found", invocation.command));
      }
    } catch (...) {
      // The caller is GLib's C code, which an exception must not unwind through. If nothing was
      // answered, the State's destructor replies.
      lib::report_panic(lib::current_exception_text());
    }
    return TRUE;
  }
  CommandHandler handler;
  {
    // Looking for the handler and queueing the call happen under one lock, so a handler installed
    // under the same mutex cannot slip in between. The handler is copied out and runs without the
    // lock.
    std::lock_guard lock(impl->handler_mutex);
    handler = impl->handler;
    // A page that calls at once may come before start-up has installed the handler: it waits.
    if (!handler) {
      TLOG_INFO("page call held for the command handler", logs::field("command", call->command));
      impl->held_calls.emplace_back(Invocation{binding->window->label, std::move(call->command), std::move(call->args)},
                                    std::move(responder));
      return TRUE;
    }
  }
  try {
    // Kept for the error text, since call->command is moved into the invocation.
    std::string command = call->command;
    if (!handler(Invocation{binding->window->label, std::move(call->command), std::move(call->args)}, responder)) {
      responder.reject(fmt::format("Command {} not found", command));
    }
  } catch (...) {
    lib::report_panic(lib::current_exception_text());
  }
  return TRUE;
}

}  // namespace

void connect_script_messages(Application::Impl& impl, Window& window, WebKitUserContentManager* content) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(MESSAGE_HANDLER).c_str(),
                                                                         nullptr);
  auto* binding = new ViewBinding{&impl, &window};
  // The detail after the colons has to equal the handler name registered above, or the signal is
  // never received. The connection owns the binding and deletes it when it goes.
  g_signal_connect_data(
      content, "script-message-with-reply-received::tavrin", G_CALLBACK(on_script_message), binding,
      +[](gpointer data, GClosure*) { delete static_cast<ViewBinding*>(data); }, GConnectFlags{});
}

}  // namespace tavrin::shell

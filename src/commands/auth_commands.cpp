/*
 * Answers the sign-in commands and the speech event list as coroutines over the account manager
 * held in the shared services. Each command first fetches the manager and answers with the
 * unmanaged text when there is none. Otherwise it awaits the manager's call and turns the outcome
 * into ordered JSON, or into an error text where the call can fail.
 */
#include "commands/auth_commands.h"

#include "auth/auth_manager.h"
#include "json/command_args.h"

namespace tavrin::ipc {

namespace {

using boost::asio::awaitable;

// The shell's own failure when the sign-in state was never managed.
constexpr std::string_view NOT_MANAGED = "state not managed for field `state` on command `{}`";

// Null both when the services hold no sign-in state and when that state has no manager, so callers
// test one pointer.
std::shared_ptr<auth::AuthManager> manager(const Services& s) {
  return s.auth ? s.auth->manager : nullptr;
}

Answer unmanaged(std::string_view command) {
  std::string text(NOT_MANAGED);
  // The 2 is the length of the placeholder, which is replaced by the command's name; the backticks
  // around it stay.
  text.replace(text.find("{}"), 2, command);
  return std::unexpected(std::move(text));
}

Answer status_answer(const auth::AuthStatus& status) {
  // Parsing into ordered_json keeps the key order of the text, which the plain json type would
  // sort.
  return nlohmann::ordered_json::parse(auth::to_interface_json(status));
}

// The four calls that take no arguments and answer with the sign-in state.
template <typename Call>
awaitable<Answer> answer_status(const Services& s, std::string_view command, Call call) {
  // This copy keeps the manager alive while its call is suspended. The reference s stays valid
  // because the calling command holds the services pointer in its own frame until this coroutine
  // has finished.
  auto m = manager(s);
  if (!m) co_return unmanaged(command);
  co_return status_answer(co_await call(*m));
}

}  // namespace

awaitable<Answer> auth_begin_login(std::shared_ptr<const Services> s) {
  co_return co_await answer_status(*s, "auth_begin_login", [](auth::AuthManager& m) { return m.begin_login(); });
}

awaitable<Answer> auth_status(std::shared_ptr<const Services> s) {
  co_return co_await answer_status(*s, "auth_status", [](auth::AuthManager& m) { return m.status(); });
}

awaitable<Answer> auth_select_team(std::shared_ptr<const Services> s, nlohmann::json args) {
  auto m = manager(*s);
  if (!m) co_return unmanaged("auth_select_team");
  auto team = json::decode_arg<std::string>("auth_select_team", json::CommandArgs::of(args), "teamId");
  if (!team) co_return std::unexpected(team.error());
  auto status = co_await m->select_team(std::move(*team));
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return status_answer(*status);
}

awaitable<Answer> auth_sign_out(std::shared_ptr<const Services> s) {
  co_return co_await answer_status(*s, "auth_sign_out", [](auth::AuthManager& m) { return m.sign_out(); });
}

awaitable<Answer> auth_cancel_login(std::shared_ptr<const Services> s) {
  co_return co_await answer_status(*s, "auth_cancel_login", [](auth::AuthManager& m) { return m.cancel_login(); });
}

awaitable<Answer> tts_events(std::shared_ptr<const Services> s) {
  auto m = manager(*s);
  if (!m) co_return unmanaged("tts_events");
  auto events = co_await m->list_tts_events();
  // The error here is an object and needs display() to become text, whereas select_team's error is
  // passed on as it comes.
  if (!events) co_return std::unexpected(events.error().display());
  co_return auth::tts_events_json(*events);
}

}  // namespace tavrin::ipc

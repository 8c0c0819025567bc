/*
 * Turns the updater's results into command answers: a failure becomes a rejection, a found update
 * becomes JSON.
 */
#include "commands/update_commands.h"

#include "commands/update_check.h"

namespace tavrin::ipc {

namespace {

constexpr std::string_view NO_UPDATER = "the updater is not available without the desktop shell";

}  // namespace

boost::asio::awaitable<Answer> check_for_updates(std::shared_ptr<const Services> services) {
  if (!services->updates) co_return std::unexpected(std::string(NO_UPDATER));
  auto found = co_await commands::check_for_updates(services->updates);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // The outer level held failure; an empty inner one means no update, answered as JSON null.
  if (!*found) co_return nullptr;
  co_return commands::to_json(**found);
}

boost::asio::awaitable<Answer> diagnose_update_error(std::shared_ptr<const Services> services) {
  // A normal answer, not a rejection as above: the text itself is the diagnosis.
  if (!services->updates) co_return std::string(NO_UPDATER);
  std::string diagnosis = co_await commands::diagnose_update_error(services->updates);
  co_return diagnosis;
}

}  // namespace tavrin::ipc

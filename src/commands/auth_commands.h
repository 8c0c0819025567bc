#pragma once

// The sign-in commands and the text-to-speech event list: tasks on the runtime over the one
// account manager of the managed sign-in state. Every sign-in command answers with the whole
// session status in its interface form.

#include "commands/pipeline_commands.h"

#include <boost/asio/awaitable.hpp>

namespace tavrin::ipc {

boost::asio::awaitable<Answer> auth_begin_login(std::shared_ptr<const Services> s);
boost::asio::awaitable<Answer> auth_status(std::shared_ptr<const Services> s);
// Takes its call whole: the answer without a managed state comes before any argument failure.
boost::asio::awaitable<Answer> auth_select_team(std::shared_ptr<const Services> s, nlohmann::json args);
boost::asio::awaitable<Answer> auth_sign_out(std::shared_ptr<const Services> s);
boost::asio::awaitable<Answer> auth_cancel_login(std::shared_ptr<const Services> s);
boost::asio::awaitable<Answer> tts_events(std::shared_ptr<const Services> s);

}  // namespace tavrin::ipc

#pragma once

// The pipeline commands: the eleven requests to the "audio" control thread, each a task that
// sends its message, built from its decoded arguments, through the request bridge from the blocking pool and
// answers with the control thread's answer. "start_pipeline" and "stop_pipeline" tell every
// window of the outcome with "audio://state".

#include "commands/audio_request.h"
#include "ipc/invocation.h"

#include <boost/asio/awaitable.hpp>

namespace tavrin::audio::graph {
struct GraphSpec;
}  // namespace tavrin::audio::graph

namespace tavrin::ipc {

inline constexpr std::string_view AUDIO_STATE_EVENT = "audio://state";

// The request bridge as a task sees it: the command channel's sender is cloned on the task; the
// send and the bounded wait run on the blocking pool, after `prepare` (work that must not count
// against the wait, as loading the libraries a graph needs) has run there. A failure of the
// blocking job itself is "audio request task failed".
template <typename Reply, typename Build, typename Prepare>
boost::asio::awaitable<typename commands::detail::Flatten<Reply>::type> engine_request(const Services& s, Build build,
                                                                                       Prepare prepare) {
  // Named locals, not temporaries of the co_await expression: g++ 12 may destroy those twice.
  auto job = [tx = s.state->engine_tx, build = std::move(build), prepare = std::move(prepare)]() mutable {
    prepare();
    return commands::audio_request<Reply>(tx, std::move(build));
  };
  auto done = co_await s.runtime->spawn_blocking(std::move(job));
  if (!done) co_return std::unexpected(error::AppError::stream("audio request task failed"));
  co_return std::move(*done);
}

template <typename Reply, typename Build>
boost::asio::awaitable<typename commands::detail::Flatten<Reply>::type> engine_request(const Services& s, Build build) {
  auto done = co_await engine_request<Reply>(s, std::move(build), [] {});
  co_return std::move(done);
}

// A task body that takes its call whole and decodes its own arguments.
using TaskBody = boost::asio::awaitable<Answer> (*)(std::shared_ptr<const Services>, nlohmann::json);

boost::asio::awaitable<Answer> set_input_volume(std::shared_ptr<const Services> s, std::string node_id, float scalar);
boost::asio::awaitable<Answer> set_audio_file_paused(std::shared_ptr<const Services> s, std::string node_id,
                                                     bool paused);
boost::asio::awaitable<Answer> set_audio_file_loop(std::shared_ptr<const Services> s, std::string node_id,
                                                   bool enabled);
boost::asio::awaitable<Answer> seek_audio_file(std::shared_ptr<const Services> s, std::string node_id,
                                               std::int64_t frame);
boost::asio::awaitable<Answer> update_effect(std::shared_ptr<const Services> s, std::string node_id,
                                             nlohmann::json data);
boost::asio::awaitable<Answer> reconcile_pipeline(std::shared_ptr<const Services> s, audio::graph::GraphSpec graph);
boost::asio::awaitable<Answer> stop_pipeline(std::shared_ptr<const Services> s);
boost::asio::awaitable<Answer> start_pipeline(std::shared_ptr<const Services> s, std::string pipeline_id,
                                              audio::graph::GraphSpec graph);
boost::asio::awaitable<Answer> output_latency_ms(std::shared_ptr<const Services> s);
boost::asio::awaitable<Answer> active_pipeline_id(std::shared_ptr<const Services> s);
boost::asio::awaitable<Answer> is_pipeline_running(std::shared_ptr<const Services> s);

}  // namespace tavrin::ipc

/*
 * Turns requests about the audio pipeline into engine commands and maps the engine's results to
 * answers. A function packs what it was given into a `build` closure, which receives the reply end
 * and returns the finished Command; `engine_request` takes that closure to the blocking pool and
 * resumes the coroutine with the result. Failures come back as display text, and a command with
 * nothing to report answers null. Each coroutine holds the shared pointer to the services in its
 * own frame, so the plain reference passed to the helpers stays valid across suspensions.
 */
#include "commands/pipeline_commands.h"

#include "audio/graph/graph_spec.h"
#include "audio/graph/validate.h"
#include "commands/audio_request.h"
#include "commands/start_libraries.h"
#include "logs/log.h"

#include <optional>
#include <utility>

namespace tavrin::ipc {

namespace {

using audio::engine::Command;
using boost::asio::awaitable;

// A successful result has no payload to pass on, so it becomes null; a failed one keeps only its
// display text.
Answer to_answer(const audio::engine::Result& result) {
  if (!result) return std::unexpected(result.error().display());
  return nullptr;
}

// A command that sends one node-targeted message built from its decoded arguments.
template <typename Message, typename Value>
awaitable<Answer> node_request(const Services& s, std::string node_id, Value value) {
  // Mutable because running it moves the captured id and value out into the message: it can build
  // one command, not several. `Message` must take the id, the value and the reply in that order.
  auto build = [node_id = std::move(node_id), value = std::move(value)](auto reply) mutable {
    return Command{Message{std::move(node_id), std::move(value), std::move(reply)}};
  };
  auto done = co_await engine_request<audio::engine::Result>(s, std::move(build));
  co_return to_answer(done);
}

}  // namespace

// The scalar goes into the message unchanged; this layer applies no range.
awaitable<Answer> set_input_volume(std::shared_ptr<const Services> s, std::string node_id, float scalar) {
  auto answer = co_await node_request<Command::SetInputVolume>(*s, std::move(node_id), std::move(scalar));
  co_return answer;
}

awaitable<Answer> set_audio_file_paused(std::shared_ptr<const Services> s, std::string node_id, bool paused) {
  auto answer = co_await node_request<Command::SetAudioFilePaused>(*s, std::move(node_id), std::move(paused));
  co_return answer;
}

awaitable<Answer> set_audio_file_loop(std::shared_ptr<const Services> s, std::string node_id, bool enabled) {
  auto answer = co_await node_request<Command::SetAudioFileLoop>(*s, std::move(node_id), std::move(enabled));
  co_return answer;
}

awaitable<Answer> seek_audio_file(std::shared_ptr<const Services> s, std::string node_id, std::int64_t frame) {
  auto answer = co_await node_request<Command::SeekAudioFile>(*s, std::move(node_id), std::move(frame));
  co_return answer;
}

// The effect's data stays undecoded JSON here, so its shape is not judged before the engine gets
// the message.
awaitable<Answer> update_effect(std::shared_ptr<const Services> s, std::string node_id, json::Value data) {
  auto answer = co_await node_request<Command::UpdateEffect>(*s, std::move(node_id), std::move(data));
  co_return answer;
}

awaitable<Answer> reconcile_pipeline(std::shared_ptr<const Services> s, audio::graph::GraphSpec graph) {
  TLOG_INFO("reconciling pipeline", logs::field("nodes", graph.nodes.size()));
  // Has to come before the next closure, which moves the graph away. The capture holds only the
  // result of looking at the nodes, so `prepare` no longer needs the graph when it runs on the
  // pool.
  auto prepare = [needed = commands::start_libraries(graph)] { needed.load(); };
  auto build = [graph = std::move(graph), app = s->app](auto reply) mutable {
    return Command{Command::Reconcile{std::move(graph), std::move(app), std::move(reply)}};
  };
  auto done = co_await engine_request<audio::engine::Result>(*s, std::move(build), std::move(prepare));
  co_return to_answer(done);
}

awaitable<Answer> stop_pipeline(std::shared_ptr<const Services> s) {
  TLOG_INFO("stopping pipeline");
  auto build = [](auto reply) { return Command{Command::Stop{std::move(reply)}}; };
  auto stopped = co_await engine_request<audio::engine::Result>(*s, std::move(build));
  if (!stopped) co_return std::unexpected(stopped.error().display());
  TLOG_INFO("pipeline stopped");
  // Sent only once the engine has confirmed the stop, so a failed one tells the windows nothing.
  // Without an app there is no event, but the answer is the same.
  if (s->app) s->app->emit(AUDIO_STATE_EVENT, nlohmann::json{{"kind", "stopped"}});
  co_return nullptr;
}

awaitable<Answer> start_pipeline(std::shared_ptr<const Services> s, std::string pipeline_id,
                                 audio::graph::GraphSpec graph) {
  TLOG_INFO("starting pipeline", logs::field("nodes", graph.nodes.size()));
  // No recorder runs yet, so every "file already exists" check applies.
  auto valid = audio::graph::validate_with_active_recorders(graph, {});
  // An invalid graph ends here, before a library is loaded or a message sent.
  if (!valid) co_return std::unexpected(valid.error().display());
  // The engine gets the graph that validation returned, not the argument. The id is copied because
  // the event after the start still needs it.
  auto build = [graph = std::move(*valid), id = pipeline_id, app = s->app](auto reply) mutable {
    return Command{Command::Start{std::move(graph), std::move(id), std::move(app), std::move(reply)}};
  };
  // Reads the argument, which is still whole: the line above moved from the validated graph only.
  auto prepare = [needed = commands::start_libraries(graph)] { needed.load(); };
  auto started = co_await engine_request<audio::engine::Result>(*s, std::move(build), std::move(prepare));
  if (!started) co_return std::unexpected(started.error().display());
  TLOG_INFO("pipeline started");
  if (s->app) s->app->emit(AUDIO_STATE_EVENT, nlohmann::json{{"kind", "started"}, {"pipelineId", pipeline_id}});
  co_return nullptr;
}

awaitable<Answer> output_latency_ms(std::shared_ptr<const Services> s) {
  auto build = [](auto reply) { return Command{Command::OutputLatencyMs{std::move(reply)}}; };
  auto latency = co_await engine_request<std::uint32_t>(*s, std::move(build));
  if (!latency) co_return std::unexpected(latency.error().display());
  co_return *latency;
}

awaitable<Answer> active_pipeline_id(std::shared_ptr<const Services> s) {
  auto build = [](auto reply) { return Command{Command::ActivePipelineId{std::move(reply)}}; };
  auto id = co_await engine_request<std::optional<std::string>>(*s, std::move(build));
  if (!id) co_return std::unexpected(id.error().display());
  // Two layers to unwrap: the outer one failed if the request did, the inner one is empty if the
  // engine named no pipeline. The second is a normal answer, null.
  if (!*id) co_return nullptr;
  co_return **id;
}

awaitable<Answer> is_pipeline_running(std::shared_ptr<const Services> s) {
  auto build = [](auto reply) { return Command{Command::IsRunning{std::move(reply)}}; };
  auto running = co_await engine_request<bool>(*s, std::move(build));
  // This tests whether the request succeeded, not its value. An idle engine gives a successful
  // result holding false, which is answered as false and not as an error.
  if (!running) co_return std::unexpected(running.error().display());
  co_return *running;
}

}  // namespace tavrin::ipc

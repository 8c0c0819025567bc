/*
 * Takes the control thread from idle to running and back with the real pipeline, then compares its
 * log records. Each request waits for its reply before the next is sent, so states and records
 * come in a fixed order. Dropping the sender ends run(), and the join before the capture is read
 * makes sure the last record is in it.
 */
#include "audio/engine/engine.h"

#include "commands/audio_request.h"
#include "logs/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace tavrin::audio::engine {
namespace {

using error::AppError;

// The control thread over the real pipeline, as the application runs it.
TEST(Engine, ServesTheRealPipelineThroughItsStates) {
  logs::Capture capture;
  auto [tx, rx] = runtime::unbounded_channel<Command>();
  std::thread audio([rx = std::move(rx)]() mutable { run(std::move(rx)); });

  auto ask_result = [&](auto make) { return commands::audio_request<Result>(tx, make); };
  auto stop = [](runtime::OneshotSender<Result> r) { return Command{Command::Stop{std::move(r)}}; };
  auto running = [&] {
    return commands::audio_request<bool>(tx, [](runtime::OneshotSender<bool> r) { return Command{Command::IsRunning{std::move(r)}}; });
  };

  EXPECT_EQ(ask_result(stop), Result{});
  EXPECT_EQ(ask_result(stop), Result{});
  // An empty graph with no app handle is a valid start; having no outputs, it reports a latency of
  // 0 below.
  EXPECT_EQ(ask_result([](runtime::OneshotSender<Result> r) { return Command{Command::Start{{}, "p1", nullptr, std::move(r)}}; }),
            Result{});
  EXPECT_EQ(running(), true);
  EXPECT_EQ(commands::audio_request<std::uint32_t>(
                tx, [](runtime::OneshotSender<std::uint32_t> r) { return Command{Command::OutputLatencyMs{std::move(r)}}; }),
            0u);
  // A document that does not validate leaves the pipeline running.
  graph::GraphSpec bad;
  // The edge joins "a" and "b" while the document has no nodes, so validation refuses it.
  bad.edges.push_back({"e1", "a", "b", std::nullopt, std::nullopt});
  EXPECT_EQ(ask_result([&](runtime::OneshotSender<Result> r) { return Command{Command::Reconcile{bad, nullptr, std::move(r)}}; }),
            std::unexpected(AppError::validation("edge e1 references unknown node")));
  EXPECT_EQ(running(), true);
  EXPECT_EQ(ask_result(stop), Result{});
  EXPECT_EQ(running(), false);

  { auto closing = std::move(tx); }
  // The sender died with the block above, which lets this join return. The closures refer to tx
  // and must not be called from here on.
  audio.join();
  std::vector<std::string> logged;
  for (const auto& line : capture.lines()) {
    if (line.target == "audio::engine") logged.push_back(line.message);
  }
  EXPECT_THAT(logged, ::testing::ElementsAre("audio thread started", "stop ignored: pipeline not running",
                                             "stop ignored: pipeline not running", "pipeline built and running",
                                             "reconcile failed error=invalid graph: edge e1 references unknown node",
                                             "pipeline torn down", "audio thread stopped"));
}

}  // namespace
}  // namespace tavrin::audio::engine

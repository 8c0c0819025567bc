// SIGTERM to the running shell with a WAV recording in progress: the shutdown step stops the
// pipeline through the control thread before the loop ends, so the file is complete.

#include "startup/shutdown.h"

#include "audio/engine/command.h"
#include "audio/graph/graph_spec.h"
#include "audio/graph/validate.h"
#include "audio/plugins/main_thread.h"
#include "commands/audio_request.h"
#include "shell/application.h"
#include "tests/support/child_process.h"
#include "tests/support/test_media.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

namespace tavrin::startup {
namespace {

using audio::pipeline::file_reader::testing::TempDir;

std::uint32_t le32(const std::vector<char>& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

TEST(Shutdown, SigtermFinalisesARunningWavRecording) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ready());
  TempDir dir;
  // Ten seconds of a tone: far longer than the test lets the recording run.
  std::vector<float> samples(2 * 48000 * 10);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i / 2) / 48000.0));
  }
  const std::string tone = dir.file("tone.wav");
  const std::string out = dir.file("out.wav");
  audio::pipeline::file_reader::testing::write_f32_wav(tone, 48000, 2, samples);
  const nlohmann::json doc = {
      {"nodes",
       {{{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", tone}}}},
        {{"id", "o"}, {"kind", "fileRecording"}, {"data", {{"filePath", out}}}}}},
      {"edges", {{{"id", "e1"}, {"source", "f"}, {"target", "o"}}}}};
  auto spec = audio::graph::read_graph(doc);
  ASSERT_TRUE(spec);
  auto valid = audio::graph::validate_with_active_recorders(*spec, {});
  ASSERT_TRUE(valid);

  int argc = 1;
  char name[] = "shutdown_test";
  char* args[] = {name, nullptr};
  char** argv = args;
  app::AssetTable none({}, {}, {});
  app::Context context = app::make_context(none);
  auto made = shell::Application::create(std::move(context), {}, argc, argv);
  ASSERT_TRUE(made) << made.error();
  // Lives to the end of the process, as the application's does.
  auto* app = new std::shared_ptr<shell::Application>(*made);
  auto spawned = state::AppState::spawn();
  ASSERT_TRUE(spawned);
  auto* state = new state::AppState(std::move(*spawned));
  (*app)->add_shutdown_step([state] { stop_pipeline_before_exit(*state); });

  // Half a second of the default recording (stereo 32-bit float) behind a header of at most
  // 100 bytes.
  constexpr std::uintmax_t HALF_SECOND_BYTES = 100 + 24000 * 2 * 4;
  std::atomic<bool> started{false};
  const int status = (*app)->run([&](shell::Application&) -> std::expected<void, std::string> {
    std::thread([&, graph = std::move(*valid)]() mutable {
      auto answer = commands::audio_request<audio::engine::Result>(state->engine_tx, [&](auto reply) {
        return audio::engine::Command{audio::engine::Command::Start{std::move(graph), "p", (*app)->handle(), std::move(reply)}};
      });
      started = answer.has_value();
      // Once half a second of audio has reached the file, end the process as a desktop would.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // A file not made yet counts as empty (file_size gives its largest value on an error).
      auto size = [&] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(out, ec);
        return ec ? std::uintmax_t{0} : n;
      };
      while (started && std::chrono::steady_clock::now() < deadline && size() < HALF_SECOND_BYTES) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
    return {};
  });
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(started);

  std::ifstream in(out, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 44u + 48000u * 2u);
  // The RIFF and data sizes were written: the header accounts for every byte of the file.
  ASSERT_EQ(std::string(bytes.data(), 4), "RIFF");
  EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
  const std::string text(bytes.begin(), bytes.end());
  const std::size_t data = text.find("data");
  ASSERT_NE(data, std::string::npos);
  EXPECT_EQ(le32(bytes, data + 4), bytes.size() - data - 8);

  SF_INFO info{};
  SNDFILE* file = sf_open(out.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.channels, 2);
  EXPECT_GE(info.frames, 24000);
  std::vector<float> read(static_cast<std::size_t>(info.frames) * 2);
  EXPECT_EQ(sf_readf_float(file, read.data(), info.frames), info.frames);
  sf_close(file);
}

// The child's side of the test below: a recording runs, a plugin's teardown holds the main
// thread, then SIGTERM comes. The process ends from there (never returns).
[[noreturn]] void hold_main_thread_then_terminate(const std::string& out) {
  std::vector<float> samples(2 * 48000 * 10, 0.25f);
  const std::string tone = out + ".tone.wav";
  audio::pipeline::file_reader::testing::write_f32_wav(tone, 48000, 2, samples);
  const nlohmann::json doc = {{"nodes",
                               {{{"id", "f"}, {"kind", "audioFile"}, {"data", {{"filePath", tone}}}},
                                {{"id", "o"}, {"kind", "fileRecording"}, {"data", {{"filePath", out}}}}}},
                              {"edges", {{{"id", "e1"}, {"source", "f"}, {"target", "o"}}}}};
  auto valid = audio::graph::validate_with_active_recorders(*audio::graph::read_graph(doc), {});
  int argc = 1;
  char name[] = "shutdown_test";
  char* args[] = {name, nullptr};
  char** argv = args;
  app::AssetTable none({}, {}, {});
  auto* app =
      new std::shared_ptr<shell::Application>(*shell::Application::create(app::make_context(none), {}, argc, argv));
  auto state = std::make_shared<state::AppState>(std::move(*state::AppState::spawn()));
  (*app)->add_shutdown_step([state] { stop_pipeline_before_exit(*state); });
  end_on_stop_signals_while_main_thread_held(state);
  audio::plugins::main_thread::set_teardown_bound(std::chrono::milliseconds(100));
  (void)(*app)->run([&](shell::Application&) -> std::expected<void, std::string> {
    std::thread([&, graph = std::move(*valid)]() mutable {
      (void)commands::audio_request<audio::engine::Result>(state->engine_tx, [&](auto reply) {
        return audio::engine::Command{
            audio::engine::Command::Start{std::move(graph), "p", (*app)->handle(), std::move(reply)}};
      });
      const auto until = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      };
      until([&] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(out, ec);
        return !ec && n > 100 + 24000 * 2 * 4;
      });
      (void)(*app)->handle()->run_on_main_thread([] {
        const audio::plugins::main_thread::TeardownWatch watching("a test instance that never returns");
        for (;;) ::pause();
      });
      until([] { return audio::plugins::main_thread::held(); });
      ::kill(::getpid(), SIGTERM);
    }).detach();
    return {};
  });
  std::_Exit(3);  // the loop ended by itself: not what the test asks
}

// A plugin's teardown that holds the main thread leaves the window's loop deaf to SIGTERM: the
// signal still ends the program, promptly and with status 0, and the running recording is
// finalised. The scenario runs in a child of its own, which it ends.
TEST(Shutdown, SigtermEndsTheProgramWhileAPluginTeardownHoldsTheMainThread) {
  if (const char* out = std::getenv("TAVRIN_HELD_MAIN_THREAD_OUT")) hold_main_thread_then_terminate(out);
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ready());
  TempDir dir;
  const std::string out = dir.file("out.wav");
  std::vector<std::string> argv = {std::filesystem::read_symlink("/proc/self/exe").string()};
  for (const std::string& arg : ::testing::internal::GetArgvs()) {
    if (arg.starts_with("--tavrin-test-source")) argv.push_back(arg);
  }
  argv.push_back("--gtest_filter=Shutdown.SigtermEndsTheProgramWhileAPluginTeardownHoldsTheMainThread");
  tavrin::testing::ChildProcess child(
      argv, {.output_path = dir.file("child.log"), .environment = {{"TAVRIN_HELD_MAIN_THREAD_OUT", out}}});
  ASSERT_TRUE(child.started());
  const auto status = child.wait(std::chrono::seconds(60));
  std::ifstream log(dir.file("child.log"));
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // Left to the held loop, the signal would never be taken and the wait would run out.
  ASSERT_EQ(status, 0) << text;

  std::ifstream in(out, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 44u + 48000u * 2u);
  ASSERT_EQ(std::string(bytes.data(), 4), "RIFF");
  EXPECT_EQ(le32(bytes, 4), bytes.size() - 8) << "finalised";
}

}  // namespace
}  // namespace tavrin::startup

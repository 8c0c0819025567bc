#pragma once

// What a test needs of the private PipeWire session that tests/support/pipewire-session started
// for it: nodes to play into and capture from, tone files, players. A test declared with the
// PIPEWIRE option of tavrin_test runs inside that session's environment.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace tavrin::testing {

class PipewireSession {
 public:
  // The session this process runs in (PIPEWIRE_SESSION_STATE), or none outside one.
  static std::optional<PipewireSession> from_env();

  // A lingering null node (support.null-audio-sink) named `name`, described as `description`
  // (none when empty); returns once the server lists it. Name it with unique_name() so that
  // tests running at the same time do not meet.
  bool create_node(std::string_view name, std::size_t channels = 2, std::string_view media_class = "Audio/Sink",
                   std::optional<std::string_view> description = std::nullopt) const;

  // A lingering Audio/Source node that plays a sine (PipeWire's audiotestsrc: 440 Hz). It is
  // enough for a node that is listed and has a volume; not for a test that captures its sound:
  // now and then, as its consumers link, unlink or fall behind, it runs out of buffers and stays
  // silent from then on.
  bool create_tone_source(std::string_view name, std::optional<std::string_view> description = std::nullopt) const;

  // A source that keeps playing while a test captures it: pw-play of a stereo sine at
  // `frequency` Hz (amplitude 0.5, a minute long) announced as an Audio/Source node named
  // `name`, linked to nothing, timed by the server's clock. Returns once the server lists the
  // node; none if the player could not start or the node did not appear. The player is stopped
  // by its pid when the ChildProcess is destroyed; it ends by itself when the server goes.
  std::optional<ChildProcess> play_tone_source(std::string_view name, double frequency = 440.0,
                                               std::optional<std::string_view> description = std::nullopt) const;

  // The variables that point a client at this session (from the state directory's env file).
  std::vector<std::pair<std::string, std::string>> environment() const;

  // Stops the session's pipewire, wireplumber and pipewire-pulse and starts them again; returns
  // once they answer. Nodes made at run time are gone then, unless the configuration makes them.
  bool restart() const;

  // Stops the session's pipewire-pulse and starts it again; returns once it answers.
  bool restart_pulse() const;

  // Kills the session's pipewire as a crash would; returns once it has gone.
  bool kill_server() const;

  const std::string& state_dir() const noexcept { return state_; }

 private:
  friend class OwnPipewireSession;
  explicit PipewireSession(std::string state) : state_(std::move(state)) {}
  std::string state_;
};

// A PipeWire session of one test's own, for what would harm the tests sharing the build tree's
// session (killing its server). Started on construction, stopped (by the pids the script
// recorded) on destruction.
class OwnPipewireSession {
 public:
  OwnPipewireSession();
  ~OwnPipewireSession();
  OwnPipewireSession(const OwnPipewireSession&) = delete;
  OwnPipewireSession& operator=(const OwnPipewireSession&) = delete;

  bool ready() const noexcept { return ready_; }
  const PipewireSession& session() const noexcept { return session_; }
  // The variables that point a child process's clients at this session.
  const std::vector<std::pair<std::string, std::string>>& environment() const noexcept { return environment_; }

 private:
  PipewireSession session_;
  bool ready_ = false;
  std::vector<std::pair<std::string, std::string>> environment_;
};

// Points this process's PipeWire and PulseAudio clients at a fresh empty runtime directory, so
// that no server (the machine's own least of all) can be reached; returns the directory.
std::string use_empty_runtime_dir();

// "test.{tag}.{pid}": node names no other test process uses.
std::string unique_name(std::string_view tag);

// A 16-bit stereo WAV file of a sine at `frequency` Hz, `seconds` long, 48000 Hz.
bool write_tone_wav(const std::string& path, double frequency, double seconds, double amplitude = 0.5,
                    std::size_t channels = 2);

// A path for `name` in this process's scratch directory, which is removed when the process exits.
std::string temp_path(std::string_view name);

// Amplitude of the `frequency` component in one channel of interleaved samples at 48000 Hz
// (a single-bin Goertzel over the whole span).
double tone_amplitude(std::span<const float> interleaved, std::size_t channels, std::size_t channel,
                      double frequency, double rate = 48000.0);
double rms(std::span<const float> samples);

// What `argv` wrote to its standard output and error when it ended with status 0 within
// `timeout`; none otherwise.
std::optional<std::string> output_of(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace tavrin::testing

/*
 * Drives PipeWire test sessions by running the pipewire-session script on a state directory, and
 * makes and measures tones for audio tests. A session is either taken from PIPEWIRE_SESSION_STATE
 * or started and stopped by OwnPipewireSession. environment() reads the session's variables from
 * the env file in the state directory, and play_tone_source passes them to the programs it starts
 * so that they reach that server. Recordings of output, logs and generated tones go to a scratch
 * directory of this process.
 */
#include "tests/support/pipewire_session.h"

#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

namespace tavrin::testing {

namespace {

std::string script_path() {
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/tests/support/pipewire-session";
}

void put_u32(std::ofstream& out, std::uint32_t v) {
  // Least significant byte first, as RIFF wants, whatever the host's byte order: 0x12345678 is
  // written as 78 56 34 12.
  const char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  out.write(b, 4);
}
void put_u16(std::ofstream& out, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  out.write(b, 2);
}

}  // namespace

std::optional<PipewireSession> PipewireSession::from_env() {
  const char* state = std::getenv("PIPEWIRE_SESSION_STATE");
  // A variable that is set but empty counts as no session.
  if (state == nullptr || *state == '\0') return std::nullopt;
  return PipewireSession(state);
}

bool PipewireSession::create_node(std::string_view name, std::size_t channels, std::string_view media_class,
                                  std::optional<std::string_view> description) const {
  const auto status = run_to_end({script_path(), "sink", state_, std::string(name), std::to_string(channels),
                                  std::string(media_class), std::string(description.value_or(name))},
                                 std::chrono::seconds(20));
  // An empty status counts as failure just like a non-zero exit, here and in the other script
  // calls.
  return status && *status == 0;
}

bool PipewireSession::create_tone_source(std::string_view name, std::optional<std::string_view> description) const {
  const auto status = run_to_end(
      {script_path(), "source", state_, std::string(name), std::string(description.value_or(name))},
      std::chrono::seconds(20));
  return status && *status == 0;
}

std::vector<std::pair<std::string, std::string>> PipewireSession::environment() const {
  std::vector<std::pair<std::string, std::string>> out;
  // Lines of the form: export NAME='VALUE'
  std::ifstream env(state_ + "/env");
  for (std::string line; std::getline(env, line);) {
    constexpr std::string_view prefix = "export ";
    const auto eq = line.find("='");
    if (!line.starts_with(prefix) || eq == std::string::npos || !line.ends_with('\'')) continue;
    // For export A='b' the match is at 8: the name is the 1 character from 7, and the value starts
    // at 10 with length 12 - 8 - 3 = 1. The value is taken as it stands, with no unescaping.
    out.emplace_back(line.substr(prefix.size(), eq - prefix.size()), line.substr(eq + 2, line.size() - eq - 3));
  }
  return out;
}

namespace {

// A minute of a stereo sine at `frequency` Hz, written once per process.
std::optional<std::string> tone_source_file(double frequency) {
  static std::mutex mutex;
  // Without the lock two threads asking for the same frequency could write the same partial file
  // at once.
  const std::lock_guard lock(mutex);
  const std::string path = temp_path(fmt::format("tone-source-{}.wav", frequency));
  if (std::filesystem::exists(path)) return path;
  // Written under another name and renamed when complete, so that a file found under the final
  // name is a whole one.
  const std::string partial = path + ".part";
  if (!write_tone_wav(partial, frequency, 60.0)) return std::nullopt;
  std::error_code failed;
  std::filesystem::rename(partial, path, failed);
  if (failed) return std::nullopt;
  return path;
}

}  // namespace

std::optional<ChildProcess> PipewireSession::play_tone_source(std::string_view name, double frequency,
                                                              std::optional<std::string_view> description) const {
  const auto file = tone_source_file(frequency);
  const auto environment = this->environment();
  // An empty environment means the env file gave no variables; the player would then not be
  // pointed at this session.
  if (!file || environment.empty()) return std::nullopt;
  // The name and description are pasted between the quotes unchanged, so they must not contain a
  // double quote.
  std::string properties = fmt::format("{{ media.class = Audio/Source node.name = \"{}\"", name);
  if (description) properties += fmt::format(" node.description = \"{}\"", *description);
  properties += " }";
  ChildProcess player({"pw-play", "--target", "0", "--properties", properties, *file},
                      ChildProcess::Options{.output_path = temp_path(fmt::format("tone-source.{}.log", name)),
                                            .environment = environment});
  if (!player.started()) return std::nullopt;
  // env sets the session's variables for pw-cli alone, leaving this process's environment
  // untouched.
  std::vector<std::string> list{"env"};
  for (const auto& [variable, value] : environment) list.push_back(variable + "=" + value);
  list.insert(list.end(), {"pw-cli", "ls", "Node"});
  const std::string listed = fmt::format("node.name = \"{}\"", name);
  const bool appeared = wait_until(
      [&] {
        // Ends the wait early when the player has died, rather than polling out the full 20
        // seconds; the test after the wait tells this case from a node that appeared.
        if (player.ended()) return true;
        const auto nodes = output_of(list, std::chrono::seconds(10));
        return nodes && nodes->find(listed) != std::string::npos;
      },
      std::chrono::seconds(20));
  if (!appeared || player.ended()) return std::nullopt;
  return player;
}

bool PipewireSession::restart() const {
  const auto status = run_to_end({script_path(), "restart", state_}, std::chrono::seconds(60));
  return status && *status == 0;
}

bool PipewireSession::kill_server() const {
  const auto status = run_to_end({script_path(), "kill-server", state_}, std::chrono::seconds(20));
  return status && *status == 0;
}

namespace {

std::string own_state_dir() {
  // Gives each session started by this process a state directory of its own, so several can exist
  // side by side.
  static std::atomic<unsigned> serial{0};
  return temp_path(fmt::format("own-pipewire-session.{}", serial.fetch_add(1)));
}

}  // namespace

OwnPipewireSession::OwnPipewireSession() : session_(own_state_dir()) {
  const auto status = run_to_end({script_path(), "start", session_.state_}, std::chrono::seconds(60));
  // ready_ stays false after a failed start, and also when the env file yields nothing. The
  // destructor runs the stop command in either case, which covers a start that got only part of
  // the way.
  if (!status || *status != 0) return;
  environment_ = session_.environment();
  ready_ = !environment_.empty();
}

OwnPipewireSession::~OwnPipewireSession() {
  (void)run_to_end({script_path(), "stop", session_.state_}, std::chrono::seconds(30));
}

bool PipewireSession::restart_pulse() const {
  const auto status = run_to_end({script_path(), "restart-pulse", state_}, std::chrono::seconds(30));
  return status && *status == 0;
}

std::optional<std::string> output_of(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  // Numbers the capture files so that calls running at the same time do not share one.
  static std::atomic<unsigned> serial{0};
  const std::string path = temp_path(fmt::format("output.{}", serial.fetch_add(1)));
  std::optional<int> status;
  {
    // The block ends the child object's life before its output file is read and removed.
    ChildProcess child(argv, path);
    if (!child.started()) return std::nullopt;
    status = child.wait(timeout);
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  // Checked after the removal, so that a failed or timed-out command leaves no capture file
  // behind; its partial output is dropped.
  if (!status || *status != 0) return std::nullopt;
  return text.str();
}

std::string use_empty_runtime_dir() {
  std::string dir = temp_path("no-server.XXXXXX");
  // mkdtemp replaces the XXXXXX in place, so dir holds the real path afterwards. On failure the
  // result is empty and no variable has been changed. The settings below affect the whole process,
  // so call this before starting clients or threads that read the environment.
  if (::mkdtemp(dir.data()) == nullptr) return {};
  ::setenv("PIPEWIRE_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("PULSE_RUNTIME_PATH", (dir + "/pulse").c_str(), 1);
  // An absolute remote: without one, a client that finds no server in its runtime directory also
  // tries a system-wide server's socket.
  ::setenv("PIPEWIRE_REMOTE", (dir + "/pipewire-0").c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + dir + "/pulse/native").c_str(), 1);
  return dir;
}

// The same tag gives the same name again within one process, while the pid keeps test processes
// running together apart: mic in process 4321 gives test.mic.4321.
std::string unique_name(std::string_view tag) { return fmt::format("test.{}.{}", tag, ::getpid()); }

namespace {

// This process's scratch directory, removed when the process exits.
const std::string& scratch_dir() {
  static const TempDir dir;
  static const std::string path = dir.path().string();
  return path;
}

}  // namespace

std::string temp_path(std::string_view name) { return fmt::format("{}/{}", scratch_dir(), name); }

bool write_tone_wav(const std::string& path, double frequency, double seconds, double amplitude,
                    std::size_t channels) {
  constexpr std::uint32_t rate = 48000;
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  const auto ch = static_cast<std::uint16_t>(channels);
  // Two bytes per sample: 60 seconds in stereo are 2,880,000 frames and 11,520,000 bytes. The
  // sizes in the header are 32-bit, which bounds the length a file can have.
  const std::uint32_t data_bytes = frames * ch * 2;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8 bytes of tag and length: the header is 44 bytes in all, so
  // 36 of them count along with the data.
  put_u32(out, 36 + data_bytes);
  out.write("WAVEfmt ", 8);
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, ch);
  put_u32(out, rate);
  put_u32(out, rate * ch * 2);
  put_u16(out, static_cast<std::uint16_t>(ch * 2));
  put_u16(out, 16);
  out.write("data", 4);
  put_u32(out, data_bytes);
  for (std::uint32_t f = 0; f < frames; ++f) {
    const double v = amplitude * std::sin(2.0 * std::numbers::pi * frequency * f / rate);
    // The amplitude must stay within 1.0 to fit 16 bits. A value of -0.5 becomes -16384, whose
    // unsigned form 0xC000 is stored as 00 C0.
    const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
    for (std::uint16_t c = 0; c < ch; ++c) put_u16(out, static_cast<std::uint16_t>(s));
  }
  // Stream errors persist, so this one test also catches a failed open or an earlier failed write.
  return static_cast<bool>(out);
}

// Measures one frequency in one channel with the Goertzel recurrence, a single DFT bin computed
// without a full transform. `channels` must not be zero and `channel` must be below it. The
// estimate is most exact when the samples span whole periods of the tone.
double tone_amplitude(std::span<const float> interleaved, std::size_t channels, std::size_t channel,
                      double frequency, double rate) {
  const std::size_t frames = interleaved.size() / channels;
  if (frames == 0) return 0.0;
  const double w = 2.0 * std::numbers::pi * frequency / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::size_t f = 0; f < frames; ++f) {
    const double s0 = static_cast<double>(interleaved[f * channels + channel]) + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // Rounding can take the power slightly below zero, where sqrt would give NaN. A sine of
  // amplitude A over N frames has magnitude A * N / 2, hence the scaling: 0.5 over 480 frames
  // gives 120, and 2 * 120 / 480 is 0.5 again.
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(frames);
}

double rms(std::span<const float> samples) {
  // Silence is reported for no samples, which also avoids dividing by zero.
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (const float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace tavrin::testing

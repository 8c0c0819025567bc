#pragma once

// For tests only: the built TestFx VST3 bundle, its class ids and its probe functions. The
// probes reach the module only while something keeps it loaded.

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/build_dirs.h"

namespace tavrin::testing::test_fx {

inline std::filesystem::path vst3_dir() { return testing::binary_dir() / "tests" / "plugins" / "vst3"; }
inline std::filesystem::path bundle() { return vst3_dir() / "TestFx.vst3"; }
inline std::filesystem::path library() { return bundle() / "Contents" / "x86_64-linux" / "TestFx.so"; }

inline const std::string SEPARATE = "0123456789ABCDEF0123456789ABCDEF";
inline const std::string SINGLE = "5151E000000000000000000000000001";
inline const std::string SYNTH = "5A5A5A5A000000000000000000000002";
inline const std::string NO_POINT = "7E570000000000000000000000000001";
inline const std::string STEREO_ONLY = "7E570000000000000000000000000002";
inline const std::string NO_LAYOUT = "7E570000000000000000000000000003";
inline const std::string MONO_OUT = "7E570000000000000000000000000004";
inline const std::string NO_INPUT = "7E570000000000000000000000000005";
inline const std::string NO_OUTPUT = "7E570000000000000000000000000006";
inline const std::string FAILING_CONTROLLER_STATE = "7E570000000000000000000000000007";
inline constexpr std::uint32_t GAIN_PARAM = 100;

inline bool loaded() {
  void* h = dlopen(library().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Calls probe `name` of the loaded module; the module must stay loaded meanwhile.
template <typename R, typename... A>
R call(const char* name, A... args) {
  void* h = dlopen(library().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) std::abort();
  auto f = reinterpret_cast<R (*)(A...)>(dlsym(h, name));
  if (!f) std::abort();
  dlclose(h);
  return f(args...);
}

// The log of the host's calls. Unguarded, like the rest of the plugin's state: read and clear it
// on the thread the host calls the plugin on.
inline std::string calls() { return call<const char*>("tavrin_probe_calls"); }
inline void clear_calls() { call<void>("tavrin_probe_clear_calls"); }
inline int live_objects() { return call<int>("tavrin_probe_live_objects"); }
inline int queue_count() { return call<int>("tavrin_probe_queue_count"); }
struct Queue {
  std::uint32_t id;
  int points;
  int offset;
  double value;
};
inline std::optional<Queue> queue(int index) {
  Queue q{};
  if (!call<bool>("tavrin_probe_queue", index, &q.id, &q.points, &q.offset, &q.value)) return std::nullopt;
  return q;
}
inline bool perform_edit(std::uint32_t id, double value) { return call<bool>("tavrin_probe_perform_edit", id, value); }
inline bool restart(std::int32_t flags) { return call<bool>("tavrin_probe_restart", flags); }
inline void fail_process(bool fail) { call<void>("tavrin_probe_fail_process", fail); }

}  // namespace tavrin::testing::test_fx

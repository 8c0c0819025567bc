// Developer tool over the plugin scan:
//   tavrin-plugins scan [DIR...]
// Without DIR it scans the formats' search directories, as the interface's scan does; with DIRs
// it walks those for bundles of both formats instead. Prints the descriptors as the interface
// receives them (a JSON array); the scan's warnings, failed bundles among them, go to stderr.
// Each bundle is opened by a child run of this same program.

#include "audio/plugins/descriptor.h"
#include "audio/plugins/scan.h"
#include "logs/console_sink.h"
#include "logs/log.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tavrin;

int usage() {
  std::fputs("usage: tavrin-plugins scan [DIR...]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = audio::plugins::scan::run_child_command(argc, argv)) return *status;
  if (argc < 2 || std::strcmp(argv[1], "scan") != 0) return usage();
  logs::add_sink(std::make_shared<logs::ConsoleSink>(stderr, false));

  std::vector<audio::plugins::PluginDescriptor> found;
  if (argc == 2) {
    found = audio::plugins::scan::scan_all();
  } else {
    const std::vector<std::filesystem::path> dirs(argv + 2, argv + argc);
    found = audio::plugins::clap_backend::ClapBackend().scan_dirs(dirs);
    auto vst3 = audio::plugins::vst3_backend::Vst3Backend().scan_dirs(dirs);
    found.insert(found.end(), vst3.begin(), vst3.end());
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : found) out.push_back(audio::plugins::to_json(d));
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}

/*
 * Starts a dbus-daemon on a configuration written into the temporary directory and takes the bus
 * address from the first line it reports.
 */
#include "tests/support/private_bus.h"

#include <chrono>
#include <fstream>
#include <vector>

namespace tavrin::testing {

namespace {

std::string write_bus_config(const TempDir& dir) {
  const std::string path = dir.file("bus.conf");
  // The stream is a temporary, closed at the end of this statement, so the text is written out
  // before the daemon is given the path.
  std::ofstream(path) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig>\n"
                         "  <type>custom</type>\n"
                         "  <listen>unix:path="
                      << dir.file("bus")
                      << "</listen>\n"
                         "  <auth>EXTERNAL</auth>\n"
                         "  <policy context=\"default\">\n"
                         "    <allow user=\"*\"/>\n"
                         "    <allow own=\"*\"/>\n"
                         "    <allow send_destination=\"*\"/>\n"
                         "    <allow receive_sender=\"*\"/>\n"
                         "  </policy>\n"
                         "</busconfig>\n";
  return path;
}

}  // namespace

// The arguments write the file, so dir_ has to be declared ahead of daemon_. Both mentions of
// descriptor 3 must agree. No line within 20 s leaves address_ empty and ready() false.
PrivateBus::PrivateBus()
    : daemon_({"dbus-daemon", "--config-file=" + write_bus_config(dir_), "--nofork", "--print-address=3"},
              ChildProcess::Options{.report_fd = 3}) {
  if (auto line = daemon_.read_line(std::chrono::seconds(20)); line && !line->empty()) address_ = std::move(*line);
}

}  // namespace tavrin::testing

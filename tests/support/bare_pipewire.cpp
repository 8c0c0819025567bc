/*
 * Starts a private PipeWire daemon from a generated configuration and decides whether it came up.
 * The configuration, log and socket share one temporary directory, and the environment points the
 * daemon there. Readiness is probed by connecting to the socket until that succeeds, the process
 * ends or the time runs out.
 */
#include "tests/support/bare_pipewire.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "tests/support/wait.h"

namespace tavrin::testing {

namespace {

// The stream is a temporary, so the file is flushed and closed before the path is handed to the
// daemon.
std::string write_server_config(const TempDir& dir) {
  const std::string path = dir.file("bare.conf");
  std::ofstream(path) << "context.properties = {\n"
                         "  core.daemon = true\n"
                         "  core.name = pipewire-0\n"
                         "  support.dbus = false\n"
                         "}\n"
                         "context.spa-libs = { support.* = support/libspa-support }\n"
                         // Without the access module a client is given no permissions and
                         // the server never answers it.
                         "context.modules = [\n"
                         "  { name = libpipewire-module-protocol-native }\n"
                         "  { name = libpipewire-module-access }\n"
                         "]\n";
  return path;
}

// A runtime directory is meant to be accessible to its owner only; setting the mode here gets it
// done before the daemon is spawned.
std::string with_private_mode(const TempDir& dir) {
  ::chmod(dir.path().c_str(), 0700);
  return dir.path().string();
}

// The socket exists from its bind; it takes connections from its listen on.
bool accepts_connections(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating null must fit too: with Linux's 108-byte `sun_path`, 107 characters pass and
  // 108 are refused.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

BarePipewire::BarePipewire()
    : server_({"pipewire", "-c", write_server_config(dir_)},
              ChildProcess::Options{.output_path = dir_.file("pipewire.log"),
                                    .environment = {{"XDG_RUNTIME_DIR", with_private_mode(dir_)},
                                                    {"PIPEWIRE_RUNTIME_DIR", dir_.path().string()},
                                                    {"PIPEWIRE_CONFIG_DIR", dir_.path().string()}}}) {
  // The wait also stops when the daemon dies, so a bad start fails at once instead of after 20
  // seconds; the last check tells that case from success.
  ready_ = server_.started() &&
           wait_until([&] { return accepts_connections(remote()) || server_.ended(); }, std::chrono::seconds(20)) &&
           !server_.ended();
}

}  // namespace tavrin::testing

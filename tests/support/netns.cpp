/*
 * Builds a pair of network namespaces through the netns.sh script and moves threads in and out of
 * them with setns. The constructor keeps a descriptor of the starting namespace, enter() opens a
 * side by its path under /run/netns, and leave() goes back through the kept descriptor.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tavrin::test {

std::string NetnsPair::script() {
  const char* src = std::getenv("TAVRIN_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/netns/netns.sh";
}

bool netns_available() { return ::geteuid() == 0 && ::access("/usr/sbin/ip", X_OK) == 0; }

NetnsPair::NetnsPair() {
  // Short: interface names are at most 15 bytes and carry the name and "vA".
  name_ = "tv" + std::to_string(::getpid() % 100000);
  home_fd_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  // Pids repeat modulo 100000 (1234567 gives tv34567), so an earlier run may have left this name
  // behind. Usually there is nothing to remove, hence the silenced output and ignored result.
  const std::string down = script() + " down " + name_ + " >/dev/null 2>&1";
  (void)std::system(down.c_str());
  const std::string up = script() + " up " + name_;
  ok_ = home_fd_ >= 0 && std::system(up.c_str()) == 0;
}

NetnsPair::~NetnsPair() {
  leave();
  const std::string down = script() + " down " + name_;
  (void)std::system(down.c_str());
  if (home_fd_ >= 0) ::close(home_fd_);
}

bool NetnsPair::enter(char side) {
  const std::string path = "/run/netns/" + name_ + side;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns moves just the calling thread, so leave() has to run on the same thread that entered.
  // The descriptor is not needed once the move is made.
  const bool done = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return done;
}

void NetnsPair::leave() {
  if (home_fd_ >= 0) (void)::setns(home_fd_, CLONE_NEWNET);
}

bool NetnsPair::drop_udp(int percent) {
  const std::string cmd = script() + " loss " + name_ + " " + std::to_string(percent);
  return std::system(cmd.c_str()) == 0;
}

std::vector<std::string> NetnsPair::exec_prefix(char side) const {
  return {script(), "exec", name_, std::string(1, side)};
}

}  // namespace tavrin::test

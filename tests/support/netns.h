#pragma once

// A pair of network namespaces joined by a veth (tests/netns/netns.sh), made for one test and
// removed with it. enter() moves the calling thread into one side; threads it starts afterwards
// (a runtime's workers) live there too. leave() returns the thread to where it came from.
//   side a: vA 192.0.2.1/24, fd00::1/64     side b: vB 192.0.2.2/24, fd00::2/64

#include <string>
#include <vector>

namespace tavrin::test {

class NetnsPair {
 public:
  NetnsPair();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const noexcept { return ok_; }
  const std::string& name() const noexcept { return name_; }
  bool enter(char side);
  void leave();
  // The command line prefix that runs a program on `side` ("tests/netns/netns.sh exec NAME b").
  std::vector<std::string> exec_prefix(char side) const;
  // Drops `percent` % of the UDP datagrams each side receives, at random; false when the kernel
  // cannot (no nftables).
  bool drop_udp(int percent);
  static std::string script();

 private:
  std::string name_;
  int home_fd_ = -1;
  bool ok_ = false;
};

// Whether this process may make namespaces (root with the ip tool).
bool netns_available();

}  // namespace tavrin::test

/*
 * Starts a turnserver process for a test and waits until the kernel's socket tables show it
 * listening. The constructor settles the port, builds the command line, starts the process and
 * then polls bound() with the process's pid. Each early return leaves ready_ false, so callers
 * check ready() before they use the address.
 */
#include "tests/support/coturn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <thread>

namespace tavrin::test {

namespace {

using Clock = std::chrono::steady_clock;

// A socket of `pid`'s network namespace bound to `address`:`port` (TCP: listening), from
// /proc/PID/net/{udp,tcp}; looking leaves the port to the server.
bool bound(pid_t pid, bool tcp, const std::string& address, std::uint16_t port) {
  in_addr a{};
  // Only a dotted IPv4 address parses; with a host name or an IPv6 address the server would never
  // count as ready.
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  const std::string local = fmt::format("{:08X}:{:04X}", a.s_addr, port);
  std::ifstream table(fmt::format("/proc/{}/net/{}", pid, tcp ? "tcp" : "udp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // "  sl: local_address rem_address st ..."
    char slot[16], here[32], there[32], state[8];
    if (std::sscanf(line.c_str(), "%15s %31s %31s %7s", slot, here, there, state) != 4) continue;
    // State 0A is a listening TCP socket; without this test a mere connection from the same
    // address and port would match. UDP has no such state, so being bound is enough.
    if (here == local && (!tcp || std::string_view(state) == "0A")) return true;
  }
  return false;
}

}  // namespace

// UDP binds to port 0, the kernel picks a number, and getsockname writes it into addr for TCP to
// try. If TCP has it in use, a new attempt starts from 0. Both sockets are closed before
// returning, so another process can still take the port. Gives 0 after 50 failed attempts.
std::uint16_t free_loopback_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    std::uint16_t port = 0;
    if (udp >= 0 && tcp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
        ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      port = ntohs(addr.sin_port);
    if (udp >= 0) ::close(udp);
    if (tcp >= 0) ::close(tcp);
    if (port != 0) return port;
  }
  return 0;
}

Coturn::Coturn(CoturnOptions options) : address_(std::move(options.address)) {
  port_ = options.port != 0 ? options.port : free_loopback_port();
  if (port_ == 0) return;
  // The prefix comes first, so the server runs as its command.
  std::vector<std::string> argv = std::move(options.prefix);
  argv.insert(argv.end(), {"turnserver", "-n", "-V", "--listening-ip=" + address_, "--relay-ip=" + address_,
                           "--listening-port=" + std::to_string(port_), "--realm=tavrin.test", "--allow-loopback-peers",
                           "--no-dtls", "--no-cli", "--no-stdout-log", "--simple-log", "--min-port=49152",
                           "--max-port=65535", "--log-file=" + dir_.file("turn.log"),
                           "--pidfile=" + dir_.file("turn.pid"), "--db=" + dir_.file("turndb")});
  bool tls = false;
  bool tcp = true;
  std::optional<std::uint16_t> tls_port;
  for (const auto& a : options.extra) {
    // Only the one-word form "--cert=FILE" is recognised as turning TLS on.
    tls = tls || a.starts_with("--cert=");
    tcp = tcp && a != "--no-tcp";
    // sizeof counts the literal's closing null, hence the minus 1: "--tls-listening-port=5349"
    // leaves "5349".
    if (a.starts_with("--tls-listening-port="))
      tls_port = static_cast<std::uint16_t>(std::stoul(a.substr(sizeof "--tls-listening-port=" - 1)));
  }
  if (!tls) argv.push_back("--no-tls");
  argv.insert(argv.end(), options.extra.begin(), options.extra.end());
  process_.emplace(argv, dir_.file("console.log"));
  if (!process_->started()) return;

  const pid_t pid = process_->pid();
  auto listening = [&] {
    // A TLS port is awaited only when the options name both a certificate and that port.
    return bound(pid, false, address_, port_) && (!tcp || bound(pid, true, address_, port_)) &&
           (!tls || !tls_port || bound(pid, true, address_, *tls_port));
  };
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!listening()) {
    // ended() stops the wait at once when the server exits early, for instance over a bad option,
    // instead of after 20 seconds.
    if (Clock::now() > deadline || process_->ended()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ready_ = true;
}

std::string Coturn::addr() const { return fmt::format("{}:{}", address_, port_); }

std::string Coturn::log() const {
  // Read afresh on each call; empty if the server has not created its log.
  std::ifstream f(dir_.path() / "turn.log");
  return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace tavrin::test

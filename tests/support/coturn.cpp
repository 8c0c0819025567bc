#include "tests/support/coturn.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <unistd.h>

namespace tavrin::test {

namespace fs = std::filesystem;

std::uint16_t free_loopback_port() {
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 50; ++attempt) {
    boost::asio::ip::udp::socket udp(io, {loopback, 0});
    const auto port = udp.local_endpoint().port();
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor tcp(io);
    tcp.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) tcp.bind({loopback, port}, ec);
    if (!ec) return port;
  }
  return 0;
}

fs::path Coturn::make_dir() {
  static std::atomic<int> serial{0};
  auto dir = fs::temp_directory_path() / fmt::format("tavrin-turn-{}-{}", ::getpid(), ++serial);
  fs::create_directories(dir);
  return dir;
}

Coturn::Coturn(std::vector<std::string> extra, fs::path dir, std::uint16_t port) : dir_(std::move(dir)) {
  port_ = port != 0 ? port : free_loopback_port();
  std::vector<std::string> argv{"turnserver", "-n", "-V", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                "--listening-port=" + std::to_string(port_), "--realm=tavrin.test",
                                "--allow-loopback-peers", "--no-dtls", "--no-cli", "--no-stdout-log", "--simple-log",
                                "--min-port=49152", "--max-port=65535", "--log-file=" + (dir_ / "turn.log").string(),
                                "--pidfile=" + (dir_ / "turn.pid").string(), "--db=" + (dir_ / "turndb").string()};
  bool tls = false;
  for (const auto& a : extra) tls = tls || a.starts_with("--cert=");
  if (!tls) argv.push_back("--no-tls");
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_.emplace(argv, (dir_ / "console.log").string());
}

Coturn::~Coturn() {
  process_.reset();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string Coturn::addr() const { return fmt::format("127.0.0.1:{}", port_); }

std::string Coturn::log() const {
  std::ifstream f(dir_ / "turn.log");
  return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace tavrin::test

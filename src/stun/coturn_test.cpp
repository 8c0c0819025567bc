// A Binding request to a real coturn that this test starts on 127.0.0.1 (a free port, its own
// pid, log and database files in a fresh directory) and stops by the pid it recorded.

#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/udp_conn.h"
#include "stun/fingerprint.h"
#include "stun/message.h"
#include "stun/xor_address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavrin::stun {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using runtime::SocketAddr;

const auto LOOPBACK = boost::asio::ip::make_address("127.0.0.1");

// A port free for UDP and TCP on loopback right now (coturn listens on both).
std::uint16_t free_port() {
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 50; ++attempt) {
    boost::asio::ip::udp::socket udp(io, {LOOPBACK, 0});
    const auto port = udp.local_endpoint().port();
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor tcp(io);
    tcp.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) tcp.bind({LOOPBACK, port}, ec);
    if (!ec) return port;
  }
  return 0;
}

class Coturn {
 public:
  Coturn() : dir_(fs::temp_directory_path() / ("tavrin-coturn-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    port_ = free_port();
    const std::vector<std::string> args{
        "turnserver", "-n", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(port_),
        "--stun-only", "--no-tls", "--no-dtls", "--no-cli", "--no-stdout-log", "--simple-log",
        "--log-file=" + (dir_ / "turn.log").string(), "--pidfile=" + (dir_ / "turn.pid").string(),
        "--db=" + (dir_ / "turndb").string()};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Its own chatter (it probes protocols the sandbox lacks) goes to a file, not into test output.
    const std::string console = (dir_ / "console.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, "turnserver", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Coturn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  bool started() const { return pid_ > 0 && port_ != 0; }
  SocketAddr addr() const { return {LOOPBACK, port_}; }
  std::string log() const {
    std::ifstream f(dir_ / "turn.log");
    return {std::istreambuf_iterator<char>(f), {}};
  }

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

struct Answer {
  std::optional<Message> response;
  std::vector<TransactionId> sent;  // every request's id: a late answer to an earlier one counts
};

// Sends Binding requests until one is answered, for at most about 5 s: coturn needs a moment to
// open its socket, and until then the kernel answers with port-unreachable, which the next send
// or receive on our socket reports as an error.
boost::asio::awaitable<Answer> binding(std::shared_ptr<runtime::UdpConn> conn, SocketAddr server) {
  Answer out;
  std::array<std::uint8_t, 1500> buf{};
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto req = Message::build(TransactionIdSetter::random(), BINDING_REQUEST, Fingerprint{});
    if (!req) co_return out;
    out.sent.push_back(req->transaction_id());
    if (!co_await conn->send_to(req->raw(), server)) {
      (void)co_await runtime::sleep(100ms);
      continue;
    }
    auto got = co_await runtime::with_timeout(100ms, conn->recv_from(buf));
    if (!got || !*got) {
      (void)co_await runtime::sleep(20ms);
      continue;
    }
    auto [n, from] = **got;
    if (from != server) continue;
    auto msg = Message::decode(std::span(buf.data(), n));
    if (msg && std::ranges::find(out.sent, msg->transaction_id()) != out.sent.end()) {
      out.response = std::move(*msg);
      co_return out;
    }
  }
  co_return out;
}

TEST(StunCoturn, BindingRequestDecodesTheMappedAddress) {
  Coturn coturn;
  ASSERT_TRUE(coturn.started()) << "turnserver could not be started (scripts/install-deps installs coturn)";
  runtime::Runtime rt;
  auto conn = runtime::UdpConn::bind(rt.executor(), {LOOPBACK, 0});
  ASSERT_TRUE(conn);
  auto answer = rt.block_on(binding(*conn, coturn.addr()));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->response) << "no answer from coturn; its log:\n" << coturn.log();
  const Message& m = *answer->response;
  EXPECT_EQ(m.type(), BINDING_SUCCESS);
  XorMappedAddress mapped;
  ASSERT_TRUE(mapped.get_from(m));
  EXPECT_EQ(mapped.ip, LOOPBACK);
  EXPECT_EQ(mapped.port, (*conn)->local_addr()->port);
  if (m.contains(ATTR_FINGERPRINT)) {
    EXPECT_TRUE(Fingerprint::check(m));
  }
}

}  // namespace
}  // namespace tavrin::stun

// The developer tool against the fake web service, with a raw-TCP browser.

#include "tests/support/child_process.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace testing = tavrin::testing;
using tavrin::testing::FakeReply;

// A file that can't be opened reads as an empty string, so the polling loops may call this before
// there is any output.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Plays the browser's part with one blocking GET over plain TCP. It collects the reply until the
// peer closes or a receive fails, and returns an empty string when the connection can't be made.
std::string browser_get(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each recv, not the whole exchange: the request doesn't ask for the connection to be
  // closed, so a peer that kept it open would otherwise block the test for good.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Gives each test its own certificate authority, fake web service and scratch folder, with the
// replies scripted before the tool starts. Tests run the real tool as a child process, read the
// authorize address from its output file and then call its loopback listener themselves.
class TavrinAuthTool : public ::testing::Test {
 protected:
  TavrinAuthTool() {
    std::ofstream(dir_ / "ca.pem") << ca_.certificate_pem();
    // Puts the tool's own redirect address and state into the authorize URL unescaped and with the
    // state last; the tests cut both out by plain text search and rely on that order.
    server_.handle("POST", "/api/desktop-auth/requests", [this](const testing::RecordedRequest& r) {
      const auto body = nlohmann::json::parse(r.body);
      return FakeReply::json(
          200, nlohmann::json{{"authorizeUrl", server_.base_url() + "/authorize?redirect_uri=" +
                                                   body.at("redirectUri").get<std::string>() +
                                                   "&state=" + body.at("state").get<std::string>()}}
                   .dump());
    });
    server_.script("POST", "/api/desktop-auth/exchange",
                   FakeReply::json(200, R"({"accessToken":"a1","refreshToken":"r1","expiresIn":3600,)"
                                        R"("user":{"id":"u1","name":"Ada"},"organizations":[{"id":"o1","name":"Org"}]})"));
    server_.script("GET", "/api/desktop/tavrin/context",
                   FakeReply::json(200, R"({"organizations":[{"id":"o1","name":"Org","teams":[{"id":"A","name":"A"}]}]})"));
  }
  // Runs share the store file but not the tokens: --memory-secrets keeps those inside one process,
  // so a later status or logout starts without the login's tokens.
  std::vector<std::string> tool(const std::string& command) {
    return {TAVRIN_AUTH_TOOL, "--base-url", server_.base_url(), "--store", (dir_ / "store.json").string(),
            "--ca", (dir_ / "ca.pem").string(), "--memory-secrets", "--no-browser", command};
  }

  // The order of these members matters, as they are initialised from top to bottom: dir_ needs
  // scratch_, and server_ needs a certificate from ca_.
  testing::TempDir scratch_;
  std::filesystem::path dir_ = scratch_.path();
  testing::TestCa ca_ = testing::TestCa::create();
  testing::FakeHttpServer server_{ca_.issue_localhost()};
};

TEST_F(TavrinAuthTool, LogsInThroughTheBrowserAndOut) {
  const auto out = dir_ / "login.out";
  testing::ChildProcess login(tool("login"), out.string());
  ASSERT_TRUE(login.started());
  // Until the tool names the page the browser should open.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The search runs first, so back() is not reached on empty text. Waiting for a final newline
  // keeps a half-written address from being parsed.
  while ((text = read_file(out)).find("authorize ") == std::string::npos || text.back() != '\n') {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto line_start = text.find("authorize ");
  const std::string url = text.substr(line_start + 10, text.find('\n', line_start) - line_start - 10);
  // 13 and 7 are the lengths of "redirect_uri=" and "&state=", as 10 is of "authorize " above.
  const auto redirect = url.substr(url.find("redirect_uri=") + 13, url.find("&state=") - url.find("redirect_uri=") - 13);
  const auto state = url.substr(url.find("&state=") + 7);
  const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
  const std::string page = browser_get(port, "/callback?state=" + state + "&code=c1");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_EQ(login.wait(std::chrono::seconds(20)), 0) << read_file(out);
  const auto output = read_file(out);
  EXPECT_NE(output.find(R"({"phase":"signed_in")"), std::string::npos) << output;
  EXPECT_EQ(server_.requests_to("/api/desktop-auth/exchange").size(), 1u);

  const auto status_out = dir_ / "status.out";
  // The status command exits with 0 in whatever phase it finds, so only the start of its output is
  // checked, which also requires that no event line comes before it.
  EXPECT_EQ(testing::ChildProcess(tool("status"), status_out.string()).wait(std::chrono::seconds(20)), 0);
  EXPECT_TRUE(read_file(status_out).starts_with(R"({"phase":)"));
  const auto logout_out = dir_ / "logout.out";
  EXPECT_EQ(testing::ChildProcess(tool("logout"), logout_out.string()).wait(std::chrono::seconds(20)), 0);
  // Events go to stderr, which shares the file.
  EXPECT_NE(read_file(logout_out).find("\n" R"({"phase":"signed_out","user":null)"), std::string::npos)
      << read_file(logout_out);
}

TEST_F(TavrinAuthTool, ADeniedLoginExitsWithOne) {
  const auto out = dir_ / "login.out";
  testing::ChildProcess login(tool("login"), out.string());
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((text = read_file(out)).find("authorize ") == std::string::npos || text.back() != '\n') {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto line_start = text.find("authorize ");
  const std::string url = text.substr(line_start + 10, text.find('\n', line_start) - line_start - 10);
  const auto redirect = url.substr(url.find("redirect_uri=") + 13, url.find("&state=") - url.find("redirect_uri=") - 13);
  const auto state = url.substr(url.find("&state=") + 7);
  const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
  (void)browser_get(port, "/callback?state=" + state + "&error=access_denied");
  // The tool returns 0 from a login only when the final phase is signed in, so a refusal passed to
  // the callback must end in 1.
  EXPECT_EQ(login.wait(std::chrono::seconds(20)), 1);
  EXPECT_NE(read_file(out).find("Desktop authorization was denied."), std::string::npos);
}

}  // namespace

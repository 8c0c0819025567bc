/*
 * Pins down how the agent's transport behaves without an agent around it: first with no pair at
 * all, then with two pairs of equal priority on an in-memory network. The first test records each
 * outcome as a string in call order and compares the list with a table, so calls and rows must
 * stay in step. The second fills the check list by hand and changes pair states between sends,
 * then reads at the peer's sockets to see which pair carried the data.
 */
#include "ice/agent/agent_transport.h"

#include "ice/candidate/candidate_host.h"
#include "runtime/runtime.h"
#include "vnet/virtual_net.h"

#include <gtest/gtest.h>

namespace tavrin::ice::agent::agent_transport {
namespace {

namespace ip = boost::asio::ip;
using candidate::CandidatePair;
using candidate::CandidatePairState;
using runtime::IoErrorKind;

std::shared_ptr<candidate::Candidate> host(vnet::Net& net, const char* addr, std::uint16_t port, bool with_conn) {
  candidate::candidate_host::CandidateHostConfig cfg;
  cfg.base_config.network = "udp";
  cfg.base_config.address = addr;
  cfg.base_config.port = port;
  cfg.base_config.component = 1;
  if (with_conn) cfg.base_config.conn = net.bind_udp({ip::make_address(addr), port}).value();
  return std::move(cfg).new_candidate_host().value();
}

// The prefix keeps the two kinds of ConnError apart: an I/O error shows its kind, as in
// "Other:Conn is closed", any other one shows "general". A success is its byte count.
std::string describe(const runtime::ConnResult<std::size_t>& r) {
  if (r) return std::to_string(*r);
  return fmt::format("{}:{}", r.error().is_io() ? runtime::kind_name(r.error().io_error().kind) : "general",
                     r.error().display());
}

boost::asio::awaitable<std::vector<std::string>> semantics(std::shared_ptr<AgentConn> conn) {
  std::vector<std::string> out;
  // 20 bytes is the length of a STUN header, and bytes 4 to 7 hold the magic cookie 0x2112A442
  // that marks a message as STUN.
  std::vector<std::uint8_t> stun(20, 0);
  stun[4] = 0x21, stun[5] = 0x12, stun[6] = 0xA4, stun[7] = 0x42;
  stun[0] = 0xFF;  // the leading bits are not looked at
  // Still has the cookie but is one byte short of a header, so send treats it as data.
  std::vector<std::uint8_t> nineteen(stun.begin(), stun.begin() + 19);
  std::vector<std::uint8_t> buf(100);
  auto c = co_await conn->connect({ip::make_address("192.0.2.2"), 1});
  out.push_back(c ? "ok" : c.error().display());
  out.push_back(describe(co_await conn->send_to(nineteen, {ip::make_address("192.0.2.2"), 1})));
  out.push_back(describe(co_await conn->send(stun)));
  out.push_back(describe(co_await conn->send(nineteen)));  // no pair: dropped, no error
  // Returns at once because no pair is selected; with one it would wait on the empty buffer.
  auto rf = co_await conn->recv_from(buf);
  out.push_back(rf ? "read" : rf.error().display());
  auto la = conn->local_addr();
  out.push_back(la ? "addr" : fmt::format("{}:{}", runtime::kind_name(la.error().io_error().kind), la.error().display()));
  out.push_back(conn->remote_addr() ? "remote" : "none");
  auto cl = co_await conn->close();
  out.push_back(cl ? "closed ok" : cl.error().display());
  out.push_back(describe(co_await conn->send(nineteen)));  // still open after its own close
  conn->buffer.close();
  conn->done.store(true);
  out.push_back(describe(co_await conn->send(nineteen)));
  out.push_back(describe(co_await conn->recv(buf)));
  co_return out;
}

TEST(AgentConn, SemanticsTable) {
  runtime::Runtime rt;
  auto got = rt.block_on(semantics(std::make_shared<AgentConn>())).value();
  const std::vector<std::string> expected = {
      "Not applicable",
      "Other:Not applicable",
      "general:ErrIceWriteStunMessage",
      "0",
      "Not applicable",
      "AddrNotAvailable:Addr Not Available",
      "none",
      "closed ok",
      "0",
      "Other:Conn is closed",
      "Other:Conn is closed",
  };
  EXPECT_EQ(got, expected);
}

boost::asio::awaitable<std::string> recv_text(std::shared_ptr<runtime::PacketConn> c) {
  std::vector<std::uint8_t> buf(64);
  auto r = co_await c->recv_from(buf);
  if (!r) co_return "error";
  co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first));
}

// An error also gives 0, so this result alone does not tell a failed write from dropped data.
boost::asio::awaitable<std::size_t> send_text(std::shared_ptr<AgentConn> c, std::string text) {
  auto r = co_await c->send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  co_return r ? *r : 0;
}

TEST(AgentConn, SendsOverTheEarliestOfEqualPairsAndSkipsFailedOnes) {
  runtime::Runtime rt;
  auto router = std::make_shared<vnet::Router>();
  vnet::VirtualNet a(router, vnet::one_interface("eth0", {"192.0.2.1"}));
  vnet::VirtualNet b(router, vnet::one_interface("eth0", {"192.0.2.2"}));
  auto local = host(a, "192.0.2.1", 4000, true);
  // Both remote candidates share an address and differ in port, so the socket that receives the
  // text identifies the pair used.
  auto x = host(b, "192.0.2.2", 5000, true);
  auto y = host(b, "192.0.2.2", 5001, true);
  auto conn = std::make_shared<AgentConn>();
  auto first = std::make_shared<CandidatePair>(local, x, true);
  auto second = std::make_shared<CandidatePair>(local, y, true);
  // The tie is the premise of the first send: with unequal priorities the list order would not
  // decide.
  ASSERT_EQ(first->priority(), second->priority());
  conn->checklist.try_lock().value()->assign({first, second});
  EXPECT_EQ(rt.block_on(send_text(conn, "one")), 3u);
  EXPECT_EQ(rt.block_on(recv_text(x->get_conn())), "one");
  first->set_state(CandidatePairState::Failed);
  EXPECT_EQ(rt.block_on(send_text(conn, "two")), 3u);
  EXPECT_EQ(rt.block_on(recv_text(y->get_conn())), "two");
  second->set_state(CandidatePairState::Failed);
  EXPECT_EQ(rt.block_on(send_text(conn, "lost")), 0u);
  // Only "one" and "two" crossed the router; "lost" had no usable pair and was never sent.
  EXPECT_EQ(router->delivered(), 2u);
}

}  // namespace
}  // namespace tavrin::ice::agent::agent_transport

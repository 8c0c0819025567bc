/*
 * Gathers one relay candidate from one TURN URL. It opens a transport to the server (a UDP socket,
 * or a TCP or TLS stream), builds a TURN client over it, allocates a relayed address, wraps that
 * in a candidate and registers it with the agent. The steps run strictly in that order, since each
 * consumes the result of the one before. Failures up to the candidate's creation are not returned
 * to the caller: the coroutine just ends, nearly always after a warning.
 */
#include "ice/agent/agent_relay.h"

#include "ice/candidate/candidate_relay.h"
#include "ice/turn_stream/turn_stream.h"
#include "logs/log.h"
#include "turn/client/client.h"

namespace tavrin::ice::agent {

namespace {
constexpr const char* RELAY_TARGET = "ice::agent::agent_gather";
#define RGLOG(level, ...) TLOG_AT(::tavrin::logs::Level::level, RELAY_TARGET, fmt::format(__VA_ARGS__))

// What the relay candidate holds of the client: closing the candidate cancels and closes it.
class CandidateClient final : public candidate::RelayClient {
 public:
  explicit CandidateClient(std::shared_ptr<turn::client::Client> c) : client_(std::move(c)) {}
  boost::asio::awaitable<void> cancel() override { co_await client_->cancel(); }
  boost::asio::awaitable<std::expected<void, turn::error::Error>> close() override { co_return co_await client_->close(); }

 private:
  std::shared_ptr<turn::client::Client> client_;
};
}  // namespace

boost::asio::awaitable<void> gather_candidates_relay_url(url::Url u, std::string network,
                                                         std::shared_ptr<vnet::Net> net,
                                                         std::shared_ptr<agent_internal::AgentInternal> ai) {
  // Read once, so later messages show the role held at the start even if the agent switches role
  // during an await.
  const auto role = ai->get_name();
  std::string server = fmt::format("{}:{}", u.host, u.port);
  // A turns URL with UDP matches neither flag and is turned away below; turns with TCP counts as a
  // stream.
  const bool udp = u.scheme == url::SchemeType::Turn && u.proto == url::ProtoType::Udp;
  const bool stream = (u.scheme == url::SchemeType::Turn || u.scheme == url::SchemeType::Turns) &&
                      u.proto == url::ProtoType::Tcp;
  if (!udp && !stream) {
    RGLOG(Warn, "[{}]: Unable to handle URL in gather_candidates_relay {}", role, u);
    co_return;
  }
  std::shared_ptr<runtime::PacketConn> conn;
  runtime::SocketAddr related;
  if (udp) {
    // Port 0 lets the system pick a free port, which local_addr() then reads back for the related
    // address.
    auto sock = net->bind_udp({boost::asio::ip::address_v4::any(), 0});
    if (!sock) {
      RGLOG(Warn, "[{}]: Failed to listen due to error: {}", role, sock.error());
      co_return;
    }
    auto local = (*sock)->local_addr();
    if (!local) co_return;
    conn = *sock;
    related = *local;
  } else {
    if (net->is_virtual()) {
      RGLOG(Warn, "[{}]: TURN over TCP is unavailable with vnet", role);
      co_return;
    }
    auto s = co_await turn_stream::TurnStreamConn::connect_inner(u.host, u.port, u.scheme == url::SchemeType::Turns);
    if (!s) {
      RGLOG(Warn, "[{}]: Failed to connect to TURN server {}: {}", role, server, s.error());
      co_return;
    }
    // From here the client and the log messages use the address actually connected to instead of
    // the URL's host and port.
    server = (*s)->remote_addr()->to_string();
    related = *(*s)->local_addr();
    conn = *s;
  }

  turn::client::ClientConfig cfg;
  cfg.turn_server_addr = server;
  cfg.username = u.username;
  cfg.password = u.password;
  cfg.conn = conn;
  cfg.vnet = net;
  cfg.reliable = stream;
  auto client = co_await turn::client::Client::create(std::move(cfg));
  if (!client) {
    RGLOG(Warn, "[{}]: Failed to build new turn.Client {} {}\n", role, server, client.error());
    co_return;
  }
  // No candidate owns the client yet, so from this point each failure path has to close it before
  // returning.
  if (auto l = co_await (*client)->listen(); !l) {
    (void)co_await (*client)->close();
    RGLOG(Warn, "[{}]: Failed to listen on turn.Client {} {}", role, server, l.error());
    co_return;
  }
  auto relay = co_await (*client)->allocate();
  if (!relay) {
    (void)co_await (*client)->close();
    RGLOG(Warn, "[{}]: Failed to allocate on turn.Client {} {}", role, server, relay.error());
    co_return;
  }
  const auto relayed = *(*relay)->local_addr();
  candidate::candidate_relay::CandidateRelayConfig rc;
  rc.base_config.network = network;
  rc.base_config.address = relayed.ip.to_string();
  rc.base_config.port = relayed.port;
  rc.base_config.component = 1;
  // The candidate sends and receives through the allocation, not through the socket to the server;
  // that socket only supplies the related address.
  rc.base_config.conn = *relay;
  rc.rel_addr = related.ip.to_string();
  rc.rel_port = related.port;
  // Hands the client on to the candidate, which keeps it alive after this coroutine returns.
  rc.relay_client = std::make_shared<CandidateClient>(*client);
  auto cand = std::move(rc).new_candidate_relay();
  if (!cand) {
    (void)co_await (*relay)->close();
    (void)co_await (*client)->close();
    RGLOG(Warn, "[{}]: Failed to create relay candidate: {} {}: {}", role, network, relayed, cand.error());
    co_return;
  }
  (void)co_await ai->add_candidate(*cand);
}

}  // namespace tavrin::ice::agent

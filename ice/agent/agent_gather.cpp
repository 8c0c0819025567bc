/*
 * Gathers local ICE candidates and hands them to the agent. gather_candidates_internal marks the
 * state as Gathering, spawns a task for each requested candidate type, waits for them and then
 * marks Complete. Each task opens or borrows a socket, works out the address a peer should use,
 * builds a candidate and passes it to add_candidate. Failures inside a task are logged and cost
 * that candidate or task, not the whole run. Each spawned task holds a WaitGroup worker in its
 * coroutine frame, and tasks that fan out wait on a group of their own, so Complete comes after
 * the last nested task.
 */
#include "ice/agent/agent_gather.h"

#include "ice/agent/agent_relay.h"
#include "ice/candidate/candidate_host.h"
#include "ice/candidate/candidate_server_reflexive.h"
#include "ice/util/util.h"
#include "logs/log.h"
#include "runtime/runtime.h"
#include "runtime/wait_group.h"
#include "stun/xor_address.h"

#include <mutex>

namespace tavrin::ice::agent {

namespace {
using candidate::CandidateType;
using error::Error;
using network_type::NetworkType;
namespace ip = boost::asio::ip;
using AiPtr = std::shared_ptr<agent_internal::AgentInternal>;
constexpr const char* GATHER_TARGET = "ice::agent::agent_gather";
// Bounds one STUN request in srflx_url_task. A server that does not answer therefore delays the
// end of gathering, since gathering waits for that task.
constexpr auto STUN_GATHER_TIMEOUT = std::chrono::seconds(5);

#define GLOG(level, ...) TLOG_AT(::tavrin::logs::Level::level, GATHER_TARGET, fmt::format(__VA_ARGS__))

// Guards the replaceable relay task. It is a plain mutex, so it is held just for the copy or the
// assignment and not across a co_await.
std::mutex g_relay_mutex;
RelayTaskFn g_relay_task = gather_candidates_relay_url;  // guarded by g_relay_mutex

GatheringState load_state(const GatheringStateCell& cell) {
  const auto v = cell.load();
  // The cell holds a raw byte, so a value outside the enum is folded to Unspecified before the
  // cast: 2 gives Gathering, 7 gives Unspecified.
  return v > 3 ? GatheringState::Unspecified : static_cast<GatheringState>(v);
}

// Opens one UDP socket per local interface address and registers a host candidate on it. An
// address that fails at some step is logged and skipped, and the loop goes on with the next one.
boost::asio::awaitable<void> gather_candidates_local(GatherCandidatesInternalParams p, agent_config::PortRange range,
                                                     runtime::WaitGroup::Worker worker) {
  (void)worker;
  const auto& ai = p.agent_internal;
  // Named: a range-for over a temporary loses it at the first suspension under g++ 12.
  const auto addrs = util::local_interfaces(*p.net, p.interface_filter, p.ip_filter, p.network_types);
  for (const auto& addr : addrs) {
    // Three forms of the address are kept apart: addr is what the socket binds to, mapped is the
    // external IP if there is one, and address_text is what the candidate publishes.
    ip::address mapped = addr;
    std::string address_text;
    // With QueryAndGather the published address is the mDNS name, and the external IP mapper is
    // not consulted.
    if (p.mdns_mode == mdns::MulticastDnsMode::QueryAndGather) {
      address_text = p.mdns_name;
    } else {
      if (p.ext_ip_mapper && p.ext_ip_mapper->candidate_type() == CandidateType::Host) {
        if (auto ext = p.ext_ip_mapper->find_external_ip(addr.to_string())) {
          mapped = *ext;
        } else {
          // Without a mapping the candidate is still made, with the interface address. The mux
          // variant below drops such an address instead.
          GLOG(Warn, "[{}]: 1:1 NAT mapping is enabled but no external IP is found for {}", ai->get_name(), addr.to_string());
        }
      }
      address_text = mapped.to_string();
    }
    const std::string network = "udp";
    // The socket is bound to the interface address, not to the mapped one, which need not exist on
    // this machine. Port 0 leaves the choice to the range, and the port really obtained is read
    // back from local_addr.
    auto conn = util::listen_udp_in_port_range(*p.net, range.port_max, range.port_min, {addr, 0});
    if (!conn) {
      GLOG(Warn, "[{}]: could not listen {} {}: {}", ai->get_name(), network, addr.to_string(), conn.error());
      continue;
    }
    auto local = (*conn)->local_addr();
    if (!local) {
      GLOG(Warn, "[{}]: could not get local addr: {}", ai->get_name(), local.error());
      continue;
    }
    const std::uint16_t port = local->port;
    candidate::candidate_host::CandidateHostConfig cfg;
    cfg.base_config.network = network;
    cfg.base_config.address = address_text;
    cfg.base_config.port = port;
    cfg.base_config.component = 1;
    cfg.base_config.conn = *conn;
    auto c = std::move(cfg).new_candidate_host();
    if (!c) {
      GLOG(Warn, "[{}]: Failed to create host candidate: {} {} {}: {}", ai->get_name(), network, mapped.to_string(),
           port, c.error());
      continue;
    }
    if (p.mdns_mode == mdns::MulticastDnsMode::QueryAndGather) {
      // An mDNS candidate was built from a name, so the numeric address has to be supplied
      // separately before the candidate is registered.
      if (auto r = (*c)->set_ip(addr); !r) {
        GLOG(Warn, "[{}]: Failed to create host candidate: {} {} {}: {}", ai->get_name(), network, mapped.to_string(),
             port, r.error().debug());
        continue;
      }
    }
    (void)co_await ai->add_candidate(*c);
  }
}

// Makes host candidates that share one connection of the UDP mux instead of opening a socket per
// address. Errors are returned to gather_candidates_local_mux_task, which logs them.
boost::asio::awaitable<std::expected<void, Error>> gather_candidates_local_udp_mux(
    GatherCandidatesInternalParams p, std::shared_ptr<udp_mux::UDPMux> mux) {
  std::vector<NetworkType> types;
  for (auto t : p.network_types) {
    if (t == NetworkType::Udp4 || t == NetworkType::Udp6) types.push_back(t);
  }
  std::vector<ip::address> addrs;
  // This loop can run over the temporary list because its body has no co_await. Adding one would
  // call for a named list, as in gather_candidates_local.
  for (const auto& a : util::local_interfaces(*p.net, p.interface_filter, p.ip_filter, types)) {
    if (p.ext_ip_mapper && p.ext_ip_mapper->candidate_type() == CandidateType::Host) {
      auto ext = p.ext_ip_mapper->find_external_ip(a.to_string());
      if (!ext) {
        GLOG(Warn, "1:1 NAT mapping is enabled but not external IP is found for {}: {}", a.to_string(), ext.error());
        // An address without a mapping yields no candidate here. With two interfaces of which one
        // is mapped, one candidate results; with none mapped, the function ends in
        // ErrCandidateIpNotFound.
        continue;
      }
      addrs.push_back(*ext);
    } else {
      addrs.push_back(a);
    }
  }
  if (addrs.empty()) co_return std::unexpected(Error::Kind::ErrCandidateIpNotFound);
  std::string ufrag;
  {
    // The ufrag is copied inside this block so that the credentials are unlocked again before the
    // mux is awaited.
    auto creds = co_await agent_internal::locked(p.agent_internal->ufrag_pwd);
    ufrag = creds->local_ufrag;
  }
  // The mux connection is looked up by the local ufrag. The candidates below share it, and they
  // all publish its port.
  auto conn = co_await mux->get_conn(ufrag);
  if (!conn) co_return std::unexpected(Error(conn.error()));
  auto local = (*conn)->local_addr();
  if (!local) co_return std::unexpected(Error(local.error()));
  for (const auto& a : addrs) {
    candidate::candidate_host::CandidateHostConfig cfg;
    cfg.base_config.network = "udp";
    cfg.base_config.address = a.to_string();
    cfg.base_config.port = local->port;
    cfg.base_config.component = 1;
    cfg.base_config.conn = *conn;
    auto c = std::move(cfg).new_candidate_host();
    // The first candidate that cannot be built ends the function with an error. Candidates
    // registered in earlier rounds stay registered.
    if (!c) co_return std::unexpected(c.error());
    (void)co_await p.agent_internal->add_candidate(*c);
  }
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<void> gather_candidates_local_mux_task(GatherCandidatesInternalParams p,
                                                              std::shared_ptr<udp_mux::UDPMux> mux,
                                                              runtime::WaitGroup::Worker worker) {
  (void)worker;
  auto r = co_await gather_candidates_local_udp_mux(std::move(p), std::move(mux));
  if (!r) GLOG(Error, "Failed to gather local candidates using UDP mux: {}", r.error());
}

// The socket of a server-reflexive candidate: UDP of the network type's family on every address,
// its port in the agent's range.
auto listen_srflx(vnet::Net& net, NetworkType nt, agent_config::PortRange range) {
  // Whatever is not Udp4 is treated as IPv6, so callers filter out the TCP types first.
  const bool ipv4 = nt == NetworkType::Udp4;
  return util::listen_udp_in_port_range(
      net, range.port_max, range.port_min,
      {ipv4 ? ip::address(ip::address_v4::any()) : ip::address(ip::address_v6::any()), 0});
}

// The server-reflexive candidate seen as `address`:`port` from outside, on `conn`, whose local
// address is its related address.
auto srflx_candidate(const std::string& network, std::string address, std::uint16_t port,
                     std::shared_ptr<runtime::PacketConn> conn, const runtime::SocketAddr& local) {
  // The outside address goes into the base config and the socket's own address into the related
  // fields. Both server-reflexive paths use this helper, one with an address learnt from STUN, the
  // other with a mapped one.
  candidate::candidate_server_reflexive::CandidateServerReflexiveConfig cfg;
  cfg.base_config.network = network;
  cfg.base_config.address = std::move(address);
  cfg.base_config.port = port;
  cfg.base_config.component = 1;
  cfg.base_config.conn = std::move(conn);
  cfg.rel_addr = local.ip.to_string();
  cfg.rel_port = local.port;
  return std::move(cfg).new_candidate_server_reflexive();
}

boost::asio::awaitable<void> srflx_url_task(url::Url u, NetworkType nt, agent_config::PortRange range,
                                            std::shared_ptr<vnet::Net> net, AiPtr ai,
                                            runtime::WaitGroup::Worker worker) {
  (void)worker;
  const bool ipv4 = nt == NetworkType::Udp4;
  const std::string network(network_type::to_string(nt));
  // A host containing colons is an IPv6 literal and needs brackets to keep the port apart from it.
  // With port 3478, a name such as "stun" becomes "stun:3478", while a literal becomes
  // "[literal]:3478".
  const std::string host_port = u.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", u.host, u.port)
                                                                       : fmt::format("{}:{}", u.host, u.port);
  // Resolving comes before opening the socket, so a name that does not resolve costs no port of
  // the range.
  auto server = co_await net->resolve(host_port, ipv4);
  if (!server) {
    GLOG(Warn, "[{}]: failed to resolve stun host: {}: {}", ai->get_name(), host_port, server.error());
    co_return;
  }
  auto conn = listen_srflx(*net, nt, range);
  if (!conn) {
    GLOG(Warn, "[{}]: Failed to listen for {}: {}", ai->get_name(), *server, conn.error());
    co_return;
  }
  // The request leaves through the very socket the candidate will use. The address the server
  // reports belongs to the NAT mapping of that socket and would not hold for another one.
  auto res = co_await util::stun_request(*conn, *server, STUN_GATHER_TIMEOUT);
  stun::XorMappedAddress mapped;
  // A failed request and a response without a readable mapped address are merged into one result,
  // so both take the same exit, which closes the socket.
  std::expected<void, Error> read = res ? std::expected<void, Error>{} : std::unexpected(res.error());
  if (res) {
    if (auto g = mapped.get_from(*res); !g) read = std::unexpected(Error(g.error()));
  }
  if (!read) {
    GLOG(Warn, "[{}]: could not get server reflexive address {} {}: {}", ai->get_name(), network, u, read.error());
    (void)co_await (*conn)->close();
    co_return;
  }
  auto local = (*conn)->local_addr();
  if (!local) co_return;
  auto c = srflx_candidate(network, mapped.ip.to_string(), mapped.port, *conn, *local);
  if (!c) {
    GLOG(Warn, "[{}]: Failed to create server reflexive candidate: {} {} {}: {}", ai->get_name(), network,
         mapped.ip.to_string(), mapped.port, c.error().debug());
    co_return;
  }
  (void)co_await ai->add_candidate(*c);
}

boost::asio::awaitable<void> gather_candidates_srflx(std::vector<url::Url> urls, std::vector<NetworkType> types,
                                                     agent_config::PortRange range, std::shared_ptr<vnet::Net> net,
                                                     AiPtr ai, runtime::WaitGroup::Worker worker) {
  (void)worker;
  // One task runs per pair of UDP network type and URL: two UDP types and three URLs give six
  // concurrent tasks, each with its own socket. The local group keeps this task's own worker alive
  // until they have finished.
  runtime::WaitGroup wg;
  for (auto nt : types) {
    if (nt == NetworkType::Tcp4 || nt == NetworkType::Tcp6) continue;
    for (const auto& u : urls) runtime::spawn(srflx_url_task(u, nt, range, net, ai, wg.worker()));
  }
  (void)co_await wg.wait();
}

boost::asio::awaitable<void> srflx_mapped_task(NetworkType nt, agent_config::PortRange range,
                                               std::shared_ptr<const external_ip_mapper::ExternalIpMapper> mapper,
                                               std::shared_ptr<vnet::Net> net, AiPtr ai,
                                               runtime::WaitGroup::Worker worker) {
  (void)worker;
  const std::string network(network_type::to_string(nt));
  auto conn = listen_srflx(*net, nt, range);
  if (!conn) {
    GLOG(Warn, "[{}]: Failed to listen {}: {}", ai->get_name(), network, conn.error());
    co_return;
  }
  auto local = (*conn)->local_addr();
  if (!local) co_return;
  if (!mapper) {
    GLOG(Error, "[{}]: ext_ip_mapper is None in gather_candidates_srflx_mapped", ai->get_name());
    co_return;
  }
  // No server is asked on this path. The external IP comes from the configured mapping, and the
  // candidate combines it with the local port, which presumes a NAT that keeps port numbers.
  auto ext = mapper->find_external_ip(local->ip.to_string());
  if (!ext) {
    GLOG(Warn, "[{}]: 1:1 NAT mapping is enabled but no external IP is found for {}: {}", ai->get_name(), *local,
         ext.error());
    co_return;
  }
  auto c = srflx_candidate(network, ext->to_string(), local->port, *conn, *local);
  if (!c) {
    GLOG(Warn, "[{}]: Failed to create server reflexive candidate: {} {} {}: {}", ai->get_name(), network,
         ext->to_string(), local->port, c.error());
    co_return;
  }
  (void)co_await ai->add_candidate(*c);
}

boost::asio::awaitable<void> gather_candidates_srflx_mapped(std::vector<NetworkType> types,
                                                            agent_config::PortRange range,
                                                            std::shared_ptr<const external_ip_mapper::ExternalIpMapper> mapper,
                                                            std::shared_ptr<vnet::Net> net, AiPtr ai,
                                                            runtime::WaitGroup::Worker worker) {
  (void)worker;
  // The mapping needs no URL, so there is one task per UDP network type.
  runtime::WaitGroup wg;
  for (auto nt : types) {
    if (nt == NetworkType::Tcp4 || nt == NetworkType::Tcp6) continue;
    runtime::spawn(srflx_mapped_task(nt, range, mapper, net, ai, wg.worker()));
  }
  (void)co_await wg.wait();
}

boost::asio::awaitable<void> relay_task(RelayTaskFn fn, url::Url u, std::shared_ptr<vnet::Net> net, AiPtr ai,
                                        runtime::WaitGroup::Worker worker) {
  (void)worker;
  // The callable is a by-value parameter, so it lives in this frame while its coroutine runs. That
  // matters for a lambda coroutine, whose captures live in the closure and not in its own frame.
  co_await fn(std::move(u), "udp4", std::move(net), std::move(ai));
}

boost::asio::awaitable<void> gather_candidates_relay(std::vector<url::Url> urls, std::shared_ptr<vnet::Net> net,
                                                     AiPtr ai, runtime::WaitGroup::Worker worker) {
  (void)worker;
  RelayTaskFn fn;
  {
    // The task is copied once per run, so the URLs of one run use the same function even if
    // install_relay_task is called meanwhile.
    std::lock_guard lock(g_relay_mutex);
    fn = g_relay_task;
  }
  runtime::WaitGroup wg;
  for (const auto& u : urls) {
    // STUN URLs may be in the same list; they are passed over here and served by
    // gather_candidates_srflx.
    if (u.scheme != url::SchemeType::Turn && u.scheme != url::SchemeType::Turns) continue;
    if (u.username.empty()) {
      GLOG(Error, "[{}]:Failed to gather relay candidates: {}", ai->get_name(), "ErrUsernameEmpty");
      // Missing credentials stop the loop rather than skip one URL: later TURN URLs are not tried,
      // while tasks already started run on.
      break;
    }
    if (u.password.empty()) {
      GLOG(Error, "[{}]: Failed to gather relay candidates: {}", ai->get_name(), "ErrPasswordEmpty");
      break;
    }
    runtime::spawn(relay_task(fn, u, net, ai, wg.worker()));
  }
  // Also after a bad URL: relay candidates must not follow the end of gathering.
  (void)co_await wg.wait();
}
}  // namespace

std::string_view to_string(GatheringState s) noexcept {
  switch (s) {
    case GatheringState::New: return "new";
    case GatheringState::Gathering: return "gathering";
    case GatheringState::Complete: return "complete";
    case GatheringState::Unspecified: break;
  }
  return "unspecified";
}

void install_relay_task(RelayTaskFn fn) {
  std::lock_guard lock(g_relay_mutex);
  // An empty function is not stored, since calling an empty std::function throws and relay_task
  // calls it unchecked.
  g_relay_task = fn ? std::move(fn) : RelayTaskFn(gather_candidates_relay_url);
}

boost::asio::awaitable<void> set_gathering_state(std::shared_ptr<CandidateSenderSlot> chan_candidate_tx,
                                                 std::shared_ptr<GatheringStateCell> cell, GatheringState s) {
  // A null candidate marks the end of gathering. It is sent before the cell changes and just on
  // the change, so setting Complete twice sends one; passing through Gathering arms it again.
  if (s == GatheringState::Complete && load_state(*cell) != GatheringState::Complete) {
    auto tx = co_await agent_internal::locked(*chan_candidate_tx);
    if (*tx) (void)co_await (*tx)->send(nullptr);
  }
  cell->exchange(static_cast<std::uint8_t>(s));
}

boost::asio::awaitable<void> gather_candidates_internal(GatherCandidatesInternalParams p) {
  co_await set_gathering_state(p.chan_candidate_tx, p.gathering_state, GatheringState::Gathering);
  runtime::WaitGroup wg;
  // Null when the UDP network is a mux. The pointer refers into p, which lives in this frame, and
  // the tasks get the range by value.
  const auto* range = std::get_if<agent_config::PortRange>(&p.udp_network);
  for (auto t : p.candidate_types) {
    switch (t) {
      case CandidateType::Host:
        if (range) {
          runtime::spawn(gather_candidates_local(p, *range, wg.worker()));
        } else {
          runtime::spawn(gather_candidates_local_mux_task(p, std::get<std::shared_ptr<udp_mux::UDPMux>>(p.udp_network),
                                                          wg.worker()));
        }
        break;
      case CandidateType::ServerReflexive:
        // Server-reflexive gathering needs sockets of its own, so with a mux this type starts no
        // task.
        if (range) {
          runtime::spawn(gather_candidates_srflx(p.urls, p.network_types, *range, p.net, p.agent_internal, wg.worker()));
          if (p.ext_ip_mapper && p.ext_ip_mapper->candidate_type() == CandidateType::ServerReflexive) {
            runtime::spawn(gather_candidates_srflx_mapped(p.network_types, *range, p.ext_ip_mapper, p.net,
                                                          p.agent_internal, wg.worker()));
          }
        }
        break;
      case CandidateType::Relay:
        runtime::spawn(gather_candidates_relay(p.urls, p.net, p.agent_internal, wg.worker()));
        break;
      // Peer-reflexive candidates are not gathered: the agent learns them from incoming binding
      // requests.
      case CandidateType::PeerReflexive:
      case CandidateType::Unspecified: break;
    }
  }
  (void)co_await wg.wait();
  // Placed after the wait so that the end marker follows the candidates announced by the tasks.
  co_await set_gathering_state(p.chan_candidate_tx, p.gathering_state, GatheringState::Complete);
}

}  // namespace tavrin::ice::agent

#pragma once

// The agent's transport object: the packet connection the WebRTC stack's DTLS runs over. It
// sends over the selected pair (or the best pair still available before one is selected) and
// reads the application packets the candidates' read tasks put into its buffer. It also holds
// the check list and the selected pair.

#include "ice/candidate/candidate_pair.h"
#include "runtime/mutex.h"
#include "runtime/packet_buffer.h"
#include "runtime/packet_conn.h"

#include <atomic>
#include <memory>
#include <vector>

namespace tavrin::ice::agent::agent_transport {

using PairPtr = std::shared_ptr<candidate::CandidatePair>;

class AgentConn final : public runtime::PacketConn {
 public:
  AgentConn();

  // connect and send_to: "Not applicable". send refuses STUN ("ErrIceWriteStunMessage") and
  // drops data (result 0) while there is no pair. recv_from needs a selected pair.
  boost::asio::awaitable<runtime::ConnResult<void>> connect(runtime::SocketAddr addr) override;
  boost::asio::awaitable<runtime::ConnResult<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<runtime::ConnResult<std::pair<std::size_t, runtime::SocketAddr>>> recv_from(
      std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<runtime::ConnResult<std::size_t>> send(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<runtime::ConnResult<std::size_t>> send_to(std::span<const std::uint8_t> data,
                                                                  runtime::SocketAddr target) override;
  runtime::ConnResult<runtime::SocketAddr> local_addr() const override;
  std::optional<runtime::SocketAddr> remote_addr() const override;
  // Closes nothing: closing is the agent's.
  boost::asio::awaitable<runtime::ConnResult<void>> close() override;

  PairPtr get_selected_pair() const { return selected_pair.load(); }
  // Highest pair priority among the pairs not Failed (Succeeded only for the valid one); the
  // earlier pair wins ties.
  boost::asio::awaitable<PairPtr> get_best_available_candidate_pair();
  boost::asio::awaitable<PairPtr> get_best_valid_candidate_pair();

  std::atomic<PairPtr> selected_pair;
  runtime::Mutex<std::vector<PairPtr>> checklist;
  runtime::PacketBuffer buffer;
  std::atomic<bool> done{false};

 private:
  boost::asio::awaitable<PairPtr> best_pair(bool valid_only);
};

}  // namespace tavrin::ice::agent::agent_transport

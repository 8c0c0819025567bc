#pragma once

// The interface each layer of the data-channel stack presents to the layer above (DTLS over
// the ICE connection, SCTP over DTLS): start, stop, send, incoming datagrams, state.
//
// Threading: a transport lives on one strand. Every call is made on it and every handler runs
// on it; handlers are replaced, never shared, and may call send() but must not destroy the
// transport.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

namespace tavrin::rtc {

enum class TransportState : std::uint8_t {
  New,         // not started
  Connecting,  // started, handshake under way
  Connected,   // send() delivers
  Failed,      // handshake or lower layer failed; final
  Closed,      // stopped or closed by the peer; final
};
std::string_view to_string(TransportState state) noexcept;

class Transport {
 public:
  using RecvHandler = std::function<void(std::span<const std::uint8_t>)>;
  using StateHandler = std::function<void(TransportState)>;

  virtual ~Transport() = default;

  virtual void start() = 0;
  // Idempotent; the state becomes Closed unless it already ended.
  virtual void stop() = 0;
  // false: not passed down (not connected, or the message cannot be sent).
  virtual bool send(std::span<const std::uint8_t> data) = 0;

  TransportState state() const noexcept { return state_; }
  void on_recv(RecvHandler handler) { recv_handler_ = std::move(handler); }
  void on_state(StateHandler handler) { state_handler_ = std::move(handler); }

 protected:
  void deliver(std::span<const std::uint8_t> data) {
    if (recv_handler_) recv_handler_(data);
  }
  // Ignores no-op changes and any change after a final state.
  void set_state(TransportState next) {
    if (next == state_ || state_ == TransportState::Failed || state_ == TransportState::Closed) return;
    state_ = next;
    if (state_handler_) state_handler_(next);
  }

 private:
  TransportState state_ = TransportState::New;
  RecvHandler recv_handler_;
  StateHandler state_handler_;
};

}  // namespace tavrin::rtc

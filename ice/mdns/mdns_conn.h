#pragma once

// A minimal mDNS responder and querier (RFC 6762) on one UDP socket joined to the multicast
// group: it answers A questions for its local names with the address of the interface that
// faces the asker, and resolves a ".local" name by asking once a second until an answer comes.

#include "runtime/cancel_token.h"
#include "runtime/channel.h"
#include "runtime/packet_conn.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tavrin::ice::mdns {

struct MdnsConnError {
  std::string text;
  const std::string& display() const noexcept { return text; }
};

class MdnsConn {
 public:
  struct State;

  // Binds the destination's port on every address and joins its group; from a runtime thread.
  static std::expected<std::shared_ptr<MdnsConn>, MdnsConnError> server(runtime::SocketAddr dest,
                                                                        std::vector<std::string> local_names);
  ~MdnsConn();

  // The source address of the first answer for `name`; ends with an error when `close` yields or
  // closes, or the connection closes. No time limit of its own.
  boost::asio::awaitable<std::expected<runtime::SocketAddr, MdnsConnError>> query(
      std::string name, runtime::Receiver<std::monostate> close);
  boost::asio::awaitable<std::expected<void, MdnsConnError>> close();

 private:
  explicit MdnsConn(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// The wire form, shared with the tests: one question, or one A/AAAA answer. A name with a label
// over 63 bytes has none and is refused (so are such local names and queries).
std::expected<std::vector<std::uint8_t>, MdnsConnError> encode_question(const std::string& name);
std::expected<std::vector<std::uint8_t>, MdnsConnError> encode_answer(const std::string& name,
                                                                      const boost::asio::ip::address& ip);
struct Parsed {
  bool response = false;
  std::vector<std::string> questions;                                          // A or ANY
  std::vector<std::pair<std::string, boost::asio::ip::address>> answers;       // A and AAAA
};
std::optional<Parsed> parse_message(std::span<const std::uint8_t> bytes);

}  // namespace tavrin::ice::mdns

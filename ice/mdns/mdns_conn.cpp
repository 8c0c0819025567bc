/*
 * Answers mDNS questions for a set of local names and resolves other names, over one UDP socket.
 * The encode functions and parse_message turn messages into bytes and back. server() opens the
 * socket and starts a read loop that shares State with the MdnsConn, so State outlives the object
 * until the loop ends. A query registers a sender in the waiting map and then sends its question;
 * the read loop completes that sender when a matching answer arrives. After setup the socket is
 * touched on the strand, while the waiting map and the closed flag are guarded by the mutex.
 */
#include "ice/mdns/mdns_conn.h"

#include "logs/log.h"
#include "runtime/oneshot.h"
#include "runtime/race.h"
#include "runtime/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace tavrin::ice::mdns {

namespace {
namespace asio = boost::asio;
namespace ip = asio::ip;
using udp = ip::udp;

constexpr std::uint16_t TYPE_A = 1;
constexpr std::uint16_t TYPE_AAAA = 28;
constexpr std::uint16_t TYPE_ANY = 255;
// Seconds a receiver may keep an answer in its cache.
constexpr std::uint32_t TTL = 120;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// RFC 1035 §2.3.4: a label holds at most 63 bytes; a longer one has no wire form.
constexpr std::size_t MAX_LABEL_BYTES = 63;

// Walks the name label by label without writing anything, so server() can refuse a bad local name
// before it opens a socket.
std::expected<void, MdnsConnError> check_name(std::string_view name) {
  for (std::string_view rest = name;;) {
    const auto dot = rest.find('.');
    if (rest.substr(0, dot).size() > MAX_LABEL_BYTES)
      return std::unexpected(MdnsConnError{"mDNS name has a label longer than 63 bytes: " + std::string(name)});
    if (dot == std::string_view::npos) return {};
    rest.remove_prefix(dot + 1);
  }
}

// Writes each label behind its length byte and ends with a zero byte: "a.local" becomes 1 'a' 5
// 'local' 0. The check runs first, so a refused name leaves out unchanged and each length fits
// below the 0xC0 bits that mark a pointer.
std::expected<void, MdnsConnError> put_name(std::vector<std::uint8_t>& out, const std::string& name) {
  if (auto checked = check_name(name); !checked) return checked;
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const auto label = rest.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    // A trailing dot ends the loop through the empty rest instead, so "a.local." gives the same
    // bytes as "a.local".
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return {};
}

// Folds ASCII letters only, independent of the locale. Stored names, query keys and parsed names
// all pass through here, which lets them be compared byte for byte.
std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A name at `pos`, following compression pointers (at most 16 of them).
std::optional<std::string> read_name(std::span<const std::uint8_t> b, std::size_t& pos) {
  std::string name;
  std::size_t at = pos;
  bool jumped = false;
  // Only pointers count towards the limit, since labels move forward through a finite buffer. A
  // cycle of pointers therefore runs out of hops and yields nullopt.
  for (int hops = 0; hops < 16;) {
    if (at >= b.size()) return std::nullopt;
    const std::uint8_t len = b[at];
    if (len == 0) {
      // The caller goes on after the name as it stands in the record. Once a pointer was followed,
      // pos already holds the place behind the first pointer and must not move again.
      if (!jumped) pos = at + 1;
      return name;
    }
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= b.size()) return std::nullopt;
      if (!jumped) pos = at + 2;
      // The low 14 bits are an offset from the start of the message: 0xC0 0x0C leads to byte 12,
      // the first one after the header.
      at = static_cast<std::size_t>(((len & 0x3F) << 8) | b[at + 1]);
      jumped = true;
      ++hops;
      continue;
    }
    if (at + 1 + len > b.size()) return std::nullopt;
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<const char*>(b.data() + at + 1), len);
    at += 1 + len;
  }
  return std::nullopt;
}

// Big-endian read without a bounds check: the caller must have made sure that at + 1 lies inside
// b.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// The local IPv4 address on the subnet of `peer`, else the first non-loopback one.
std::optional<ip::address> address_facing(const ip::address& peer) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<ip::address> first;
  std::optional<ip::address> facing;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    // An interface entry may come without an address, and one without a netmask can't be matched
    // to a subnet.
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET || p->ifa_netmask == nullptr) continue;
    sockaddr_in a{};
    sockaddr_in m{};
    std::memcpy(&a, p->ifa_addr, sizeof a);
    std::memcpy(&m, p->ifa_netmask, sizeof m);
    const ip::address_v4 addr(ntohl(a.sin_addr.s_addr));
    if (addr.is_loopback()) continue;
    if (!first) first = addr;
    const std::uint32_t mask = ntohl(m.sin_addr.s_addr);
    if (peer.is_v4() && (peer.to_v4().to_uint() & mask) == (addr.to_uint() & mask)) facing = addr;
  }
  ::freeifaddrs(list);
  return facing ? facing : first;
}
}  // namespace

std::expected<std::vector<std::uint8_t>, MdnsConnError> encode_question(const std::string& name) {
  // The 12-byte header: the 1 in bytes 4 and 5 is the question count, the other counts stay zero.
  std::vector<std::uint8_t> out = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (auto put = put_name(out, name); !put) return std::unexpected(std::move(put.error()));
  put16(out, TYPE_A);
  put16(out, 1);
  return out;
}

std::expected<std::vector<std::uint8_t>, MdnsConnError> encode_answer(const std::string& name,
                                                                      const ip::address& addr) {
  std::vector<std::uint8_t> out = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};  // authoritative response
  if (auto put = put_name(out, name); !put) return std::unexpected(std::move(put.error()));
  // The record type must agree with the address length written below, because parse_message drops
  // an A record that isn't 4 bytes or an AAAA record that isn't 16.
  put16(out, addr.is_v4() ? TYPE_A : TYPE_AAAA);
  put16(out, 0x8001);  // IN, cache flush
  put16(out, static_cast<std::uint16_t>(TTL >> 16));
  put16(out, static_cast<std::uint16_t>(TTL));
  if (addr.is_v4()) {
    const auto bytes = addr.to_v4().to_bytes();
    put16(out, 4);
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    const auto bytes = addr.to_v6().to_bytes();
    put16(out, 16);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// Reads the question and answer sections and ignores what follows them. A truncated record
// discards the whole message, while records of other types are stepped over. Names come out in
// lower case.
std::optional<Parsed> parse_message(std::span<const std::uint8_t> b) {
  if (b.size() < 12) return std::nullopt;
  Parsed p;
  p.response = (b[2] & 0x80) != 0;
  const std::uint16_t qd = get16(b, 4);
  const std::uint16_t an = get16(b, 6);
  std::size_t pos = 12;
  for (std::uint16_t i = 0; i < qd; ++i) {
    auto name = read_name(b, pos);
    // Type and class take 4 bytes; checking them here is what makes the get16 below stay in
    // bounds.
    if (!name || pos + 4 > b.size()) return std::nullopt;
    const std::uint16_t type = get16(b, pos);
    pos += 4;
    if (type == TYPE_A || type == TYPE_ANY) p.questions.push_back(lower(*name));
  }
  for (std::uint16_t i = 0; i < an; ++i) {
    auto name = read_name(b, pos);
    if (!name || pos + 10 > b.size()) return std::nullopt;
    const std::uint16_t type = get16(b, pos);
    // The data length sits 8 bytes in, behind type (2), class (2) and TTL (4).
    const std::uint16_t rdlen = get16(b, pos + 8);
    pos += 10;
    if (pos + rdlen > b.size()) return std::nullopt;
    if (type == TYPE_A && rdlen == 4) {
      ip::address_v4::bytes_type v4{};
      std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(pos), 4, v4.begin());
      p.answers.emplace_back(lower(*name), ip::address_v4(v4));
    } else if (type == TYPE_AAAA && rdlen == 16) {
      ip::address_v6::bytes_type v6{};
      std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(pos), 16, v6.begin());
      p.answers.emplace_back(lower(*name), ip::address_v6(v6));
    }
    // Advances by the stated length for skipped types too, so the next record is read from its
    // true start.
    pos += rdlen;
  }
  return p;
}

// Shared by the MdnsConn, the read loop and posted handlers. The strand must be declared before
// the socket, which is constructed from it. local_names is filled before the read loop starts and
// not changed afterwards, so it needs no lock.
struct MdnsConn::State {
  explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), socket(strand) {}
  asio::any_io_executor strand;
  udp::socket socket;
  udp::endpoint dest;
  std::vector<std::string> local_names;  // lower case
  std::mutex mutex;
  bool closed = false;                                                             // guarded by mutex
  std::multimap<std::string, runtime::OneshotSender<runtime::SocketAddr>> waiting;  // guarded by mutex
  runtime::CancelToken stop;
};

namespace {
using StatePtr = std::shared_ptr<MdnsConn::State>;

// Takes both arguments by value: the coroutine frame then keeps the state and the bytes alive
// until the send has finished. A failed send is only logged, as query() sends again a second
// later.
asio::awaitable<void> send_on_strand(StatePtr s, std::vector<std::uint8_t> bytes) {
  auto [ec, n] = co_await s->socket.async_send_to(asio::buffer(bytes), s->dest, asio::as_tuple(asio::use_awaitable));
  if (ec) TLOG_AT(logs::Level::Debug, "ice::mdns", fmt::format("mDNS send failed: {}", ec.message()));
}

// No cancellation is handed to the strand: Asio 1.81's co_spawn forwards it through a pointer
// that dangles once the operation has ended. A send ends by itself; the read loop with the socket.
auto no_cancellation() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

asio::awaitable<void> send(StatePtr s, std::vector<std::uint8_t> bytes) {
  co_await asio::co_spawn(s->strand, send_on_strand(s, std::move(bytes)), no_cancellation());
}

asio::awaitable<void> read_loop_on_strand(StatePtr s) {
  std::vector<std::uint8_t> buf(9000);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] =
        co_await s->socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    // Closing the socket makes the pending receive fail, which is how close() and the destructor
    // end this loop.
    if (ec) co_return;
    auto msg = parse_message(std::span(buf.data(), n));
    if (!msg) continue;
    if (!msg->response) {
      for (const auto& q : msg->questions) {
        if (std::find(s->local_names.begin(), s->local_names.end(), q) == s->local_names.end()) continue;
        // The answer goes to the multicast group, not to the asker alone; the asker's address only
        // selects which local address is announced.
        if (auto local = address_facing(from.address())) {
          // Local names were checked when the server was made.
          auto answer = encode_answer(q, *local);
          if (!answer) continue;
          (void)co_await s->socket.async_send_to(asio::buffer(*answer), s->dest, asio::as_tuple(asio::use_awaitable));
        }
      }
      continue;
    }
    // Taken only on the response path, which has no co_await, so the mutex is not held across a
    // suspension.
    std::lock_guard lock(s->mutex);
    for (const auto& [name, addr] : msg->answers) {
      auto [lo, hi] = s->waiting.equal_range(name);
      // Several queries may wait for one name and a single answer completes them all. They receive
      // the sender's endpoint, not the address in the record. The spent senders are then erased.
      for (auto it = lo; it != hi; ++it) (void)std::move(it->second).send({from.address(), from.port()});
      s->waiting.erase(lo, hi);
    }
  }
}

asio::awaitable<void> read_loop(StatePtr s) {
  co_await asio::co_spawn(s->strand, read_loop_on_strand(s), no_cancellation());
}
}  // namespace

std::expected<std::shared_ptr<MdnsConn>, MdnsConnError> MdnsConn::server(runtime::SocketAddr dest,
                                                                          std::vector<std::string> local_names) {
  auto* rt = runtime::Runtime::current();
  if (rt == nullptr || !dest.ip.is_v4() || !dest.ip.is_multicast()) {
    return std::unexpected(MdnsConnError{"mDNS needs an IPv4 multicast destination"});
  }
  for (const auto& n : local_names) {
    if (auto checked = check_name(n); !checked) return std::unexpected(std::move(checked.error()));
  }
  auto s = std::make_shared<State>(rt->executor());
  s->dest = udp::endpoint(dest.ip, dest.port);
  for (auto& n : local_names) s->local_names.push_back(lower(n));
  // Each step runs only if the one before succeeded, so ec keeps the first failure for the error
  // below.
  boost::system::error_code ec;
  s->socket.open(udp::v4(), ec);
  // Has to precede bind to take effect; it lets other mDNS programs on the host share the port.
  if (!ec) s->socket.set_option(udp::socket::reuse_address(true), ec);
  if (!ec) s->socket.bind(udp::endpoint(ip::address_v4::any(), dest.port), ec);
  if (!ec) s->socket.set_option(ip::multicast::join_group(dest.ip.to_v4()), ec);
  // Lets sockets on this same host receive what is sent here.
  if (!ec) s->socket.set_option(ip::multicast::enable_loopback(true), ec);
  if (ec) return std::unexpected(MdnsConnError{ec.message()});
  rt->spawn(read_loop(s));
  return std::shared_ptr<MdnsConn>(new MdnsConn(std::move(s)));
}

MdnsConn::~MdnsConn() {
  // The handler owns a copy of the state because state_ is gone by the time it runs. Closing again
  // after close() does no harm.
  asio::post(state_->strand, [s = state_] {
    boost::system::error_code ignored;
    s->socket.close(ignored);
  });
}

asio::awaitable<std::expected<runtime::SocketAddr, MdnsConnError>> MdnsConn::query(
    std::string name, runtime::Receiver<std::monostate> close) {
  auto slot = runtime::oneshot<runtime::SocketAddr>();
  auto rx = std::move(slot.second);
  const std::string key = lower(name);
  // Encoded before registering, so a refused name leaves no entry in waiting.
  auto question = encode_question(key);
  if (!question) co_return std::unexpected(std::move(question.error()));
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the same lock as the insertion, so close() can't clear the map in between and
    // miss this entry. Registering before the first send means that even an immediate answer finds
    // its waiter.
    if (state_->closed) co_return std::unexpected(MdnsConnError{"mDNS connection closed"});
    state_->waiting.emplace(key, std::move(slot.first));
  }
  for (;;) {
    co_await send(state_, *question);
    auto r = co_await runtime::race(rx.recv(), runtime::sleep(std::chrono::seconds(1)), close.recv(),
                                    state_->stop.cancelled());
    // Index 1 is the one-second timer: ask again. Index 0 is the answer, 2 the caller's close and
    // 3 the connection's stop; an index 0 without a value also ends in the error.
    if (r.index() == 1) continue;
    if (r.index() == 0 && std::get<0>(r)) co_return *std::get<0>(r);
    co_return std::unexpected(MdnsConnError{"mDNS query ended before an answer"});
  }
}

// Marks the connection closed and drops the waiting senders under the lock, then wakes queries
// through stop and closes the socket on its strand. A second call returns an error.
asio::awaitable<std::expected<void, MdnsConnError>> MdnsConn::close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) co_return std::unexpected(MdnsConnError{"mDNS connection closed"});
    state_->closed = true;
    state_->waiting.clear();
  }
  state_->stop.cancel();
  auto s = state_;
  asio::post(s->strand, [s] {
    boost::system::error_code ignored;
    s->socket.close(ignored);
  });
  co_return std::expected<void, MdnsConnError>{};
}

}  // namespace tavrin::ice::mdns

/*
 * Shares the process-wide usrsctp stack among all SCTP transports. Each transport attaches to get
 * a numeric id, which stands in for its address inside usrsctp, and outgoing packets are routed
 * back through that id. usrsctp runs without threads of its own, so a ticker drives its timers
 * while at least one transport is attached.
 */
#include "rtc/sctp/sctp_engine.h"

#include "rtc/sctp/sctp_transport.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <usrsctp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

namespace tavrin::rtc::sctp_engine {

namespace asio = boost::asio;

namespace {

constexpr auto kTick = std::chrono::milliseconds(10);

// Copies the packet out of usrsctp's buffer; the DTLS send happens on the transport's strand.
int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t /*tos*/, std::uint8_t /*set_df*/) {
  // The address is an id, not a pointer, so a packet for a transport that is gone finds nothing
  // and is dropped.
  auto transport = find(reinterpret_cast<std::uintptr_t>(addr));
  if (!transport) return 0;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  transport->handle_packet_out(std::vector<std::uint8_t>(bytes, bytes + length));
  return 0;
}

// Ticks usrsctp_handle_timers with the time that really passed.
struct Ticker : std::enable_shared_from_this<Ticker> {
  explicit Ticker(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::atomic<bool> running{true};
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

  void arm() {
    timer.expires_after(kTick);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || !self->running.load()) return;
      const auto now = std::chrono::steady_clock::now();
      // A late wake-up reports its real length: 35 ms after the last tick usrsctp is told 35, not
      // 10.
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - self->last);
      self->last = now;
      // Called without the engine mutex, because it may send packets, and conn_output() takes that
      // mutex in find().
      usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
      self->arm();
    });
  }
};

struct Engine {
  std::mutex mutex;
  bool started = false;                                           // guarded by mutex
  std::uintptr_t next_id = 1;                                     // guarded by mutex
  std::map<std::uintptr_t, std::weak_ptr<SctpTransport>> live;   // guarded by mutex
  std::shared_ptr<Ticker> ticker;                                 // guarded by mutex
};

Engine& engine() {
  static Engine e;
  return e;
}

}  // namespace

std::uintptr_t attach(const std::shared_ptr<SctpTransport>& transport, const asio::any_io_executor& executor) {
  auto& e = engine();
  std::lock_guard lock(e.mutex);
  if (!e.started) {
    // Port 0: no UDP encapsulation socket; packets only through conn_output.
    usrsctp_init_nothreads(0, conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // RFC 8831 §6.2: streams are reset to close channels.
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    // Stays set after the last detach, so usrsctp is initialised once per process; only the ticker
    // comes and goes.
    e.started = true;
  }
  // Counts up from 1 and is not reused, so a stale id cannot reach a newer transport.
  const auto id = e.next_id++;
  e.live.emplace(id, transport);
  if (!e.ticker) {
    e.ticker = std::make_shared<Ticker>(executor);
    asio::post(e.ticker->timer.get_executor(), [t = e.ticker] { t->arm(); });
  }
  return id;
}

void detach(std::uintptr_t id) {
  auto& e = engine();
  std::lock_guard lock(e.mutex);
  e.live.erase(id);
  if (e.live.empty() && e.ticker) {
    // Cancelling does not stop a wait that has already expired with its handler queued; the flag
    // makes that handler return without rearming.
    e.ticker->running.store(false);
    asio::post(e.ticker->timer.get_executor(), [t = e.ticker] { t->timer.cancel(); });
    e.ticker.reset();
  }
}

std::shared_ptr<SctpTransport> find(std::uintptr_t id) {
  auto& e = engine();
  std::lock_guard lock(e.mutex);
  auto it = e.live.find(id);
  // Null also when the entry remains but its transport is already being destroyed.
  return it == e.live.end() ? nullptr : it->second.lock();
}

}  // namespace tavrin::rtc::sctp_engine

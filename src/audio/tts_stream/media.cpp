// One connection attempt of a text-to-speech session: ticket, the media and demand WebSockets
// side by side, the demand handshake, then the media loop.

#include <fmt/format.h>

#include "audio/tts_stream/control_frame.h"
#include "audio/tts_stream/demand_frames.h"
#include "audio/tts_stream/pcm16_decoder.h"
#include "audio/tts_stream/session.h"
#include "net/http_types.h"
#include "net/url.h"
#include "net/ws_client.h"
#include "runtime/cancel_token.h"
#include "runtime/oneshot.h"
#include "runtime/race.h"
#include "runtime/time.h"

namespace tavrin::audio::tts_stream {

namespace rt = ::tavrin::runtime;
using SteadyClock = std::chrono::steady_clock;
using Attempt = std::expected<void, SessionFailure>;
using WsResult = std::expected<std::unique_ptr<net::WsClient>, net::WsError>;

namespace {

// Retryable is the default; passing false makes run wait out fatal_hold before the usual retry
// delay.
SessionFailure failure(std::string message, bool retryable = true) { return {std::move(message), retryable}; }

// Applies to each socket in turn, so closing both can hold an attempt for about 500 ms at most.
constexpr auto CLOSE_ANSWER_WAIT = std::chrono::milliseconds(250);

// The message limit is 262144 bytes, which at 48000 bytes per second of 16-bit 24 kHz mono is a
// little under 5.5 s of speech.
net::WsOptions ws_options(const SessionTimings& timings) {
  net::WsOptions options;
  options.connect_timeout = timings.connect_timeout;
  options.max_message_bytes = 256 * 1024;
  options.extra_root_certificates = timings.extra_root_certificates;
  return options;
}

// Connects unless `stop` is cancelled first (then Aborted).
boost::asio::awaitable<WsResult> connect_until(std::string url, net::WsOptions options, rt::CancelToken stop) {
  // The index tells who finished first: 0 is the connection, with its own success or error, and 1
  // is the cancelled token.
  auto r = co_await rt::race(net::WsClient::connect(std::move(url), std::move(options)), stop.cancelled());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::unexpected(net::WsError{net::WsError::Kind::Aborted, "connection abandoned"});
}

// Connects and hands the result over; the attempt waits on the receiving end.
boost::asio::awaitable<void> connect_into(std::string url, net::WsOptions options, rt::CancelToken stop,
                                          rt::OneshotSender<WsResult> reply) {
  (void)std::move(reply).send(co_await connect_until(std::move(url), std::move(options), std::move(stop)));
}

// `which` carries its own trailing space, so "media " gives "TTS media connection timed out.".
// Nothing is returned for a connected socket, and the failures made here are all retryable.
std::optional<SessionFailure> connect_failure(const WsResult& r, std::string_view which) {
  if (r) return std::nullopt;
  if (r.error().kind == net::WsError::Kind::Timeout) return failure(fmt::format("TTS {}connection timed out.", which));
  return failure(fmt::format("TTS {}connection failed: {}", which, r.error().display()));
}

using Minted = std::expected<TtsStreamTicket, SessionFailure>;

// Takes the context by shared pointer and the key by value, because the spawned coroutine keeps
// them in its own frame and must not depend on the locals of the attempt that started it.
boost::asio::awaitable<void> mint_into(std::shared_ptr<const Runtime> context, TtsKey key,
                                       rt::OneshotSender<Minted> reply) {
  (void)std::move(reply).send(co_await context->mint_ticket(key.event_id, key.language));
}

// What one socket gave in the media loop.
using Next = std::expected<net::WsEvent, net::WsError>;

}  // namespace

// A success tells run to set its retry counter back to 0, whether or not demand is still there; a
// failure carries the text for the status and whether to retry soon. The shared pointer held by
// this frame keeps the session alive across every suspension.
boost::asio::awaitable<Attempt> TtsSession::run_once(std::shared_ptr<TtsSession> self) {
  const SessionTimings& timings = self->context_->timings;
  const Millis poll(10);

  // 1. Ticket, abandoned when demand ends first.
  auto* tasks = self->context_->tasks;
  auto [ticket_tx, ticket_rx] = rt::oneshot<Minted>();
  auto minting = tasks->spawn(mint_into(self->context_, self->key_, std::move(ticket_tx)));
  std::optional<Minted> minted;
  // Minting runs as its own task so that this loop can look at demand every 10 ms while the
  // request is under way.
  while (!minted) {
    auto got = co_await rt::race(ticket_rx.recv(), rt::sleep(poll));
    if (got.index() == 0) {
      auto& r = std::get<0>(got);
      // This outer error means the sending end went away without an answer. A mint that answered
      // with a failure passes this point and returns its own error, retryable flag included, after
      // the loop.
      if (!r) co_return std::unexpected(failure("TTS ticket request ended."));
      minted = std::move(*r);
    } else if (!self->demanded()) {
      minting.abort();
      co_return Attempt{};
    }
  }
  if (!*minted) co_return std::unexpected(std::move(minted->error()));
  const TtsStreamTicket ticket = std::move(**minted);
  std::optional<std::string> provider = ticket.provider;

  // 2. The media request.
  auto endpoint = net::parse_endpoint(ticket.ws_url);
  // Checked before any connection is started. The failure is not retryable, so run holds back for
  // fatal_hold instead of asking again at once.
  if (!endpoint || (endpoint->scheme != net::Scheme::Ws && endpoint->scheme != net::Scheme::Wss)) {
    co_return std::unexpected(failure("The TTS WebSocket URL is invalid.", false));
  }
  std::string authorization = fmt::format("Bearer {}", ticket.ticket);
  if (!net::valid_header_value(authorization)) co_return std::unexpected(failure("The TTS ticket is invalid.", false));

  // 3. Both sockets at once; a quick failure of one does not cut the other short.
  auto media_options = ws_options(timings);
  // Only the media socket gets the ticket as a header; the demand socket connects with plain
  // options and its ticket goes into the frames built for the handshake.
  media_options.headers.push_back({"Authorization", std::move(authorization)});
  rt::CancelToken abandon;
  // The connect tasks are spawned and not joined, so each return from here on has to tell them to
  // stop. The destructor does so on every path, and a connect still in progress then ends as
  // Aborted.
  struct AbandonOnExit {
    rt::CancelToken token;
    ~AbandonOnExit() { token.cancel(); }
  } abandon_on_exit{abandon};
  auto [media_tx, media_rx] = rt::oneshot<WsResult>();
  auto [demand_tx, demand_rx] = rt::oneshot<WsResult>();
  tasks->spawn(connect_into(ticket.ws_url, std::move(media_options), abandon, std::move(media_tx)));
  tasks->spawn(connect_into(ticket.demand_ws_url, ws_options(timings), abandon, std::move(demand_tx)));
  std::optional<WsResult> media_result;
  std::optional<WsResult> demand_result;
  // Folds a reply that never came into an ordinary WsError, so the code below has a single kind of
  // error to handle.
  auto unwrap = [](std::expected<WsResult, rt::Errc> r) -> WsResult {
    if (r) return std::move(*r);
    return std::unexpected(net::WsError{net::WsError::Kind::Aborted, "connection abandoned"});
  };
  // Runs until both results are in. The three branches exist because a receiver that has given its
  // result must not be awaited again, so only the outstanding ones enter the race.
  while (!media_result || !demand_result) {
    if (!media_result && !demand_result) {
      auto got = co_await rt::race(media_rx.recv(), demand_rx.recv(), rt::sleep(poll));
      if (got.index() == 2 && !self->demanded()) co_return Attempt{};
      if (got.index() == 0) media_result = unwrap(std::move(std::get<0>(got)));
      if (got.index() == 1) demand_result = unwrap(std::move(std::get<1>(got)));
    } else if (!media_result) {
      auto got = co_await rt::race(media_rx.recv(), rt::sleep(poll));
      if (got.index() == 1) {
        if (!self->demanded()) co_return Attempt{};
        continue;
      }
      media_result = unwrap(std::move(std::get<0>(got)));
    } else {
      auto got = co_await rt::race(demand_rx.recv(), rt::sleep(poll));
      if (got.index() == 1) {
        if (!self->demanded()) co_return Attempt{};
        continue;
      }
      demand_result = unwrap(std::move(std::get<0>(got)));
    }
  }
  // When both connections failed, the media failure is the one reported.
  if (auto f = connect_failure(*media_result, "media ")) co_return std::unexpected(std::move(*f));
  if (auto f = connect_failure(*demand_result, "demand ")) co_return std::unexpected(std::move(*f));
  // The three dereferences go through the optional, the expected and the unique_ptr; the two
  // checks above make the second one valid. The results own the sockets, so these references last
  // as long as the attempt.
  net::WsClient& media = ***media_result;
  net::WsClient& demand = ***demand_result;

  // 4. Demand handshake.
  const auto frames = demand_frames(ticket.demand_event_id, ticket.demand_client_id, self->key_.language,
                                    ticket.demand_ticket);
  // Demand is looked at again around both sends, since each one suspends and the last consumer may
  // leave meanwhile; without this, demand that has already ended could still be announced.
  if (!self->demanded()) co_return Attempt{};
  if (auto sent = co_await demand.send_text(frames.hello); !sent) {
    co_return std::unexpected(failure(fmt::format("TTS demand handshake failed: {}", sent.error().display())));
  }
  if (!self->demanded()) co_return Attempt{};
  if (auto sent = co_await demand.send_text(frames.announcement); !sent) {
    co_return std::unexpected(failure(fmt::format("TTS demand announcement failed: {}", sent.error().display())));
  }
  if (!self->demanded()) co_return Attempt{};

  // 5. Timers, decoder, waiting state.
  const auto start = SteadyClock::now();
  // Each timer's first tick is set one period after start, not at once.
  rt::Interval keepalive(start + timings.keepalive, timings.keepalive);
  rt::Interval demand_check(start + timings.demand_poll, timings.demand_poll);
  rt::Interval metrics(start + timings.metrics_tick, timings.metrics_tick);
  Pcm16Decoder decoder;
  bool ready = false;
  // Waiting counts from the start of the loop, so a server that never sends tts.ready also runs
  // into ready_wait.
  std::optional<SteadyClock::time_point> waiting_since = start;
  std::optional<SteadyClock::time_point> first_audio;
  auto last_emission = start;
  self->set_status("connecting", provider, std::string("Waiting for live translated audio."));

  // The metrics are cleared before set_status because set_status copies them into the status it
  // emits; the other order would send out the old underrun count. A provider named by the frame
  // wins over the ticket's.
  auto back_to_waiting = [&](std::optional<std::string> frame_provider, std::optional<std::string> message) {
    ready = false;
    waiting_since = SteadyClock::now();
    first_audio.reset();
    self->registry_->reset_channel(std::string(CHANNEL_KEY));
    self->reset_playback_metrics();
    self->set_status("connecting", frame_provider ? frame_provider : provider, std::move(message));
  };

  // 6. Media loop.
  for (;;) {
    // The case numbers below are the positions of these arguments, so adding or moving one means
    // renumbering the cases.
    auto event = co_await rt::race(media.next(), demand.next(), keepalive.tick(), demand_check.tick(), metrics.tick());
    switch (event.index()) {
      case 0: {
        Next& next = std::get<0>(event);
        if (!next) {
          if (next.error().kind == net::WsError::Kind::Closed) co_return std::unexpected(failure("TTS connection closed."));
          co_return std::unexpected(failure(fmt::format("TTS connection error: {}", next.error().display())));
        }
        switch (next->kind) {
          case net::WsEvent::Kind::Closed:
            co_return std::unexpected(failure("TTS connection closed."));
          case net::WsEvent::Kind::Pong:
            break;
          case net::WsEvent::Kind::Binary: {
            // Audio outside a ready period is dropped before the decoder sees it, so an odd byte
            // in it cannot shift later samples.
            if (!ready) break;
            // Marks the first non-empty message since the last return to waiting;
            // sample_playback_metrics measures the first-media time from here.
            if (!first_audio && !next->data.empty()) first_audio = SteadyClock::now();
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(next->data.data());
            auto samples = decoder.decode({bytes, next->data.size()});
            // A one-byte message can yield no sample yet, and then there is nothing to push.
            if (!samples.empty()) self->registry_->push_channel(CHANNEL_KEY, samples);
            break;
          }
          case net::WsEvent::Kind::Text: {
            auto frame = read_control_frame(next->data);
            if (!frame) co_return std::unexpected(failure("TTS sent an invalid control frame.", false));
            if (frame->op == "tts.ready") {
              if (auto bad = validate_ready(*frame, SessionKey{self->key_.event_id, self->key_.language})) {
                co_return std::unexpected(std::move(*bad));
              }
              // A fresh decoder forgets any half sample left from before. Joined to the first byte
              // of the new speech, it would put every following sample one byte out of step.
              decoder = Pcm16Decoder{};
              // Only an explicit false counts as not ready; a frame without the field goes on to
              // streaming.
              if (frame->publisher_ready == false) {
                back_to_waiting(frame->provider, std::string("Waiting for the event's TTS publisher."));
              } else {
                ready = true;
                // Clearing this switches off the ready_wait check while speech is streaming.
                waiting_since.reset();
                self->set_status("streaming", frame->provider ? frame->provider : provider, std::nullopt);
              }
            } else if (frame->op == "tts.reset") {
              decoder = Pcm16Decoder{};
              // The frame's message is shown if it has one, otherwise its reason.
              back_to_waiting(frame->provider, frame->message ? frame->message : frame->reason);
              // Ends as a success, so with demand still present run reconnects after the shortest
              // delay. Other resets keep both sockets and wait for the next tts.ready.
              if (frame->reason == "publisher_disconnected") co_return Attempt{};
            } else if (frame->op == "tts.error") {
              // The text falls back from message to code to a fixed sentence, and a missing
              // retryable flag counts as true.
              std::string message = frame->message ? *frame->message
                                    : frame->code  ? *frame->code
                                                   : std::string("The TTS server reported an error.");
              co_return std::unexpected(failure(std::move(message), frame->retryable.value_or(true)));
            }
            break;
          }
        }
        break;
      }
      case 1: {
        Next& next = std::get<1>(event);
        if (!next) {
          if (next.error().kind == net::WsError::Kind::Closed) {
            co_return std::unexpected(failure("TTS demand connection closed."));
          }
          co_return std::unexpected(failure(fmt::format("TTS demand connection error: {}", next.error().display())));
        }
        // Other events on the demand socket are ignored; it is read here to notice that it closed
        // or failed.
        if (next->kind == net::WsEvent::Kind::Closed) co_return std::unexpected(failure("TTS demand connection closed."));
        break;
      }
      case 2: {
        if (auto sent = co_await media.ping(); !sent) {
          co_return std::unexpected(failure(fmt::format("TTS keepalive failed: {}", sent.error().display())));
        }
        if (auto sent = co_await demand.ping(); !sent) {
          co_return std::unexpected(failure(fmt::format("TTS demand keepalive failed: {}", sent.error().display())));
        }
        break;
      }
      case 3: {
        if (!self->demanded()) {
          // Media, then demand, each waiting only briefly for the answer to its close: an
          // unresponsive peer must not hold the attempt (and a graph input added meanwhile) for
          // the stack's own close time limit. The sockets go with the attempt.
          auto media_closing = tasks->spawn(media.close());
          (void)co_await rt::race(std::move(media_closing).join(), rt::sleep(CLOSE_ANSWER_WAIT));
          auto demand_closing = tasks->spawn(demand.close());
          (void)co_await rt::race(std::move(demand_closing).join(), rt::sleep(CLOSE_ANSWER_WAIT));
          co_return Attempt{};
        }
        // Also a success, so the next attempt starts afresh with a new ticket and no growing
        // delay. With the defaults this comes about 10 s after waiting began, give or take a 50 ms
        // check.
        if (waiting_since && SteadyClock::now() - *waiting_since >= timings.ready_wait) co_return Attempt{};
        break;
      }
      case 4: {
        const auto now = SteadyClock::now();
        // Sampling must stay on the left of the ||, so that it runs on every tick. A first-media
        // time or a moved underrun count is then sent at once, other changes at the latest after
        // emit_every.
        if (self->sample_playback_metrics(first_audio) || now - last_emission >= timings.emit_every) {
          self->emit_status();
          last_emission = now;
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace tavrin::audio::tts_stream

// What a reliable, ordered SCTP stream of live audio keeps in time under random loss, and what
// delays it: two of our associations over an in-memory link that drops a share of what the
// sender's side sends (the receiver's SACKs all arrive), the sender pacing each codec's messages
// as the encode task does (every 20 ms, 960 samples cut into 960-sample Opus packets of
// 324 bytes, or 600/300-sample PCM packets of 1204 bytes), for each path MTU and timer bounds given.
// Printed per case: the share of 20 ms windows whose every message arrived within 100, 200 and
// 400 ms of its sending, the lateness at the median, the 99th percentile and the worst, the
// packets with data sent per message, and usrsctp's own counters over the case (chunks sent
// again, of them by fast retransmission, retransmission timeouts).
//   build/bench/sctp_loss_bench [SECONDS [MTU[/RTO_MAX[/RTO_MIN]]...]]
//     (default 10 s; 1200 and the default MTU, with the default timer bounds)
//   TAVRIN_BENCH_DELAY_MS=N  one-way delay of the link (default 0, as on the namespace pair)

#include "rtc/sctp/sctp_transport.h"
#include "runtime/runtime.h"
#include "tests/support/memory_transport.h"

#include <usrsctp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Codec {
  const char* name;
  std::size_t frame_samples;
  std::size_t message_bytes;
};
constexpr Codec kCodecs[] = {{"opus", 960, 324}, {"pcm-i16", 600, 1204}, {"pcm-f32", 300, 1204}};
constexpr std::size_t kTickSamples = 960;

struct Figures {
  double kept[3];  // within 100, 200, 400 ms
  double p50_ms, p99_ms, worst_ms;
  double packets_per_message;
  std::uint32_t retransmitted, fast, timeouts;
};

struct End {
  std::shared_ptr<test::MemoryTransport> lower;
  std::shared_ptr<rtc::SctpTransport> sctp;
};

struct Variant {
  std::uint32_t mtu, rto_max_ms, rto_min_ms;
};

Figures run_case(const Codec& codec, int percent, const Variant& variant, std::chrono::seconds length,
                 std::chrono::milliseconds delay, unsigned seed) {
  runtime::Runtime rt;
  auto strand = rt.make_strand();
  test::Waiter waiter;
  End a, b;
  bool connected_a = false, connected_b = false;
  std::vector<Clock::time_point> sent_at, arrived_at;
  std::size_t data_packets = 0;
  test::on_strand(strand, [&] {
    auto [la, lb] = test::MemoryTransport::pair(strand);
    a.lower = la;
    b.lower = lb;
    rtc::SctpOptions options;
    options.path_mtu = variant.mtu;
    options.rto_max_ms = variant.rto_max_ms;
    options.rto_min_ms = variant.rto_min_ms;
    for (End* end : {&a, &b}) {
      end->lower->set_delay(delay);
      end->lower->start();
      end->sctp = *rtc::SctpTransport::create(strand, end->lower, options);
      bool& up = end == &a ? connected_a : connected_b;
      end->sctp->on_state([&waiter, &up](rtc::TransportState s) {
        waiter.update([&] { up = up || s == rtc::TransportState::Connected; });
      });
    }
    b.sctp->on_message([&](std::uint16_t, std::uint32_t, std::span<const std::uint8_t> d) {
      std::uint32_t index = 0;
      std::memcpy(&index, d.data(), sizeof index);
      waiter.update([&] {
        if (index >= arrived_at.size()) arrived_at.resize(index + 1);
        arrived_at[index] = Clock::now();
      });
    });
    a.sctp->start();
    b.sctp->start();
  });
  (void)waiter.wait([&] { return connected_a && connected_b; });
  struct sctpstat before {};
  usrsctp_get_stat(&before);
  test::on_strand(strand, [&] {
    a.lower->set_loss(percent, seed);
    a.lower->watch([&](std::span<const std::uint8_t> p) {
      if (p.size() > 12 + 16 && p[12] == 0) ++data_packets;  // a DATA chunk first
    });
  });

  std::vector<std::uint8_t> message(codec.message_bytes, 0x5a);
  const auto start = Clock::now();
  const std::size_t ticks = static_cast<std::size_t>(length / 20ms);
  std::size_t samples = 0;
  std::uint32_t next = 0;
  for (std::size_t tick = 0; tick < ticks; ++tick) {
    std::this_thread::sleep_until(start + tick * 20ms);  // the sender's pace
    samples += kTickSamples;
    test::on_strand(strand, [&] {
      while (samples >= codec.frame_samples) {
        samples -= codec.frame_samples;
        std::memcpy(message.data(), &next, sizeof next);
        waiter.update([&] { sent_at.push_back(Clock::now()); });
        (void)a.sctp->send(1, rtc::Ppid::Binary, message);
        ++next;
      }
    });
  }
  (void)waiter.wait([&] { return arrived_at.size() == next; }, 30s);
  struct sctpstat after {};
  usrsctp_get_stat(&after);
  std::size_t packets = 0;
  test::on_strand(strand, [&] {
    packets = data_packets;
    a.lower->watch(nullptr);
    a.sctp.reset();
    b.sctp.reset();
  });

  Figures f{};
  std::vector<double> late;
  for (std::size_t i = 0; i < sent_at.size(); ++i) {
    const bool came = i < arrived_at.size() && arrived_at[i] != Clock::time_point{};
    late.push_back(came ? std::chrono::duration<double, std::milli>(arrived_at[i] - sent_at[i]).count() : 1e9);
  }
  const double limits[3] = {100, 200, 400};
  std::size_t windows = 0;
  for (std::size_t w = 0; (w + 1) * kTickSamples <= late.size() * codec.frame_samples; ++w, ++windows) {
    // The messages that carry this window's samples.
    double worst = 0;
    for (std::size_t i = w * kTickSamples / codec.frame_samples;
         i <= ((w + 1) * kTickSamples - 1) / codec.frame_samples; ++i)
      worst = std::max(worst, late[i]);
    for (int k = 0; k < 3; ++k) f.kept[k] += worst <= limits[k] ? 1 : 0;
  }
  for (double& k : f.kept) k = windows == 0 ? 0 : 100 * k / static_cast<double>(windows);
  std::vector<double> sorted = late;
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty()) {
    f.p50_ms = sorted[sorted.size() / 2];
    f.p99_ms = sorted[sorted.size() * 99 / 100];
    f.worst_ms = sorted.back();
  }
  f.packets_per_message = sent_at.empty() ? 0 : static_cast<double>(packets) / static_cast<double>(sent_at.size());
  f.retransmitted = after.sctps_sendretransdata - before.sctps_sendretransdata;
  f.fast = after.sctps_sendfastretrans - before.sctps_sendfastretrans;
  f.timeouts = after.sctps_timodata - before.sctps_timodata;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 10);
  // MTU[/RTO.max[/RTO.min]] (ms), the options' defaults for what is left out.
  std::vector<Variant> variants;
  const rtc::SctpOptions defaults;
  for (int i = 2; i < argc; ++i) {
    Variant v{defaults.path_mtu, defaults.rto_max_ms, defaults.rto_min_ms};
    (void)std::sscanf(argv[i], "%u/%u/%u", &v.mtu, &v.rto_max_ms, &v.rto_min_ms);
    variants.push_back(v);
  }
  if (variants.empty()) {
    variants = {{1200, defaults.rto_max_ms, defaults.rto_min_ms},
                {defaults.path_mtu, defaults.rto_max_ms, defaults.rto_min_ms}};
  }
  const char* delay_env = std::getenv("TAVRIN_BENCH_DELAY_MS");
  const std::chrono::milliseconds delay(delay_env ? std::atoi(delay_env) : 0);
  std::printf("%-8s %4s %14s | %21s | %23s | %6s | %6s %5s %4s\n", "codec", "loss", "mtu/rto max/min",
              "kept % in 100/200/400", "late ms p50/p99/worst", "pkt/msg", "rtx", "fast", "T3");
  unsigned seed = 1;
  for (const int percent : {10, 20, 30}) {
    for (const Codec& codec : kCodecs) {
      ++seed;
      for (const Variant& v : variants) {
        // The same random draws for every variant of a case.
        const Figures f = run_case(codec, percent, v, length, delay, seed);
        const std::string name =
            std::to_string(v.mtu) + "/" + std::to_string(v.rto_max_ms) + "/" + std::to_string(v.rto_min_ms);
        std::printf("%-8s %3d%% %14s | %6.1f %6.1f %6.1f   | %6.0f %7.0f %7.0f | %6.2f | %6u %5u %4u\n", codec.name,
                    percent, name.c_str(), f.kept[0], f.kept[1], f.kept[2], f.p50_ms, f.p99_ms, f.worst_ms,
                    f.packets_per_message, f.retransmitted, f.fast, f.timeouts);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}

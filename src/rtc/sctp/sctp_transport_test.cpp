#include "rtc/sctp/sctp_transport.h"

#include "runtime/runtime.h"
#include "tests/support/memory_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace tavrin::rtc {
namespace {

using namespace std::chrono_literals;
using test::MemoryTransport;
using test::on_strand;

struct Received {
  std::uint16_t stream;
  std::uint32_t ppid;
  std::string data;
};

struct End {
  std::shared_ptr<MemoryTransport> lower;
  std::shared_ptr<SctpTransport> sctp;
  std::vector<TransportState> states;
  std::vector<Received> messages;
  std::vector<std::uint16_t> resets;
};

class SctpPair : public ::testing::Test {
 protected:
  void SetUp() override {
    on_strand(strand_, [&] {
      auto [a, b] = MemoryTransport::pair(strand_);
      a_.lower = a;
      b_.lower = b;
      for (End* end : {&a_, &b_}) {
        end->lower->set_delay(one_way_delay());
        end->lower->start();
        auto t = SctpTransport::create(strand_, end->lower, SctpOptions{});
        ASSERT_TRUE(t) << t.error();
        end->sctp = *t;
        end->sctp->on_state([this, end](TransportState s) { waiter_.update([&] { end->states.push_back(s); }); });
        end->sctp->on_message([this, end](std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> d) {
          waiter_.update([&] { end->messages.push_back({stream, ppid, std::string(d.begin(), d.end())}); });
        });
        end->sctp->on_stream_reset([this, end](std::uint16_t stream) {
          waiter_.update([&] { end->resets.push_back(stream); });
        });
      }
      a_.sctp->start();
      b_.sctp->start();
    });
  }

  void TearDown() override {
    on_strand(strand_, [&] {
      a_.sctp.reset();
      b_.sctp.reset();
    });
  }

  virtual std::chrono::milliseconds one_way_delay() const { return 0ms; }

  bool connected(End& end) {
    return waiter_.wait([&] { return !end.states.empty() && end.states.back() == TransportState::Connected; });
  }

  runtime::Runtime rt_;
  boost::asio::any_io_executor strand_ = rt_.make_strand();
  test::Waiter waiter_;
  End a_, b_;
};

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(SctpPair, AssociationComesUpAndCarriesMessagesWithTheirStreamAndPpid) {
  ASSERT_TRUE(connected(a_));
  ASSERT_TRUE(connected(b_));
  const std::string big(200000, 'b');  // many packets, reassembled into one message
  on_strand(strand_, [&] {
    EXPECT_EQ(a_.sctp->send(1, Ppid::String, bytes("hello")), SctpTransport::SendResult::Sent);
    EXPECT_EQ(a_.sctp->send(3, Ppid::Binary, bytes(big)), SctpTransport::SendResult::Sent);
    EXPECT_EQ(b_.sctp->send(2, Ppid::BinaryEmpty, {}), SctpTransport::SendResult::Sent);
  });
  ASSERT_TRUE(waiter_.wait([&] { return b_.messages.size() == 2 && a_.messages.size() == 1; }));
  EXPECT_EQ(b_.messages[0].stream, 1);
  EXPECT_EQ(b_.messages[0].ppid, 51U);
  EXPECT_EQ(b_.messages[0].data, "hello");
  EXPECT_EQ(b_.messages[1].ppid, 53U);
  EXPECT_EQ(b_.messages[1].data, big);
  EXPECT_EQ(a_.messages[0].ppid, 57U);
  EXPECT_EQ(a_.messages[0].data, "");
}

TEST_F(SctpPair, MessageOverOurMaximumIsDroppedAndTheNextOneArrives) {
  ASSERT_TRUE(connected(a_));
  ASSERT_TRUE(connected(b_));
  const std::string too_big(262145, 'x');
  on_strand(strand_, [&] {
    EXPECT_EQ(a_.sctp->send(1, Ppid::Binary, bytes(too_big)), SctpTransport::SendResult::Sent);
    EXPECT_EQ(a_.sctp->send(1, Ppid::String, bytes("after")), SctpTransport::SendResult::Sent);
  });
  ASSERT_TRUE(waiter_.wait([&] { return !b_.messages.empty(); }));
  EXPECT_EQ(b_.messages[0].data, "after");
}

// RFC 4960 §3.3.1: whether the packet carries the last fragment (E, not B) of a message.
bool carries_last_fragment(std::span<const std::uint8_t> packet) {
  std::size_t at = 12;  // common header
  while (at + 4 <= packet.size()) {
    const std::uint8_t type = packet[at];
    const std::uint8_t flags = packet[at + 1];
    const std::size_t length = static_cast<std::size_t>(packet[at + 2] << 8 | packet[at + 3]);
    if (type == 0 && (flags & 0x03) == 0x01) return true;
    if (length < 4) return false;
    at += (length + 3) & ~std::size_t{3};
  }
  return false;
}

struct OvertakenCase {
  const char* name;
  std::size_t size;
  std::vector<std::string> expected;  // what b receives on the stream, in order
  friend void PrintTo(const OvertakenCase& c, std::ostream* os) { *os << c.name; }
};

class SctpOvertaken : public SctpPair, public ::testing::WithParamInterface<OvertakenCase> {};

// The next message's packet overtakes the last fragment of a long one on the same ordered
// stream: messages still arrive whole and in order, and a dropped one leaves no tail behind.
TEST_P(SctpOvertaken, LastFragmentOvertakenOnTheWay) {
  ASSERT_TRUE(connected(a_));
  ASSERT_TRUE(connected(b_));
  const std::string first(GetParam().size, 'f');
  bool held = false;
  on_strand(strand_, [&] {
    a_.lower->hold_back_once(carries_last_fragment, [&] { waiter_.update([&] { held = true; }); });
    EXPECT_EQ(a_.sctp->send(1, Ppid::Binary, bytes(first)), SctpTransport::SendResult::Sent);
  });
  // Sent once the last fragment is out, so in a packet of its own that goes first.
  ASSERT_TRUE(waiter_.wait([&] { return held; }));
  on_strand(strand_, [&] {
    EXPECT_EQ(a_.sctp->send(1, Ppid::String, bytes("after")), SctpTransport::SendResult::Sent);
    EXPECT_EQ(a_.sctp->send(1, Ppid::String, bytes("end")), SctpTransport::SendResult::Sent);
  });
  ASSERT_TRUE(waiter_.wait([&] { return !b_.messages.empty() && b_.messages.back().data == "end"; }));
  std::vector<std::string> got;
  waiter_.update([&] {
    for (const auto& m : b_.messages) got.push_back(m.data.size() > 16 ? std::to_string(m.data.size()) : m.data);
  });
  EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SctpOvertaken,
    ::testing::Values(OvertakenCase{"Within", 262144, {"262144", "after", "end"}},
                      OvertakenCase{"OverOurMaximum", 300000, {"after", "end"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SctpPair, ResettingAStreamIsSeenByThePeer) {
  ASSERT_TRUE(connected(a_));
  ASSERT_TRUE(connected(b_));
  on_strand(strand_, [&] {
    (void)a_.sctp->send(4, Ppid::String, bytes("x"));
    a_.sctp->reset_stream(4);
  });
  ASSERT_TRUE(waiter_.wait([&] { return b_.resets.size() == 1; }));
  EXPECT_EQ(b_.resets[0], 4);
}

TEST_F(SctpPair, SendBufferFillsWhenThePeerStalls) {
  ASSERT_TRUE(connected(a_));
  ASSERT_TRUE(connected(b_));
  a_.lower->set_stalled(true);  // no SACKs come back
  b_.lower->set_stalled(true);
  const std::string chunk(16384, 'c');
  const auto result = on_strand(strand_, [&] {
    for (int i = 0; i < 1000; ++i) {
      const auto r = a_.sctp->send(1, Ppid::Binary, bytes(chunk));
      if (r != SctpTransport::SendResult::Sent) return r;
    }
    return SctpTransport::SendResult::Sent;
  });
  EXPECT_EQ(result, SctpTransport::SendResult::WouldBlock);
}

// RFC 4960 §3.3: the TSNs of the DATA chunks in a packet, and whether it carries a SACK.
struct Chunks {
  std::vector<std::uint32_t> tsns;
  bool sack = false;
};
Chunks chunks_of(std::span<const std::uint8_t> packet) {
  Chunks out;
  std::size_t at = 12;  // common header
  while (at + 4 <= packet.size()) {
    const std::uint8_t type = packet[at];
    const std::size_t length = static_cast<std::size_t>(packet[at + 2] << 8 | packet[at + 3]);
    if (type == 0 && at + 8 <= packet.size()) {
      out.tsns.push_back(static_cast<std::uint32_t>(packet[at + 4]) << 24 | packet[at + 5] << 16 | packet[at + 6] << 8 |
                         packet[at + 7]);
    }
    if (type == 3) out.sack = true;
    if (length < 4) break;
    at += (length + 3) & ~std::size_t{3};
  }
  return out;
}

// A lost packet with nothing sent after it (so no gap reports for a fast retransmission) is sent
// again once the retransmission timer fires: on a short path after about its floor (20 ms), not a
// second later. Every packet with data is acknowledged at once.
TEST_F(SctpPair, ALostPacketIsSentAgainWellWithinASecond) {
  ASSERT_TRUE(connected(a_));
  ASSERT_TRUE(connected(b_));
  bool acked = false;
  on_strand(strand_, [&] {
    b_.lower->watch([&](std::span<const std::uint8_t> p) {
      if (chunks_of(p).sack) waiter_.update([&] { acked = true; });
    });
    // One round trip measured first, so that the timer follows the path rather than its start value.
    EXPECT_EQ(a_.sctp->send(1, Ppid::String, bytes("first")), SctpTransport::SendResult::Sent);
  });
  ASSERT_TRUE(waiter_.wait([&] { return acked && b_.messages.size() == 1; }));
  bool lost = false;
  auto sent = std::chrono::steady_clock::now();
  on_strand(strand_, [&] {
    a_.lower->lose_once([](std::span<const std::uint8_t> p) { return !chunks_of(p).tsns.empty(); },
                        [&] { waiter_.update([&] { lost = true; }); });
    sent = std::chrono::steady_clock::now();
    EXPECT_EQ(a_.sctp->send(1, Ppid::String, bytes("second")), SctpTransport::SendResult::Sent);
  });
  ASSERT_TRUE(waiter_.wait([&] { return b_.messages.size() == 2; }));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  on_strand(strand_, [&] { b_.lower->watch(nullptr); });
  waiter_.update([&] { EXPECT_TRUE(lost); });
  std::printf("a lost packet arrived %lld ms after it was sent\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 600ms);  // a fixed one-second timer took 1000 ms and more
}

// A network audio message travels in one packet: an Opus one at 128 kbit/s (4 + 320 bytes) and
// the longest, a PCM one (4 + 1200 bytes; it went as two packets of 1212 and 48 bytes). A message
// cut in two is lost when either piece is, and its pieces are sent again one by one.
class SctpOnePacket : public SctpPair, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SctpOnePacket, AMessageOfThisLengthTravelsInOnePacket) {
  ASSERT_TRUE(connected(a_));
  ASSERT_TRUE(connected(b_));
  std::vector<std::size_t> data_packets;  // the length of each packet with data
  on_strand(strand_, [&] {
    a_.lower->watch([&](std::span<const std::uint8_t> p) {
      if (!chunks_of(p).tsns.empty()) waiter_.update([&] { data_packets.push_back(p.size()); });
    });
  });
  const std::string message(GetParam(), 'm');
  on_strand(strand_,
            [&] { EXPECT_EQ(a_.sctp->send(1, Ppid::Binary, bytes(message)), SctpTransport::SendResult::Sent); });
  ASSERT_TRUE(waiter_.wait([&] { return b_.messages.size() == 1; }));
  on_strand(strand_, [&] { a_.lower->watch(nullptr); });
  waiter_.update([&] {
    EXPECT_EQ(b_.messages[0].data, message);
    EXPECT_EQ(data_packets.size(), 1U) << "packets of " << ::testing::PrintToString(data_packets) << " bytes";
  });
}

INSTANTIATE_TEST_SUITE_P(Lengths, SctpOnePacket, ::testing::Values(324, 1204));

// A 200 ms round trip: the timer follows the measured round trip, so a steady stream of messages
// (one every 20 ms, as audio packets come) is sent without spurious retransmissions.
class SctpLongPath : public SctpPair {
 protected:
  std::chrono::milliseconds one_way_delay() const override { return 100ms; }
};

TEST_F(SctpLongPath, AStreamIsSentOnceWithoutSpuriousRetransmissions) {
  ASSERT_TRUE(connected(a_));
  ASSERT_TRUE(connected(b_));
  std::size_t data_chunks = 0;
  std::set<std::uint32_t> tsns;
  on_strand(strand_, [&] {
    a_.lower->watch([&](std::span<const std::uint8_t> p) {
      const Chunks c = chunks_of(p);
      waiter_.update([&] {
        data_chunks += c.tsns.size();
        tsns.insert(c.tsns.begin(), c.tsns.end());
      });
    });
  });
  constexpr int MESSAGES = 100;
  const std::string payload(900, 'p');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < MESSAGES; ++i) {
    std::this_thread::sleep_until(start + i * 20ms);  // the sender's pace, not a wait for a result
    on_strand(strand_, [&] { (void)a_.sctp->send(1, Ppid::Binary, bytes(payload)); });
  }
  ASSERT_TRUE(waiter_.wait([&] { return b_.messages.size() == MESSAGES; }));
  on_strand(strand_, [&] { a_.lower->watch(nullptr); });
  std::size_t chunks = 0, distinct = 0;
  waiter_.update([&] {
    chunks = data_chunks;
    distinct = tsns.size();
  });
  std::printf("200 ms round trip: %zu DATA chunks sent for %zu TSNs\n", chunks, distinct);
  EXPECT_EQ(distinct, static_cast<std::size_t>(MESSAGES));
  // A loaded machine may hold the strand past the timer once (one timeout sends what was in flight
  // again, 13 chunks seen under two busy loops per core); a timer under the round trip would send
  // every message twice or more.
  EXPECT_LE(chunks - distinct, static_cast<std::size_t>(MESSAGES / 5));
}

}  // namespace
}  // namespace tavrin::rtc

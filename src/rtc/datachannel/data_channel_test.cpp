#include "rtc/datachannel/data_channel_set.h"

#include "runtime/runtime.h"
#include "runtime/time.h"
#include "tests/support/memory_transport.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace tavrin::rtc {
namespace {

namespace asio = boost::asio;
using test::MemoryTransport;
using test::on_strand;

// The resident set of this process, in kB (0 where /proc is not there).
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// Two channel sets over SCTP over an in-memory pair; `a` is the DTLS client.
class ChannelPair : public ::testing::Test {
 protected:
  struct Side {
    std::shared_ptr<MemoryTransport> lower;
    std::shared_ptr<SctpTransport> sctp;
    std::shared_ptr<DataChannelSet> set;
    std::vector<std::shared_ptr<DataChannel>> incoming;
  };

  void SetUp() override {
    on_strand(strand_, [&] {
      auto [x, y] = MemoryTransport::pair(strand_);
      a_.lower = x;
      b_.lower = y;
      for (Side* s : {&a_, &b_}) {
        s->lower->start();
        s->sctp = *SctpTransport::create(strand_, s->lower, SctpOptions{});
        s->set = DataChannelSet::create(strand_, s->sctp, s == &a_ ? DtlsRole::Client : DtlsRole::Server, 262144);
        s->set->on_channel([this, s](std::shared_ptr<DataChannel> c) {
          waiter_.update([&] { s->incoming.push_back(std::move(c)); });
        });
      }
    });
  }

  void start() {
    on_strand(strand_, [&] {
      a_.sctp->start();
      b_.sctp->start();
    });
  }

  void TearDown() override {
    on_strand(strand_, [&] {
      a_.set->close_all();
      b_.set->close_all();
      a_ = {};
      b_ = {};
    });
  }

  std::shared_ptr<DataChannel> open(Side& side, std::string label) {
    return on_strand(strand_, [&] { return *side.set->open_channel({std::move(label), "", true}); });
  }

  void watch_open(const std::shared_ptr<DataChannel>& c, int& opened) {
    c->on_open([this, &opened] { waiter_.update([&] { ++opened; }); });
  }

  runtime::Runtime rt_;
  asio::any_io_executor strand_ = rt_.make_strand();
  test::Waiter waiter_;
  Side a_, b_;
};

TEST_F(ChannelPair, ChannelsOpenOnBothSidesWithIdsByRole) {
  auto ctrl = open(a_, "ctrl");  // before the association is up: opens once it is
  start();
  auto audio = open(a_, "audio");
  auto from_b = open(b_, "back");
  int opened = 0;
  for (auto& c : {ctrl, audio, from_b}) watch_open(c, opened);
  ASSERT_TRUE(waiter_.wait([&] { return opened == 3 && b_.incoming.size() == 2 && a_.incoming.size() == 1; }));
  EXPECT_EQ(ctrl->id(), 0);
  EXPECT_EQ(audio->id(), 2);
  EXPECT_EQ(from_b->id(), 1);
  EXPECT_EQ(b_.incoming[0]->label(), "ctrl");
  EXPECT_EQ(b_.incoming[1]->label(), "audio");
  EXPECT_EQ(b_.incoming[1]->state(), DataChannelState::Open);
  EXPECT_EQ(a_.incoming[0]->label(), "back");

  // on_open on a channel already open runs at once.
  int late = 0;
  watch_open(b_.incoming[0], late);
  EXPECT_TRUE(waiter_.wait([&] { return late == 1; }));
}

TEST_F(ChannelPair, TextAndBinaryMessagesArriveInOrderThroughAnAwaitingHandler) {
  start();
  auto ctrl = open(a_, "ctrl");
  int opened = 0;
  watch_open(ctrl, opened);
  ASSERT_TRUE(waiter_.wait([&] { return b_.incoming.size() == 1 && opened == 1; }));
  auto remote = b_.incoming[0];
  std::vector<std::pair<bool, std::string>> got;
  remote->on_message([this, &got](DataChannelMessage m) -> asio::awaitable<void> {
    // A handler that takes time: the next message waits for it.
    if (m.text() == "first") (void)co_await runtime::sleep(std::chrono::milliseconds(20));
    waiter_.update([&] { got.emplace_back(m.binary, std::string(m.text())); });
  });
  auto sent = rt_.block_on([](std::shared_ptr<DataChannel> c) -> asio::awaitable<bool> {
    const std::vector<std::uint8_t> bin = {0, 1, 2, 255};
    bool ok = co_await c->send_text("first");
    ok = ok && co_await c->send(bin);
    ok = ok && co_await c->send_text("");
    co_return ok;
  }(ctrl));
  ASSERT_TRUE(sent && *sent);
  ASSERT_TRUE(waiter_.wait([&] { return got.size() == 3; }));
  EXPECT_EQ(got[0], (std::pair<bool, std::string>{false, "first"}));
  EXPECT_EQ(got[1], (std::pair<bool, std::string>{true, std::string("\0\1\2\xff", 4)}));
  EXPECT_EQ(got[2], (std::pair<bool, std::string>{false, ""}));
}

TEST_F(ChannelPair, CloseReachesThePeerAndEndsBothSides) {
  start();
  auto ctrl = open(a_, "ctrl");
  ASSERT_TRUE(waiter_.wait([&] { return b_.incoming.size() == 1; }));
  int closed = 0;
  for (auto& c : {ctrl, b_.incoming[0]}) c->on_close([this, &closed] { waiter_.update([&] { ++closed; }); });
  ASSERT_TRUE(rt_.block_on(ctrl->close()));
  ASSERT_TRUE(waiter_.wait([&] { return closed == 2; }));
  EXPECT_EQ(ctrl->state(), DataChannelState::Closed);
  EXPECT_EQ(b_.incoming[0]->state(), DataChannelState::Closed);
  EXPECT_FALSE(*rt_.block_on(ctrl->send_text("late")));
  // The id is free again.
  EXPECT_EQ(open(a_, "again")->id(), 0);
}

TEST_F(ChannelPair, BufferedAmountGrowsWhileThePeerStalls) {
  start();
  auto ctrl = open(a_, "ctrl");
  ASSERT_TRUE(waiter_.wait([&] { return b_.incoming.size() == 1; }));
  int opened = 0;
  watch_open(ctrl, opened);
  ASSERT_TRUE(waiter_.wait([&] { return opened == 1; }));
  a_.lower->set_stalled(true);
  b_.lower->set_stalled(true);
  const std::vector<std::uint8_t> chunk(16384, 7);
  const auto buffered = on_strand(strand_, [&] {
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(ctrl->send_now(true, chunk));
    return ctrl->buffered_amount();
  });
  // 200 × 16 KiB = 3.2 MB against a 1 MiB send buffer: most of it waits in the channel.
  EXPECT_GT(buffered, 2'000'000U);
  EXPECT_EQ(buffered % chunk.size(), 0U);
}

// A peer that sends faster than the message handler takes its messages: what waits for the
// handler stays within the channel's bound, the oldest waiting messages give way to the newest,
// and every message is either handled or counted as dropped.
TEST_F(ChannelPair, AFloodWaitingForItsHandlerStaysBounded) {
  start();
  auto ctrl = open(a_, "ctrl");
  int opened = 0;
  watch_open(ctrl, opened);
  ASSERT_TRUE(waiter_.wait([&] { return b_.incoming.size() == 1 && opened == 1; }));
  auto remote = b_.incoming[0];
  std::atomic<bool> released{false};
  std::vector<std::uint32_t> handled;
  remote->on_message([&](DataChannelMessage m) -> asio::awaitable<void> {
    while (!released.load()) (void)co_await runtime::sleep(std::chrono::milliseconds(5));
    std::uint32_t index = 0;
    std::memcpy(&index, m.data.data(), sizeof index);
    waiter_.update([&] { handled.push_back(index); });
  });

  constexpr std::uint32_t SENT = 400;
  std::vector<std::uint8_t> chunk(65536, 7);
  const long rss_before = resident_kb();
  auto sent =
      rt_.block_on([](std::shared_ptr<DataChannel> c, std::vector<std::uint8_t> bytes) -> asio::awaitable<bool> {
        for (std::uint32_t i = 0; i < SENT; ++i) {
          std::memcpy(bytes.data(), &i, sizeof i);
          if (!co_await c->send(bytes)) co_return false;
        }
        co_return true;
      }(ctrl, chunk));
  ASSERT_TRUE(sent && *sent);
  // All of it has arrived: one message in the handler, the rest waiting or dropped.
  const std::size_t charge = chunk.size() + INCOMING_MESSAGE_CHARGE;
  ASSERT_TRUE(
      testing::wait_until([&] { return remote->incoming_dropped() + remote->incoming_bytes() / charge + 1 == SENT; },
                          std::chrono::seconds(30)))
      << remote->incoming_dropped() << " dropped, " << remote->incoming_bytes() << " bytes waiting";
  const long rss_flooded = resident_kb();
  std::printf("flood of %u x 64 KiB into a stalled handler: %zu bytes waiting, %llu dropped, RSS +%ld kB\n", SENT,
              remote->incoming_bytes(), static_cast<unsigned long long>(remote->incoming_dropped()),
              rss_flooded - rss_before);
  EXPECT_LE(remote->incoming_bytes(), INCOMING_LIMIT_BYTES);
  EXPECT_GT(remote->incoming_bytes(), INCOMING_LIMIT_BYTES - charge);

  released = true;
  const std::uint64_t dropped = remote->incoming_dropped();
  ASSERT_TRUE(waiter_.wait([&] { return handled.size() + dropped == SENT; }));
  EXPECT_EQ(remote->incoming_bytes(), 0u);
  // The handler took the first that came (the very first, unless more than the bound arrived
  // before it started); of the rest, the newest were kept, in order.
  EXPECT_LT(handled.front(), SENT - handled.size() + 1);
  for (std::size_t i = 1; i < handled.size(); ++i) EXPECT_EQ(handled[i], SENT - handled.size() + i) << i;
}

TEST_F(ChannelPair, MessagesOverThePeersMaximumAreRefused) {
  start();
  auto ctrl = open(a_, "ctrl");
  int opened = 0;
  watch_open(ctrl, opened);
  ASSERT_TRUE(waiter_.wait([&] { return opened == 1; }));
  EXPECT_TRUE(*rt_.block_on(ctrl->send(std::vector<std::uint8_t>(262144, 1))));
  EXPECT_FALSE(*rt_.block_on(ctrl->send(std::vector<std::uint8_t>(262145, 1))));
}

}  // namespace
}  // namespace tavrin::rtc

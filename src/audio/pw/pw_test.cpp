#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "audio/pw/handles.h"
#include "audio/pw/loop_channel.h"
#include "tests/support/pipewire_session.h"

namespace tavrin::audio::pw {
namespace {

TEST(LoopChannel, DeliversEveryMessageFromAnotherThreadInOrder) {
  ensure_init();
  MainLoop loop(pw_main_loop_new(nullptr));
  ASSERT_TRUE(loop);
  auto made = LoopChannel<int>::make();
  ASSERT_TRUE(made);
  auto [sender, receiver] = std::move(*made);
  std::vector<int> received;
  ASSERT_TRUE(receiver.attach(pw_main_loop_get_loop(loop.get()), [&](int v) {
    received.push_back(v);
    if (v < 0) pw_main_loop_quit(loop.get());
  }));

  std::thread writer([&sender] {
    for (int i = 0; i < 5000; ++i) EXPECT_TRUE(sender.send(i));
    EXPECT_TRUE(sender.send(-1));
  });
  pw_main_loop_run(loop.get());
  writer.join();

  ASSERT_EQ(received.size(), 5001U);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(received.back(), -1);
}

TEST(LoopChannel, SendingAfterTheReceiverIsGoneFails) {
  auto made = LoopChannel<int>::make();
  ASSERT_TRUE(made);
  auto sender = std::move(made->first);
  { auto receiver = std::move(made->second); }
  EXPECT_FALSE(sender.send(1));
}

// A socket where the server would be that accepts connections and never answers.
class SilentServer {
 public:
  explicit SilentServer(const std::string& dir) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir + "/pipewire-0";
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A request to a data loop runs on its thread only once that thread is in its loop (before, PipeWire
// runs it in place). A context handed out earlier hangs its own destruction now and then: the stop
// request clears the loop's flag in place while the thread, entering just then, polls forever.
TEST(Context, IsHandedOutWithItsDataLoopThreadInItsLoop) {
  struct Probe {
    pw_data_loop* loop;
    bool on_its_thread;
  };
  // Right after it was made, the thread has almost never entered its loop yet: a few contexts in a
  // row show it.
  for (int i = 0; i < 5; ++i) {
    auto loop = new_main_loop();
    ASSERT_TRUE(loop) << loop.error();
    auto context = new_context(*loop);
    ASSERT_TRUE(context) << context.error();
    Probe probe{pw_context_get_data_loop(context->get()), false};
    ASSERT_NE(probe.loop, nullptr);
    pw_data_loop_invoke(
        probe.loop,
        [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data) {
          auto* p = static_cast<Probe*>(data);
          p->on_its_thread = pw_data_loop_in_thread(p->loop);
          return 0;
        },
        0, nullptr, 0, true, &probe);
    EXPECT_TRUE(probe.on_its_thread) << "context " << i;
  }
}

TEST(Server, NoServerFailsToConnectWithPipewireText) {
  ASSERT_FALSE(testing::use_empty_runtime_dir().empty());
  auto connection = connect();
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind(), error::AppError::Kind::Host);
  EXPECT_TRUE(connection.error().text().starts_with("pipewire: ")) << connection.error().text();
}

TEST(Server, ServerThatNeverAnswersTimesOut) {
  const std::string dir = testing::use_empty_runtime_dir();
  ASSERT_FALSE(dir.empty());
  SilentServer server(dir);
  ASSERT_TRUE(server.ok());
  auto connection = connect();
  ASSERT_TRUE(connection) << connection.error().display();
  auto done = round_trip(*connection, std::chrono::milliseconds(200));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), error::AppError::host("pipewire: timed out waiting for the server"));
}

}  // namespace
}  // namespace tavrin::audio::pw

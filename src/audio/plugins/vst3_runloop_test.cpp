// The VST3 editor run loop and frame: registration rules, timer deadlines turn by turn,
// descriptor callbacks while data waits, registrations confirmed before each call, a frame's
// registrations dropped with its view, and the frame's interfaces and resize requests.

#include "audio/plugins/vst3_runloop.h"

#include "audio/plugins/vst3_editor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace tavrin::audio::plugins::vst3_runloop {
namespace {

using namespace std::chrono_literals;
using namespace vst3;
using linux_ui::IEventHandler;
using linux_ui::ITimerHandler;

// A plugin's handler: logs its calls under its name and runs `then` inside each.
class Handler final : public IEventHandler, public ITimerHandler {
 public:
  // The log is held by reference so that several handlers can write into one string, which then
  // shows the order they ran in. The string must outlive the handler.
  Handler(std::string name, std::string& log) : name_(std::move(name)), log_(log) {}
  tresult queryInterface(const TUID, void**) override { return kNoInterface; }
  // The count is a constant because handlers live on the test's stack: no release may ever delete
  // one.
  std::uint32_t addRef() override { return 1; }
  std::uint32_t release() override { return 1; }
  void onFDIsSet(int fd) override {
    // Logged before `then` runs, so the call shows even when `then` changes registrations or
    // drains the descriptor.
    log_ += name_ + ".fd(" + std::to_string(fd) + ");";
    if (then) then();
  }
  void onTimer() override {
    log_ += name_ + ".timer;";
    if (then) then();
  }
  std::function<void()> then;

 private:
  std::string name_;
  std::string& log_;
};

// A fixed origin. Turns are given as offsets from it, so timer results depend on the times passed
// in and not on how fast the test runs.
const Clock::time_point T0{};

TEST(RunLoop, RefusesInvalidRegistrations) {
  Registered r;
  std::string log;
  Handler h("h", log);
  EXPECT_EQ(r.register_timer(&h, 0, nullptr, T0), kInvalidArgument);
  EXPECT_EQ(r.register_timer(nullptr, 10, nullptr, T0), kInvalidArgument);
  // -1 is no descriptor, while 0 is a valid one, so the next line can only be refused for its null
  // handler.
  EXPECT_EQ(r.register_event_handler(&h, -1, nullptr), kInvalidArgument);
  EXPECT_EQ(r.register_event_handler(nullptr, 0, nullptr), kInvalidArgument);
  // A refused registration must leave no entry behind, or a later turn would call through it.
  EXPECT_TRUE(r.timers.empty());
  EXPECT_TRUE(r.handlers.empty());
  EXPECT_EQ(r.unregister_timer(&h), kResultOk) << "never registered";
  EXPECT_EQ(r.unregister_event_handler(&h), kResultOk);
}

// The next deadline counts from the turn that fired, not from the old deadline. `ten` is due at 10
// and fires at 16, so it is next due at 26: it stays quiet at 25, where a fixed 10 ms grid would
// have fired it at 20. After the late turn at 90 it is due at 100, quiet at 99 and fires exactly
// on time at 100, while `twice` waits until 106.
TEST(RunLoop, TimersFireOnTheFirstTurnAtOrAfterTheirDeadline) {
  Registered r;
  std::string log;
  Handler ten("ten", log);
  Handler twice("twice", log);
  ASSERT_EQ(r.register_timer(&ten, 10, nullptr, T0), kResultOk);
  ASSERT_EQ(r.register_timer(&twice, 16, nullptr, T0), kResultOk);
  // The same handler again makes a second, independent registration, hence two `twice.timer`
  // entries in each turn that fires it.
  ASSERT_EQ(r.register_timer(&twice, 16, nullptr, T0), kResultOk);
  // Turns every 16 ms, one of them late: a late turn fires once and makes up nothing.
  const std::pair<Clock::duration, const char*> turns[] = {
      {9ms, ""},
      {16ms, "ten.timer;twice.timer;twice.timer;"},
      {25ms, ""},
      {32ms, "ten.timer;twice.timer;twice.timer;"},
      {90ms, "ten.timer;twice.timer;twice.timer;"},
      {99ms, ""},
      {100ms, "ten.timer;"},
  };
  for (const auto& [at, expected] : turns) {
    // Cleared each time so that a turn is compared with its own calls only.
    log.clear();
    tick(r, T0 + at);
    EXPECT_EQ(log, expected) << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(at).count() << " ms";
  }
  r.unregister_timer(&twice);
  log.clear();
  tick(r, T0 + 200ms);
  EXPECT_EQ(log, "ten.timer;") << "one unregister removes both registrations";
}

TEST(RunLoop, CallbacksSeeChangesFromTheNextTurnAndNeverAGoneRegistration) {
  Registered r;
  std::string log;
  Handler first("first", log);
  Handler second("second", log);
  Handler late("late", log);
  // Both are due at 5 ms, so `second` would fire in the same turn if its registration were not
  // looked up again just before the call.
  r.register_timer(&first, 5, nullptr, T0);
  r.register_timer(&second, 5, nullptr, T0);
  // The first callback unregisters the second (whose plugin may then free it) and registers
  // another handler: neither shows in this turn.
  first.then = [&] {
    r.unregister_timer(&second);
    // Due at 1 ms, which is already past in the turn at 5 ms. Its absence from that turn's log
    // therefore shows that new registrations wait for the next turn, not that it was not yet due.
    r.register_timer(&late, 1, nullptr, T0);
    // Makes the callback a one-off, so the second turn registers nothing more. It comes last
    // because it destroys the lambda that is running, captures included.
    first.then = nullptr;
  };
  tick(r, T0 + 5ms);
  EXPECT_EQ(log, "first.timer;");
  log.clear();
  // `first` fired at 5 ms and is due again at 10 ms; `late` has been due since 1 ms. They run in
  // the order they were registered.
  tick(r, T0 + 10ms);
  EXPECT_EQ(log, "first.timer;late.timer;");
}

TEST(RunLoop, DescriptorHandlersRunWhileDataWaits) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Registered r;
  std::string log;
  Handler reader("reader", log);
  Handler other("other", log);
  // Both handlers watch the same descriptor, so they become ready together and registration order
  // decides that `reader` goes first and can remove `other`.
  r.register_event_handler(&reader, fds[0], nullptr);
  r.register_event_handler(&other, fds[0], nullptr);
  tick(r, T0);
  EXPECT_EQ(log, "") << "nothing to read";

  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  // The descriptor's number differs between runs, so the expected text is built from it.
  const std::string ready = "reader.fd(" + std::to_string(fds[0]) + ");";
  // The first handler unregisters the second before its call; the data stays until drained.
  reader.then = [&] { r.unregister_event_handler(&other); };
  tick(r, T0);
  EXPECT_EQ(log, ready);
  log.clear();
  // Reading the only byte empties the pipe. This turn still logs the call, since the handler was
  // called because the byte was there; the turn after it must be silent.
  reader.then = [&] {
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
  };
  tick(r, T0);
  EXPECT_EQ(log, ready) << "still readable";
  log.clear();
  tick(r, T0);
  EXPECT_EQ(log, "") << "drained";
  ::close(fds[0]);
  ::close(fds[1]);
}

// A view that records what the host calls; its sizes are accepted.
class View final : public IPlugView {
 public:
  explicit View(std::string& log) : log_(log) {}
  tresult queryInterface(const TUID, void**) override { return kNoInterface; }
  std::uint32_t addRef() override { return 1; }
  std::uint32_t release() override { return 1; }
  tresult isPlatformTypeSupported(FIDString) override { return kResultOk; }
  tresult attached(void*, FIDString) override { return kResultOk; }
  tresult removed() override { return kResultOk; }
  tresult onWheel(float) override { return kResultOk; }
  tresult onKeyDown(char16, std::int16_t, std::int16_t) override { return kResultOk; }
  tresult onKeyUp(char16, std::int16_t, std::int16_t) override { return kResultOk; }
  tresult getSize(ViewRect*) override { return kResultOk; }
  tresult onSize(ViewRect* r) override {
    log_ += "onSize(" + std::to_string(r->right - r->left) + "x" + std::to_string(r->bottom - r->top) + ");";
    // Deliberately not kResultOk: the frame test can then tell the view's own answer, handed back
    // by resizeView, from a fixed success.
    return kResultFalse;
  }
  tresult onFocus(TBool) override { return kResultOk; }
  tresult setFrame(IPlugFrame*) override { return kResultOk; }
  tresult canResize() override { return kResultOk; }
  tresult checkSizeConstraint(ViewRect*) override { return kResultOk; }

 private:
  std::string& log_;
};

TEST(PlugFrame, AnswersItsInterfacesAndPassesResizesOn) {
  std::string log;
  // The new frame carries one reference, owned by the test. It is given up by the release on the
  // last line, which must bring the count to 0.
  auto* frame = vst3_editor::PlugFrame::create(
      [&](std::uint32_t w, std::uint32_t h) { log += "window(" + std::to_string(w) + "x" + std::to_string(h) + ");"; });
  void* as_frame = nullptr;
  void* as_unknown = nullptr;
  void* as_loop = nullptr;
  void* as_view = nullptr;
  EXPECT_EQ(frame->queryInterface(IPlugFrame::iid.bytes, &as_frame), kResultOk);
  EXPECT_EQ(frame->queryInterface(FUnknown::iid.bytes, &as_unknown), kResultOk);
  EXPECT_EQ(frame->queryInterface(linux_ui::IRunLoop::iid.bytes, &as_loop), kResultOk);
  EXPECT_EQ(frame->queryInterface(IPlugView::iid.bytes, &as_view), kNoInterface);
  EXPECT_EQ(as_frame, static_cast<IPlugFrame*>(frame));
  // Asking for FUnknown has to give one fixed pointer per object, since callers compare it to tell
  // objects apart. Here it is the IPlugFrame part.
  EXPECT_EQ(as_unknown, as_frame);
  EXPECT_EQ(as_loop, static_cast<linux_ui::IRunLoop*>(frame));
  EXPECT_EQ(as_view, nullptr);
  // Three answers took three references on the one count.
  EXPECT_EQ(frame->addRef(), 5u);
  // Released through the other interface on purpose: 1 from create, 3 from the queries and 1 from
  // addRef make 5, and these four calls go down to the creator's single reference.
  for (std::uint32_t left = 4; left >= 1; --left) EXPECT_EQ(static_cast<linux_ui::IRunLoop*>(frame)->release(), left);

  View view(log);
  // Zero wide and zero high. The window is asked for at least 1x1, while the view is told the size
  // it requested, 0x0.
  ViewRect zero{10, 10, 10, 10};
  EXPECT_EQ(frame->resizeView(nullptr, &zero), kInvalidArgument);
  EXPECT_EQ(frame->resizeView(&view, nullptr), kInvalidArgument);
  // The refused calls must reach neither the window nor the view.
  EXPECT_EQ(log, "");
  EXPECT_EQ(frame->resizeView(&view, &zero), kResultFalse) << "the view's answer";
  EXPECT_EQ(log, "window(1x1);onSize(0x0);");

  // Registrations made through the frame land in this thread's run loop, tagged with it.
  std::string calls;
  Handler h("h", calls);
  auto* loop = static_cast<linux_ui::IRunLoop*>(frame);
  EXPECT_EQ(loop->registerTimer(&h, 1), kResultOk);
  // No turn of this loop is run in the test, so the handler is never called and descriptor 0 is
  // only a valid number.
  EXPECT_EQ(loop->registerEventHandler(&h, 0), kResultOk);
  Registered& mine = registered();
  ASSERT_EQ(mine.timers.size(), 1u);
  EXPECT_EQ(mine.timers[0].owner, static_cast<Owner>(frame));
  Handler kept("kept", calls);
  // Registered with a null owner, so the purge by frame must pass it over.
  mine.register_timer(&kept, 1, nullptr, Clock::now());
  mine.purge(frame);
  ASSERT_EQ(mine.timers.size(), 1u) << "only the frame's registrations go";
  EXPECT_EQ(mine.timers[0].handler, &kept);
  EXPECT_TRUE(mine.handlers.empty());
  // The thread's run loop outlives this test while `kept` is on its stack, so the entry has to go
  // before the test returns.
  mine.unregister_timer(&kept);
  EXPECT_EQ(frame->release(), 0u);
}

}  // namespace
}  // namespace tavrin::audio::plugins::vst3_runloop

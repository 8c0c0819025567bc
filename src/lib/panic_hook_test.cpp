/*
 * Checks that a panic passes through chained hooks newest first, carrying the reporting thread's
 * name, and that exception text is found for standard exceptions and other values. The hook is
 * process-wide, so the chain test puts the original back at its end.
 */
#include "lib/panic_hook.h"

#include "runtime/thread_name.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrin::lib {
namespace {

TEST(PanicHook, NamesTheReportingThreadAndChainsToTheHookItReplaced) {
  std::vector<std::string> seen;
  PanicHook original = set_panic_hook([&](const Panic& p) { seen.push_back("first " + p.thread + ": " + p.message); });
  ASSERT_TRUE(original);  // the standard-error default
  // Installing an empty hook hands back the first recorder, which the next hook then calls itself.
  PanicHook first = set_panic_hook({});
  set_panic_hook([&, next = first](const Panic& p) {
    seen.push_back("second " + p.message);
    next(p);
  });

  std::thread([] {
    runtime::set_current_thread_name("recorder:/tmp/a-long-path.wav");
    report_panic("boom");
  }).join();

  EXPECT_EQ(seen, (std::vector<std::string>{"second boom", "first recorder:/tmp/a-long-path.wav: boom"}));
  set_panic_hook(std::move(original));
}

TEST(PanicHook, ExceptionTextOfAnyThrownValue) {
  try {
    throw std::runtime_error("bad state");
  } catch (...) {
    EXPECT_EQ(current_exception_text(), "bad state");
  }
  try {
    throw 7;
  } catch (...) {
    EXPECT_EQ(current_exception_text(), "unknown exception");
  }
}

}  // namespace
}  // namespace tavrin::lib

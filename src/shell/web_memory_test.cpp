/*
 * Checks how the settings are merged with a caller's list, and that the caller's value survives
 * being replaced, using the real process environment.
 */
#include "shell/web_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavrin::shell {
namespace {

TEST(WebMemory, AddsTheSettingsTheCallerDidNotMake) {
  const std::string ours(WEB_PROCESS_TUNABLES);
  EXPECT_EQ(with_web_process_tunables(std::nullopt), ours);
  EXPECT_EQ(with_web_process_tunables(""), ours);
  EXPECT_EQ(with_web_process_tunables("glibc.pthread.rseq=0"), "glibc.pthread.rseq=0:" + ours);
  // The caller's own value of one of them wins; a name that only begins like one is another's.
  EXPECT_EQ(with_web_process_tunables("glibc.malloc.arena_max=8:glibc.malloc.mmap_threshold_x=1"),
            "glibc.malloc.arena_max=8:glibc.malloc.mmap_threshold_x=1:glibc.malloc.mmap_threshold=131072:"
            "glibc.malloc.trim_threshold=131072");
}

// The saved value is static and keeps the first one seen, so an earlier call of
// set_web_process_tunables() in the same process would break this test.
TEST(WebMemory, TheCallersValueComesBackForARestart) {
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=8", 1);
  set_web_process_tunables();
  // The second call shows that the merged list is not saved over the caller's value.
  set_web_process_tunables();
  EXPECT_EQ(std::string(std::getenv("GLIBC_TUNABLES")), with_web_process_tunables("glibc.malloc.arena_max=8"));
  restore_caller_tunables();
  EXPECT_EQ(std::string(std::getenv("GLIBC_TUNABLES")), "glibc.malloc.arena_max=8");
}

}  // namespace
}  // namespace tavrin::shell

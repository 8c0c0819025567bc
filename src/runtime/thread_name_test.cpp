/*
 * Checks the byte cut on ASCII and two-byte characters, then what a named thread reports through
 * pthreads and through current_thread_name().
 */
#include "runtime/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace tavrin::runtime {
namespace {

TEST(ThreadName, OsNameIsCutAt15BytesFullNameKept) {
  EXPECT_EQ(os_thread_name("speaker:abcdefghijkl"), "speaker:abcdefg");
  EXPECT_EQ(os_thread_name("audio"), "audio");
  // "ééééééééé" is 18 bytes; the cut must not split the eighth é.
  EXPECT_EQ(os_thread_name("ééééééééé"), "ééééééé");
  // A thread of its own takes the name, so the thread running the tests keeps its name.
  std::string os, full;
  std::thread([&] {
    set_current_thread_name("recorder:node-with-a-long-id");
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os = buf;
    full = current_thread_name();
  }).join();
  EXPECT_EQ(os, "recorder:node-w");
  EXPECT_EQ(full, "recorder:node-with-a-long-id");
}

}  // namespace
}  // namespace tavrin::runtime

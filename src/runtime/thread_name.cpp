/*
 * Cuts a thread's name to what the OS can store and hands that part to pthreads, while a
 * thread-local string keeps the uncut name for the getters to prefer.
 */
#include "runtime/thread_name.h"

#include <pthread.h>

namespace tavrin::runtime {

namespace {
thread_local std::string g_full_name;
}

std::string os_thread_name(std::string_view full_name) {
  // A name that fits gives n equal to its size, which stops the loop before it reads full_name[n].
  std::size_t n = std::min(full_name.size(), OS_THREAD_NAME_MAX);
  // Do not split a UTF-8 sequence: back up over continuation bytes.
  while (n > 0 && n < full_name.size() && (static_cast<unsigned char>(full_name[n]) & 0xC0) == 0x80) --n;
  return std::string(full_name.substr(0, n));
}

void set_current_thread_name(std::string_view full_name) {
  g_full_name = std::string(full_name);
  const std::string os = os_thread_name(full_name);
  pthread_setname_np(pthread_self(), os.c_str());
}

// The view points into this thread's own string, so the next set_current_thread_name() invalidates
// it.
std::string_view given_thread_name() noexcept { return g_full_name; }

std::string current_thread_name() {
  if (!g_full_name.empty()) return g_full_name;
  char buf[OS_THREAD_NAME_MAX + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace tavrin::runtime

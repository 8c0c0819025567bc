#pragma once

// For tests only. Replaces the allocation functions of a test binary, C++ and (outside the
// sanitizer builds, which own these symbols) C as well, so that a test can prove that a call
// allocates nothing, also inside the C libraries it uses; pthread mutex locks are counted too.
// Counting is per thread, inside a CountingScope. Include from exactly one source file per test
// binary, which must link ${CMAKE_DL_LIBS}.

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tavrin::testing {

namespace counting_detail {
inline thread_local bool active = false;
inline thread_local std::uint64_t allocations = 0;
inline thread_local std::uint64_t locks = 0;
inline void allocated() noexcept {
  if (active) ++allocations;
}
}  // namespace counting_detail

// Counts this thread's allocations and mutex locks while it lives.
class CountingScope {
 public:
  CountingScope() noexcept : allocs_(counting_detail::allocations), locks_(counting_detail::locks) {
    counting_detail::active = true;
  }
  ~CountingScope() { counting_detail::active = false; }
  CountingScope(const CountingScope&) = delete;
  CountingScope& operator=(const CountingScope&) = delete;

  std::uint64_t allocations() const noexcept { return counting_detail::allocations - allocs_; }
  std::uint64_t locks() const noexcept { return counting_detail::locks - locks_; }

 private:
  std::uint64_t allocs_;
  std::uint64_t locks_;
};

}  // namespace tavrin::testing

void* operator new(std::size_t n) {
  tavrin::testing::counting_detail::allocated();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  tavrin::testing::counting_detail::allocated();
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
void* operator new(std::size_t n, std::align_val_t align) {
  tavrin::testing::counting_detail::allocated();
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (n + a - 1) & ~(a - 1))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t align) { return ::operator new(n, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t);                // NOLINT
void* __libc_calloc(std::size_t, std::size_t);   // NOLINT
void* __libc_realloc(void*, std::size_t);        // NOLINT
void __libc_free(void*);                         // NOLINT
void* __libc_memalign(std::size_t, std::size_t);  // NOLINT

void* malloc(std::size_t n) {
  tavrin::testing::counting_detail::allocated();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  tavrin::testing::counting_detail::allocated();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  tavrin::testing::counting_detail::allocated();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* aligned_alloc(std::size_t align, std::size_t n) {
  tavrin::testing::counting_detail::allocated();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  tavrin::testing::counting_detail::allocated();
  *out = __libc_memalign(align, n);
  return *out == nullptr ? ENOMEM : 0;
}
}
#endif

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  static const auto real = reinterpret_cast<int (*)(pthread_mutex_t*)>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (tavrin::testing::counting_detail::active) ++tavrin::testing::counting_detail::locks;
  return real(m);
}

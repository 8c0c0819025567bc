#pragma once

// For tests only: proves that a real-time path allocates, frees and locks nothing. Replaces the
// test binary's allocation functions and pthread_mutex_lock/trylock, so include it from exactly
// one source file per test binary.
//
// Counted per thread, and only while the thread counts (inside a CountingScope, or after
// count_this_thread(true) for a thread the test does not run itself, such as a server's
// callback thread):
//   cpp_allocations  operator new, every form
//   c_allocations    malloc, calloc, realloc, aligned_alloc, posix_memalign
//   frees            operator delete and free, null pointers left out
//   locks            pthread_mutex_lock (std::mutex::lock among them): a wait
//   try_locks        pthread_mutex_trylock, which never waits
// Under AddressSanitizer and ThreadSanitizer, which own the C allocator, C calls are not counted;
// C++ allocations and frees and the locks still are.

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TAVRIN_COUNTING_SCOPE_COUNTS_C 1
#else
#define TAVRIN_COUNTING_SCOPE_COUNTS_C 0
#endif

namespace tavrin::testing {

struct AllocationCounts {
  std::uint64_t cpp_allocations = 0;
  std::uint64_t c_allocations = 0;
  std::uint64_t frees = 0;
  std::uint64_t locks = 0;
  std::uint64_t try_locks = 0;

  std::uint64_t allocations() const noexcept { return cpp_allocations + c_allocations; }
  friend AllocationCounts operator-(const AllocationCounts& a, const AllocationCounts& b) noexcept {
    return {a.cpp_allocations - b.cpp_allocations, a.c_allocations - b.c_allocations, a.frees - b.frees,
            a.locks - b.locks, a.try_locks - b.try_locks};
  }
};

namespace counting_detail {
inline thread_local bool on = false;
inline thread_local AllocationCounts counts;
}  // namespace counting_detail

// Switches counting on or off for the calling thread, for as long as the thread lives.
inline void count_this_thread(bool enabled) noexcept { counting_detail::on = enabled; }
// What the calling thread has done while counting, since it started.
inline AllocationCounts this_thread_counts() noexcept { return counting_detail::counts; }

// Counts what the calling thread does while the scope lives; nests.
class CountingScope {
 public:
  CountingScope() noexcept : was_(counting_detail::on), start_(counting_detail::counts) { counting_detail::on = true; }
  ~CountingScope() { counting_detail::on = was_; }
  CountingScope(const CountingScope&) = delete;
  CountingScope& operator=(const CountingScope&) = delete;

  AllocationCounts counts() const noexcept { return counting_detail::counts - start_; }
  std::uint64_t allocations() const noexcept { return counts().allocations(); }
  std::uint64_t frees() const noexcept { return counts().frees; }
  std::uint64_t locks() const noexcept { return counts().locks; }
  std::uint64_t try_locks() const noexcept { return counts().try_locks; }

 private:
  bool was_;
  AllocationCounts start_;
};

}  // namespace tavrin::testing

#if TAVRIN_COUNTING_SCOPE_COUNTS_C
extern "C" {
void* __libc_malloc(std::size_t);                 // NOLINT
void* __libc_calloc(std::size_t, std::size_t);    // NOLINT
void* __libc_realloc(void*, std::size_t);         // NOLINT
void __libc_free(void*);                          // NOLINT
void* __libc_memalign(std::size_t, std::size_t);  // NOLINT
}
#endif

namespace tavrin::testing::counting_detail {

// Below the counted C functions, so that one operator new counts once.
inline void* raw_allocate(std::size_t n, std::size_t align) noexcept {
#if TAVRIN_COUNTING_SCOPE_COUNTS_C
  return align > alignof(std::max_align_t) ? __libc_memalign(align, n) : __libc_malloc(n);
#else
  return align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                           : std::malloc(n);
#endif
}

inline void* cpp_allocate(std::size_t n, std::size_t align) {
  if (on) ++counts.cpp_allocations;
  if (void* p = raw_allocate(n == 0 ? 1 : n, align)) return p;
  throw std::bad_alloc();
}

inline void cpp_release(void* p) noexcept {
  if (p == nullptr) return;
  if (on) ++counts.frees;
#if TAVRIN_COUNTING_SCOPE_COUNTS_C
  __libc_free(p);
#else
  std::free(p);
#endif
}

inline void c_allocated() noexcept {
  if (on) ++counts.c_allocations;
}

}  // namespace tavrin::testing::counting_detail

void* operator new(std::size_t n) { return tavrin::testing::counting_detail::cpp_allocate(n, 0); }
void* operator new[](std::size_t n) { return tavrin::testing::counting_detail::cpp_allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return tavrin::testing::counting_detail::cpp_allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return tavrin::testing::counting_detail::cpp_allocate(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return tavrin::testing::counting_detail::cpp_allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
void operator delete(void* p) noexcept { tavrin::testing::counting_detail::cpp_release(p); }
void operator delete[](void* p) noexcept { tavrin::testing::counting_detail::cpp_release(p); }
void operator delete(void* p, std::size_t) noexcept { tavrin::testing::counting_detail::cpp_release(p); }
void operator delete[](void* p, std::size_t) noexcept { tavrin::testing::counting_detail::cpp_release(p); }
void operator delete(void* p, std::align_val_t) noexcept { tavrin::testing::counting_detail::cpp_release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { tavrin::testing::counting_detail::cpp_release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  tavrin::testing::counting_detail::cpp_release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  tavrin::testing::counting_detail::cpp_release(p);
}

#if TAVRIN_COUNTING_SCOPE_COUNTS_C
extern "C" {
void* malloc(std::size_t n) {
  tavrin::testing::counting_detail::c_allocated();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  tavrin::testing::counting_detail::c_allocated();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  tavrin::testing::counting_detail::c_allocated();
  return __libc_realloc(p, n);
}
void free(void* p) {
  if (p != nullptr && tavrin::testing::counting_detail::on) ++tavrin::testing::counting_detail::counts.frees;
  __libc_free(p);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  tavrin::testing::counting_detail::c_allocated();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  tavrin::testing::counting_detail::c_allocated();
  *out = __libc_memalign(align, n);
  return *out == nullptr ? ENOMEM : 0;
}
}
#endif

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m) {
  static const auto real = reinterpret_cast<int (*)(pthread_mutex_t*)>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (tavrin::testing::counting_detail::on) ++tavrin::testing::counting_detail::counts.locks;
  return real(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
  static const auto real = reinterpret_cast<int (*)(pthread_mutex_t*)>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
  if (tavrin::testing::counting_detail::on) ++tavrin::testing::counting_detail::counts.try_locks;
  return real(m);
}
}

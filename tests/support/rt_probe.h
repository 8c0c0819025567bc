/*
 * Interposes operator new and delete, the C allocation functions and two pthread mutex calls, and
 * adds to per-thread counters when the calling thread has counting on. The C++ operators go
 * through cpp_allocate and cpp_release, which end in malloc, aligned_alloc or free; where those
 * are replaced as well, the two layers are balanced so that one request is counted once. A test
 * usually wraps the code in count(), which returns the difference between two snapshots.
 */
#pragma once

// For tests only: counts, per thread, calls into the allocator (C++ and C) and pthread mutex
// locks while the thread has counting switched on, so that a test can prove a real-time path
// does none. Replaces the process's allocation functions: include from exactly one source file
// of a test binary. Under the sanitizers, which own malloc, only C++ allocations are counted.

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TAVRIN_RT_PROBE_COUNTS_C 1
#else
#define TAVRIN_RT_PROBE_COUNTS_C 0
#endif

namespace tavrin::testing::rt_probe {

struct Counts {
  std::uint64_t cpp_allocations = 0;  // operator new
  std::uint64_t c_allocations = 0;    // malloc and friends
  std::uint64_t frees = 0;
  std::uint64_t locks = 0;

  std::uint64_t total() const noexcept { return cpp_allocations + c_allocations + frees + locks; }
};

namespace detail {
// Thread-local, so the hooks need no lock or atomic of their own, and work on other threads does
// not show in a test's figures.
inline thread_local bool on = false;
inline thread_local Counts counts;
}  // namespace detail

// Switches counting on or off for the calling thread.
inline void count_this_thread(bool enabled) noexcept { detail::on = enabled; }
// The calling thread's counts so far.
inline Counts this_thread_counts() noexcept { return detail::counts; }

// The fields are unsigned, so `a` must be the later snapshot of the same thread; the other way
// round the differences wrap.
inline Counts operator-(const Counts& a, const Counts& b) noexcept {
  return {a.cpp_allocations - b.cpp_allocations, a.c_allocations - b.c_allocations, a.frees - b.frees,
          a.locks - b.locks};
}

// Counts what `body` does on the calling thread.
template <typename F>
Counts count(F&& body) {
  // The earlier state is put back rather than switched off, so calls may nest: if an inner body
  // allocates twice and the outer one once more, the inner result is 2 and the outer 3.
  const bool was = detail::on;
  const Counts before = detail::counts;
  detail::on = true;
  body();
  detail::on = was;
  return detail::counts - before;
}

}  // namespace tavrin::testing::rt_probe

namespace tavrin::testing::rt_probe::detail {
inline void* cpp_allocate(std::size_t n, std::size_t align) {
  if (on) ++counts.cpp_allocations;
  // malloc(0) may return null, which would be taken for exhausted memory below; operator new must
  // return a real pointer for size 0.
  if (n == 0) n = 1;
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100 bytes
  // at alignment 64 become (100 + 63) / 64 * 64 = 128. Alignments malloc already meets, and the 0
  // passed by the plain operators, take the malloc branch.
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                               : std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
#if TAVRIN_RT_PROBE_COUNTS_C
  // malloc counted the same call again.
  if (on) --counts.c_allocations;
#endif
  return p;
}
// Counts here only when free is not replaced; otherwise the free below does it, and counting in
// both places would report each delete twice.
inline void cpp_release(void* p) noexcept {
  if (p == nullptr) return;
#if !TAVRIN_RT_PROBE_COUNTS_C
  if (on) ++counts.frees;
#endif
  std::free(p);
}
}  // namespace tavrin::testing::rt_probe::detail

void* operator new(std::size_t n) { return tavrin::testing::rt_probe::detail::cpp_allocate(n, 0); }
void* operator new[](std::size_t n) { return tavrin::testing::rt_probe::detail::cpp_allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return tavrin::testing::rt_probe::detail::cpp_allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return tavrin::testing::rt_probe::detail::cpp_allocate(n, static_cast<std::size_t>(a));
}
// Turns the bad_alloc of cpp_allocate into the null pointer that nothrow callers expect.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return tavrin::testing::rt_probe::detail::cpp_allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
// The size and alignment passed to the other overloads are not needed: free takes memory from
// malloc and from aligned_alloc alike.
void operator delete(void* p) noexcept { tavrin::testing::rt_probe::detail::cpp_release(p); }
void operator delete[](void* p) noexcept { tavrin::testing::rt_probe::detail::cpp_release(p); }
void operator delete(void* p, std::size_t) noexcept { tavrin::testing::rt_probe::detail::cpp_release(p); }
void operator delete[](void* p, std::size_t) noexcept { tavrin::testing::rt_probe::detail::cpp_release(p); }
void operator delete(void* p, std::align_val_t) noexcept { tavrin::testing::rt_probe::detail::cpp_release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { tavrin::testing::rt_probe::detail::cpp_release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  tavrin::testing::rt_probe::detail::cpp_release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  tavrin::testing::rt_probe::detail::cpp_release(p);
}

#if TAVRIN_RT_PROBE_COUNTS_C
extern "C" {
// glibc's own entry points. The replacements below call these because calling malloc or free by
// name would lead back into themselves.
void* __libc_malloc(std::size_t);                  // NOLINT
void* __libc_calloc(std::size_t, std::size_t);     // NOLINT
void* __libc_realloc(void*, std::size_t);          // NOLINT
void __libc_free(void*);                           // NOLINT
void* __libc_memalign(std::size_t, std::size_t);   // NOLINT

void* malloc(std::size_t n) {
  if (tavrin::testing::rt_probe::detail::on) ++tavrin::testing::rt_probe::detail::counts.c_allocations;
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  if (tavrin::testing::rt_probe::detail::on) ++tavrin::testing::rt_probe::detail::counts.c_allocations;
  return __libc_calloc(n, size);
}
// Counts as one allocation whatever the arguments, even when the block stays in place; the release
// of an old block is not added to frees.
void* realloc(void* p, std::size_t n) {
  if (tavrin::testing::rt_probe::detail::on) ++tavrin::testing::rt_probe::detail::counts.c_allocations;
  return __libc_realloc(p, n);
}
// Freeing null does no work and is not counted, in line with cpp_release.
void free(void* p) {
  if (p != nullptr && tavrin::testing::rt_probe::detail::on) ++tavrin::testing::rt_probe::detail::counts.frees;
  __libc_free(p);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  if (tavrin::testing::rt_probe::detail::on) ++tavrin::testing::rt_probe::detail::counts.c_allocations;
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  if (tavrin::testing::rt_probe::detail::on) ++tavrin::testing::rt_probe::detail::counts.c_allocations;
  *out = __libc_memalign(align, n);
  return *out == nullptr ? ENOMEM : 0;
}
}
#endif

extern "C" {
// RTLD_NEXT finds the definition that follows this one in the lookup order, the real one; the
// static keeps it after the first call. The count goes up before the call, so an uncontended lock
// counts as much as one that blocks.
int pthread_mutex_lock(pthread_mutex_t* m) {
  static const auto real = reinterpret_cast<int (*)(pthread_mutex_t*)>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (tavrin::testing::rt_probe::detail::on) ++tavrin::testing::rt_probe::detail::counts.locks;
  return real(m);
}
// Attempts are counted, including those that return EBUSY.
int pthread_mutex_trylock(pthread_mutex_t* m) {
  static const auto real = reinterpret_cast<int (*)(pthread_mutex_t*)>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
  if (tavrin::testing::rt_probe::detail::on) ++tavrin::testing::rt_probe::detail::counts.locks;
  return real(m);
}
}

#pragma once

// For tests only. Replaces the global allocation functions of a test binary so that a test can
// prove that real-time code allocates and frees nothing: allocations and frees are counted on
// threads inside an AllocationScope. Include from exactly one source file per test binary.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tavrin::testing {

namespace detail {
inline thread_local bool counting = false;
inline thread_local std::uint64_t allocations = 0;
inline thread_local std::uint64_t frees = 0;

inline void* allocate(std::size_t n, std::size_t align) {
  if (counting) ++allocations;
  if (n == 0) n = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}
inline void release(void* p) noexcept {
  if (!p) return;
  if (counting) ++frees;
  std::free(p);
}
}  // namespace detail

// Counts this thread's allocations and frees while it lives.
class AllocationScope {
 public:
  AllocationScope() noexcept
      : was_(detail::counting), allocs_(detail::allocations), frees_(detail::frees) {
    detail::counting = true;
  }
  ~AllocationScope() { detail::counting = was_; }
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;

  std::uint64_t allocations() const noexcept { return detail::allocations - allocs_; }
  std::uint64_t frees() const noexcept { return detail::frees - frees_; }

 private:
  bool was_;
  std::uint64_t allocs_;
  std::uint64_t frees_;
};

}  // namespace tavrin::testing

void* operator new(std::size_t n) { return tavrin::testing::detail::allocate(n, 0); }
void* operator new[](std::size_t n) { return tavrin::testing::detail::allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return tavrin::testing::detail::allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return tavrin::testing::detail::allocate(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return tavrin::testing::detail::allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return tavrin::testing::detail::allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { tavrin::testing::detail::release(p); }
void operator delete[](void* p) noexcept { tavrin::testing::detail::release(p); }
void operator delete(void* p, std::size_t) noexcept { tavrin::testing::detail::release(p); }
void operator delete[](void* p, std::size_t) noexcept { tavrin::testing::detail::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { tavrin::testing::detail::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { tavrin::testing::detail::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { tavrin::testing::detail::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { tavrin::testing::detail::release(p); }

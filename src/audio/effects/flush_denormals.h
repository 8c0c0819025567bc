#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

namespace tavrin::audio::effects {

// Subnormal numbers take a microcoded slow path, some hundred times slower per operation: a
// filter or reverb tail decaying through silence would overrun the block (the equaliser took
// 17 ms a block, the reverb 1.8 ms). While one lives, results and inputs below the smallest
// normal number count as zero on this thread; the previous mode comes back when it ends.
class FlushDenormals {
 public:
#if defined(__x86_64__) || defined(__i386__)
  FlushDenormals() noexcept : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | _MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON); }
  ~FlushDenormals() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
#else
  FlushDenormals() noexcept = default;
#endif

 public:
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;
};

}  // namespace tavrin::audio::effects

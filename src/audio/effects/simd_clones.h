#pragma once

// Block loops built for the x86-64 baseline and for x86-64-v3 (AVX2, FMA); the loader picks one
// at start-up. Not under ThreadSanitizer: the loader runs the selector before the sanitizer's
// runtime is up.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define TAVRIN_SIMD_CLONES [[gnu::target_clones("arch=x86-64-v3", "default")]]
#else
#define TAVRIN_SIMD_CLONES
#endif

namespace tavrin::audio::effects::simd {

// Four doubles and four floats in one register each (AVX2); the baseline build splits them in
// two SSE halves. Aligned only as their elements: effects holding them live wherever their
// owner puts them (not every allocation honours 32-byte alignment), and unaligned vector loads
// cost the same as aligned ones.
typedef double F64x4 __attribute__((vector_size(4 * sizeof(double)), aligned(alignof(double))));
typedef float F32x4 __attribute__((vector_size(4 * sizeof(float)), aligned(alignof(float))));

}  // namespace tavrin::audio::effects::simd

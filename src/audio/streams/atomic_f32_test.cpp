/*
 * Stores floats in a cell and reads them back.
 */
#include "audio/streams/atomic_f32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin::audio::streams {
namespace {

TEST(AtomicF32, HoldsExactBits) {
  AtomicF32 cell(1.0f);
  EXPECT_EQ(cell.load(), 1.0f);
  cell.store(-0.0f);
  // -0.0f compares equal to 0.0f, so only the sign bit shows a lost sign.
  EXPECT_TRUE(std::signbit(cell.load()));
  cell.store(std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isinf(cell.load()));
}

}  // namespace
}  // namespace tavrin::audio::streams

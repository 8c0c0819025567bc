/*
 * Exercises capture without a running PipeWire server. The first half builds fake buffers and
 * passes them straight to deliver on the test's own thread, checking which samples reach the
 * callback and that the path neither allocates nor locks. The second half points the process at an
 * empty runtime directory and checks how a failed connection surfaces: as an error from the
 * application lookup, but as a valid, silent handle from spawn.
 */
#include "audio/capture/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tests/support/counting_scope.h"
#include "tests/support/fake_buffer.h"
#include "tests/support/pipewire_session.h"

namespace tavrin::audio::capture::linux_os {
namespace {

using testing::FakeBuffer;

struct DeliverCase {
  const char* name;
  std::uint32_t maxsize, offset, size;
  bool strip_memory = false;
  bool strip_planes = false;
  std::vector<float> expected;  // empty: the callback is not called
};

// Sizes and offsets are in bytes, samples are four-byte floats: offset 8 skips two samples, and a
// size of 10 yields two, dropping the last two bytes. Offset 4294967292 plus 8 wraps to 4 in 32
// bits, which would pass a naive check against 16.
TEST(Deliver, HandsTheChunkOfTheFirstPlaneOrNothing) {
  const std::vector<DeliverCase> cases = {
      {"whole buffer", 16, 0, 16, false, false, {0.5F, 1.5F, 2.5F, 3.5F}},
      {"chunk inside the buffer", 32, 8, 12, false, false, {2.5F, 3.5F, 4.5F}},
      {"trailing bytes ignored", 32, 0, 10, false, false, {0.5F, 1.5F}},
      {"chunk ends at the mapped size", 16, 12, 4, false, false, {3.5F}},
      {"empty chunk", 16, 0, 0, false, false, {}},
      {"chunk beyond the mapped memory", 16, 8, 12, false, false, {}},
      {"offset beyond the mapped memory", 16, 4294967292U, 8, false, false, {}},
      {"no mapped memory", 16, 0, 16, true, false, {}},
      {"no data plane", 16, 0, 16, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBuffer fake(c.maxsize, c.offset, c.size);
    if (c.strip_memory) fake.plane.data = nullptr;
    if (c.strip_planes) fake.buffer.n_datas = 0;
    std::vector<std::vector<float>> calls;
    SampleCallback callback = [&calls](std::span<const float> s) { calls.emplace_back(s.begin(), s.end()); };
    deliver(fake.buffer, callback);
    if (c.expected.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1U);
      EXPECT_EQ(calls[0], c.expected);
    }
  }
}

TEST(Deliver, AllocatesNothingAndTakesNoLock) {
  FakeBuffer fake(8192, 0, 8192);
  float sum = 0;
  SampleCallback callback = [&sum](std::span<const float> s) {
    for (const float v : s) sum += v;
  };
  // Opened after the buffer and callback exist, so their own set-up is not counted.
  testing::CountingScope scope;
  for (int i = 0; i < 100; ++i) deliver(fake.buffer, callback);
  const auto counts = scope.counts();
  EXPECT_EQ(counts.cpp_allocations, 0U);
  EXPECT_EQ(counts.c_allocations, 0U);
  EXPECT_EQ(counts.frees, 0U);
  EXPECT_EQ(counts.locks, 0U);
  EXPECT_EQ(counts.try_locks, 0U);
  // Shows the callback really ran; otherwise the zero counts would prove nothing.
  EXPECT_GT(sum, 0.0F);
}

class NoServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(testing::use_empty_runtime_dir().empty()); }
};

TEST_F(NoServer, AppCaptureFailsWithThePipewireText) {
  auto capture = Capture::start_app("pw-play", [](std::span<const float>) {});
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().kind(), error::AppError::Kind::Host);
  EXPECT_TRUE(capture.error().text().starts_with("pipewire: ")) << capture.error().text();
}

TEST_F(NoServer, CaptureHandleStaysValidAndDropReturns) {
  std::atomic<int> calls{0};
  for (bool monitor : {false, true}) {
    auto capture = spawn(monitor ? std::nullopt : std::optional<std::string>("nosuch"), monitor,
                         [&calls](std::span<const float>) { ++calls; });
    ASSERT_TRUE(capture);
  }
  // Each handle was dropped at the end of its loop turn, so this also covers callbacks during
  // teardown.
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace tavrin::audio::capture::linux_os

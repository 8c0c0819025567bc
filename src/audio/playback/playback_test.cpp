/*
 * Exercises fill_buffer on a fake SPA buffer with no server involved, then starts a real Playback
 * in an empty runtime directory. The table-driven tests hand a recording fill to UserData, run one
 * buffer through fill_buffer and read the result back from the fake chunk and memory. What the
 * fill saw comes out through pointers to locals of the test, since the fill itself is moved away.
 * A separate test repeats the call under a counting scope to hold the real-time rules.
 */
#include "audio/playback/playback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "tests/support/counting_scope.h"
#include "tests/support/fake_buffer.h"
#include "tests/support/pipewire_session.h"

namespace tavrin::audio::playback {
namespace {

using testing::FakeBuffer;

// A fill that checks the slice it gets is zeroed, then writes 1, 2, 3 ... into the first
// `writes` samples and answers `answer`.
struct RecordingFill {
  std::size_t writes;
  std::size_t answer;
  // One entry per call, so an empty vector also proves that the fill never ran.
  std::vector<std::size_t>* lengths;
  bool* saw_dirty_slice;
  std::size_t operator()(std::span<float> slice) const {
    lengths->push_back(slice.size());
    if (std::any_of(slice.begin(), slice.end(), [](float v) { return v != 0.0F; })) *saw_dirty_slice = true;
    for (std::size_t i = 0; i < std::min(writes, slice.size()); ++i) slice[i] = static_cast<float>(i + 1);
    return answer;
  }
};

struct FillCase {
  const char* name;
  std::uint32_t maxsize;
  std::size_t scratch;
  std::size_t writes, answer;
  std::size_t slice;        // the length the fill is given
  std::uint32_t published;  // chunk size in bytes
};

TEST(FillBuffer, PublishesWhatTheFillWrote) {
  // Sizes are in bytes and slices in samples of 4 bytes: 64 gives 16, and 66 also gives 16 with 2
  // bytes left over. 4096 would give 1024, but the scratch of 256 caps it, so 1024 bytes are
  // published. An answer of 1000 is cut to the slice of 16.
  const std::vector<FillCase> cases = {
      {"full write", 64, 1024, 16, 16, 16, 64},
      {"short write", 64, 1024, 3, 3, 16, 12},
      {"answer beyond the slice", 64, 1024, 16, 1000, 16, 64},
      {"nothing written", 64, 1024, 0, 0, 16, 0},
      {"mapped size not a whole sample", 66, 1024, 16, 16, 16, 64},
      {"buffer larger than the scratch", 4096, 256, 256, 256, 256, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBuffer fake(c.maxsize, 12, 4);
    // Starts at a wrong stride, as the offset starts at 12, so the checks below pass only if
    // fill_buffer writes both.
    fake.chunk.stride = 0;
    std::vector<float> scratch(c.scratch, 9.0F);  // dirty, as a previous call may leave it
    std::vector<std::size_t> lengths;
    bool dirty = false;
    UserData data{RecordingFill{c.writes, c.answer, &lengths, &dirty}, scratch};
    fill_buffer(fake.buffer, data);
    ASSERT_EQ(lengths, std::vector<std::size_t>{c.slice});
    EXPECT_FALSE(dirty);
    EXPECT_EQ(fake.chunk.offset, 0U);
    EXPECT_EQ(fake.chunk.stride, 8);
    EXPECT_EQ(fake.chunk.size, c.published);
    for (std::size_t i = 0; i < c.published / 4; ++i) ASSERT_EQ(fake.memory[i], static_cast<float>(i + 1)) << i;
  }
}

TEST(FillBuffer, LeavesBuffersWithoutUsableMemoryUntouched) {
  struct Case {
    const char* name;
    std::uint32_t maxsize;
    bool strip_memory, strip_planes;
  };
  // 3 bytes hold no whole sample, so that case must end like size 0.
  for (const Case& c : {Case{"no mapped memory", 64, true, false}, Case{"no data plane", 64, false, true},
                        Case{"size 0", 0, false, false}, Case{"smaller than a sample", 3, false, false}}) {
    SCOPED_TRACE(c.name);
    FakeBuffer fake(c.maxsize, 12, 4);
    if (c.strip_memory) fake.plane.data = nullptr;
    if (c.strip_planes) fake.buffer.n_datas = 0;
    std::vector<float> scratch(64);
    std::vector<std::size_t> lengths;
    bool dirty = false;
    UserData data{RecordingFill{1, 1, &lengths, &dirty}, scratch};
    fill_buffer(fake.buffer, data);
    EXPECT_TRUE(lengths.empty());
    // The values the fake chunk was built with, so nothing was published.
    EXPECT_EQ(fake.chunk.offset, 12U);
    EXPECT_EQ(fake.chunk.size, 4U);
  }
}

TEST(FillBuffer, AllocatesNothingAndTakesNoLock) {
  FakeBuffer fake(8192, 0, 0);
  std::vector<float> scratch(MAX_BUFFER_SAMPLES);
  UserData data{[](std::span<float> s) {
                  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.25F;
                  return s.size();
                },
                scratch};
  // Opened after the vector and the fill are set up, so that only the calls to fill_buffer are
  // counted.
  testing::CountingScope scope;
  for (int i = 0; i < 100; ++i) fill_buffer(fake.buffer, data);
  const auto counts = scope.counts();
  EXPECT_EQ(counts.cpp_allocations, 0U);
  EXPECT_EQ(counts.c_allocations, 0U);
  EXPECT_EQ(counts.frees, 0U);
  EXPECT_EQ(counts.locks, 0U);
  EXPECT_EQ(counts.try_locks, 0U);
  EXPECT_EQ(fake.chunk.size, 8192U);
}

TEST(Playback, WithoutServerTheHandleStaysValidAndDropReturns) {
  ASSERT_FALSE(testing::use_empty_runtime_dir().empty());
  // Outlives the inner block, whose end drops the handle before the count is read.
  std::atomic<int> calls{0};
  {
    auto playback = Playback::start("", [&calls](std::span<float>) -> std::size_t {
      ++calls;
      return 0;
    });
    ASSERT_TRUE(playback);
  }
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace tavrin::audio::playback

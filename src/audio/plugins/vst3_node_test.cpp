// The VST3 audio node over TestFx processors: block fitting, bus mapping, parameter queues from
// the ring, failing processors, the parameter-change objects, and no allocation while processing.

#include "audio/plugins/vst3_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "audio/plugins/vst3_host.h"
#include "tests/support/counting_scope.h"
#include "tests/support/test_fx.h"

namespace tavrin::audio::plugins::vst3_node {
namespace {

namespace fx = testing::test_fx;
using vst3_host::Vst3Instance;

// An activated TestFx class with its node; the node goes first, as in the host.
struct Running {
  // The test keeps its own share of the ring and the flag, to push changes and to watch the flag
  // after the node is gone.
  std::shared_ptr<param_ring::ParamRing> ring = param_ring::ParamRing::create();
  host_api::AliveFlag alive = host_api::make_alive_flag();
  std::optional<Vst3Instance> instance;
  std::optional<Vst3Node> node;

  Running(const std::string& cid, std::size_t width) {
    auto made = Vst3Instance::create(fx::bundle(), cid);
    // Throws because the fatal gtest assertions cannot be used in a constructor.
    if (!made) throw std::runtime_error(made.error());
    instance.emplace(std::move(*made));
    // Sets the limit of 1024 frames per block that the cases below are built around.
    auto n = instance->activate(48000, 1024, width, ring, alive);
    if (!n) throw std::runtime_error(n.error());
    node.emplace(std::move(*n));
  }
  ~Running() { node.reset(); }
};

// Interleaved frames where channel c of frame i holds (c + 1) × 0.001 × (i + 1).
std::vector<float> ramp(std::size_t channels, std::size_t frames) {
  std::vector<float> block(channels * frames);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels; ++c)
      block[i * channels + c] = static_cast<float>(static_cast<double>(c + 1) * 0.001 * static_cast<double>(i + 1));
  return block;
}

TEST(Vst3Node, BlocksThatDoNotFitAreLeftAsTheyAre) {
  Running r(fx::SEPARATE, 2);
  r.ring->push(fx::GAIN_PARAM, 0.25);  // gain 0.5 from the next processed block on
  struct Case {
    std::size_t samples;
    std::uint32_t frames;
    bool processed;
  };
  // The second case is one frame over the limit of 1024; the third is one sample short of 1024 × 2
  // = 2048.
  const Case cases[] = {{2048, 0, false}, {2050, 1025, false}, {2047, 1024, false}, {2048, 1024, true}, {64, 32, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    auto block = ramp(2, c.samples / 2);
    // Pads the odd case: 2047 / 2 gives 1023 frames, or 2046 samples, and one more is added.
    block.resize(c.samples, 0.125f);
    const auto before = block;
    r.node->process(block, c.frames);
    if (!c.processed) {
      EXPECT_EQ(block, before);
      continue;
    }
    // The gain pushed before the loop survives three rejected blocks, since those return before
    // draining the ring. The fifth block gets no new change and still comes out halved, because
    // the plugin keeps its gain.
    for (std::size_t i = 0; i < std::size_t{c.frames} * 2; ++i) ASSERT_FLOAT_EQ(block[i], before[i] * 0.5f) << i;
  }
}

TEST(Vst3Node, OutputBusesMapOntoTheBlock) {
  const auto in = ramp(2, 1024);
  {
    // A one-channel output bus repeats into both block channels; the latency is read once.
    Running r(fx::MONO_OUT, 2);
    EXPECT_EQ(r.node->latency(), 64u);
    auto block = in;
    r.node->process(block, 1024);
    for (std::size_t i = 0; i < 1024; ++i) {
      // Both outputs are compared with the left input, since the single plugin channel fills the
      // whole frame.
      ASSERT_FLOAT_EQ(block[2 * i], in[2 * i]);
      ASSERT_FLOAT_EQ(block[2 * i + 1], in[2 * i]);
    }
  }
  {
    Running r(fx::NO_INPUT, 2);
    auto block = in;
    r.node->process(block, 1024);
    // With no input bus nothing of the block reaches the plugin, and its constant output of 0.25
    // replaces the ramp entirely.
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return v == 0.25f; }));
  }
  {
    Running r(fx::NO_OUTPUT, 2);
    auto block = in;
    r.node->process(block, 1024);
    // The processor runs, but with no output bus there is nothing to write back.
    EXPECT_EQ(block, in);
  }
  {
    // Six block channels, two plugin channels: the plugin's last channel fills the rest.
    Running r(fx::SEPARATE, 6);
    EXPECT_EQ(r.node->channels(), 6u);
    const auto wide = ramp(6, 16);
    auto block = wide;
    r.node->process(block, 16);
    // Channel 0 maps to itself and channels 1 to 5 all carry channel 1. Frame 0 goes in as 0.001
    // to 0.006 and comes out as 0.001 followed by five times 0.002.
    for (std::size_t i = 0; i < 16; ++i)
      for (std::size_t c = 0; c < 6; ++c) ASSERT_FLOAT_EQ(block[i * 6 + c], wide[i * 6 + std::min<std::size_t>(c, 1)]);
  }
}

TEST(Vst3Node, AFailingProcessCallLeavesTheBlockDry) {
  Running r(fx::SEPARATE, 2);
  // A gain of zero would silence the block if the output were copied back, so an unchanged block
  // shows that it was not.
  r.ring->push(fx::GAIN_PARAM, 0.0);
  auto block = ramp(2, 1024);
  const auto before = block;
  fx::fail_process(true);
  r.node->process(block, 1024);
  // Switched off again at once, because the switch lies outside this node and would affect later
  // process calls.
  fx::fail_process(false);
  EXPECT_EQ(block, before);
}

// Copies what TestFx recorded about the parameter queues of its latest process call, so the result
// outlives the next one.
std::vector<fx::Queue> queues() {
  std::vector<fx::Queue> seen;
  for (int i = 0; i < fx::queue_count(); ++i) seen.push_back(*fx::queue(i));
  return seen;
}

TEST(Vst3Node, RingChangesBecomeOneQueueEachWithAPointAtOffsetZero) {
  Running r(fx::SEPARATE, 2);
  auto block = ramp(2, 1024);
  // 70 changes are more than the 64 queues of one block: the first call takes values 0 to 63 and
  // leaves 64 to 69 in the ring.
  for (int i = 0; i < 70; ++i) r.ring->push(7, i);
  r.node->process(block, 1024);
  auto first = queues();
  ASSERT_EQ(first.size(), 64u);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(first[static_cast<std::size_t>(i)].id, 7u);
    EXPECT_EQ(first[static_cast<std::size_t>(i)].points, 1);
    EXPECT_EQ(first[static_cast<std::size_t>(i)].offset, 0);
    EXPECT_EQ(first[static_cast<std::size_t>(i)].value, i);
  }
  r.node->process(block, 1024);
  auto second = queues();
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second.front().value, 64);
  EXPECT_EQ(second.back().value, 69);

  // Changes of one parameter are not merged.
  for (double v : {0.1, 0.2, 0.3}) r.ring->push(fx::GAIN_PARAM, v);
  r.node->process(block, 1024);
  auto three = queues();
  ASSERT_EQ(three.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(three[i].id, fx::GAIN_PARAM);
    EXPECT_DOUBLE_EQ(three[i].value, 0.1 * static_cast<double>(i + 1));
  }
  r.node->process(block, 1024);
  // The pool is cleared for every processed block, so the three earlier changes are not delivered
  // twice.
  EXPECT_EQ(fx::queue_count(), 0);
}

TEST(Vst3Node, ANodeStartsAtTheRingsHeadAndSkipsWhatWasOverwritten) {
  auto ring = param_ring::ParamRing::create();
  ring->push(9, 1.0);  // before the node existed: never delivered
  Running r(fx::SEPARATE, 2);
  // Drops the node made on the fixture's own ring, to activate again on a ring that already has a
  // change in it.
  r.node.reset();
  auto made = r.instance->activate(48000, 1024, 2, ring, r.alive);
  ASSERT_TRUE(made);
  r.node.emplace(std::move(*made));
  auto block = ramp(2, 1024);
  r.node->process(block, 1024);
  EXPECT_EQ(fx::queue_count(), 0);

  // With the earlier push the write position is 601. The ring keeps 512 changes, so reading
  // resumes at position 89, which holds value 88 because position 0 held the early push.
  for (int i = 0; i < 600; ++i) ring->push(9, i);
  r.node->process(block, 1024);
  auto seen = queues();
  ASSERT_EQ(seen.size(), 64u);
  EXPECT_EQ(seen.front().value, 600 - 512) << "resumes at the write position less the ring's capacity";
  // 89 plus the 64 changes taken by this block is 153.
  EXPECT_EQ(r.node->ring_position(), 1u + 600 - 512 + 64);
}

TEST(Vst3Node, DroppingTheNodeReleasesTheProcessorBeforeClearingTheFlag) {
  auto module = vst3_backend::Vst3Module::open(fx::bundle());  // keeps the probes reachable
  ASSERT_TRUE(module);
  Running r(fx::SEPARATE, 2);
  ASSERT_TRUE(r.alive->load());
  r.node.reset();
  EXPECT_FALSE(r.alive->load());
  // Only the instance's own references are left: tearing it down frees both halves.
  fx::clear_calls();
  r.instance.reset();
  // If the node had kept its processor reference, resetting the instance could not have brought
  // the count to zero and the freed entries would be missing.
  EXPECT_TRUE(fx::calls().ends_with("c.terminate;c.freed;e.freed;")) << fx::calls();
}

TEST(Vst3Node, ParameterChangeObjects) {
  auto* changes = ParamChanges::create();
  vst3::ParamID id = 5;
  std::int32_t index = -1;
  // Changes made with create() are input only and give the plugin no queue to write to.
  EXPECT_EQ(changes->addParameterData(id, index), nullptr);
  ASSERT_TRUE(changes->add_change(5, 0.5));
  EXPECT_EQ(changes->getParameterCount(), 1);
  // Index 1 lies within the pool but is not in use, so it is refused like a negative one.
  EXPECT_EQ(changes->getParameterData(1), nullptr);
  EXPECT_EQ(changes->getParameterData(-1), nullptr);
  vst3::IParamValueQueue* q = changes->getParameterData(0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->getParameterId(), 5u);
  EXPECT_EQ(q->getPointCount(), 1);
  std::int32_t offset = -1;
  double value = 0;
  EXPECT_EQ(q->getPoint(1, offset, value), vst3::kInvalidArgument);
  EXPECT_EQ(q->getPoint(0, offset, value), vst3::kResultOk);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(value, 0.5);
  EXPECT_EQ(q->addPoint(0, 0.1, index), vst3::kNotImplemented);

  void* as = nullptr;
  EXPECT_EQ(q->queryInterface(vst3::IParamValueQueue::iid.bytes, &as), vst3::kResultOk);
  EXPECT_EQ(as, q);
  // The successful query added a reference; giving it back leaves the one held by the pool.
  EXPECT_EQ(q->release(), 1u);
  EXPECT_EQ(changes->queryInterface(vst3::IParamValueQueue::iid.bytes, &as), vst3::kNoInterface);
  EXPECT_EQ(changes->queryInterface(vst3::FUnknown::iid.bytes, &as), vst3::kResultOk);
  // One reference from create, one from the query just above, and this one make three. The refused
  // query before them added none.
  EXPECT_EQ(changes->addRef(), 3u);
  EXPECT_EQ(changes->release(), 2u);
  EXPECT_EQ(changes->release(), 1u);

  // Starts at 1 because the change added at the top already occupies the first queue.
  for (int i = 1; i < ParamChanges::POOL; ++i) ASSERT_TRUE(changes->add_change(1, 0));
  EXPECT_FALSE(changes->add_change(1, 0)) << "a full pool takes no more";
  changes->clear();
  EXPECT_EQ(changes->getParameterCount(), 0);
  // The pointer is still valid after clear, as the pool keeps its queues; only the point is gone.
  EXPECT_EQ(q->getPointCount(), 0);
  // Drops the last reference, which also releases the pool, so q must not be used after this.
  changes->release();
}

TEST(Vst3Node, ProcessingAllocatesNothingAndTakesNoLock) {
  Running r(fx::SEPARATE, 2);
  auto block = ramp(2, 1024);
  r.node->process(block, 1024);  // the plugin's first call outside the count
  // Over three blocks the 100 changes arrive as 64, 36 and none, which covers a full, a partly
  // filled and an empty pool. They are pushed before the scope opens, so only processing is
  // counted.
  for (int i = 0; i < 100; ++i) r.ring->push(fx::GAIN_PARAM, 0.5);
  testing::CountingScope scope;
  for (int i = 0; i < 3; ++i) r.node->process(block, 1024);
  EXPECT_EQ(scope.allocations(), 0u);
  EXPECT_EQ(scope.locks(), 0u);
}

}  // namespace
}  // namespace tavrin::audio::plugins::vst3_node

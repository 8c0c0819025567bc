/*
 * Tests what the plugin hosts share: the text form of saved plugin state, the freeing of instances
 * by alive flag, the JSON of plugin records, and a node that bounds how long a plugin's process
 * call may take. The first three are checked on plain values. For the bounded node, a fake plugin
 * blocks inside its call on a gate the test also holds, so the test decides when the call returns.
 * An alive flag, cleared as the fake is destroyed, shows when the instance is really gone.
 */
#include "audio/plugins/host_api.h"

#include "logs/capture.h"

#include "audio/health/health.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tavrin::audio::plugins::host_api {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The lengths cover no padding, one "=" and two. The last vector has bytes above 0x7f and codes to
// "//79", which pins the standard alphabet and bytes read as unsigned.
TEST(Base64, WritesTheVectorsOfRfc4648AndReadsThemBack) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), coded);
    EXPECT_EQ(base64_decode(coded), bytes_of(plain)) << coded;
  }
}

TEST(Base64, ReadsOnlyTheCanonicalForm) {
  // Besides bad lengths, misplaced padding and foreign characters, this holds codes whose unused
  // bits are not zero. In "Zh==" the "h" is 33, binary 100001, and its low four bits belong to no
  // byte; a lenient reader would give "f", the same as for "Zg==", so two texts would mean one
  // value.
  for (const std::string_view bad : {"Zg", "Zg=", "Zm8", "Zh==", "Zm9=", "Zm9v-A==", "Zm_v", "Zm9 v", "Zm9v\n",
                                     "Zg==Zg==", "=Zg=", "Z===", "Zm9vYmFy=", "Zg=a"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(StateText, RoundTripsAlsoWhenThePluginIdHoldsTheSeparator) {
  // The explicit length keeps the leading zero byte; built from the literal alone, the string
  // would end there and be empty.
  const auto bytes = bytes_of(std::string("\0\x01state", 7));
  for (const std::string_view id : {"com.example.gain", "a|b|c", ""}) {
    const std::string text = encode_state(id, bytes);
    EXPECT_EQ(decode_state("n1", id, text), bytes) << text;
  }
  EXPECT_EQ(encode_state("gain", bytes_of("foo")), "gain|Zm9v");
  // An empty state is a valid answer, an engaged optional holding no bytes, and differs from the
  // nullopt of a discarded text.
  EXPECT_EQ(decode_state("n1", "gain", "gain|"), std::vector<std::uint8_t>{});
}

TEST(StateText, AnotherPluginsOrADamagedTextIsDiscardedWithItsRecord) {
  struct Case {
    std::string_view text;
    std::string_view level;
    std::string_view message;
  };
  // "gain|x|Zm9v" fixes where the text is split: at the last separator the owner reads "gain|x",
  // which is another plugin. Stripping the prefix "gain|" instead would leave "x|Zm9v" and report
  // bad base64.
  const Case cases[] = {
      {"other|Zm9v", "WARN", "discarding state saved by another plugin"},
      {"Zm9v", "WARN", "discarding state saved by another plugin"},
      {"gain|x|Zm9v", "WARN", "discarding state saved by another plugin"},
      {"gain|Zm9", "ERROR", "plugin state is not valid base64"},
      {"gain|Zm-v", "ERROR", "plugin state is not valid base64"},
      {"gain|Zm_v", "ERROR", "plugin state is not valid base64"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that the count of exactly one record covers this call alone.
    logs::Capture capture;
    EXPECT_EQ(decode_state("n1", "gain", c.text), std::nullopt) << c.text;
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].target, "audio::plugins::host_api");
    EXPECT_TRUE(lines[0].message.starts_with(c.message)) << lines[0].message;
    EXPECT_NE(lines[0].message.find("node_id=\"n1\""), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[0].message.find("owner=\"gain\""), std::string::npos) << lines[0].message;
  }
}

TEST(Graveyard, ReclaimsOnlyInstancesWhoseNodeIsGone) {
  Graveyard<int> graveyard;
  const AliveFlag flags[] = {make_alive_flag(), make_alive_flag(), make_alive_flag()};
  // Each flag now has two owners, the array here and the graveyard's entry, which is what the use
  // counts below rely on.
  for (int i = 0; i < 3; ++i) graveyard.add(i, flags[i]);
  flags[0]->store(false);
  flags[2]->store(false);
  std::vector<int> dead = graveyard.reclaim();
  // The order in which reclaim returns instances is not part of what is tested, so it is sorted
  // away.
  std::ranges::sort(dead);
  EXPECT_EQ(dead, (std::vector<int>{0, 2}));
  EXPECT_EQ(graveyard.size(), 1u);
  // The reclaimed entries let go of their flags.
  EXPECT_EQ(flags[0].use_count(), 1);
  EXPECT_EQ(flags[1].use_count(), 2);
  flags[1]->store(false);
  EXPECT_EQ(graveyard.reclaim(), std::vector<int>{1});
  EXPECT_TRUE(graveyard.reclaim().empty());
}

TEST(TakeDead, RemovesTheSlotsWhoseFlagIsFalse) {
  struct Slot {
    int instance;
    AliveFlag alive;
  };
  std::map<std::string, Slot, std::less<>> slots;
  slots.emplace("a", Slot{1, make_alive_flag()});
  slots.emplace("b", Slot{2, make_alive_flag()});
  slots.emplace("c", Slot{3, make_alive_flag()});
  slots.at("a").alive->store(false);
  slots.at("c").alive->store(false);
  const auto taken = take_dead(slots);
  ASSERT_EQ(taken.size(), 2u);
  // No sorting is needed here: the map is walked in key order, so "a" comes before "c".
  EXPECT_EQ(taken[0].first, "a");
  EXPECT_EQ(taken[0].second.instance, 1);
  EXPECT_EQ(taken[1].first, "c");
  EXPECT_EQ(slots.size(), 1u);
  EXPECT_TRUE(slots.contains("b"));
}

TEST(PluginRecords, JsonKeysInTheirOrder) {
  // The dumped text is compared, not the parsed value, because only the text shows key order.
  // "path" before "hasEditor" is not alphabetical, so a JSON object that sorts its keys would
  // fail.
  EXPECT_EQ(to_json(PluginStatus{}).dump(), R"({"path":null,"hasEditor":false})");
  EXPECT_EQ(to_json(PluginStatus{"/p/a.clap", true}).dump(), R"({"path":"/p/a.clap","hasEditor":true})");
  EXPECT_EQ(to_json(std::vector<PluginParamInfo>{}).dump(), "[]");
  EXPECT_EQ(to_json(PluginParamInfo{7, "Gain", 0.0, 4.0, 1.0, 0.5, true, false}).dump(),
            R"({"id":7,"name":"Gain","min":0.0,"max":4.0,"default":1.0,"value":0.5,"stepped":true,"readOnly":false})");
}

// A stereo plugin that doubles its input, and that holds a call for as long as a test asks.
class Doubler final : public HostedAudio {
 public:
  // Shared between the test and the plugin, so it outlives whichever lets go first. The mutex
  // guards the fields, which the plugin's thread writes during a call.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    int calls = 0;
    std::thread::id thread;
  };
  explicit Doubler(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  // Clearing the flag is how a test learns that the instance was destroyed, since it gives up
  // ownership of the plugin.
  ~Doubler() override { alive_->store(false, std::memory_order_release); }

  void process(std::span<float> samples, std::uint32_t frames) noexcept override {
    std::unique_lock lock(gate_->mutex);
    // Counted and announced before the wait, so that a test can see a call has begun while it is
    // still held. The wait releases the mutex, which lets the test change `holding`.
    ++gate_->calls;
    gate_->thread = std::this_thread::get_id();
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [&] { return !gate_->holding; });
    // Two samples per frame; anything beyond the first 2 * frames is left untouched.
    for (float& v : samples.first(2 * frames)) v *= 2.0f;
  }
  std::size_t channels() const noexcept override { return 2; }
  std::uint32_t latency() const noexcept override { return 0; }
  std::uint64_t ring_position() const noexcept override { return 0; }
  const AliveFlag& alive() const noexcept override { return alive_; }

 private:
  std::shared_ptr<Gate> gate_;
  AliveFlag alive_ = make_alive_flag();
};

constexpr std::chrono::milliseconds BOUND{100};

struct BoundedFixture {
  std::shared_ptr<Doubler::Gate> gate = std::make_shared<Doubler::Gate>();
  AliveFlag alive;
  // Must stay the last member: make() reads `gate` and assigns `alive`, and members are
  // initialised in declaration order, so both have to exist by then.
  BoundedNode bounded = make();

  BoundedNode make() {
    auto audio = std::make_unique<Doubler>(gate);
    // Copied out before the plugin is moved into the node, after which the fixture has no other
    // way to reach the flag.
    alive = audio->alive();
    auto spawned = BoundedNode::spawn(
        HostedNode(HostedNode::Kind::Clap, std::move(audio)),
        HostedLabel{.node_id = "fx", .plugin_id = "hang", .path = "/p/odd.clap", .name = "test:hang"}, BOUND);
    EXPECT_TRUE(spawned.has_value());
    return std::move(*spawned);
  }
  void hold(bool on) {
    {
      // The flag changes under the mutex so that a plugin between testing it and going to sleep
      // cannot miss the wake-up that follows.
      std::lock_guard lock(gate->mutex);
      gate->holding = on;
    }
    gate->changed.notify_all();
  }
};

TEST(BoundedNode, ACallWithinTheBoundIsThePluginsOnItsOwnThread) {
  BoundedFixture f;
  std::vector<float> block(2 * 1024 + 8, 0.5f);  // room past the block is left alone
  f.bounded.process(block, 1024);
  EXPECT_TRUE(std::ranges::all_of(std::span(block).first(2 * 1024), [](float v) { return v == 1.0f; }));
  EXPECT_TRUE(std::ranges::all_of(std::span(block).last(8), [](float v) { return v == 0.5f; }));
  EXPECT_NE(f.gate->thread, std::this_thread::get_id());
  EXPECT_FALSE(f.bounded.abandoned());
  EXPECT_EQ(f.bounded.silenced_frames(), 0u);
}

// A call past the bound is given up: the caller goes on with silence, told once; later blocks
// are silence without a call; the drop does not wait for the plugin, and the instance is let go
// only once its call returns.
TEST(BoundedNode, ACallPastTheBoundIsGivenUpForGood) {
  logs::Capture capture;
  auto f = std::make_unique<BoundedFixture>();
  // The counter belongs to the whole process, so the test compares its growth and not its value.
  const std::uint64_t counted = health::PLUGIN_ABANDONED_SAMPLES.load();
  f->hold(true);
  std::vector<float> block(2 * 1024, 0.5f);
  const auto start = std::chrono::steady_clock::now();
  f->bounded.process(block, 1024);
  EXPECT_GE(std::chrono::steady_clock::now() - start, BOUND);
  EXPECT_TRUE(std::ranges::all_of(block, [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(f->bounded.abandoned());
  EXPECT_EQ(abandoned_instances("test:hang"), 1u);
  EXPECT_TRUE(capture.has("plugin did not return from its process call; its node is silent from now on"));

  f->hold(false);  // the plugin comes back: the node stays silent and is not called again
  {
    std::unique_lock lock(f->gate->mutex);
    ASSERT_TRUE(f->gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return f->gate->calls == 1; }));
  }
  for (int i = 0; i < 2; ++i) {
    // Refilled each round, so that the zeros found afterwards must have been written by this call
    // and are not left from the last one.
    std::ranges::fill(block, 0.5f);
    f->bounded.process(block, 512);
    EXPECT_TRUE(std::ranges::all_of(std::span(block).first(2 * 512), [](float v) { return v == 0.0f; }));
  }
  EXPECT_EQ(f->gate->calls, 1);
  EXPECT_EQ(f->bounded.silenced_frames(), 1024u + 2 * 512u);
  // The node counts frames and this counter counts samples: 1024 + 2 * 512 = 2048 frames, times
  // two channels, is 4096.
  EXPECT_EQ(health::PLUGIN_ABANDONED_SAMPLES.load() - counted, 2u * (1024 + 2 * 512));
}

TEST(BoundedNode, ADropDoesNotWaitForAPluginStillInItsCall) {
  logs::Capture capture;
  auto f = std::make_unique<BoundedFixture>();
  f->hold(true);
  std::vector<float> block(2 * 1024, 0.5f);
  f->bounded.process(block, 1024);
  ASSERT_TRUE(f->bounded.abandoned());
  // Own copies of the flag and the gate, so that the plugin can be watched and released after the
  // node is gone.
  const AliveFlag alive = f->alive;
  const std::shared_ptr<Doubler::Gate> gate = f->gate;
  { BoundedNode dropped = std::move(f->bounded); }
  EXPECT_TRUE(capture.has("plugin is still inside its process call; its instance and thread are left behind"));
  // The plugin is still waiting on the gate, so destroying it with the node would free an object
  // whose process call is running.
  EXPECT_TRUE(alive->load()) << "the instance stays with its call";
  {
    std::lock_guard lock(gate->mutex);
    gate->holding = false;
  }
  gate->changed.notify_all();
  // The flag has no condition variable to wait on, so it is polled; the deadline turns an instance
  // that is never freed into a failed check instead of a hung test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (alive->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(alive->load()) << "let go once its call returned";
  EXPECT_EQ(abandoned_instances("test:hang"), 0u);
}

}  // namespace
}  // namespace tavrin::audio::plugins::host_api

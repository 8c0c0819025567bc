#include "audio/pipeline/file_reader/file_reader.h"

#include "audio/streams/spsc_ring.h"
#include "json/escape.h"
#include "logs/capture.h"
#include "tests/support/test_media.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

namespace tavrin::audio::pipeline::file_reader {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;

// Time that passes only when the reader sleeps, so that a second of audio takes a few
// milliseconds and every interval is exact.
class FakeClock final : public ReaderClock {
 public:
  std::chrono::steady_clock::time_point now() noexcept override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void sleep_for(std::chrono::nanoseconds d) noexcept override {
    ns_.fetch_add(d.count());
    std::this_thread::sleep_for(20us);  // let the test's threads run
  }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

class Events final : public EventEmitter {
 public:
  bool emit(std::string_view event, const json& payload) noexcept override {
    std::lock_guard lock(mutex_);
    names_.emplace_back(event);
    payloads_.push_back(payload);
    cv_.notify_all();
    return true;
  }
  // The first event from index `from` on that satisfies `pred`; fails the test after 20 s.
  std::pair<std::size_t, json> wait(const std::function<bool(const json&)>& pred, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::size_t i = from;
    const bool ok = cv_.wait_for(lock, 20s, [&] {
      for (; i < payloads_.size(); ++i) {
        if (pred(payloads_[i])) return true;
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no such event";
    return ok ? std::pair{i, payloads_[i]} : std::pair{i, json()};
  }
  std::vector<json> all() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  std::vector<json> payloads_;
};

bool paused_at(const json& e, std::uint64_t frames) { return e["paused"] == true && e["frames"] == frames; }

constexpr std::uint32_t RATE = 48000;
constexpr float STEP = 1e-5f;

// Stereo frames whose left sample is its index times STEP and whose right sample is minus that.
std::vector<float> ramp(std::size_t frames) {
  std::vector<float> s(frames * 2);
  for (std::size_t k = 0; k < frames; ++k) {
    s[2 * k] = float(k) * STEP;
    s[2 * k + 1] = -float(k) * STEP;
  }
  return s;
}

// One reader on its own thread, with a fake clock and recorded events.
struct Reader {
  Reader(const std::string& path, input_bridge::BroadcastRx rx, bool start_paused = false, bool loop = false,
         HandedOn handed_on = {}) {
    links.stop = std::make_shared<std::atomic<bool>>(false);
    links.seek = std::make_shared<std::atomic<std::uint64_t>>(NO_SEEK);
    links.loop = std::make_shared<std::atomic<bool>>(loop);
    links.pause = std::make_shared<std::atomic<bool>>(start_paused);
    links.app = events;
    links.clock = clock;
    links.handed_on = std::move(handed_on);
    auto t = start_audio_file_reader("file1", path, std::move(rx), links);
    EXPECT_TRUE(t.has_value());
    if (t) thread = std::move(*t);
  }
  ~Reader() { stop(); }
  void stop() { thread.join(); }

  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ReaderLinks links;
  lib::OwnedThread thread;
};

// Pops whatever the ring holds into `out`.
void drain(streams::SampleConsumer& c, std::vector<float>& out) {
  float buf[4096];
  while (std::size_t n = c.pop(buf)) out.insert(out.end(), buf, buf + n);
}

TEST(FileReader, DrainWaitFollowsTheConsumersRateWithinItsBounds) {
  struct Case {
    std::size_t excess;
    std::uint32_t rate, channels;
    std::chrono::nanoseconds wait;
  };
  const Case cases[] = {
      {0, 48000, 2, 2ms},         // one frame away: the shortest wait
      {2 * 479, 48000, 2, 10ms},  // 480 frames at 48 kHz
      {767, 48000, 1, 16ms},      // 768 frames
      {44099, 44100, 1, 20ms},    // a second away: the longest wait
      {0, 0, 2, 20ms},
  };
  for (const Case& c : cases) EXPECT_EQ(drain_wait(c.excess, c.rate, c.channels), c.wait) << c.excess;
}

TEST(FileReader, BackPressureWaitsForTheWholeBlocksThatCoverTheExcess) {
  struct Case {
    std::size_t excess;
    std::uint32_t rate, channels;
    std::chrono::nanoseconds wait;
  };
  const Case cases[] = {
      {0, 96000, 2, std::chrono::nanoseconds(1024LL * 1'000'000'000 / 96000)},  // one frame over: a whole block
      {2 * 1023, 96000, 2, std::chrono::nanoseconds(1024LL * 1'000'000'000 / 96000)},
      {2 * 1024, 96000, 2, 20ms},  // into the second block: two of them, beyond the longest wait
      {0, 48000, 1, 20ms},         // a block at 48 kHz (21.3 ms) is beyond it as well
      {0, 0, 2, 20ms},
  };
  for (const Case& c : cases) EXPECT_EQ(back_pressure_wait(c.excess, c.rate, c.channels), c.wait) << c.excess;
}

TEST(FileReaderTest, WithoutConsumersItKeepsTimeReportsAndPausesAtTheEnd) {
  TempDir dir;
  const std::string path = dir.file("ramp.wav");
  testing::write_f32_wav(path, RATE, 2, ramp(RATE));
  logs::Capture capture;
  auto [tx, rx] = input_bridge::broadcast_channel();
  Reader reader(path, std::move(rx));

  const auto [end_at, end_event] = reader.events->wait([](const json& e) { return paused_at(e, 0); });
  EXPECT_TRUE(reader.links.pause->load());
  const auto events = reader.events->all();
  EXPECT_EQ(events[0], (json{{"nodeId", "file1"}, {"frames", 0}, {"totalFrames", RATE}, {"sampleRate", RATE},
                             {"channels", 2}, {"stopped", false}, {"paused", false}}));
  // While playing, one event per 100 ms of audio: nobody listens, yet the reader moves at the
  // speed of the audio.
  std::uint64_t last = 0;
  for (std::size_t i = 1; i < end_at; ++i) {
    EXPECT_EQ(events[i]["paused"], false);
    const std::uint64_t frames = events[i]["frames"];
    EXPECT_GE(frames - last, RATE / 10) << i;
    EXPECT_LE(frames - last, RATE / 10 + 4096) << i;
    last = frames;
  }
  EXPECT_GE(end_at, 8u);

  // Paused at the start it reports every 100 ms, until stopped.
  reader.events->wait([](const json& e) { return paused_at(e, 0); }, end_at + 2);
  reader.stop();
  const auto final_events = reader.events->all();
  EXPECT_EQ(final_events.back(), (json{{"nodeId", "file1"}, {"frames", 0}, {"totalFrames", RATE}, {"sampleRate", RATE},
                                       {"channels", 2}, {"stopped", true}, {"paused", false}}));
  for (const auto& name : reader.events->names()) EXPECT_EQ(name, "audio://audio_file_progress");

  const std::string quoted = tavrin::json::quoted_escaped(path);
  bool started = false, ended = false;
  for (const auto& l : capture.lines()) {
    if (l.message == "audio file reader started path=" + quoted + " sample_rate=48000 total_frames=48000") {
      started = l.level == "INFO";
    }
    if (l.message == "audio file reached end path=" + quoted) ended = l.level == "INFO";
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(ended);
}

TEST(FileReaderTest, EndOfFileFadesTheLastFrameToExactSilence) {
  TempDir dir;
  const std::string path = dir.file("dc.wav");
  std::vector<float> dc(4800 * 2);
  for (std::size_t i = 0; i < dc.size(); ++i) dc[i] = i % 2 ? -0.25f : 0.5f;
  testing::write_f32_wav(path, RATE, 2, dc);
  auto [tx, rx] = input_bridge::broadcast_channel();
  auto [producer, consumer] = streams::sample_ring(RATE * 2);
  ASSERT_TRUE(tx.add(std::move(producer)).has_value());
  Reader reader(path, std::move(rx));

  reader.events->wait([](const json& e) { return paused_at(e, 0); });
  std::vector<float> got;
  drain(consumer, got);
  ASSERT_EQ(got.size(), dc.size() + 128 * 2);
  EXPECT_TRUE(std::equal(dc.begin(), dc.end(), got.begin()));
  for (std::size_t i = 0; i < 128; ++i) {
    const float gain = 1.0f - float(i + 1) / 128.0f;
    EXPECT_EQ(got[dc.size() + 2 * i], 0.5f * gain) << i;
    EXPECT_EQ(got[dc.size() + 2 * i + 1], -0.25f * gain) << i;
  }
  EXPECT_EQ(got[got.size() - 2], 0.0f);
  EXPECT_EQ(got.back(), 0.0f);
}

// The input's meter is written by the reader, once per block however many outputs read it: what
// it sees is exactly what each consumer gets, the end fade included. Once it pauses at the end it
// tells the meter of its silence, as its outputs' sources hear none.
TEST(FileReaderTest, WhatIsHandedOnIsSeenOnceWhateverTheConsumers) {
  TempDir dir;
  const std::string path = dir.file("ramp.wav");
  const auto samples = ramp(4800);
  testing::write_f32_wav(path, RATE, 2, samples);
  auto [tx, rx] = input_bridge::broadcast_channel();
  auto [first_producer, first] = streams::sample_ring(RATE * 2);
  auto [second_producer, second] = streams::sample_ring(RATE * 2);
  ASSERT_TRUE(tx.add(std::move(first_producer)).has_value());
  ASSERT_TRUE(tx.add(std::move(second_producer)).has_value());
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<float> samples;
    std::uint32_t channels = 0;
  };
  auto seen = std::make_shared<Seen>();
  Reader reader(path, std::move(rx), false, false, [seen](std::span<const float> block, std::uint32_t channels) {
    std::lock_guard lock(seen->m);
    seen->samples.insert(seen->samples.end(), block.begin(), block.end());
    seen->channels = channels;
    seen->cv.notify_all();
  });

  const std::size_t played = samples.size() + 128 * 2;
  std::unique_lock lock(seen->m);
  ASSERT_TRUE(seen->cv.wait_for(lock, 20s, [&] { return seen->samples.size() > played; }));
  std::vector<float> got_first, got_second;
  drain(first, got_first);
  drain(second, got_second);
  EXPECT_EQ(seen->channels, 2u);
  ASSERT_EQ(seen->samples.size(), played + 2) << "one silent frame after the end";
  const std::vector<float> handed(seen->samples.begin(), seen->samples.begin() + static_cast<std::ptrdiff_t>(played));
  EXPECT_EQ(handed, got_first);
  EXPECT_EQ(handed, got_second);
  EXPECT_EQ(seen->samples[played], 0.0f);
  EXPECT_EQ(seen->samples[played + 1], 0.0f);
}

// Stopped while it plays, the reader leaves its input's meter at silence, as its sources go on.
TEST(FileReaderTest, AStoppedReaderLeavesItsMeterSilent) {
  TempDir dir;
  const std::string path = dir.file("long.wav");
  testing::write_f32_wav(path, RATE, 2, ramp(48000));
  auto [tx, rx] = input_bridge::broadcast_channel();
  auto [producer, consumer] = streams::sample_ring(RATE * 2);  // never drained: the reader waits
  ASSERT_TRUE(tx.add(std::move(producer)).has_value());
  struct Last {
    std::mutex m;
    std::condition_variable cv;
    std::vector<float> block;
    std::size_t calls = 0;
  };
  auto last = std::make_shared<Last>();
  Reader reader(path, std::move(rx), false, false, [last](std::span<const float> block, std::uint32_t) {
    std::lock_guard lock(last->m);
    last->block.assign(block.begin(), block.end());
    ++last->calls;
    last->cv.notify_all();
  });
  {
    std::unique_lock lock(last->m);
    ASSERT_TRUE(last->cv.wait_for(lock, 20s, [&] { return last->calls > 0; }));
    EXPECT_TRUE(std::ranges::any_of(last->block, [](float v) { return v != 0.0f; }));
  }
  reader.stop();
  std::lock_guard lock(last->m);
  EXPECT_EQ(last->block, (std::vector<float>{0.0f, 0.0f}));
}

TEST(FileReaderTest, LoopRewindsWithoutGapFadeOrEvent) {
  TempDir dir;
  const std::string path = dir.file("short.wav");
  constexpr std::size_t N = 2400;
  const auto file = ramp(N);
  testing::write_f32_wav(path, RATE, 2, file);
  logs::Capture capture;
  auto [tx, rx] = input_bridge::broadcast_channel();
  auto [producer, consumer] = streams::sample_ring(RATE * 2);
  ASSERT_TRUE(tx.add(std::move(producer)).has_value());
  Reader reader(path, std::move(rx), false, true);

  std::vector<float> got;
  while (got.size() < 7 * file.size() / 2) {
    drain(consumer, got);
    std::this_thread::sleep_for(100us);
  }
  reader.stop();
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], file[i % file.size()]) << "sample " << i;
  for (const auto& e : reader.events->all()) EXPECT_EQ(e["paused"], false);
  EXPECT_FALSE(capture.has("audio file reached end"));
}

TEST(FileReaderTest, SeeksWhilePausedAreClampedToAKnownLength) {
  TempDir dir;
  const std::string wav = dir.file("ramp.wav");
  testing::write_f32_wav(wav, RATE, 2, ramp(RATE));
  // Without a header that states the length, an MP3's length is unknown.
  const std::string mp3 = dir.file("cbr.mp3");
  ASSERT_TRUE(testing::ffmpeg_make(mp3, "sine=sample_rate=48000:duration=1",
                                   {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0"}));
  struct Case {
    std::string path;
    std::uint64_t total;
    std::uint64_t beyond_end_lands_at;
  };
  for (const Case& c : {Case{wav, RATE, RATE}, Case{mp3, 0, 10 * RATE}}) {
    auto [tx, rx] = input_bridge::broadcast_channel();
    Reader reader(c.path, std::move(rx), /*start_paused=*/true);
    // The first event already reports the pause, and so does the next one.
    const auto [first_at, first] = reader.events->wait([](const json&) { return true; });
    EXPECT_EQ(first["paused"], true);
    EXPECT_EQ(first["totalFrames"], c.total);
    reader.events->wait([](const json& e) { return paused_at(e, 0); }, first_at + 1);

    reader.links.seek->store(10 * RATE);
    reader.events->wait([&](const json& e) { return paused_at(e, c.beyond_end_lands_at); });
    reader.links.seek->store(12345);
    reader.events->wait([&](const json& e) { return paused_at(e, 12345); });
  }
}

TEST(FileReaderTest, PlayAfterASeekStartsAtTheExactFrame) {
  TempDir dir;
  const std::string path = dir.file("ramp.wav");
  testing::write_f32_wav(path, RATE, 2, ramp(RATE));
  auto [tx, rx] = input_bridge::broadcast_channel();
  auto [producer, consumer] = streams::sample_ring(RATE * 2);
  ASSERT_TRUE(tx.add(std::move(producer)).has_value());
  Reader reader(path, std::move(rx), /*start_paused=*/true);
  reader.links.seek->store(30001);
  reader.events->wait([](const json& e) { return paused_at(e, 30001); });
  EXPECT_EQ(consumer.queued(), 0u);

  const std::size_t from = reader.events->all().size();
  reader.links.pause->store(false);
  const auto [at, playing] = reader.events->wait([](const json& e) { return e["paused"] == false; }, from);
  EXPECT_GE(playing["frames"].get<std::uint64_t>(), 30001u);
  // Take only the first frame: draining everything would let the reader run to the end.
  float first[2];
  std::size_t taken = 0;
  while (taken < 2) taken += consumer.pop(std::span<float>(first + taken, 2 - taken));
  EXPECT_EQ(first[0], 30001 * STEP);
  EXPECT_EQ(first[1], -30001 * STEP);

  // While playing, a seek is reported at once. The reader looks at the seek cell only between
  // packets, so the consumer keeps taking audio meanwhile, as an output graph would.
  std::atomic<bool> done{false};
  std::thread taker([&] {
    // About four times real time: the reader stays in play well past the seek.
    float block[2048];
    while (!done.load()) {
      consumer.pop(block);
      std::this_thread::sleep_for(5ms);
    }
  });
  reader.links.seek->store(7);
  reader.events->wait([](const json& e) { return e["paused"] == false && e["frames"] == 7; }, at + 1);
  done.store(true);
  taker.join();
}

TEST(FileReaderTest, LoopingAFileWithoutAudioDoesNotSpin) {
  TempDir dir;
  const std::string path = dir.file("empty.wav");
  testing::write_f32_wav(path, RATE, 2, {});
  auto [tx, rx] = input_bridge::broadcast_channel();
  Reader reader(path, std::move(rx), false, /*loop=*/true);
  reader.events->wait([](const json&) { return true; });
  // Each rewind waits: time moves on only through the reader's sleeps.
  const auto start = reader.clock->now();
  for (int i = 0; i < 2000 && reader.clock->now() - start < 100ms; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(reader.clock->now() - start, 100ms);
}

// Stopping a reader that waits on its consumer: once in the back-pressure wait (the ring holds
// more than 120 ms), once inside a write to a full ring smaller than that.
TEST(FileReaderTest, StopEndsAReaderWaitingOnItsConsumer) {
  TempDir dir;
  const std::string path = dir.file("ramp.wav");
  testing::write_f32_wav(path, RATE, 2, ramp(RATE));
  const std::size_t threshold = RATE * 120 / 1000 * 2;
  for (const std::size_t capacity : {std::size_t{RATE * 2}, std::size_t{1000}}) {
    auto [tx, rx] = input_bridge::broadcast_channel();
    auto [producer, consumer] = streams::sample_ring(capacity);
    ASSERT_TRUE(tx.add(std::move(producer)).has_value());
    Reader reader(path, std::move(rx));
    while (consumer.queued() < std::min(capacity, threshold)) std::this_thread::sleep_for(100us);
    reader.stop();
    const auto events = reader.events->all();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["stopped"], true) << capacity;
    EXPECT_EQ(events.back()["paused"], false) << capacity;
  }
}

// A clock whose plain sleeps hold until the test lets them go and whose stoppable sleeps end
// only on the stop: a reader waiting on a full consumer ends at once only if that wait can be
// stopped.
class StopOnlyClock final : public ReaderClock {
 public:
  std::chrono::steady_clock::time_point now() noexcept override { return {}; }
  void sleep_for(std::chrono::nanoseconds) noexcept override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return released_; });
  }
  void sleep_unless_stopped(std::chrono::nanoseconds, clock::StopSignal& stop) noexcept override {
    {
      std::lock_guard lock(mutex_);
      ++stoppable_sleeps_;
    }
    changed_.notify_all();
    (void)stop.wait_for(std::chrono::hours(1));
  }
  bool wait_stoppable_sleep() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return stoppable_sleeps_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int stoppable_sleeps_ = 0;
  bool released_ = false;
};

TEST(FileReaderTest, AStopEndsTheWaitOnAFullConsumerAtOnce) {
  TempDir dir;
  const std::string path = dir.file("ramp.wav");
  testing::write_f32_wav(path, RATE, 2, ramp(RATE));
  auto [tx, rx] = input_bridge::broadcast_channel();
  auto [producer, consumer] = streams::sample_ring(RATE * 2);
  ASSERT_TRUE(tx.add(std::move(producer)).has_value());
  auto time = std::make_shared<StopOnlyClock>();
  ReaderLinks links{std::make_shared<std::atomic<bool>>(false),
                    std::make_shared<std::atomic<std::uint64_t>>(NO_SEEK),
                    std::make_shared<std::atomic<bool>>(false),
                    std::make_shared<std::atomic<bool>>(false),
                    std::make_shared<Events>(),
                    time,
                    {},
                    {}};
  auto thread = start_audio_file_reader("file1", path, std::move(rx), links);
  ASSERT_TRUE(thread.has_value());
  const bool stoppable = time->wait_stoppable_sleep();
  if (!stoppable) time->release();  // lets the reader end with its handle
  ASSERT_TRUE(stoppable) << "the wait on the consumer cannot be stopped";
  // The thread ends without any plain sleep being let go.
  std::promise<void> joined;
  auto done = joined.get_future();
  std::thread joiner([&] {
    thread->join();
    joined.set_value();
  });
  const bool ended = done.wait_for(30s) == std::future_status::ready;
  time->release();
  joiner.join();
  EXPECT_TRUE(ended);
}

TEST(FileReaderTest, CorruptPacketsAreSkippedWithAWarning) {
  TempDir dir;
  const std::string path = dir.file("damaged.mp3");
  ASSERT_TRUE(testing::ffmpeg_make(path, "sine=sample_rate=44100:duration=2", {"-c:a", "libmp3lame"}));
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(path) / 3));
    std::uint32_t x = 12345;
    for (int i = 0; i < 3000; ++i) {
      x = x * 1664525u + 1013904223u;
      f.put(static_cast<char>(x >> 24));
    }
  }
  logs::Capture capture;
  auto [tx, rx] = input_bridge::broadcast_channel();
  Reader reader(path, std::move(rx));
  reader.events->wait([](const json& e) { return paused_at(e, 0); });  // played on to the end
  std::size_t skipped = 0;
  for (const auto& l : capture.lines()) {
    if (l.message == "decode error (skipped): Invalid data found when processing input") skipped += l.level == "WARN";
    EXPECT_NE(l.message.rfind("audio file reader failed", 0), 0u) << l.message;
  }
  EXPECT_GE(skipped, 1u);
}

TEST(FileReaderTest, AFileThatCannotBePlayedEndsWithOneWarningAndAStoppedEventCarryingTheError) {
  TempDir dir;
  const std::string text = dir.file("notes.flac");
  testing::write_text(text, "not audio at all\n");
  const std::string opus = dir.file("voice.ogg");
  ASSERT_TRUE(testing::ffmpeg_make(opus, "sine=duration=0.2", {"-c:a", "libopus"}));
  // Opened for reading, a pipe nobody writes to would hold the reader in open() for good.
  const std::string fifo = dir.file("pipe.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir.file("missing.wav"), "audio stream error: open " + dir.file("missing.wav") + ": No such file or directory"},
      {text, "audio stream error: unsupported format " + text + ": "},
      {opus, "audio stream error: unsupported codec: codec opus is not accepted"},
      {fifo, "audio stream error: open " + fifo + ": not a regular file"},
  };
  for (const auto& c : cases) {
    logs::Capture capture;
    auto [tx, rx] = input_bridge::broadcast_channel();
    Reader reader(c.path, std::move(rx));
    (void)reader.events->wait([](const json& e) { return e["stopped"] == true; });
    reader.thread.join();
    const auto events = reader.events->all();
    ASSERT_EQ(events.size(), 1u) << c.path;
    EXPECT_EQ(reader.events->names().front(), PROGRESS_EVENT);
    EXPECT_EQ(events[0]["nodeId"], "file1");
    EXPECT_EQ(events[0]["stopped"], true);
    EXPECT_EQ(events[0]["paused"], false);
    EXPECT_TRUE(events[0]["error"].get<std::string>().starts_with(c.error)) << events[0].dump();
    std::vector<logs::LogLine> warnings;
    for (const auto& l : capture.lines()) {
      if (l.level == "WARN") warnings.push_back(l);
    }
    ASSERT_EQ(warnings.size(), 1u) << c.path;
    const std::string head = "audio file reader failed path=" + tavrin::json::quoted_escaped(c.path) + " error=";
    EXPECT_TRUE(warnings[0].message.starts_with(head + c.error)) << warnings[0].message;
  }
}

}  // namespace
}  // namespace tavrin::audio::pipeline::file_reader

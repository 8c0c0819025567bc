/*
 * Carries audio blocks through hosted plugins and turns their status, parameters and saved state
 * into JSON or text. A HostedEffect settles at creation how its plugin runs: on the caller's
 * thread, on an offload worker, or on a BoundedNode's own thread; if a thread does not start, the
 * node comes back and runs inline. All three paths end in HostedNode::process, which silences
 * blocks with non-finite samples. A BoundedNode and its thread share one object and hand its
 * buffer back and forth by changing a phase under a mutex. Calls given up are counted per name for
 * the whole process.
 */
#include "audio/plugins/host_api.h"

#include "audio/health/health.h"
#include "audio/plugins/main_thread.h"
#include "error/app_error.h"
#include "logs/log.h"
#include "runtime/thread_name.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>

namespace tavrin::audio::plugins::host_api {

namespace {

constexpr std::string_view TARGET = "audio::plugins::host_api";
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts ALPHABET at compile time: 'A' gives 0 and '/' gives 63. Other bytes keep -1, '=' among
// them, so base64_decode must deal with padding before it looks a character up.
constexpr std::array<std::int8_t, 256> decode_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr std::array<std::int8_t, 256> DECODE = decode_table();

// Instances given up inside their process call, by HostedLabel::name, until the call returns.
std::mutex ABANDONED_MUTEX;
std::map<std::string, std::size_t, std::less<>> ABANDONED_BY_NAME;

// Each call with true is paired with a later call with false once the plugin returns. The name is
// erased when its count reaches 0, so the map holds only names with a stuck instance.
void count_abandoned(const std::string& name, bool more) {
  std::lock_guard lock(ABANDONED_MUTEX);
  if (more) {
    ++ABANDONED_BY_NAME[name];
  } else if (const auto found = ABANDONED_BY_NAME.find(name);
             found != ABANDONED_BY_NAME.end() && --found->second == 0) {
    ABANDONED_BY_NAME.erase(found);
  }
}

}  // namespace

std::size_t abandoned_instances(std::string_view name) {
  std::lock_guard lock(ABANDONED_MUTEX);
  const auto found = ABANDONED_BY_NAME.find(name);
  return found == ABANDONED_BY_NAME.end() ? 0 : found->second;
}

nlohmann::ordered_json to_json(const PluginStatus& status) {
  nlohmann::ordered_json out;
  // A missing path is written as null, so the key is present either way.
  out["path"] = status.path ? nlohmann::ordered_json(*status.path) : nlohmann::ordered_json(nullptr);
  out["hasEditor"] = status.has_editor;
  return out;
}

nlohmann::ordered_json to_json(const PluginParamInfo& param) {
  nlohmann::ordered_json out;
  out["id"] = param.id;
  out["name"] = param.name;
  out["min"] = param.min;
  out["max"] = param.max;
  out["default"] = param.default_value;
  out["value"] = param.value;
  out["stepped"] = param.stepped;
  out["readOnly"] = param.read_only;
  return out;
}

nlohmann::ordered_json to_json(const std::vector<PluginParamInfo>& params) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const PluginParamInfo& p : params) out.push_back(to_json(p));
  return out;
}

void HostedNode::process(std::span<float> samples, std::uint32_t frames) noexcept {
  audio_->process(samples, frames);
  // What follows (filters, delay lines, meters) would carry a NaN on for good.
  const std::span<float> block = samples.first(std::min(samples.size(), audio_->channels() * frames));
  // Looks only at the samples this call covers. A single NaN or infinity silences the whole block,
  // not just that sample, and adds one to the health count.
  const auto bad = std::ranges::count_if(block, [](float v) { return !std::isfinite(v); });
  if (bad == 0) return;
  std::ranges::fill(block, 0.0f);
  health::count(health::PLUGIN_NON_FINITE_BLOCKS, 1);
}

HostedProcessor::HostedProcessor(HostedNode node, std::size_t channels)
    : node_(std::move(node)), channels_(channels) {
  // Room for a full block up front, so process does not have to grow the buffer for blocks of up
  // to 1024 frames.
  buffer_.reserve(channels * HOSTED_BLOCK_FRAMES);
}

void HostedProcessor::process(std::span<const float> in, std::vector<float>& out) {
  buffer_.assign(in.begin(), in.end());
  // The test for zero channels avoids a division by zero. 2048 samples in two channels make 1024
  // frames.
  const std::size_t frames = channels_ == 0 ? 0 : in.size() / channels_;
  node_.process(buffer_, static_cast<std::uint32_t>(frames));
  out.insert(out.end(), buffer_.begin(), buffer_.end());
}

HostedEffect HostedEffect::create(HostedNode node, bool offload, std::string_view name) {
  // Channels and latency are read first, because the node is moved away on each path below.
  const std::size_t channels = node.channels();
  const std::uint32_t latency = node.latency();
  if (!offload) return HostedEffect(Inner(std::move(node)), channels, latency);
  auto spawned =
      effects::offload::Offload::spawn(name, std::make_unique<HostedProcessor>(std::move(node), channels), channels);
  if (spawned) {
    // The worker's output comes one block late: a plugin latency of 64 frames is reported as 1088.
    return HostedEffect(Inner(std::move(*spawned)), channels,
                        latency + static_cast<std::uint32_t>(HOSTED_BLOCK_FRAMES));
  }
  // The offload has logged why it did not start.
  auto& processor = static_cast<HostedProcessor&>(*spawned.error());
  // A failed spawn hands back the processor it was given, so the cast to HostedProcessor holds and
  // the node can be taken out to run inline.
  return HostedEffect(Inner(std::move(processor.node())), channels, latency);
}

// Owned jointly by the BoundedNode and its thread, so a stuck plugin keeps a valid node and buffer
// after the BoundedNode is gone. The phase goes from Idle to Asked by the caller, to Done by the
// thread and back to Idle by the caller; Stop is final. The mutex guards phase, frames and
// counted, while the buffer belongs to whichever side the phase names.
struct BoundedNode::Shared {
  enum class Phase : std::uint8_t { Idle, Asked, Done, Stop };

  Shared(HostedNode hosted, HostedLabel who, std::chrono::nanoseconds limit)
      : node(std::move(hosted)),
        label(std::move(who)),
        bound(limit),
        width(node.channels()),
        buffer(node.channels() * HOSTED_BLOCK_FRAMES, 0.0f) {}

  // Must stay declared ahead of width and buffer: members are initialised in declaration order,
  // and both read the node's channel count.
  HostedNode node;
  const HostedLabel label;
  const std::chrono::nanoseconds bound;
  // A copy of the channel count, so the caller need not touch the node while the thread may be
  // inside the plugin.
  const std::size_t width;
  std::vector<float> buffer;  // the block under way; the thread's alone while a call is
  std::atomic<bool> given_up{false};
  std::atomic<std::uint64_t> silenced{0};

  std::mutex mutex;
  std::condition_variable moved;  // both ways
  Phase phase = Phase::Idle;
  std::uint32_t frames = 0;
  bool counted = false;  // in ABANDONED_BY_NAME

  // The thread: one call per request, until asked to stop.
  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      moved.wait(lock, [&] { return phase == Phase::Asked || phase == Phase::Stop; });
      if (phase == Phase::Stop) return;
      const std::uint32_t n = frames;
      // The plugin runs without the lock. Were it held, the caller's timed wait could not take the
      // mutex back at the bound and would last as long as the plugin does.
      lock.unlock();
      node.process(std::span(buffer).first(width * n), n);
      lock.lock();
      // The call came back after the caller gave up on it, so it no longer counts as stuck.
      if (counted) {
        counted = false;
        count_abandoned(label.name, false);
      }
      // A Stop set by end during the call must survive; overwriting it with Done would leave the
      // thread waiting for good.
      if (phase == Phase::Asked) phase = Phase::Done;
      moved.notify_all();
    }
  }

  // The caller's thread, once: what a user and the logs are told.
  void tell_given_up() noexcept {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
    const std::string text =
        fmt::format("plugin \"{}\" ({}) did not return from its process call within {} ms; its node is silent",
                    label.plugin_id, label.path, ms);
    TLOG_ERROR_AT(TARGET, "plugin did not return from its process call; its node is silent from now on",
                  logs::field("node_id", label.node_id), logs::field("plugin_id", label.plugin_id),
                  logs::field("path", label.path), logs::field("bound_ms", static_cast<std::int64_t>(ms)));
    if (commands::AppHandle* app = main_thread::app_handle()) {
      // The function is noexcept, so an exception from building or sending the event would
      // terminate the process; the event is dropped instead.
      try {
        (void)app->emit("audio://node_error",
                        nlohmann::json{{"nodeId", label.node_id}, {"error", error::AppError::plugin(text).display()}});
      } catch (...) {
      }
    }
  }
};

BoundedNode::BoundedNode(std::shared_ptr<Shared> shared, std::thread thread) noexcept
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

std::expected<BoundedNode, HostedNode> BoundedNode::spawn(HostedNode node, HostedLabel label,
                                                          std::chrono::nanoseconds bound) {
  auto shared = std::make_shared<Shared>(std::move(node), std::move(label), bound);
  try {
    // The lambda copies the shared pointer, giving the thread its own hold on the state.
    std::thread thread([shared, name = fmt::format("plugin:{}", shared->label.node_id)] {
      runtime::set_current_thread_name(name);
      shared->serve();
    });
    return BoundedNode(std::move(shared), std::move(thread));
  } catch (const std::system_error& failure) {
    TLOG_WARN_AT(TARGET, "plugin: failed to spawn its thread; it runs inline",
                 logs::field("node_id", shared->label.node_id), logs::field("error", failure.code().message()));
    // No thread was started and the move into the BoundedNode was not reached, so the node is
    // still here to hand back.
    return std::unexpected(std::move(shared->node));
  }
}

BoundedNode& BoundedNode::operator=(BoundedNode&& other) noexcept {
  if (this != &other) {
    // The old thread has to be joined or detached first, since assigning over a joinable
    // std::thread terminates the process.
    end();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

BoundedNode::~BoundedNode() { end(); }

void BoundedNode::end() noexcept {
  // A moved-from BoundedNode has no shared state and nothing to end.
  if (!shared_) return;
  bool in_call = false;
  {
    std::lock_guard lock(shared_->mutex);
    // Between calls the phase is Idle, so Asked means a call was given up and has not returned. It
    // is read under the same lock that sets Stop, because joining such a thread could block
    // without limit.
    in_call = shared_->phase == Shared::Phase::Asked;
    shared_->phase = Shared::Phase::Stop;
  }
  shared_->moved.notify_all();
  if (in_call) {
    // The thread holds the instance and the buffer it writes; both go with it.
    thread_.detach();
    TLOG_ERROR_AT(TARGET, "plugin is still inside its process call; its instance and thread are left behind",
                  logs::field("node_id", shared_->label.node_id), logs::field("plugin_id", shared_->label.plugin_id),
                  logs::field("path", shared_->label.path));
  } else if (thread_.joinable()) {
    thread_.join();
  }
  shared_.reset();
}

bool BoundedNode::abandoned() const noexcept { return shared_->given_up.load(std::memory_order_acquire); }

std::uint64_t BoundedNode::silenced_frames() const noexcept {
  return shared_->silenced.load(std::memory_order_relaxed);
}

std::size_t BoundedNode::channels() const noexcept { return shared_->width; }

void BoundedNode::process(std::span<float> samples, std::uint32_t frames) noexcept {
  Shared& s = *shared_;
  // Takes the smallest of the requested frames, 1024 and the whole frames the span holds. With
  // 3000 stereo samples and 1500 frames asked, 1024 frames are processed and the rest stays
  // untouched. The lower limit of 1 keeps a zero width from dividing.
  const auto n = static_cast<std::uint32_t>(
      std::min<std::size_t>({frames, HOSTED_BLOCK_FRAMES, samples.size() / std::max<std::size_t>(s.width, 1)}));
  const std::span<float> block = samples.first(s.width * n);
  const auto silence = [&] {
    std::ranges::fill(block, 0.0f);
    // This counter is in frames, the health counter in samples: a full stereo block adds 1024 here
    // and 2048 there.
    s.silenced.fetch_add(n, std::memory_order_relaxed);
    health::count(health::PLUGIN_ABANDONED_SAMPLES, block.size());
  };
  if (s.given_up.load(std::memory_order_relaxed)) {
    silence();
    return;
  }
  // Written without the lock: no call is under way, so the thread is not using the buffer until
  // the phase below becomes Asked.
  std::ranges::copy(block, s.buffer.begin());
  std::unique_lock lock(s.mutex);
  s.frames = n;
  s.phase = Shared::Phase::Asked;
  s.moved.notify_all();
  // The phase is tested once more when the time runs out, so a result that is Done by then is
  // still used.
  if (s.moved.wait_for(lock, s.bound, [&] { return s.phase == Shared::Phase::Done; })) {
    s.phase = Shared::Phase::Idle;
    lock.unlock();
    std::ranges::copy(std::span(s.buffer).first(block.size()), block.begin());
    return;
  }
  // The buffer stays the thread's: the plugin may still write it.
  s.counted = true;
  // Counted while the mutex is held, so the thread cannot see the counted flag and subtract before
  // this addition. The phase stays Asked, which is how end knows to detach.
  count_abandoned(s.label.name, true);
  s.given_up.store(true, std::memory_order_release);
  lock.unlock();
  silence();
  // Reached once, as later calls return at the given_up test. It comes after unlocking, so logging
  // and the event do not hold up the thread.
  s.tell_given_up();
}

HostedEffect HostedEffect::create_bounded(HostedNode node, HostedLabel label, std::chrono::nanoseconds bound) {
  const std::size_t channels = node.channels();
  const std::uint32_t latency = node.latency();
  auto spawned = BoundedNode::spawn(std::move(node), std::move(label), bound);
  // Without its thread the plugin runs inline and no time limit applies. Latency is the plugin's
  // own on both paths, since the caller waits for each block.
  if (!spawned) return HostedEffect(Inner(std::move(spawned.error())), channels, latency);
  return HostedEffect(Inner(std::move(*spawned)), channels, latency);
}

void HostedEffect::process(std::span<float> samples, std::uint32_t frames) noexcept {
  if (auto* node = std::get_if<HostedNode>(&inner_)) {
    node->process(samples, frames);
    return;
  }
  if (auto* bounded = std::get_if<BoundedNode>(&inner_)) {
    bounded->process(samples, frames);
    return;
  }
  auto& offload = std::get<effects::offload::Offload>(inner_);
  // The offload takes its length from the span, so frames is not used here and anything beyond
  // 1024 frames is cut off.
  offload.process(samples.first(std::min(samples.size(), channels_ * HOSTED_BLOCK_FRAMES)));
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes: 1, 2, 3 gives 0, 16, 8, 3, which is
    // "AQID".
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero bits: a lone 0xFF gives indexes 63 and 48, so "/w==".
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // Empty text passes this test and decodes to no bytes.
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::size_t padding = 0;
    if (last) {
      // Padding is recognised only in the last group and only from its end; any other '=' fails
      // the table look-up below.
      if (text[at + 3] == '=') padding = text[at + 2] == '=' ? 2 : 1;
    }
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[at + k];
      if (k >= 4 - padding) {
        // A padded place adds six zero bits, so the decoded bytes sit at the same positions in
        // every group.
        n <<= 6;
        continue;
      }
      const std::int8_t v = DECODE[static_cast<unsigned char>(c)];
      if (v < 0) return std::unexpected(fmt::format("invalid byte {} at offset {}", static_cast<int>(static_cast<unsigned char>(c)), at + k));
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    // One byte fills only the top 8 of the 24 bits. "/w==" gives 0xFF0000 and passes; "/x==" gives
    // 0xFF1000 and is refused, so two texts cannot stand for the same bytes.
    if (padding == 2 && (n & 0xFFFF) != 0) return std::unexpected(fmt::format("invalid last symbol at offset {}", at + 1));
    if (padding == 1 && (n & 0xFF) != 0) return std::unexpected(fmt::format("invalid last symbol at offset {}", at + 2));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::string encode_state(std::string_view plugin_id, std::span<const std::uint8_t> bytes) {
  std::string out(plugin_id);
  out += '|';
  out += base64_encode(bytes);
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_state(std::string_view node_id, std::string_view plugin_id,
                                                      std::string_view text) {
  // The last bar is the separator, as Base64 has no bar; a plugin id containing one still splits
  // correctly. The owner is compared before anything is decoded.
  const auto bar = text.rfind('|');
  if (bar == std::string_view::npos || text.substr(0, bar) != plugin_id) {
    TLOG_WARN_AT(TARGET, "discarding state saved by another plugin", logs::field("node_id", std::string(node_id)),
                 logs::field("owner", std::string(plugin_id)));
    return std::nullopt;
  }
  auto bytes = base64_decode(text.substr(bar + 1));
  if (!bytes) {
    TLOG_ERROR_AT(TARGET, "plugin state is not valid base64", logs::field("node_id", std::string(node_id)),
                  logs::field("owner", std::string(plugin_id)), logs::field("err", bytes.error()));
    return std::nullopt;
  }
  return std::move(*bytes);
}

}  // namespace tavrin::audio::plugins::host_api

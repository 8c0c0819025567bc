#include "audio/plugins/host_api.h"

#include "audio/health/health.h"
#include "logs/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace tavrin::audio::plugins::host_api {

namespace {

constexpr std::string_view TARGET = "audio::plugins::host_api";
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decode_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr std::array<std::int8_t, 256> DECODE = decode_table();

}  // namespace

nlohmann::ordered_json to_json(const PluginStatus& status) {
  nlohmann::ordered_json out;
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
  const auto bad = std::ranges::count_if(block, [](float v) { return !std::isfinite(v); });
  if (bad == 0) return;
  std::ranges::fill(block, 0.0f);
  health::count(health::PLUGIN_NON_FINITE_BLOCKS, 1);
}

HostedProcessor::HostedProcessor(HostedNode node, std::size_t channels)
    : node_(std::move(node)), channels_(channels) {
  buffer_.reserve(channels * HOSTED_BLOCK_FRAMES);
}

void HostedProcessor::process(std::span<const float> in, std::vector<float>& out) {
  buffer_.assign(in.begin(), in.end());
  const std::size_t frames = channels_ == 0 ? 0 : in.size() / channels_;
  node_.process(buffer_, static_cast<std::uint32_t>(frames));
  out.insert(out.end(), buffer_.begin(), buffer_.end());
}

HostedEffect HostedEffect::create(HostedNode node, bool offload, std::string_view name) {
  const std::size_t channels = node.channels();
  const std::uint32_t latency = node.latency();
  if (!offload) return HostedEffect(Inner(std::move(node)), channels, latency);
  auto spawned =
      effects::offload::Offload::spawn(name, std::make_unique<HostedProcessor>(std::move(node), channels), channels);
  if (spawned) {
    return HostedEffect(Inner(std::move(*spawned)), channels,
                        latency + static_cast<std::uint32_t>(HOSTED_BLOCK_FRAMES));
  }
  // The offload has logged why it did not start.
  auto& processor = static_cast<HostedProcessor&>(*spawned.error());
  return HostedEffect(Inner(std::move(processor.node())), channels, latency);
}

void HostedEffect::process(std::span<float> samples, std::uint32_t frames) noexcept {
  if (auto* node = std::get_if<HostedNode>(&inner_)) {
    node->process(samples, frames);
    return;
  }
  auto& offload = std::get<effects::offload::Offload>(inner_);
  offload.process(samples.first(std::min(samples.size(), channels_ * HOSTED_BLOCK_FRAMES)));
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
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
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::size_t padding = 0;
    if (last) {
      if (text[at + 3] == '=') padding = text[at + 2] == '=' ? 2 : 1;
    }
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[at + k];
      if (k >= 4 - padding) {
        n <<= 6;
        continue;
      }
      const std::int8_t v = DECODE[static_cast<unsigned char>(c)];
      if (v < 0) return std::unexpected(fmt::format("invalid byte {} at offset {}", static_cast<int>(static_cast<unsigned char>(c)), at + k));
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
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

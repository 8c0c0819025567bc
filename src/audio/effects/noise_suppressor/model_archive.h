#pragma once

// The DeepFilterNet 3 model as published: a gzip-compressed tar of its three networks and the
// "config.ini" they were trained with. Loading checks that the configuration has the shape the
// signal path is built for.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavrin::audio::effects::noise_suppressor {

struct ModelArchive {
  std::vector<std::byte> encoder;      // enc.onnx
  std::vector<std::byte> erb_decoder;  // erb_dec.onnx
  std::vector<std::byte> df_decoder;   // df_dec.onnx
  std::string config;                  // config.ini
};

// Errors begin "model archive: ".
std::expected<ModelArchive, std::string> load_model_archive(std::span<const std::byte> bytes);

// The archive embedded at build time; empty when the build names none.
std::span<const std::byte> embedded_model_archive() noexcept;

}  // namespace tavrin::audio::effects::noise_suppressor

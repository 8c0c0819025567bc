/*
 * Picks the networks for the signal path by one test, whether the archive bytes are empty.
 * Non-empty bytes always end in an error, either the archive's own fault or the lack of an
 * inference engine.
 */
#include "audio/effects/noise_suppressor/engine_factory.h"

#include <fmt/format.h>

#include <memory>

#include "audio/effects/noise_suppressor/dfn3.h"
#include "audio/effects/noise_suppressor/estimator.h"
#include "audio/effects/noise_suppressor/model_archive.h"

namespace tavrin::audio::effects::noise_suppressor {

std::expected<EngineBox, std::string> create_engine_from(std::span<const std::byte> archive,
                                                         const EngineParams& params) {
  if (archive.empty()) {
    auto engine = Dfn3Engine::create(std::make_unique<StatisticalNetworks>(), params);
    if (!engine) return std::unexpected(std::move(engine.error()));
    return EngineBox(std::move(*engine));
  }
  auto model = load_model_archive(archive);
  // The loader's prefix stays inside this one, as in "dfn3 engine: model archive: enc.onnx is
  // missing".
  if (!model) return std::unexpected(fmt::format("dfn3 engine: {}", model.error()));
  return std::unexpected(
      std::string("dfn3 engine: enc.onnx: this build has no inference engine to run the model's networks"));
}

std::expected<EngineBox, std::string> create_engine(const EngineParams& params) {
  return create_engine_from(embedded_model_archive(), params);
}

// Looks only at whether bytes are embedded and does not load them, so a damaged archive gets the
// same description.
const char* engine_description() noexcept {
  return embedded_model_archive().empty() ? "statistical estimator"
                                          : "DeepFilterNet 3 model (networks not runnable in this build)";
}

}  // namespace tavrin::audio::effects::noise_suppressor

#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "audio/effects/noise_suppressor/speech_enhancer.h"

namespace tavrin::audio::effects::noise_suppressor {

// The engine this build carries: with no model archive embedded, the signal path over the
// statistical estimator; with one, the archive is loaded and checked, and creation fails, since
// the build has no inference engine to run its networks.
std::expected<EngineBox, std::string> create_engine(const EngineParams& params);

// The same choice for the given archive bytes (empty: the estimator).
std::expected<EngineBox, std::string> create_engine_from(std::span<const std::byte> archive,
                                                         const EngineParams& params);

// "statistical estimator" or "DeepFilterNet 3 model (networks not runnable in this build)".
const char* engine_description() noexcept;

}  // namespace tavrin::audio::effects::noise_suppressor

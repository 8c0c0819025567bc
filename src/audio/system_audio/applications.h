#pragma once

// The applications that play audio at this moment, for the picker of "appAudio" nodes. The bundle
// id is an application's identity everywhere: the node stores it and the application capture
// finds the application's streams by it.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "audio/pw_enum/pw_enum.h"
#include "error/app_error.h"

namespace tavrin::audio::system_audio {

struct AudioApplication {
  std::string bundle_id;  // "application.process.binary", or the name when that is missing or empty
  std::string name;       // "application.name", or "node.name" when that is missing
  std::optional<std::string> icon;  // never filled by the listing: icons are asked for separately

  friend bool operator==(const AudioApplication&, const AudioApplication&) = default;
};

// {"bundleId", "name", "icon"} in that order; "icon" only when present.
nlohmann::ordered_json to_json(const AudioApplication& app);

}  // namespace tavrin::audio::system_audio

namespace tavrin::audio::system_audio::linux_os {

// The applications of `streams` (announcement order): streams with an empty "application.name",
// or with neither name, are left out; one entry per bundle id (the first stream's), sorted stably
// by the Unicode lower-case form of the name, byte by byte.
std::vector<AudioApplication> applications_of(const std::vector<pw_enum::AppStreamNode>& streams);

// Runs snapshot on a thread of its own and waits for it. Fails with "pipewire: {}" or
// "pipewire enumeration thread panicked".
std::expected<std::vector<AudioApplication>, error::AppError> list_audio_applications();

// The listing on the calling thread, which owns every PipeWire object it makes.
std::expected<std::vector<AudioApplication>, error::AppError> snapshot();

}  // namespace tavrin::audio::system_audio::linux_os

#pragma once

#include <string>

namespace tavrin::audio::tts_stream {

// Why one connection attempt of a text-to-speech session ended. A failure that is not
// retryable holds the session loop for 30 s before its next attempt.
struct SessionFailure {
  std::string message;  // shown to the user in the status
  bool retryable = true;
  friend bool operator==(const SessionFailure&, const SessionFailure&) = default;
};

}  // namespace tavrin::audio::tts_stream

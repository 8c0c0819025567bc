#pragma once

// The two frames a text-to-speech session sends on its demand socket: the hello, then the
// announcement of the user's demand for the event's speech in one language. Compact JSON with
// keys in ascending byte order.

#include <string>
#include <string_view>

namespace tavrin::audio::tts_stream {

struct DemandFrames {
  std::string hello;
  std::string announcement;
};

// The ids and the ticket are the media ticket's demand values; `language` is the session's
// normalised language.
DemandFrames demand_frames(std::string_view demand_event_id, std::string_view demand_client_id,
                           std::string_view language, std::string_view demand_ticket);

}  // namespace tavrin::audio::tts_stream

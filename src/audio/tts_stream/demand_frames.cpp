#include "audio/tts_stream/demand_frames.h"

#include <nlohmann/json.hpp>

namespace tavrin::audio::tts_stream {

DemandFrames demand_frames(std::string_view demand_event_id, std::string_view demand_client_id,
                           std::string_view language, std::string_view demand_ticket) {
  // nlohmann's objects keep their keys sorted; dump() without an indent is compact.
  const nlohmann::json hello = {{"clientId", demand_client_id}, {"clientType", "tts_tavrin"},
                                {"countsAsViewer", false},      {"eventId", demand_event_id},
                                {"lastSeq", 0},                 {"op", "hello"}};
  const nlohmann::json announcement = {{"clientId", demand_client_id}, {"consumer", "tavrin"},
                                       {"enabled", true},              {"eventId", demand_event_id},
                                       {"lang", language},             {"op", "event.tts.user"},
                                       {"ticket", demand_ticket}};
  // Invalid UTF-8 in a value is replaced rather than thrown on: the frame still goes out.
  return {hello.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
          announcement.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace tavrin::audio::tts_stream

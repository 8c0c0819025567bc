/*
 * Ties three IPC arguments to their keys and enum types; json::decode_arg does the reading, and
 * the command name is passed along because failure texts quote it.
 */
#include "audio/graph/enumerations.h"

#include "json/command_args.h"

namespace tavrin::audio::graph {

json::Result<OpusApplication> decode_opus_application(std::string_view command, const json::CommandArgs& args) {
  return json::decode_arg<OpusApplication>(command, args, "opusApplication");
}

json::Result<NetCodec> decode_codec(std::string_view command, const json::CommandArgs& args) {
  return json::decode_arg<NetCodec>(command, args, "codec");
}

json::Result<WebRtcProfile> decode_profile(std::string_view command, const json::CommandArgs& args) {
  return json::decode_arg<WebRtcProfile>(command, args, "profile");
}

}  // namespace tavrin::audio::graph

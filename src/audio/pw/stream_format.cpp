/*
 * Serialises one raw audio format into the object's own buffer and keeps a pointer to the result,
 * so a copied object's pointer would still refer to the source's storage.
 */
#include "audio/pw/stream_format.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

namespace tavrin::audio::pw {

StreamFormat::StreamFormat() {
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, storage_.data(), static_cast<std::uint32_t>(storage_.size()));
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32_LE;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  info.rate = STREAM_RATE;
  info.channels = STREAM_CHANNELS;
  pod_ = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
}

}  // namespace tavrin::audio::pw

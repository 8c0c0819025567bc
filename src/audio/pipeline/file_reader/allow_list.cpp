/*
 * Decides which FFmpeg demuxers and codecs may be used, and derives the decoder name list from the
 * same codec check, so the two cannot disagree.
 */
#include "audio/pipeline/file_reader/allow_list.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avstring.h>
}

namespace tavrin::audio::pipeline::file_reader {

bool demuxer_allowed(const char* name) noexcept {
  // Both sides may be lists and one shared entry is enough: "mov,mp4,m4a,3gp,3g2,mj2" passes
  // through "mov". A null name is refused.
  static const std::string list(ALLOWED_DEMUXERS);
  return name != nullptr && av_match_list(name, list.c_str(), ',') > 0;
}

bool codec_allowed(AVCodecID id) noexcept {
  // FFmpeg numbers every PCM codec from AV_CODEC_ID_PCM_S16LE and every ADPCM codec from
  // AV_CODEC_ID_ADPCM_IMA_QT, each block ending where the next family starts.
  if (id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT) return true;
  if (id >= AV_CODEC_ID_ADPCM_IMA_QT && id < AV_CODEC_ID_AMR_NB) return true;
  // Codecs outside the two blocks are admitted one by one; Opus, for example, falls to the default
  // and is refused.
  switch (id) {
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_ALAC: return true;
    default: return false;
  }
}

const std::string& allowed_decoder_names() {
  // Built once, on the first call.
  static const std::string names = [] {
    std::string out;
    void* it = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&it)) {
      if (!av_codec_is_decoder(codec) || !codec_allowed(codec->id)) continue;
      if (!out.empty()) out += ',';
      out += codec->name;
    }
    return out;
  }();
  return names;
}

}  // namespace tavrin::audio::pipeline::file_reader

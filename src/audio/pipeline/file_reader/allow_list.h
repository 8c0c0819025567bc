#pragma once

#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace tavrin::audio::pipeline::file_reader {

// FFmpeg recognises far more than the audio files we play, among them playlist and
// concatenation demuxers that open further paths or URLs named inside a file. Only these
// containers and codecs are ever opened.

// Demuxers of WAV, AIFF, Ogg, Matroska/WebM, MP4/M4A/MOV, CAF, MPEG audio, FLAC and ADTS AAC,
// comma-separated as FFmpeg's format_whitelist option takes them.
inline constexpr std::string_view ALLOWED_DEMUXERS = "wav,aiff,ogg,matroska,webm,mov,mp4,m4a,caf,mp3,flac,aac";

// Whether a demuxer (FFmpeg's name, which may itself be a comma-separated list such as
// "mov,mp4,m4a,3gp,3g2,mj2") is one of ours.
bool demuxer_allowed(const char* name) noexcept;

// PCM, ADPCM, MPEG audio layers I-III, FLAC, Vorbis, AAC and ALAC.
bool codec_allowed(AVCodecID id) noexcept;

// Names of every registered decoder of an allowed codec, comma-separated, for FFmpeg's
// codec_whitelist option (which also covers the decoders opened while probing stream details).
const std::string& allowed_decoder_names();

}  // namespace tavrin::audio::pipeline::file_reader

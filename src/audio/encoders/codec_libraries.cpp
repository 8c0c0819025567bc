// libFLAC, LAME and libogg, loaded on the first FLAC, MP3 or Opus recording instead of with the
// program. The program links their headers only: each entry point called is defined here and
// forwards to the library's own, all of one library's resolved together on its first call.

#include "audio/encoders/codec_libraries.h"

#include "lib/lazy_library.h"

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <lame/lame.h>
#include <ogg/ogg.h>

namespace {

namespace lazy_flac {

// Names the symbols looked up in libFLAC. The forwarders below reach them as members of entries(),
// so a new forwarder needs its name here first. The last name is a data array rather than a
// function, so it has no forwarder and is read by flac_init_status_text() instead.
#define TAVRIN_FLAC_ENTRIES(X)                             \
  X(FLAC__stream_decoder_delete)                           \
  X(FLAC__stream_decoder_finish)                           \
  X(FLAC__stream_decoder_get_bits_per_sample)              \
  X(FLAC__stream_decoder_get_channels)                     \
  X(FLAC__stream_decoder_get_sample_rate)                  \
  X(FLAC__stream_decoder_init_file)                        \
  X(FLAC__stream_decoder_new)                              \
  X(FLAC__stream_decoder_process_until_end_of_stream)      \
  X(FLAC__stream_encoder_delete)                           \
  X(FLAC__stream_encoder_finish)                           \
  X(FLAC__stream_encoder_get_resolved_state_string)        \
  X(FLAC__stream_encoder_get_state)                        \
  X(FLAC__stream_encoder_init_stream)                      \
  X(FLAC__stream_encoder_new)                              \
  X(FLAC__stream_encoder_process_interleaved)              \
  X(FLAC__stream_encoder_set_bits_per_sample)              \
  X(FLAC__stream_encoder_set_blocksize)                    \
  X(FLAC__stream_encoder_set_channels)                     \
  X(FLAC__stream_encoder_set_compression_level)            \
  X(FLAC__stream_encoder_set_max_lpc_order)                \
  X(FLAC__stream_encoder_set_max_residual_partition_order) \
  X(FLAC__stream_encoder_set_sample_rate)                  \
  X(FLAC__StreamEncoderInitStatusString)

// The number is the library's binary interface version. It has to match the headers used in the
// build, because argument types and enumerators are taken from those headers.
constexpr const char* FLAC_LIBRARY = "libFLAC.so.12";

// Provides this namespace's entries(). Each library is expanded in its own namespace so that the
// three tables do not collide, and using one codec does not require the others to be installed.
TAVRIN_LAZY_LIBRARY(TAVRIN_FLAC_ENTRIES, FLAC_LIBRARY)

}  // namespace lazy_flac

namespace lazy_lame {

// Each name here has a forwarder below. Calling another LAME function elsewhere needs both a line
// here and a forwarder, since the program does not link the library itself.
#define TAVRIN_LAME_ENTRIES(X)                 \
  X(lame_close)                                \
  X(lame_encode_buffer_ieee_float)             \
  X(lame_encode_buffer_interleaved_ieee_float) \
  X(lame_encode_flush)                         \
  X(lame_get_lametag_frame)                    \
  X(lame_init)                                 \
  X(lame_init_params)                          \
  X(lame_set_bWriteVbrTag)                     \
  X(lame_set_brate)                            \
  X(lame_set_in_samplerate)                    \
  X(lame_set_num_channels)                     \
  X(lame_set_quality)

constexpr const char* LAME_LIBRARY = "libmp3lame.so.0";

TAVRIN_LAZY_LIBRARY(TAVRIN_LAME_ENTRIES, LAME_LIBRARY)

}  // namespace lazy_lame

namespace lazy_ogg {

// Covers stream handling only; each of these names has a forwarder at the end of the file.
#define TAVRIN_OGG_ENTRIES(X) \
  X(ogg_stream_clear)         \
  X(ogg_stream_flush)         \
  X(ogg_stream_init)          \
  X(ogg_stream_packetin)

constexpr const char* OGG_LIBRARY = "libogg.so.0";

TAVRIN_LAZY_LIBRARY(TAVRIN_OGG_ENTRIES, OGG_LIBRARY)

}  // namespace lazy_ogg

}  // namespace

namespace tavrin::audio::encoders {

// The table entry is a pointer to the library's array of strings, so it is dereferenced before
// indexing. The status is not range-checked and must be a value libFLAC returned. The text belongs
// to the library and must not be freed.
const char* flac_init_status_text(FLAC__StreamEncoderInitStatus status) noexcept {
  return (*lazy_flac::entries().FLAC__StreamEncoderInitStatusString)[status];
}

}  // namespace tavrin::audio::encoders

extern "C" {

// From here on the definitions take the libraries' own names with C linkage, so code compiled
// against their headers binds to them. Each signature must match its header declaration. The call
// goes through the table member, because the bare name would call the forwarder itself without
// end.
void FLAC__stream_decoder_delete(FLAC__StreamDecoder* a) { lazy_flac::entries().FLAC__stream_decoder_delete(a); }
FLAC__bool FLAC__stream_decoder_finish(FLAC__StreamDecoder* a) {
  return lazy_flac::entries().FLAC__stream_decoder_finish(a);
}
// This value and the two below come from decoded frames, so they mean something only once decoding
// has started.
uint32_t FLAC__stream_decoder_get_bits_per_sample(const FLAC__StreamDecoder* a) {
  return lazy_flac::entries().FLAC__stream_decoder_get_bits_per_sample(a);
}
uint32_t FLAC__stream_decoder_get_channels(const FLAC__StreamDecoder* a) {
  return lazy_flac::entries().FLAC__stream_decoder_get_channels(a);
}
uint32_t FLAC__stream_decoder_get_sample_rate(const FLAC__StreamDecoder* a) {
  return lazy_flac::entries().FLAC__stream_decoder_get_sample_rate(a);
}
// The last pointer is handed back to each callback, so the object behind it must outlive the
// decoding.
FLAC__StreamDecoderInitStatus FLAC__stream_decoder_init_file(FLAC__StreamDecoder* a, const char* b,
                                                             FLAC__StreamDecoderWriteCallback c,
                                                             FLAC__StreamDecoderMetadataCallback d,
                                                             FLAC__StreamDecoderErrorCallback e, void* f) {
  return lazy_flac::entries().FLAC__stream_decoder_init_file(a, b, c, d, e, f);
}
FLAC__StreamDecoder* FLAC__stream_decoder_new() { return lazy_flac::entries().FLAC__stream_decoder_new(); }
// True means that no fatal error stopped the decoder. Damaged frames are reported through the
// error callback, so a caller has to look at both.
FLAC__bool FLAC__stream_decoder_process_until_end_of_stream(FLAC__StreamDecoder* a) {
  return lazy_flac::entries().FLAC__stream_decoder_process_until_end_of_stream(a);
}
void FLAC__stream_encoder_delete(FLAC__StreamEncoder* a) { lazy_flac::entries().FLAC__stream_encoder_delete(a); }
// Encodes what is still buffered and may call the write, seek and metadata callbacks, so their
// target must still be alive. It also resets the encoder's state and settings, so an error state
// has to be read before this call.
FLAC__bool FLAC__stream_encoder_finish(FLAC__StreamEncoder* a) {
  return lazy_flac::entries().FLAC__stream_encoder_finish(a);
}
const char* FLAC__stream_encoder_get_resolved_state_string(const FLAC__StreamEncoder* a) {
  return lazy_flac::entries().FLAC__stream_encoder_get_resolved_state_string(a);
}
FLAC__StreamEncoderState FLAC__stream_encoder_get_state(const FLAC__StreamEncoder* a) {
  return lazy_flac::entries().FLAC__stream_encoder_get_state(a);
}
// Settings must be complete before this call, since the setters fail on an initialised encoder. It
// already writes the stream's start through the write callback, so the target must be ready. A
// seek callback requires a tell callback too.
FLAC__StreamEncoderInitStatus FLAC__stream_encoder_init_stream(FLAC__StreamEncoder* a,
                                                               FLAC__StreamEncoderWriteCallback b,
                                                               FLAC__StreamEncoderSeekCallback c,
                                                               FLAC__StreamEncoderTellCallback d,
                                                               FLAC__StreamEncoderMetadataCallback e, void* f) {
  return lazy_flac::entries().FLAC__stream_encoder_init_stream(a, b, c, d, e, f);
}
// The other encoder functions need the pointer made here, so this is where an encoder's use
// begins. It returns null when memory runs out.
FLAC__StreamEncoder* FLAC__stream_encoder_new() { return lazy_flac::entries().FLAC__stream_encoder_new(); }
// The count is in samples per channel: for 4096 stereo frames c is 4096 and b holds 8192 values.
// Each value must fit the configured bit depth, for 24 bits -8388608 to 8388607.
FLAC__bool FLAC__stream_encoder_process_interleaved(FLAC__StreamEncoder* a, const FLAC__int32* b, uint32_t c) {
  return lazy_flac::entries().FLAC__stream_encoder_process_interleaved(a, b, c);
}
FLAC__bool FLAC__stream_encoder_set_bits_per_sample(FLAC__StreamEncoder* a, uint32_t b) {
  return lazy_flac::entries().FLAC__stream_encoder_set_bits_per_sample(a, b);
}
FLAC__bool FLAC__stream_encoder_set_blocksize(FLAC__StreamEncoder* a, uint32_t b) {
  return lazy_flac::entries().FLAC__stream_encoder_set_blocksize(a, b);
}
FLAC__bool FLAC__stream_encoder_set_channels(FLAC__StreamEncoder* a, uint32_t b) {
  return lazy_flac::entries().FLAC__stream_encoder_set_channels(a, b);
}
// A level is a preset that overwrites several settings, among them the LPC order and the residual
// partition order. Explicit values for those two must therefore be set after it.
FLAC__bool FLAC__stream_encoder_set_compression_level(FLAC__StreamEncoder* a, uint32_t b) {
  return lazy_flac::entries().FLAC__stream_encoder_set_compression_level(a, b);
}
FLAC__bool FLAC__stream_encoder_set_max_lpc_order(FLAC__StreamEncoder* a, uint32_t b) {
  return lazy_flac::entries().FLAC__stream_encoder_set_max_lpc_order(a, b);
}
FLAC__bool FLAC__stream_encoder_set_max_residual_partition_order(FLAC__StreamEncoder* a, uint32_t b) {
  return lazy_flac::entries().FLAC__stream_encoder_set_max_residual_partition_order(a, b);
}
FLAC__bool FLAC__stream_encoder_set_sample_rate(FLAC__StreamEncoder* a, uint32_t b) {
  return lazy_flac::entries().FLAC__stream_encoder_set_sample_rate(a, b);
}

int lame_close(lame_global_flags* a) { return lazy_lame::entries().lame_close(a); }
// The count d is per channel and f is the size of the output buffer in bytes. The result is the
// number of bytes produced, possibly 0 while LAME buffers input, or negative on error. LAME's
// worst case is 1.25 x d + 7200 bytes, so 4096 samples need 12320.
int lame_encode_buffer_ieee_float(lame_t a, const float* b, const float* c, const int d, unsigned char* e,
                                  const int f) {
  return lazy_lame::entries().lame_encode_buffer_ieee_float(a, b, c, d, e, f);
}
// Reads left and right in pairs, so b holds 2 x c floats.
int lame_encode_buffer_interleaved_ieee_float(lame_t a, const float* b, const int c, unsigned char* d, const int e) {
  return lazy_lame::entries().lame_encode_buffer_interleaved_ieee_float(a, b, c, d, e);
}
// Ends the stream by encoding what LAME still holds; up to 7200 bytes can come out.
int lame_encode_flush(lame_global_flags* a, unsigned char* b, int c) {
  return lazy_lame::entries().lame_encode_flush(a, b, c);
}
// The tag describes the finished stream, so it is fetched after the flush and before lame_close().
// A result larger than c means the buffer was too small and nothing was written.
size_t lame_get_lametag_frame(const lame_global_flags* a, unsigned char* b, size_t c) {
  return lazy_lame::entries().lame_get_lametag_frame(a, b, c);
}
lame_global_flags* lame_init() { return lazy_lame::entries().lame_init(); }
// Fixes the configuration, so it comes after the setters and before the first encode call. A
// negative result means the settings were not accepted.
int lame_init_params(lame_global_flags* a) { return lazy_lame::entries().lame_init_params(a); }
int lame_set_bWriteVbrTag(lame_global_flags* a, int b) { return lazy_lame::entries().lame_set_bWriteVbrTag(a, b); }
int lame_set_brate(lame_global_flags* a, int b) { return lazy_lame::entries().lame_set_brate(a, b); }
int lame_set_in_samplerate(lame_global_flags* a, int b) { return lazy_lame::entries().lame_set_in_samplerate(a, b); }
int lame_set_num_channels(lame_global_flags* a, int b) { return lazy_lame::entries().lame_set_num_channels(a, b); }
int lame_set_quality(lame_global_flags* a, int b) { return lazy_lame::entries().lame_set_quality(a, b); }

// Frees the storage inside the stream state but not the structure itself, which stays with the
// caller.
int ogg_stream_clear(ogg_stream_state* a) { return lazy_ogg::entries().ogg_stream_clear(a); }
// Forces out a page even when it is not full, and returns 0 once nothing is left, so it can be
// called in a loop. The page points into the stream's own memory and has to be written out before
// the stream is used again.
int ogg_stream_flush(ogg_stream_state* a, ogg_page* b) { return lazy_ogg::entries().ogg_stream_flush(a, b); }
// The second argument is the serial number stamped on the stream's pages.
int ogg_stream_init(ogg_stream_state* a, int b) { return lazy_ogg::entries().ogg_stream_init(a, b); }
// Copies the packet's bytes into the stream, so the caller may reuse its buffer afterwards.
int ogg_stream_packetin(ogg_stream_state* a, ogg_packet* b) { return lazy_ogg::entries().ogg_stream_packetin(a, b); }

}  // extern "C"

// libavformat and libavcodec, loaded on the first call into either instead of with the program,
// and libavutil (with its hardware-decoding stacks) on the first call into it.
// With the libraries they pull in (over a hundred: codecs, network and hardware-decoding
// stacks), loading them took a large share of every start, also of every run that never opens a
// media file. The program links neither: each entry point it calls is defined here and forwards
// to the library's own, all of them resolved together on the first call.

#include "audio/ffmpeg/libraries.h"

#include "lib/lazy_library.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

namespace {

// Expanded twice, once into the slots of Entries and once into the resolve calls, so the two
// cannot drift apart. Each name also needs a forwarding definition at the end of the file: a
// forwarder whose name is not listed does not compile, for want of a slot.
#define TAVRIN_AVCODEC_ENTRIES(X)  \
  X(av_codec_is_decoder)           \
  X(av_codec_iterate)              \
  X(av_packet_alloc)               \
  X(av_packet_free)                \
  X(av_packet_unref)               \
  X(avcodec_alloc_context3)        \
  X(avcodec_find_decoder)          \
  X(avcodec_flush_buffers)         \
  X(avcodec_free_context)          \
  X(avcodec_get_name)              \
  X(avcodec_open2)                 \
  X(avcodec_parameters_to_context) \
  X(avcodec_receive_frame)         \
  X(avcodec_send_packet)

// The list a name stands in decides which handle and which library name it is resolved with.
#define TAVRIN_AVFORMAT_ENTRIES(X) \
  X(av_find_best_stream)           \
  X(av_find_input_format)          \
  X(av_probe_input_buffer2)        \
  X(av_read_frame)                 \
  X(avformat_alloc_context)        \
  X(avformat_close_input)          \
  X(avformat_find_stream_info)     \
  X(avformat_open_input)           \
  X(avformat_seek_file)            \
  X(avio_alloc_context)            \
  X(avio_context_free)

// Kept apart from the other two lists so that calling one of these opens libavutil through its own
// table, without asking for the demuxers and decoders.
#define TAVRIN_AVUTIL_ENTRIES(X) \
  X(av_dict_free)                \
  X(av_dict_set)                 \
  X(av_frame_alloc)              \
  X(av_frame_free)               \
  X(av_frame_unref)              \
  X(av_free)                     \
  X(av_freep)                    \
  X(av_log_set_level)            \
  X(av_malloc)                   \
  X(av_match_list)               \
  X(av_rescale_q)                \
  X(av_rescale_rnd)              \
  X(av_strerror)                 \
  X(av_tx_init)                  \
  X(av_tx_uninit)

// One slot for each listed name, called like the function itself; the forwarders reach it as a
// member, which keeps them from calling themselves.
struct UtilEntries {
  TAVRIN_AVUTIL_ENTRIES(TAVRIN_LAZY_SLOT)
};

// Codec and format slots share one struct, so the first call into either library opens both.
struct Entries {
  TAVRIN_AVCODEC_ENTRIES(TAVRIN_LAZY_SLOT)
  TAVRIN_AVFORMAT_ENTRIES(TAVRIN_LAZY_SLOT)
};

// The major versions of the headers built against name the libraries: their ABI is the one the
// callers were compiled for.
constexpr const char* AVCODEC_LIBRARY = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
// Adjacent literals join at compile time, so a header major of N gives "libavformat.so.N".
// AV_STRINGIFY expands its argument before quoting it; a plain # would quote the macro's name
// instead.
constexpr const char* AVFORMAT_LIBRARY = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
// Taken from libavutil's own header, because the three libraries number their ABI separately.
constexpr const char* AVUTIL_LIBRARY = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);

using tavrin::lib::open_library;
using tavrin::lib::resolve;

// A program without these libraries could not start at all while it linked them; now it ends
// here, on first use, with the loader's text.
const Entries& entries() {
  // A function-local static is initialised once: threads that arrive during the first call wait
  // for it, and later calls only check that it is done.
  static const Entries loaded = [] {
    Entries e;
    // Neither handle is closed here, since the pointers stored in e lead into the libraries, which
    // have to stay loaded for as long as the forwarders can be called.
    void* avcodec = open_library(AVCODEC_LIBRARY);
    void* avformat = open_library(AVFORMAT_LIBRARY);
// Uses the locals avcodec and e, so it works only inside this lambda. For av_packet_free it
// expands to resolve(avcodec, AVCODEC_LIBRARY, "av_packet_free", e.av_packet_free); with the
// semicolon included, because the list puts no separator between its items.
#define TAVRIN_RESOLVE_AVCODEC(name) resolve(avcodec, AVCODEC_LIBRARY, #name, e.name);
#define TAVRIN_RESOLVE_AVFORMAT(name) resolve(avformat, AVFORMAT_LIBRARY, #name, e.name);
    // Looks up each listed name now, including those that this run may not come to call.
    TAVRIN_AVCODEC_ENTRIES(TAVRIN_RESOLVE_AVCODEC)
    TAVRIN_AVFORMAT_ENTRIES(TAVRIN_RESOLVE_AVFORMAT)
#undef TAVRIN_RESOLVE_AVCODEC
#undef TAVRIN_RESOLVE_AVFORMAT
    return e;
  }();
  // The table is const once filled, so threads read it without a lock.
  return loaded;
}

// libavutil alone: the noise suppressor's transforms and the error texts need no demuxer.
const UtilEntries& util_entries() {
  // A static of its own, independent of the one in entries(): neither function calls the other, so
  // they may be first used in either order.
  static const UtilEntries loaded = [] {
    UtilEntries e;
    void* avutil = open_library(AVUTIL_LIBRARY);
#define TAVRIN_RESOLVE_AVUTIL(name) resolve(avutil, AVUTIL_LIBRARY, #name, e.name);
    TAVRIN_AVUTIL_ENTRIES(TAVRIN_RESOLVE_AVUTIL)
#undef TAVRIN_RESOLVE_AVUTIL
    return e;
  }();
  return loaded;
}

}  // namespace

namespace tavrin::audio::ffmpeg {

// Does ahead of time what the first calls would do, so a caller can choose when the loading cost
// falls. A repeated call finds both tables filled and loads nothing.
void load_libraries() {
  (void)util_entries();
  (void)entries();
}

}  // namespace tavrin::audio::ffmpeg

extern "C" {

// libavutil
void av_dict_free(AVDictionary** m) { util_entries().av_dict_free(m); }
// These definitions carry the C linkage and the signatures of the headers, so code compiled
// against the headers links to them without any change.
int av_dict_set(AVDictionary** pm, const char* key, const char* value, int flags) {
  return util_entries().av_dict_set(pm, key, value, flags);
}
AVFrame* av_frame_alloc(void) { return util_entries().av_frame_alloc(); }
void av_frame_free(AVFrame** frame) { util_entries().av_frame_free(frame); }
void av_frame_unref(AVFrame* frame) { util_entries().av_frame_unref(frame); }
// The arguments are not looked at here: even av_free(nullptr) loads the library if it is the first
// call into libavutil, and the null is then left to the library.
void av_free(void* ptr) { util_entries().av_free(ptr); }
void av_freep(void* ptr) { util_entries().av_freep(ptr); }
// Setting the log level is itself a first use, so doing it at start-up would load libavutil there.
void av_log_set_level(int level) { util_entries().av_log_set_level(level); }
void* av_malloc(size_t size) { return util_entries().av_malloc(size); }
int av_match_list(const char* name, const char* list, char separator) {
  return util_entries().av_match_list(name, list, separator);
}
// Converts a count from time base bq to cq: 96000 ticks of 1/48000 s become 2000 ticks of 1/1000
// s.
int64_t av_rescale_q(int64_t a, AVRational bq, AVRational cq) { return util_entries().av_rescale_q(a, bq, cq); }
int64_t av_rescale_rnd(int64_t a, int64_t b, int64_t c, enum AVRounding rnd) {
  return util_entries().av_rescale_rnd(a, b, c, rnd);
}
int av_strerror(int errnum, char* errbuf, size_t errbuf_size) {
  return util_entries().av_strerror(errnum, errbuf, errbuf_size);
}
// The library hands back the transform through tx as a pointer to its own function, so later
// transforms call it directly and do not pass through this file.
int av_tx_init(AVTXContext** ctx, av_tx_fn* tx, enum AVTXType type, int inv, int len, const void* scale,
               uint64_t flags) {
  return util_entries().av_tx_init(ctx, tx, type, inv, len, scale, flags);
}
void av_tx_uninit(AVTXContext** ctx) { util_entries().av_tx_uninit(ctx); }

// libavcodec
int av_codec_is_decoder(const AVCodec* codec) { return entries().av_codec_is_decoder(codec); }
// The position of the walk lives in the caller's opaque, so the forwarder keeps no state between
// calls.
const AVCodec* av_codec_iterate(void** opaque) { return entries().av_codec_iterate(opaque); }
// Packets belong to libavcodec and frames to libavutil: allocating a packet fills the codec and
// format table, allocating a frame only the libavutil one.
AVPacket* av_packet_alloc(void) { return entries().av_packet_alloc(); }
void av_packet_free(AVPacket** pkt) { entries().av_packet_free(pkt); }
void av_packet_unref(AVPacket* pkt) { entries().av_packet_unref(pkt); }
AVCodecContext* avcodec_alloc_context3(const AVCodec* codec) { return entries().avcodec_alloc_context3(codec); }
const AVCodec* avcodec_find_decoder(enum AVCodecID id) { return entries().avcodec_find_decoder(id); }
void avcodec_flush_buffers(AVCodecContext* avctx) { entries().avcodec_flush_buffers(avctx); }
void avcodec_free_context(AVCodecContext** avctx) { entries().avcodec_free_context(avctx); }
// Even asking for a codec's name goes through entries(), so as a first call it costs the loading
// of both libraries.
const char* avcodec_get_name(enum AVCodecID id) { return entries().avcodec_get_name(id); }
int avcodec_open2(AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options) {
  return entries().avcodec_open2(avctx, codec, options);
}
int avcodec_parameters_to_context(AVCodecContext* codec, const AVCodecParameters* par) {
  return entries().avcodec_parameters_to_context(codec, par);
}
int avcodec_receive_frame(AVCodecContext* avctx, AVFrame* frame) {
  return entries().avcodec_receive_frame(avctx, frame);
}
int avcodec_send_packet(AVCodecContext* avctx, const AVPacket* avpkt) {
  return entries().avcodec_send_packet(avctx, avpkt);
}

// libavformat
int av_find_best_stream(AVFormatContext* ic, enum AVMediaType type, int wanted_stream_nb, int related_stream,
                        const AVCodec** decoder_ret, int flags) {
  return entries().av_find_best_stream(ic, type, wanted_stream_nb, related_stream, decoder_ret, flags);
}
const AVInputFormat* av_find_input_format(const char* short_name) { return entries().av_find_input_format(short_name); }
int av_probe_input_buffer2(AVIOContext* pb, const AVInputFormat** fmt, const char* url, void* logctx,
                           unsigned int offset, unsigned int max_probe_size) {
  return entries().av_probe_input_buffer2(pb, fmt, url, logctx, offset, max_probe_size);
}
int av_read_frame(AVFormatContext* s, AVPacket* pkt) { return entries().av_read_frame(s, pkt); }
AVFormatContext* avformat_alloc_context(void) { return entries().avformat_alloc_context(); }
void avformat_close_input(AVFormatContext** s) { entries().avformat_close_input(s); }
int avformat_find_stream_info(AVFormatContext* ic, AVDictionary** options) {
  return entries().avformat_find_stream_info(ic, options);
}
int avformat_open_input(AVFormatContext** ps, const char* url, const AVInputFormat* fmt, AVDictionary** options) {
  return entries().avformat_open_input(ps, url, fmt, options);
}
int avformat_seek_file(AVFormatContext* s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags) {
  return entries().avformat_seek_file(s, stream_index, min_ts, ts, max_ts, flags);
}
// The callback types must repeat the header's exactly. C functions cannot be overloaded, so a
// header that declares them differently stops the build here. The pointers are passed on
// untouched, and the library calls the program's functions directly.
AVIOContext* avio_alloc_context(unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
                                int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
                                int (*write_packet)(void* opaque, uint8_t* buf, int buf_size),
                                int64_t (*seek)(void* opaque, int64_t offset, int whence)) {
  return entries().avio_alloc_context(buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek);
}
void avio_context_free(AVIOContext** s) { entries().avio_context_free(s); }

}  // extern "C"

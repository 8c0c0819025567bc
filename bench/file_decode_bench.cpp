// Decode throughput of the audio-file reader's path (our AVIO, allow-listed demuxer and decoder,
// conversion to interleaved f32, channel mapping) on 10-minute FLAC and MP3 files made at start,
// as multiples of real time (audio seconds per second of CPU time, which a busy machine disturbs
// less than wall time), against plain FFmpeg decoding of the same file as the baseline.

#include "audio/pipeline/file_reader/opened_decoder.h"
#include "audio/pipeline/file_reader/sample_convert.h"
#include "bench/ratio_reporter.h"
#include "tests/support/test_media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tavrin::audio::pipeline::file_reader;

constexpr int SECONDS = 600;
constexpr int RATE = 44100;

struct Files {
  testing::TempDir dir;
  std::string flac = dir.file("ten-minutes.flac");
  std::string mp3 = dir.file("ten-minutes.mp3");
  bool ok = false;

  Files() {
    // Two independent pink-noise channels: no easy stereo redundancy for the codecs.
    const std::string graph = "anoisesrc=color=pink:amplitude=0.3:seed=1:sample_rate=44100:duration=" +
                              std::to_string(SECONDS) + "[l];anoisesrc=color=pink:amplitude=0.3:seed=2:" +
                              "sample_rate=44100:duration=" + std::to_string(SECONDS) + "[r];[l][r]amerge=inputs=2";
    auto make = [&](const std::string& out, std::vector<std::string> codec) {
      std::vector<std::string> argv{"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", graph};
      argv.insert(argv.end(), codec.begin(), codec.end());
      argv.push_back(out);
      return testing::run_program(argv) == 0;
    };
    ok = make(flac, {"-c:a", "flac"}) && make(mp3, {"-c:a", "libmp3lame", "-b:a", "192k"});
  }
};

Files& files() {
  static Files f;
  return f;
}

const std::string& path_of(int which) { return which == 0 ? files().flac : files().mp3; }

void BM_ReaderDecode(benchmark::State& state) {
  if (!files().ok) return state.SkipWithError("could not make the files");
  const std::string& path = path_of(static_cast<int>(state.range(0)));
  std::vector<float> scratch, mapped;
  std::size_t frames = 0;
  for (auto _ : state) {
    auto dec = open_decoder(path);
    if (!dec) return state.SkipWithError(dec.error().display().c_str());
    for (;;) {
      auto step = dec->next(scratch);
      if (!step || step->kind == DecodeStep::Kind::End) break;
      if (step->kind != DecodeStep::Kind::Block) continue;
      map_channels(scratch, step->channels, dec->channels(), mapped);
      frames += step->frames;
      benchmark::DoNotOptimize(mapped.data());
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / RATE, benchmark::Counter::kIsRate);
}

// FFmpeg's own demuxing and decoding of the same file, left in the decoder's sample format.
void BM_PlainFfmpegDecode(benchmark::State& state) {
  if (!files().ok) return state.SkipWithError("could not make the files");
  const std::string& path = path_of(static_cast<int>(state.range(0)));
  std::size_t frames = 0;
  for (auto _ : state) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return state.SkipWithError("open");
    avformat_find_stream_info(fmt, nullptr);
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[index]->codecpar);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == index && avcodec_send_packet(ctx, pkt) >= 0) {
        while (avcodec_receive_frame(ctx, frame) >= 0) {
          frames += static_cast<std::size_t>(frame->nb_samples);
          benchmark::DoNotOptimize(frame->extended_data[0]);
        }
      }
      av_packet_unref(pkt);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / RATE, benchmark::Counter::kIsRate);
}

// Argument 0: FLAC, 1: MP3.
BENCHMARK(BM_ReaderDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFfmpegDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("making %d-second FLAC and MP3 files...\n", SECONDS);
  std::fflush(stdout);
  (void)files();
  tavrin::bench::RatioReporter reporter(
      std::vector<std::pair<std::string, std::string>>{{"BM_ReaderDecode", "BM_PlainFfmpegDecode"}}, true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

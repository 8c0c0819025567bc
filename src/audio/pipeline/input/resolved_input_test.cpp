/*
 * Checks what resolution reports and refuses, using real files made in a temporary directory. The
 * ResolveAudioFileTest cases probe files directly: formats, a file swapped between resolution and
 * reading, unusable content, and the limits of rate and width. The ResolveInputTest cases go
 * through resolve_input to see that each kind of spec takes its own branch. Refusals are mostly
 * compared by their full display text, so a change of wording in the code has to be made here as
 * well.
 */
#include "audio/pipeline/input/resolved_input.h"

#include "audio/pipeline/file_reader/opened_decoder.h"
#include "tests/support/test_media.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <vector>

namespace tavrin::audio::pipeline::input {
namespace {

using file_reader::testing::TempDir;

// One generated file: source is the FFmpeg filter that produces the signal, args are further
// output options, and rate and channels are what probing must report.
struct Made {
  const char* name;
  const char* file;
  const char* source;
  std::vector<std::string> args;
  std::uint32_t rate;
  std::uint32_t channels;
};

TEST(ResolveAudioFileTest, ReportsRateAndChannelsOfTheFile) {
  // The sine source is mono, so rows without "-ac" expect 1 channel. FFmpeg picks the output
  // format from the extension, which is why the misnamed file needs "-f flac" to hold FLAC at all.
  const Made cases[] = {
      {"mono wav", "mono.wav", "sine=sample_rate=22050:duration=0.2", {}, 22050, 1},
      {"stereo mp3", "st.mp3", "sine=sample_rate=44100:duration=0.2", {"-ac", "2", "-c:a", "libmp3lame"}, 44100, 2},
      {"5.1 flac", "s.flac", "sine=sample_rate=96000:duration=0.2", {"-ac", "6"}, 96000, 6},
      {"ogg vorbis", "v.ogg", "sine=sample_rate=48000:duration=0.2", {"-ac", "2", "-c:a", "libvorbis"}, 48000, 2},
      {"m4a aac", "a.m4a", "sine=sample_rate=32000:duration=0.2", {"-c:a", "aac"}, 32000, 1},
      {"caf alac", "a.caf", "sine=sample_rate=44100:duration=0.2", {"-ac", "2", "-c:a", "alac"}, 44100, 2},
      // The extension is only a hint: the content decides.
      {"flac named .mp3", "really-flac.mp3", "sine=sample_rate=48000:duration=0.2", {"-f", "flac"}, 48000, 1},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.file(c.file);
    ASSERT_TRUE(file_reader::testing::ffmpeg_make(path, c.source, c.args)) << c.name;
    auto r = resolve_audio_file(path);
    // The message after << is evaluated only on failure, so error() is not called on a good
    // result.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    // Compares the whole struct, so the kind, the path and both numbers must match.
    EXPECT_EQ(*r, (ResolvedInput{ResolvedInput::AudioFile{c.channels, path}, c.rate})) << c.name;
  }
}

// The reader is handed the file its resolution opened, unless the path names another file by then.
TEST(ResolveAudioFileTest, TheReaderSeesTheFileAtThePathWhenItOpens) {
  TempDir dir;
  const std::string path = dir.file("swapped.wav");
  // Interleaved samples: 2 * 4800 values are 4800 stereo frames, and 3 * 2205 values are 6615 mono
  // frames. The two files differ in rate, channels and length, so each expectation below tells
  // which one was opened.
  const std::vector<float> two_channels(2 * 4800, 0.25f), one_channel(3 * 2205, 0.25f);
  struct Case {
    const char* name;
    bool replaced;
  };
  for (const auto& c : {Case{"unchanged", false}, Case{"replaced", true}}) {
    file_reader::testing::write_f32_wav(path, 48000, 2, two_channels);
    // This successful resolution matters beyond its result: it leaves the opened file behind for
    // open_decoder to find.
    ASSERT_TRUE(resolve_audio_file(path)) << c.name;
    if (c.replaced) {
      const std::string other = dir.file("other.wav");
      file_reader::testing::write_f32_wav(other, 22050, 1, one_channel);
      // A rename puts a different file at the path, while one that is already open keeps its old
      // content. Handing that one on would give 48000 Hz where 22050 Hz is expected. Writing over
      // the path in place would not make this difference.
      ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    }
    auto opened = file_reader::open_decoder(path);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().display();
    EXPECT_EQ(opened->sample_rate(), c.replaced ? 22050u : 48000u) << c.name;
    EXPECT_EQ(opened->channels(), c.replaced ? 1u : 2u) << c.name;
    EXPECT_EQ(opened->total_frames(), c.replaced ? 6615u : 4800u) << c.name;
  }
}

// Each path must fail at a certain stage: missing, special and NUL-bearing paths at the open, text
// and playlists at the format, and a silent video at the search for an audio track.
TEST(ResolveAudioFileTest, RefusesWhatItCannotPlay) {
  TempDir dir;
  const std::string text = dir.file("notes.wav");
  file_reader::testing::write_text(text, "these are my notes, not a sound\n");
  // FFmpeg would take this for FLAC on the strength of its name alone.
  const std::string named_flac = dir.file("notes.flac");
  file_reader::testing::write_text(named_flac, "these are my notes, not a sound\n");
  // Playlist and concatenation files name other resources; opening them would read paths or
  // URLs chosen by whoever wrote the file.
  const std::string concat = dir.file("concat.wav");
  file_reader::testing::write_text(concat, "ffconcat version 1.0\nfile '/etc/hostname'\n");
  const std::string hls = dir.file("list.mp3");
  file_reader::testing::write_text(hls, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://127.0.0.1:9/a.ts\n"
                                        "#EXT-X-ENDLIST\n");
  // testsrc yields pictures only, so the container and its format are accepted and the lack of
  // audio is what gets reported.
  const std::string video = dir.file("video.mkv");
  ASSERT_TRUE(file_reader::testing::ffmpeg_make(video, "testsrc=duration=0.2:size=32x32:rate=5", {"-c:v", "ffv1"}));
  const std::string missing = dir.file("missing.flac");
  const std::string fifo = dir.file("pipe.wav");
  // Creates the pipe with no writer; the resolution must refuse it without blocking, or the test
  // would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string display;  // whole text, or the prefix when `prefix_only`
    bool prefix_only;
  };
  // The NUL is added as std::string(1, '\0') because a plain literal would end there and the rest
  // of the path would be lost. The expected message carries the NUL as well, so the comparison
  // shows that the path is reported whole.
  const Case cases[] = {
      {missing, "audio stream error: open " + missing + ": No such file or directory (os error 2)", false},
      {dir.path().string(), "audio stream error: open " + dir.path().string() + ": not a regular file", false},
      // Opening a pipe for reading would wait for a writer for good.
      {fifo, "audio stream error: open " + fifo + ": not a regular file", false},
      {"/dev/zero", "audio stream error: open /dev/zero: not a regular file", false},
      // Cut at its NUL, the path would name the text file above.
      {text + std::string(1, '\0') + ".flac",
       "audio stream error: open " + text + std::string(1, '\0') + ".flac: Invalid argument (os error 22)", false},
      {text, "audio stream error: unsupported format " + text + ": ", true},
      {named_flac, "audio stream error: unsupported format " + named_flac + ": ", true},
      {concat, "audio stream error: unsupported format " + concat + ": container concat is not accepted", false},
      {hls, "audio stream error: unsupported format " + hls + ": container hls is not accepted", false},
      {video, "audio stream error: no audio track in " + video, false},
  };
  for (const auto& c : cases) {
    auto r = resolve_audio_file(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().kind(), error::AppError::Kind::Stream);
    // For the plain text files the cause is left open, so only the start is fixed; the size check
    // then makes sure that the message doesn't stop after the colon.
    if (c.prefix_only) {
      EXPECT_TRUE(r.error().display().starts_with(c.display)) << r.error().display();
      EXPECT_GT(r.error().display().size(), c.display.size()) << "a cause follows";
    } else {
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
}

// A file may declare any rate. At 1 Hz its recording would tick once in 1024 s (a stop waited
// that long) and a resampler from it would reserve hundreds of megabytes.
TEST(ResolveAudioFileTest, RatesOutsideWhatTheEngineConvertsAreRefused) {
  struct Case {
    std::uint32_t rate;
    const char* display;  // empty: accepted
  };
  // Both limits are inclusive: 8000 and 768000 pass, while their outer neighbours 7999 and 768001
  // fail. The refusal names the resampler because resolve_audio_file passes on the error of
  // check_rate unchanged.
  const Case cases[] = {
      {1, "audio stream error: resampler init: sample rate 1 Hz is outside 8000..768000 Hz"},
      {7999, "audio stream error: resampler init: sample rate 7999 Hz is outside 8000..768000 Hz"},
      {768001, "audio stream error: resampler init: sample rate 768001 Hz is outside 8000..768000 Hz"},
      {8000, ""},
      {768000, ""},
  };
  TempDir dir;
  // 128 zeros, which are 64 stereo frames. Two channels keep the width check out of play, so the
  // rate alone decides.
  const std::vector<float> silence(2 * 64);
  for (const Case& c : cases) {
    const std::string path = dir.file(std::to_string(c.rate) + ".wav");
    file_reader::testing::write_f32_wav(path, c.rate, 2, silence);
    auto r = resolve_audio_file(path);
    if (*c.display == '\0') {
      ASSERT_TRUE(r.has_value()) << c.rate << ": " << r.error().display();
      EXPECT_EQ(r->sample_rate, c.rate);
    } else {
      ASSERT_FALSE(r.has_value()) << c.rate;
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
}

TEST(ResolveAudioFileTest, FilesWiderThanTheLimitAreRefused) {
  TempDir dir;
  // The limit itself, the first width above it and one far beyond. Each file holds 64 frames, so
  // the largest has 512 * 64 = 32768 samples.
  for (const std::uint16_t channels : {std::uint16_t{64}, std::uint16_t{65}, std::uint16_t{512}}) {
    const std::string path = dir.file(std::to_string(channels) + ".wav");
    file_reader::testing::write_f32_wav(path, 48000, channels, std::vector<float>(std::size_t{channels} * 64));
    auto r = resolve_audio_file(path);
    if (channels <= MAX_INPUT_CHANNELS) {
      ASSERT_TRUE(r.has_value()) << channels << ": " << r.error().display();
      // std::get throws if the result is of another kind, so this line checks the alternative as
      // well as the count.
      EXPECT_EQ(std::get<ResolvedInput::AudioFile>(r->kind).channels, std::uint32_t{channels});
    } else {
      ASSERT_FALSE(r.has_value()) << channels;
      // A validation error displays with "invalid graph: " in front, where the stream errors of
      // the other tests have "audio stream error: ". The limit is written out as 64, so changing
      // MAX_INPUT_CHANNELS breaks this text on purpose-built files of 65 and 512 channels.
      EXPECT_EQ(r.error().display(),
                fmt::format("invalid graph: audio file {} has {} channels; at most 64 are supported", path, channels));
    }
  }
}

TEST(ResolveInputTest, CapturesAt48kAndFilesByProbing) {
  TempDir dir;
  const std::string path = dir.file("in.flac");
  ASSERT_TRUE(file_reader::testing::ffmpeg_make(path, "sine=sample_rate=44100:duration=0.2", {"-ac", "2"}));
  using S = graph::InputSpec;
  using R = ResolvedInput;
  // Captures must keep their ids and flags unchanged at 48000 Hz, and SystemAudio appears with
  // both values so that a fixed flag would show. The file row differs from the defaults in rate
  // and channels, which only probing can supply.
  const std::pair<S, R> cases[] = {
      {S{S::Microphone{"alsa_input.usb"}}, R{R::Microphone{"alsa_input.usb"}, 48000}},
      {S{S::Microphone{"monitor:alsa_output.pci"}}, R{R::Microphone{"monitor:alsa_output.pci"}, 48000}},
      {S{S::SystemAudio{true}}, R{R::SystemAudio{true}, 48000}},
      {S{S::SystemAudio{false}}, R{R::SystemAudio{false}, 48000}},
      {S{S::AppAudio{"org.example.Player"}}, R{R::AppAudio{"org.example.Player"}, 48000}},
      {S{S::AudioFile{path}}, R{R::AudioFile{2, path}, 44100}},
  };
  for (const auto& [spec, want] : cases) {
    auto got = resolve_input(spec);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, want);
  }
  // A file error must come through resolve_input unchanged. text() is compared here because it
  // begins with the message itself, without the prefix that display() adds.
  auto missing = resolve_input(S{S::AudioFile{dir.file("gone.wav")}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("open ")) << missing.error().display();
}

TEST(ResolveInputTest, NetworkInputsHaveNoResolvedForm) {
  using S = graph::InputSpec;
  // One spec for each kind that falls into the last branch of resolve_input. Their field values
  // play no part, since that branch never reads them.
  for (const S& spec : {S{S::Tts{"ev1", "de"}}, S{S::NetReceiver{5004}},
                        S{S::WebRtc{"collab", 64000, graph::OpusApplication::Audio}}}) {
    auto got = resolve_input(spec);
    ASSERT_FALSE(got.has_value());
    // Compares whole errors, unlike the display checks above.
    EXPECT_EQ(got.error(), error::AppError::stream("network inputs have no capture device"));
  }
}

}  // namespace
}  // namespace tavrin::audio::pipeline::input

#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct AVChannelLayout;
struct AVFormatContext;
struct AVStream;

namespace tavrin::audio::pipeline::file_reader {

// Bytes read from the file per call into FFmpeg's buffered stream.
inline constexpr std::size_t READ_BUFFER_BYTES = 65536;

// Where opening stopped; each caller words the failure its own way.
enum class OpenStage : std::uint8_t {
  Open,           // the file could not be opened; cause: the system's text
  Probe,          // no accepted container recognised; cause: FFmpeg's text or ours
  NoAudioTrack,   // the container holds no audio track
  NoCodecParams,  // the audio track names no codec
  NoSampleRate,   // the audio track gives no sample rate
};

struct OpenError {
  OpenStage stage;
  std::string cause;  // empty where the stage says it all
};

// The default audio track of an opened file, as both the resolution and the reader see it.
struct TrackInfo {
  int stream_index = -1;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;      // at least 1
  std::uint64_t total_frames = 0;  // 0 when the file does not say
};

// One audio file opened for demuxing, read only through our own AVIO over the descriptor we
// opened: FFmpeg never opens a path or URL itself, only allow-listed demuxers are probed into
// and only allow-listed decoders are opened while it gathers stream details.
class MediaFile {
 public:
  static std::expected<MediaFile, OpenError> open(std::string_view path);

  // A file opened to learn its track is opened again straight away by its reader, and
  // gathering the stream details (FFmpeg matches the first packets against every demuxer) is
  // most of an open's cost. `keep` holds an opened file for a while (a few at most, each for a
  // few seconds); `open_kept` hands the reader the one kept for `path` while the path still
  // names that file unchanged (device, inode, size, change times), else opens it afresh.
  static void keep(MediaFile file);
  static std::expected<MediaFile, OpenError> open_kept(std::string_view path);

  MediaFile(MediaFile&&) noexcept;
  MediaFile& operator=(MediaFile&&) noexcept;
  ~MediaFile();

  AVFormatContext* format() const noexcept;
  AVStream* stream() const noexcept;
  const TrackInfo& track() const noexcept { return track_; }

  struct Io;  // the descriptor, our AVIO and the demuxer; defined where the callbacks live

 private:
  MediaFile(std::unique_ptr<Io> io, TrackInfo track) noexcept;
  friend struct KeptFiles;

  std::unique_ptr<Io> io_;
  TrackInfo track_;
};

// The channel count of a track's channel description: the count it states, raised to at least
// 1; a track with no channel description at all counts as stereo.
std::uint32_t channel_count(const AVChannelLayout& layout) noexcept;

// The extension of the path's last component when there is one and it is valid UTF-8, else
// empty. ".bashrc" has none.
std::string_view extension_hint(std::string_view path) noexcept;

}  // namespace tavrin::audio::pipeline::file_reader

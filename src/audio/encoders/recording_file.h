#pragma once

// The file every recorder writes: how it is opened, its 8192-byte write buffer, and what a failed
// write leaves behind.
//
// Contract
// - open never blocks: a named pipe, a device or a socket at the path is refused ("not a regular
//   file"), whether or not something reads at its other end.
// - Bytes are appended in whole units (a PCM frame, an Ogg page, an encoder's output); the file
//   on disk, once written out, always ends at a unit boundary. When a write fails after part of
//   the buffer reached the file, the written part leaves the buffer and the file is cut back to
//   the last unit boundary it holds: nothing is ever written twice, and the buffer still holds
//   exactly the units that are not yet in the file.
// - One thread at a time; nothing is locked or shared.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"

namespace tavrin::audio::encoders {

using FileResult = std::expected<void, error::AppError>;

class RecordingFile {
 public:
  enum class Create : std::uint8_t {
    Replace,    // created when missing, truncated when present
    Exclusive,  // fails when anything exists at the path
  };

  static constexpr std::size_t BUFFER_BYTES = 8192;

  // The system's reason on failure ("No such file or directory (os error 2)", "not a regular
  // file"); the recorder puts it into its own text.
  static std::expected<RecordingFile, std::string> open(const std::string& path, Create mode);
  // Why open would refuse `path` as far as can be told without creating or emptying anything:
  // something other than a regular file is there, or its folder takes no new file. None when
  // nothing stands in the way.
  static std::optional<std::string> refusal(const std::string& path);

  RecordingFile(RecordingFile&& other) noexcept;
  RecordingFile& operator=(RecordingFile&&) = delete;
  ~RecordingFile();

  // Every `unit_bytes` bytes after `origin` is a unit boundary (PCM frames after their header);
  // without it, each append is one unit.
  void set_fixed_units(std::uint64_t origin, std::uint64_t unit_bytes) noexcept;

  // Appends one whole unit, made of `parts` in order. When it does not fit the buffer, the buffer
  // is written out first; a unit larger than the buffer goes straight to the file. `what` names a
  // failed write ("write wav").
  FileResult append(std::span<const std::uint8_t> part, std::string_view what);
  FileResult append(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second, std::string_view what);

  // Writes out the buffer.
  FileResult drain(std::string_view what);
  // Writes out the buffer, then moves the file position to `offset` (for rewriting a header);
  // later appends write from there on.
  FileResult seek(std::uint64_t offset, std::string_view drain_what, std::string_view seek_what);
  // Rewrites `bytes` at `offset` inside the file (a header field). The buffer must be empty, or
  // the position be brought back with return_to_written_end before the next append.
  FileResult write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::string_view seek_what,
                      std::string_view write_what);
  // Writes out the buffer (a failure carries `what`), then moves the file position to the end.
  FileResult seek_end(std::string_view what);
  // Drops every buffered or written byte past `end` (a unit boundary): what a failed call had
  // already added is taken back.
  void cut_back(std::uint64_t end) noexcept;

  // Moves the file position back to the end of what the file holds, without writing out the
  // buffer: after rewriting a header while the buffer cannot be written (a full disk), later
  // appends then still land at the end.
  FileResult return_to_written_end(std::string_view what);

  // Where the next appended byte lands in the file.
  std::uint64_t position() const noexcept { return file_pos_ + buffer_.size(); }
  // Bytes in the file itself, the buffer left out.
  std::uint64_t written() const noexcept { return file_size_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  void close() noexcept;

 private:
  explicit RecordingFile(int fd) noexcept;
  // Writes `bytes` at the file position; on failure after `k` bytes, cuts back as the contract
  // says (`buffered` tells whether `bytes` is the buffer).
  FileResult write_out(std::span<const std::uint8_t> bytes, bool buffered, std::string_view what);
  void cut_to_boundary(std::uint64_t reached) noexcept;
  std::uint64_t boundary_at_or_before(std::uint64_t reached) const noexcept;
  void truncate_file(std::uint64_t size) noexcept;

  static constexpr std::size_t MAX_MARKS = 128;

  int fd_;
  std::vector<std::uint8_t> buffer_;  // capacity BUFFER_BYTES; holds the bytes from file_pos_ on
  std::uint64_t file_pos_ = 0;        // the descriptor's position
  std::uint64_t file_size_ = 0;       // bytes in the file
  std::uint64_t fixed_origin_ = 0;
  std::uint64_t fixed_unit_ = 0;      // 0: units are the appends
  std::array<std::uint64_t, MAX_MARKS> marks_{};  // ends of the buffered units, ascending
  std::size_t mark_count_ = 0;
};

}  // namespace tavrin::audio::encoders

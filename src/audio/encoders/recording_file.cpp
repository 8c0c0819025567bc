/*
 * Collects appended units in memory and writes them to a regular file through a POSIX descriptor.
 * The next byte's place is file_pos_ plus the buffer's length, so writes, seeks and cuts keep
 * file_pos_, file_size_ and the descriptor's own offset in step. Appends go through drain to
 * write_out, which treats a failure at the file's end differently from one while rewriting inside
 * it. At the end, the file is cut to a unit boundary found from the fixed unit size or the
 * recorded marks. Drain before close, which drops what is still buffered.
 */
#include "audio/encoders/recording_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error/os_error.h"

namespace tavrin::audio::encoders {

namespace {

error::AppError os_failure(std::string_view what, int err) {
  return error::AppError::stream(fmt::format("{}: {}", what, tavrin::error::os_error_text(err)));
}

constexpr std::string_view NOT_REGULAR = "not a regular file";

}  // namespace

std::expected<RecordingFile, std::string> RecordingFile::open(const std::string& path, Create mode) {
  // O_NONBLOCK keeps a named pipe from holding us in open() until a reader comes; without a
  // reader the open fails with ENXIO instead.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (mode == Create::Exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    const int err = errno;
    if (err == ENXIO) return std::unexpected(std::string(NOT_REGULAR));
    return std::unexpected(tavrin::error::os_error_text(err));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(tavrin::error::os_error_text(err));
  }
  // Devices, and pipes that have a reader, open without an error, so the type is checked on the
  // descriptor itself rather than on the path.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string(NOT_REGULAR));
  }
  // The flags are read first so that clearing O_NONBLOCK leaves the other status flags as they
  // are.
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(tavrin::error::os_error_text(err));
  }
  return RecordingFile(fd);
}

std::optional<std::string> RecordingFile::refusal(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::string(NOT_REGULAR);
    if (::access(path.c_str(), W_OK) != 0) return tavrin::error::os_error_text(errno);
    return std::nullopt;
  }
  // "a/b.wav" gives "a", "b.wav" gives "." and "/b.wav" gives "/". A missing folder also ends up
  // here, and access then supplies the reason.
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // Creating an entry needs both write and search permission on the folder.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return tavrin::error::os_error_text(errno);
  return std::nullopt;
}

RecordingFile::RecordingFile(int fd) noexcept : fd_(fd) { buffer_.reserve(BUFFER_BYTES); }

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
RecordingFile::RecordingFile(RecordingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      file_pos_(other.file_pos_),
      file_size_(other.file_size_),
      fixed_origin_(other.fixed_origin_),
      fixed_unit_(other.fixed_unit_),
      marks_(other.marks_),
      mark_count_(other.mark_count_) {}

RecordingFile::~RecordingFile() { close(); }

void RecordingFile::set_fixed_units(std::uint64_t origin, std::uint64_t unit_bytes) noexcept {
  fixed_origin_ = origin;
  fixed_unit_ = unit_bytes;
}

// Buffered bytes are discarded, not written. Setting fd_ to -1 makes a second call, such as the
// destructor's, harmless.
void RecordingFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_ = {};
  mark_count_ = 0;
}

FileResult RecordingFile::append(std::span<const std::uint8_t> part, std::string_view what) {
  return append(part, {}, what);
}

FileResult RecordingFile::append(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                                 std::string_view what) {
  const std::size_t total = first.size() + second.size();
  // With 8000 bytes buffered, a 300-byte unit would pass 8192, so the buffer goes out first.
  // Without fixed units a full mark table forces the same, since the new unit's end could not be
  // recorded. If the drain fails, the new unit is not taken.
  if (buffer_.size() + total > BUFFER_BYTES || (fixed_unit_ == 0 && mark_count_ == MAX_MARKS)) {
    if (auto r = drain(what); !r) return r;
  }
  // A unit this large has made the check above drain the buffer, so it is empty here and file_pos_
  // is where the unit starts.
  if (total > BUFFER_BYTES) {
    const std::uint64_t start = file_pos_;
    // A failure anywhere leaves the unit out entirely.
    if (second.empty()) return write_out(first, false, what);
    if (auto r = write_out(first, false, what); !r) return r;
    // This write starts in the middle of the unit, where file_pos_ is no unit boundary. The cut
    // made by write_out could therefore leave the first part behind, and cut_back removes it.
    if (auto r = write_out(second, false, what); !r) {
      cut_back(start);
      return r;
    }
    return {};
  }
  buffer_.insert(buffer_.end(), first.begin(), first.end());
  buffer_.insert(buffer_.end(), second.begin(), second.end());
  // Taken after both inserts, so position() is the end of this unit.
  if (fixed_unit_ == 0) marks_[mark_count_++] = position();
  return {};
}

FileResult RecordingFile::drain(std::string_view what) {
  if (buffer_.empty()) return {};
  if (auto r = write_out(buffer_, true, what); !r) return r;
  buffer_.clear();
  mark_count_ = 0;
  return {};
}

FileResult RecordingFile::seek(std::uint64_t offset, std::string_view drain_what, std::string_view seek_what) {
  if (auto r = drain(drain_what); !r) return r;
  // file_size_ keeps its value, which is how write_out later recognises a write inside the file.
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(os_failure(seek_what, errno));
  file_pos_ = offset;
  return {};
}

FileResult RecordingFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                                   std::string_view seek_what, std::string_view write_what) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(os_failure(seek_what, errno));
  file_pos_ = offset;
  return write_out(bytes, false, write_what);
}

FileResult RecordingFile::seek_end(std::string_view what) {
  if (auto r = drain(what); !r) return r;
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return std::unexpected(os_failure(what, errno));
  file_pos_ = static_cast<std::uint64_t>(end);
  file_size_ = file_pos_;
  return {};
}

FileResult RecordingFile::return_to_written_end(std::string_view what) {
  // Goes to file_size_ rather than SEEK_END, so bytes left behind by a failed truncation are
  // overwritten.
  if (::lseek(fd_, static_cast<off_t>(file_size_), SEEK_SET) < 0) return std::unexpected(os_failure(what, errno));
  file_pos_ = file_size_;
  return {};
}

void RecordingFile::cut_back(std::uint64_t end) noexcept {
  // The cut falls in the buffer or at its edge. With file_pos_ 1000, 500 bytes buffered and end
  // 1200, the first 200 buffered bytes stay and marks above 1200 go.
  if (end >= file_pos_) {
    buffer_.resize(std::min<std::size_t>(buffer_.size(), static_cast<std::size_t>(end - file_pos_)));
    while (mark_count_ > 0 && marks_[mark_count_ - 1] > end) --mark_count_;
    return;
  }
  // The cut falls inside the file, so the whole buffer lies past it.
  buffer_.clear();
  mark_count_ = 0;
  truncate_file(end);
  file_pos_ = end;
  file_size_ = end;
}

FileResult RecordingFile::write_out(std::span<const std::uint8_t> bytes, bool buffered, std::string_view what) {
  // Decided before writing, because it selects the recovery: cut back at the end of the file, or
  // keep the partial progress inside it.
  const bool appending = file_pos_ >= file_size_;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno; reporting EIO ends the loop instead of retrying
    // forever.
    const int err = n < 0 ? errno : EIO;
    const std::uint64_t reached = file_pos_ + done;
    if (appending) {
      cut_to_boundary(reached);
    } else {
      // Rewriting inside the file: what reached it stays, the rest is still to be written.
      if (buffered) buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
      // For a buffered write position() is unchanged, as file_pos_ gains what the buffer just
      // lost.
      file_pos_ = reached;
    }
    return std::unexpected(os_failure(what, err));
  }
  file_pos_ += done;
  // Rewriting 4 bytes at offset 40 of a 1000-byte file leaves the size at 1000.
  file_size_ = std::max(file_size_, file_pos_);
  return {};
}

std::uint64_t RecordingFile::boundary_at_or_before(std::uint64_t reached) const noexcept {
  std::uint64_t best = file_pos_;  // always a unit boundary while appending
  // With origin 44, unit 4 and reached 55, 11 / 4 * 4 is 8, so the boundary is 52.
  if (fixed_unit_ != 0 && reached >= fixed_origin_)
    best = std::max(best, fixed_origin_ + (reached - fixed_origin_) / fixed_unit_ * fixed_unit_);
  // Marks ascend, so the scan can stop at the first one beyond reached.
  for (std::size_t i = 0; i < mark_count_ && marks_[i] <= reached; ++i) best = std::max(best, marks_[i]);
  return best;
}

void RecordingFile::cut_to_boundary(std::uint64_t reached) noexcept {
  const std::uint64_t cut = boundary_at_or_before(reached);
  if (cut < reached) truncate_file(cut);
  // The bytes up to the cut are in the file now; the buffer keeps what follows it.
  const auto kept_from = static_cast<std::size_t>(cut - file_pos_);
  // An oversized unit is written with the buffer empty, so kept_from can exceed the buffer's size
  // and is limited to it.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(std::min(kept_from, buffer_.size())));
  std::size_t first_kept = 0;
  while (first_kept < mark_count_ && marks_[first_kept] <= cut) ++first_kept;
  // Marks 100, 250 and 400 with a cut at 250 leave 400 alone, moved to the front.
  std::copy(marks_.begin() + static_cast<std::ptrdiff_t>(first_kept),
            marks_.begin() + static_cast<std::ptrdiff_t>(mark_count_), marks_.begin());
  mark_count_ -= first_kept;
  file_pos_ = cut;
  file_size_ = cut;
}

void RecordingFile::truncate_file(std::uint64_t size) noexcept {
  // A truncation that fails still leaves the position at the boundary, so the next write
  // overwrites the stray bytes.
  (void)::ftruncate(fd_, static_cast<off_t>(size));
  (void)::lseek(fd_, static_cast<off_t>(size), SEEK_SET);
}

}  // namespace tavrin::audio::encoders

/*
 * Classifies system and Asio error codes into a small set of kinds and renders them as text.
 * IoError::from() looks at the code's category first, because a number means an errno only in the
 * system and generic categories. The debug() methods then build nested text from the kind and the
 * message, with ConnError wrapping an IoError.
 */
#include "runtime/io_error.h"

#include <fmt/format.h>

#include "error/os_error.h"

#include <boost/asio/error.hpp>

#include <cerrno>

namespace tavrin::runtime {

std::string_view kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  // Covers values outside the enumeration, so the caller gets a usable name in every case.
  return "Other";
}

namespace {
// Several errno values can share a kind, and unlisted ones become Other. InvalidData, WriteZero
// and UnexpectedEof do not come from here, as no errno is mapped to them.
IoErrorKind kind_of_errno(int e) {
  switch (e) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EOPNOTSUPP:
    case ENOSYS: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}
}  // namespace

IoError IoError::from(const std::error_code& ec) {
  // Equal numbers in other categories have other meanings, so only these two go through the errno
  // table. ENOENT, for example, becomes NotFound with the text for that errno.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return {kind_of_errno(ec.value()), tavrin::error::os_error_text(ec.value())};
  }
  // Asio reports end of stream in a category of its own, which the errno branch does not match.
  // The constant is converted to std::error_code first so that both sides compare as the same
  // type.
  const boost::system::error_code eof = boost::asio::error::eof;
  if (ec == std::error_code(eof)) return {IoErrorKind::UnexpectedEof, ec.message()};
  return {IoErrorKind::Other, ec.message()};
}

// The :? spec quotes and escapes the text, giving the shape NotFound("some text").
std::string IoError::debug() const { return fmt::format("{}({:?})", kind_name(kind), text); }

std::string ConnError::debug() const {
  // An I/O error nests the full form, as in Io(NotFound("some text")). Otherwise only the text is
  // used and the stored kind is left out, as in Other("some text").
  return is_io_ ? fmt::format("Io({})", io_.debug()) : fmt::format("Other({:?})", io_.text);
}

}  // namespace tavrin::runtime

// Out of line so that the header needs only fmt's core.
fmt::format_context::iterator fmt::formatter<tavrin::runtime::ConnError>::format(const tavrin::runtime::ConnError& e,
                                                                                 format_context& ctx) const {
  // Prints the display() text, not the debug() form, and accepts the usual string format specs.
  return fmt::formatter<std::string_view>::format(e.display(), ctx);
}

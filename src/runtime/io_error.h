#pragma once

// The error values of the packet-connection interface: an I/O error (a kind and a text), or a
// general error carrying a text. Light on purpose: error catalogues of other modules wrap it.

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrin::runtime {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// The kind's name: "NotFound", "AddrNotAvailable", "Other", ...
std::string_view kind_name(IoErrorKind kind) noexcept;

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;

  // An operating-system or Asio error, with the system's text ("Connection refused (os error
  // 111)") and the kind it stands for.
  static IoError from(const std::error_code& ec);

  const std::string& display() const noexcept { return text; }
  // Kind(text): AddrNotAvailable("Addr Not Available").
  std::string debug() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

class ConnError {
 public:
  ConnError(IoError io) : is_io_(true), io_(std::move(io)) {}  // NOLINT(google-explicit-constructor)
  static ConnError io(IoErrorKind kind, std::string text) { return ConnError(IoError{kind, std::move(text)}); }
  static ConnError other(std::string text) { return ConnError(std::move(text)); }

  bool is_io() const noexcept { return is_io_; }
  // The I/O error; for a general error its kind is Other and its text the carried one.
  const IoError& io_error() const noexcept { return io_; }
  const std::string& display() const noexcept { return io_.text; }
  // Io(Kind(text)) or Other(text).
  std::string debug() const;
  friend bool operator==(const ConnError&, const ConnError&) = default;

 private:
  explicit ConnError(std::string text) : is_io_(false), io_{IoErrorKind::Other, std::move(text)} {}
  bool is_io_;
  IoError io_;
};

}  // namespace tavrin::runtime

template <>
struct fmt::formatter<tavrin::runtime::ConnError> : fmt::formatter<std::string_view> {
  format_context::iterator format(const tavrin::runtime::ConnError& e, format_context& ctx) const;
};

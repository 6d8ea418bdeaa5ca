// The one error type of the program: what went wrong as a kind callers
// decide by, a message written for the user, and the underlying detail.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace gb {

// What went wrong, for callers to decide by; the message is only shown.
enum class ErrorKind {
  Failed,        // nothing a caller tells apart: the message says it all
  Cancelled,     // a stop request ended the work
  NotFound,      // a file, program or stored item that isn't there
  Invalid,       // a request, value or file that can't be used as given
  FfmpegFailed,  // ffmpeg ended with an error or was killed
  TimedOut,      // no progress within the limit, or a deadline passed
  Io,            // reading, writing or moving a file failed
  Busy,          // something else holds what the request needs
  Unavailable,   // a service or helper program this setup doesn't have
  NoDisplay,     // no desktop display to show a window on
  Internal,      // the program itself is broken
};

struct Error {
  ErrorKind kind = ErrorKind::Failed;
  std::string message;  // for the user, exactly as shown
  std::string cause{};  // the detail behind it for the log (ffmpeg's line, errno text); may be empty
};

template <class T>
using Result = std::expected<T, Error>;

// Result<void> that carries no value.
using Status = Result<void>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error{kind, std::move(message)});
}

template <class... Args>
std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error{kind, fmt::format(f, std::forward<Args>(args)...)});
}

inline std::unexpected<Error> fail(std::string message) {
  return fail(ErrorKind::Failed, std::move(message));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return fail(ErrorKind::Failed, fmt::format(f, std::forward<Args>(args)...));
}

// "<what>: <cause>", with `cause` also kept apart for the log.
inline std::unexpected<Error> failBecause(ErrorKind kind, std::string_view what, std::string cause) {
  std::string message = fmt::format("{}: {}", what, cause);
  return std::unexpected<Error>(Error{kind, std::move(message), std::move(cause)});
}

// A new message for `inner` (usually its own in some context); its kind and
// cause stay, so a caller further up still decides by them.
template <class... Args>
std::unexpected<Error> failFrom(const Error& inner, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error{inner.kind, fmt::format(f, std::forward<Args>(args)...),
                                      inner.cause.empty() ? inner.message : inner.cause});
}

// The error of work ended by a stop request.
inline Error cancelledError() { return Error{ErrorKind::Cancelled, "cancelled"}; }
inline std::unexpected<Error> failCancelled() { return std::unexpected<Error>(cancelledError()); }

inline bool isCancelled(const Error& e) { return e.kind == ErrorKind::Cancelled; }

}  // namespace gb

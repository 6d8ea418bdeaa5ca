// The one error type of the program: a message written for the user.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <utility>

namespace gb {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Result<void> that carries no value.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error{fmt::format(f, std::forward<Args>(args)...)});
}

}  // namespace gb

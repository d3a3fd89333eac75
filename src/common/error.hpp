// Failures as values.
//
// Every fallible native function returns Result<T>: either the value or an
// Error carrying one English sentence. A caller that adds context wraps the
// cause as "Step label: " + cause (see wrap()). Texts the system shows or
// matches on are written exactly where they are produced; nothing here
// rewrites them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vpos {

struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

// fail("Invalid encrypted file") -> an unexpected value for any Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// wrap("Read enc", e) -> "Read enc: " + e.message
inline std::unexpected<Error> wrap(std::string_view label, const Error& cause) {
  std::string m(label);
  m += ": ";
  m += cause.message;
  return std::unexpected(Error{std::move(m)});
}

}  // namespace vpos

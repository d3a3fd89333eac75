// Failures as values.
//
// Every fallible native function returns Result<T>: either the value or an
// Error carrying one English sentence. A caller that adds context wraps the
// cause as "Step label: " + cause (see wrap()). Texts the system shows or
// matches on are written exactly where they are produced; nothing here
// rewrites them.
//
// VPOS_TRY and VPOS_TRY_ASSIGN pass a failure up unchanged; a caller that
// adds a step label keeps writing `if (!r) return wrap("Label", r.error());`.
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
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// wrap("Read enc", e) -> "Read enc: " + e.message
inline std::unexpected<Error> wrap(std::string_view label, const Error& cause) {
  std::string m(label);
  m += ": ";
  m += cause.message;
  return std::unexpected(Error{std::move(m)});
}

}  // namespace vpos

// VPOS_TRY(f()): evaluates f() (any Result) once; on failure returns its Error
// from the enclosing function, otherwise drops the value. One statement.
#define VPOS_TRY(...)                                                                   \
  do {                                                                                  \
    auto vpos_try_result_ = (__VA_ARGS__);                                              \
    if (!vpos_try_result_) return std::unexpected(std::move(vpos_try_result_).error()); \
  } while (0)

// VPOS_TRY_ASSIGN(auto rows, read_rows(db)) or VPOS_TRY_ASSIGN(out.seq, f()):
// evaluates the Result once; on failure returns its Error from the enclosing
// function, otherwise moves the value into lhs. It expands to more than one
// statement (so that lhs may be a declaration): as the lone body of an
// unbraced if or loop it does not compile, so brace such a body.
#define VPOS_TRY_ASSIGN(lhs, ...) VPOS_TRY_ASSIGN_(VPOS_TRY_CAT_(vpos_try_value_, __COUNTER__), lhs, __VA_ARGS__)
#define VPOS_TRY_ASSIGN_(tmp, lhs, ...)                     \
  auto tmp = (__VA_ARGS__);                                 \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define VPOS_TRY_CAT_(a, b) VPOS_TRY_CAT2_(a, b)
#define VPOS_TRY_CAT2_(a, b) a##b

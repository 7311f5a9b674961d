// Error values shared by every layer of murmel-tone.
//
// An Error is either empty (no error) or a message with an optional cause.
// Context is added by wrapping: Errorf("failed to read frame: {}", err) makes a
// new error whose message embeds the cause's message and whose cause is err, so
// callers can still ask Is(wrapped, target) for a library code or for
// cancellation however deep the cause sits.
//
// Function comments list the messages they return with the parts that vary
// in angle brackets: <cause> is the wrapped error's message, <path> a path as
// given, and <quoted ...> a text as Quote writes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace murmel {

class Error {
 public:
  Error() noexcept = default;

  // A new error with this message and no cause. Two errors made by separate
  // calls never match each other under Is, even with equal messages.
  static Error New(std::string message);

  // An error identified by a code within a domain: it matches, under Is, any
  // other error with the same domain and code. The domain is the address of a
  // static object owned by the layer that defines the codes.
  static Error WithCode(std::string message, const void* domain, int64_t code);

  // A new error with this message that wraps cause.
  static Error Wrap(std::string message, Error cause);

  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The full message; empty for no error.
  const std::string& Message() const noexcept;

  // The wrapped cause, empty when there is none.
  Error Unwrap() const;

  // The domain and code of this error itself (not of its causes), or a null
  // domain when it carries none.
  const void* Domain() const noexcept;
  int64_t Code() const noexcept;

  // True when this error, or any cause it wraps, matches target: the same
  // error value, or the same domain and code.
  bool Is(const Error& target) const noexcept;

  // The first error in the chain (this one included) that carries a code of
  // the given domain; empty when there is none.
  Error FindDomain(const void* domain) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

namespace detail {
inline const Error* firstError() { return nullptr; }
template <typename T, typename... Rest>
const Error* firstError(const T& first, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    return &first;
  } else {
    return firstError(rest...);
  }
}
}  // namespace detail

// Formats a message with fmt; the first Error among the arguments, which is
// printed as its message, becomes the cause of the new error.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  const Error* cause = detail::firstError(args...);
  if (cause != nullptr && *cause) {
    return Error::Wrap(std::move(message), *cause);
  }
  return Error::New(std::move(message));
}

// The text in double quotes, with backslash escapes for quotes, backslashes
// and control characters, and \x escapes for bytes that are not valid UTF-8,
// so that a file name prints unambiguously in a message.
std::string Quote(std::string_view text);

}  // namespace murmel

template <>
struct fmt::formatter<murmel::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const murmel::Error& err, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};

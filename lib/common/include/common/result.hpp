#pragma once
// Errors travel as values: an operation that can fail returns Result<T>, holding either
// its value or an Error whose message is the text that reaches the log. A caller that acts
// on what went wrong reads the error's kind, never its text.

#include <cassert>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "common/format.hpp"

namespace common {

struct Error {
  std::string message;
  // Set by the library that reports the failure when callers may act on it; empty for an
  // ordinary failure. An error wrapped into a new text (fail("...: {}", cause)) has none.
  std::error_code kind{};

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

// A family of error kinds declared by one library, told apart by address:
//   const common::ErrorKinds& closeKinds() { static const common::ErrorKinds kinds("websocket close"); return kinds; }
// The kind's value means what that library says; its text is the Error's message.
class ErrorKinds final : public std::error_category {
 public:
  explicit constexpr ErrorKinds(const char* name) : name_(name) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int) const override { return name_; }

 private:
  const char* name_;
};

// Builds an error from a format text, e.g. fail("Failed to dial: {}", cause).
template <class... Args>
Error fail(fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(failed_); return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  auto format(const common::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};

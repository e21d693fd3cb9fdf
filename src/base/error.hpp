// Errors are values: an Error carries its full text (with the text of the cause appended, the way
// the engine's messages read) and keeps the cause chain so callers can test for a known cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zorv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // The whole message, causes included ("could not connect to X: EOF").
  const std::string& text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  const Error* cause() const { return cause_.get(); }

  // Substring test over the whole text, as callers match well-known error texts.
  bool contains(std::string_view needle) const { return text_.find(needle) != std::string::npos; }
  // True when this error or one of its causes has exactly this text.
  bool is(std::string_view exact) const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->text_ == exact) return true;
    }
    return false;
  }

 private:
  std::string text_;
  std::shared_ptr<Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Wrap(cause, "could not connect to {}", host) -> "could not connect to host: <cause>"
template <class... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  std::string head = fmt::format(f, std::forward<Args>(args)...);
  head += ": ";
  head += cause.text();
  return Error(std::move(head), cause);
}

template <class... Args>
std::unexpected<Error> FailWrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Wrap(cause, f, std::forward<Args>(args)...));
}

inline Result<> Ok() { return {}; }

}  // namespace zorv

template <>
struct fmt::formatter<zorv::Error> : fmt::formatter<std::string_view> {
  auto format(const zorv::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

// TRY(expr): yields the value of a successful Result, or returns its error from the enclosing
// function (whose return type must be a Result).
#define TRY(expr)                                                        \
  __extension__({                                                        \
    auto&& zorv_try_result_ = (expr);                                    \
    if (!zorv_try_result_) return std::unexpected(std::move(zorv_try_result_).error()); \
    std::move(zorv_try_result_).value();                                 \
  })

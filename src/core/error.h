// Error values: empty means success, otherwise a shared immutable record with its text.
// Fixed errors are global constants compared by identity; composed ones come from Errorf.
// Any thread may create, copy and compare errors.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tandrel::core {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with its own identity.
  static Error New(std::string text);
  // A fixed error for a global constant: the value is never destroyed, so threads that are
  // still running while the process exits (a reader blocked on standard input) can use it.
  static const Error& Fixed(std::string text);
  // A new error that wraps `cause`: Is(cause) holds for it, and its text is `text`.
  static Error Wrap(std::string text, const Error& cause);

  explicit operator bool() const { return rec_ != nullptr; }
  bool ok() const { return rec_ == nullptr; }
  // The error's message; empty for success.
  const std::string& Text() const;

  // Identity: same record, or a wrapped cause with the same record.
  bool Is(const Error& target) const;
  friend bool operator==(const Error& a, const Error& b) { return a.rec_ == b.rec_; }

 private:
  struct Rec {
    std::string text;
    std::shared_ptr<const Rec> cause;
  };
  explicit Error(std::shared_ptr<const Rec> r) : rec_(std::move(r)) {}
  std::shared_ptr<const Rec> rec_;
};

// Formats a composed error; "{}" placeholders as in std::format.
template <class... Args>
Error Errorf(fmt::format_string<Args...> fmt, Args&&... args) {
  return Error::New(fmt::format(fmt, std::forward<Args>(args)...));
}

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The one adapter from errno values: ErrnoText(err) is the system's text for err, and
// ErrnoError(what, err) the error "<what>: <text>". Pass errno explicitly, read right after the
// failed call, before anything else can change it.
std::string ErrnoText(int err);
Error ErrnoError(std::string_view what, int err);

// Logs `text` and ends the process with status 1. For our own inconsistencies only.
[[noreturn]] void Fatal(std::string_view text);

// Shared errors of the core package.
extern const Error& ErrNA;             // "responder not applicable"
extern const Error& ErrSkip;           // "message skipped"
extern const Error& ErrFinished;       // "responder is complete"
extern const Error& ErrTooMuch;        // "expected EOF, got data"
extern const Error& ErrFinite;         // "infinite stream returned unexpectedly"
extern const Error& ErrEOF;            // "EOF": a stream ended
extern const Error& ErrUnexpectedEOF;  // "unexpected EOF": a stream ended inside a record
extern const Error& ErrClosed;         // "use of closed network connection"
extern const Error& ErrTimeout;        // "i/o timeout": a stream deadline passed
extern const Error& ErrCanceled;       // "context canceled"
extern const Error& ErrDeadline;       // "context deadline exceeded"

}  // namespace tandrel::core

template <>
struct fmt::formatter<tandrel::core::Error> : fmt::formatter<std::string_view> {
  auto format(const tandrel::core::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>", ctx);
  }
};

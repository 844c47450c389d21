// Error records and the shared errors of the core package.
#include "core/error.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace tandrel::core {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rec>(Rec{std::move(text), nullptr}));
}

// Each call allocates a new Error that is never freed, so the reference outlives static
// destruction. Every call also gets its own identity, so two Fixed errors with the same text are
// not equal.
const Error& Error::Fixed(std::string text) { return *new Error(New(std::move(text))); }

Error Error::Wrap(std::string text, const Error& cause) {
  return Error(std::make_shared<const Rec>(Rec{std::move(text), cause.rec_}));
}

const std::string& Error::Text() const {
  static const std::string empty;
  return rec_ ? rec_->text : empty;
}

bool Error::Is(const Error& target) const {
  // Is walks the cause chain from this record. For example, Wrap("load", ErrEOF).Is(ErrEOF) holds
  // because ErrEOF's record is the first cause.
  for (const Rec* r = rec_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rec_.get()) return true;
  }
  // This is reached when no record matched. It makes success Is success, since both pointers are
  // null.
  return rec_ == target.rec_;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The returned pointer may point into buf, so it is copied into the std::string before buf goes
  // out of scope.
  return strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text to use
}

Error ErrnoError(std::string_view what, int err) { return Errorf("{}: {}", what, ErrnoText(err)); }

void Fatal(std::string_view text) {
  Logf("{}", text);
  FlushLog();
  // _Exit runs no atexit handlers or static destructors, so the log has to be flushed first.
  std::_Exit(1);
}

const Error& ErrNA = Error::Fixed("responder not applicable");
const Error& ErrSkip = Error::Fixed("message skipped");
const Error& ErrFinished = Error::Fixed("responder is complete");
const Error& ErrTooMuch = Error::Fixed("expected EOF, got data");
const Error& ErrFinite = Error::Fixed("infinite stream returned unexpectedly");
const Error& ErrEOF = Error::Fixed("EOF");
const Error& ErrUnexpectedEOF = Error::Fixed("unexpected EOF");
const Error& ErrClosed = Error::Fixed("use of closed network connection");
const Error& ErrTimeout = Error::Fixed("i/o timeout");
const Error& ErrCanceled = Error::Fixed("context canceled");
const Error& ErrDeadline = Error::Fixed("context deadline exceeded");

}  // namespace tandrel::core

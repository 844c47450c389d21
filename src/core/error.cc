// Error records and the shared errors of the core package.
#include "core/error.h"

#include <cstdlib>

#include "core/log.h"

namespace tandrel::core {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rec>(Rec{std::move(text), nullptr}));
}

Error Error::Wrap(std::string text, const Error& cause) {
  return Error(std::make_shared<const Rec>(Rec{std::move(text), cause.rec_}));
}

const std::string& Error::Text() const {
  static const std::string empty;
  return rec_ ? rec_->text : empty;
}

bool Error::Is(const Error& target) const {
  for (const Rec* r = rec_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rec_.get()) return true;
  }
  return rec_ == target.rec_;
}

void Fatal(std::string_view text) {
  Logf("{}", text);
  std::_Exit(1);
}

const Error ErrNA = Error::New("responder not applicable");
const Error ErrSkip = Error::New("message skipped");
const Error ErrFinished = Error::New("responder is complete");
const Error ErrTooMuch = Error::New("expected EOF, got data");
const Error ErrFinite = Error::New("infinite stream returned unexpectedly");
const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrClosed = Error::New("use of closed network connection");
const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadline = Error::New("context deadline exceeded");

}  // namespace tandrel::core

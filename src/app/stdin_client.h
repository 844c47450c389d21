// The standard-input side of the front-end channel: a runner that reads one envelope per line
// and puts each message on the bus. Run is called once, by the front-end wrapper's RunMulti;
// Open may be called from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "core/responder.h"
#include "core/stream.h"

namespace tandrel::app {

extern const core::Error& ErrSyntheticEof;  // "synthetic eof": the front end asked us to stop

// The longest line the front end may send, newline excluded: room for the largest real
// message, a staging list of 1,024 paths of 4,096 bytes each, escaped. A longer line ends the
// agent (the reader never holds more than this).
inline constexpr size_t kMaxInputLine = 8 << 20;

class StdinClient final : public core::Runner {
 public:
  // Reads the given stream (standard input unless a test gives another).
  explicit StdinClient(std::shared_ptr<core::Stream> in, size_t max_line = kMaxInputLine);

  // Reads lines until the input ends or fails ("app:exit" ends it with ErrSyntheticEof, a line
  // longer than the maximum with an error that Is(core::ErrLineTooLong)) or ctx ends. Messages read
  // before Open has been called are held, in order, and put on the bus once it has been: the
  // journal replays before anything the front end says is handled, so its commands are never
  // applied without being journaled, and its own stamps continue the journal's. The reading task is
  // left blocked on the input when Run returns; it ends with the process.
  core::Error Run(const core::Context& ctx) override;

  // Lets the messages read so far, and all later ones, through to the bus.
  void Open();
  // Nothing to do: the reading task cannot be interrupted.
  void Cancel() {}

 private:
  struct Shared;
  std::shared_ptr<core::Stream> in_;
  size_t max_line_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

// A reader of the process's standard input.
std::unique_ptr<StdinClient> NewStdinClient();

}  // namespace tandrel::app

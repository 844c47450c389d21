// Standard input to the bus.
#include "app/stdin_client.h"

#include <thread>

#include "core/chan.h"
#include "core/coder.h"
#include "core/fd_stream.h"

namespace tandrel::app {

const core::Error& ErrSyntheticEof = core::Error::Fixed("synthetic eof");

// What the reading task shares with Run: it may outlive the client, so it owns its reader.
struct StdinClient::Shared {
  // The reader is built here rather than in the client so that the detached reading task keeps it,
  // and the channel, alive through its own shared pointer after Run and the client are gone.
  explicit Shared(std::shared_ptr<core::Stream> in)
      : reader(core::NewMixedReader(std::move(in), core::DefaultCoder)) {}
  std::unique_ptr<core::MixedReader> reader;
  core::Chan<core::MsgPtr> out{8};
  std::mutex mu;
  core::Error err;  // why the reading stopped; set before `out` is closed
};

StdinClient::StdinClient(std::shared_ptr<core::Stream> in, size_t max_line)
    : in_(std::move(in)), max_line_(max_line) {}

std::unique_ptr<StdinClient> NewStdinClient() {
  return std::make_unique<StdinClient>(std::make_shared<core::FdStream>(0, false));
}

void StdinClient::Open() {
  std::lock_guard l(mu_);
  open_ = true;
  cv_.notify_all();
}

core::Error StdinClient::Run(const core::Context& ctx) {
  auto shared = std::make_shared<Shared>(in_);
  shared->reader->SetMaxLine(max_line_);
  // The task captures the limit by value, not `this`, because it may still be blocked in a read
  // after the client is destroyed.
  std::thread([shared, max = max_line_] {
    for (;;) {
      auto m = shared->reader->Receive();
      if (!m) {
        core::Error err = m.error();
        if (err == core::ErrLineTooLong) {
          err = core::Error::Wrap(fmt::format("standard input: a line longer than {} bytes", max),
                                  err);
        }
        {
          // The reason is stored before `out` is closed, so Run, once it sees the closed channel,
          // always finds it set.
          std::lock_guard l(shared->mu);
          shared->err = err;
        }
        shared->out.Close();
        return;
      }
      // Before Open nobody receives, so this blocks once the eight slots are full; the input then
      // waits unread.
      if (!shared->out.Send(std::move(*m))) return;
    }
  }).detach();

  {
    std::unique_lock l(mu_);
    // The wait ends early only when ctx is cancelled, and the reading task is left blocked.
    if (!cv_.wait(l, ctx.Token(), [&] { return open_; })) return ctx.Err();
  }
  for (;;) {
    auto m = shared->out.Recv(ctx.Token());
    if (!m) {
      // Cancellation is checked first, so it is reported even when the reader has also stopped.
      if (ctx.Done()) return ctx.Err();
      std::lock_guard l(shared->mu);
      return shared->err;
    }
    // The exit message is not put on the bus: it ends Run.
    if (core::As<core::Exit>(*m)) return ErrSyntheticEof;
    if (!ctx.Emit(std::move(*m))) return ctx.Done() ? ctx.Err() : core::ErrClosed;
  }
}

}  // namespace tandrel::app

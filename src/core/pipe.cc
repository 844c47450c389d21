// The in-memory pipe: two one-way byte queues guarded by one mutex each.
#include "core/pipe.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace tandrel::core {

std::string AddrPort::String() const {
  if (ip.find(':') != std::string::npos) {
    return fmt::format("[{}{}{}]:{}", ip, zone.empty() ? "" : "%", zone, port);
  }
  return fmt::format("{}:{}", ip, port);
}

namespace {

// One direction. Deadline changes wake waiters so that a past deadline takes effect at once.
struct Lane {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<char> data;
  // Most bytes queued in data before a Write waits for the reader.
  size_t cap;
  bool write_closed = false;  // writer end closed: reader sees EOF after draining
  bool read_closed = false;   // reader end closed: writer fails
  StreamDeadline read_deadline{};
  StreamDeadline write_deadline{};
  explicit Lane(size_t c) : cap(c) {}
};

// Returns false only when the deadline has passed while pred is still false; a pred that already
// holds wins even past the deadline, and kNoDeadline waits without limit.
template <class Pred>
bool WaitWithDeadline(std::condition_variable& cv, std::unique_lock<std::mutex>& l,
                      const StreamDeadline& deadline, Pred pred) {
  // Re-reads the deadline on each wake-up, since another thread may change it.
  while (!pred()) {
    if (deadline != kNoDeadline) {
      if (StreamClock::now() >= deadline) return false;
      cv.wait_until(l, deadline);
    } else {
      cv.wait(l);
    }
  }
  return true;
}

// Reads from in_ and writes to out_; the opposite end shares the same two lanes swapped, and
// shared ownership keeps a lane alive while either end exists.
class PipeEnd final : public Stream {
 public:
  PipeEnd(std::shared_ptr<Lane> in, std::shared_ptr<Lane> out, AddrPort local, AddrPort remote)
      : in_(std::move(in)), out_(std::move(out)), local_(local), remote_(remote) {}
  ~PipeEnd() override { (void)Close(); }

  Result<size_t> Read(void* buf, size_t n) override {
    Lane& in = *in_;
    std::unique_lock l(in.mu);
    bool ok = WaitWithDeadline(in.cv, l, in.read_deadline, [&] {
      return !in.data.empty() || in.write_closed || in.read_closed;
    });
    // A closed read end outranks a timeout, and bytes queued before the writer closed are still
    // handed out before ErrEOF.
    if (in.read_closed) return Fail(ErrClosed);
    if (!ok) return Fail(ErrTimeout);
    if (in.data.empty()) return Fail(ErrEOF);
    size_t k = std::min(n, in.data.size());
    std::copy_n(in.data.begin(), k, static_cast<char*>(buf));
    in.data.erase(in.data.begin(), in.data.begin() + static_cast<ptrdiff_t>(k));
    // Wakes a writer waiting for room.
    in.cv.notify_all();
    return k;
  }

  Error Write(const void* buf, size_t n) override {
    Lane& out = *out_;
    const char* p = static_cast<const char*>(buf);
    std::unique_lock l(out.mu);
    // A write larger than the free room goes in pieces; with cap 4 and n 10 it queues 4, waits for
    // the reader, and so on, so a failure leaves earlier pieces queued.
    while (n > 0) {
      bool ok = WaitWithDeadline(out.cv, l, out.write_deadline, [&] {
        return out.data.size() < out.cap || out.write_closed || out.read_closed;
      });
      if (out.write_closed) return ErrClosed;
      if (out.read_closed) return Error::New("write: broken pipe");
      if (!ok) return ErrTimeout;
      size_t k = std::min(n, out.cap - out.data.size());
      out.data.insert(out.data.end(), p, p + k);
      p += k;
      n -= k;
      out.cv.notify_all();
    }
    return {};
  }

  // Marks this end's read side on in_ and write side on out_, so the peer drains then sees EOF and
  // its writes fail as a broken pipe; repeating it sets the same flags.
  Error Close() override {
    for (auto* lane : {in_.get(), out_.get()}) {
      std::lock_guard l(lane->mu);
      if (lane == in_.get()) lane->read_closed = true;
      if (lane == out_.get()) lane->write_closed = true;
      lane->cv.notify_all();
    }
    return {};
  }

  void SetReadDeadline(StreamDeadline t) override {
    std::lock_guard l(in_->mu);
    in_->read_deadline = t;
    in_->cv.notify_all();
  }
  void SetWriteDeadline(StreamDeadline t) override {
    std::lock_guard l(out_->mu);
    out_->write_deadline = t;
    out_->cv.notify_all();
  }
  AddrPort LocalAddr() const override { return local_; }
  AddrPort RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<Lane> in_, out_;
  AddrPort local_, remote_;
};

}  // namespace

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> NewPipe(size_t buffer) {
  auto ab = std::make_shared<Lane>(buffer);
  auto ba = std::make_shared<Lane>(buffer);
  // Fixed loopback addresses on ports 1 and 2; each end's remote is the other's local.
  AddrPort a{"127.0.0.1", 1, ""}, b{"127.0.0.1", 2, ""};
  return {std::make_unique<PipeEnd>(ba, ab, a, b), std::make_unique<PipeEnd>(ab, ba, b, a)};
}

}  // namespace tandrel::core

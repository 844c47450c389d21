// The QUIC engine's public handles: streams, connections and the engine itself, over the loop
// of quic_loop.cc. User threads; they touch a stream's buffers under its mutex and reach the
// loop through Post and ScheduleStream.
#include "net/quic_engine.h"

#include <cstring>
#include <future>

#include "net/quic_conn.h"
#include "net/quic_loop.h"
#include "net/sockets.h"

namespace tandrel::net {

using core::Error;
using core::Errorf;
using core::Fail;
using core::Result;

// Gives ngtcp2's own message for the code after the name of the failing call; for example, what
// "write" gives "quic: write: " followed by the library's text.
Error QuicLibError(std::string_view what, int code) {
  return Errorf("quic: {}: {}", what, ngtcp2_strerror(code));
}

// ---- QuicStream -------------------------------------------------------------------------------

namespace {

// A reader gives consumed bytes back to flow control in steps of this size.
constexpr uint64_t kCreditStep = 256 * 1024;

// Waits on cv for pred, with `waiting` raised while blocked so the waker knows to notify.
template <class Pred>
bool WaitDeadline(std::condition_variable& cv, bool& waiting, std::unique_lock<std::mutex>& l,
                  const core::StreamDeadline& dl, Pred pred) {
  // The predicate is checked again after every wake, so spurious wake-ups and notifications meant
  // for the other side just loop back. With a deadline, the clock is checked before each wait. It
  // returns false only when the deadline has passed and pred is still false, and `waiting` is
  // cleared on both exits so a waker does not notify for nobody.
  while (!pred()) {
    waiting = true;
    if (dl != core::kNoDeadline) {
      if (core::StreamClock::now() >= dl) {
        waiting = false;
        return false;
      }
      cv.wait_until(l, dl);
    } else {
      cv.wait(l);
    }
  }
  waiting = false;
  return true;
}

}  // namespace

QuicStream::QuicStream(std::shared_ptr<QuicLoop> loop, std::shared_ptr<QuicConn> conn,
                       std::shared_ptr<QuicStreamState> st)
    : loop_(std::move(loop)), conn_(std::move(conn)), st_(std::move(st)) {}

QuicStream::~QuicStream() { (void)Close(); }

Result<size_t> QuicStream::Read(void* buf, size_t n) {
  // A zero-length read returns at once, without waiting, even on a closed or failed stream.
  if (n == 0) return 0;
  QuicStreamState& s = *st_;
  std::unique_lock l(s.mu);
  const core::StreamDeadline& dl = s.read_deadline;
  // It also waits while another reader is mid-copy (taking), because a BeginTake/EndTake pair on
  // the queue must not overlap with another.
  bool ok = WaitDeadline(s.read_cv, s.reader_waiting, l, dl, [&] {
    return !s.taking && (s.closed || s.recv_queue.size() > 0 || s.read_err || s.fin);
  });
  if (s.taking) return Fail(core::ErrTimeout);  // another reader still copying at the deadline
  if (s.closed) return Fail(core::ErrClosed);
  // Queued bytes are handed out before any read error, FIN or timeout is reported, so data that
  // came before the stream ended can still be read. Only an empty queue brings these up, checked
  // in that order.
  if (s.recv_queue.size() == 0) {
    if (s.read_err) return Fail(s.read_err);
    if (s.fin) return Fail(core::ErrEOF);
    if (!ok) return Fail(core::ErrTimeout);
  }
  // The bytes are copied without the lock, a block at a time, so the loop thread can go on
  // adding to the queue meanwhile.
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  // This repeats until buf is full, the queue runs dry or a Close clears it. BeginTake hands out
  // at most one block, so one Read may take several blocks.
  while (done < n && s.recv_queue.size() > 0 && !s.closed) {
    const uint8_t* bytes = nullptr;
    size_t k = s.recv_queue.BeginTake(n - done, &bytes);
    // This flag keeps other readers out of the queue while the lock is dropped for the copy.
    s.taking = true;
    s.read_unreported += k;  // counted now, so that a Close meanwhile gives it back
    l.unlock();
    std::memcpy(out + done, bytes, k);
    l.lock();
    s.recv_queue.EndTake();
    s.taking = false;
    done += k;
  }
  if (s.reader_waiting) s.WakeReader();  // another reader may have waited for the copy
  // Consumed bytes are reported to the loop only once kCreditStep has built up. For example, three
  // reads of 100 KiB schedule the stream only on the third, at 300 KiB, which keeps flow-control
  // updates and loop wake-ups few.
  bool kick = s.read_unreported >= kCreditStep;
  bool closed = s.closed;
  l.unlock();
  // This is scheduled outside the stream mutex, so the stream lock is not held while the loop's
  // command lock is taken.
  if (kick) loop_->ScheduleStream(conn_, st_);
  // A Close during the copy wins over bytes already copied: the caller gets ErrClosed, not a short
  // count.
  if (closed) return Fail(core::ErrClosed);
  return done;
}

core::Error QuicStream::Write(const void* buf, size_t n) {
  QuicStreamState& s = *st_;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  // The cap bounds the bytes that are queued but not yet acknowledged. A write larger than cap is
  // split into pieces, and each piece waits for room.
  size_t cap = loop_->settings().send_buffer;
  std::unique_lock l(s.mu);
  while (n > 0) {
    bool ok = WaitDeadline(s.write_cv, s.writer_waiting, l, s.write_deadline, [&] {
      // It waits for room, and also for no other writer to be mid-copy, since a Reserve/Commit
      // pair must not overlap with another.
      return s.closed || s.write_err || (!s.appending && s.send_queue.size() < cap);
    });
    if (s.closed) return core::ErrClosed;
    if (s.write_err) return s.write_err;
    if (!ok) return core::ErrTimeout;
    // Room is reserved and filled without the lock, a block at a time, so the loop thread can
    // go on sending from the queue meanwhile.
    uint8_t* room = nullptr;
    // No more than the free room is asked for; with cap 4 MiB and 3 MiB queued, a 2 MiB write
    // reserves at most 1 MiB now. Reserve may give less, and the loop goes round again for the
    // rest.
    size_t k = s.send_queue.Reserve(std::min(n, cap - s.send_queue.size()), &room);
    s.appending = true;
    l.unlock();
    std::memcpy(room, p, k);
    l.lock();
    s.send_queue.Commit(k);
    s.appending = false;
    s.end_offset += k;
    p += k;
    n -= k;
    if (s.writer_waiting) {  // another writer may have waited for the copy
      s.writer_waiting = false;
      s.write_cv.notify_all();
    }
    // The loop is scheduled after each piece, outside the lock, so sending starts before the whole
    // write is queued. The lock is taken again for the next wait.
    l.unlock();
    loop_->ScheduleStream(conn_, st_);
    l.lock();
  }
  return {};
}

core::Error QuicStream::Close() {
  {
    std::lock_guard l(st_->mu);
    // A second Close, including the one from the destructor, returns success and schedules
    // nothing.
    if (st_->closed) return {};
    st_->closed = true;
    // Bytes still queued, and bytes read but not yet reported, are added to conn_credit so closing
    // the stream gives back their connection window. For example, 10 KiB queued plus 50 KiB
    // unreported gives back 60 KiB.
    st_->conn_credit += st_->recv_queue.size() + st_->read_unreported;
    st_->read_unreported = 0;
    st_->recv_queue.Clear();
    // Blocked Read and Write calls wake, see closed and return ErrClosed.
    st_->NotifyAll();
  }
  // Close only marks the state; the loop cancels the stream when it services it.
  loop_->ScheduleStream(conn_, st_);
  return {};
}

void QuicStream::SetReadDeadline(core::StreamDeadline t) {
  std::lock_guard l(st_->mu);
  st_->read_deadline = t;
  // WaitDeadline holds the deadline by reference, so the notify makes a blocked Read use the new
  // deadline at once.
  st_->NotifyAll();
}

void QuicStream::SetWriteDeadline(core::StreamDeadline t) {
  std::lock_guard l(st_->mu);
  st_->write_deadline = t;
  st_->NotifyAll();
}

core::AddrPort QuicStream::LocalAddr() const { return conn_->local_addr; }
core::AddrPort QuicStream::RemoteAddr() const { return conn_->remote_addr; }
int64_t QuicStream::Id() const { return st_->id; }

std::vector<std::vector<uint8_t>> QuicStream::PeerCerts() const {
  std::lock_guard l(conn_->mu);
  return conn_->peer_certs;
}

// ---- QuicConnection ---------------------------------------------------------------------------

Result<std::unique_ptr<QuicStream>> QuicConnection::OpenStream() {
  // The promise is shared with the posted command, so an answer that comes after the caller has
  // timed out still has somewhere to go.
  auto answer = std::make_shared<std::promise<Result<std::shared_ptr<QuicStreamState>>>>();
  auto future = answer->get_future();
  auto c = st_;
  // The stream is opened by the loop thread. A stopped loop refuses the post.
  if (!loop_->Post([answer, c] { answer->set_value(c->OpenStream()); })) {
    return Fail(core::ErrClosed);
  }
  // This waits kQuicOpenStreamTimeout at most. A stream the loop opens after that is not handed to
  // the caller.
  if (future.wait_for(kQuicOpenStreamTimeout) != std::future_status::ready) {
    return Fail(Error::Wrap("quic: opening a stream: the loop did not answer", core::ErrTimeout));
  }
  auto r = future.get();
  if (!r) return Fail(r.error());
  return std::make_unique<QuicStream>(loop_, st_, std::move(*r));
}

Result<std::unique_ptr<QuicStream>> QuicConnection::AcceptStream(const core::Context& ctx,
                                                                 core::Deadline until) {
  std::unique_lock l(st_->mu);
  // The wait ends on a peer stream, a connection error, ctx cancellation or `until`. Streams
  // already queued are still handed out after the connection has failed.
  st_->cv.wait_until(l, ctx.Token(), until, [&] { return !st_->incoming.empty() || st_->err; });
  if (!st_->incoming.empty()) {
    auto st = std::move(st_->incoming.front());
    st_->incoming.pop_front();
    return std::make_unique<QuicStream>(loop_, st_, std::move(st));
  }
  // The reason is picked in order: the connection's error, then ctx's error, and otherwise the
  // deadline.
  if (st_->err) return Fail(st_->err);
  if (ctx.Done()) return Fail(ctx.Err());
  return Fail(Error::Wrap("quic: the peer opened no stream in time", core::ErrTimeout));
}

void QuicConnection::Close(uint64_t app_code, std::string_view reason) {
  auto c = st_;
  std::string text(reason);
  // Close returns without waiting. On the loop, a connection that is no longer usable is left
  // alone, so closing twice, or after a failure, does nothing.
  loop_->Post([c, app_code, text] {
    if (!c->Usable()) return;
    c->CloseWithAppError(app_code, text, Error::New("quic: connection closed"));
  });
}

Error QuicConnection::Err() const {
  std::lock_guard l(st_->mu);
  return st_->err;
}

std::vector<std::vector<uint8_t>> QuicConnection::PeerCerts() const {
  std::lock_guard l(st_->mu);
  return st_->peer_certs;
}

core::AddrPort QuicConnection::LocalAddr() const { return st_->local_addr; }
core::AddrPort QuicConnection::RemoteAddr() const { return st_->remote_addr; }

// ---- QuicEngine -------------------------------------------------------------------------------

Result<std::unique_ptr<QuicEngine>> QuicEngine::New(QuicTlsSetup tls, QuicSettings s,
                                                    uint16_t port) {
  // The loop thread is started before the engine is returned, so Dial and Accept can be used at
  // once.
  auto loop = QuicLoop::Open(std::move(tls), s, port);
  if (!loop) return Fail(loop.error());
  (*loop)->Start();
  return std::unique_ptr<QuicEngine>(new QuicEngine(std::move(*loop)));
}

QuicEngine::~QuicEngine() { loop_->Stop(); }

uint16_t QuicEngine::Port() const { return loop_->port(); }

size_t QuicEngine::NumConnections() const { return loop_->NumConnections(); }
size_t QuicEngine::NumHalfOpen() const { return loop_->NumHalfOpen(); }

Result<QuicConnection> QuicEngine::Dial(const core::Context& ctx, const core::AddrPort& addr) {
  auto c = std::make_shared<QuicConn>(*loop_, false);
  // The address is converted for the socket's family. One the socket cannot reach fails here,
  // before anything is posted to the loop.
  if (!ToSockaddr(addr, loop_->family(), c->remote, c->remote_len)) {
    return Fail(Errorf("quic: cannot dial {}", addr.String()));
  }
  QuicLoop* loop = loop_.get();
  if (!loop_->Post([loop, c] { loop->StartClient(c); })) return Fail(core::ErrClosed);
  std::unique_lock l(c->mu);
  // Only ctx cancellation ends this wait with neither established nor err set.
  c->cv.wait(l, ctx.Token(), [&] { return c->established || c->err; });
  if (c->err) return Fail(c->err);
  if (!c->established) {
    Error e = ctx.Err() ? ctx.Err() : core::ErrCanceled;
    l.unlock();
    // The half-made connection is closed with code 0 and the cancellation text so the loop stops
    // the handshake. The lock is released first.
    QuicConnection(loop_, c).Close(0, e.Text());
    return Fail(e);
  }
  return QuicConnection(loop_, c);
}

Result<QuicConnection> QuicEngine::Accept(const core::Context& ctx) {
  bool stopped = false;
  // A null result means either the engine stopped or ctx ended; `stopped` tells which.
  auto c = loop_->NextAccepted(ctx, &stopped);
  if (c) return QuicConnection(loop_, std::move(c));
  if (stopped) return Fail(core::ErrClosed);
  return Fail(ctx.Err() ? ctx.Err() : core::ErrCanceled);
}

}  // namespace tandrel::net

// The QUIC loop: socket, routing by connection id, timers, commands from other threads.
#include "net/quic_loop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fd_stream.h"
#include "net/sockets.h"

namespace tandrel::net {

using core::Error;

namespace {
// This is the length given to the decoder for the destination id of short-header packets, which
// carry no length of their own.
constexpr size_t kCidLen = 16;
constexpr size_t kRecvRounds = 8;  // recvmmsg batches before the loop writes again
// The longest a blocked reader waits for data that has arrived while the loop stays busy.
constexpr ngtcp2_duration kReaderWakeDelay = 200 * NGTCP2_MICROSECONDS;
}  // namespace

core::Result<std::shared_ptr<QuicLoop>> QuicLoop::Open(QuicTlsSetup tls, QuicSettings settings,
                                                       uint16_t port) {
  // The loop is made first so its fields can be filled in. On any later failure, the loop's
  // destructor closes whichever descriptors were already set.
  std::shared_ptr<QuicLoop> loop(new QuicLoop(std::move(tls), settings));
  auto bound = BindAllInterfaces(SOCK_DGRAM, port, "quic: listen udp");
  if (!bound) return core::Fail(bound.error());
  loop->fd_ = bound->fd;
  loop->family_ = bound->family;
  loop->port_ = bound->port;
  // The socket's actual local address is recorded for the connections to use.
  loop->local_len_ = sizeof(loop->local_);
  if (::getsockname(loop->fd_, reinterpret_cast<sockaddr*>(&loop->local_), &loop->local_len_) !=
      0) {
    return core::Fail(core::ErrnoError("quic: getsockname", errno));
  }
  TuneUdpSocket(loop->fd_);
  // The eventfd is non-blocking, so the loop's drain read never stalls. Wake writes to it from any
  // thread.
  loop->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wake_fd_ < 0) return core::Fail(core::ErrnoError("quic: eventfd", errno));
  loop->sender_.emplace(loop->fd_);
  loop->receiver_.emplace(loop->fd_);
  return loop;
}

std::shared_ptr<QuicLoop> QuicLoop::NewDetached(QuicTlsSetup tls, QuicSettings settings,
                                                QuicSendFn send, uint16_t port) {
  std::shared_ptr<QuicLoop> loop(new QuicLoop(std::move(tls), settings));
  // wake_fd_ stays -1 here, so Wake does nothing and posted commands run only when the caller
  // calls Tick.
  loop->detached_send_ = std::move(send);
  auto* a = reinterpret_cast<sockaddr_in6*>(&loop->local_);
  a->sin6_family = AF_INET6;
  a->sin6_addr = in6addr_loopback;
  a->sin6_port = htons(port);
  loop->local_len_ = sizeof(sockaddr_in6);
  loop->port_ = port;
  return loop;
}

QuicLoop::~QuicLoop() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void QuicLoop::Start() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "quic-loop");  // as profilers and top show it
    Run();
  });
}

void QuicLoop::Wake() {
  // wake_pending_ collapses wakes into one eventfd write until the loop clears the flag after
  // reading. For example, a hundred Posts between two rounds cost one write.
  if (wake_fd_ >= 0 && !wake_pending_.exchange(true)) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }
}

bool QuicLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard l(cmd_mu_);
    // This is checked under the same mutex Stop sets stopped_ under, so no command is queued once
    // Stop has run.
    if (stopped_) return false;
    commands_.push_back(std::move(fn));
  }
  Wake();
  return true;
}

void QuicLoop::ScheduleStream(const std::shared_ptr<QuicConn>& c,
                              const std::shared_ptr<QuicStreamState>& st) {
  // The scheduled flag keeps a stream on the list at most once while it stays set. A stream
  // already listed returns here.
  if (st->scheduled.exchange(true)) return;
  {
    std::lock_guard l(cmd_mu_);
    if (stopped_) return;
    streams_to_service_.emplace_back(c, st);
  }
  Wake();
}

void QuicLoop::Stop() {
  {
    std::lock_guard l(cmd_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (wake_fd_ >= 0) {
    // The flag is set directly rather than through Wake, so the eventfd is written even when a
    // wake is already pending, and a loop skipping poll in its write_more_ path still sees the
    // stop.
    wake_pending_ = true;  // a busy loop looks at the flag, not the eventfd
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }
  // A loop that was never started, whether detached or opened without Start, shuts down on the
  // caller's thread instead.
  if (thread_.joinable()) {
    thread_.join();
  } else {
    Shutdown();
  }
}

std::shared_ptr<QuicConn> QuicLoop::NextAccepted(const core::Context& ctx, bool* stopped) {
  std::unique_lock l(accept_mu_);
  for (;;) {
    accept_cv_.wait(l, ctx.Token(), [&] { return !accept_queue_.empty() || accept_closed_; });
    if (!accept_queue_.empty()) {
      auto c = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      {
        std::lock_guard cl(c->mu);
        // Connections that failed while waiting in the queue are skipped, and the wait goes on for
        // the next one.
        if (c->err) continue;
      }
      return c;
    }
    *stopped = accept_closed_;
    return nullptr;
  }
}

bool QuicLoop::OfferAccepted(QuicConn& c) {
  std::lock_guard l(accept_mu_);
  // A full queue returns false, which lets the caller refuse the connection.
  if (accept_queue_.size() >= settings_.max_pending_accepts) return false;
  // The owning shared_ptr is found in conns_ by address, since only a reference is passed in.
  for (auto& p : conns_) {
    if (p.get() == &c) accept_queue_.push_back(p);
  }
  accept_cv_.notify_all();
  return true;
}

// ---- Routing --------------------------------------------------------------------------------

void QuicLoop::Route(QuicConn& c, const uint8_t* cid, size_t len) {
  std::string key(reinterpret_cast<const char*>(cid), len);
  // An id seen before is pointed at c. The key is also kept in c's own list, so every route of c
  // can be removed at teardown.
  by_cid_[key] = &c;
  c.cids().push_back(std::move(key));
}

void QuicLoop::Unroute(QuicConn& c, const std::string& cid) {
  auto it = by_cid_.find(cid);
  // The map entry is erased only while it still points at c, so an id that has since gone to
  // another connection keeps its route.
  if (it != by_cid_.end() && it->second == &c) by_cid_.erase(it);
  std::erase(c.cids(), cid);
}

void QuicLoop::Send(const sockaddr_storage& to, socklen_t to_len, const uint8_t* data, size_t len,
                    size_t segment) {
  // A detached send function takes precedence over the socket sender.
  if (detached_send_) {
    detached_send_(to, to_len, data, len, segment);
  } else if (sender_) {
    sender_->Send(to, to_len, data, len, segment);
  }
}

void QuicLoop::AddConn(std::shared_ptr<QuicConn> c) {
  conns_.push_back(std::move(c));
  // num_conns_ mirrors conns_.size() for other threads, which must not touch conns_.
  num_conns_ = conns_.size();
}

void QuicLoop::CountHalfOpen() {
  size_t n = 0;
  // Only server connections that are alive and still in their handshakes are counted; dialled
  // connections never count.
  for (auto& c : conns_) n += c->server() && !c->dead() && !c->handshake_done();
  num_half_open_ = n;
}

void QuicLoop::StartClient(const std::shared_ptr<QuicConn>& c) {
  if (!c->StartClient()) return;
  AddConn(c);
}

void QuicLoop::ReceivePacket(const sockaddr_storage& from, socklen_t from_len, const uint8_t* data,
                             size_t len) {
  // The library asserts a non-empty packet, and an empty datagram is anyone's to send.
  if (len == 0) return;
  ngtcp2_version_cid vc;
  // Packets the library cannot parse are dropped without a word.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  auto it = by_cid_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != by_cid_.end()) {
    it->second->ReadPacket(from, from_len, data, len);
    return;
  }
  // A new peer. Only a well-formed Initial of full size may create state, and only while
  // fewer than max_half_open connections are still in their handshakes: a flood of Initials
  // costs this check, not memory.
  if ((data[0] & 0x80) == 0) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // The count is recounted here, since handshakes may have finished or connections died since the
  // last count.
  CountHalfOpen();
  if (num_half_open_ >= settings_.max_half_open) return;
  auto c = std::make_shared<QuicConn>(*this, true);
  c->remote = from;
  c->remote_len = from_len;
  if (!c->StartServer(hd)) {
    // The routes StartServer already made are removed, because by_cid_ holds raw pointers into a
    // connection freed on return. A copy of the ids is walked, because Unroute erases from
    // c->cids().
    for (const auto& k : std::vector<std::string>(c->cids())) Unroute(*c, k);
    return;
  }
  QuicConn* raw = c.get();
  AddConn(std::move(c));
  // This keeps the published count current until the next recount.
  ++num_half_open_;
  // The Initial that made the connection is fed to it once it is routed and owned by conns_.
  raw->ReadPacket(from, from_len, data, len);
}

// ---- The loop -------------------------------------------------------------------------------

void QuicLoop::ReadSocket() {
  auto on_datagram = [this](const sockaddr_storage& from, socklen_t from_len, const uint8_t* data,
                            size_t len) { ReceivePacket(from, from_len, data, len); };
  // A batch smaller than kRecvBatch means the socket is drained, so reading stops early.
  for (size_t round = 0; round < kRecvRounds; ++round) {
    size_t n = receiver_->ReceiveBatch(on_datagram);
    if (n < UdpBatchReceiver::kRecvBatch) return;
  }
}

void QuicLoop::WakeReaderWhenIdle(QuicStreamState* st) {
  // The deadline is set by the first stream queued, so the oldest waiter waits at most
  // kReaderWakeDelay while the loop stays busy.
  if (readers_to_wake_.empty()) readers_wake_by_ = QuicNow() + kReaderWakeDelay;
  readers_to_wake_.push_back(st);
}

void QuicLoop::WakeReaders() {
  for (QuicStreamState* st : readers_to_wake_) {
    // wake_pending is cleared before the stream's mutex is taken, and the reader is then woken
    // under that mutex.
    st->wake_pending = false;
    std::lock_guard l(st->mu);
    st->WakeReader();
  }
  readers_to_wake_.clear();
}

ngtcp2_tstamp QuicLoop::NextExpiry() const {
  // UINT64_MAX means no connection has a timer, which Run turns into a poll with no timeout.
  ngtcp2_tstamp next = UINT64_MAX;
  for (auto& c : conns_) next = std::min(next, c->Expiry());
  return next;
}

void QuicLoop::HandleTimers() {
  ngtcp2_tstamp now = QuicNow();
  for (auto& c : conns_) c->HandleExpiry(now);
}

void QuicLoop::WriteAll() {
  for (auto& c : conns_) c->RunDeferred();
  write_more_ = false;
  // write_more_ ends up true if any connection stopped at its send quantum with more to send.
  for (size_t i = 0; i < conns_.size(); ++i) write_more_ |= conns_[i]->WritePackets();
}

void QuicLoop::RemoveDeadConns() {
  // Readers still to wake point into stream states that may go now.
  for (auto& c : conns_) {
    if (c->dead() || c->has_gone_streams()) {
      WakeReaders();
      break;
    }
  }
  bool any = false;
  for (auto& c : conns_) {
    c->ForgetGoneStreams();
    if (!c->dead()) continue;
    any = true;
    // The connection is failed with ErrClosed before it is released, so waiters on its handles
    // wake with an error. Its ids are unrouted from a copy of the list, since Unroute erases from
    // it.
    c->Fail(core::ErrClosed);
    for (const auto& k : std::vector<std::string>(c->cids())) Unroute(*c, k);
    c->Release();
  }
  if (any) {
    // conns_ is scanned for erasure only when a dead connection was found.
    std::erase_if(conns_, [](const auto& c) { return c->dead(); });
    num_conns_ = conns_.size();
  }
  // The count is recounted every round, so NumHalfOpen follows finished handshakes.
  CountHalfOpen();
}

void QuicLoop::RunCommands() {
  std::vector<std::function<void()>> run;
  decltype(streams_to_service_) streams;
  {
    std::lock_guard l(cmd_mu_);
    // Both lists are swapped out under the lock and run without it, so a command may Post or
    // schedule again without deadlock. Whatever it adds runs in the next round.
    run.swap(commands_);
    streams.swap(streams_to_service_);
  }
  for (auto& fn : run) fn();
  for (auto& [c, st] : streams) c->ServiceStream(*st);
}

void QuicLoop::Tick() {
  // This follows the same order as one round of Run, but reads no socket; packets come in through
  // ReceivePacket.
  RunCommands();
  HandleTimers();
  WriteAll();
  WakeReaders();
  RemoveDeadConns();
}

void QuicLoop::Run() {
  pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    int r = 0;
    if (write_more_) {
      // More to send at once: the socket is read and the wake flag looked at without a poll,
      // which would only add a system call to every round.
      pfd[0].revents = POLLIN;
      pfd[1].revents = wake_pending_.load() ? POLLIN : 0;
      r = 1;
    } else {
      ngtcp2_tstamp now = QuicNow();
      ngtcp2_tstamp next = NextExpiry();
      timespec until_expiry{};
      timespec* wait_at_most = nullptr;  // no timer: wait for the socket or a wake-up
      if (next != UINT64_MAX) {
        // A timer already due gives a zero timeout. For example, 1.5 ms to the next expiry becomes
        // 0 s and 1500000 ns.
        uint64_t d = next > now ? next - now : 0;
        until_expiry.tv_sec = static_cast<time_t>(d / 1000000000ULL);
        until_expiry.tv_nsec = static_cast<long>(d % 1000000000ULL);
        wait_at_most = &until_expiry;
      }
      // Readers are woken only when the loop is about to wait: a look first whether it must.
      if (!readers_to_wake_.empty()) {
        timespec no_wait{};
        // This poll does not wait. If nothing is ready the loop would sleep, so readers are woken
        // now; if something is ready, the wake-ups wait for readers_wake_by_ or the next idle
        // moment.
        r = ::ppoll(pfd, 2, &no_wait, nullptr);
        if (r == 0) WakeReaders();
      }
      if (r == 0) r = ::ppoll(pfd, 2, wait_at_most, nullptr);
      // EINTR just starts the next round; any other poll error ends the loop and shuts it down.
      if (r < 0 && errno != EINTR) break;
    }
    if (r > 0 && (pfd[1].revents & POLLIN)) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof(v));
      // The eventfd is drained and the flag cleared before commands run, so a Post made during
      // RunCommands wakes the next round.
      wake_pending_ = false;
      {
        std::lock_guard l(cmd_mu_);
        // A stop ends the loop here, before the queued commands run.
        if (stopped_) break;
      }
      RunCommands();
    }
    if (r > 0 && (pfd[0].revents & POLLIN)) ReadSocket();
    HandleTimers();
    WriteAll();
    // Queued readers are woken once the oldest has waited kReaderWakeDelay, even while write_more_
    // keeps the loop from polling.
    if (!readers_to_wake_.empty() && QuicNow() >= readers_wake_by_) WakeReaders();
    RemoveDeadConns();
  }
  Shutdown();
}

void QuicLoop::Shutdown() {
  // Readers are woken before the connections go, because readers_to_wake_ points into stream
  // states that are freed with them.
  WakeReaders();
  for (auto& c : conns_) {
    c->Fail(core::ErrClosed);
    c->Release();
  }
  conns_.clear();
  by_cid_.clear();
  num_conns_ = 0;
  num_half_open_ = 0;
  std::lock_guard l(accept_mu_);
  // Every waiter in NextAccepted wakes with stopped set, and the connections still queued are
  // dropped.
  accept_closed_ = true;
  accept_queue_.clear();
  accept_cv_.notify_all();
}

}  // namespace tandrel::net

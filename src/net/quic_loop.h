// QuicLoop: the thread that owns the QUIC engine's UDP socket and every connection on it. It
// routes each received packet to its connection by connection id (making a server connection
// for a new peer's Initial packet, within the bound on half-open connections), runs timers and
// writes. Other threads reach it through Post and ScheduleStream, which wake it by an eventfd.
// Internal to the QUIC engine.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/quic_conn.h"
#include "net/quic_engine.h"
#include "net/udp_batch.h"

namespace tandrel::net {

// Where a loop without a socket (tests, fuzzing) sends its packets.
using QuicSendFn = std::function<void(const sockaddr_storage& to, socklen_t to_len,
                                      const uint8_t* data, size_t len, size_t segment)>;

class QuicLoop {
 public:
  // Binds `port` on all interfaces; the thread starts with Start.
  static core::Result<std::shared_ptr<QuicLoop>> Open(QuicTlsSetup tls, QuicSettings settings,
                                                      uint16_t port);
  // A loop without socket or thread, driven by ReceivePacket and Tick; what it would send goes
  // to `send`. For tests and fuzzing; the caller's thread is its loop thread.
  // Its local address is [::1]:port.
  static std::shared_ptr<QuicLoop> NewDetached(QuicTlsSetup tls, QuicSettings settings,
                                               QuicSendFn send, uint16_t port);
  ~QuicLoop();

  void Start();
  // Stops and joins the thread; every connection fails with ErrClosed. Any thread but the loop.
  void Stop();

  // ---- Any thread -------------------------------------------------------------------------
  // Runs fn on the loop thread; false once the loop has stopped.
  bool Post(std::function<void()> fn);
  // Puts a stream on the list the loop services next.
  void ScheduleStream(const std::shared_ptr<QuicConn>& c,
                      const std::shared_ptr<QuicStreamState>& st);
  // The next handshaken connection a peer dialled; null when ctx ends or the loop stops (then
  // *stopped is set).
  std::shared_ptr<QuicConn> NextAccepted(const core::Context& ctx, bool* stopped);
  size_t NumConnections() const { return num_conns_.load(); }
  size_t NumHalfOpen() const { return num_half_open_.load(); }
  uint16_t port() const { return port_; }
  int family() const { return family_; }
  const QuicSettings& settings() const { return settings_; }

  // ---- Loop thread ------------------------------------------------------------------------
  // The raw-packet entry point: one UDP payload from `from`, as the socket delivered it.
  void ReceivePacket(const sockaddr_storage& from, socklen_t from_len, const uint8_t* data,
                     size_t len);
  // Runs posted commands, timers, writes and clean-up once, without waiting. Detached loops.
  void Tick();
  // Starts dialling for a connection whose remote address is set.
  void StartClient(const std::shared_ptr<QuicConn>& c);

  // For QuicConn.
  void Route(QuicConn& c, const uint8_t* cid, size_t len);
  void Unroute(QuicConn& c, const std::string& cid);
  void Send(const sockaddr_storage& to, socklen_t to_len, const uint8_t* data, size_t len,
            size_t segment);
  // A server connection finished its handshake: queue it for Accept, unless too many wait.
  bool OfferAccepted(QuicConn& c);
  void WakeReaderWhenIdle(QuicStreamState* st);
  uint8_t* tx_buffer() { return tx_buffer_.data(); }
  const sockaddr_storage& local() const { return local_; }
  socklen_t local_len() const { return local_len_; }
  const QuicTlsSetup& tls_setup() const { return tls_setup_; }

 private:
  QuicLoop(QuicTlsSetup tls, QuicSettings settings)
      : tls_setup_(std::move(tls)), settings_(settings) {}
  void Wake();
  void Run();
  void ReadSocket();
  void RunCommands();
  void HandleTimers();
  void WriteAll();
  void WakeReaders();
  void RemoveDeadConns();
  void Shutdown();
  ngtcp2_tstamp NextExpiry() const;
  void AddConn(std::shared_ptr<QuicConn> c);
  void CountHalfOpen();

  const QuicTlsSetup tls_setup_;
  const QuicSettings settings_;
  int fd_ = -1;
  int wake_fd_ = -1;
  int family_ = AF_INET6;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  uint16_t port_ = 0;
  std::thread thread_;
  QuicSendFn detached_send_;
  std::optional<UdpBatchSender> sender_;
  std::optional<UdpBatchReceiver> receiver_;

  std::mutex cmd_mu_;
  std::vector<std::function<void()>> commands_;
  std::vector<std::pair<std::shared_ptr<QuicConn>, std::shared_ptr<QuicStreamState>>>
      streams_to_service_;
  bool stopped_ = false;
  std::atomic<bool> wake_pending_{false};

  std::mutex accept_mu_;
  std::condition_variable_any accept_cv_;
  std::deque<std::shared_ptr<QuicConn>> accept_queue_;
  bool accept_closed_ = false;

  std::atomic<size_t> num_conns_{0};
  std::atomic<size_t> num_half_open_{0};

  // Loop thread only.
  std::vector<std::shared_ptr<QuicConn>> conns_;
  // Looked up by string_view, so routing a packet allocates nothing.
  struct CidHash {
    using is_transparent = void;
    size_t operator()(std::string_view cid) const { return std::hash<std::string_view>{}(cid); }
  };
  std::unordered_map<std::string, QuicConn*, CidHash, std::equal_to<>> by_cid_;
  std::vector<uint8_t> tx_buffer_ = std::vector<uint8_t>(kMaxSendBatch * kMaxUdpPayload);
  // A connection stopped writing at its send quantum with more it could send: the next round
  // does not wait.
  bool write_more_ = false;
  // Streams that received data for a blocked reader since the loop last went idle. They are
  // woken when the loop is about to wait, when the first of them has waited kReaderWakeDelay,
  // or before RemoveDeadConns may free their states.
  std::vector<QuicStreamState*> readers_to_wake_;
  ngtcp2_tstamp readers_wake_by_ = 0;
};

}  // namespace tandrel::net

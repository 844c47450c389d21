// UDP in batches for the QUIC loop: many packets to one peer in one system call (UDP GSO, else
// sendmmsg), and many datagrams in one recvmmsg (with GRO, the kernel joins a peer's packets
// into one buffer; they are split again here). The QUIC loop thread only.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tandrel::net {

// The largest UDP payload we send or expect per packet: within an Ethernet MTU.
inline constexpr size_t kMaxUdpPayload = 1452;
// Packets joined into one send.
inline constexpr size_t kMaxSendBatch = 64;
// The most bytes one UDP send may carry, GSO or not (the length limit of an IPv4 datagram);
// the kernel refuses a larger send whole.
inline constexpr size_t kMaxSendBytes = 65507;

class UdpBatchSender {
 public:
  explicit UdpBatchSender(int fd) : fd_(fd) {}
  // Sends `len` bytes that are packets of `segment` bytes each (the last may be shorter) to
  // `to`, in as many system calls as kMaxSendBytes asks for. A packet the kernel refuses is
  // dropped: QUIC's loss recovery sends it again.
  void Send(const sockaddr_storage& to, socklen_t to_len, const uint8_t* data, size_t len,
            size_t segment);

 private:
  // One system call's worth: at most kMaxSendBytes.
  void SendOnce(const sockaddr_storage& to, socklen_t to_len, const uint8_t* data, size_t len,
                size_t segment);
  int fd_;
  bool gso_ = true;  // off for good once the kernel refuses it
};

// One datagram as received: its sender and its bytes (valid during the callback only).
using UdpDatagramFn = std::function<void(const sockaddr_storage& from, socklen_t from_len,
                                         const uint8_t* data, size_t len)>;

class UdpBatchReceiver {
 public:
  explicit UdpBatchReceiver(int fd);
  // Reads what is waiting without blocking, one recvmmsg batch, and calls fn per datagram.
  // The number of buffers the kernel filled; fewer than kRecvBatch means the socket is drained.
  size_t ReceiveBatch(const UdpDatagramFn& fn);
  static constexpr size_t kRecvBatch = 16;

 private:
  static constexpr size_t kBufferBytes = 65536;  // one GRO buffer
  int fd_;
  std::vector<uint8_t> buffers_;
};

// Socket options of the QUIC socket: large kernel buffers and GRO where available.
void TuneUdpSocket(int fd);

}  // namespace tandrel::net

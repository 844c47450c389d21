// Batched UDP on loopback sockets: whatever the packet size and count, every packet handed to
// UdpBatchSender arrives, intact and in order, through UdpBatchReceiver.
#include "net/udp_batch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace tandrel::net {
namespace {

using Bytes = std::vector<uint8_t>;

// A UDP socket on 127.0.0.1 with a system-chosen port.
struct LoopbackSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof(sockaddr_in);
  LoopbackSocket() {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = addr_len;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback UDP socket";
    }
  }
  ~LoopbackSocket() {
    if (fd >= 0) ::close(fd);
  }
};

struct BatchCase {
  size_t segment;
  size_t count;
  size_t last;  // size of the last packet
};

class UdpBatch : public ::testing::TestWithParam<BatchCase> {};

// The datagrams that reach `fd` until `want` have come or 2 s have passed.
std::vector<Bytes> ReceiveAll(int fd, size_t want) {
  UdpBatchReceiver receiver(fd);
  std::vector<Bytes> got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (got.size() < want && std::chrono::steady_clock::now() < until) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    receiver.ReceiveBatch([&](const sockaddr_storage&, socklen_t, const uint8_t* d, size_t n) {
      got.emplace_back(d, d + n);
    });
  }
  return got;
}

TEST_P(UdpBatch, EveryPacketOfABatchArrivesIntactAndInOrder) {
  const BatchCase& c = GetParam();
  LoopbackSocket from, to;
  TuneUdpSocket(from.fd);
  TuneUdpSocket(to.fd);
  Bytes batch;
  std::vector<Bytes> sent;
  for (size_t i = 0; i < c.count; ++i) {
    Bytes p(i + 1 == c.count ? c.last : c.segment);
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(i * 7 + k);
    batch.insert(batch.end(), p.begin(), p.end());
    sent.push_back(std::move(p));
  }
  UdpBatchSender sender(from.fd);
  sender.Send(to.addr, to.addr_len, batch.data(), batch.size(), c.segment);

  std::vector<Bytes> got = ReceiveAll(to.fd, sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << "packet " << i;
}

// Full batches of the largest packets exceed what one send may carry; short batches and a
// short last packet must come through as well.
INSTANTIATE_TEST_SUITE_P(Sizes, UdpBatch,
                         ::testing::Values(BatchCase{kMaxUdpPayload, kMaxSendBatch, kMaxUdpPayload},
                                           BatchCase{1444, kMaxSendBatch, 700},
                                           BatchCase{1200, kMaxSendBatch, 1200},
                                           BatchCase{1200, 3, 1},
                                           BatchCase{1444, 1, 1444}));

// A segment size of zero means one packet of the whole length; nothing at all sends nothing.
TEST(UdpBatchSender, ZeroSegmentSendsOnePacketAndEmptySendsNone) {
  LoopbackSocket from, to;
  UdpBatchSender sender(from.fd);
  Bytes one(900, 0x11), two(300, 0x22);
  sender.Send(to.addr, to.addr_len, one.data(), 0, 0);
  sender.Send(to.addr, to.addr_len, one.data(), one.size(), 0);
  sender.Send(to.addr, to.addr_len, two.data(), two.size(), two.size());
  std::vector<Bytes> got = ReceiveAll(to.fd, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], one);
  EXPECT_EQ(got[1], two);
}

}  // namespace
}  // namespace tandrel::net

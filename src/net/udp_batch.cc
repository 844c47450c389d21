// Batched UDP sends and receives.
#include "net/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Defined here only when the system headers lack it, so the GSO control message can still be
// built; a kernel that refuses it turns GSO off at the first send.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
// Likewise for the receive side; TuneUdpSocket ignores the setsockopt result, so a kernel without
// GRO just delivers one datagram per buffer.
#define UDP_GRO 104
#endif

namespace tandrel::net {

void UdpBatchSender::Send(const sockaddr_storage& to, socklen_t to_len, const uint8_t* data,
                          size_t len, size_t segment) {
  if (len == 0) return;
  if (segment == 0) segment = len;  // one packet
  // Each call carries a whole number of packets that fits kMaxSendBytes. For example, segment 1452
  // gives 65507 / 1452 = 45, so 45 * 1452 = 65340 bytes per call; a segment larger than
  // kMaxSendBytes makes the quotient 0, and max keeps one packet per call.
  size_t part = std::max(segment, kMaxSendBytes / segment * segment);
  for (size_t off = 0; off < len; off += part) {
    SendOnce(to, to_len, data + off, std::min(part, len - off), segment);
  }
}

void UdpBatchSender::SendOnce(const sockaddr_storage& to, socklen_t to_len, const uint8_t* data,
                              size_t len, size_t segment) {
  // GSO is used only when there is more than one packet; a single packet goes through the plain
  // path below.
  if (len > segment && gso_) {
    iovec iov{const_cast<uint8_t*>(data), len};
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_storage*>(&to);
    m.msg_namelen = to_len;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl;
    m.msg_controllen = sizeof(ctrl);
    cmsghdr* cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
    for (;;) {
      ssize_t r = ::sendmsg(fd_, &m, 0);
      if (r >= 0) return;
      if (errno == EINTR) continue;
      // These errors mean the kernel or device will not segment; GSO stays off from now on, and
      // the same data falls through to sendmmsg. Any other error drops the whole part.
      if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
        gso_ = false;
        break;
      }
      return;  // dropped
    }
  }
  mmsghdr msgs[kMaxSendBatch];
  iovec iovs[kMaxSendBatch];
  size_t count = 0;
  // One message per packet, the last one possibly shorter than segment.
  for (size_t off = 0; off < len && count < kMaxSendBatch; off += segment, ++count) {
    iovs[count] = iovec{const_cast<uint8_t*>(data + off), std::min(segment, len - off)};
    msgs[count] = mmsghdr{};
    msgs[count].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to);
    msgs[count].msg_hdr.msg_namelen = to_len;
    msgs[count].msg_hdr.msg_iov = &iovs[count];
    msgs[count].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  while (done < count) {
    int r = ::sendmmsg(fd_, msgs + done, static_cast<unsigned>(count - done), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // sendmmsg fails only when its first message fails, so that one is skipped and the rest are
      // sent again from the next.
      ++done;  // skip the one that failed
      continue;
    }
    done += static_cast<size_t>(r);
  }
}

UdpBatchReceiver::UdpBatchReceiver(int fd) : fd_(fd), buffers_(kRecvBatch * kBufferBytes) {}

size_t UdpBatchReceiver::ReceiveBatch(const UdpDatagramFn& fn) {
  mmsghdr msgs[kRecvBatch];
  iovec iovs[kRecvBatch];
  sockaddr_storage from[kRecvBatch];
  alignas(cmsghdr) char ctrl[kRecvBatch][CMSG_SPACE(sizeof(int))];
  for (size_t i = 0; i < kRecvBatch; ++i) {
    iovs[i] = iovec{buffers_.data() + i * kBufferBytes, kBufferBytes};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = &from[i];
    // The kernel overwrites msg_namelen with the sender's length, so it is reset on every call.
    msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctrl[i];
    msgs[i].msg_hdr.msg_controllen = sizeof(ctrl[i]);
  }
  // MSG_DONTWAIT makes an empty socket return at once; both errors and nothing waiting give 0.
  int n = ::recvmmsg(fd_, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    size_t len = msgs[i].msg_len;
    // Without a GRO control message the buffer holds a single datagram.
    size_t segment = len;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm;
         cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(cm), sizeof(v));
        // The kernel joined several equal packets, and only the last may be shorter. For example,
        // len 3504 with segment 1452 gives callbacks of 1452, 1452 and 600 bytes.
        if (v > 0) segment = static_cast<size_t>(v);
      }
    }
    const uint8_t* p = buffers_.data() + static_cast<size_t>(i) * kBufferBytes;
    for (size_t off = 0; off < len; off += segment) {
      fn(from[i], msgs[i].msg_hdr.msg_namelen, p + off, std::min(segment, len - off));
    }
  }
  return static_cast<size_t>(n);
}

void TuneUdpSocket(int fd) {
  // 8 MiB. The FORCE options can exceed the system limit but need privilege; the plain ones are
  // capped by the kernel.
  int buf = 8 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof(buf)) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof(buf)) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  }
  int one = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one));
}

}  // namespace tandrel::net

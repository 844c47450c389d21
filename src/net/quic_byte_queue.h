// ByteQueue: the receive and send buffers of a QUIC stream, a FIFO of bytes in fixed blocks.
// Not thread-safe; its owner's lock guards it.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace tandrel::net {

// A FIFO of bytes in fixed blocks. Bytes never move once appended, so pointers to them stay
// valid until they are dropped from the front.
class ByteQueue {
 public:
  static constexpr size_t kBlockBytes = 64 * 1024;
  // Emptied blocks kept for reuse. A busy stream's buffer empties and refills all the time;
  // without enough of them, every refill would take fresh memory from the allocator, and the
  // page faults of touching it cost more than the copy into it.
  static constexpr size_t kSpareBlocks = 16;

  size_t size() const { return size_; }

  void Append(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (blocks_.empty() || tail_ == kBlockBytes) {
        blocks_.push_back(NewBlock());
        tail_ = 0;
      }
      size_t k = std::min(n, kBlockBytes - tail_);
      std::memcpy(blocks_.back().get() + tail_, p, k);
      tail_ += k;
      p += k;
      n -= k;
      size_ += k;
    }
  }

  size_t Take(uint8_t* out, size_t n) {
    size_t k = std::min(n, size_);
    size_t done = 0;
    while (done < k) {
      size_t c = std::min(FrontEnd() - head_, k - done);
      std::memcpy(out + done, blocks_.front().get() + head_, c);
      done += c;
      Drop(c);
    }
    return k;
  }

  void Drop(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    while (n > 0) {
      size_t c = std::min(FrontEnd() - head_, n);
      head_ += c;
      n -= c;
      if (head_ == FrontEnd()) PopFront();
    }
    if (size_ == 0 && !blocks_.empty()) {
      while (blocks_.size() > 1) PopFront();
      head_ = tail_ = 0;
    }
  }

  void Clear() { Drop(size_); }

  // Segments of the bytes from position `pos` on, at most `maxv` of them.
  size_t Peek(size_t pos, ngtcp2_vec* v, size_t maxv) const {
    if (pos >= size_) return 0;
    size_t abs = head_ + pos;
    size_t bi = abs / kBlockBytes, off = abs % kBlockBytes, left = size_ - pos, cnt = 0;
    while (left > 0 && cnt < maxv) {
      size_t end = bi + 1 == blocks_.size() ? tail_ : kBlockBytes;
      size_t c = std::min(end - off, left);
      v[cnt++] = ngtcp2_vec{blocks_[bi].get() + off, c};
      left -= c;
      ++bi;
      off = 0;
    }
    return cnt;
  }

 private:
  using Block = std::unique_ptr<uint8_t[]>;
  size_t FrontEnd() const { return blocks_.size() == 1 ? tail_ : kBlockBytes; }
  Block NewBlock() {
    if (!spare_.empty()) {
      Block b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    return Block(new uint8_t[kBlockBytes]);
  }
  void PopFront() {
    if (blocks_.size() == 1) {
      head_ = tail_ = 0;
      return;
    }
    if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
    head_ = 0;
  }
  std::deque<Block> blocks_;
  std::vector<Block> spare_;
  size_t head_ = 0, tail_ = 0, size_ = 0;
};

}  // namespace tandrel::net

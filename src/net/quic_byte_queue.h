// ByteQueue: the receive and send buffers of a QUIC stream, a FIFO of bytes in fixed blocks.
// Not thread-safe; its owner's lock guards it. The one exception is the copying itself: a
// writer fills reserved room and a reader copies out taken bytes without the lock (see
// Reserve and BeginTake), so a user's copy of a large buffer never holds up the loop thread.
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
      uint8_t* room = nullptr;
      size_t k = Reserve(n, &room);
      std::memcpy(room, p, k);
      Commit(k);
      p += k;
      n -= k;
    }
  }

  // Room for up to n (> 0) more bytes after the last, in one piece: returns how much, at
  // least one byte, and sets *room. Until Commit the room stays where it is whatever else is
  // done to the queue (except another Reserve or Append), so it may be filled without the
  // owner's lock.
  size_t Reserve(size_t n, uint8_t** room) {
    if (blocks_.empty() || tail_ == kBlockBytes) {
      if (blocks_.empty()) head_ = 0;
      blocks_.push_back(NewBlock());
      tail_ = 0;
    }
    reserved_ = std::min(n, kBlockBytes - tail_);
    *room = blocks_.back().get() + tail_;
    return reserved_;
  }

  // The first k bytes of the reserved room become the last bytes of the queue.
  void Commit(size_t k) {
    k = std::min(k, reserved_);
    tail_ += k;
    size_ += k;
    reserved_ = 0;
  }

  size_t Take(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n && size_ > 0) {
      const uint8_t* bytes = nullptr;
      size_t k = BeginTake(n - done, &bytes);
      std::memcpy(out + done, bytes, k);
      EndTake();
      done += k;
    }
    return done;
  }

  // Takes up to n of the first bytes, in one piece: returns how many (none when empty) and
  // sets *bytes. They leave the queue at once, but stay where they are until EndTake whatever
  // else is done to the queue (except another BeginTake or Take), so they may be copied
  // without the owner's lock.
  size_t BeginTake(size_t n, const uint8_t** bytes) {
    Normalize();
    size_t k = std::min({n, size_, FrontEnd() - head_});
    *bytes = blocks_.empty() ? nullptr : blocks_.front().get() + head_;
    head_ += k;
    size_ -= k;
    taking_ = true;
    return k;
  }

  void EndTake() {
    taking_ = false;
    for (Block& b : held_) Recycle(std::move(b));
    held_.clear();
    Normalize();
  }

  void Drop(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    while (n > 0) {
      if (head_ == FrontEnd()) {
        PopFront();  // never the last block: it holds the bytes still to drop
        continue;
      }
      size_t c = std::min(FrontEnd() - head_, n);
      head_ += c;
      n -= c;
    }
    Normalize();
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
  // Where the front block's bytes end.
  size_t FrontEnd() const { return blocks_.size() == 1 ? tail_ : kBlockBytes; }
  Block NewBlock() {
    if (!spare_.empty()) {
      Block b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    return Block(new uint8_t[kBlockBytes]);
  }
  void Recycle(Block b) {
    if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(b));
  }
  // Removes the front block, which is not the last one. Blocks removed while bytes are being
  // taken are held until EndTake: the bytes being copied may be in them.
  void PopFront() {
    Block b = std::move(blocks_.front());
    blocks_.pop_front();
    head_ = 0;
    if (taking_) {
      held_.push_back(std::move(b));
    } else {
      Recycle(std::move(b));
    }
  }
  // Drops emptied front blocks; an empty queue starts again at the top of one block, unless
  // room is reserved or bytes are being taken there.
  void Normalize() {
    while (blocks_.size() > 1 && head_ == kBlockBytes) PopFront();
    if (size_ == 0 && reserved_ == 0 && !taking_ && !blocks_.empty()) {
      while (blocks_.size() > 1) PopFront();
      head_ = tail_ = 0;
    }
  }

  std::deque<Block> blocks_;
  std::vector<Block> spare_;
  std::vector<Block> held_;
  // Bytes are [head_ of the front block, tail_ of the last block); reserved room follows.
  size_t head_ = 0, tail_ = 0, size_ = 0, reserved_ = 0;
  bool taking_ = false;
};

}  // namespace tandrel::net

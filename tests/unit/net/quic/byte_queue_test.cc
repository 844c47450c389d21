// ByteQueue: a FIFO of bytes whose reserved room and taken bytes stay put while the rest of the
// queue changes, since the stream's users copy into and out of them without the lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "net/quic_byte_queue.h"

namespace tandrel::net {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kBlock = ByteQueue::kBlockBytes;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31);
  return b;
}

// Everything the queue holds, in order, read through Peek.
Bytes Contents(const ByteQueue& q) {
  Bytes out;
  std::vector<ngtcp2_vec> v(q.size() / kBlock + 2);
  size_t n = q.Peek(0, v.data(), v.size());
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), v[i].base, v[i].base + v[i].len);
  return out;
}

// An emptied queue would start again at the top of its block; not while room is reserved
// there. `before` bytes precede the reservation, up to filling the first block exactly.
TEST(ByteQueue, ReservedRoomStaysWhileTheQueueIsDrained) {
  for (size_t before : {size_t{10}, kBlock - 7, kBlock}) {
    SCOPED_TRACE(before);
    ByteQueue q;
    q.Append(Pattern(before, 1).data(), before);
    uint8_t* room = nullptr;
    size_t k = q.Reserve(100, &room);
    ASSERT_GE(k, 1u);
    q.Drop(before);  // the loop acknowledges everything meanwhile
    Bytes fill = Pattern(k, 9);
    std::copy(fill.begin(), fill.end(), room);
    q.Commit(k);
    EXPECT_EQ(q.size(), k);
    EXPECT_EQ(Contents(q), fill);
  }
}

// Bytes being copied out stay intact while the queue is cleared and refilled, which reuses
// emptied blocks and would restart an emptied block at its top; afterwards the queue holds
// exactly the new bytes. Taken: a whole first block of two, or all of a lone block's bytes.
TEST(ByteQueue, TakenBytesStayWhileTheQueueIsClearedAndRefilled) {
  for (auto [held, take] : {std::pair{kBlock + 10, kBlock}, std::pair{size_t{100}, size_t{100}}}) {
    SCOPED_TRACE(held);
    ByteQueue q;
    Bytes first = Pattern(held, 3);
    q.Append(first.data(), first.size());
    const uint8_t* taken = nullptr;
    size_t k = q.BeginTake(take, &taken);
    ASSERT_EQ(k, take);
    q.Clear();  // the peer resets the stream meanwhile
    Bytes second = Pattern(3 * kBlock + 5, 7);
    q.Append(second.data(), second.size());
    EXPECT_EQ(Bytes(taken, taken + k), Bytes(first.begin(), first.begin() + k));
    q.EndTake();
    EXPECT_EQ(q.size(), second.size());
    EXPECT_EQ(Contents(q), second);
  }
}

// Random appends, reservations, takes and drops, some interleaved, against a plain deque.
TEST(ByteQueue, BehavesAsAFifoUnderMixedUse) {
  std::mt19937 rng(20261215);
  ByteQueue q;
  std::deque<uint8_t> model;
  uint8_t next = 0;
  auto fresh = [&](size_t n) {
    Bytes b(n);
    for (auto& c : b) c = next++;
    return b;
  };
  for (int step = 0; step < 3000; ++step) {
    size_t n = rng() % (2 * kBlock) + 1;
    switch (rng() % 5) {
      case 0: {
        Bytes b = fresh(n);
        q.Append(b.data(), b.size());
        model.insert(model.end(), b.begin(), b.end());
        break;
      }
      case 1: {  // room filled after a drop, as a writer does while acknowledgements come
        uint8_t* room = nullptr;
        size_t k = q.Reserve(n, &room);
        size_t d = std::min<size_t>(rng() % (kBlock + 1), model.size());
        q.Drop(d);
        model.erase(model.begin(), model.begin() + static_cast<long>(d));
        Bytes b = fresh(k);
        std::copy(b.begin(), b.end(), room);
        q.Commit(k);
        model.insert(model.end(), b.begin(), b.end());
        break;
      }
      case 2: {
        Bytes out(n);
        size_t k = q.Take(out.data(), n);
        ASSERT_EQ(k, std::min(n, model.size()));
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(k), model.begin()));
        model.erase(model.begin(), model.begin() + static_cast<long>(k));
        break;
      }
      case 3: {  // a piece taken while the loop appends
        const uint8_t* bytes = nullptr;
        size_t k = q.BeginTake(n, &bytes);
        Bytes expect(model.begin(), model.begin() + static_cast<long>(k));
        model.erase(model.begin(), model.begin() + static_cast<long>(k));
        Bytes b = fresh(rng() % kBlock + 1);
        q.Append(b.data(), b.size());
        model.insert(model.end(), b.begin(), b.end());
        ASSERT_EQ(Bytes(bytes, bytes + k), expect);
        q.EndTake();
        break;
      }
      default: {
        size_t d = std::min(n, model.size());
        q.Drop(d);
        model.erase(model.begin(), model.begin() + static_cast<long>(d));
      }
    }
    ASSERT_EQ(q.size(), model.size()) << "step " << step;
  }
  EXPECT_EQ(Contents(q), Bytes(model.begin(), model.end()));
}

}  // namespace
}  // namespace tandrel::net

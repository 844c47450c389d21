// Counting the bytes that pass a manifest reader or writer, and the Updater that turns the
// count into one "transfer:status" a second with a moving average of the speed. The copying
// task counts (atomic add); the updater's task samples.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/context.h"
#include "model/uuid.h"
#include "transmit/reader.h"
#include "transmit/writer.h"

namespace tandrel::transmit {

inline constexpr std::chrono::seconds kInterval{1};  // sampling period
inline constexpr double kSampleFreq = 1.0;           // samples per second: 1 s / kInterval
inline constexpr double kAvgAge = kSampleFreq * 4;   // the average's age, in samples

// Where a transmission stands.
class Progress {
 public:
  virtual ~Progress() = default;
  // The current global offset, and the bytes moved since the previous sample. Sampling task.
  virtual std::pair<int64_t, int64_t> Sample() = 0;
};

// Counts from `offset`, the global offset at which the stream starts.
class Counter : public Progress {
 public:
  explicit Counter(int64_t offset) : current_(offset), last_(offset) {}
  std::pair<int64_t, int64_t> Sample() override;

 protected:
  void Add(size_t n) { current_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> current_;
  int64_t last_;
};

class ProgressReader : public Counter {
 public:
  ProgressReader(Reader& r, int64_t offset) : Counter(offset), r_(r) {}
  IoResult Read(void* buf, size_t n) {
    IoResult res = r_.Read(buf, n);
    Add(res.n);
    return res;
  }

 private:
  Reader& r_;
};

class ProgressWriter : public Counter {
 public:
  ProgressWriter(Writer& w, int64_t offset) : Counter(offset), w_(w) {}
  IoResult Write(const void* buf, size_t n) {
    IoResult res = w_.Write(buf, n);
    Add(res.n);
    return res;
  }

 private:
  Writer& w_;
};

inline std::unique_ptr<ProgressReader> NewProgressReader(Reader& r, int64_t offset) {
  return std::make_unique<ProgressReader>(r, offset);
}
inline std::unique_ptr<ProgressWriter> NewProgressWriter(Writer& w, int64_t offset) {
  return std::make_unique<ProgressWriter>(w, offset);
}

// An exponentially weighted moving average over `age` samples (decay 2 / (age + 1)). It starts
// at 0, with no warm-up.
class MovingAverage {
 public:
  explicit MovingAverage(double age) : decay_(2 / (age + 1)) {}
  void Add(double x) { value_ = (1 - decay_) * value_ + decay_ * x; }
  double Value() const { return value_; }

 private:
  double decay_;
  double value_ = 0;
};

// A periodic clock. Wait blocks until the next tick (true) or until ctx ends (false).
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual bool Wait(const core::Context& ctx) = 0;
};

// Ticks every `period` on the monotonic clock, counted from its creation; ticks missed while
// nobody waited are not made up.
std::unique_ptr<Ticker> NewTicker(core::Duration period);

// Emits, on every tick, a "transfer:status" with the transfer id, the sampled offset and the
// moving average of the bytes per second.
class Updater {
 public:
  Updater(model::Uuid tid, Progress& progress, std::unique_ptr<Ticker> ticker);
  // Until ctx ends; always returns no error. Its own task.
  core::Error Run(const core::Context& ctx);
  // One tick's work: sample, average, emit on ctx's bus.
  void Update(const core::Context& ctx);
  double Speed() const { return speed_.Value(); }

 private:
  model::Uuid tid_;
  Progress& progress_;
  std::unique_ptr<Ticker> ticker_;
  MovingAverage speed_{kAvgAge};
};

// An Updater on the real one-second clock.
std::unique_ptr<Updater> NewUpdater(const model::Uuid& tid, Progress& progress);

}  // namespace tandrel::transmit

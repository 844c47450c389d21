// Progress sampling and the status updater.
#include "transmit/progress.h"

#include "model/messages.h"

namespace tandrel::transmit {

// Each sample returns the running total and the bytes since the previous Sample. The first delta
// is the whole count so far, since last_ starts at its initial value.
std::pair<int64_t, int64_t> Counter::Sample() {
  int64_t cur = current_.load(std::memory_order_relaxed);
  int64_t delta = cur - last_;
  last_ = cur;
  return {cur, delta};
}

namespace {

class ClockTicker : public Ticker {
 public:
  explicit ClockTicker(core::Duration period)
      : period_(period), next_(core::Clock::now() + period) {}
  bool Wait(const core::Context& ctx) override {
    // A true from WaitUntil means the context ended before the deadline, which stops the ticker.
    if (ctx.WaitUntil(next_)) return false;
    // The deadline advances from the previous one, not from now, so ticks keep a fixed rate
    // despite late wake-ups.
    next_ += period_;
    // After a long stall (a suspended machine), tick on from now rather than in a burst.
    if (auto now = core::Clock::now(); next_ <= now) next_ = now + period_;
    return true;
  }

 private:
  core::Duration period_;
  core::Deadline next_;
};

}  // namespace

std::unique_ptr<Ticker> NewTicker(core::Duration period) {
  return std::make_unique<ClockTicker>(period);
}

Updater::Updater(model::Uuid tid, Progress& progress, std::unique_ptr<Ticker> ticker)
    : tid_(tid), progress_(progress), ticker_(std::move(ticker)) {}

std::unique_ptr<Updater> NewUpdater(const model::Uuid& tid, Progress& progress) {
  return std::make_unique<Updater>(tid, progress, NewTicker(kInterval));
}

core::Error Updater::Run(const core::Context& ctx) {
  while (ticker_->Wait(ctx)) Update(ctx);
  return {};
}

void Updater::Update(const core::Context& ctx) {
  auto [offset, delta] = progress_.Sample();
  // The delta is scaled by kSampleFreq into a rate before it goes to speed_. Each tick then emits
  // one status with the total offset and speed_'s current value.
  speed_.Add(static_cast<double>(delta) * kSampleFreq);
  auto m = std::make_shared<model::TransferStatusMsg>();
  m->tid = tid_;
  m->speed = speed_.Value();
  m->offset = offset;
  ctx.Emit(m);
}

}  // namespace tandrel::transmit

// Core benchmarks: envelope encode and decode against bare nlohmann/json on the same objects,
// and Main's message rate through a chain of seven declining responders against a bare Chan.
// Single-threaded apart from the runners it starts; run by `make bench ONLY=core`.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/coder.h"
#include "core/log.h"
#include "core/responder.h"
#include "model/messages.h"

namespace tandrel {
namespace {

using Clock = std::chrono::steady_clock;

// The peer-control heartbeat has the same shape: a record that only embeds its source.
struct HeartBeatLike : core::MsgOf<HeartBeatLike, "local:heartbeat">, core::PeerMsgBase {
  // The record's JSON fields are only those of the embedded PeerMsgBase, so an encoded heartbeat
  // carries its source and nothing of its own.
  TANDREL_JSON_FIELDS(core::json::Embed<core::PeerMsgBase>())
};

// Converts a steady-clock span to seconds as a double, the unit Rate divides by.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs fn (which handles `per_round` units) for at least `min_time`; units per second.
template <class F>
double Rate(F&& fn, double per_round, double min_time = 0.5) {
  // The warm-up call is outside the timed span, so first-touch costs such as growing buffers do
  // not count.
  fn();  // warm up
  size_t rounds = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    fn();
    ++rounds;
    elapsed = Seconds(Clock::now() - start);
  } while (elapsed < min_time);
  // Example: per_round 2.5 MB, 300 timed rounds in 0.6 s gives 2.5 * 300 / 0.6 = 1250 MB/s.
  return per_round * static_cast<double>(rounds) / elapsed;
}

std::vector<core::MsgPtr> MakeMix() {
  // Forty-three repeated letters plus "="; NewDeviceId's result is dereferenced below, so this
  // string must yield a value.
  const std::string sender = std::string(43, 'S') + "=";
  const std::string receiver = std::string(43, 'R') + "=";
  std::vector<core::MsgPtr> mix;

  auto create = std::make_shared<model::TransferCreateMsg>();
  create->tid = model::Uuid::NewV4();
  create->SetStamp(41, std::chrono::system_clock::now());
  create->src_did = *core::NewDeviceId(sender);
  create->dst_did = *core::NewDeviceId(receiver);
  // The i / 100 in the path spreads the 1024 entries over folders "Photos 0" to "Photos 10", the
  // same 11 names that src_paths maps below; sizes run from 1000000 to 9101137.
  for (int i = 0; i < 1024; ++i) {
    create->manifest.push_back(
        {fmt::format("Photos {}/2024 trip/IMG_{:05}.jpg", i / 100, i), 1000000 + i * 7919});
  }
  model::SrcPaths paths;
  for (int i = 0; i < 11; ++i) {
    paths[fmt::format("Photos {}", i)] = fmt::format("/Users/someone/Pictures/Photos {}", i);
  }
  create->src_paths = paths;
  mix.push_back(create);

  for (int i = 0; i < 60; ++i) {
    auto st = std::make_shared<model::TransferStatusMsg>();
    st->tid = create->tid;
    st->speed = 104857600.0 + i * 1234.5;
    // The shift binds tighter than the bar, so this is 2^30 with i (below 60) in the low bits.
    st->offset = int64_t{1} << 30 | i;
    mix.push_back(st);
  }
  for (int i = 0; i < 20; ++i) {
    auto hb = std::make_shared<HeartBeatLike>();
    hb->src = *core::NewDeviceId(sender);
    mix.push_back(hb);
  }
  // 81 messages: one large create, 60 status updates and 20 heartbeats.
  return mix;
}

void CoderBench() {
  auto mix = MakeMix();
  // The same objects as bare trees, made from our own encoding so that they match exactly.
  std::vector<std::string> lines;
  std::vector<nlohmann::json> trees;
  size_t bytes = 0;
  for (auto& m : mix) {
    lines.push_back(*core::DefaultCoder.Encode(*m));
    trees.push_back(nlohmann::json::parse(lines.back()));
    bytes += lines.back().size();
  }
  // One pass over all lines in MB, given to Rate as per_round so every figure comes out in MB/s.
  const double mb = static_cast<double>(bytes) / 1e6;
  std::string out;
  size_t sink = 0;

  double ours_enc = Rate(
      [&] {
        for (auto& m : mix) {
          // Clearing keeps the buffer's capacity, so rounds after the first encode without
          // allocating.
          out.clear();
          (void)core::DefaultCoder.EncodeTo(out, *m);
          // Every loop adds to sink so its result is used and the work cannot be dropped as dead.
          sink += out.size();
        }
      },
      mb);
  double bare_enc = Rate(
      [&] {
        for (auto& t : trees) {
          out = t.dump();
          sink += out.size();
        }
      },
      mb);
  double ours_dec = Rate(
      [&] {
        for (auto& l : lines) {
          auto m = core::DefaultCoder.Decode(l);
          sink += m.has_value();
        }
      },
      mb);
  double bare_dec = Rate(
      [&] {
        for (auto& l : lines) {
          auto t = nlohmann::json::parse(l);
          sink += t.size();
        }
      },
      mb);
  std::printf("bench coder-encode: %.0f MB/s, ratio %.2f to nlohmann-dump (goal >= 0.7)\n",
              ours_enc, ours_enc / bare_enc);
  std::printf("bench coder-decode: %.0f MB/s, ratio %.2f to nlohmann-parse (goal >= 0.7)\n",
              ours_dec, ours_dec / bare_dec);
  // Never expected to be true; it only makes sink observable after all four measurements.
  if (sink == 42) std::puts("");
}

struct Decline : core::Responder {
  // Declines every message, so a message passes through all seven links of the chain.
  core::Error Respond(const core::MsgPtr&) override { return core::ErrNA; }
};

// Emits n heartbeats from its runner; every responder of the chain declines them.
struct Flood : core::RespondRunner {
  explicit Flood(size_t n) : n_(n) {
    // The same decline_ is added under the seven names the agent's own chain uses.
    for (const char* name : {"fs", "perm", "model", "db", "net", "local", "tx"}) {
      chain_.Add(name, decline_);
    }
  }
  core::Error Run(const core::Context& ctx) override {
    auto hb = std::make_shared<HeartBeatLike>();
    // One shared heartbeat is emitted n times, so the figure is per message, not per allocation.
    for (size_t i = 0; i < n_; ++i) ctx.Emit(hb);
    return {};
  }
  core::Error Respond(const core::MsgPtr& m) override { return chain_.Respond(m); }

  size_t n_;
  Decline decline_;
  core::SerialResponder chain_;
};

void MainBench() {
  const size_t n = 200000;
  // Logging is silenced during the Main rounds and the previous sink is restored after them.
  auto prev = core::SetLogSink([](std::string_view) {});
  double main_rate = Rate(
      [&] {
        // A fresh context and Flood each round; the 1024 matches the bare channel's capacity
        // below.
        core::Context ctx = core::Context::NewContext(core::Context(), 1024);
        Flood app(n);
        (void)core::Main(ctx, app);
      },
      static_cast<double>(n));
  core::SetLogSink(prev);
  double chan_rate = Rate(
      [&] {
        core::Chan<core::MsgPtr> ch(1024);
        auto hb = std::make_shared<HeartBeatLike>();
        std::jthread producer([&] {
          // Closing after the last send makes Recv return empty, which ends the drain loop below;
          // the jthread joins when the round's scope ends.
          for (size_t i = 0; i < n; ++i) ch.Send(hb);
          ch.Close();
        });
        while (ch.Recv()) {
        }
      },
      static_cast<double>(n));
  std::printf("bench main-loop: %.0f msg/s, ratio %.2f to bare-chan (goal >= 0.3)\n", main_rate,
              main_rate / chan_rate);
}

}  // namespace
}  // namespace tandrel

int main() {
  tandrel::core::RegisterMessages();
  tandrel::model::RegisterMessages();
  // The local heartbeat type is registered alongside the library's messages before any coding is
  // measured.
  tandrel::core::Reg<tandrel::HeartBeatLike>();
  tandrel::CoderBench();
  tandrel::MainBench();
  return 0;
}

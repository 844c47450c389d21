// Benchmark: how long the agent takes from its start to "db:finished" over a journal of 100,000
// persistent messages, against a bare nlohmann/json parse of the same file, and the peak
// resident memory of that start. Single-threaded driver; it runs the real agent binary.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "identity/identity.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Exact line count of the journal, checked against the bare parse and against the agent's output.
constexpr int kMessages = 100000;

std::string Uuid(std::mt19937_64& rng) {
  uint64_t a = rng(), b = rng();
  // Sets the version nibble (bits 12 to 15 of a) to 4 and the top two bits of b to binary 10, the
  // random-UUID layout; the fields printed are 8, 4, 4, 4 and 12 hex digits.
  a = (a & ~0xF000ull) | 0x4000ull;
  b = (b & ~(3ull << 62)) | (2ull << 62);
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF,
                     b >> 48, b & 0xFFFFFFFFFFFFull);
}

// A journal as a device that has been in use for a long time would have one: its own first
// start, a few peers, and transfers both ways, each created, accepted, streamed, finished and
// removed, with manifests of a few files.
size_t WriteJournal(const std::string& file, const std::string& me) {
  // A fixed seed, so every run writes the same journal.
  std::mt19937_64 rng(42);
  const std::vector<std::string> peers = {std::string(43, 'A') + "=", std::string(43, 'B') + "=",
                                          std::string(43, 'C') + "="};
  // Each source keeps its own rising id counter: peers start after 100, this device after 0, so
  // its first message, app:init, has id 1.
  std::vector<uint64_t> peer_ids(peers.size(), 100);
  uint64_t own = 0;
  int64_t t = 1765000000000;
  std::string out;
  int n = 0;
  auto put = [&](const std::string& line) {
    out += line;
    out += '\n';
    ++n;
  };
  // Own messages carry "src":"" and peers' messages carry the peer's string, on creates and
  // accepts alike.
  put(fmt::format(
      R"({{"type":"app:init","data":{{"id":{},"time":{},"did":"{}","dirs":["/home/ann/Downloads"]}}}})",
      ++own, t, me));
  put(fmt::format(
      R"({{"type":"device:identify","data":{{"id":{},"time":{},"src":"","info":{{"name":"Desktop","owner":"Ann","variant":"imac","color":"cyan"}}}}}})",
      ++own, t));
  put(fmt::format(R"({{"type":"app:setup","data":{{"id":{},"time":{}}}}})", ++own, t));
  for (size_t p = 0; p < peers.size(); ++p) {
    put(fmt::format(
        R"({{"type":"device:identify","data":{{"id":{},"time":{},"src":"{}","info":{{"name":"Macbook","owner":"Bob","variant":"macbook","color":"red"}}}}}})",
        ++peer_ids[p], t, peers[p]));
  }
  // The loop runs on n, not i: 6 opening lines plus 5 per transfer give 99996 after 19998
  // transfers, and the next transfer's 4 lines reach exactly 100000.
  for (int i = 0; n < kMessages; ++i) {
    const size_t p = static_cast<size_t>(i) % peers.size();
    const std::string& peer = peers[p];
    const std::string tid = Uuid(rng);
    std::string manifest = "[";
    int64_t total = 0;
    const int files = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < files; ++f) {
      int64_t size = static_cast<int64_t>(rng() % 5000000);
      total += size;
      manifest += fmt::format(R"({}{{"path":"photos {}/IMG_{:04}.jpg","size":{}}})", f ? "," : "",
                              i, f, size);
    }
    manifest += "]";
    t += 60000;
    if (i % 2 == 0) {  // outgoing
      put(fmt::format(
          R"({{"type":"transfer:create","data":{{"tid":"{}","id":{},"time":{},"src_did":"{}","dst_did":"{}","manifest":{},"src":"","src_paths":{{"photos {}":"/home/ann/Pictures/photos {}"}}}}}})",
          tid, ++own, t, me, peer, manifest, i, i));
      put(fmt::format(
          R"({{"type":"transfer:accept","data":{{"id":{},"time":{},"tid":"{}","src":"{}"}}}})",
          ++peer_ids[p], t + 1000, tid, peer));
      // The duration 4000 is the gap between the accept at t + 1000 and the finish at t + 5000;
      // the offset is the manifest's total size.
      put(fmt::format(
          R"({{"type":"transmit:finish","data":{{"id":{},"time":{},"tid":"{}","offset":{},"duration":{}}}}})",
          ++own, t + 5000, tid, total, 4000));
      put(fmt::format(
          R"({{"type":"transfer:finish","data":{{"src":"{}","id":{},"time":{},"tid":"{}"}}}})",
          peer, ++peer_ids[p], t + 5001, tid));
    } else {  // incoming
      put(fmt::format(
          R"({{"type":"transfer:create","data":{{"tid":"{}","id":{},"time":{},"src_did":"{}","dst_did":"{}","manifest":{},"src":"{}"}}}})",
          tid, ++peer_ids[p], t, peer, me, manifest, peer));
      put(fmt::format(
          R"({{"type":"transfer:accept","data":{{"id":{},"time":{},"tid":"{}","src":"","dst_dir":"/home/ann/Downloads","dst_top_names":{{"photos {}":"photos {}"}}}}}})",
          ++own, t + 1000, tid, i, i));
      put(fmt::format(
          R"({{"type":"transmit:finish","data":{{"id":{},"time":{},"tid":"{}","offset":{},"duration":{}}}}})",
          ++own, t + 5000, tid, total, 4000));
      put(fmt::format(
          R"({{"type":"transfer:finish","data":{{"src":"","id":{},"time":{},"tid":"{}"}}}})", ++own,
          t + 5001, tid));
    }
    // Skipped only when the four lines above reached kMessages, which keeps the count exact, as
    // worked out at the loop.
    if (n < kMessages) {
      put(fmt::format(R"({{"type":"transfer:remove","data":{{"id":{},"time":{},"tid":"{}"}}}})",
                      ++own, t + 9000, tid));
    }
  }
  // The whole journal is built in memory and written in one go.
  std::ofstream(file, std::ios::binary) << out;
  return out.size();
}

// Reads the file and parses every line with nlohmann/json, nothing more.
double BareParse(const std::string& file) {
  // File reading is inside the timed span, as it is for the agent.
  auto start = Clock::now();
  std::ifstream in(file, std::ios::binary);
  std::string line;
  size_t objects = 0;
  while (std::getline(in, line)) {
    nlohmann::json j = nlohmann::json::parse(line);
    objects += j.is_object();
  }
  // Only a warning; the time is still returned.
  if (objects != kMessages) std::fprintf(stderr, "bare parse saw %zu lines\n", objects);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct AgentRun {
  // Measured from just before fork, so process start-up and exec are included.
  double seconds = 0;  // from the start to the "db:finished" line
  long peak_kib = 0;
  size_t lines = 0;
};

// Starts the agent on `dir`, reads its output until "db:finished", then ends it.
AgentRun RunAgent(const std::string& bin, const std::string& dir) {
  // in feeds the agent's standard input, out carries its standard output back.
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // The agent's standard error goes to /dev/null.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(in[1]);
    ::close(out[0]);
    ::setenv("TANDREL_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  AgentRun run;
  std::string buf(1 << 16, '\0'), pending;
  bool done = false;
  while (!done) {
    ssize_t n = ::read(out[0], buf.data(), buf.size());
    // End of output or a read error: the agent ended before the marker.
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t pos = 0, nl;
    while ((nl = pending.find('\n', pos)) != std::string::npos) {
      ++run.lines;
      // Each whole line's first 20 characters are compared with the marker prefix; the literal is
      // split in two but concatenates to 20 characters.
      if (pending.compare(pos, 20,
                          R"({"type":"db:finishe)"
                          "d") == 0)
        done = true;
      pos = nl + 1;
    }
    // Whole lines are dropped; a partial last line stays in pending for the next read.
    pending.erase(0, pos);
  }
  // The clock stops when the marker is seen, before the agent is told to end.
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(in[1]);  // the agent ends on the end of its input
  char sink[4096];
  // Draining the rest of the output keeps the agent from blocking on a full pipe while it shuts
  // down.
  while (::read(out[0], sink, sizeof sink) > 0) {
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  run.peak_kib = ru.ru_maxrss;
  ::close(out[0]);
  if (!done) std::fprintf(stderr, "the agent ended before db:finished\n");
  return run;
}

}  // namespace

int main() {
  // The agent binary is looked for beside this benchmark's executable, found through
  // /proc/self/exe.
  const std::string bin = (fs::read_symlink("/proc/self/exe").parent_path() / "tandrel").string();
  char tmpl[] = "/tmp/bench_replay.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array.
  const std::string dir = ::mkdtemp(tmpl);
  // The identity is made in the directory first, so the journal can name this device's own id and
  // the agent finds both there.
  auto me = tandrel::identity::LoadOrNewIdentity(dir);
  if (!me) {
    std::fprintf(stderr, "identity: %s\n", me.error().Text().c_str());
    return 1;
  }
  const std::string file = dir + "/events-v2.jsonl";
  size_t bytes = WriteJournal(file, me->Id().Full());

  // Starting high lets the first round's figures replace them; each time kept is the fastest of
  // three rounds.
  double bare = 1e9, replay = 1e9;
  AgentRun best;
  for (int round = 0; round < 3; ++round) {
    bare = std::min(bare, BareParse(file));
    AgentRun run = RunAgent(bin, dir);
    if (run.seconds < replay) replay = run.seconds;
    // Peak memory is the largest of the rounds, while lines is taken from the last round.
    best.peak_kib = std::max(best.peak_kib, run.peak_kib);
    best.lines = run.lines;
  }
  fs::remove_all(dir);
  // The expected count is one line per journal message plus the db:finished line itself.
  if (best.lines != kMessages + 1) {
    std::fprintf(stderr, "expected %d lines before db:finished, got %zu\n", kMessages + 1,
                 best.lines);
  }
  std::printf(
      "bench replay: %.0f ms for %d messages (%.1f MB), ratio %.2f to bare-json-parse "
      "(goal <= 3)\n",
      replay * 1000, kMessages, static_cast<double>(bytes) / 1e6, replay / bare);
  std::printf("bench replay-peak-rss: %.1f MB, ratio %.2f to journal-size (goal <= 10)\n",
              static_cast<double>(best.peak_kib) / 1024,
              static_cast<double>(best.peak_kib) * 1024 / static_cast<double>(bytes));
  return 0;
}

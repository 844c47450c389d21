// Helpers of the transmission tests: a temporary directory with files, and data streams over
// in-memory pipes. Test thread only, except the streams.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "core/device_id.h"
#include "core/pipe.h"
#include "model/entry.h"
#include "net/conn.h"

namespace tandrel::transmit::testing {

namespace stdfs = std::filesystem;

inline core::DeviceId Did(char c) { return *core::NewDeviceId(std::string(43, c) + "="); }

// A directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tandrel-tx-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { stdfs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// `size` bytes that differ from one offset to the next, so that a misplaced byte shows.
inline std::string Pattern(size_t size, unsigned seed = 0) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return s;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A pipe end that passes for an authenticated network stream.
class PipeConn : public net::NetConn {
 public:
  explicit PipeConn(std::unique_ptr<core::Stream> s) : s_(std::move(s)) {}
  core::Result<size_t> Read(void* buf, size_t n) override { return s_->Read(buf, n); }
  core::Error Write(const void* buf, size_t n) override { return s_->Write(buf, n); }
  core::Error Close() override { return s_->Close(); }
  void SetReadDeadline(core::StreamDeadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(core::StreamDeadline t) override { s_->SetWriteDeadline(t); }
  core::Result<std::vector<identity::CertDer>> Certs() override {
    return std::vector<identity::CertDer>{};
  }

 private:
  std::unique_ptr<core::Stream> s_;
};

// Two connected Conns for `topic`: the first as the receiver's (peer 'S'), the second as the
// sender's (peer 'R').
inline std::pair<net::ConnPtr, net::ConnPtr> ConnPair(const std::string& topic,
                                                      size_t buffer = 256 * 1024) {
  auto [a, b] = core::NewPipe(buffer);
  return {
      std::make_shared<net::Conn>(std::make_shared<PipeConn>(std::move(a)), Did('S'), topic, true),
      std::make_shared<net::Conn>(std::make_shared<PipeConn>(std::move(b)), Did('R'), topic,
                                  false)};
}

}  // namespace tandrel::transmit::testing

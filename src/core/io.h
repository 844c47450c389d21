// Buffered readers and writers over a Stream, and the framing objects that carry one envelope
// per line followed, when a protocol wants it, by raw bytes. A reading side and a writing side
// have separate buffers and may be used by two threads at once; each side by one at a time.
//
// Ownership: every object here shares ownership of its stream (std::shared_ptr), so a caller
// may keep its own pointer to set deadlines or close the stream from another thread. Close()
// closes the stream for every holder.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/coder.h"
#include "core/error.h"
#include "core/stream.h"

namespace tandrel::core {

inline constexpr size_t kBufSize = 4096;

extern const Error& ErrLineTooLong;  // "line too long": a line passed the reader's maximum
extern const Error& ErrBufferFull;   // "buffer full": Peek asked for more than the buffer holds

// A read buffer in front of a stream. Read errors (ErrEOF, ErrTimeout, ErrClosed...) are passed
// through unchanged and are not sticky: after a timeout the next call reads again.
class BufReader {
 public:
  explicit BufReader(std::shared_ptr<Stream> stream, size_t size = kBufSize);
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  // Up to n bytes: what is buffered, else one read of the stream. At least one unless it fails.
  Result<size_t> Read(void* buf, size_t n);
  // Exactly n bytes, or an error (ErrUnexpectedEOF when the stream ends after some of them).
  Error ReadFull(void* buf, size_t n);
  Result<unsigned char> ReadByte();
  // The next n bytes without consuming them; the view lives until the next call on the
  // reader. ErrBufferFull when n is larger than the buffer.
  Result<std::string_view> Peek(size_t n);
  // Skips n bytes; returns how many were skipped before an error.
  Result<size_t> Discard(size_t n);
  // Appends bytes to out up to and including delim. On error out keeps the bytes that came
  // before it (the end of the stream without delim gives ErrEOF). Lines longer than the
  // maximum fail with ErrLineTooLong; the rest of that line is then skipped by the next call.
  Error ReadBytesUntil(char delim, std::string& out);
  // One line without its newline. An unterminated last line is an error (ErrEOF), not a line.
  Result<std::string> ReadLine();
  // The longest line (newline excluded) that ReadBytesUntil accepts; 0, the default, is none.
  void SetMaxLine(size_t n) { max_line_ = n; }
  size_t Buffered() const { return end_ - start_; }
  size_t Size() const { return buf_.size(); }
  Stream& stream() const { return *stream_; }

 private:
  Error Fill();
  Error SkipLine();

  std::shared_ptr<Stream> stream_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;  // buffered bytes are buf_[start_, end_)
  size_t max_line_ = 0;
  bool skipping_ = false;  // inside a line that was refused as too long
  char skip_delim_ = '\n';
};

// A write buffer in front of a stream. The first write error is sticky, as the stream's
// state after a partial write is unknown: every later Write and Flush returns it.
class BufWriter {
 public:
  explicit BufWriter(std::shared_ptr<Stream> stream, size_t size = kBufSize);
  BufWriter(const BufWriter&) = delete;
  BufWriter& operator=(const BufWriter&) = delete;

  Error Write(const void* buf, size_t n);
  Error Write(std::string_view s) { return Write(s.data(), s.size()); }
  Error WriteByte(char c);
  Error Flush();
  size_t Available() const { return buf_.size() - used_; }
  size_t Buffered() const { return used_; }
  // The first write error, which every later call returns; none while writes succeed.
  const Error& Err() const { return err_; }
  size_t Size() const { return buf_.size(); }
  Stream& stream() const { return *stream_; }

 private:
  std::shared_ptr<Stream> stream_;
  std::vector<char> buf_;
  size_t used_ = 0;
  Error err_;
};

// Envelopes in, one per line, and the buffered reader's raw operations for what follows them.
class MixedReader : public BufReader {
 public:
  MixedReader(std::shared_ptr<Stream> stream, const Decoder& decoder);

  // The next message of any registered type. A read error (ErrEOF included) comes back as it
  // is, and an unterminated last line is dropped. A line that does not decode gives the
  // decoder's error; it has been consumed, and the next call reads the next line.
  Result<MsgPtr> Receive();
  // The next line must hold a message of m's type; it is decoded into m.
  Error Expect(Msg& m);
  // Success when the stream has ended (or fails); ErrTooMuch when another byte arrives.
  Error ExpectEnd();
  // Closes the stream.
  Error Close() { return stream().Close(); }

 private:
  const Decoder* decoder_;
  std::string line_;
};

// Envelopes out, one per line and flushed each time, and the buffered writer's raw operations.
class MixedWriter : public BufWriter {
 public:
  MixedWriter(std::shared_ptr<Stream> stream, const Encoder& encoder, size_t size = kBufSize);

  // Encodes m, writes it and a newline, and flushes. An encoding error writes nothing.
  Error Send(const Msg& m);
  // As Send, without the flush: the line waits in the buffer until Flush, or until the buffer
  // is full (only the buffer's size is ever held).
  Error Put(const Msg& m);
  // Closes the stream without flushing.
  Error Close() { return stream().Close(); }

 private:
  const Encoder* encoder_;
  std::string scratch_;
};

// Both sides over one stream with one coder. The reading and writing operations may run on two
// threads at once; reader() and writer() give each side whole.
class MixedReadWriter {
 public:
  MixedReadWriter(std::shared_ptr<Stream> stream, const Coder& coder);

  Result<MsgPtr> Receive() { return r_.Receive(); }
  Error Expect(Msg& m) { return r_.Expect(m); }
  Error ExpectEnd() { return r_.ExpectEnd(); }
  Error Send(const Msg& m) { return w_.Send(m); }
  Error Close() { return stream_->Close(); }

  Result<size_t> Read(void* buf, size_t n) { return r_.Read(buf, n); }
  Error ReadFull(void* buf, size_t n) { return r_.ReadFull(buf, n); }
  Result<unsigned char> ReadByte() { return r_.ReadByte(); }
  Result<std::string_view> Peek(size_t n) { return r_.Peek(n); }
  Result<size_t> Discard(size_t n) { return r_.Discard(n); }
  Error ReadBytesUntil(char delim, std::string& out) { return r_.ReadBytesUntil(delim, out); }
  Result<std::string> ReadLine() { return r_.ReadLine(); }
  void SetMaxLine(size_t n) { r_.SetMaxLine(n); }

  Error Write(const void* buf, size_t n) { return w_.Write(buf, n); }
  Error Write(std::string_view s) { return w_.Write(s); }
  Error WriteByte(char c) { return w_.WriteByte(c); }
  Error Flush() { return w_.Flush(); }
  size_t Available() const { return w_.Available(); }

  MixedReader& reader() { return r_; }
  MixedWriter& writer() { return w_; }
  Stream& stream() const { return *stream_; }

 private:
  std::shared_ptr<Stream> stream_;
  MixedReader r_;
  MixedWriter w_;
};

// The coders are process-wide, so the framing objects keep a reference to them.
std::unique_ptr<MixedReader> NewMixedReader(std::shared_ptr<Stream> stream, const Decoder& decoder);
std::unique_ptr<MixedWriter> NewMixedWriter(std::shared_ptr<Stream> stream, const Encoder& encoder,
                                            size_t size = kBufSize);
std::unique_ptr<MixedReadWriter> NewMixedReadWriter(std::shared_ptr<Stream> stream,
                                                    const Coder& coder);

}  // namespace tandrel::core

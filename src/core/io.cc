// Buffered reading and writing and the line framing of envelopes.
#include "core/io.h"

#include <algorithm>
#include <cstring>

namespace tandrel::core {

const Error& ErrLineTooLong = Error::Fixed("line too long");
const Error& ErrBufferFull = Error::Fixed("buffer full");

// ---- BufReader ---------------------------------------------------------------------------

BufReader::BufReader(std::shared_ptr<Stream> stream, size_t size)
    : stream_(std::move(stream)), buf_(std::max<size_t>(size, 16)) {}

// Unread bytes are moved to the front so all free space is at the end. One stream Read may add
// fewer bytes than there is room for. ErrBufferFull means the unread bytes fill the whole buffer.
Error BufReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) return ErrBufferFull;
  auto n = stream_->Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return n.error();
  end_ += *n;
  return {};
}

Result<size_t> BufReader::Read(void* buf, size_t n) {
  if (n == 0) return 0;
  if (start_ == end_) {
    // Large reads bypass the buffer.
    if (n >= buf_.size()) return stream_->Read(buf, n);
    start_ = end_ = 0;
    if (Error e = Fill()) return Fail(e);
  }
  // Only bytes already buffered are returned, so a call can return fewer than n.
  size_t k = std::min(n, end_ - start_);
  std::memcpy(buf, buf_.data() + start_, k);
  start_ += k;
  return k;
}

Error BufReader::ReadFull(void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    auto k = Read(p + got, n - got);
    // EOF after some bytes becomes ErrUnexpectedEOF. EOF before the first byte stays ErrEOF.
    if (!k) return got > 0 && k.error() == ErrEOF ? ErrUnexpectedEOF : k.error();
    got += *k;
  }
  return {};
}

Result<unsigned char> BufReader::ReadByte() {
  while (start_ == end_) {
    if (Error e = Fill()) return Fail(e);
  }
  return static_cast<unsigned char>(buf_[start_++]);
}

Result<std::string_view> BufReader::Peek(size_t n) {
  // A peek longer than the buffer could never be satisfied.
  if (n > buf_.size()) return Fail(ErrBufferFull);
  while (end_ - start_ < n) {
    if (Error e = Fill()) return Fail(e);
  }
  return std::string_view(buf_.data() + start_, n);
}

Result<size_t> BufReader::Discard(size_t n) {
  size_t done = 0;
  while (done < n) {
    if (start_ == end_) {
      if (Error e = Fill()) return Fail(e);
    }
    size_t k = std::min(n - done, end_ - start_);
    start_ += k;
    done += k;
  }
  return done;
}

Error BufReader::SkipLine() {
  // This finishes dropping a line that was refused as too long before its delimiter was seen.
  while (skipping_) {
    if (start_ == end_) {
      if (Error e = Fill()) return e;
    }
    const char* b = buf_.data() + start_;
    const void* hit = std::memchr(b, skip_delim_, end_ - start_);
    if (hit != nullptr) {
      start_ += static_cast<const char*>(hit) - b + 1;
      skipping_ = false;
    } else {
      start_ = end_;
    }
  }
  return {};
}

Error BufReader::ReadBytesUntil(char delim, std::string& out) {
  if (Error e = SkipLine()) return e;
  size_t got = 0;  // bytes of this line so far, delimiter excluded
  for (;;) {
    const char* b = buf_.data() + start_;
    size_t avail = end_ - start_;
    const void* hit = avail ? std::memchr(b, delim, avail) : nullptr;
    size_t take = hit ? static_cast<size_t>(static_cast<const char*>(hit) - b) : avail;
    // The delimiter is not counted. For example, with max_line_ 100, 80 bytes already taken and 30
    // more before the delimiter, 110 exceeds the limit and the line is refused.
    if (max_line_ != 0 && got + take > max_line_) {
      // Refuse without buffering the rest; the next line read starts after this line.
      start_ += hit ? take + 1 : avail;
      // When the delimiter is not buffered yet, the buffered bytes are dropped and the next call's
      // SkipLine continues to the delimiter.
      skipping_ = hit == nullptr;
      skip_delim_ = delim;
      return ErrLineTooLong;
    }
    if (hit != nullptr) {
      // The delimiter stays in out; ReadLine removes it.
      out.append(b, take + 1);
      start_ += take + 1;
      return {};
    }
    out.append(b, avail);
    got += avail;
    start_ = end_;
    // At end of stream mid-line, Fill's error is returned with the partial bytes left in out.
    if (Error e = Fill()) return e;
  }
}

Result<std::string> BufReader::ReadLine() {
  std::string line;
  if (Error e = ReadBytesUntil('\n', line)) return Fail(e);
  // On success out always ends with the delimiter, so pop_back has a byte to remove.
  line.pop_back();
  return line;
}

// ---- BufWriter ---------------------------------------------------------------------------

BufWriter::BufWriter(std::shared_ptr<Stream> stream, size_t size)
    : stream_(std::move(stream)), buf_(std::max<size_t>(size, 16)) {}

Error BufWriter::Flush() {
  // Errors are sticky: after a failed Write, every Flush and Write returns the same error.
  if (err_) return err_;
  if (used_ == 0) return {};
  if (Error e = stream_->Write(buf_.data(), used_)) {
    err_ = e;
    return e;
  }
  used_ = 0;
  return {};
}

Error BufWriter::Write(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  // The buffer is filled and flushed repeatedly. For example, with size 16, 10 bytes used and n
  // 20, 6 bytes are copied, the buffer is flushed, and the other 14 fit.
  while (n > Available()) {
    if (err_) return err_;
    // Writing directly is only done when nothing is buffered, which keeps the bytes in order.
    if (used_ == 0) {
      // Nothing buffered: write a large block straight through.
      if (Error e = stream_->Write(p, n)) err_ = e;
      return err_;
    }
    size_t k = Available();
    std::memcpy(buf_.data() + used_, p, k);
    used_ += k;
    p += k;
    n -= k;
    if (Error e = Flush()) return e;
  }
  if (err_) return err_;
  std::memcpy(buf_.data() + used_, p, n);
  used_ += n;
  return {};
}

Error BufWriter::WriteByte(char c) {
  if (err_) return err_;
  if (Available() == 0) {
    if (Error e = Flush()) return e;
  }
  buf_[used_++] = c;
  return {};
}

// ---- framing -----------------------------------------------------------------------------

MixedReader::MixedReader(std::shared_ptr<Stream> stream, const Decoder& decoder)
    : BufReader(std::move(stream)), decoder_(&decoder) {}

Result<MsgPtr> MixedReader::Receive() {
  line_.clear();
  Error e = ReadBytesUntil('\n', line_);
  // The result holds the read error unless the line was read, in which case the decoder's result
  // replaces it.
  Result<MsgPtr> r = Fail(e);
  if (!e) r = decoder_->Decode(line_);
  // Keep no large buffer after a large line.
  if (line_.capacity() > 16 * kBufSize) std::string().swap(line_);
  return r;
}

Error MixedReader::Expect(Msg& m) {
  line_.clear();
  if (Error e = ReadBytesUntil('\n', line_)) return e;
  Error e = decoder_->DecodeInto(line_, m);
  if (line_.capacity() > 16 * kBufSize) std::string().swap(line_);
  return e;
}

Error MixedReader::ExpectEnd() {
  auto b = ReadByte();
  // Any read failure, not only EOF, counts as the expected end; a byte that arrives gives
  // ErrTooMuch.
  if (!b) return {};
  return ErrTooMuch;
}

MixedWriter::MixedWriter(std::shared_ptr<Stream> stream, const Encoder& encoder, size_t size)
    : BufWriter(std::move(stream), size), encoder_(&encoder) {}

Error MixedWriter::Send(const Msg& m) {
  Error e = Put(m);
  // Send flushes after each message, while Put only buffers it.
  return e ? e : Flush();
}

Error MixedWriter::Put(const Msg& m) {
  scratch_.clear();
  if (Error e = encoder_->EncodeTo(scratch_, m)) return e;
  // Each envelope is one line, so the newline frames it for ReadBytesUntil.
  scratch_ += '\n';
  Error e = Write(scratch_);
  if (scratch_.capacity() > 16 * kBufSize) std::string().swap(scratch_);
  return e;
}

MixedReadWriter::MixedReadWriter(std::shared_ptr<Stream> stream, const Coder& coder)
    : stream_(stream), r_(stream, coder), w_(stream, coder) {}

std::unique_ptr<MixedReader> NewMixedReader(std::shared_ptr<Stream> stream,
                                            const Decoder& decoder) {
  return std::make_unique<MixedReader>(std::move(stream), decoder);
}

std::unique_ptr<MixedWriter> NewMixedWriter(std::shared_ptr<Stream> stream,
                                            const Encoder& encoder, size_t size) {
  return std::make_unique<MixedWriter>(std::move(stream), encoder, size);
}

std::unique_ptr<MixedReadWriter> NewMixedReadWriter(std::shared_ptr<Stream> stream,
                                                    const Coder& coder) {
  return std::make_unique<MixedReadWriter>(std::move(stream), coder);
}

}  // namespace tandrel::core

// Line framing over in-memory pipes and descriptor streams.
#include "core/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "core/fd_stream.h"
#include "core/pipe.h"

namespace tandrel::core {
namespace {

struct Lead : MsgOf<Lead, "net:lead">, Public {
  std::string tid;
  TANDREL_JSON_FIELDS(json::Field("tid", &Lead::tid))
  TANDREL_PUBLIC_SELF
};
struct Follow : MsgOf<Follow, "net:follow">, Public {
  TANDREL_JSON_FIELDS()
  TANDREL_PUBLIC_SELF
};

// Each test writes through out_ and reads through reader_, which frames lines from the other end
// of the same pipe.
class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterMessages();
    Reg<Lead>();
    Reg<Follow>();
    auto [a, b] = NewPipe();
    out_ = std::move(a);
    in_ = std::move(b);
    reader_ = NewMixedReader(in_, DefaultCoder);
  }
  // Writes block once the pipe is full, so Put on the test thread must stay within its capacity;
  // the long-line test writes from another thread for that reason.
  void Put(std::string_view s) { ASSERT_FALSE(out_->Write(s.data(), s.size())); }

  std::shared_ptr<Stream> out_, in_;
  std::unique_ptr<MixedReader> reader_;
};

TEST_F(FramingTest, BadLinesFailAndTheNextLineStillReads) {
  // Each bad line gives an error value; the good line after it still decodes.
  const char* bad[] = {
      "{\"type\":\"app:exit\"\n",                                   // truncated JSON
      "not json at all\n",                                          // malformed
      "{\"type\":\"app:exit\"}\n",                                  // missing data
      "{\"type\":\"nobody:here\",\"data\":{}}\n",                   // unregistered
      "{\"type\":7,\"data\":{}}\n",                                 // type of the wrong kind
      "{\"type\":\"net:lead\",\"data\":{\"tid\":5}}\n",             // field of the wrong kind
      "{\"type\":\"net:lead\",\"data\":[1]}\n",                     // data of the wrong kind
      "{\"type\":\"net:lead\",\"data\":{\"tid\":\"\xff\xfe\"}}\n",  // not UTF-8
      "\n",                                                         // empty line
      "[]\n",
  };
  // Each bad line is followed by a good one. The first Receive must fail, and the second must
  // still decode, showing the reader drops only the bad line. An empty line counts as bad rather
  // than being skipped.
  for (const char* line : bad) {
    Put(line);
    Put("{\"type\":\"net:lead\",\"data\":{\"tid\":\"t1\"}}\n");
    auto m = reader_->Receive();
    EXPECT_FALSE(m) << line;
    auto next = reader_->Receive();
    ASSERT_TRUE(next) << line << ": " << next.error().Text();
    auto lead = As<Lead>(*next);
    ASSERT_TRUE(lead);
    EXPECT_EQ(lead->tid, "t1");
  }
}

TEST_F(FramingTest, UnterminatedLastLineIsLost) {
  // The second line has no newline, so after Close it is never delivered. The reader reports
  // ErrEOF rather than a decode error.
  Put("{\"type\":\"app:exit\",\"data\":{}}\n{\"type\":\"app:exit\",\"data\":{}}");
  (void)out_->Close();
  ASSERT_TRUE(reader_->Receive());
  auto m = reader_->Receive();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), ErrEOF);
}

TEST_F(FramingTest, ExpectNamesBothTypes) {
  Put("{\"type\":\"net:follow\",\"data\":{}}\n");
  Lead lead;
  Error e = reader_->Expect(lead);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "expected msg type net:lead, got net:follow");
  // TID matches the tid field without case.
  Put("{\"type\":\"net:lead\",\"data\":{\"TID\":\"x\"}}\n");
  EXPECT_FALSE(reader_->Expect(lead));
  EXPECT_EQ(lead.tid, "x");
}

TEST_F(FramingTest, ExpectEnd) {
  // One pending byte makes ExpectEnd fail with ErrTooMuch; once the writer closes, the end is
  // clean and it returns a falsy Error.
  Put("z");
  EXPECT_EQ(reader_->ExpectEnd(), ErrTooMuch);
  (void)out_->Close();
  EXPECT_FALSE(reader_->ExpectEnd());
}

TEST_F(FramingTest, EnvelopeThenRawBytesKeepsWhatIsBuffered) {
  auto [a, b] = NewPipe();
  std::shared_ptr<Stream> left = std::move(a), right = std::move(b);
  auto w = NewMixedReadWriter(left, PublicCoder);
  auto r = NewMixedReadWriter(right, PublicCoder);
  Lead lead;
  lead.tid = "abc";
  std::string raw(10000, 'q');
  raw[9999] = '!';
  // Envelope and raw bytes in one write, so the reader buffers some raw bytes with the line.
  ASSERT_FALSE(w->Send(lead));
  ASSERT_FALSE(w->Write(raw));
  ASSERT_FALSE(w->Flush());
  Lead got;
  ASSERT_FALSE(r->Expect(got));
  EXPECT_EQ(got.tid, "abc");
  auto peek = r->Peek(3);
  ASSERT_TRUE(peek);
  EXPECT_EQ(*peek, "qqq");
  std::string back(raw.size(), '\0');
  ASSERT_FALSE(r->ReadFull(back.data(), back.size()));
  EXPECT_EQ(back, raw);
  (void)left->Close();
  EXPECT_FALSE(r->ExpectEnd());
}

TEST_F(FramingTest, MaxLineRefusesLongLinesAndRecovers) {
  // The limit counts the line without its newline: a 64-character line plus '\n' passes, while the
  // long line fails. The rest of the long line is discarded so that the next line reads.
  reader_->SetMaxLine(64);
  std::string longline =
      "{\"type\":\"net:lead\",\"data\":{\"tid\":\"" + std::string(5000, 'x') + "\"}}\n";
  Put(longline);
  Put("{\"type\":\"net:lead\",\"data\":{\"tid\":\"ok\"}}\n");
  auto m = reader_->Receive();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), ErrLineTooLong);
  auto next = reader_->Receive();
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(As<Lead>(*next)->tid, "ok");
  // A line of exactly the maximum passes.
  std::string exact(64, 'a');
  Put(exact + "\n");
  auto line = reader_->ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, exact);
}

TEST_F(FramingTest, LongLinesWithoutMaximum) {
  std::string tid(100000, 'y');  // more than the pipe holds: write from another thread
  // The jthread joins when it goes out of scope, after Receive has drained the pipe. Without a
  // maximum, the reader must grow to hold the whole line.
  std::jthread writer([&] { Put("{\"type\":\"net:lead\",\"data\":{\"tid\":\"" + tid + "\"}}\n"); });
  auto m = reader_->Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(As<Lead>(*m)->tid, tid);
}

TEST(BufWriter, WriteErrorIsSticky) {
  auto [a, b] = NewPipe();
  std::shared_ptr<Stream> s = std::move(a);
  // Only Flush touches the stream, so the first Write succeeds. Once Flush fails, later writes and
  // flushes keep failing even though the error is not cleared.
  b.reset();  // the reading end is gone
  BufWriter w(s);
  ASSERT_FALSE(w.Write("hello"));
  EXPECT_TRUE(w.Flush());
  EXPECT_TRUE(w.WriteByte('x'));
  EXPECT_TRUE(w.Flush());
}

TEST(FdStream, ReadReturnsOnDeadlineAndClose) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto r = std::make_shared<FdStream>(fds[0], true);
  FdStream w(fds[1], true);
  char c;
  // With nothing written, the read waits until the 20 ms deadline and then fails with ErrTimeout.
  r->SetReadDeadline(StreamClock::now() + std::chrono::milliseconds(20));
  auto got = r->Read(&c, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrTimeout);

  r->SetReadDeadline(kNoDeadline);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Setting a past deadline from another thread must wake the read that is already blocked.
    r->SetReadDeadline(StreamClock::now() - std::chrono::seconds(1));
  });
  got = r->Read(&c, 1);
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrTimeout);

  r->SetReadDeadline(kNoDeadline);
  ASSERT_FALSE(w.Write("ab", 2));
  // The reader's first fill takes both bytes, so the second ReadByte is served from its buffer.
  // The third blocks until Close and then fails with ErrClosed.
  auto reader = NewMixedReader(r, DefaultCoder);
  auto b = reader->ReadByte();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, 'a');
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)r->Close();
  });
  ASSERT_TRUE(reader->ReadByte());  // buffered
  auto after = reader->ReadByte();
  closer.join();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), ErrClosed);
}

// Without a descriptor left for its wake-ups, a stream fails its calls with the reason instead
// of ending the process; once descriptors are back, new streams work.
TEST(FdStream, NoDescriptorsLeftIsAnErrorNotAnExit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // This descriptor's number is the lowest free one. The soft limit is set 16 above it, and the
  // loop then opens until open fails, leaving no descriptor for the streams.
  int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(highest);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hog;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hog.push_back(fd);
  Error read_err, write_err;
  {
    // Created with false, unlike the streams made later with true, while the pipe's descriptors
    // are reused after this block. Their Read and Write must report the eventfd failure as an
    // error.
    FdStream r(fds[0], false), w(fds[1], false);
    char c;
    auto got = r.Read(&c, 1);
    read_err = got ? Error() : got.error();
    write_err = w.Write("x", 1);
  }
  // The hogged descriptors and the old limit are restored before any assertion, so a failure
  // cannot leave the process without descriptors.
  for (int fd : hog) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(read_err.Text(), "eventfd: Too many open files");
  EXPECT_EQ(write_err.Text(), "eventfd: Too many open files");
  FdStream r(fds[0], true), w(fds[1], true);
  ASSERT_FALSE(w.Write("x", 1));
  char c = 0;
  ASSERT_TRUE(r.Read(&c, 1));
  EXPECT_EQ(c, 'x');
}

TEST(FdStream, FileRoundTripAndEof) {
  char path[] = "/tmp/tandrel-fd-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // There is no fixture here, so the built-in types Exit and Reset are registered directly.
  RegisterMessages();
  {
    auto f = OpenFile(path, O_WRONLY | O_APPEND);
    ASSERT_TRUE(f);
    auto w = NewMixedWriter(*f, DefaultCoder);
    ASSERT_FALSE(w->Send(Exit{}));
    ASSERT_FALSE(w->Send(Reset{}));
    ASSERT_FALSE((*f)->Sync());
  }
  auto f = OpenFile(path, O_RDONLY);
  ASSERT_TRUE(f);
  auto r = NewMixedReader(*f, DefaultCoder);
  auto a = r->Receive();
  auto b = r->Receive();
  auto c = r->Receive();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(As<Exit>(*a));
  EXPECT_TRUE(As<Reset>(*b));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), ErrEOF);
  ::unlink(path);
}

}  // namespace
}  // namespace tandrel::core

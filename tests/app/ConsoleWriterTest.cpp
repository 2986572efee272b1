// The console writer over a pipe: whole lines from many threads, nothing lost or doubled, order per
// thread kept, an idle line written without a flush, failures raised, backlog bound honoured.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ConsoleWriter.h"
#include "common/Exception.h"

namespace brz {
namespace {

using namespace std::chrono_literals;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(FFds), 0); }
  ~Pipe() {
    CloseWrite();
    if (FFds[0] >= 0) ::close(FFds[0]);
  }
  int WriteEnd() const { return FFds[1]; }
  void CloseWrite() {
    if (FFds[1] >= 0) ::close(FFds[1]);
    FFds[1] = -1;
  }
  void CloseRead() {
    if (FFds[0] >= 0) ::close(FFds[0]);
    FFds[0] = -1;
  }
  // Everything until the write end is closed.
  std::string ReadAll() {
    std::string all;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(FFds[0], buffer, sizeof buffer);
      if (n <= 0) return all;
      all.append(buffer, static_cast<size_t>(n));
    }
  }
  // What arrives within the timeout, up to the first line end.
  std::string ReadLine(std::chrono::milliseconds aTimeout) {
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
      pollfd p{FFds[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(aTimeout.count())) <= 0) break;
      if (::read(FFds[0], &c, 1) != 1) break;
      line.push_back(c);
    }
    return line;
  }

 private:
  int FFds[2] = {-1, -1};
};

std::vector<std::string> Lines(const std::string& aText) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = aText.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(aText.substr(start, end - start));
  EXPECT_EQ(start, aText.size()) << "text after the last line end";
  return lines;
}

TEST(ConsoleWriter, LinesOfManyThreadsStayWholeAndInOrderPerThread) {
  Pipe pipe;
  std::string all;
  std::thread reader([&] { all = pipe.ReadAll(); });
  {
    TbrzConsoleWriter writer(pipe.WriteEnd(), 4096);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&writer, t] {
        // Lines of different lengths, so a torn line could not pass as another one.
        for (int i = 0; i < 2000; ++i)
          writer.WriteLine("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                           std::string(static_cast<size_t>(i % 97), 'x'));
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(writer.Flush(10s));
  }
  pipe.CloseWrite();
  reader.join();
  std::map<int, int> next;
  for (const std::string& line : Lines(all)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                        std::string(static_cast<size_t>(i % 97), 'x'));
    ASSERT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  for (int t = 0; t < 4; ++t) EXPECT_EQ(next[t], 2000) << "thread " << t;
}

TEST(ConsoleWriter, AStreamedLineComesWholeAfterTheLinesBeforeIt) {
  Pipe pipe;
  std::string all;
  std::thread reader([&] { all = pipe.ReadAll(); });
  const auto streamed = [](int n) { return std::string(200 * 997, static_cast<char>('a' + n)); };
  {
    TbrzConsoleWriter writer(pipe.WriteEnd(), 4096);
    std::thread other([&writer] {
      for (int i = 0; i < 3000; ++i) writer.WriteLine("other " + std::to_string(i));
    });
    writer.WriteLine("first");
    writer.HoldLines();
    writer.WriteLine("held");
    for (int n = 0; n < 3; ++n) {
      int left = 200;
      writer.StreamLine([&left, n](std::string& aPiece) {
        if (left == 0) return false;
        aPiece.append(997, static_cast<char>('a' + n));
        --left;
        return true;
      });
    }
    writer.WriteLine("last");
    writer.ReleaseLines();
    other.join();
    EXPECT_TRUE(writer.Flush(10s));
  }
  pipe.CloseWrite();
  reader.join();
  std::vector<std::string> mine;
  int next = 0;
  for (const std::string& line : Lines(all)) {
    if (line.rfind("other ", 0) == 0) {
      ASSERT_EQ(line, "other " + std::to_string(next)) << "a line of the other thread, torn or out of order";
      ++next;
    } else {
      mine.push_back(line);
    }
  }
  EXPECT_EQ(next, 3000);
  EXPECT_EQ(mine, (std::vector<std::string>{"first", "held", streamed(0), streamed(1), streamed(2), "last"}));
}

TEST(ConsoleWriter, AStreamedLineReachesTheTerminalWhole) {
  std::mutex lock;
  std::vector<std::string> calls;
  {
    TbrzConsoleWriter writer(-1);
    writer.SetOutput([&](std::string_view aBytes) {
      std::lock_guard<std::mutex> guard(lock);
      calls.emplace_back(aBytes);
      return 0;
    });
    int left = 3;
    writer.StreamLine([&left](std::string& aPiece) {
      if (left == 0) return false;
      aPiece += "ab";
      --left;
      return true;
    });
    EXPECT_TRUE(writer.Flush(10s));
  }
  EXPECT_EQ(calls, std::vector<std::string>{"ababab\n"});
}

TEST(ConsoleWriter, AnIdleLineAppearsWithoutAFlush) {
  Pipe pipe;
  TbrzConsoleWriter writer(pipe.WriteEnd());
  writer.WriteLine(R"({"event": "connect"})");
  EXPECT_EQ(pipe.ReadLine(10s), "{\"event\": \"connect\"}\n");
  writer.WriteLine("second");
  EXPECT_EQ(pipe.ReadLine(10s), "second\n");
}

TEST(ConsoleWriter, FlushReturnsWithEverythingWritten) {
  Pipe pipe;
  TbrzConsoleWriter writer(pipe.WriteEnd());
  for (int i = 0; i < 100; ++i) writer.WriteLine(std::to_string(i));
  EXPECT_TRUE(writer.Flush(10s));
  // Nothing may still be on its way: the bytes are in the pipe already.
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += std::to_string(i) + "\n";
  std::string got;
  while (got.size() < expected.size()) {
    std::string line = pipe.ReadLine(0ms);
    if (line.empty()) break;
    got += line;
  }
  EXPECT_EQ(got, expected);
}

// Lines of a thread that holds them wait for its release (or for HandOnHeldLines, or a flush) and
// then go out together, in order; other threads' lines are not held by it.
TEST(ConsoleWriter, HeldLinesGoOutTogetherWhenReleased) {
  Pipe pipe;
  TbrzConsoleWriter writer(pipe.WriteEnd());
  writer.HoldLines();
  writer.WriteLine("a");
  writer.WriteLine("b");
  EXPECT_EQ(pipe.ReadLine(50ms), "");
  std::thread([&] { writer.WriteLine("other thread"); }).join();
  EXPECT_EQ(pipe.ReadLine(10s), "other thread\n");
  writer.HoldLines();
  writer.WriteLine("c");
  writer.ReleaseLines();
  EXPECT_EQ(pipe.ReadLine(50ms), "");  // only the outermost release hands on
  writer.ReleaseLines();
  // Written by the releasing thread itself: in the pipe already.
  EXPECT_EQ(pipe.ReadLine(0ms), "a\n");
  EXPECT_EQ(pipe.ReadLine(0ms), "b\n");
  EXPECT_EQ(pipe.ReadLine(0ms), "c\n");

  writer.HoldLines();
  writer.WriteLine("before a wait");
  writer.HandOnHeldLines();
  EXPECT_EQ(pipe.ReadLine(0ms), "before a wait\n");
  writer.WriteLine("flushed");
  EXPECT_TRUE(writer.Flush(10s));
  EXPECT_EQ(pipe.ReadLine(0ms), "flushed\n");
  writer.ReleaseLines();
}

// A released hold never waits for a reader that is behind: with the pipe full its lines are queued
// for the writer thread, behind what is in the pipe. A descriptor that refuses writes that must not
// wait (a file) still gets the lines.
TEST(ConsoleWriter, AReleasedHoldDoesNotWaitForAFullPipe) {
  Pipe pipe;
  const int flags = ::fcntl(pipe.WriteEnd(), F_GETFL);
  ASSERT_EQ(::fcntl(pipe.WriteEnd(), F_SETFL, flags | O_NONBLOCK), 0);
  std::string filler;
  const std::string chunk(4096, 'f');
  while (::write(pipe.WriteEnd(), chunk.data(), chunk.size()) > 0) filler += chunk;
  ASSERT_EQ(::fcntl(pipe.WriteEnd(), F_SETFL, flags), 0);
  {
    TbrzConsoleWriter writer(pipe.WriteEnd());
    std::thread holder([&] {
      writer.HoldLines();
      writer.WriteLine("held");
      writer.ReleaseLines();
      writer.WriteLine("after");
    });
    holder.join();  // a release that waited for the reader would hang here
    std::string all;
    std::thread reader([&] { all = pipe.ReadAll(); });
    EXPECT_TRUE(writer.Flush(10s));
    pipe.CloseWrite();
    reader.join();
    EXPECT_EQ(all, filler + "held\nafter\n");
  }

  char path[] = "/tmp/brz-console-writer-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  {
    TbrzConsoleWriter writer(file);
    writer.HoldLines();
    writer.WriteLine("to a file");
    writer.ReleaseLines();
    EXPECT_TRUE(writer.Flush(10s));
  }
  char buffer[64] = {};
  EXPECT_EQ(::pread(file, buffer, sizeof buffer - 1, 0), 10);
  EXPECT_STREQ(buffer, "to a file\n");
  ::close(file);
  ::unlink(path);
}

// A line written after HandOnAllHeldLines follows what other threads hold (a wait's result after the
// lines it counted); their holds go on, and what they write later comes after it.
TEST(ConsoleWriter, HandingOnAllHeldLinesPutsThemBeforeTheNextLine) {
  Pipe pipe;
  TbrzConsoleWriter writer(pipe.WriteEnd());
  std::mutex step;
  std::condition_variable stepped;
  int stage = 0;
  const auto advance = [&](int to) {
    std::lock_guard<std::mutex> guard(step);
    stage = to;
    stepped.notify_all();
  };
  const auto await = [&](int at) {
    std::unique_lock<std::mutex> lock(step);
    stepped.wait(lock, [&] { return stage >= at; });
  };
  std::thread holder([&] {
    writer.HoldLines();
    writer.WriteLine("a");
    writer.WriteLine("b");
    advance(1);
    await(2);
    writer.WriteLine("c");
    writer.ReleaseLines();
  });
  await(1);
  writer.HandOnAllHeldLines();
  writer.WriteLine("result");
  advance(2);
  holder.join();
  EXPECT_TRUE(writer.Flush(10s));
  pipe.CloseWrite();
  EXPECT_EQ(pipe.ReadAll(), "a\nb\nresult\nc\n");
}

TEST(ConsoleWriter, ALongHoldHandsItsLinesOnEarly) {
  Pipe pipe;
  TbrzConsoleWriter writer(pipe.WriteEnd());
  const std::string line(1000, 'x');
  const size_t count = 2 * TbrzConsoleWriter::kBurstHandOff / line.size();
  std::string expected;
  writer.HoldLines();
  for (size_t i = 0; i < count; ++i) {
    writer.WriteLine(std::to_string(i) + line);
    expected += std::to_string(i) + line + "\n";
  }
  EXPECT_EQ(pipe.ReadLine(10s), "0" + line + "\n");  // out before the hold ended
  writer.ReleaseLines();
  std::string rest;
  std::thread reader([&] { rest = pipe.ReadAll(); });
  EXPECT_TRUE(writer.Flush(10s));
  pipe.CloseWrite();
  reader.join();
  EXPECT_EQ("0" + line + "\n" + rest, expected);
}

TEST(ConsoleWriter, DestructionWritesWhatIsPending) {
  Pipe pipe;
  std::string all;
  std::thread reader([&] { all = pipe.ReadAll(); });
  {
    TbrzConsoleWriter writer(pipe.WriteEnd());
    for (int i = 0; i < 1000; ++i) writer.WriteLine("line " + std::to_string(i));
  }
  pipe.CloseWrite();
  reader.join();
  const auto lines = Lines(all);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 999");
}

TEST(ConsoleWriter, AProducerWaitsForTheBacklogAndLosesNothing) {
  Pipe pipe;
  std::string all;
  {
    // A backlog of one byte: every line waits until the one before was taken.
    TbrzConsoleWriter writer(pipe.WriteEnd(), 1);
    std::thread producer([&] {
      for (int i = 0; i < 10000; ++i) writer.WriteLine("line " + std::to_string(i));
    });
    // The pipe is read only after a while, so the producer meets a full pipe and a full backlog.
    std::this_thread::sleep_for(50ms);
    std::thread reader([&] {
      for (int i = 0; i < 10000; ++i) all += pipe.ReadLine(10s);
    });
    producer.join();
    reader.join();
  }
  std::string expected;
  for (int i = 0; i < 10000; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(all, expected);
}

TEST(ConsoleWriter, AFailedWriteRaisesEInOutErrorFromThenOn) {
  const int readOnly = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  {
    TbrzConsoleWriter writer(readOnly);
    writer.WriteLine("lost");
    try {
      writer.Flush(10s);
      FAIL() << "no error";
    } catch (const EInOutError& e) {
      EXPECT_EQ(std::string(e.what()), "I/O error " + std::to_string(EBADF) + ": " + std::strerror(EBADF));
    }
    EXPECT_THROW(writer.WriteLine("later"), EInOutError);
  }
  {
    // A streamed line stops at the first failed write: no more of it is made.
    TbrzConsoleWriter writer(readOnly);
    int made = 0;
    writer.StreamLine([&made](std::string& aPiece) {
      aPiece.append(TbrzConsoleWriter::kStreamWriteMin, 'x');
      return ++made < 100;
    });
    EXPECT_EQ(made, 1);
    EXPECT_THROW(writer.WriteLine("later"), EInOutError);
  }
  ::close(readOnly);
}

TEST(ConsoleWriter, AReaderThatWentAwayIsReportedOnceToTheFailureHandler) {
  // The program ignores SIGPIPE too: the failure must come back as EPIPE.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  {
    Pipe pipe;
    std::atomic<int> calls{0};
    std::atomic<int> error{0};
    TbrzConsoleWriter writer(pipe.WriteEnd());
    writer.SetOnFailure([&](int aError) {
      error = aError;
      ++calls;
    });
    writer.WriteLine("read");
    EXPECT_EQ(pipe.ReadLine(10s), "read\n");
    pipe.CloseRead();
    // Not waited for by the writing thread: the writer thread finds the failure on its own.
    writer.WriteLine("nobody reads this");
    for (int i = 0; i < 1000 && calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(error.load(), EPIPE);
    EXPECT_THROW(writer.WriteLine("later"), EInOutError);
    EXPECT_EQ(calls.load(), 1);
  }
  ::sigaction(SIGPIPE, &saved, nullptr);
}

TEST(ConsoleWriter, LinesAfterSealAreDropped) {
  Pipe pipe;
  std::string all;
  {
    TbrzConsoleWriter writer(pipe.WriteEnd());
    writer.WriteLine("said");
    writer.Seal();
    writer.WriteLine("not news");
    EXPECT_TRUE(writer.Flush(10s));
  }
  pipe.CloseWrite();
  EXPECT_EQ(pipe.ReadAll(), "said\n");
}

}  // namespace
}  // namespace brz

#pragma once
// The one writer of standard output. Callers append whole lines under one lock, so lines from
// different threads never interleave; a writer thread of its own hands everything pending to one
// write call, with no lock held while the call blocks. A line appears at once when the console was
// idle, and a burst of lines costs few system calls. Pending bytes are bounded: a producer waits
// while the console is that far behind, so a stalled reader slows the program instead of growing it.
// A failing write raises EInOutError, from the next WriteLine or Flush of any thread.
// A thread that holds lines (the loop handling one read: ConsoleReadHooks) has its lines
// collected and handed on together when it releases them; when the console is idle and can take
// them at once, the thread writes them itself, sparing the writer thread a wake-up per read. Other
// threads' lines are not held by it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transport/TbrzReadHooks.h"

namespace brz {

class TbrzConsoleWriter {
 public:
  explicit TbrzConsoleWriter(int fd = 1, size_t aMaxPending = kDefaultMaxPending);
  // Writes what is pending, then stops the writer thread.
  ~TbrzConsoleWriter();
  TbrzConsoleWriter(const TbrzConsoleWriter&) = delete;
  TbrzConsoleWriter& operator=(const TbrzConsoleWriter&) = delete;

  // Queues Text followed by a line end.
  void WriteLine(std::string_view Text);
  // Queues the line aFormat appends to the buffer it is given (followed by a line end): formatted in
  // place, not copied. aFormat runs under the writer's lock, so it only formats; it must not throw.
  void FormatLine(const std::function<void(std::string& aOut)>& aFormat);
  // Writes one line that aNext gives a piece at a time (it appends the next piece to the buffer it
  // is given and returns false once the line is complete), so a big line is never held whole. The lines queued before it (this thread's held lines too) are written first,
  // lines queued meanwhile after it: no line comes between its pieces. aNext runs without the
  // writer's lock and must not throw. With SetOutput (the terminal) the line is made whole.
  void StreamLine(const std::function<bool(std::string& aPiece)>& aNext);
  // Waits until every line queued so far has been written: true then, false when aTimeout passed
  // first (a reader that stopped reading must not hold the process). Raises the write failure.
  bool Flush(std::chrono::milliseconds aTimeout);
  // Called once, on the thread that saw it, when a write fails (the reader went away: EPIPE); set
  // before the first line. The failure is raised to writers as well.
  void SetOnFailure(std::function<void(int aError)> aHandler);
  // Bytes go to aWrite instead of the descriptor (the interactive terminal prints them); it returns
  // 0 once they are out, or an errno. Set before the first line.
  void SetOutput(std::function<int(std::string_view aBytes)> aWrite);
  // Lines written from now on are dropped: the program has said all it will say.
  void Seal();
  // Lines this thread writes from now on are collected until the matching ReleaseLines (holds nest).
  void HoldLines();
  // Ends one hold; the outermost hands the collected lines on.
  void ReleaseLines();
  // Hands on what this thread collected so far without ending its hold (before it waits).
  void HandOnHeldLines();
  // Hands on what every thread collected so far, without ending their holds: a line written after
  // this follows every line written (held or not) before it.
  void HandOnAllHeldLines();
  // The process-wide writer on file descriptor 1.
  static TbrzConsoleWriter& Instance();

  static constexpr size_t kDefaultMaxPending = 1 << 20;
  // Held lines are handed on early once they reach this size.
  static constexpr size_t kBurstHandOff = 64 * 1024;
  // A streamed line's pieces go to the output once they add up to this size (or the line ends).
  static constexpr size_t kStreamWriteMin = 64 * 1024;

 private:
  void Run();
  void ThrowFailure() const;  // FLock held
  // Records the first failure; runs the failure handler outside the lock. Releases lock.
  void Fail(std::unique_lock<std::mutex>& lock, int aError);
  // After a thread's own write outside the lock (lock held again): records its failure and wakes
  // whoever waits for the write or has lines queued meanwhile. Releases lock.
  void EndDirectWrite(std::unique_lock<std::mutex>& lock, int aError);
  // Queues Lines (whole lines, or one without its line end) for the writer thread; waits while
  // the backlog is full. Releases lock.
  void Enqueue(std::unique_lock<std::mutex>& lock, std::string_view Lines, bool aLineEnd);
  // The same for whole lines the caller gives up (Lines is left empty or unspecified).
  void EnqueueOwned(std::unique_lock<std::mutex>& lock, std::string& Lines);
  // The lines a thread holds back.
  struct THeldLines {
    std::thread::id Thread;
    int Depth = 0;
    std::string Lines;
  };
  // The calling thread's entry, or nullptr. FLock held.
  THeldLines* HeldLines();
  // Hands held lines on: written directly when that cannot block, else queued.
  void HandOff(std::string& Lines);

  int FFd;
  size_t FMaxPending;
  std::mutex FLock;                  // guards the fields below
  std::condition_variable FWork;     // lines pending, or stopping
  std::condition_variable FWritten;  // a write call finished
  std::string FPending;              // whole lines not yet handed to write
  std::vector<THeldLines> FHeld;     // one entry per thread holding lines
  bool FWriting = false;             // a thread is inside write with bytes no longer in FPending
  bool FStopping = false;
  bool FSealed = false;
  std::function<void(int)> FOnFailure;
  std::function<int(std::string_view)> FOutput;  // empty: write to FFd
  int FError = 0;                    // errno of the first failed write; sticky
  std::thread FThread;               // started last in the constructor
};

// Shorthand for TbrzConsoleWriter::Instance().WriteLine; with JSON-only output on, a line that is
// no JSON object goes to standard error instead.
void ConsoleWriteLine(std::string_view Text);
// JSON-only output (-json): standard output carries event lines only.
void SetConsoleJSONOnly(bool aOn);
// Shorthand for TbrzConsoleWriter::Instance().FormatLine, for event lines (JSON objects).
void ConsoleFormatLine(const std::function<void(std::string& aOut)>& aFormat);
// Shorthand for TbrzConsoleWriter::Instance().StreamLine, for event lines (JSON objects).
void ConsoleStreamLine(const std::function<bool(std::string& aPiece)>& aNext);
// Hooks that hold the lines the reading loop prints while it handles one read and hand them on after
// it (and before it waits), so one read's lines cost one write.
TbrzReadHooks ConsoleReadHooks();
// Shorthand for TbrzConsoleWriter::Instance().HandOnAllHeldLines.
void ConsoleHandOnAllHeldLines();
// Shorthand for TbrzConsoleWriter::Instance().Flush.
bool ConsoleFlush(std::chrono::milliseconds aTimeout);

// One whole line on standard error (people's diagnostics); lines of different threads never
// interleave. Failures are ignored: diagnostics must not end the program.
void ErrorWriteLine(std::string_view Text);
// Standard error lines (with their line end) go to aWrite instead (the interactive terminal).
void SetErrorOutput(std::function<void(std::string_view aBytes)> aWrite);

}  // namespace brz

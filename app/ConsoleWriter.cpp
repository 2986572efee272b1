#include "app/ConsoleWriter.h"

#include <atomic>

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/Exception.h"

namespace brz {

namespace {

// Writes all of Bytes; returns 0, or the errno of the failure.
int WriteAll(int fd, const std::string& Bytes) {
  size_t done = 0;
  while (done < Bytes.size()) {
    const ssize_t n = ::write(fd, Bytes.data() + done, Bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The writer thread's buffer is given back after a batch bigger than this.
constexpr size_t kKeptBatchCapacity = size_t{4} << 20;

// Up to this many bytes go in one write that a pipe takes whole once it reports room.
constexpr size_t kDirectWriteMax = PIPE_BUF;

bool WritableNow(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// Cleared once the descriptor turns out not to take writes that refuse to wait (files, terminals).
std::atomic<bool> GNoWaitWrites{true};

constexpr int kWouldBlock = -1;

// Writes Bytes only if that cannot block: 0 once written, kWouldBlock when nothing was written,
// else the errno of the failure. A pipe takes up to PIPE_BUF bytes whole or not at all, in one call.
int WriteIfReady(int fd, const std::string& Bytes) {
  if (GNoWaitWrites.load(std::memory_order_relaxed)) {
    iovec v{const_cast<char*>(Bytes.data()), Bytes.size()};
    for (;;) {
      const ssize_t n = ::pwritev2(fd, &v, 1, -1, RWF_NOWAIT);
      if (n >= 0) {
        if (static_cast<size_t>(n) == Bytes.size()) return 0;
        // Another kind of descriptor took a part: the rest goes as a ready descriptor's write did.
        return n == 0 ? EIO : WriteAll(fd, Bytes.substr(static_cast<size_t>(n)));
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
      if (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS) return errno;
      GNoWaitWrites.store(false, std::memory_order_relaxed);
      break;
    }
  }
  return WritableNow(fd) ? WriteAll(fd, Bytes) : kWouldBlock;
}

}  // namespace

TbrzConsoleWriter::TbrzConsoleWriter(int fd, size_t aMaxPending) : FFd(fd), FMaxPending(aMaxPending) {
  FThread = std::thread([this] { Run(); });
}

TbrzConsoleWriter::~TbrzConsoleWriter() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStopping = true;
  }
  FWork.notify_one();
  FThread.join();
}

void TbrzConsoleWriter::ThrowFailure() const {
  throw EInOutError(std::string("I/O error ") + std::to_string(FError) + ": " + std::strerror(FError));
}

void TbrzConsoleWriter::SetOnFailure(std::function<void(int aError)> aHandler) {
  std::lock_guard<std::mutex> guard(FLock);
  FOnFailure = std::move(aHandler);
}

void TbrzConsoleWriter::SetOutput(std::function<int(std::string_view aBytes)> aWrite) {
  std::lock_guard<std::mutex> guard(FLock);
  FOutput = std::move(aWrite);
}

void TbrzConsoleWriter::Seal() {
  std::lock_guard<std::mutex> guard(FLock);
  FSealed = true;
}

void TbrzConsoleWriter::Fail(std::unique_lock<std::mutex>& lock, int aError) {
  const bool first = FError == 0;
  if (first) FError = aError;
  // After a failure nothing more reaches the descriptor.
  FPending.clear();
  std::function<void(int)> handler = first ? FOnFailure : nullptr;
  lock.unlock();
  FWritten.notify_all();
  FWork.notify_one();
  if (handler) handler(aError);
}

TbrzConsoleWriter::THeldLines* TbrzConsoleWriter::HeldLines() {
  if (FHeld.empty()) return nullptr;
  const std::thread::id self = std::this_thread::get_id();
  for (THeldLines& held : FHeld)
    if (held.Thread == self) return &held;
  return nullptr;
}

void TbrzConsoleWriter::WriteLine(std::string_view Text) {
  std::unique_lock<std::mutex> lock(FLock);
  if (FError != 0) ThrowFailure();
  if (FSealed) return;
  if (THeldLines* held = HeldLines()) {
    held->Lines.append(Text);
    held->Lines.push_back('\n');
    if (held->Lines.size() < kBurstHandOff) return;
    // A long hold must not keep many lines back, nor grow past the backlog bound.
    std::string lines = std::exchange(held->Lines, std::string());
    EnqueueOwned(lock, lines);
    return;
  }
  Enqueue(lock, Text, true);
}

void TbrzConsoleWriter::FormatLine(const std::function<void(std::string& aOut)>& aFormat) {
  std::unique_lock<std::mutex> lock(FLock);
  if (FError != 0) ThrowFailure();
  if (FSealed) return;
  if (THeldLines* held = HeldLines()) {
    aFormat(held->Lines);
    held->Lines.push_back('\n');
    if (held->Lines.size() < kBurstHandOff) return;
    std::string lines = std::exchange(held->Lines, std::string());
    EnqueueOwned(lock, lines);
    return;
  }
  if (FPending.size() >= FMaxPending) {
    FWritten.wait(lock, [this] { return FPending.size() < FMaxPending || FError != 0; });
    if (FError != 0) ThrowFailure();
  }
  const bool wake = FPending.empty() && !FWriting;
  aFormat(FPending);
  FPending.push_back('\n');
  lock.unlock();
  if (wake) FWork.notify_one();
}

void TbrzConsoleWriter::StreamLine(const std::function<bool(std::string& aPiece)>& aNext) {
  std::unique_lock<std::mutex> lock(FLock);
  if (FError != 0) ThrowFailure();
  if (FSealed) return;
  if (FOutput) {
    // The terminal prints whole lines above its prompt: the line is made whole for it.
    lock.unlock();
    return FormatLine([&aNext](std::string& aOut) {
      while (aNext(aOut)) {
      }
    });
  }
  // The descriptor is this thread's once no write is under way; what is queued goes first.
  FWritten.wait(lock, [this] { return !FWriting || FError != 0; });
  if (FError != 0) ThrowFailure();
  std::string piece;
  piece.swap(FPending);
  if (THeldLines* held = HeldLines()) {
    piece += held->Lines;
    held->Lines.clear();
  }
  // Other threads' lines queue behind this one meanwhile: the writer thread waits while FWriting.
  FWriting = true;
  lock.unlock();
  FWritten.notify_all();
  const auto write = [this](const std::string& aBytes) { return WriteAll(FFd, aBytes); };
  int error = piece.empty() ? 0 : write(piece);
  for (bool more = true; more && error == 0;) {
    piece.clear();
    // Small pieces (the line's head and end) go out with the next one.
    while ((more = aNext(piece)) && piece.size() < kStreamWriteMin) {
    }
    if (!more) piece.push_back('\n');
    error = write(piece);
  }
  lock.lock();
  EndDirectWrite(lock, error);
}

void TbrzConsoleWriter::EndDirectWrite(std::unique_lock<std::mutex>& lock, int aError) {
  FWriting = false;
  if (aError != 0 && FError == 0) return Fail(lock, aError);
  if (FError != 0) FPending.clear();
  // Lines other threads queued meanwhile are the writer thread's; a stop asked meanwhile waited for
  // this write to end.
  const bool wake = !FPending.empty() || FStopping;
  lock.unlock();
  FWritten.notify_all();
  if (wake) FWork.notify_one();
}

void TbrzConsoleWriter::HoldLines() {
  std::lock_guard<std::mutex> guard(FLock);
  if (THeldLines* held = HeldLines()) {
    ++held->Depth;
    return;
  }
  FHeld.push_back(THeldLines{std::this_thread::get_id(), 1, std::string()});
}

void TbrzConsoleWriter::ReleaseLines() {
  std::string lines;
  {
    std::lock_guard<std::mutex> guard(FLock);
    THeldLines* held = HeldLines();
    if (!held || --held->Depth > 0) return;
    lines = std::move(held->Lines);
    FHeld.erase(FHeld.begin() + (held - FHeld.data()));
  }
  HandOff(lines);
}

void TbrzConsoleWriter::HandOnHeldLines() {
  std::string lines;
  {
    std::lock_guard<std::mutex> guard(FLock);
    THeldLines* held = HeldLines();
    if (!held || held->Lines.empty()) return;
    lines = std::exchange(held->Lines, std::string());
  }
  HandOff(lines);
}

void TbrzConsoleWriter::HandOnAllHeldLines() {
  std::unique_lock<std::mutex> lock(FLock);
  // After a failure nothing more reaches the descriptor; the next WriteLine raises it.
  if (FError != 0) return;
  // Past the backlog bound for once: a holder may be the thread that would drain it.
  const bool wake = FPending.empty() && !FWriting;
  bool any = false;
  for (THeldLines& held : FHeld) {
    if (held.Lines.empty()) continue;
    FPending += held.Lines;
    held.Lines.clear();
    any = true;
  }
  lock.unlock();
  if (any && wake) FWork.notify_one();
}

void TbrzConsoleWriter::Enqueue(std::unique_lock<std::mutex>& lock, std::string_view Lines, bool aLineEnd) {
  if (FPending.size() >= FMaxPending) {
    FWritten.wait(lock, [this] { return FPending.size() < FMaxPending || FError != 0; });
    if (FError != 0) ThrowFailure();
  }
  // The writer thread sleeps only when nothing is pending and no thread is inside write.
  const bool wake = FPending.empty() && !FWriting;
  FPending.append(Lines);
  if (aLineEnd) FPending.push_back('\n');
  lock.unlock();
  if (wake) FWork.notify_one();
}

void TbrzConsoleWriter::EnqueueOwned(std::unique_lock<std::mutex>& lock, std::string& Lines) {
  if (FPending.size() >= FMaxPending) {
    FWritten.wait(lock, [this] { return FPending.size() < FMaxPending || FError != 0; });
    if (FError != 0) ThrowFailure();
  }
  const bool wake = FPending.empty() && !FWriting;
  // Taken over when nothing else is pending: a line of a big payload is not copied once more.
  if (FPending.empty()) FPending.swap(Lines);
  else FPending.append(Lines);
  lock.unlock();
  if (wake) FWork.notify_one();
}

void TbrzConsoleWriter::HandOff(std::string& Lines) {
  std::unique_lock<std::mutex> lock(FLock);
  // After a failure nothing more reaches the descriptor; the next WriteLine raises it.
  if (FError != 0 || Lines.empty()) return;
  const auto enqueue = [this, &lock, &Lines] {
    try {
      EnqueueOwned(lock, Lines);
    } catch (const EInOutError&) {
      // Raised again by the next WriteLine or Flush.
    }
  };
  if (!FPending.empty() || FWriting || FOutput || Lines.size() > kDirectWriteMax) return enqueue();
  FWriting = true;
  lock.unlock();
  const int result = WriteIfReady(FFd, Lines);
  lock.lock();
  if (result != kWouldBlock) return EndDirectWrite(lock, result);
  // The reader is behind: the writer thread waits for it, this thread does not. Lines queued while
  // this one tried go after it.
  FWriting = false;
  Lines.append(FPending);
  FPending.clear();
  FWritten.notify_all();
  enqueue();
}

bool TbrzConsoleWriter::Flush(std::chrono::milliseconds aTimeout) {
  // Lines this thread holds count as queued.
  HandOnHeldLines();
  std::unique_lock<std::mutex> lock(FLock);
  const bool done =
      FWritten.wait_for(lock, aTimeout, [this] { return (FPending.empty() && !FWriting) || FError != 0; });
  if (FError != 0) ThrowFailure();
  return done;
}

void TbrzConsoleWriter::Run() {
  std::string batch;
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    // A thread writing a burst itself has the descriptor: wait for it to finish.
    FWork.wait(lock, [this] { return (!FPending.empty() || FStopping) && !FWriting; });
    if (FPending.empty()) return;
    batch.clear();
    batch.swap(FPending);
    FWriting = true;
    const bool failed = FError != 0;
    const std::function<int(std::string_view)>* output = FOutput ? &FOutput : nullptr;
    lock.unlock();
    // Producers blocked on a full backlog may go on while this batch is written.
    FWritten.notify_all();
    const int error = failed ? 0 : output ? (*output)(batch) : WriteAll(FFd, batch);
    // A batch that held a big line does not keep its memory for the small ones after it.
    if (batch.capacity() > kKeptBatchCapacity) std::string().swap(batch);
    lock.lock();
    FWriting = false;
    if (error != 0 && FError == 0) {
      Fail(lock, error);
      lock.lock();
      continue;
    }
    // After a failure nothing more reaches the descriptor.
    if (FError != 0) FPending.clear();
    FWritten.notify_all();
  }
}

TbrzConsoleWriter& TbrzConsoleWriter::Instance() {
  // Never destroyed: threads may still print while the process ends.
  static TbrzConsoleWriter* writer = new TbrzConsoleWriter(1);
  return *writer;
}

namespace {
std::atomic<bool> GJSONOnly{false};
}  // namespace

void SetConsoleJSONOnly(bool aOn) { GJSONOnly.store(aOn); }

void ConsoleWriteLine(std::string_view Text) {
  // Event lines are JSON objects; under -json everything else is for people.
  if (GJSONOnly.load(std::memory_order_relaxed) && (Text.empty() || Text.front() != '{')) return ErrorWriteLine(Text);
  TbrzConsoleWriter::Instance().WriteLine(Text);
}

void ConsoleFormatLine(const std::function<void(std::string& aOut)>& aFormat) {
  TbrzConsoleWriter::Instance().FormatLine(aFormat);
}

void ConsoleStreamLine(const std::function<bool(std::string& aPiece)>& aNext) {
  TbrzConsoleWriter::Instance().StreamLine(aNext);
}

TbrzReadHooks ConsoleReadHooks() {
  TbrzReadHooks hooks;
  hooks.Begin = [] { TbrzConsoleWriter::Instance().HoldLines(); };
  hooks.Idle = [] { TbrzConsoleWriter::Instance().HandOnHeldLines(); };
  hooks.End = [] { TbrzConsoleWriter::Instance().ReleaseLines(); };
  return hooks;
}

void ConsoleHandOnAllHeldLines() { TbrzConsoleWriter::Instance().HandOnAllHeldLines(); }

bool ConsoleFlush(std::chrono::milliseconds aTimeout) { return TbrzConsoleWriter::Instance().Flush(aTimeout); }

namespace {
std::mutex GErrorLock;  // whole lines from every thread; guards GErrorOutput
std::function<void(std::string_view)> GErrorOutput;
}  // namespace

void SetErrorOutput(std::function<void(std::string_view aBytes)> aWrite) {
  std::lock_guard<std::mutex> guard(GErrorLock);
  GErrorOutput = std::move(aWrite);
}

void ErrorWriteLine(std::string_view Text) {
  std::string line(Text);
  line.push_back('\n');
  std::lock_guard<std::mutex> guard(GErrorLock);
  if (GErrorOutput) return GErrorOutput(line);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace brz

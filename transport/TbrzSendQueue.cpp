#include "transport/TbrzSendQueue.h"

#include <algorithm>
#include <utility>

namespace brz {

uint64_t TbrzSendQueue::Queue(const uint8_t* aData, size_t aSize) {
  std::lock_guard<std::mutex> guard(FLock);
  return Append(aData, aSize);
}

uint64_t TbrzSendQueue::Append(const uint8_t* aData, size_t aSize) {
  FQueued.insert(FQueued.end(), aData, aData + aSize);
  FQueuedMark += aSize;
  return FQueuedMark;
}

bool TbrzSendQueue::Settled(uint64_t aMark) const {
  if (aMark > FFailedFrom && aMark <= FFailedTo) std::rethrow_exception(FFailure);
  return aMark <= FSettledMark;
}

void TbrzSendQueue::Send(uint64_t aMark, const TSink& aSink) {
  std::unique_lock<std::mutex> lock(FLock);
  // The current writer takes these bytes with its next batch.
  FSent.wait(lock, [&] { return Settled(aMark) || !FWriting; });
  if (Settled(aMark)) return;
  Drain(lock, aSink);
  Settled(aMark);
}

void TbrzSendQueue::SendQueuedIfIdle(const TSink& aSink) {
  std::unique_lock<std::mutex> lock(FLock);
  // A writer under way takes queued bytes with it; waiting for it could mean waiting on a peer
  // that no longer reads.
  if (FWriting || FQueued.empty()) return;
  const uint64_t mark = FQueuedMark;
  Drain(lock, aSink);
  Settled(mark);
}

void TbrzSendQueue::Write(const uint8_t* aData, size_t aSize, const TSink& aSink) {
  if (aSize == 0) return;
  std::unique_lock<std::mutex> lock(FLock);
  if (FWriting || !FQueued.empty()) {
    const uint64_t mark = Append(aData, aSize);
    lock.unlock();
    Send(mark, aSink);
    return;
  }
  // Idle: straight from the caller's bytes.
  FQueuedMark += aSize;
  const uint64_t mark = FQueuedMark;
  FWriting = true;
  if (!WriteOut(lock, aData, aSize, mark, aSink)) Settled(mark);  // raises the failure
  // Bytes that arrived meanwhile: their producers wait for this thread.
  Drain(lock, aSink);
}

bool TbrzSendQueue::WriteOut(std::unique_lock<std::mutex>& aLock, const uint8_t* aData, size_t aSize, uint64_t aMark,
                             const TSink& aSink) {
  aLock.unlock();
  try {
    aSink(aData, aSize);
  } catch (...) {
    aLock.lock();
    Fail(std::current_exception());
    return false;
  }
  aLock.lock();
  FSettledMark = std::max(FSettledMark, aMark);
  FSent.notify_all();
  return true;
}

void TbrzSendQueue::Drain(std::unique_lock<std::mutex>& aLock, const TSink& aSink) {
  FWriting = true;
  TBytes batch;
  while (!FQueued.empty()) {
    batch.clear();
    batch.swap(FQueued);
    if (!WriteOut(aLock, batch.data(), batch.size(), FQueuedMark, aSink)) return;
  }
  FWriting = false;
  FSent.notify_all();
}

void TbrzSendQueue::Fail(std::exception_ptr aFailure) {
  FWriting = false;
  FFailure = std::move(aFailure);
  // The bytes of the failed write and everything queued behind them are lost.
  FFailedFrom = FSettledMark;
  FFailedTo = FQueuedMark;
  FSettledMark = FQueuedMark;
  FQueued.clear();
  FSent.notify_all();
}

void TbrzSendQueue::Clear() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FQueued.clear();
    if (!FWriting) FSettledMark = FQueuedMark;
  }
  FSent.notify_all();
}

}  // namespace brz

#pragma once
// The send side of one socket: a combining writer. A producer whose bytes find no write under way
// writes them itself (with whatever others queued meanwhile); one that finds a write under way
// queues its bytes and waits while the current writer sends them for it. No lock is held while the
// write blocks, bytes leave in the order they were queued, and a producer returns only once its
// bytes were handed to the system (or their write failed: the failure is raised to every producer
// whose bytes it lost). The common case, an idle socket, is one system call on the producer's thread
// without a copy.
//
// Thread-safety: any number of producers.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

#include "common/Bytes.h"

namespace brz {

class TbrzSendQueue {
 public:
  // Writes all of the bytes or throws.
  using TSink = std::function<void(const uint8_t* aData, size_t aSize)>;

  // Queues the bytes without writing; returns the mark Send waits for. Bytes queued by one call
  // are never split by another producer's bytes.
  uint64_t Queue(const uint8_t* aData, size_t aSize);
  // Returns once every byte up to aMark was written: by this thread when no write is under way
  // (it then also writes what others queued), else by the current writer. Raises the sink's failure
  // when the write of those bytes failed.
  void Send(uint64_t aMark, const TSink& aSink);
  // Queue and Send in one; writes straight from aData when nothing else is queued or being written.
  void Write(const uint8_t* aData, size_t aSize, const TSink& aSink);
  // Writes what is queued when no write is under way (else returns at once); raises the sink's
  // failure.
  void SendQueuedIfIdle(const TSink& aSink);
  // Drops what is queued and not yet taken by a writer; its producers return without an error.
  void Clear();

 private:
  // Writes until nothing is queued (or a write fails). FLock held on entry and exit, released
  // while writing.
  void Drain(std::unique_lock<std::mutex>& aLock, const TSink& aSink);
  // Writes the bytes that end at aMark with FLock released; false when the sink failed (recorded by
  // Fail). FLock held on entry and exit.
  bool WriteOut(std::unique_lock<std::mutex>& aLock, const uint8_t* aData, size_t aSize, uint64_t aMark,
                const TSink& aSink);
  // Adds bytes to the queue; returns their mark. FLock held.
  uint64_t Append(const uint8_t* aData, size_t aSize);
  // Records a failed write: ends the writing and settles everything queued as lost. FLock held.
  void Fail(std::exception_ptr aFailure);
  // Whether aMark is settled; raises the failure that lost it. FLock held.
  bool Settled(uint64_t aMark) const;

  std::mutex FLock;                // guards the fields below
  std::condition_variable FSent;   // a write ended
  TBytes FQueued;                  // bytes not yet taken by a writer
  uint64_t FQueuedMark = 0;        // bytes ever queued (the mark of the last queued byte)
  uint64_t FSettledMark = 0;       // bytes written, failed or dropped so far
  uint64_t FFailedFrom = 0;        // marks in (FFailedFrom, FFailedTo] were lost to FFailure
  uint64_t FFailedTo = 0;
  std::exception_ptr FFailure;
  bool FWriting = false;           // a thread is inside the sink
};

}  // namespace brz

#pragma once
// One remote operator's outbound lines. Producers (the loop delivering MQTT events, commands, the
// console) only append to a bounded queue and post one flush to the loop that writes the operator's
// socket when none is pending; the loop hands the lines to the socket, which writes what the peer
// takes and keeps the rest, so an operator that stops reading holds up nobody else. The bound counts
// the lines queued here and the bytes the socket still holds. An overflow, a failed write or a write
// that makes no progress for the stall time drops the operator once: OnDrop runs (on the thread that
// found the fault; not for a peer that reset or closed), the socket is closed (the loop then ends the
// connection as usual) and later lines are discarded.
//
// Thread-safety: Push, Flush, Close and Dropped from any thread. Made with std::make_shared (the
// loop's tasks hold it weakly).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "loop/TbrzLoop.h"
#include "transport/TbrzSocketConnection.h"

namespace brz {

class TbrzOperatorOutbox : public std::enable_shared_from_this<TbrzOperatorOutbox> {
 public:
  // Reason is a short text for people ("more than N bytes waiting", the write error).
  using TDropEvent = std::function<void(const TbrzConnectionPtr& Connection, const std::string& Reason)>;

  // aStallMs: an operator whose socket takes no byte for that long is dropped (0: never).
  TbrzOperatorOutbox(TbrzConnectionPtr aConnection, size_t aMaxBytes, TDropEvent aOnDrop, int aStallMs = 0);
  ~TbrzOperatorOutbox() = default;
  TbrzOperatorOutbox(const TbrzOperatorOutbox&) = delete;
  TbrzOperatorOutbox& operator=(const TbrzOperatorOutbox&) = delete;

  // Queues Text; never waits for the operator.
  void Push(std::string Text);
  // Waits until every line queued so far is written (true), the operator was dropped, or aTimeout passed.
  bool Flush(std::chrono::milliseconds aTimeout);
  bool Dropped() const;
  // The operator has gone: lines still queued are discarded, later ones too.
  void Close();

 private:
  // Hands the queued lines to the socket (the loop's thread).
  void WriteOnLoop();
  // The stall deadline: drops the operator when its socket took nothing since the last look.
  void CheckStall(uint64_t aProgress);
  // Marks the outbox dropped and closes the socket; OnDrop runs once, unless Reason is empty (a peer
  // that went away by itself). FLock not held.
  void Drop(const std::string& Reason);

  const TbrzConnectionPtr FConnection;
  const size_t FMaxBytes;
  const TDropEvent FOnDrop;
  const int FStallMs;
  mutable std::mutex FLock;          // guards the fields below
  std::condition_variable FIdle;     // the queue was handed to the socket, or dropped or closed
  std::deque<std::string> FQueue;
  size_t FQueuedBytes = 0;
  bool FPosted = false;              // a flush waits on the loop
  bool FWriting = false;             // the loop holds lines no longer in FQueue
  uint64_t FHandedMark = 0;          // the socket's mark after the last lines handed to it
  bool FDropped = false;
  bool FClosed = false;
  bool FStallArmed = false;          // a stall deadline is set (loop thread)
};

}  // namespace brz

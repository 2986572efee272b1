#pragma once
// The socket adapter: one TCP socket with buffered input, a combining writer, connect (resolve,
// time-out, proxy tunnel, I/O handler opening) and the socket options the components apply.
//
// Thread-safety: one reading thread (WaitForData, ReadBuffered, CheckForDisconnect; a loop's thread
// for a socket handed to WatchOn), any number of writers (TbrzSendQueue: one writes at a time, no lock
// held while it blocks), and close from any thread. The descriptor is guarded by a shared lock held
// for every I/O call; closing first shuts the socket down (waking a blocked poll or send) and then
// takes the lock exclusively.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/Bytes.h"
#include "loop/TbrzLoop.h"
#include "transport/TbrzIOHandler.h"
#include "transport/TbrzReadHooks.h"
#include "transport/TbrzSendQueue.h"
#include "transport/TbrzSocketProxy.h"
#include "transport/TbrzTransportTypes.h"

namespace brz {

class TbrzSocket : public std::enable_shared_from_this<TbrzSocket> {
 public:
  TbrzSocket();
  ~TbrzSocket();
  TbrzSocket(const TbrzSocket&) = delete;
  TbrzSocket& operator=(const TbrzSocket&) = delete;

  // Settings read by Connect.
  std::string Host;
  int Port = 0;
  TwsIPVersion IPVersion = TwsIPVersion::ipV4;
  int ConnectTimeout = 0;  // ms; 0: the system's own blocking connect
  int ReadTimeout = -1;    // ms for blocking reads (proxy negotiation); -1: none
  bool UseNagle = false;
  int BoundPortMin = 0;
  int BoundPortMax = 0;
  // Local address (IPv4 or IPv6 literal) the connection leaves from; empty: the system picks one.
  // It also picks the family the host is resolved in.
  std::string BindAddress;

  // Raised on the connecting thread once the socket (tunnel and handler included) stands.
  std::function<void()> OnConnected;
  // Raised with ssDisconnected exactly once per connected socket, on the thread that closed it.
  std::function<void(TbrzSocketStatus)> OnStatus;

  // The handler used for I/O; a plain socket handler when none is set.
  void SetIOHandler(std::shared_ptr<TbrzIOHandler> handler);
  std::shared_ptr<TbrzIOHandler> IOHandler() const;
  // Whether a handler is set, without taking it (asked after every step of a read).
  bool HasIOHandler() const { return FHasIOHandler.load(); }
  void SetProxy(std::unique_ptr<TbrzProxy> proxy);

  // Resolves Host (or the proxy host), connects within ConnectTimeout, opens the proxy tunnel and
  // the I/O handler, then raises OnConnected. Throws on failure; the socket is closed then.
  void Connect();
  // Takes over an accepted descriptor (server side) and opens the handler on it.
  void Attach(int fd);

  bool Connected() const;
  bool Opened() const { return Connected(); }
  // A descriptor is open (also after the peer closed, until the socket is closed here).
  bool HandleAllocated() const { return FFd.load() >= 0; }

  // Buffered input.
  size_t BufferedCount() const;
  // Waits up to ms (< 0: no limit) for input and buffers what arrived; true when something did.
  // WakeWaiter ends the wait early (false then).
  bool WaitForData(int ms);
  // Ends a WaitForData under way, or the next one at once; on a watched socket, runs the loop's
  // handler once (with no events) soon. Any thread.
  void WakeWaiter();

  // Reading on a loop: from now on readiness of the descriptor (input, a close, an error) runs
  // aHandler on aLoop's thread. Once the socket is closed the handler runs one last time (with
  // EPOLLHUP), then the loop forgets the descriptor and closes it: its number is never reused while
  // the loop may still report it. Any thread; the socket must be open.
  void WatchOn(TbrzLoop& aLoop, TbrzLoop::TIOHandler aHandler);
  // The loop the socket is watched by; null for a socket read by WaitForData alone.
  TbrzLoop* WatchLoop() const;

  // Writing on a loop: once watched, the loop is the socket's one writer. Producers append whole
  // pieces to the output queue; the loop writes what the socket takes and waits for writability
  // while bytes remain. A producer on the loop's thread never waits; one on another thread returns
  // once its bytes were written (as a blocking write did), or with the failure that lost them. The
  // bound applies to the bytes waiting behind the piece under way when a new piece arrives, so a
  // single piece of any size goes out; a piece that finds more than the bound waiting there fails
  // with the overflow error, and the socket is shut down (its reader ends the connection as for any
  // lost peer).
  static constexpr size_t kDefaultMaxQueuedBytes = 4u * 1024u * 1024u;
  size_t MaxQueuedBytes() const { return FMaxQueuedBytes.load(); }
  void SetMaxQueuedBytes(size_t aBytes) { FMaxQueuedBytes = aBytes; }
  // Bytes waiting in the output queue of a watched socket.
  size_t QueuedBytes() const;
  // The mark of the last piece queued so far, and how many queued bytes left the queue (written, or
  // dropped by a failure or a clear): an owner that sees no progress for a while knows the peer stalled.
  uint64_t QueuedMark() const;
  uint64_t OutProgress() const;
  // Waits up to aTimeout until every piece up to aMark was written (true), or lost (false). Any
  // thread but the loop's.
  bool WaitWritten(uint64_t aMark, std::chrono::milliseconds aTimeout);
  // On by default: a producer on another thread than the loop's returns once its bytes were written.
  // Off: it returns once they are queued (and what the socket takes at once is written), like the
  // loop's own; a failure that already lost the queue is raised. For an owner with many producers
  // none of which may wait for one peer.
  void SetWritesWait(bool aWait) { FWritesWait = aWait; }
  // While paused the loop reports no input of the watched socket (a hang-up or an error still
  // comes); resuming runs nothing by itself (WakeWaiter does). Any thread.
  void PauseReading(bool aPaused);
  TBytes ReadBuffered(size_t count);
  void ClearBuffered();

  // Sends the bytes; returns once they were handed to the system, written by this thread or by the
  // writer under way. Bytes of one call are never split by another thread's.
  void WriteBytes(const TBytes& bytes);
  void WriteBytes(const uint8_t* data, size_t size);
  // Queues bytes without sending: a caller that must keep several pieces in order under a lock of
  // its own queues them under it and calls SendQueued(mark) after releasing it.
  uint64_t QueueBytes(const uint8_t* data, size_t size);
  void SendQueued(uint64_t mark);
  // Drops queued bytes not yet taken by a writer.
  void ClearWriteBuffer();
  // Writes what is queued, whoever queued it, unless a write is under way (that writer takes it, or
  // a close drops it); never waits for another writer.
  void SendQueuedIfIdle();

  // Run by the reader (Idle: by WaitForData when nothing more is there); set before reading starts.
  TbrzReadHooks ReadHooks;

  // Raises EConnClosedGracefully (after closing and announcing) when the peer has closed and nothing
  // is buffered; ESocketClosed when the socket was closed locally and nothing is buffered.
  void CheckForDisconnect();
  bool ClosedGracefully() const { return FClosedByPeer.load(); }

  void CloseSocket();
  // Closes and announces ssDisconnected (once).
  void Disconnect(bool notifyPeer = false);
  // Announces ssDisconnected unless that was already done for this socket.
  void NotifyDisconnected();

  // Socket options applied after connect.
  void SetSendTimeout(int ms);
  void SetKeepAlive(bool enabled, int timeMs, int intervalMs);

  // Addresses; empty / 0 when not connected.
  std::string PeerIP() const;
  int PeerPort() const;
  std::string LocalIP() const;
  int LocalPort() const;
  TwsIPVersion Family() const;

 private:
  class Link;
  int OpenTCP(const std::string& host, int port);
  void Publish(int fd);
  void Negotiate();

  mutable std::shared_mutex FFdLock;  // guards FFd against closing during I/O
  std::mutex FCloseLock;              // serialises closers
  std::atomic<int> FFd{-1};
  int FWakeFd = -1;  // eventfd that ends a WaitForData; lives as long as the object
  std::atomic<bool> FClosedByPeer{false};
  std::atomic<bool> FStatusAnnounced{true};

  mutable std::mutex FInputLock;  // guards FInput
  TBytes FInput;
  size_t FInputStart = 0;
  // FInput.size() - FInputStart, set under FInputLock: asking how much is buffered takes no lock.
  std::atomic<size_t> FBuffered{0};

  TbrzSendQueue FSendQueue;
  // Writes through the handler under the descriptor's shared lock.
  void SendNow(const uint8_t* data, size_t size);

  // The output queue of a watched socket.
  mutable std::mutex FOutLock;  // guards the fields below
  std::condition_variable FOutSettled;  // bytes were written, or the queue failed
  struct TPiece {
    TBytes Bytes;
    uint64_t Mark;  // FOutQueued after this piece
  };
  std::deque<TPiece> FOut;
  size_t FOutOffset = 0;       // bytes of FOut.front() written already
  size_t FOutBytes = 0;        // bytes waiting (written ones excluded)
  uint64_t FOutQueued = 0;     // bytes ever queued: the mark of the last piece
  uint64_t FOutWritten = 0;    // the mark of the last piece written
  uint64_t FOutCleared = 0;    // pieces up to this mark were dropped by ClearWriteBuffer
  std::exception_ptr FOutFailure;  // set once: every later piece fails with it
  bool FOutWriting = false;    // a writer (the loop or a producer) writes FOut.front() with FOutLock released
  bool FOutFlushPosted = false;
  std::atomic<bool> FOutUsed{false};  // the socket was handed to a loop: writes go through FOut
  // On a loop: the last read emptied the socket and the loop has not reported input since. The
  // loop's thread only.
  bool FDrained = false;
  bool FOutWantWrite = false;  // the loop watches for writability (its thread only)
  std::atomic<bool> FWritesWait{true};
  std::atomic<bool> FReadPaused{false};
  // The events the loop watches for now (loop thread).
  uint32_t Interest() const;
  // Whether aMark is settled; raises the failure that lost it. FOutLock held.
  bool OutSettled(uint64_t aMark) const;
  // Writes straight from the caller's bytes while nothing is queued: true when they are all out (or
  // failed, which it throws). Otherwise false, and what is left is queued under aMark when it began
  // (aMark 0: nothing was begun, queue the bytes).
  bool WriteThrough(const uint8_t* data, size_t size, uint64_t& aMark);
  // One non-blocking write of the handler (FOutLock not held): the count, -1 when the socket takes
  // nothing now or on a failure, which is then in aFailure.
  ssize_t WriteSomeNow(const uint8_t* data, size_t size, std::exception_ptr& aFailure);
  void ShutdownNow();
  std::atomic<size_t> FMaxQueuedBytes{kDefaultMaxQueuedBytes};
  // Appends a piece to the output queue; returns its mark. Raises the queue's failure.
  uint64_t Enqueue(const uint8_t* data, size_t size);
  // Writes what the socket takes at once; on another thread than the loop's, the rest is handed to
  // the loop and the call waits for aMark.
  void AwaitWritten(uint64_t aMark);
  void PostFlush();
  // Writes what the socket takes (any thread; one writer at a time); the loop watches for
  // writability while bytes remain.
  void FlushOut();
  // Fails the queue with aFailure (once) and shuts the socket down. FOutLock held.
  void FailOut(std::exception_ptr aFailure);

  mutable std::mutex FWatchLock;  // guards FWatchLoop, FWatchFd and FWatchHandler
  TbrzLoop* FWatchLoop = nullptr;  // not owned
  int FWatchFd = -1;               // the descriptor the loop watches (closed there)
  TbrzLoop::TIOHandler FWatchHandler;
  // Hands the watched descriptor back to its loop, which runs the handler once more, forgets it
  // and closes it. False when the descriptor is not watched (the caller closes it).
  bool ReleaseWatched(int fd);

  mutable std::mutex FSettingsLock;  // guards the handler and proxy pointers
  std::shared_ptr<TbrzIOHandler> FIOHandler;
  std::atomic<bool> FHasIOHandler{false};  // FIOHandler is set; written with it
  std::unique_ptr<TbrzProxy> FProxy;
};

}  // namespace brz

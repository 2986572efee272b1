#pragma once
// The socket client of the client component. The client owns its socket (shared with the connection
// object that reads and writes it). Connect runs on the caller's thread; once connected, the socket is
// read by a loop (TbrzLoop::Shared() unless SetLoop chose another): readiness hands what arrived to
// OnRead, detects a peer that has closed and reports failures through OnReadException, all on the
// loop's thread. There is no read thread.
//
// Thread-safety: Connect, Disconnect, StopReading and StopReadingAndWait from any thread; the events
// run on the loop's thread. Always owned by a std::shared_ptr (the loop's handler holds a weak one).

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

#include "common/TbrzCriticalSection.h"
#include "loop/TbrzLoop.h"
#include "transport/TbrzSocket.h"
#include "transport/TbrzTransportTypes.h"

namespace brz {

class TbrzIdTCPClient;

using TbrzNotifyEvent = std::function<void()>;
// (sender, exception); the exception is the one that ended the read.
using TbrzReadThreadExceptionEvent = std::function<void(TbrzIdTCPClient*, const std::exception&)>;

class TbrzIdTCPClient : public std::enable_shared_from_this<TbrzIdTCPClient> {
 public:
  TbrzIdTCPClient();
  virtual ~TbrzIdTCPClient();
  TbrzIdTCPClient(const TbrzIdTCPClient&) = delete;
  TbrzIdTCPClient& operator=(const TbrzIdTCPClient&) = delete;

  // The socket layer: settings, hooks, buffered I/O.
  const std::shared_ptr<TbrzSocket>& Socket() const { return FSocket; }

  // Before and after each read step (also one a wake-up of the socket asked for), on the loop's thread.
  TbrzNotifyEvent OnThread;
  TbrzNotifyEvent OnRead;
  TbrzReadThreadExceptionEvent OnReadException;

  TbrzTCPMode TCPMode() const { return FTCPMode; }
  void SetTCPMode(TbrzTCPMode value) { FTCPMode = value; }

  // The loop that reads the socket; set before Connect. Not owned: it must outlive the client.
  TbrzLoop& Loop() const { return *FLoop; }
  void SetLoop(TbrzLoop& aLoop) { FLoop = &aLoop; }

  // Connects the socket (throws on failure), then lets the loop read it.
  void Connect();
  bool Connected();
  void Disconnect(bool aNotifyPeer = false);
  void EnterCS() { FCS.Acquire(); }
  void LeaveCS() { FCS.Release(); }
  TbrzCriticalSection& CS() { return FCS; }

  // Ends reading: no read step starts after this call (one under way on the loop finishes).
  void StopReading();
  // Ends reading and waits for a read step under way (returns at once on the loop's thread).
  void StopReadingAndWait();
  bool Reading() const { return FReading.load(); }
  // The calling thread is inside this client's read step.
  bool ReadThreadIsCurrent() const;

  virtual void DoThread();
  virtual void DoRead();
  virtual void DoReadException(const std::exception& e);

 private:
  // One read step on the loop's thread: what arrived is buffered and handed on, then a closed
  // peer is detected.
  void ReadReady(uint32_t aEvents);
  void DoReadMessage();

  std::shared_ptr<TbrzSocket> FSocket;
  TbrzLoop* FLoop;  // not owned
  TbrzTCPMode FTCPMode = TbrzTCPMode::tcpmDefault;
  std::atomic<bool> FReading{false};
  std::atomic<bool> FInReadStep{false};  // written on the loop's thread only
  TbrzCriticalSection FCS;  // the client lock (serialises Connected tests with the owner's work)
};

}  // namespace brz

#pragma once
// The server component core: listening bindings with one accepting thread each, the context list (the
// connection list of the component), the connection cache and channel index, broadcasts, deferred
// activation, the server heartbeat and the deferred release of connection objects. The concerns live
// in their own files: TbrzWSServer.cpp (activation, contexts, release), TbrzWSServerIndex.cpp (lookups
// and broadcast) and TbrzWSServerHeartBeat.cpp.
//
// Threads: accepting threads hand sockets over to a context thread each, which runs the phase that may
// block (TLS accept, the request, classification, the handshake and its time-out) and ends once the
// connection is enabled: from then on the server's loop (the process's shared one unless SetLoop
// names another) reads the socket, writes it without waiting for the peer and runs the heartbeat.
// The events a connection raises once on the loop run in order on a thread borrowed only while any
// wait (neNoSync: handlers run there), so a handler that waits holds up no other connection and the
// loop never runs one. An idle connected server has no thread per connection. Broadcast, WriteData
// and the lookups may be called from any thread and never wait for a peer. The server owns every
// thread it starts and joins it when it stops. Connections are shared: every thread working on one
// holds a copy, so a connection released while a broadcast still writes to it is never freed under it.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loop/TbrzLoopTimer.h"
#include "framework/TbrzWSComponent.h"
#include "server/TbrzServerConnectionIndex.h"
#include "server/TbrzServerListeners.h"
#include "server/TbrzServerThreads.h"
#include "server/TbrzWSConnectionServer.h"
#include "transport/TbrzIdSSLIOHandlerServerOpenSSL.h"
#include "transport/TbrzOwnedFd.h"
#include "transport/TbrzSSLOptions.h"
#include "websocket/TbrzWSClientOptions.h"
#include "websocket/TbrzWSExtensions.h"

namespace brz {

struct TbrzWSOptionsServer {
  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = TwsFragmentedMessages::frgOnlyBuffer;
  bool HTMLFiles = false;
  bool JavascriptFiles = true;
  bool RaiseDisconnectExceptions = true;
  bool ValidateUTF8 = false;
  int WriteTimeOut = 0;  // ms; 0: the system's (unbounded) send
  // ms a connection waits for input per step; reading turns a value <= 0 into 1.
  int ReadTimeOut() {
    if (FReadTimeOut <= 0) FReadTimeOut = 1;
    return FReadTimeOut;
  }
  void SetReadTimeOut(int value) { FReadTimeOut = value; }
  void Assign(const TbrzWSOptionsServer& other) { *this = other; }

 private:
  int FReadTimeOut = 10;
};

struct TbrzWSSecurityOptions {
  std::string OriginsAllowed;  // comma-separated masks; empty: any origin
  void Assign(const TbrzWSSecurityOptions& other) { *this = other; }
};

struct TbrzWSServerOptimizations {
  struct {
    bool Enabled = true;
    int CacheSize = 100;
    int GroupLevel = 1;
  } Connections;
  struct {
    bool Enabled = true;
  } Channels;
  struct {
    bool Enabled = true;
    int Interval = 60;  // seconds between emptying the release list
  } ConnectionsFree;
};

struct TbrzWSServerBinding {
  std::string IP;  // empty: all addresses of the family
  int Port = 0;    // 0: the server's Port
  TwsIPVersion IPVersion = TwsIPVersion::ipV4;
};

using TbrzAcceptEvent = std::function<void(const TbrzConnectionPtr& Connection, bool& Accept)>;
using TbrzHandshakeEvent = std::function<void(const TbrzConnectionPtr& Connection, std::vector<std::string>& Headers)>;
using TbrzBeforeHeartBeatEvent = std::function<void(const TbrzConnectionPtr& Connection, bool& Handled)>;

// One accepted socket.
struct TbrzServerContext {
  std::shared_ptr<TbrzSocket> Socket;
  std::shared_ptr<TbrzReplayIOHandler> IOHandler;
  // The accepted descriptor until the context thread hands it to Socket.
  TbrzOwnedFd Accepted;
  // Port of the listener that accepted it: decides whether the socket speaks TLS.
  int LocalPort = 0;
  // The data slot: guarded by the server's context-list lock.
  TbrzWSConnectionServerPtr Connection;
  // Bytes taken out while an incomplete request is awaited (context thread only).
  TBytes Request;
  // Set by the context thread as it ends, once the loop watches the socket: the loop reads from then on.
  std::atomic<bool> HandedOver{false};
  bool Ended = false;       // the loop ended the context (loop thread)
  bool ReadPaused = false;  // the loop reads nothing while events wait (loop thread)
  // Events of a connection read by the loop, in order; a borrowed thread runs them while any wait.
  std::mutex DeliveryLock;  // guards the two fields below
  std::deque<std::function<void()>> Deliveries;
  bool Delivering = false;
};
using TbrzServerContextPtr = std::shared_ptr<TbrzServerContext>;

class TbrzWSComponent_Server : public TbrzWSComponent {
 public:
  TbrzWSOptionsServer& Options() { return FOptions; }
  void SetOptions(const TbrzWSOptionsServer& value) { FOptions.Assign(value); }
  TbrzWSSecurityOptions& SecurityOptions() { return FSecurityOptions; }
  TbrzWSQueueOptions& QueueOptions() { return FQueueOptions; }
  TbrzWSSpecifications& Specifications() { return FSpecifications; }
  TbrzWSServerOptimizations& Optimizations() { return FOptimizations; }
  // Extension settings copied into every connection.
  TbrzWSExtensions& Extensions() { return FExtensions; }

 protected:
  TbrzWSComponent_Server() {
    FExtensions.SetMode(TwsApplicationMode::appServer);
    // Draft clients are served unless switched off.
    FSpecifications.Drafts.Hixie76 = true;
  }

  TbrzWSOptionsServer FOptions;
  TbrzWSSecurityOptions FSecurityOptions;
  TbrzWSQueueOptions FQueueOptions;
  TbrzWSSpecifications FSpecifications;
  TbrzWSServerOptimizations FOptimizations;
  TbrzWSExtensions FExtensions;
};

class TbrzWSServer_Socket_Base : public TbrzWSComponent_Server {
 public:
  // Bound on a request header before the handshake.
  static constexpr size_t kMaxRequestHeaderSize = 16 * 1024;
  // A connection that completes no request within this time is dropped.
  static constexpr int kDefaultHandshakeTimeOut = 10000;

  TbrzWSServer_Socket_Base();
  ~TbrzWSServer_Socket_Base() override;

  // Configuration (before activation).
  int Port() const { return FPort.load(); }
  void SetPort(int value) { FPort = value; }
  std::vector<TbrzWSServerBinding>& Bindings() { return FBindings; }
  void AddBinding(const std::string& ip, int port, TwsIPVersion version = TwsIPVersion::ipV4);
  int MaxConnections() const { return FMaxConnections.load(); }
  void SetMaxConnections(int value) { FMaxConnections = value; }
  bool SSL() const { return FSSL.load(); }
  void SetSSL(bool value) { FSSL = value; }
  TbrzWSSSL_Options& SSLOptions() { return FSSLOptions; }
  int64_t FMaxReadBufferSize = 1024000;
  int FReadEmptySource = 0;
  // Read by connection threads; may be tuned while the server runs.
  std::atomic<int> FReadStartSSL{10};
  // ms; 0: never.
  int HandshakeTimeOut = kDefaultHandshakeTimeOut;

  // Listening addresses actually bound (after activation): "ip:port".
  std::vector<std::string> ListeningAddresses() const;

  // The loop that reads and writes enabled connections and runs the heartbeat; set before activation.
  TbrzLoop& Loop() const { return *FLoop; }
  void SetLoop(TbrzLoop& aLoop) { FLoop = &aLoop; }

  bool Active() const { return FActive.load(); }
  // Starts or stops listening. Starting raises when a binding fails; what was opened is closed again.
  void SetActive(bool value);
  // Deferred activation on a short-lived thread (joined at the latest when the server is destroyed).
  void Start();
  void Stop();
  void ReStart();

  void Broadcast(const std::string& aMessage, const std::string& aChannel = "", const std::string& aProtocol = "",
                 const std::string& Exclude = "", const std::string& Include = "");
  void Broadcast(TbrzMemoryStream& aStream, const std::string& aChannel = "", const std::string& aProtocol = "",
                 const std::string& Exclude = "", const std::string& Include = "", int aSize = 0,
                 TwsStreaming aStreaming = TwsStreaming::stmNone);
  // Pings every connection; empty text: the local time as yyyymmddhhnnsszzz.
  void Ping(const std::string& aText = "");
  bool WriteData(const std::string& aGuid, const std::string& aMessage);
  bool WriteData(const std::string& aGuid, TbrzMemoryStream& aStream, int aSize = 0,
                 TwsStreaming aStreaming = TwsStreaming::stmNone);
  TbrzConnectionPtr GetConnectionByGuid(const std::string& aGuid);
  TbrzConnectionPtr GetConnectionByIndex(int Index);
  // Every accepted socket, including ones still being classified.
  int Count();
  void LockList() { FContextLock.Acquire(); }
  void UnLockList() { FContextLock.Release(); }
  void DisconnectAll();

  TbrzAcceptEvent OnTCPConnect;
  TbrzAcceptEvent OnUnknownProtocol;
  TbrzHandshakeEvent OnHandshake;
  TbrzBeforeHeartBeatEvent OnBeforeHeartBeat;
  std::function<void()> OnStartup;
  std::function<void()> OnShutdown;

  void ReleaseConnection(const TbrzConnectionPtr& C) override;
  void FreeConnection(TbrzConnectionPtr& connection) override;
  // Connection objects waiting for their deferred release.
  size_t ReleaseListCount();

 protected:
  // First-bytes step of a connection that is not enabled; supplied by the HTTP-capable server.
  virtual void Classify(TbrzServerContext& ctx, const TbrzWSConnectionServerPtr& c) = 0;
  // Discards input, empties the data slot and closes the socket without notification; releases c.
  void CloseAndRelease(TbrzServerContext& ctx, const TbrzWSConnectionServerPtr& c);
  // The update handler: dialect check, connection cache, OnConnect.
  void UpdateConnection(const TbrzConnectionPtr& C);
  // Stops and joins every thread; the most-derived destructor calls it first.
  void Shutdown();

  void StartHeartBeat() override;
  void StopHeartBeat() override;

 private:
  struct Token {
    std::mutex Lock;  // held while a deferred activation thread works on the server
    std::condition_variable Changed;  // a deferred activation ended, or the server is going
    TbrzWSServer_Socket_Base* Server = nullptr;
  };

  void OpenListeners();
  // An accepting thread's new socket: becomes a context with its own thread, or closes.
  void Accepted(TbrzOwnedFd fd, int localPort);
  void ContextThread(TbrzServerContextPtr ctx);
  void AcceptContext(const TbrzServerContextPtr& ctx);
  // One execute step of the context thread; false once the context ends.
  bool ExecuteStep(TbrzServerContext& ctx);
  // Just before the connection is enabled: the loop watches its socket (reading paused until the
  // context thread has ended) and its writes stop waiting for the peer.
  void WatchContext(const TbrzServerContextPtr& ctx);
  // The loop's readiness handler of a handed-over context.
  void LoopStep(const TbrzServerContextPtr& ctx, uint32_t events);
  // One read step on the loop; false once the context ends.
  bool StepOnLoop(TbrzServerContext& ctx);
  void PauseOnLoop(TbrzServerContext& ctx, bool paused);
  // Ends a handed-over context: the disconnect event follows the events still waiting.
  void EndOnLoop(const TbrzServerContextPtr& ctx);
  // Runs aTask at once on the context thread; on the loop, queues it for the delivery thread.
  void Deliver(const std::weak_ptr<TbrzServerContext>& weak, std::function<void()> aTask);
  void QueueDelivery(const TbrzServerContextPtr& ctx, std::function<void()> aTask);
  void DrainDeliveries(const TbrzServerContextPtr& ctx);
  static bool DeliveriesBusy(TbrzServerContext& ctx);
  // Returns once what was posted to the loop so far has run (at once on the loop's thread).
  void SettleLoop();
  void DisconnectContext(TbrzServerContext& ctx);
  TbrzWSConnectionServerPtr ContextConnection(TbrzServerContext& ctx);
  std::vector<TbrzConnectionPtr> Snapshot(const std::string& aChannel, bool& channelWalk);
  bool Eligible(const TbrzConnectionPtr& c, bool forPing, const std::vector<std::string>& exclude,
                const std::vector<std::string>& include) const;
  void HeartBeatTick();
  void EmptyReleaseList();
  void RemoveFromIndexes(const TbrzConnectionPtr& C);
  void UpdateChannel(const TbrzConnectionPtr& C, const std::string& channel, bool subscribed);
  void RunDeferred(int method);

  std::atomic<int> FPort{80};
  std::vector<TbrzWSServerBinding> FBindings;
  std::atomic<int> FMaxConnections{0};
  std::atomic<bool> FSSL{false};
  TbrzWSSSL_Options FSSLOptions;
  std::unique_ptr<TbrzIdSSLIOHandlerServerOpenSSL> FSSLHandler;

  TbrzLoop* FLoop = &TbrzLoop::Shared();  // not owned
  std::unique_ptr<TbrzLoopTimer> FHeartBeatLoopTimer;
  // Parked messages of loop-read connections go out on this deadline (only with queue options).
  std::unique_ptr<TbrzLoopTimer> FQueueTimer;

  std::atomic<bool> FActive{false};
  mutable std::recursive_mutex FActiveLock;  // serialises activation changes (opening and closing FListeners)
  TbrzServerListeners FListeners;

  TbrzCriticalSection FContextLock;  // guards FContexts and every context's data slot
  std::vector<TbrzServerContextPtr> FContexts;

  TbrzServerConnectionIndex FIndex;

  std::mutex FReleaseLock;  // guards FReleaseList
  std::vector<TbrzConnectionPtr> FReleaseList;
  std::unique_ptr<TbrzLoopTimer> FReleaseTimer;  // a deadline of the process's loop

  std::shared_ptr<Token> FToken;
  // Last, so they are gone before anything their threads use; Shutdown has joined them already.
  TbrzServerThreads FContextThreads;
  TbrzServerThreads FDeliveryThreads;
  TbrzServerThreads FDeferredThreads;
};

}  // namespace brz

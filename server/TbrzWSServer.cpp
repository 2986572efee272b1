// The server core: activation, the context threads of accepted sockets (accepting, execute step,
// hand-over to the loop), reading on the loop, the delivery of events, disconnect, the deferred release
// of connection objects and deferred activation.
#include "server/TbrzWSServer.h"

#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/Memory.h"
#include "server/ServerMessages.h"
#include "transport/TLSHandlerFactory.h"
#include "transport/TbrzSocketErrors.h"
#include "transport/TbrzWSException.h"

namespace brz {

namespace {

// Wait of an enabled connection with nothing queued: nothing else is due, and data or a close wakes
// the wait at once.
constexpr int kIdleWaitMs = 250;
constexpr auto kReStartWait = std::chrono::seconds(30);
// While stopping, the sockets of the contexts are closed again this often until every context
// thread has ended: a socket attached after a sweep is closed by the next one.
constexpr int kStopSweepMs = 100;

enum TDeferred : int { dfStart, dfStop, dfReStart };

// Runs one read step of a connection; a failure of its input is the connection's and goes to
// aReport, while the signals that end the context (a silent close, the start of TLS) go on.
template <typename TStep, typename TReport>
void RunReadStep(TStep aStep, TReport aReport) {
  try {
    aStep();
  } catch (const ESocketSilentError&) {
    throw;
  } catch (const TbrzWSStartSSLError&) {
    throw;
  } catch (const std::exception& e) {
    aReport(e.what());
  }
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TbrzWSServer_Socket_Base::TbrzWSServer_Socket_Base() : FToken(std::make_shared<Token>()) { FToken->Server = this; }

TbrzWSServer_Socket_Base::~TbrzWSServer_Socket_Base() { Shutdown(); }

void TbrzWSServer_Socket_Base::Shutdown() {
  {
    // Waits for a deferred activation that is running; later ones find no server.
    std::lock_guard<std::mutex> guard(FToken->Lock);
    FToken->Server = nullptr;
  }
  FToken->Changed.notify_all();
  // Deferred activations still starting find no server and end at once.
  FDeferredThreads.JoinAll();
  MarkDestroying();
  SetActive(false);
  // A context or delivery thread that stopped the server itself was left running by that stop.
  FContextThreads.JoinAll();
  FDeliveryThreads.JoinAll();
  // What those threads posted to the loop finds the server still there.
  SettleLoop();
  StopHeartBeat();
  FQueueTimer.reset();
  EmptyReleaseList();
  FIndex.Clear();
}

void TbrzWSServer_Socket_Base::SettleLoop() {
  if (!FLoop->InLoopThread()) FLoop->Call([] {});
}

void TbrzWSServer_Socket_Base::AddBinding(const std::string& ip, int port, TwsIPVersion version) {
  FBindings.push_back({ip, port, version});
}

std::vector<std::string> TbrzWSServer_Socket_Base::ListeningAddresses() const {
  std::lock_guard<std::recursive_mutex> guard(FActiveLock);
  return FListeners.Addresses();
}

// --- Activation ---

void TbrzWSServer_Socket_Base::SetActive(bool value) {
  std::lock_guard<std::recursive_mutex> guard(FActiveLock);
  if (value == FActive.load()) return;
  if (value) {
    if (IsDestroying()) return;
    if (FSSL.load()) {
      if (!FSSLHandler) FSSLHandler = CreateServerTLSHandler(FSSLOptions);
      ApplyServerCertificateFiles(*FSSLHandler, FSSLOptions);
      FSSLHandler->Reset();
      FSSLHandler->Init();
    } else {
      FSSLHandler.reset();
    }
    StopHeartBeat();
    FQueueTimer.reset();
    FReleaseTimer.reset();
    OpenListeners();
    FActive = true;
    try {
      FListeners.Start([this](TbrzOwnedFd fd, int localPort) { Accepted(std::move(fd), localPort); });
    } catch (const std::system_error&) {
      FActive = false;
      throw;
    }
    if (FSSLHandler) RunQuietly([this] { FSSLHandler->StartUp(TwsOpenSSLAPI::oslAPI_1_0); });
    if (OnStartup) OnStartup();
    StartHeartBeat();
    if (FQueueOptions.Any()) {
      // A loop-read connection is stepped only when its socket reports something: parked messages
      // go out on this deadline instead, as often as a context thread looked at them.
      FQueueTimer = std::make_unique<TbrzLoopTimer>(
          static_cast<uint32_t>(FOptions.ReadTimeOut()),
          [this] {
            std::vector<TbrzWSConnectionServerPtr> connections;
            {
              TbrzLock list(FContextLock);
              for (auto& ctx : FContexts)
                if (ctx->HandedOver.load() && ctx->Connection) connections.push_back(ctx->Connection);
            }
            for (auto& c : connections) RunQuietly([&] { c->FlushQueues(); });
          },
          *FLoop);
    }
    if (FOptimizations.ConnectionsFree.Enabled) {
      FReleaseTimer = std::make_unique<TbrzLoopTimer>(static_cast<uint32_t>(FOptimizations.ConnectionsFree.Interval) * 1000u,
                                                      [this] { EmptyReleaseList(); });
    }
    return;
  }
  FActive = false;
  FListeners.Close();
  // Closing a socket wakes its context thread wherever it waits on the peer. A context thread that
  // deactivates the server does not wait for itself; a later stop or the destructor joins it.
  auto closeSockets = [this] {
    TbrzLock list(FContextLock);
    for (auto& ctx : FContexts) RunQuietly([&ctx] { ctx->Socket->CloseSocket(); });
  };
  closeSockets();
  FContextThreads.JoinAll(closeSockets, kStopSweepMs);
  // Sockets handed to the loop after the last sweep; then the loop ends every closed one and the
  // delivery threads raise what is left (the disconnect events among it).
  closeSockets();
  SettleLoop();
  FDeliveryThreads.JoinAll();
  if (OnShutdown && !IsDestroying()) RunQuietly([this] { OnShutdown(); });
  StopHeartBeat();
  FQueueTimer.reset();
  FReleaseTimer.reset();
  EmptyReleaseList();
}

void TbrzWSServer_Socket_Base::OpenListeners() {
  std::vector<TbrzServerListeners::Wanted> wanted;
  if (FBindings.empty()) {
    wanted.push_back({"", Port(), false, false, false});
    // The implicit IPv6 binding takes the IPv4 one's ephemeral port, and is skipped where the system
    // has no IPv6.
    wanted.push_back({"", Port(), true, true, true});
  } else {
    for (const auto& b : FBindings) {
      const bool v6 = b.IPVersion == TwsIPVersion::ipV6 || b.IP.find(':') != std::string::npos;
      wanted.push_back({b.IP, b.Port > 0 ? b.Port : Port(), v6, false, false});
    }
  }
  FListeners.Open(wanted);
}

void TbrzWSServer_Socket_Base::Accepted(TbrzOwnedFd fd, int localPort) {
  // Leaving fd unused closes the socket.
  if (!FActive.load() || IsDestroying()) return;
  const int max = FMaxConnections.load();
  if (max > 0 && Count() >= max) return;
  auto ctx = std::make_shared<TbrzServerContext>();
  ctx->Accepted = std::move(fd);
  ctx->LocalPort = localPort;
  ctx->Socket = std::make_shared<TbrzSocket>();
  {
    TbrzLock list(FContextLock);
    FContexts.push_back(ctx);
  }
  try {
    FContextThreads.Run([this, ctx] { ContextThread(ctx); });
  } catch (const std::system_error&) {
    // No thread for this socket: refused like on a full server (the socket closes with ctx).
    TbrzLock list(FContextLock);
    std::erase(FContexts, ctx);
  }
}

// --- Contexts ---

TbrzWSConnectionServerPtr TbrzWSServer_Socket_Base::ContextConnection(TbrzServerContext& ctx) {
  TbrzLock list(FContextLock);
  return ctx.Connection;
}

void TbrzWSServer_Socket_Base::ContextThread(TbrzServerContextPtr ctx) {
  try {
    AcceptContext(ctx);
    while (ExecuteStep(*ctx)) {
      const TbrzWSConnectionServerPtr c = ContextConnection(*ctx);
      if (!c || !c->Enabled() || c->Disconnected() || !ctx->Socket->WatchLoop()) continue;
      // Enabled: the loop reads from here on, beginning with what this thread left buffered.
      ctx->HandedOver = true;
      std::weak_ptr<TbrzServerContext> weak = ctx;
      FLoop->Post([this, weak] {
        if (const TbrzServerContextPtr live = weak.lock()) LoopStep(live, 0);
      });
      return;
    }
  } catch (const std::exception& e) {
    if (!IsSilentSocketError(e)) ReportException(ContextConnection(*ctx), e.what(), &e);
  }
  RunQuietly([&] { DisconnectContext(*ctx); });
  {
    TbrzLock list(FContextLock);
    std::erase(FContexts, ctx);
  }
}

void TbrzWSServer_Socket_Base::AcceptContext(const TbrzServerContextPtr& ctxPtr) {
  TbrzServerContext& ctx = *ctxPtr;
  const std::weak_ptr<TbrzServerContext> weak = ctxPtr;
  TbrzSocket& s = *ctx.Socket;
  std::shared_ptr<TbrzIOHandler> inner;
  bool tls = false;
  if (FSSLHandler) {
    const int port = FSSLOptions.Port;
    if (port == 0 || port == ctx.LocalPort) {
      inner = FSSLHandler->MakeConnectionHandler();
      tls = true;
    }
  }
  if (!inner) inner = std::make_shared<TbrzIOHandlerSocket>();
  ctx.IOHandler = std::make_shared<TbrzReplayIOHandler>(inner);
  s.SetIOHandler(ctx.IOHandler);
  // Runs the TLS handshake on a TLS port; a failure closes the socket and ends the context.
  s.Attach(ctx.Accepted.Release());
  if (IsDestroying() || !FActive.load()) return;

  auto c = std::make_shared<TbrzWSConnectionServer>();
  c->AttachSocket(ctx.Socket);
  try {
    if (FOptions.WriteTimeOut > 0) s.SetSendTimeout(FOptions.WriteTimeOut);
    if (FTCPKeepAlive.Enabled) s.SetKeepAlive(true, FTCPKeepAlive.Time, FTCPKeepAlive.Interval);
    c->SetServerSSL(tls);
    c->SetServerOriginsAllowed(FSecurityOptions.OriginsAllowed);
    c->SetValidateUTF8(FOptions.ValidateUTF8);
    c->SetCleanDisconnect(FOptions.CleanDisconnect);
    c->SetRaiseDisconnectExceptions(FOptions.RaiseDisconnectExceptions);
    c->SetQueueOptions(FQueueOptions);
    c->SetFragmentedMessages(FOptions.FragmentedMessages);
    c->Extensions().Assign(FExtensions);
    c->Extensions().SetMode(TwsApplicationMode::appServer);
    c->SetProtocol(SubProtocols());
    c->SetReadTimeOut(FOptions.ReadTimeOut());

    c->OnMessage = [this, weak](const TbrzConnectionPtr& C, const std::string& text) {
      Deliver(weak, [this, C, text] {
        C->SetMsgReceived(text);
        DeliverMessage(C);
      });
    };
    c->OnBinary = [this, weak](const TbrzConnectionPtr& C, TbrzMemoryStream& data) {
      if (!FLoop->InLoopThread()) {
        C->SetMsgBinaryReceived(data);
        return DeliverBinary(C);
      }
      auto copy = std::make_shared<TbrzMemoryStream>(data);
      Deliver(weak, [this, C, copy] {
        copy->SetPosition(0);
        C->SetMsgBinaryReceived(std::move(*copy));
        DeliverBinary(C);
      });
    };
    c->OnFragmented = [this, weak](const TbrzConnectionPtr& C, TbrzMemoryStream& data, TOpcode op, bool cont) {
      if (!FLoop->InLoopThread()) return DeliverFragmented(C, data, op, cont);
      auto copy = std::make_shared<TbrzMemoryStream>(data);
      Deliver(weak, [this, C, copy, op, cont] {
        copy->SetPosition(0);
        DeliverFragmented(C, *copy, op, cont);
      });
    };
    c->OnEnabling = [this, weak](const TbrzConnectionPtr&) {
      if (const TbrzServerContextPtr live = weak.lock()) WatchContext(live);
    };
    c->OnHandshake = [this](const TbrzConnectionPtr& C, std::vector<std::string>& lines) {
      if (OnHandshake) OnHandshake(C, lines);
    };
    c->OnUpdate = [this](const TbrzConnectionPtr& C) { UpdateConnection(C); };
    if (FOptimizations.Channels.Enabled) {
      c->OnSubscription = [this](const TbrzConnectionPtr& C, const std::string& channel, bool subscribed) {
        UpdateChannel(C, channel, subscribed);
      };
    }
    {
      TbrzLock list(FContextLock);
      ctx.Connection = c;
    }
    c->SetIPVersion(s.Family());
    bool accept = true;
    if (OnTCPConnect) OnTCPConnect(c, accept);
    if (!accept) throw TbrzWSException(msg::kConnectionRejected);
  } catch (const std::exception& e) {
    ReportError(c, e.what());
  }
}

bool TbrzWSServer_Socket_Base::ExecuteStep(TbrzServerContext& ctx) {
  if (IsDestroying() || !FActive.load()) return false;
  TbrzSocket& s = *ctx.Socket;
  if (!s.HandleAllocated()) return false;
  TbrzWSConnectionServerPtr c = ContextConnection(ctx);
  if (s.BufferedCount() == 0) {
    int wait = FOptions.ReadTimeOut();
    if (c && c->Enabled() && !FQueueOptions.Any()) {
      wait = kIdleWaitMs;
    } else if (c && !c->Enabled() && FReadEmptySource <= 0) {
      // Counting empty reads needs one wait per count; otherwise the request is awaited until the
      // handshake's deadline (input or a close ends the wait at once).
      wait = -1;
      if (HandshakeTimeOut > 0)
        wait = static_cast<int>(std::max<int64_t>(1, c->FAcceptedAt + HandshakeTimeOut - SteadyMs()));
    }
    s.WaitForData(wait);
  }
  if (!c || c->Disconnected()) {
    s.ClearBuffered();
    s.CloseSocket();
    return false;
  }
  if (FQueueOptions.Any()) c->FlushQueues();
  // A peer that never completes its request must not hold a thread for ever.
  if (!c->Enabled() && HandshakeTimeOut > 0 && SteadyMs() - c->FAcceptedAt >= HandshakeTimeOut) {
    ReportError(c, msg::kHandshakeTimeout);
    return false;
  }
  if (s.BufferedCount() == 0) {
    if (!c->Enabled()) {
      if (FReadEmptySource > 0 && ++c->FReadCount >= FReadEmptySource) {
        CloseAndRelease(ctx, c);
        return false;
      }
    }
    s.CheckForDisconnect();
    return true;
  }
  c->FReadCount = 0;
  RunReadStep(
      [&] {
        if (c->Enabled()) {
          c->ReadData();
        } else {
          Classify(ctx, c);
        }
      },
      [&](const char* aError) { ReportError(c, aError); });
  return true;
}

// --- Reading on the loop ---

void TbrzWSServer_Socket_Base::WatchContext(const TbrzServerContextPtr& ctx) {
  TbrzSocket& s = *ctx->Socket;
  // Other threads' writes (broadcasts, pings) only queue from now on; the loop writes.
  s.SetWritesWait(false);
  // This thread still reads until it ends; the loop takes over then.
  s.PauseReading(true);
  ctx->ReadPaused = true;
  std::weak_ptr<TbrzServerContext> weak = ctx;
  s.WatchOn(*FLoop, [this, weak](uint32_t events) {
    if (const TbrzServerContextPtr live = weak.lock()) LoopStep(live, events);
  });
}

void TbrzWSServer_Socket_Base::PauseOnLoop(TbrzServerContext& ctx, bool paused) {
  if (ctx.ReadPaused == paused) return;
  ctx.ReadPaused = paused;
  ctx.Socket->PauseReading(paused);
}

void TbrzWSServer_Socket_Base::LoopStep(const TbrzServerContextPtr& ctx, uint32_t events) {
  if (ctx->Ended) return;
  TbrzSocket& s = *ctx->Socket;
  const bool hangUp = (events & (EPOLLERR | EPOLLHUP)) != 0;
  if (!ctx->HandedOver.load()) {
    // The context thread still owns the socket; a hang-up (reported even while reading is paused)
    // is ended by it once the socket is closed.
    if (hangUp) RunQuietly([&] { s.CloseSocket(); });
    return;
  }
  if (s.HandleAllocated() && !IsDestroying() && FActive.load() && DeliveriesBusy(*ctx)) {
    // Reading waits for the handlers, as a context thread did: a peer that sends faster than its
    // commands run is held back by its own socket. The delivery thread resumes reading.
    if (hangUp) {
      RunQuietly([&] { s.CloseSocket(); });
    } else {
      PauseOnLoop(*ctx, true);
    }
    return;
  }
  if (s.HandleAllocated()) PauseOnLoop(*ctx, false);
  if (!StepOnLoop(*ctx)) EndOnLoop(ctx);
}

bool TbrzWSServer_Socket_Base::StepOnLoop(TbrzServerContext& ctx) {
  const TbrzWSConnectionServerPtr c = ContextConnection(ctx);
  try {
    if (IsDestroying() || !FActive.load()) return false;
    TbrzSocket& s = *ctx.Socket;
    if (!s.HandleAllocated()) return false;
    if (s.BufferedCount() == 0) s.WaitForData(0);
    if (!c || c->Disconnected()) {
      s.ClearBuffered();
      s.CloseSocket();
      return false;
    }
    if (FQueueOptions.Any()) c->FlushQueues();
    if (s.BufferedCount() == 0) {
      s.CheckForDisconnect();
    } else {
      c->FReadCount = 0;
      RunReadStep([&] { c->ReadData(); }, [&](const char* aError) { ReportError(c, aError); });
    }
    // A step that ended the connection is the last: no readiness may come for it any more.
    if (c->Disconnected()) {
      s.ClearBuffered();
      s.CloseSocket();
      return false;
    }
    // Bytes a TLS session decrypted already raise no readiness of the descriptor: another step
    // takes them. (What is still in the kernel is reported again: the loop is level-triggered.)
    if (const std::shared_ptr<TbrzIOHandler> handler = s.IOHandler(); handler && handler->Pending() > 0) s.WakeWaiter();
    return true;
  } catch (const std::exception& e) {
    if (!IsSilentSocketError(e)) ReportException(c, e.what(), &e);
    return false;
  }
}

void TbrzWSServer_Socket_Base::EndOnLoop(const TbrzServerContextPtr& ctx) {
  ctx->Ended = true;
  TbrzWSConnectionServerPtr c;
  {
    TbrzLock list(FContextLock);
    c = std::exchange(ctx->Connection, nullptr);
  }
  RunQuietly([&] { ctx->Socket->CloseSocket(); });
  ctx->Socket->ClearBuffered();
  if (c && c->Enabled()) {
    // Broadcasts and lookups pass it over at once; its event comes after those still waiting.
    c->SetDisconnected(true);
    RemoveFromIndexes(c);
  }
  QueueDelivery(ctx, [this, ctx, c] {
    if (c) {
      RunQuietly([&] {
        if (!c->Enabled() || IsDestroying()) {
          ReleaseConnection(c);
        } else {
          DeliverDisconnect(c);
        }
      });
    }
    TbrzLock list(FContextLock);
    std::erase(FContexts, ctx);
  });
}

void TbrzWSServer_Socket_Base::Deliver(const std::weak_ptr<TbrzServerContext>& weak, std::function<void()> aTask) {
  const TbrzServerContextPtr ctx = weak.lock();
  // Before the hand-over the context thread reads, and raises the events itself.
  if (!ctx || !FLoop->InLoopThread()) return aTask();
  QueueDelivery(ctx, [this, task = std::move(aTask), weak] {
    try {
      task();
    } catch (const std::exception& e) {
      const TbrzServerContextPtr live = weak.lock();
      if (!live) return;
      if (IsSilentSocketError(e)) {
        // The handler found the socket gone: the loop ends the connection.
        RunQuietly([&] { live->Socket->CloseSocket(); });
        return;
      }
      if (const TbrzWSConnectionServerPtr c = ContextConnection(*live)) ReportError(c, e.what());
    }
  });
}

bool TbrzWSServer_Socket_Base::DeliveriesBusy(TbrzServerContext& ctx) {
  std::lock_guard<std::mutex> guard(ctx.DeliveryLock);
  return ctx.Delivering;
}

void TbrzWSServer_Socket_Base::QueueDelivery(const TbrzServerContextPtr& ctx, std::function<void()> aTask) {
  {
    std::lock_guard<std::mutex> guard(ctx->DeliveryLock);
    ctx->Deliveries.push_back(std::move(aTask));
    if (ctx->Delivering) return;
    ctx->Delivering = true;
  }
  try {
    FDeliveryThreads.Run([this, ctx] { DrainDeliveries(ctx); });
  } catch (const std::system_error&) {
    // No thread to be had: the events run here rather than being lost.
    DrainDeliveries(ctx);
  }
}

void TbrzWSServer_Socket_Base::DrainDeliveries(const TbrzServerContextPtr& ctx) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> guard(ctx->DeliveryLock);
      if (ctx->Deliveries.empty()) {
        ctx->Delivering = false;
        break;
      }
      task = std::move(ctx->Deliveries.front());
      ctx->Deliveries.pop_front();
    }
    RunQuietly(task);
  }
  // Reading goes on with what arrived meanwhile.
  std::weak_ptr<TbrzServerContext> weak = ctx;
  FLoop->Post([this, weak] {
    if (const TbrzServerContextPtr live = weak.lock()) LoopStep(live, 0);
  });
}

void TbrzWSServer_Socket_Base::CloseAndRelease(TbrzServerContext& ctx, const TbrzWSConnectionServerPtr& c) {
  TbrzSocket& s = *ctx.Socket;
  s.ClearBuffered();
  {
    TbrzLock list(FContextLock);
    ctx.Connection.reset();
  }
  s.CloseSocket();
  if (c) ReleaseConnection(c);
}

void TbrzWSServer_Socket_Base::DisconnectContext(TbrzServerContext& ctx) {
  TbrzWSConnectionServerPtr c;
  {
    TbrzLock list(FContextLock);
    c = std::exchange(ctx.Connection, nullptr);
  }
  ctx.Socket->CloseSocket();
  ctx.Socket->ClearBuffered();
  if (!c) return;
  if (!c->Enabled()) {
    ReleaseConnection(c);
    return;
  }
  c->SetDisconnected(true);
  RemoveFromIndexes(c);
  if (IsDestroying()) {
    ReleaseConnection(c);
    return;
  }
  DeliverDisconnect(c);
}

void TbrzWSServer_Socket_Base::UpdateConnection(const TbrzConnectionPtr& C) {
  // A protocol dialect switched off on the component is refused.
  const auto dialect = C->Specification();
  const bool rfc6455Off = !FSpecifications.RFC6455;
  const bool hixie76Off = !FSpecifications.Drafts.Hixie76;
  if ((dialect == TwsSpecification::spRFC6455 && rfc6455Off) || (dialect == TwsSpecification::spHixie76 && hixie76Off)) {
    C->Disconnect();
    return;
  }
  if (!C->Enabled() || C->Disconnected()) return;
  if (FOptimizations.Connections.Enabled) FIndex.Add(C);
  DeliverConnect(C);
}

// --- Release ---

void TbrzWSServer_Socket_Base::ReleaseConnection(const TbrzConnectionPtr& C) {
  if (!C) return;
  C->Free();
  // The socket belongs to the context, which ends on its thread or the loop: a connection kept for deferred
  // release must not keep the socket (its descriptors and buffers) alive for the release interval.
  C->AttachSocket(nullptr);
  if (!FOptimizations.ConnectionsFree.Enabled || IsDestroying() || !FActive.load()) return;
  std::lock_guard<std::mutex> guard(FReleaseLock);
  FReleaseList.push_back(C);
}

void TbrzWSServer_Socket_Base::FreeConnection(TbrzConnectionPtr& connection) {
  ReleaseConnection(connection);
  connection.reset();
}

size_t TbrzWSServer_Socket_Base::ReleaseListCount() {
  std::lock_guard<std::mutex> guard(FReleaseLock);
  return FReleaseList.size();
}

void TbrzWSServer_Socket_Base::EmptyReleaseList() {
  std::vector<TbrzConnectionPtr> doomed;
  {
    std::lock_guard<std::mutex> guard(FReleaseLock);
    doomed.swap(FReleaseList);
  }
}

// --- Deferred activation ---

void TbrzWSServer_Socket_Base::Start() { RunDeferred(dfStart); }
void TbrzWSServer_Socket_Base::Stop() { RunDeferred(dfStop); }
void TbrzWSServer_Socket_Base::ReStart() { RunDeferred(dfReStart); }

void TbrzWSServer_Socket_Base::RunDeferred(int method) {
  std::weak_ptr<Token> weak = FToken;
  FDeferredThreads.Run([weak, method] {
    auto token = weak.lock();
    if (!token) return;
    if (method == dfReStart) {
      {
        std::lock_guard<std::mutex> guard(token->Lock);
        if (!token->Server || !token->Server->Active()) return;
        token->Server->RunDeferred(dfStop);
      }
      // The stop's thread signals once it has run; the lock is free only between activations.
      std::unique_lock<std::mutex> guard(token->Lock);
      if (!token->Changed.wait_for(guard, kReStartWait,
                                   [&] { return !token->Server || !token->Server->Active(); }))
        return;
      if (token->Server) token->Server->RunDeferred(dfStart);
      return;
    }
    {
      std::lock_guard<std::mutex> guard(token->Lock);
      TbrzWSServer_Socket_Base* server = token->Server;
      if (!server) return;
      try {
        TbrzLock main(server->CS());
        server->SetActive(method == dfStart);
      } catch (const std::exception& e) {
        server->DeliverException(e.what(), &e);
      }
    }
    token->Changed.notify_all();
  });
}

}  // namespace brz

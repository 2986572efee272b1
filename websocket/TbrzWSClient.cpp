#include "websocket/TbrzWSClient.h"

#include "websocket/TbrzWSConnectionRFC6455.h"

#include <chrono>

#include "common/Convert.h"
#include "common/Memory.h"
#include "common/Time.h"
#include "common/Url.h"
#include "framework/TbrzWSProtocol.h"
#include "transport/TbrzSocketErrors.h"
#include "transport/TbrzWSException.h"
#include "websocket/WebSocketMessages.h"

namespace brz {

TbrzWSClient::TbrzWSClient() { FExtensions.SetMode(TwsApplicationMode::appClient); }

TbrzWSClient::~TbrzWSClient() { Shutdown(); }

void TbrzWSClient::Shutdown() {
  if (FShutDown.exchange(true)) return;
  // Events detected while tearing down are dropped.
  MarkDestroying();
  FWatchDogEnabled = false;
  FWatchDogToken->store(false);
  if (auto c = Connection()) {
    StopReading(c);
  }
  if (auto client = SocketClient()) {
    RunQuietly([&] { client->Disconnect(false); });
    // Waited for here, so no read step overlaps the destructors.
    if (!client->ReadThreadIsCurrent()) client->StopReadingAndWait();
  }
  std::vector<TClientThread> threads;
  {
    std::lock_guard<std::mutex> guard(FThreadsLock);
    threads.swap(FClientThreads);
  }
  for (auto& t : threads) {
    if (t.Thread.get_id() == std::this_thread::get_id()) {
      t.Thread.detach();
    } else if (t.Thread.joinable()) {
      t.Thread.join();
    }
  }
  // Destroyed outside the lock.
  std::shared_ptr<TbrzWSConnectionClient> connection;
  std::shared_ptr<TbrzIdTCPClient> client;
  std::vector<std::shared_ptr<TbrzIdTCPClient>> retired;
  {
    std::lock_guard<std::mutex> guard(FClientLock);
    connection = std::move(FConnection);
    client = std::move(FSocketClient);
    retired.swap(FRetiredClients);
  }
  client.reset();
  retired.clear();
  DisposeHeartBeatTimers();
}

std::string TbrzWSClient::Version() const { return msg::kClientVersion; }

std::shared_ptr<TbrzIdTCPClient> TbrzWSClient::SocketClient() const {
  std::lock_guard<std::mutex> guard(FClientLock);
  return FSocketClient;
}

std::shared_ptr<TbrzWSConnectionClient> TbrzWSClient::Connection() const {
  std::lock_guard<std::mutex> guard(FClientLock);
  return FConnection;
}

bool TbrzWSClient::Active() const { return Connection() != nullptr; }

void TbrzWSClient::SetActive(bool value) {
  if (value) {
    if (IsDestroying()) return;
    Activate();
  } else {
    // An activation under way on another thread (a watchdog reconnect) finishes first, so that
    // the deactivation finds the socket client complete.
    TbrzLock lock(CS());
    Deactivate();
  }
}

void TbrzWSClient::SetURL(const std::string& aURL) {
  std::string scheme, host, portText, path, query;
  SplitURL(aURL, scheme, host, portText, path, query);
  const bool secure = scheme == "wss" || scheme == "tcps";
  int port = secure ? 443 : 80;
  if (!portText.empty()) {
    try {
      port = StrToInt(portText);
    } catch (const EConvertError& e) {
      // A property write must not throw into the caller's loop: report and keep the old settings.
      DeliverException(e.what(), &e);
      return;
    }
  }
  SetHost(host);
  SetTLS(secure);
  SetPort(port);
  FSpecifications.RFC6455 = secure ? scheme != "tcps" : scheme != "tcp";
  FOptions.SetParameters(path);
  if (!query.empty()) FOptions.SetParameters(FOptions.Parameters() + "?" + query);
}

void TbrzWSClient::DiscardSocketClient() {
  std::shared_ptr<TbrzIdTCPClient> old;
  std::vector<std::shared_ptr<TbrzIdTCPClient>> retired;
  {
    std::lock_guard<std::mutex> guard(FClientLock);
    old = std::move(FSocketClient);
    FSocketClient.reset();
    // A client whose read step is running this code is not destroyed here.
    if (old && old->ReadThreadIsCurrent()) {
      FRetiredClients.push_back(std::move(old));
      old.reset();
    }
    for (auto it = FRetiredClients.begin(); it != FRetiredClients.end();) {
      if ((*it)->ReadThreadIsCurrent()) {
        ++it;
      } else {
        retired.push_back(std::move(*it));
        it = FRetiredClients.erase(it);
      }
    }
  }
  if (old) RunQuietly([&] { old->Disconnect(false); });
  for (auto& r : retired) RunQuietly([&] { r->Disconnect(false); });
}

void TbrzWSClient::Activate() {
  {
    auto client = SocketClient();
    if (client && client->Connected()) return;
  }
  try {
    StopHeartBeat();
    FTLSHandler.reset();
    DiscardSocketClient();
    if (OnBeforeConnect) OnBeforeConnect(this);

    auto client = std::make_shared<TbrzIdTCPClient>();
    client->SetLoop(Loop());
    const std::shared_ptr<TbrzSocket>& socket = client->Socket();
    if (TLS()) {
      FTLSHandler = CreateTLSHandler();
      socket->SetIOHandler(FTLSHandler);
    }
    socket->Host = Host();
    socket->Port = Port();
    socket->UseNagle = UseNagle();
    socket->IPVersion = IPVersion();
    socket->ConnectTimeout = ConnectTimeout();
    socket->BoundPortMin = FBoundPortMin.load();
    socket->BoundPortMax = FBoundPortMax.load();
    socket->BindAddress = BindAddress();
    socket->SetMaxQueuedBytes(MaxSendQueueBytes());
    int readTimeout = ReadTimeout();
    if (!Specifications().RFC6455 && readTimeout == -1 && TLSVersionIs13()) readTimeout = 100;
    socket->ReadTimeout = readTimeout;
    if (FProxy.Enabled) {
      if (!TLS()) socket->SetIOHandler(std::make_shared<TbrzIOHandlerSocket>());
      socket->SetProxy(CreateProxy(FProxy));
    }
    socket->OnConnected = [this] { HandleConnected(); };
    // The events name their socket: one of a replaced activation may report late, on the loop.
    socket->OnStatus = [this, raw = socket.get()](TbrzSocketStatus status) { HandleStatus(raw, status); };
    socket->ReadHooks = ReadHooks;
    client->OnRead = [this] { HandleRead(); };
    client->OnThread = [this] { HandleThread(); };
    client->OnReadException = [this](TbrzIdTCPClient* sender, const std::exception& e) {
      HandleReadException(sender->Socket().get(), e);
    };
    {
      std::lock_guard<std::mutex> guard(FClientLock);
      FSocketClient = client;
    }
    FWatchDogEnabled = WatchDog().Enabled;
    // An activation by the application gives the watchdog its full count of tries again.
    if (!IsWatchDogActivation()) FWatchDogAttempts = 0;
    FConnecting = true;
    client->Connect();
  } catch (const std::exception& e) {
    FConnecting = false;
    auto c = Connection();
    if (c) {
      ReportException(c, e.what(), &e);
    } else {
      DeliverException(e.what(), &e);
    }
    if (FWatchDogEnabled.load()) StartWatchDog();
  }
}

void TbrzWSClient::HandleConnected() {
  FConnecting = false;
  auto client = SocketClient();
  std::shared_ptr<TbrzWSConnectionClient> c;
  try {
    const std::shared_ptr<TbrzSocket>& socket = client->Socket();
    if (WriteTimeout() > 0) socket->SetSendTimeout(WriteTimeout());
    if (FTCPKeepAlive.Enabled) socket->SetKeepAlive(true, FTCPKeepAlive.Time, FTCPKeepAlive.Interval);

    c = CreateConnection();
    c->SetSpecification(TwsSpecification::spRFC6455);
    c->SetTransport(Specifications().RFC6455 ? TwsTransport::trpRFC6455 : TwsTransport::trpTCP);
    c->SetMasked(true);
    c->SetProtocol(SubProtocols());
    c->SetEndpoint(socket->Host, socket->Port);
    c->SetOptions(FOptions);
    c->SetValidateUTF8(FOptions.ValidateUTF8);
    c->SetCleanDisconnect(FOptions.CleanDisconnect);
    c->SetRaiseDisconnectExceptions(FOptions.RaiseDisconnectExceptions);
    c->SetFragmentedMessages(FOptions.FragmentedMessages);
    // Read on the loop: a read step takes what has arrived and never waits for more.
    c->SetReadTimeOut(0);
    // Each connection negotiates on its own copy and keeps its own compression histories.
    if (auto* ws = dynamic_cast<TbrzWSConnectionClientRFC6455*>(c.get())) ws->Extensions().Assign(FExtensions);

    // Delivery hooks: a failure inside a user handler becomes OnError for the connection.
    c->OnMessage = [this](const TbrzConnectionPtr& conn, const std::string& text) {
      try {
        conn->SetMsgReceived(text);
        DeliverMessage(conn);
      } catch (const std::exception& e) {
        ReportError(conn, e.what());
      }
    };
    c->OnBinary = [this](const TbrzConnectionPtr& conn, TbrzMemoryStream& data) {
      try {
        // The reader is done with the bytes: taken over, not copied.
        conn->SetMsgBinaryReceived(std::move(data));
        DeliverBinary(conn);
      } catch (const std::exception& e) {
        ReportError(conn, e.what());
      }
    };
    c->OnFragmented = [this](const TbrzConnectionPtr& conn, TbrzMemoryStream& data, TOpcode op, bool cont) {
      try {
        DeliverFragmented(conn, data, op, cont);
      } catch (const std::exception& e) {
        ReportError(conn, e.what());
      }
    };
    c->OnEnabled = [this](const TbrzConnectionPtr& conn) {
      NotifyState();
      try {
        DeliverConnect(conn);
      } catch (const std::exception& e) {
        ReportError(conn, e.what());
      }
    };
    c->OnBeforeDisconnect = [this](const TbrzConnectionPtr& conn) { StopReading(conn); };
    c->OnRedirect = [this](const TbrzConnectionPtr&, const std::string& location) { Redirect(location); };

    // Bound to its socket before anyone can find it.
    c->AttachSocket(socket);
    {
      std::lock_guard<std::mutex> guard(FClientLock);
      FConnection = c;
    }
    if (c->Transport() == TwsTransport::trpTCP) {
      c->Enable();
    } else {
      c->SendHandshakeRequest();
    }
    StartHeartBeat();
  } catch (const std::exception& e) {
    if (c) {
      ReportError(c, e.what());
    } else {
      // No connection object stands for this socket: report and close it.
      ReportError(nullptr, e.what());
      RunQuietly([&] { client->Socket()->CloseSocket(); });
    }
  }
}

void TbrzWSClient::HandleRead() {
  if (IsDestroying()) return;
  auto c = Connection();
  if (!c || c->Disconnected()) return;
  try {
    c->ReadData();
  } catch (const std::exception& e) {
    ReportException(c, e.what(), &e);
  }
}

void TbrzWSClient::HandleThread() {
  auto c = Connection();
  if (!c || !HasOutboundQueues()) return;
  try {
    FlushOutboundQueues(c);
  } catch (const std::exception& e) {
    ReportError(c, e.what());
  }
}

void TbrzWSClient::HandleReadException(const TbrzSocket* aSocket, const std::exception& e) {
  if (IsDestroying()) return;
  auto c = ConnectionOf(aSocket);
  const bool closedSocket = dynamic_cast<const ESocketClosed*>(&e) != nullptr;
  // The closed-socket error after our own close is only the echo of that close.
  const bool echo = closedSocket && (!c || c->Disconnected());
  if (!echo && (!IsSilentSocketError(e) || FOptions.RaiseDisconnectExceptions)) {
    if (c) {
      ReportException(c, e.what(), &e);
    } else {
      DeliverException(e.what(), &e);
    }
  }
  if (c) {
    if (auto client = SocketClient()) client->Socket()->ClearBuffered();
    CloseTLSAfterReadFailure();
    if (closedSocket) DeliverDisconnectNotification(aSocket);
  }
}

void TbrzWSClient::HandleStatus(const TbrzSocket* aSocket, TbrzSocketStatus status) {
  if (status != TbrzSocketStatus::ssDisconnected || IsDestroying()) return;
  auto client = SocketClient();
  if (client && client->Socket().get() == aSocket && client->Socket()->HandleAllocated() && client->Connected())
    client->Disconnect(false);
  DeliverDisconnectNotification(aSocket);
}

std::shared_ptr<TbrzWSConnectionClient> TbrzWSClient::ConnectionOf(const TbrzSocket* aSocket) const {
  std::lock_guard<std::mutex> guard(FClientLock);
  if (FConnection && aSocket && FConnection->Socket().get() != aSocket) return nullptr;
  return FConnection;
}

void TbrzWSClient::DeliverDisconnectNotification(const TbrzSocket* aSocket) {
  std::shared_ptr<TbrzWSConnectionClient> c;
  {
    std::lock_guard<std::mutex> guard(FClientLock);
    // A replaced socket's late news is not the current connection's.
    if (FConnection && aSocket && FConnection->Socket().get() != aSocket) return;
    c = std::move(FConnection);
    FConnection.reset();
  }
  NotifyState();
  // Exactly once per connection: whoever takes it delivers.
  if (!c) return;
  FDisconnecting = true;
  RunQuietly([&] { DeliverDisconnect(c); });
  FDisconnecting = false;
}

void TbrzWSClient::ReleaseConnection(const TbrzConnectionPtr& C) {
  if (C) C->Free();
}

void TbrzWSClient::StopReading(const TbrzConnectionPtr& connection) {
  if (connection) connection->SetMustDisconnect(true);
  const std::shared_ptr<TbrzIdTCPClient> client = SocketClient();
  // A replaced connection ending late (its read step still reporting while a new activation made
  // the next one) stops nothing of the current connection.
  if (connection && client && connection->Socket() && connection->Socket() != client->Socket()) return;
  StopHeartBeat();
  // Never waits for a read step under way (this may run inside it): it finds the socket closed.
  if (client) client->StopReading();
}

void TbrzWSClient::Deactivate() {
  FWatchDogEnabled = false;
  ++FDeactivations;
  auto c = Connection();
  if (!c || FDisconnecting.load()) {
    StopWatchDog();
    return;
  }
  // Publishes the console held back were made before this close: they leave first.
  if (auto client = SocketClient()) RunQuietly([&] { client->Socket()->SendQueuedIfIdle(); });
  try {
    if (FOptions.CleanDisconnect) c->Close(kWSCloseNormal);
  } catch (const std::exception& e) {
    ReportError(c, e.what());
  }
  c->RunBeforeDisconnect();
  StopReading(c);
  if (auto client = SocketClient()) {
    client->Socket()->ClearWriteBuffer();
    client->Socket()->ClearBuffered();
    RunQuietly([&] { client->Disconnect(false); });
  }
  // A socket that was already gone announced nothing more: make sure the disconnect is delivered.
  DeliverDisconnectNotification();
}

void TbrzWSClient::Redirect(const std::string& aLocation) {
  // Runs in a read step on the loop: waiting there for the new handshake would wait for itself.
  Disconnect(0);
  SetURL(aLocation);
  Connect(0);
}

bool TbrzWSClient::Connect(int aTimeout) {
  SetActive(true);
  if (!FConnecting.load() && !Connection()) return false;
  if (aTimeout <= 0) return false;
  return WaitForState(aTimeout, [this] {
    auto c = Connection();
    return c && c->Enabled();
  });
}

bool TbrzWSClient::Disconnect(int aTimeout) {
  SetActive(false);
  if (aTimeout <= 0) return false;
  return WaitForState(aTimeout, [this] { return !Connection(); });
}

bool TbrzWSClient::WaitForState(int aTimeout, const std::function<bool()>& aDone) {
  std::unique_lock<std::mutex> guard(FStateLock);
  return FStateChanged.wait_for(guard, std::chrono::milliseconds(aTimeout), aDone);
}

void TbrzWSClient::NotifyState() {
  // Taken and released first, so a waiter between its test and its wait cannot miss this.
  { std::lock_guard<std::mutex> guard(FStateLock); }
  FStateChanged.notify_all();
}

bool TbrzWSClient::Connected() const {
  auto client = SocketClient();
  return client && client->Connected();
}

void TbrzWSClient::SpawnClientThread(std::function<void()> body) {
  std::vector<TClientThread> finished;
  {
    std::lock_guard<std::mutex> guard(FThreadsLock);
    // A watchdog starts one thread per try, for days: ended ones are joined here, not at teardown.
    for (auto it = FClientThreads.begin(); it != FClientThreads.end();) {
      if (it->Done->load()) {
        finished.push_back(std::move(*it));
        it = FClientThreads.erase(it);
      } else {
        ++it;
      }
    }
    if (!FShutDown.load()) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      FClientThreads.push_back({std::thread([this, body = std::move(body), done] {
                                  body();
                                  done->store(true);
                                }),
                                done});
    }
  }
  for (auto& t : finished) t.Thread.join();
}

void TbrzWSClient::Start() {
  FThreadStart = true;
  SpawnClientThread([this] {
    TbrzLock lock(CS());
    SetActive(true);
  });
}

void TbrzWSClient::Stop() {
  SpawnClientThread([this] {
    TbrzLock lock(CS());
    SetActive(false);
  });
}

void TbrzWSClient::Ping(const std::string& aText) {
  auto c = Connection();
  if (!c) return;
  try {
    c->Ping(aText.empty() ? FormatLocalNow(msg::kPingTimeFormat) : aText);
  } catch (const std::exception& e) {
    ReportError(c, e.what());
  }
}

bool TbrzWSClient::Ping(int aTimeout, const std::string& aText) {
  auto c = Connection();
  if (!c || aTimeout <= 0) return false;
  const std::string text = aText.empty() ? FormatLocalNow(msg::kPingTimeFormat) : aText;
  try {
    c->Ping(text);
  } catch (const std::exception& e) {
    ReportError(c, e.what());
    return false;
  }
  return c->WaitForPong(text, aTimeout);
}

void TbrzWSClient::WriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) {
  auto c = Connection();
  if (!c) return;
  try {
    c->WriteData(aText, aSize, aStreaming);
  } catch (const std::exception& e) {
    ReportError(c, e.what());
  }
}

void TbrzWSClient::WriteData(TbrzMemoryStream& aStream, int aSize, TwsStreaming aStreaming) {
  auto c = Connection();
  if (!c) return;
  try {
    c->WriteData(aStream, aSize, aStreaming);
  } catch (const std::exception& e) {
    ReportError(c, e.what());
  }
}


std::string TbrzWSClient::WriteAndWaitData(const std::string& aText, int aTimeout) {
  auto c = Connection();
  if (!c) return {};
  try {
    return c->WriteAndWaitData(aText, aTimeout);
  } catch (const std::exception& e) {
    ReportError(c, e.what());
    return {};
  }
}

std::shared_ptr<TbrzWSConnectionClient> TbrzWSClient::CreateConnection() {
  return std::make_shared<TbrzWSConnectionClientRFC6455>();
}

}  // namespace brz

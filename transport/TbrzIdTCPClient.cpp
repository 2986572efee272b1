#include "transport/TbrzIdTCPClient.h"

#include <sys/epoll.h>

#include "transport/TbrzSocketErrors.h"

namespace brz {

TbrzIdTCPClient::TbrzIdTCPClient() : FSocket(std::make_shared<TbrzSocket>()), FLoop(&TbrzLoop::Shared()) {}

TbrzIdTCPClient::~TbrzIdTCPClient() {
  // The loop's handler holds only a weak reference: no read step of this object can run any more.
  FReading = false;
}

void TbrzIdTCPClient::StopReading() { FReading = false; }

void TbrzIdTCPClient::StopReadingAndWait() {
  FReading = false;
  // A read step under way ends before the loop runs this empty task.
  if (!FLoop->InLoopThread()) FLoop->Call([] {});
}

bool TbrzIdTCPClient::ReadThreadIsCurrent() const { return FInReadStep && FLoop->InLoopThread(); }

void TbrzIdTCPClient::DoReadMessage() {
  // What handling this read produces is handed on once, after it.
  // The handler may destroy the client: the socket, and with it the hooks, is kept.
  const std::shared_ptr<TbrzSocket> socket = FSocket;
  const TbrzReadHooks& hooks = socket->ReadHooks;
  if (hooks.Begin) hooks.Begin();
  try {
    DoRead();
  } catch (...) {
    if (hooks.End) hooks.End();
    throw;
  }
  if (hooks.End) hooks.End();
}

void TbrzIdTCPClient::ReadReady(uint32_t /*aEvents*/) {
  if (!FReading.load()) return;
  const std::shared_ptr<TbrzSocket> socket = FSocket;
  FInReadStep = true;
  try {
    DoThread();
    // After each step an event handler may have ended reading (and closed the socket): each step
    // looks again before touching the socket.
    if (FReading.load() && socket->HasIOHandler() && socket->BufferedCount() == 0) socket->WaitForData(0);
    // A step may leave bytes it did not take (the handshake answer ends reading for that step):
    // steps go on while they make progress, since the descriptor reports nothing for them.
    for (size_t before = 0, left = socket->BufferedCount();
         FReading.load() && socket->HasIOHandler() && left > 0 && left != before; left = socket->BufferedCount()) {
      before = left;
      DoReadMessage();
    }
    if (FReading.load() && socket->HasIOHandler()) socket->CheckForDisconnect();
    // What the read enabled (queued messages once the handshake is done) goes out now.
    if (FReading.load()) DoThread();
    // Bytes a TLS session decrypted already raise no readiness of the descriptor: another step
    // takes them. (What is still in the kernel is reported again: the loop is level-triggered.)
    if (FReading.load()) {
      const std::shared_ptr<TbrzIOHandler> handler = socket->IOHandler();
      if (handler && handler->Pending() > 0) socket->WakeWaiter();
    }
  } catch (const std::exception& e) {
    // The loop's entry into this client: every failure ends the read here.
    FReading = false;
    FInReadStep = false;
    DoReadException(e);
    return;
  }
  FInReadStep = false;
}

void TbrzIdTCPClient::Connect() {
  FReading = false;
  FSocket->Connect();
  FReading = true;
  std::weak_ptr<TbrzIdTCPClient> weak = weak_from_this();
  FSocket->WatchOn(*FLoop, [weak](uint32_t events) {
    if (const std::shared_ptr<TbrzIdTCPClient> self = weak.lock()) self->ReadReady(events);
  });
}

bool TbrzIdTCPClient::Connected() {
  TbrzLock guard(FCS);
  return FSocket->Connected();
}

void TbrzIdTCPClient::Disconnect(bool aNotifyPeer) {
  FReading = false;
  FSocket->Disconnect(aNotifyPeer);
  if (FSocket->BufferedCount() > 0) FSocket->ClearBuffered();
}

void TbrzIdTCPClient::DoThread() {
  if (OnThread) OnThread();
}

void TbrzIdTCPClient::DoRead() {
  if (OnRead) OnRead();
}

void TbrzIdTCPClient::DoReadException(const std::exception& e) {
  if (OnReadException) OnReadException(this, e);
}

}  // namespace brz

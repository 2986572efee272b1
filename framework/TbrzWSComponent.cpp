/*
 * Routes the events of connections that negotiated a non-empty sub-protocol to the attached
 * protocol objects, and lets the base class handle every other connection. The attached list sits
 * behind a shared mutex and is read through copied snapshots, so no lock is held while an object
 * is called. Each routed event is counted as a ticketed delivery pass, which lets a detach on
 * another thread wait until no pass can still reach the removed object. TbrzWSComponent_WSClient
 * adds protocol objects that it creates and owns by name, and guards its host string with a mutex.
 */
#include "framework/TbrzWSComponent.h"

#include <algorithm>

#include "framework/TbrzWSProtocol_Client.h"

namespace brz {

TbrzWSComponent::TbrzWSComponent() = default;

// Only objects that are TbrzWSProtocol_Client are told; other attached objects are left as they
// are. The list is read through a snapshot, so ClientDestroyed runs without the list lock held.
TbrzWSComponent::~TbrzWSComponent() {
  // Attached objects outlive their client: they forget it.
  for (auto* object : ProtocolObjects())
    if (auto* protocol = dynamic_cast<TbrzWSProtocol_Client*>(object)) protocol->ClientDestroyed(this);
}

// The copy is taken under the shared lock and returned. Callers can then iterate it and call into
// the objects after the lock is released.
std::vector<TbrzWSComponent_Base*> TbrzWSComponent::ProtocolObjects() const {
  std::shared_lock<std::shared_mutex> guard(FProtocolListLock);
  return FProtocolObjectList;
}

std::string TbrzWSComponent::SubProtocols() const { return OfferedProtocolText(ProtocolObjects()); }

// A null object is ignored. An object that is already attached still gets the current notification
// mode but is not appended again, so attaching twice has the same effect as attaching once.
void TbrzWSComponent::AttachProtocolObject(TbrzWSComponent_Base* object) {
  if (!object) return;
  std::unique_lock<std::shared_mutex> guard(FProtocolListLock);
  object->SetNotifyEvents(NotifyEvents());
  if (std::find(FProtocolObjectList.begin(), FProtocolObjectList.end(), object) == FProtocolObjectList.end())
    FProtocolObjectList.push_back(object);
}

// std::remove takes out every occurrence. If the object was not in the list, the call returns
// before waiting, so detaching an unknown object costs no wait.
void TbrzWSComponent::DetachProtocolObject(TbrzWSComponent_Base* object) {
  {
    std::unique_lock<std::shared_mutex> guard(FProtocolListLock);
    const auto end = std::remove(FProtocolObjectList.begin(), FProtocolObjectList.end(), object);
    if (end == FProtocolObjectList.end()) return;
    FProtocolObjectList.erase(end, FProtocolObjectList.end());
  }
  // A delivery on another thread may still hold the object in its snapshot: once this returns,
  // the object receives nothing more. Deliveries this thread is inside of are not waited for.
  WaitForDeliveriesInFlight();
}

// Tickets only grow, so comparing a ticket with a later value of FNextDeliveryTicket tells whether
// the pass began before that moment.
TbrzWSComponent::TDeliveryPass::TDeliveryPass(TbrzWSComponent& aComponent) : FComponent(aComponent) {
  std::lock_guard<std::mutex> guard(FComponent.FDeliveryLock);
  FTicket = FComponent.FNextDeliveryTicket++;
  FComponent.FDeliveries.push_back({FTicket, std::this_thread::get_id()});
}

// The pass removes only its own record, found by ticket. It wakes the waiters after the mutex is
// released.
TbrzWSComponent::TDeliveryPass::~TDeliveryPass() {
  {
    std::lock_guard<std::mutex> guard(FComponent.FDeliveryLock);
    auto& list = FComponent.FDeliveries;
    list.erase(std::find_if(list.begin(), list.end(), [&](const TDeliveryRecord& r) { return r.Ticket == FTicket; }));
  }
  FComponent.FDeliveryEnded.notify_all();
}

// Example: passes with tickets 3 (another thread) and 5 (this thread) are in flight and
// FNextDeliveryTicket is 6. The call waits only for 3. Pass 5 is skipped so that a detach made
// from inside a handler cannot wait on itself. A pass that starts later gets ticket 6 or more and
// is ignored.
void TbrzWSComponent::WaitForDeliveriesInFlight() {
  std::unique_lock<std::mutex> guard(FDeliveryLock);
  // Only the passes begun before now: new ones no longer see the detached object.
  const uint64_t before = FNextDeliveryTicket;
  const auto self = std::this_thread::get_id();
  FDeliveryEnded.wait(guard, [&] {
    return std::none_of(FDeliveries.begin(), FDeliveries.end(),
                        [&](const TDeliveryRecord& r) { return r.Ticket < before && r.Thread != self; });
  });
}

// The base value is set first, then each attached object gets the same value through a snapshot.
void TbrzWSComponent::SetNotifyEvents(TwsNotifyEvent value) {
  TbrzWSComponent_Base::SetNotifyEvents(value);
  for (auto* object : ProtocolObjects()) object->SetNotifyEvents(value);
}

// A null connection matches nothing. The protocol text is read before the shared lock is taken.
std::vector<TbrzWSComponent_Base*> TbrzWSComponent::MatchProtocolObjects(const TbrzConnectionPtr& C, bool aDisconnect) {
  if (!C) return {};
  const std::string protocol = C->Protocol();
  std::shared_lock<std::shared_mutex> guard(FProtocolListLock);
  return MatchingProtocolObjects(FProtocolObjectList, protocol, aDisconnect);
}

// A null connection, or one with an empty protocol, goes to the base class handling.
bool TbrzWSComponent::RoutesToProtocols(const TbrzConnectionPtr& C) const { return C && !C->Protocol().empty(); }

void TbrzWSComponent::DeliverConnect(const TbrzConnectionPtr& C) {
  if (!RoutesToProtocols(C)) return TbrzWSComponent_Base::DeliverConnect(C);
  // The pass takes its ticket before MatchProtocolObjects takes its snapshot. Any pass whose
  // snapshot could still hold a detached object therefore has a ticket below the value the detach
  // waits on.
  TDeliveryPass pass(*this);
  for (auto* o : MatchProtocolObjects(C, false)) o->DeliverConnect(C);
}

void TbrzWSComponent::DeliverDisconnect(const TbrzConnectionPtr& C) {
  if (!RoutesToProtocols(C)) return TbrzWSComponent_Base::DeliverDisconnect(C);
  TDeliveryPass pass(*this);
  // Only disconnects use the aDisconnect matching rule; every other kind passes false.
  for (auto* o : MatchProtocolObjects(C, true)) o->DeliverDisconnect(C);
}

void TbrzWSComponent::DeliverMessage(const TbrzConnectionPtr& C) {
  if (!RoutesToProtocols(C)) return TbrzWSComponent_Base::DeliverMessage(C);
  TDeliveryPass pass(*this);
  for (auto* o : MatchProtocolObjects(C, false)) o->DeliverMessage(C);
}

void TbrzWSComponent::DeliverBinary(const TbrzConnectionPtr& C) {
  if (!RoutesToProtocols(C)) return TbrzWSComponent_Base::DeliverBinary(C);
  TDeliveryPass pass(*this);
  for (auto* o : MatchProtocolObjects(C, false)) o->DeliverBinary(C);
}

void TbrzWSComponent::DeliverFragmented(const TbrzConnectionPtr& C, TbrzMemoryStream& Data, TOpcode OpCode,
                                        bool Cont) {
  if (!RoutesToProtocols(C)) return TbrzWSComponent_Base::DeliverFragmented(C, Data, OpCode, Cont);
  TDeliveryPass pass(*this);
  for (auto* o : MatchProtocolObjects(C, false)) o->DeliverFragmented(C, Data, OpCode, Cont);
}

void TbrzWSComponent::DeliverError(const TbrzConnectionPtr& C) {
  if (!RoutesToProtocols(C)) return TbrzWSComponent_Base::DeliverError(C);
  TDeliveryPass pass(*this);
  for (auto* o : MatchProtocolObjects(C, false)) o->DeliverError(C);
}

void TbrzWSComponent::DeliverException(const TbrzConnectionPtr& C) {
  if (!RoutesToProtocols(C)) return TbrzWSComponent_Base::DeliverException(C);
  TDeliveryPass pass(*this);
  for (auto* o : MatchProtocolObjects(C, false)) o->DeliverException(C);
}

// Each owned object is detached here, with a wait for deliveries on other threads, before
// FOwnedProtocols destroys it. The ~TbrzWSComponent loop that runs afterwards therefore never
// reaches a destroyed owned object.
TbrzWSComponent_WSClient::~TbrzWSComponent_WSClient() {
  for (auto& protocol : FOwnedProtocols) DetachProtocolObject(protocol.get());
}

// Nothing is attached here directly; that is left to the object's SetClient.
void TbrzWSComponent_WSClient::RegisterProtocol(TbrzWSProtocol_Client* aProtocol) {
  if (aProtocol) aProtocol->SetClient(this);
}

void TbrzWSComponent_WSClient::RegisterProtocol(const std::string& aName) {
  // Attaching happens before connecting, on one thread; the list is read through a snapshot.
  for (auto* object : ProtocolObjects()) {
    auto* protocol = object->AsProtocol();
    if (protocol && protocol->Protocol() == aName) return;
  }
  auto protocol = std::make_unique<TbrzWSProtocol>();
  protocol->SetProtocol(aName);
  // The client's own handlers still receive the events of connections speaking this protocol.
  protocol->OnConnect = OnConnect;
  protocol->OnDisconnect = OnDisconnect;
  protocol->OnMessage = OnMessage;
  protocol->OnBinary = OnBinary;
  protocol->OnFragmented = OnFragmented;
  protocol->OnError = OnError;
  protocol->OnException = OnException;
  // The object is attached first and then moved into FOwnedProtocols. The raw pointer in the list
  // stays valid because ownership keeps the object alive.
  AttachProtocolObject(protocol.get());
  FOwnedProtocols.push_back(std::move(protocol));
}

void TbrzWSComponent_WSClient::UnRegisterProtocol(const std::string& aName) {
  // The loop runs over a snapshot, so detaching during the loop does not disturb it, and every
  // object with this name is handled.
  for (auto* object : ProtocolObjects()) {
    auto* protocol = object->AsProtocol();
    if (!protocol || protocol->Protocol() != aName) continue;
    // Objects the application made are only detached; the client destroys its own.
    if (auto* attached = dynamic_cast<TbrzWSProtocol_Client*>(object)) {
      attached->SetClient(nullptr);
    } else {
      DetachProtocolObject(object);
    }
    // The erase comes after the detach, which waited for other threads' deliveries, so an owned
    // object is destroyed only when no other thread can still deliver to it.
    FOwnedProtocols.erase(std::remove_if(FOwnedProtocols.begin(), FOwnedProtocols.end(),
                                         [object](const auto& owned) { return owned.get() == object; }),
                          FOwnedProtocols.end());
  }
}

void TbrzWSComponent_WSClient::UnRegisterProtocol(TbrzWSProtocol_Client* aProtocol) {
  if (aProtocol) aProtocol->SetClient(nullptr);
}

std::string TbrzWSComponent_WSClient::Host() const {
  // FHost is a std::string and cannot be atomic like FPort and FTLS, so the mutex guards it and
  // Host() returns a copy.
  std::lock_guard<std::mutex> guard(FHostLock);
  return FHost;
}

void TbrzWSComponent_WSClient::SetHost(const std::string& value) {
  std::lock_guard<std::mutex> guard(FHostLock);
  FHost = value;
}

}  // namespace brz

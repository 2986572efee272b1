#include "mqtt/TbrzWSProtocol_MQTT_ClientCore.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>
#include <utility>

#include "common/Exception.h"
#include "common/Memory.h"
#include "common/Time.h"
#include "mqtt/EngineMessages.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

// Lets a running retry tick finish before the engine goes, and keeps later ticks out.
struct TbrzWSProtocol_MQTT_ClientCore::TTimerGuard {
  std::mutex Lock;  // held for the whole tick
  bool Alive = true;
};

namespace {

// Publishes sent together go out in writes of about this size.
constexpr size_t kCombinedWriteBytes = 64 * 1024;

// A publish of the QoS list as a new item of its own (the list's lock held by the caller); the
// identifier is not copied.
std::unique_ptr<TbrzWSMQTTQoSItem> CopyPublish(TbrzWSMQTTQoSItem& aItem) {
  auto copy = std::make_unique<TbrzWSMQTTQoSItem>();
  copy->SetTopic(aItem.Topic());
  copy->SetItemType(aItem.ItemType());
  if (aItem.ItemType() == TbrzWSMQTTItemType::mqttStream) copy->SetStream(aItem.Stream());
  else copy->SetText(aItem.Text());
  copy->SetQoS(aItem.QoS());
  copy->SetRetain(aItem.Retain());
  copy->SetPublishProperties(aItem.PublishProperties());
  return copy;
}

// What a re-send needs: the identifier, and the publish unless only its PUBREL goes again.
std::unique_ptr<TbrzWSMQTTQoSItem> CopyFlow(TbrzWSMQTTQoSItem& aItem) {
  auto copy = aItem.Released() ? std::make_unique<TbrzWSMQTTQoSItem>() : CopyPublish(aItem);
  copy->SetPacketIdentifier(aItem.PacketIdentifier());
  copy->SetReleased(aItem.Released());
  return copy;
}

// QoS 1 and 2: the flows the broker acknowledges.
bool IsAcknowledged(TmqttQoS aQoS) {
  return aQoS == TmqttQoS::mtqsAtLeastOnce || aQoS == TmqttQoS::mtqsExactlyOnce;
}

// One PUBLISH; the properties travel with this packet only: set and build under one hold of the codec.
template <typename TPayload>
TBytes BuildPublish(TbrzWSMQTTMessage& aCodec, uint16_t aPacketIdentifier, const std::string& aTopic,
                    TPayload& aPayload, TmqttQoS aQoS, bool aRetain,
                    const TbrzWSMQTTPublish_Properties* aPublishProperties, bool aDuplicate) {
  TbrzLock lock(aCodec.CS());
  if (aPublishProperties) {
    aCodec.SetPUBLISHProperties(*aPublishProperties);
    aCodec.PUBLISHProperties().SetEnabled(true);
  }
  return aCodec.DoPublish(aPacketIdentifier, aTopic, aPayload, aQoS, aRetain, aDuplicate);
}

int32_t SecondsToMilliseconds(int32_t aSeconds) {
  constexpr int32_t limit = std::numeric_limits<int32_t>::max() / 1000;
  if (aSeconds > limit) return limit * 1000;
  return aSeconds * 1000;
}

}  // namespace

TbrzWSProtocol_MQTT_ClientCore::TbrzWSProtocol_MQTT_ClientCore()
    : FTimerGuard(std::make_shared<TTimerGuard>()),
      FOutbox(TbrzWSMQTTOutbox::TLink{[this] { return QoSList().Count(); },
                                      [this](std::vector<std::unique_ptr<TbrzWSMQTTQoSItem>>& aItems) {
                                        return SendOutboxItems(aItems);
                                      },
                                      [this](const std::string& aText) {
                                        if (OnMQTTNotice) OnMQTTNotice(aText);
                                      }}) {}

TbrzWSProtocol_MQTT_ClientCore::~TbrzWSProtocol_MQTT_ClientCore() { ShutdownEngine(); }

void TbrzWSProtocol_MQTT_ClientCore::ShutdownEngine() {
  FOutbox.Close();  // outbox: no publisher stays waiting for room
  {
    std::lock_guard<std::mutex> tick(FTimerGuard->Lock);
    FTimerGuard->Alive = false;
  }
  std::lock_guard<std::mutex> guard(FQoSTimerLock);
  FreeTimer(FQoSTimer);
  for (auto& timer : FRetiredTimers) FreeTimer(timer);
  FRetiredTimers.clear();
}

// ---- codecs, identifiers, sending

TbrzConnectionPtr TbrzWSProtocol_MQTT_ClientCore::WSConnection() const {
  std::lock_guard<std::mutex> guard(FMessageLock);
  return FWSConnectionRef;
}

std::shared_ptr<TbrzWSMQTTMessage> TbrzWSProtocol_MQTT_ClientCore::CurrentMessage() {
  std::shared_ptr<TbrzWSMQTTMessage> codec;
  {
    std::lock_guard<std::mutex> guard(FMessageLock);
    if (FWSConnection.load() && FConnectionMessage) {
      codec = FConnectionMessage;
    } else {
      if (!FWSMessage) FWSMessage = std::make_shared<TbrzWSMQTTMessage>();
      codec = FWSMessage;
    }
  }
  TbrzLock lock(codec->CS());
  codec->SetMQTTVersion(FMQTTVersion.load());
  return codec;
}

uint16_t TbrzWSProtocol_MQTT_ClientCore::NextPacketIdentifier() {
  uint16_t current = FPacketIdentifier.load();
  uint16_t next = 0;
  do {
    next = current == 65535 ? 1 : static_cast<uint16_t>(current + 1);
  } while (!FPacketIdentifier.compare_exchange_weak(current, next));
  return next;
}

void TbrzWSProtocol_MQTT_ClientCore::SendPacket(TBytes aPacket) {
  // The transport's writer keeps one packet's bytes whole; no lock is needed here.
  TbrzMemoryStream stream(std::move(aPacket));
  WritePacketStream(stream);
}

// ---- API

void TbrzWSProtocol_MQTT_ClientCore::Connect() {
  ApplyKeepAlive(FHeartBeat.Enabled, FHeartBeat.Interval);
  std::shared_ptr<TbrzWSMQTTMessage> codec = CurrentMessage();
  TBytes packet;
  {
    TbrzLock lock(codec->CS());
    codec->SetConnectProperties(FConnectProperties);
    codec->SetWillProperties(FLastWillTestament.WillProperties);
    packet = codec->DoConnect(FAuthentication.Enabled, FAuthentication.UserName, FAuthentication.Password,
                              FLastWillTestament.Enabled, FLastWillTestament.Topic, FLastWillTestament.Text,
                              FLastWillTestament.QoS, FLastWillTestament.Retain, FHeartBeat.Enabled,
                              FHeartBeat.Interval);
  }
  SendPacket(std::move(packet));
}

void TbrzWSProtocol_MQTT_ClientCore::Ping() { SendPacket(CurrentMessage()->DoPing()); }

uint16_t TbrzWSProtocol_MQTT_ClientCore::Publish(const std::string& aTopic, const std::string& aText, TmqttQoS aQoS,
                                                 bool aRetain, const TbrzWSMQTTPublish_Properties* aPublishProperties) {
  // outbox: QoS 1/2 publishes respect the window and wait for a session
  if (IsAcknowledged(aQoS)) {
    auto item = std::make_unique<TbrzWSMQTTQoSItem>();
    item->SetTopic(aTopic);
    item->SetText(aText);
    item->SetQoS(aQoS);
    item->SetRetain(aRetain);
    item->SetPublishProperties(aPublishProperties);
    return FOutbox.Submit(std::move(item));
  }
  uint16_t identifier = NextPacketIdentifier();
  if (!FWSConnection.load()) {
    FOutbox.NoteGivenUp(FormatMsg(msg::kMQTTPublishNoConnection, aTopic.c_str()));
    return identifier;
  }
  PublishText(identifier, aTopic, aText, aQoS, aRetain, true, aPublishProperties);
  return identifier;
}

uint16_t TbrzWSProtocol_MQTT_ClientCore::Publish(const std::string& aTopic, std::string&& aText, TmqttQoS aQoS,
                                                 bool aRetain, const TbrzWSMQTTPublish_Properties* aPublishProperties) {
  if (!IsAcknowledged(aQoS)) return Publish(aTopic, static_cast<const std::string&>(aText), aQoS, aRetain,
                                            aPublishProperties);
  auto item = std::make_unique<TbrzWSMQTTQoSItem>();
  item->SetTopic(aTopic);
  item->SetText(std::move(aText));
  item->SetQoS(aQoS);
  item->SetRetain(aRetain);
  item->SetPublishProperties(aPublishProperties);
  return FOutbox.Submit(std::move(item));
}

uint16_t TbrzWSProtocol_MQTT_ClientCore::Publish(const std::string& aTopic, TbrzMemoryStream& aStream, TmqttQoS aQoS,
                                                 bool aRetain, const TbrzWSMQTTPublish_Properties* aPublishProperties) {
  // outbox: QoS 1/2 publishes respect the window and wait for a session
  if (IsAcknowledged(aQoS)) {
    auto item = std::make_unique<TbrzWSMQTTQoSItem>();
    item->SetTopic(aTopic);
    item->SetItemType(TbrzWSMQTTItemType::mqttStream);
    item->SetStream(aStream);
    item->SetQoS(aQoS);
    item->SetRetain(aRetain);
    item->SetPublishProperties(aPublishProperties);
    return FOutbox.Submit(std::move(item));
  }
  uint16_t identifier = NextPacketIdentifier();
  if (!FWSConnection.load()) {
    FOutbox.NoteGivenUp(FormatMsg(msg::kMQTTPublishNoConnection, aTopic.c_str()));
    return identifier;
  }
  PublishStream(identifier, aTopic, aStream, aQoS, aRetain, true, aPublishProperties);
  return identifier;
}

void TbrzWSProtocol_MQTT_ClientCore::PublishText(uint16_t aPacketIdentifier, const std::string& aTopic,
                                                 const std::string& aText, TmqttQoS aQoS, bool aRetain, bool aQueue,
                                                 const TbrzWSMQTTPublish_Properties* aPublishProperties,
                                                 bool aDuplicate) {
  if (aQueue) QueueQoSItem(aPacketIdentifier, aTopic, aText, aQoS, aRetain, aPublishProperties);
  SendPacket(BuildPublish(*CurrentMessage(), aPacketIdentifier, aTopic, aText, aQoS, aRetain, aPublishProperties,
                          aDuplicate));
}

void TbrzWSProtocol_MQTT_ClientCore::PublishStream(uint16_t aPacketIdentifier, const std::string& aTopic,
                                                   TbrzMemoryStream& aStream, TmqttQoS aQoS, bool aRetain, bool aQueue,
                                                   const TbrzWSMQTTPublish_Properties* aPublishProperties,
                                                   bool aDuplicate) {
  if (aQueue) QueueQoSStreamItem(aPacketIdentifier, aTopic, aStream, aQoS, aRetain, aPublishProperties);
  SendPacket(BuildPublish(*CurrentMessage(), aPacketIdentifier, aTopic, aStream, aQoS, aRetain, aPublishProperties,
                          aDuplicate));
}

bool TbrzWSProtocol_MQTT_ClientCore::PublishAndWait(const std::string& aTopic, const std::string& aText,
                                                    TmqttQoS aQoS, bool aRetain,
                                                    const TbrzWSMQTTPublish_Properties* aPublishProperties,
                                                    int32_t aTimeout) {
  struct TWaitScope {
    std::atomic<bool>& Flag;
    ~TWaitScope() { Flag.store(false); }
  } scope{FWaitResponse};
  FLastPUBACK.store(0);
  FLastPUBCOMP.store(0);
  FWaitResponse.store(true);
  const TbrzTCPConnection_Base* connection = FWSConnection.load();
  uint16_t identifier = NextPacketIdentifier();
  PublishText(identifier, aTopic, aText, aQoS, aRetain, false, aPublishProperties);
  return WaitForAcknowledgement(identifier, aQoS, aTimeout, connection);
}

bool TbrzWSProtocol_MQTT_ClientCore::PublishAndWait(const std::string& aTopic, TbrzMemoryStream& aStream,
                                                    TmqttQoS aQoS, bool aRetain,
                                                    const TbrzWSMQTTPublish_Properties* aPublishProperties,
                                                    int32_t aTimeout) {
  struct TWaitScope {
    std::atomic<bool>& Flag;
    ~TWaitScope() { Flag.store(false); }
  } scope{FWaitResponse};
  FLastPUBACK.store(0);
  FLastPUBCOMP.store(0);
  FWaitResponse.store(true);
  const TbrzTCPConnection_Base* connection = FWSConnection.load();
  uint16_t identifier = NextPacketIdentifier();
  PublishStream(identifier, aTopic, aStream, aQoS, aRetain, false, aPublishProperties);
  return WaitForAcknowledgement(identifier, aQoS, aTimeout, connection);
}

bool TbrzWSProtocol_MQTT_ClientCore::WaitForAcknowledgement(uint16_t aPacketIdentifier, TmqttQoS aQoS,
                                                            int32_t aTimeout, const TbrzTCPConnection_Base* aConnection) {
  if (aQoS == TmqttQoS::mtqsAtMostOnce) return true;
  const uint32_t limit = static_cast<uint32_t>(aTimeout);
  const uint32_t start = static_cast<uint32_t>(FClock());
  do {
    const uint64_t seen = Changes();
    if (aQoS == TmqttQoS::mtqsAtLeastOnce && FLastPUBACK.load() == aPacketIdentifier) return true;
    if (aQoS == TmqttQoS::mtqsExactlyOnce && FLastPUBCOMP.load() == aPacketIdentifier) return true;
    // Not queued, never re-sent: without the connection it went out on, no acknowledgement can come.
    if (!aConnection || FWSConnection.load() != aConnection) return false;
    // Woken when a delivery was handled or the transport went; the millisecond bounds the look at the clock.
    WaitForChange(seen, std::chrono::milliseconds(1));
  } while (static_cast<uint32_t>(static_cast<uint32_t>(FClock()) - start) < limit);
  return false;
}

uint16_t TbrzWSProtocol_MQTT_ClientCore::Subscribe(const std::string& aTopic, TmqttQoS aQoS,
                                                   const TbrzWSMQTTSubscribe_Properties* aSubscribeProperties) {
  TbrzWSTopics topics;
  topics.Add(aTopic, aQoS);
  return Subscribe(topics, aSubscribeProperties);
}

uint16_t TbrzWSProtocol_MQTT_ClientCore::Subscribe(const TbrzWSTopics& aTopics,
                                                   const TbrzWSMQTTSubscribe_Properties* aSubscribeProperties) {
  uint16_t identifier = NextPacketIdentifier();
  std::shared_ptr<TbrzWSMQTTMessage> codec = CurrentMessage();
  TBytes packet;
  {
    TbrzLock lock(codec->CS());
    if (aSubscribeProperties) {
      codec->SetSubscribeProperties(*aSubscribeProperties);
      codec->SubscribeProperties().SetEnabled(true);
    }
    packet = codec->DoSubscribe(identifier, aTopics);
  }
  SendPacket(std::move(packet));
  return identifier;
}

uint16_t TbrzWSProtocol_MQTT_ClientCore::UnSubscribe(const std::string& aTopic,
                                                     const TbrzWSMQTTUnsubscribe_Properties* aUnsubscribeProperties) {
  TbrzWSTopics topics;
  topics.Add(aTopic);
  return UnSubscribe(topics, aUnsubscribeProperties);
}

uint16_t TbrzWSProtocol_MQTT_ClientCore::UnSubscribe(const TbrzWSTopics& aTopics,
                                                     const TbrzWSMQTTUnsubscribe_Properties* aUnsubscribeProperties) {
  uint16_t identifier = NextPacketIdentifier();
  std::shared_ptr<TbrzWSMQTTMessage> codec = CurrentMessage();
  TBytes packet;
  {
    TbrzLock lock(codec->CS());
    if (aUnsubscribeProperties) {
      codec->SetUnsubscribeProperties(*aUnsubscribeProperties);
      codec->UnsubscribeProperties().SetEnabled(true);
    }
    packet = codec->DoUnSubscribe(identifier, aTopics);
  }
  SendPacket(std::move(packet));
  return identifier;
}

void TbrzWSProtocol_MQTT_ClientCore::Disconnect() { Disconnect(0, nullptr); }

void TbrzWSProtocol_MQTT_ClientCore::Disconnect(int32_t aReasonCode,
                                                const TbrzWSMQTTDisconnect_Properties* aDisconnectProperties) {
  std::shared_ptr<TbrzWSMQTTMessage> codec = CurrentMessage();
  TBytes packet;
  {
    TbrzLock lock(codec->CS());
    if (aDisconnectProperties) {
      codec->SetDISCONNECTProperties(*aDisconnectProperties);
      codec->DISCONNECTProperties().SetEnabled(true);
    }
    packet = codec->DoDisconnect(aReasonCode);
  }
  SendPacket(std::move(packet));
}

void TbrzWSProtocol_MQTT_ClientCore::Auth(bool aReAuthenticate, const TbrzWSMQTTAuth_Properties* aAuthProperties) {
  std::shared_ptr<TbrzWSMQTTMessage> codec = CurrentMessage();
  TBytes packet;
  {
    TbrzLock lock(codec->CS());
    if (aAuthProperties) {
      codec->SetAUTHProperties(*aAuthProperties);
      codec->AUTHProperties().SetEnabled(true);
    }
    packet = codec->DoAuth(aReAuthenticate);
  }
  SendPacket(std::move(packet));
}

// ---- outbox

std::vector<uint16_t> TbrzWSProtocol_MQTT_ClientCore::SendOutboxItems(
    std::vector<std::unique_ptr<TbrzWSMQTTQoSItem>>& aItems) {
  // On raw TCP the publishes released together leave in one write (in bounded pieces, so a run of
  // large messages is not copied whole); on WebSocket each keeps a frame of its own.
  const bool combine = IsTCPTransport(WSConnection());
  std::shared_ptr<TbrzWSMQTTMessage> codec = CurrentMessage();
  std::vector<uint16_t> identifiers;
  identifiers.reserve(aItems.size());
  TBytes combined;
  for (std::unique_ptr<TbrzWSMQTTQoSItem>& item : aItems) {
    const uint16_t identifier = NextPacketIdentifier();
    identifiers.push_back(identifier);
    TBytes packet =
        item->ItemType() == TbrzWSMQTTItemType::mqttStream
            ? BuildPublish(*codec, identifier, item->Topic(), item->Stream(), item->QoS(), item->Retain(),
                           item->PublishProperties(), false)
            : BuildPublish(*codec, identifier, item->Topic(), item->Text(), item->QoS(), item->Retain(),
                           item->PublishProperties(), false);
    item->SetPacketIdentifier(identifier);
    // On the QoS list before its bytes leave, so that an early PUBACK finds it.
    QoSList().Take(std::move(item));
    if (!combine) {
      SendPacket(std::move(packet));
      continue;
    }
    if (combined.empty()) {
      combined = std::move(packet);
    } else {
      combined.insert(combined.end(), packet.begin(), packet.end());
    }
    if (combined.size() >= kCombinedWriteBytes) SendPacket(std::exchange(combined, TBytes()));
  }
  if (!combined.empty()) SendPacket(std::move(combined));
  return identifiers;
}

int32_t TbrzWSProtocol_MQTT_ClientCore::SessionWindow(const TbrzWSMQTTCONNACK& aConnack) const {
  const int32_t chosen = FInflightMaximum.load();
  if (FMQTTVersion.load() != TwsMQTTVersion::mqtt5) return chosen > 0 ? chosen : kDefaultInflightMaximum;
  // MQTT 5: the broker's Receive Maximum is a limit the client must respect; a chosen value only lowers it.
  const int32_t receiveMaximum = aConnack.CONNACKProperties().ReceiveMaximum();
  return chosen > 0 ? std::min(chosen, receiveMaximum) : receiveMaximum;
}

void TbrzWSProtocol_MQTT_ClientCore::RequeueUnacknowledged() {
  std::vector<std::unique_ptr<TbrzWSMQTTQoSItem>> again;
  std::vector<std::string> abandoned;
  TbrzWSMQTTQoSList& list = QoSList();
  {
    TbrzLock guard(list.CS());
    for (int32_t index = 0; index < list.Count(); ++index) {
      TbrzWSMQTTQoSItem& item = list.Item(index);
      // The broker had this one: sending it again could deliver it twice.
      if (item.Released()) {
        abandoned.push_back(
            FormatMsg(msg::kMQTTPublishAbandoned, static_cast<int>(item.PacketIdentifier()), item.Topic().c_str()));
        continue;
      }
      again.push_back(CopyPublish(item));
    }
    list.Clear();
  }
  FOutbox.Requeue(std::move(again));
  for (const std::string& notice : abandoned) FOutbox.NoteGivenUp(notice);
}

int32_t TbrzWSProtocol_MQTT_ClientCore::Unfinished() { return QoSList().Count() + FOutbox.Count(); }

// ---- QoS list and retry timer

TbrzWSMQTTQoSList& TbrzWSProtocol_MQTT_ClientCore::QoSList() {
  std::lock_guard<std::mutex> guard(FQoSListLock);
  if (!FQoSList) FQoSList = std::make_unique<TbrzWSMQTTQoSList>();
  return *FQoSList;
}

void TbrzWSProtocol_MQTT_ClientCore::QueueQoSItem(uint16_t aPacketIdentifier, const std::string& aTopic,
                                                  const std::string& aText, TmqttQoS aQoS, bool aRetain,
                                                  const TbrzWSMQTTPublish_Properties* aPublishProperties) {
  QoSList().QueueQoSItem(aPacketIdentifier, aTopic, aText, aQoS, aRetain, aPublishProperties);
}

void TbrzWSProtocol_MQTT_ClientCore::QueueQoSStreamItem(uint16_t aPacketIdentifier, const std::string& aTopic,
                                                        TbrzMemoryStream& aStream, TmqttQoS aQoS, bool aRetain,
                                                        const TbrzWSMQTTPublish_Properties* aPublishProperties) {
  QoSList().QueueQoSStreamItem(aPacketIdentifier, aTopic, aStream, aQoS, aRetain, aPublishProperties);
}

void TbrzWSProtocol_MQTT_ClientCore::DeleteQoSItem(uint16_t aPacketIdentifier) {
  QoSList().DeleteQoSItem(aPacketIdentifier);
}

void TbrzWSProtocol_MQTT_ClientCore::StartQoSTimer() {
  if (FQoS.Level == TmqttQoS::mtqsAtMostOnce) return;
  std::lock_guard<std::mutex> guard(FQoSTimerLock);
  for (auto& timer : FRetiredTimers) FreeTimer(timer);
  FRetiredTimers.clear();
  if (!FQoSTimer) {
    const int32_t interval = SecondsToMilliseconds(FQoS.Interval);
    FQoSTimer = std::make_unique<TbrzTimer>(interval, false);
    FQoSTimer->SetDebugName(msg::kMQTTQoSTimerName);
    std::shared_ptr<TTimerGuard> tickGuard = FTimerGuard;
    FQoSTimer->SetOnTimer([this, tickGuard](TbrzTimer&) {
      std::lock_guard<std::mutex> tick(tickGuard->Lock);
      if (!tickGuard->Alive) return;
      QoSTimerTick();
    });
    FQoSTimer->SetOnException([this, tickGuard](TbrzTimer&, const Exception& E) {
      std::lock_guard<std::mutex> tick(tickGuard->Lock);
      if (!tickGuard->Alive) return;
      QoSTimerException(E);
    });
  }
  if (FQoSTimer->Interval() > 0 && !FQoSTimer->Enabled()) FQoSTimer->SetEnabled(true);
}

void TbrzWSProtocol_MQTT_ClientCore::StopQoSTimer() {
  std::lock_guard<std::mutex> guard(FQoSTimerLock);
  if (!FQoSTimer) return;
  // Never wait here: a tick may be sending on the thread that reports the disconnect.
  FQoSTimer->Terminate();
  FRetiredTimers.push_back(std::move(FQoSTimer));
}

void TbrzWSProtocol_MQTT_ClientCore::QoSTimerTick() { ResendQoSItems(); }

void TbrzWSProtocol_MQTT_ClientCore::QoSTimerException(const Exception& E) {
  RaiseEngineException(WSConnection(), E.Message(), &E);
}

void TbrzWSProtocol_MQTT_ClientCore::ResendQoSItems() {
  // Copies taken under the list's lock, sent without it: no lock is held across a socket write.
  std::vector<std::unique_ptr<TbrzWSMQTTQoSItem>> items;
  {
    TbrzWSMQTTQoSList& list = QoSList();
    TbrzLock guard(list.CS());
    for (int32_t index = 0; index < list.Count(); ++index) {
      TbrzWSMQTTQoSItem& item = list.Item(index);
      if (item.AgeSeconds() <= FQoS.Timeout) continue;
      items.push_back(CopyFlow(item));
    }
  }
  for (auto& item : items) {
    // The broker has a released message: only its PUBREL goes again.
    if (item->Released()) {
      SendPacket(CurrentMessage()->DoPubRel(item->PacketIdentifier()));
      continue;
    }
    // The retry is the same message: same identifier, topic, payload and properties.
    if (item->ItemType() == TbrzWSMQTTItemType::mqttStream) {
      PublishStream(item->PacketIdentifier(), item->Topic(), item->Stream(), item->QoS(), item->Retain(), false,
                    item->PublishProperties());
    } else {
      PublishText(item->PacketIdentifier(), item->Topic(), item->Text(), item->QoS(), item->Retain(), false,
                  item->PublishProperties());
    }
  }
}

void TbrzWSProtocol_MQTT_ClientCore::ResendSessionItems() {
  // Copies taken under the list's lock, sent without it: no lock is held across a socket write.
  std::vector<std::unique_ptr<TbrzWSMQTTQoSItem>> items;
  {
    TbrzWSMQTTQoSList& list = QoSList();
    TbrzLock guard(list.CS());
    for (int32_t index = 0; index < list.Count(); ++index) {
      TbrzWSMQTTQoSItem& item = list.Item(index);
      items.push_back(CopyFlow(item));
    }
  }
  for (auto& item : items) {
    // The broker has a released message: sending the PUBLISH again could deliver it twice.
    if (item->Released()) {
      SendPacket(CurrentMessage()->DoPubRel(item->PacketIdentifier()));
      continue;
    }
    if (item->ItemType() == TbrzWSMQTTItemType::mqttStream) {
      PublishStream(item->PacketIdentifier(), item->Topic(), item->Stream(), item->QoS(), item->Retain(), false,
                    item->PublishProperties(), true);
    } else {
      PublishText(item->PacketIdentifier(), item->Topic(), item->Text(), item->QoS(), item->Retain(), false,
                  item->PublishProperties(), true);
    }
  }
}

}  // namespace brz

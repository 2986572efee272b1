/*
 * Implements the option copies, the unacknowledged QoS item and the locked list of such items.
 * QueueQoSItem and QueueQoSStreamItem first filter with IsQueuedQoS, then take the list lock.
 * Under that lock, Append builds the item and the caller fills in the type and payload, so the
 * list never shows a half-built item to other locked operations. DeleteQoSItem, MarkReleased and
 * QoSOf scan from the back, so the newest item with a given identifier wins. Take re-stamps the
 * item's date before adding it.
 */
#include "mqtt/TbrzWSMQTTOptions.h"

namespace brz {

void TbrzWSMQTTLWT_Options::Assign(const TbrzWSMQTTLWT_Options& aSource) {
  Enabled = aSource.Enabled;
  Topic = aSource.Topic;
  Text = aSource.Text;
  QoS = aSource.QoS;
  Retain = aSource.Retain;
  WillProperties.Assign(aSource.WillProperties);
}

int64_t TbrzWSMQTTQoSItem::AgeSeconds(TClock::time_point aNow) const {
  // duration_cast truncates toward zero, so 2.9 seconds reports 2. A aNow earlier than FDate gives
  // a negative age.
  return std::chrono::duration_cast<std::chrono::seconds>(aNow - FDate).count();
}

void TbrzWSMQTTQoSItem::SetPublishProperties(const TbrzWSMQTTPublish_Properties* aValue) {
  // Resetting the optional makes PublishProperties() return nullptr until a later non-null set.
  if (aValue == nullptr) {
    FPublishProperties.reset();
    return;
  }
  // The optional starts engaged, so emplace runs only after a reset. Otherwise the existing set is
  // overwritten in place by Assign.
  if (!FPublishProperties) FPublishProperties.emplace();
  FPublishProperties->Assign(*aValue);
}

void TbrzWSMQTTQoSItem::SetStream(TbrzMemoryStream& aSource) {
  // When aSource is the item's own stream, the copy is skipped; the content stays and only the
  // positions reset.
  if (&aSource != &FStream) FStream.LoadFromBytes(aSource.Bytes());
  FStream.SetPosition(0);
  // The caller's stream is rewound too, so its position changes as a side effect.
  aSource.SetPosition(0);
}

bool IsQueuedQoS(uint16_t aPacketIdentifier, TmqttQoS aQoS) {
  // Example: (5, mtqsAtLeastOnce) is queued. (0, mtqsExactlyOnce) and (5, mtqsAtMostOnce) are not.
  return aPacketIdentifier != 0 && (aQoS == TmqttQoS::mtqsAtLeastOnce || aQoS == TmqttQoS::mtqsExactlyOnce);
}

TbrzWSMQTTQoSItem& TbrzWSMQTTQoSList::Append(uint16_t aPacketIdentifier, const std::string& aTopic, TmqttQoS aQoS,
                                             bool aRetain, const TbrzWSMQTTPublish_Properties* aPublishProperties) {
  auto item = std::make_unique<TbrzWSMQTTQoSItem>();
  item->SetPacketIdentifier(aPacketIdentifier);
  item->SetTopic(aTopic);
  item->SetQoS(aQoS);
  item->SetRetain(aRetain);
  // With nullptr the item keeps its default, engaged property set; it is not cleared the way
  // SetPublishProperties(nullptr) would clear it.
  if (aPublishProperties != nullptr) item->SetPublishProperties(aPublishProperties);
  FItems.push_back(std::move(item));
  // The reference points at the heap object owned by the unique_ptr, so it stays valid when the
  // vector reallocates.
  return *FItems.back();
}

bool TbrzWSMQTTQoSList::QueueQoSItem(uint16_t aPacketIdentifier, const std::string& aTopic, const std::string& aText,
                                     TmqttQoS aQoS, bool aRetain,
                                     const TbrzWSMQTTPublish_Properties* aPublishProperties) {
  // The check comes before the lock, so a rejected publish never contends for it.
  if (!IsQueuedQoS(aPacketIdentifier, aQoS)) return false;
  TbrzLock lock(FLock);
  TbrzWSMQTTQoSItem& item = Append(aPacketIdentifier, aTopic, aQoS, aRetain, aPublishProperties);
  item.SetItemType(TbrzWSMQTTItemType::mqttText);
  item.SetText(aText);
  return true;
}

bool TbrzWSMQTTQoSList::QueueQoSStreamItem(uint16_t aPacketIdentifier, const std::string& aTopic,
                                           TbrzMemoryStream& aStream, TmqttQoS aQoS, bool aRetain,
                                           const TbrzWSMQTTPublish_Properties* aPublishProperties) {
  if (!IsQueuedQoS(aPacketIdentifier, aQoS)) return false;
  TbrzLock lock(FLock);
  TbrzWSMQTTQoSItem& item = Append(aPacketIdentifier, aTopic, aQoS, aRetain, aPublishProperties);
  item.SetItemType(TbrzWSMQTTItemType::mqttStream);
  item.SetStream(aStream);
  return true;
}

void TbrzWSMQTTQoSList::Take(std::unique_ptr<TbrzWSMQTTQoSItem> aItem) {
  // Retries count from the send, not from the time the message waited in the outbox.
  aItem->SetDate(TbrzWSMQTTQoSItem::TClock::now());
  TbrzLock lock(FLock);
  FItems.push_back(std::move(aItem));
}

bool TbrzWSMQTTQoSList::DeleteQoSItem(uint16_t aPacketIdentifier) {
  TbrzLock lock(FLock);
  // Backwards: the most recently queued item with the identifier goes.
  for (auto it = FItems.rbegin(); it != FItems.rend(); ++it) {
    if ((*it)->PacketIdentifier() == aPacketIdentifier) {
      // std::next(it).base() is the forward iterator to the same element; erase destroys the item.
      FItems.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

bool TbrzWSMQTTQoSList::MarkReleased(uint16_t aPacketIdentifier) {
  TbrzLock lock(FLock);
  for (auto it = FItems.rbegin(); it != FItems.rend(); ++it) {
    // A QoS 1 item with the same identifier is passed over, and the search continues toward older
    // items.
    if ((*it)->PacketIdentifier() == aPacketIdentifier && (*it)->QoS() == TmqttQoS::mtqsExactlyOnce) {
      (*it)->SetReleased(true);
      return true;
    }
  }
  return false;
}

TmqttQoS TbrzWSMQTTQoSList::QoSOf(uint16_t aPacketIdentifier) const {
  TbrzLock lock(FLock);
  for (auto it = FItems.rbegin(); it != FItems.rend(); ++it) {
    if ((*it)->PacketIdentifier() == aPacketIdentifier) return (*it)->QoS();
  }
  // No match reads as QoS 0, the same as an item that was never queued.
  return TmqttQoS::mtqsAtMostOnce;
}

void TbrzWSMQTTQoSList::Clear() {
  TbrzLock lock(FLock);
  FItems.clear();
}

int32_t TbrzWSMQTTQoSList::Count() const {
  TbrzLock lock(FLock);
  return static_cast<int32_t>(FItems.size());
}

TbrzWSMQTTQoSItem& TbrzWSMQTTQoSList::Item(int32_t aIndex) {
  TbrzLock lock(FLock);
  // at() throws std::out_of_range for an index past the end; a negative index becomes a huge
  // size_t and throws too.
  return *FItems.at(static_cast<size_t>(aIndex));
}

}  // namespace brz

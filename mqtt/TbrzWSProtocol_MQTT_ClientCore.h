#pragma once
// The MQTT client engine over one TbrzMQTTSession: the session holds the protocol (packets,
// identifiers, QoS flows, window and outbox, keep-alive verdicts, retries, resumption, checks); this
// adapter feeds it the transport's notifications and the API calls, writes what it produces through
// the link operations at the end (which TbrzWSProtocol_MQTT_Client implements over the client
// component) and raises the twelve MQTT events from its events.
//
// Threads: API calls run on application threads; received data, the client's heartbeat ticks and
// the session's deadline (the QoS retry) run on the loop that owns the connection (the process's).
// One mutex guards the session and the adapter's state; it is never held while writing or raising an
// event: a call collects the session's output and events under it, then raises the events and
// writes the output, one thread at a time (so packets leave in the order the session made them).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/TbrzMemoryStream.h"
#include "common/Time.h"
#include "mqtt/MQTTTypes.h"
#include "mqtt/TbrzWSMQTTOptions.h"
#include "mqtt/TbrzWSMQTTPackets.h"
#include "mqtt/TbrzWSMQTTProperties.h"
#include "mqtt/session/TbrzMQTTSession.h"
#include "transport/TbrzSocketConnection.h"

namespace brz {

class Exception;

// Event types; Connection is the connection the packet arrived on (not owned; may be null while
// detached). Property sets and code lists are valid only during the call.
using TbrzMQTTBeforeConnectEvent =
    std::function<void(const TbrzConnectionPtr& Connection, bool& aCleanSession, std::string& aClientIdentifier)>;
using TbrzMQTTConnectEvent =
    std::function<void(const TbrzConnectionPtr& Connection, bool Session, int32_t ReasonCode,
                       const std::string& ReasonName, const TbrzWSMQTTCONNACKProperties& ConnectProperties)>;
using TbrzMQTTPingEvent = std::function<void(const TbrzConnectionPtr& Connection)>;
// The whole received PUBLISH: flags, identifier, exact payload and properties.
using TbrzMQTTPublishPacketEvent =
    std::function<void(const TbrzConnectionPtr& Connection, const TbrzWSMQTTPUBLISH& aPublish)>;
using TbrzMQTTPublishEvent =
    std::function<void(const TbrzConnectionPtr& Connection, const std::string& aTopic, const std::string& aText,
                       const TbrzWSMQTTPublishProperties& PublishProperties)>;
// PUBACK, PUBREC, PUBREL and PUBCOMP.
using TbrzMQTTAckEvent =
    std::function<void(const TbrzConnectionPtr& Connection, uint16_t aPacketIdentifier, int32_t ReasonCode,
                       const std::string& ReasonName, const TbrzWSMQTTPUBSUBACKProperties& Properties)>;
using TbrzMQTTSubscribeEvent =
    std::function<void(const TbrzConnectionPtr& Connection, uint16_t aPacketIdentifier, const TbrzWSSUBACKS& aCodes,
                       const TbrzWSMQTTSUBACKProperties& SubscribeProperties)>;
using TbrzMQTTUnSubscribeEvent =
    std::function<void(const TbrzConnectionPtr& Connection, uint16_t aPacketIdentifier, const TbrzWSUNSUBACKS& aCodes,
                       const TbrzWSMQTTUNSUBACKProperties& UnsubscribeProperties)>;
using TbrzMQTTDisconnectEvent =
    std::function<void(const TbrzConnectionPtr& Connection, int32_t ReasonCode, const std::string& ReasonName,
                       const TbrzWSMQTTDISCONNECTProperties& DisconnectProperties)>;
// A publish the engine gave up (dropped or refused), in words for people.
using TbrzMQTTNoticeEvent = std::function<void(const std::string& aText)>;
using TbrzMQTTAuthEvent = std::function<void(const TbrzConnectionPtr& Connection, int32_t ReasonCode,
                                             const std::string& ReasonName, const TbrzWSMQTTAUTHProperties& AuthProperties)>;

class TbrzWSProtocol_MQTT_ClientCore {
 public:
  TbrzWSProtocol_MQTT_ClientCore();
  virtual ~TbrzWSProtocol_MQTT_ClientCore();
  TbrzWSProtocol_MQTT_ClientCore(const TbrzWSProtocol_MQTT_ClientCore&) = delete;
  TbrzWSProtocol_MQTT_ClientCore& operator=(const TbrzWSProtocol_MQTT_ClientCore&) = delete;

  // ---- API (each queues its packet on the session and sends it)

  // Copies the keep-alive settings to the client and sends CONNECT; normally run on transport connect.
  void Connect();
  void Ping();
  // Returns the identifier taken for the publish (also for QoS 0, where it is not sent). A QoS 1/2
  // publish goes through the outbox: while it waits (window full, or no session up) it has no
  // identifier yet and 0 is returned; the identifier is taken when it is sent. A QoS 0 publish
  // without a connection is dropped with a notice.
  uint16_t Publish(const std::string& aTopic, const std::string& aText, TmqttQoS aQoS = TmqttQoS::mtqsAtMostOnce,
                   bool aRetain = false, const TbrzWSMQTTPublish_Properties* aPublishProperties = nullptr);
  // The same, taking the payload over: a QoS 1/2 publish keeps it for resending without a copy.
  uint16_t Publish(const std::string& aTopic, std::string&& aText, TmqttQoS aQoS = TmqttQoS::mtqsAtMostOnce,
                   bool aRetain = false, const TbrzWSMQTTPublish_Properties* aPublishProperties = nullptr);
  uint16_t Publish(const std::string& aTopic, TbrzMemoryStream& aStream, TmqttQoS aQoS = TmqttQoS::mtqsAtMostOnce,
                   bool aRetain = false, const TbrzWSMQTTPublish_Properties* aPublishProperties = nullptr);
  // Publish, but its packet may stay pending until the next call that writes (or SendPending), so
  // that a batch of publishes leaves in one write. At most kHeldBytes stay pending so; a publish
  // that must wait for acknowledgements writes what is pending first.
  uint16_t PublishHeld(const std::string& aTopic, std::string&& aText, TmqttQoS aQoS, bool aRetain);
  // Writes what PublishHeld left pending.
  void SendPending() { Flush(); }
  static constexpr size_t kHeldBytes = size_t{64} << 10;
  // Publishes without queueing and waits up to aTimeout ms (unsigned; a negative value waits without
  // limit) for the PUBACK (QoS 1) or PUBCOMP (QoS 2). QoS 0 returns true at once. Returns false early
  // when the connection goes away, since the acknowledgement can then never arrive. Never call it on
  // the thread that delivers the received data.
  bool PublishAndWait(const std::string& aTopic, const std::string& aText, TmqttQoS aQoS, bool aRetain,
                      const TbrzWSMQTTPublish_Properties* aPublishProperties, int32_t aTimeout);
  bool PublishAndWait(const std::string& aTopic, TbrzMemoryStream& aStream, TmqttQoS aQoS, bool aRetain,
                      const TbrzWSMQTTPublish_Properties* aPublishProperties, int32_t aTimeout);
  uint16_t Subscribe(const std::string& aTopic, TmqttQoS aQoS = TmqttQoS::mtqsAtMostOnce,
                     const TbrzWSMQTTSubscribe_Properties* aSubscribeProperties = nullptr);
  uint16_t Subscribe(const TbrzWSTopics& aTopics,
                     const TbrzWSMQTTSubscribe_Properties* aSubscribeProperties = nullptr);
  uint16_t UnSubscribe(const std::string& aTopic, const TbrzWSMQTTUnsubscribe_Properties* aUnsubscribeProperties = nullptr);
  uint16_t UnSubscribe(const TbrzWSTopics& aTopics,
                       const TbrzWSMQTTUnsubscribe_Properties* aUnsubscribeProperties = nullptr);
  // Sends DISCONNECT; the transport is left open (the broker closes it).
  void Disconnect();
  void Disconnect(int32_t aReasonCode, const TbrzWSMQTTDisconnect_Properties* aDisconnectProperties = nullptr);
  void Auth(bool aReAuthenticate, const TbrzWSMQTTAuth_Properties* aAuthProperties = nullptr);

  // ---- settings (setters copy the given values)

  TwsMQTTVersion MQTTVersion() const;
  virtual void SetMQTTVersion(TwsMQTTVersion aValue);
  TbrzWSMQTTQoS_Options& QoS() { return FQoS; }
  void SetQoS(const TbrzWSMQTTQoS_Options& aValue) { FQoS.Assign(aValue); }
  TbrzWSMQTTLWT_Options& LastWillTestament() { return FLastWillTestament; }
  void SetLastWillTestament(const TbrzWSMQTTLWT_Options& aValue) { FLastWillTestament.Assign(aValue); }
  TbrzWSMQTTAuthentication_Options& Authentication() { return FAuthentication; }
  void SetAuthentication(const TbrzWSMQTTAuthentication_Options& aValue) { FAuthentication.Assign(aValue); }
  TbrzWSMQTTHeartBeat_Options& HeartBeat() { return FHeartBeat; }
  void SetHeartBeat(const TbrzWSMQTTHeartBeat_Options& aValue) { FHeartBeat.Assign(aValue); }
  // The most QoS 1/2 publishes unacknowledged at once; 0 takes the default (the broker's Receive
  // Maximum under 5.0, else kDefaultInflightMaximum).
  int32_t InflightMaximum() const;
  void SetInflightMaximum(int32_t aValue);
  static constexpr int32_t kDefaultInflightMaximum = TbrzMQTTSession::kDefaultInflightMaximum;
  // Monotonic milliseconds (never 0): the session's time, read for the keep-alive verdicts, the
  // retries and the acknowledgement waits; TickCount64 unless replaced. Not guarded: replace it
  // before the engine is used.
  using TClock = std::function<uint64_t()>;
  void SetClock(TClock aClock) { FClock = std::move(aClock); }
  // An empty client identifier set in OnMQTTBeforeConnect is sent empty (the broker assigns one)
  // instead of being replaced by a generated one.
  bool EmptyClientId() const;
  void SetEmptyClientId(bool aValue);
  TbrzWSMQTTConnect_Properties& ConnectProperties() { return FConnectProperties; }
  void SetConnectProperties(const TbrzWSMQTTConnect_Properties& aValue) { FConnectProperties.Assign(aValue); }

  // Unacknowledged outbound QoS 1/2 publishes (the session's flows in flight).
  class TQoSListView {
   public:
    explicit TQoSListView(const TbrzWSProtocol_MQTT_ClientCore& aEngine) : FEngine(aEngine) {}
    int32_t Count() const;

   private:
    const TbrzWSProtocol_MQTT_ClientCore& FEngine;
  };
  TQoSListView QoSList() const { return TQoSListView(*this); }
  // QoS 1/2 publishes not yet sent: beyond the in-flight window, or made while no session is up. A
  // publisher finding Maximum() waiting while a session is up waits until an eighth of it is free;
  // without a session the publish is refused with a notice.
  class TOutboxView {
   public:
    explicit TOutboxView(TbrzWSProtocol_MQTT_ClientCore& aEngine) : FEngine(aEngine) {}
    int32_t Count() const;
    int32_t Maximum() const;
    void SetMaximum(int32_t aValue);
    // Counts a publish the application gave up and raises the notice.
    void NoteGivenUp(const std::string& aNotice);

   private:
    TbrzWSProtocol_MQTT_ClientCore& FEngine;
  };
  TOutboxView Outbox() { return TOutboxView(*this); }
  static constexpr int32_t kDefaultOutboxMaximum = 10000;
  // QoS 1/2 publishes whose flow has not completed: unacknowledged plus waiting, plus those whose
  // acknowledgement event is still being raised (so that a flow counts as done once reported).
  int32_t Unfinished() const;
  // Publishes given up (refused, dropped, rejected by the broker, not completable after a reconnect).
  int64_t GivenUp() const;
  // QoS 2 publishes the broker acknowledged with PUBACK (downgraded to QoS 1).
  int64_t Downgraded() const;
  // True while OnMQTTPubAck runs for such a publish.
  bool PubAckDowngraded() const;
  // The reason code of the last CONNACK (0 accepted), -1 before the first one.
  int32_t LastConnackReasonCode() const;
  // The connection the engine runs on; null while no transport is connected.
  TbrzConnectionPtr WSConnection() const;
  // Counts the moments the engine's state may have moved: a received delivery handled, the transport
  // gone. A thread that polls the state reads Changes() first, looks, and then waits in
  // WaitForChange(seen, timeout) for the next change (or the timeout); returns the count then.
  uint64_t Changes() const;
  uint64_t WaitForChange(uint64_t aSeen, std::chrono::milliseconds aTimeout) const;

  // ---- events (assign before connecting)

  TbrzMQTTBeforeConnectEvent OnMQTTBeforeConnect;
  TbrzMQTTConnectEvent OnMQTTConnect;
  TbrzMQTTPingEvent OnMQTTPing;
  TbrzMQTTPublishEvent OnMQTTPublish;
  // Raised after OnMQTTPublish for the same packet.
  TbrzMQTTPublishPacketEvent OnMQTTPublishPacket;
  TbrzMQTTAckEvent OnMQTTPubAck;
  TbrzMQTTAckEvent OnMQTTPubRec;
  TbrzMQTTAckEvent OnMQTTPubRel;
  TbrzMQTTAckEvent OnMQTTPubComp;
  TbrzMQTTSubscribeEvent OnMQTTSubscribe;
  TbrzMQTTUnSubscribeEvent OnMQTTUnSubscribe;
  TbrzMQTTDisconnectEvent OnMQTTDisconnect;
  TbrzMQTTAuthEvent OnMQTTAuth;
  TbrzMQTTNoticeEvent OnMQTTNotice;

  // ---- transport notifications (called by the component side)

  // The transport connected: asks OnMQTTBeforeConnect for the session flag and identifier, opens
  // the session (CONNECT) and hands the keep-alive to the client.
  void HandleTransportConnect(const TbrzConnectionPtr& aConnection);
  // A WebSocket message or a raw TCP chunk arrived, holding any part of the byte stream (packets may
  // span messages, a message may hold several): reassemble, decode and dispatch.
  // A decoding error ends the loop and propagates to the caller, which reports it for the connection.
  void HandleReceivedData(const TbrzConnectionPtr& aConnection, const TbrzMemoryStream& aData);
  // The transport disconnected: report the end (unless the broker's DISCONNECT was reported), run
  // TransportDisconnected, forget the connection. The session's flows and identifiers survive.
  void HandleTransportDisconnect(const TbrzConnectionPtr& aConnection, int32_t aCode);
  // A heartbeat tick of the client: sends PINGREQ and checks for an overdue PINGRESP (raising
  // msg::kMQTTHeartBeatTimeout). False when keep-alive is off, so the client pings itself.
  bool HeartBeatTick(const TbrzConnectionPtr& aConnection);

 protected:
  // Detaches the engine from the shared loop and wakes every waiting publisher; the destructor of
  // the most derived class calls it first, while the engine is still whole.
  void ShutdownEngine();
  // Calls from the transport side that are inside the engine now: the component's destruction
  // waits for them (aOwn: those of the calling thread itself).
  void EnterDelivery();
  void LeaveDelivery();
  void WaitForDeliveries(int aOwn);

  // ---- link to the transport

  // Writes the bytes of one packet as one binary message (raw bytes on TCP); dropped without a connection.
  virtual void WritePacketStream(TbrzMemoryStream& aPacket) = 0;
  // Closes the connection normally (close code 1000 on WebSocket, a plain disconnect on TCP).
  virtual void CloseConnection(const TbrzConnectionPtr& aConnection) = 0;
  // Raw TCP: received chunks need reassembly.
  virtual bool IsTCPTransport(const TbrzConnectionPtr& aConnection) = 0;
  // Hands the keep-alive to the client: its heartbeat gets Enabled and Interval (Timeout 0) and starts.
  virtual void ApplyKeepAlive(bool aEnabled, int32_t aInterval) = 0;
  // Reports an exception of the engine for the connection (failures of a deadline's work).
  virtual void RaiseEngineException(const TbrzConnectionPtr& aConnection, const std::string& aText,
                                    const Exception* E) = 0;
  // The component's own disconnect handling, run between the MQTT report and forgetting the connection.
  virtual void TransportDisconnected(const TbrzConnectionPtr& aConnection, int32_t aCode);

 private:
  class TCollector;
  struct TDeadline;
  struct TCollected;
  friend class TQoSListView;
  friend class TOutboxView;

  // Runs aCall on the session under the lock, with the settings copied in, then raises what it
  // raised and writes what it produced (the lock released); returns aCall's result.
  // aWrite false leaves the output pending (up to kHeldBytes) for a later call to write.
  template <typename TCall>
  auto Run(const TbrzConnectionPtr& aConnection, TCall&& aCall, bool aWrite = true);
  uint16_t PublishNow(const std::string& aTopic, std::string&& aText, TmqttQoS aQoS, bool aRetain,
                      const TbrzWSMQTTPublish_Properties* aPublishProperties, bool aWrite);
  // Under the lock: the session's output joins the pending bytes, its events are taken.
  void Collect(TCollected& aCollected);
  // Writes the pending bytes unless another call is writing them (it then writes these too).
  void Flush();
  // Raises the events, then flushes; throws for a protocol error or a keep-alive verdict.
  void Raise(TCollected& aCollected);
  // Under the lock: the settings the API may have changed, into the session.
  void SyncOptions();
  void NoteChange();  // under the lock
  // Points the loop timer at the session's next deadline when it moved (under the lock).
  void Reschedule();
  void DeadlineReached();
  int32_t OutboxRefillMark() const;

  mutable std::mutex FSessionLock;  // guards FSession and every field below up to FHeartBeat
  mutable std::condition_variable FChanged;
  std::unique_ptr<TCollector> FCollector;
  TbrzMQTTSession FSession;
  TbrzConnectionPtr FConnection;
  TBytes FPending;        // output not yet written, in order
  bool FWriting = false;  // a thread is writing FPending
  bool FShutdown = false;
  bool FDisconnectRaised = false;  // the broker's DISCONNECT on the current connection was reported
  bool FPubAckDowngraded = false;
  uint16_t FLastPUBACK = 0;
  uint16_t FLastPUBCOMP = 0;
  uint64_t FChangeCount = 0;
  int32_t FUnreported = 0;  // flow-ending acknowledgements collected, their events not yet raised
  int FDeliveries = 0;
  uint64_t FScheduled = 0;  // the deadline the loop timer is set for; 0 none
  bool FLoopUsed = false;   // a timer was ever asked of the loop
  std::shared_ptr<TDeadline> FDeadline;
  TwsMQTTVersion FMQTTVersion = TwsMQTTVersion::mqtt311;
  int32_t FInflightMaximum = 0;
  bool FEmptyClientId = false;
  // Settings handed out by reference (set before connecting, as before).
  TbrzWSMQTTHeartBeat_Options FHeartBeat;
  TClock FClock = TickCount64;
  TbrzWSMQTTQoS_Options FQoS;
  TbrzWSMQTTLWT_Options FLastWillTestament;
  TbrzWSMQTTAuthentication_Options FAuthentication;
  TbrzWSMQTTConnect_Properties FConnectProperties;
};

}  // namespace brz

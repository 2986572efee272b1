#pragma once
// One MQTT client session as a pure state machine: bytes and time in, bytes and events out. No
// socket, no thread, no lock, no clock read: the owner says when the transport came up or went,
// hands over the bytes that arrived, calls Tick when NextDeadline has passed, and sends what
// TakeOutput returns (whole packets, in order; on a message transport each packet is one message,
// see NextPacketLength). Events are raised synchronously, during the call that caused them, on the
// sink given to the constructor.
//
// What it owns: CONNECT and CONNACK, packet identifiers, the QoS 1/2 flows both ways (PUBACK,
// PUBREC/PUBREL/PUBCOMP, the inbound QoS 2 identifiers delivered so that a re-sent PUBLISH is
// answered but delivered once, the notice when a broker answers QoS 2 with PUBACK), the in-flight
// window and the publishes waiting behind it or for a session (MQTT 5: at most the broker's Receive
// Maximum), the retry of unacknowledged publishes, keep-alive, session resumption (CONNACK with
// session present: the unfinished flows again in first-sent order, PUBLISH with DUP or PUBREL; a new
// session: unacknowledged publishes queued again) and the checks of what the broker sends.
//
// Times are milliseconds on the owner's monotonic clock (any origin; 0 is never a valid time).
// Not thread-safe: one owner thread, or the owner's own lock, at a time.
//
// Memory: an idle session holds its options (or a share of options common to many sessions) and a
// few words; nothing is preallocated, and its queues are freed whenever they are all empty. A publish
// waiting or in flight holds its topic, payload and properties until its flow completes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/Bytes.h"
#include "common/TbrzMemoryStream.h"
#include "mqtt/MQTTTypes.h"
#include "mqtt/TbrzWSMQTTHeaders.h"
#include "mqtt/TbrzWSMQTTOptions.h"
#include "mqtt/TbrzWSMQTTPackets.h"
#include "mqtt/TbrzWSMQTTProperties.h"
#include "mqtt/TbrzWSMQTTReadPacketBuffer.h"

namespace brz {

// PUBACK, PUBREC, PUBREL and PUBCOMP as received.
using TbrzWSMQTTAck = TbrzWSMQTTReasonPacket<TbrzWSMQTTPUBSUBACKProperties>;

// What CONNECT carries and how the flows run. Copied in or shared (Options()); read at the call
// that needs them: CONNECT is built from them at Open, the window is chosen at CONNACK.
struct TbrzMQTTSessionOptions {
  TwsMQTTVersion Version = TwsMQTTVersion::mqtt311;
  // Empty: each Open sends a freshly generated identifier (23 hexadecimal digits), unless
  // EmptyClientId, which sends it empty for the broker to assign.
  std::string ClientId;
  bool EmptyClientId = false;
  bool CleanSession = true;
  // Interval (seconds) is announced in CONNECT and is the ping period; Timeout > 0 gives the verdict
  // on a missing PINGRESP (see KeepAlive). Disabled: keep-alive 0 is announced, nothing is pinged.
  TbrzWSMQTTHeartBeat_Options KeepAlive;
  // True: Tick sends PINGREQ once Interval passed since the last packet sent and, with Timeout > 0,
  // raises OnKeepAliveTimeout when its PINGRESP has not come Timeout seconds later. (A command takes
  // the time of the latest call that gave one as the time of its traffic.) False: the owner runs
  // keep-alive on its own ticks by calling KeepAlive(now).
  bool PingOnDeadline = true;
  TbrzWSMQTTLWT_Options Will;
  TbrzWSMQTTAuthentication_Options Authentication;
  // Sent when Enabled (MQTT 5).
  TbrzWSMQTTConnect_Properties ConnectProperties;
  // Retry of unacknowledged publishes: a Level other than QoS 0 turns it on. Every Interval seconds
  // after Open, each flow older than Timeout seconds goes again: the PUBREL where its PUBREC
  // arrived, else the PUBLISH (same identifier).
  TbrzWSMQTTQoS_Options Retry;
  // The most QoS 1/2 publishes unacknowledged at once; 0: the broker's Receive Maximum under 5.0,
  // else kDefaultInflightMaximum. A chosen value only lowers the broker's.
  int32_t InflightMaximum = 0;
  // The most publishes waiting (not sent); beyond, a publish is refused with a notice.
  int32_t OutboxMaximum = 10000;
};

// The session's events. Raised during the call that caused them; references are valid only for the
// call. Default: ignored.
class TbrzMQTTSessionEvents {
 public:
  virtual ~TbrzMQTTSessionEvents() = default;
  // CONNACK arrived (accepted or refused: see ReasonCode). Raised after the session took it in and
  // before what it lets go (re-sends, waiting publishes) is queued for output.
  virtual void OnConnack(const TbrzWSMQTTCONNACK& /*aConnack*/) {}
  // A PUBLISH to deliver (a re-sent QoS 2 one is answered but not delivered again). The owner may
  // move the topic and payload out.
  virtual void OnPublish(TbrzWSMQTTPUBLISH& /*aPublish*/) {}
  // PUBACK, PUBREC, PUBREL or PUBCOMP (aKind). aDowngraded: a PUBACK for a QoS 2 publish.
  virtual void OnAck(TmqttControlPacket /*aKind*/, const TbrzWSMQTTAck& /*aAck*/, bool /*aDowngraded*/) {}
  // SUBACK or UNSUBACK (aKind).
  virtual void OnCodes(TmqttControlPacket /*aKind*/, const TbrzWSMQTTCodesPacket& /*aPacket*/) {}
  virtual void OnPingResponse() {}
  // The broker's DISCONNECT: the session stops reading; the owner closes the transport.
  virtual void OnDisconnect(const TbrzWSMQTTDISCONNECT& /*aDisconnect*/) {}
  virtual void OnAuth(const TbrzWSMQTTAUTH& /*aAuth*/) {}
  // A line for people: a publish given up, a downgrade, a hint about the protocol version.
  virtual void OnNotice(const std::string& /*aText*/) {}
  // No PINGRESP in time (msg::kMQTTHeartBeatTimeout): the owner closes the transport.
  virtual void OnKeepAliveTimeout() {}
  // The broker broke the protocol or sent bytes that cannot be framed (aText says how): the session
  // stops reading (Receive ignores everything until the next Open); the owner closes the transport.
  virtual void OnProtocolError(const std::string& /*aText*/) {}
  // At Open: the owner may build the client identifier on demand instead of the session storing
  // it (true: aId is sent as it is). False: the configured one (ClientId()) is sent.
  virtual bool OnClientIdentifier(std::string& /*aId*/) { return false; }
};

class TbrzMQTTSession {
 public:
  static constexpr int32_t kDefaultInflightMaximum = 20;

  // aEvents must outlive the session; null raises nothing.
  explicit TbrzMQTTSession(TbrzMQTTSessionEvents* aEvents = nullptr, TbrzMQTTSessionOptions aOptions = {});
  // Many sessions alike (a fleet): they share one immutable options object and each keeps only its
  // client identifier, which replaces aShared->ClientId. aShared must not be null.
  TbrzMQTTSession(TbrzMQTTSessionEvents* aEvents, std::shared_ptr<const TbrzMQTTSessionOptions> aShared,
                  std::string aClientId);
  TbrzMQTTSession(const TbrzMQTTSession&) = delete;
  TbrzMQTTSession& operator=(const TbrzMQTTSession&) = delete;

  // The mutable options: a session sharing its options takes its own copy first (with its client
  // identifier in it); the others sharing them see no change.
  TbrzMQTTSessionOptions& Options();
  const TbrzMQTTSessionOptions& Options() const { return *FOptions; }
  // The identifier CONNECT carries (before a generated one replaces an empty one).
  const std::string& ClientId() const { return FClientId ? *FClientId : FOptions->ClientId; }
  void SetEvents(TbrzMQTTSessionEvents* aEvents);

  // ---- transport

  // The transport is up: queues CONNECT; no publish goes out before CONNACK. Forgets anything
  // half-received on an earlier connection. Options that cannot be encoded raise Exception.
  void Open(uint64_t aNow);
  // Bytes of the stream arrived, in any chunking: reassembled, decoded, dispatched. Packets after a
  // DISCONNECT or a protocol error are not processed.
  void Receive(const uint8_t* aBytes, size_t aSize, uint64_t aNow);
  // The transport is gone. Flows, waiting publishes and identifiers stay for the next Open. Under
  // 5.0, a close before CONNACK raises a notice (the broker may not know 5.0).
  void Closed(uint64_t aNow);
  // Runs what is due at aNow (retries while a session is up; keep-alive with PingOnDeadline).
  // Harmless when nothing is.
  void Tick(uint64_t aNow);
  // The earliest time Tick has work; 0 when none (no transport, or nothing timed).
  uint64_t NextDeadline() const;
  // Keep-alive on the owner's tick: the verdict first (OnKeepAliveTimeout and false when a PINGRESP
  // is overdue: the last PINGREQ unanswered for Timeout seconds, counted from the first unanswered
  // one when Timeout exceeds Interval), else a PINGREQ and true.
  bool KeepAlive(uint64_t aNow);

  // ---- commands (each queues its packet for output while the transport is up, else sends nothing;
  // identifiers run 1..65535 and wrap to 1, and start again at 1 in a new session)

  // QoS 0: sent at once with the next identifier, which is returned (not on the wire); without a
  // transport it is dropped with a notice. QoS 1/2: sent at once when a session is up, nothing waits
  // and the window has room (its identifier is returned); else it waits (0 is returned, the
  // identifier is taken when it is sent); refused with a notice when OutboxMaximum publishes wait.
  // A topic or packet too long to encode raises Exception (nothing is queued).
  uint16_t Publish(const std::string& aTopic, std::string aPayload, TmqttQoS aQoS = TmqttQoS::mtqsAtMostOnce,
                   bool aRetain = false, const TbrzWSMQTTPublish_Properties* aProperties = nullptr);
  // Sent at once whatever the window, never kept for a re-send: for a caller that waits for the
  // acknowledgement itself. Returns the identifier.
  uint16_t PublishDirect(const std::string& aTopic, std::string_view aPayload, TmqttQoS aQoS, bool aRetain,
                         const TbrzWSMQTTPublish_Properties* aProperties);
  uint16_t Subscribe(const TbrzWSTopics& aTopics, const TbrzWSMQTTSubscribe_Properties* aProperties = nullptr);
  uint16_t Unsubscribe(const TbrzWSTopics& aTopics, const TbrzWSMQTTUnsubscribe_Properties* aProperties = nullptr);
  // Sends DISCONNECT; the transport is left open (the broker closes it).
  void Disconnect(int32_t aReasonCode = 0, const TbrzWSMQTTDisconnect_Properties* aProperties = nullptr);
  void Ping();
  void Auth(bool aReAuthenticate, const TbrzWSMQTTAuth_Properties* aProperties = nullptr);
  // Counts a publish the owner gave up and raises the notice.
  void GiveUp(const std::string& aNotice);

  // ---- output

  bool HasOutput() const { return !FOutput.empty(); }
  // The bytes queued since the last call: whole packets in order.
  TBytes TakeOutput();
  // The length of the packet starting at aBytes (fixed header included); 0 when it is not whole.
  // Splits TakeOutput's bytes into packets for a transport that frames each one.
  static size_t NextPacketLength(const uint8_t* aBytes, size_t aSize);

  // ---- state and counters

  // Transport up (Open called, Closed not yet).
  bool IsOpen() const { return FState != TState::Closed; }
  // CONNACK accepted the session on this transport: publishes go out.
  bool IsReady() const { return FReady; }
  // Unacknowledged QoS 1/2 publishes.
  int32_t InFlight() const { return FQueues ? static_cast<int32_t>(FQueues->Flows.size()) : 0; }
  // Publishes waiting to be sent.
  int32_t Waiting() const {
    return FQueues ? static_cast<int32_t>(FQueues->Waiting.size() - FQueues->WaitingHead) : 0;
  }
  // QoS 1/2 publishes whose flow has not completed: in flight plus waiting.
  int32_t Unfinished() const { return InFlight() + Waiting(); }
  // Publishes given up: refused, dropped, rejected by the broker, not completable in a new session.
  int64_t GivenUp() const { return FGivenUp; }
  // QoS 2 publishes the broker acknowledged with PUBACK.
  int64_t Downgraded() const { return FDowngraded; }
  // The reason code of the last CONNACK (0 accepted), -1 before the first one.
  int32_t LastConnackReasonCode() const { return FLastConnackReasonCode; }
  // The in-flight window of the session up (1 before the first CONNACK).
  int32_t Window() const { return FWindow; }

 private:
  enum class TState : uint8_t { Closed, AwaitingConnack, Connected };
  // One outbound QoS 1/2 publish, waiting or in flight.
  struct TFlow {
    uint16_t PacketIdentifier = 0;
    TmqttQoS QoS = TmqttQoS::mtqsAtLeastOnce;
    bool Retain = false;
    // QoS 2: PUBREC arrived, PUBREL sent; a re-send is the PUBREL, never the PUBLISH.
    bool Released = false;
    uint64_t SentAt = 0;  // first sent, on the owner's clock
    std::string Topic;
    std::string Payload;
    std::unique_ptr<TbrzWSMQTTPublish_Properties> Properties;
  };

  // Runs one builder that appends to FOutput and notes the time of the traffic.
  template <typename TBuild>
  void Emit(TBuild&& aBuild) {
    aBuild();
    FLastSent = FNow;
  }
  uint16_t NextPacketIdentifier();
  uint16_t NextFlowIdentifier();
  void Dispatch(uint8_t aFirst, const uint8_t* aBody, size_t aSize);
  // False (and the session failed) while CONNACK has not arrived.
  bool CheckConnacked();
  void Fail(const std::string& aText);
  void HandleConnack(const TbrzWSMQTTCONNACK& aConnack);
  int32_t SessionWindow(const TbrzWSMQTTCONNACK& aConnack) const;
  void HandleAck(TmqttControlPacket aKind, const TbrzWSMQTTAck& aAck);
  std::vector<TFlow>::iterator FindFlow(uint16_t aPacketIdentifier);
  // Sends waiting publishes while the session is up and the window has room.
  void Pump();
  void SendFlow(const TFlow& aFlow, bool aDuplicate);
  // The flows in flight again (only those older than the retry Timeout with aOnlyAged).
  void Resend(bool aDuplicate, bool aOnlyAged);
  void RequeueUnacknowledged();
  void PublishDirect(uint16_t aPacketIdentifier, const std::string& aTopic, std::string_view aPayload, TmqttQoS aQoS,
                     bool aRetain, const TbrzWSMQTTPublish_Properties* aProperties);
  uint64_t PingDueAt() const;
  // 0 while no PINGREQ awaits its PINGRESP (or Timeout is 0).
  uint64_t PongOverdueAt() const;
  void Notice(const std::string& aText);

  TbrzMQTTSessionEvents* FEvents;
  // Owned (FOwnsOptions: nobody else holds it, Options() may change it) or shared and immutable.
  std::shared_ptr<const TbrzMQTTSessionOptions> FOptions;
  // While shared: this session's client identifier where it differs from the shared one.
  std::unique_ptr<const std::string> FClientId;
  TState FState = TState::Closed;
  bool FOwnsOptions = true;
  bool FReady = false;        // CONNACK accepted the session on this transport
  bool FReadStopped = false;  // DISCONNECT, a protocol error or a keep-alive verdict: nothing more is read
  bool FPump = false;         // the delivery being handled freed room in the window
  bool FInCall = false;       // inside Receive or Tick
  uint64_t FNow = 0;          // the latest time the owner gave
  uint16_t FPacketIdentifier = 0;
  int32_t FWindow = 1;
  int32_t FLastConnackReasonCode = -1;
  int64_t FGivenUp = 0;
  int64_t FDowngraded = 0;
  // Keep-alive, on the owner's clock; 0 = none.
  uint64_t FFirstPing = 0;
  uint64_t FLastPing = 0;
  uint64_t FLastPong = 0;
  uint64_t FLastSent = 0;
  uint64_t FRetryDue = 0;
  TBytes FOutput;
  TbrzWSMQTTReadPacketBuffer FReassembly;
  // The flows and identifiers, allocated while any is held (an idle session holds none).
  struct TQueues {
    // In flight, in first-sent order.
    std::vector<TFlow> Flows;
    // Waiting, from WaitingHead on.
    std::vector<TFlow> Waiting;
    size_t WaitingHead = 0;
    // Inbound QoS 2 identifiers delivered whose PUBREL has not arrived.
    std::unordered_set<uint16_t> InboundQoS2;
  };
  TQueues& Q() {
    if (!FQueues) FQueues = std::make_unique<TQueues>();
    return *FQueues;
  }
  // Frees the queues when all are empty; only where no iterator into them is held.
  void TrimQueues();
  // Trims at the end of the outermost Receive or Tick (an event may call into the session again).
  struct TTrimQueues {
    explicit TTrimQueues(TbrzMQTTSession* aSession) : Session(aSession), Outer(!aSession->FInCall) {
      Session->FInCall = true;
    }
    ~TTrimQueues() {
      if (!Outer) return;
      Session->FInCall = false;
      Session->TrimQueues();
    }
    TTrimQueues(const TTrimQueues&) = delete;
    TTrimQueues& operator=(const TTrimQueues&) = delete;
    TbrzMQTTSession* Session;
    bool Outer;
  };
  std::unique_ptr<TQueues> FQueues;
};

}  // namespace brz

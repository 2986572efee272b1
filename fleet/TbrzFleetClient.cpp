/*
 * Drives one simulated MQTT client of a bench fleet: a stream and a session on the owner's loop,
 * stepped through Waiting, Connecting, Up, Closing and Ended, with Refusing for a refused connect.
 * Stream events feed the session, and session callbacks change state, raise and lower the owner's
 * shared counters, and record connect, latency and acknowledgement times into the owner's sample.
 * Most events finish in Settle, which sends due publishes, flushes output and keeps one timer at
 * the earliest deadline. Counters such as Connecting, Up and Closing are raised on entering a
 * state and lowered on leaving it.
 */
#include "fleet/TbrzFleetClient.h"

#include <algorithm>

#include "fleet/BenchMessages.h"
#include "fleet/BenchStamp.h"
#include "fleet/TbrzFleetLoop.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

namespace {

// Output beyond this waits: a client whose broker does not read is not fed more publishes.
constexpr size_t kMaxQueuedForPublish = 64 * 1024;
// Publishes one client sends back to back (-I 0) before the loop serves the others.
constexpr int kBurst = 16;

}  // namespace

TbrzFleetClient::TbrzFleetClient(TbrzFleetLoop& aOwner, uint64_t aNumber)
    : FOwner(aOwner),
      FStream(aOwner.Loop(), *this),
      FSession(this, aOwner.SessionOptions(), std::string()),
      FNumber(aNumber) {
  const TbrzBenchOptions& o = aOwner.Config().Options;
  // In Pub mode FLeft is this client's share of the limit, with UINT64_MAX meaning unlimited;
  // other modes keep the class's initial value.
  if (o.Mode == TbrzBenchMode::Pub) FLeft = o.Limit ? o.LimitShare(aNumber) : UINT64_MAX;
}

TbrzFleetClient::~TbrzFleetClient() {
  // The timer callback captures this, so it must not outlive the client.
  if (FTimer) FOwner.Loop().CancelTimer(FTimer);
}

bool TbrzFleetClient::OnClientIdentifier(std::string& aId) {
  aId = ExpandBenchTemplate(FOwner.Config().Options.IdTemplate, FNumber, {});
  return true;
}

std::string TbrzFleetClient::Expand(const std::string& aTemplate) const {
  // The client id is expanded only when the template holds "%c".
  const bool needsId = aTemplate.find("%c") != std::string::npos;
  return ExpandBenchTemplate(aTemplate, FNumber,
                             needsId ? ExpandBenchTemplate(FOwner.Config().Options.IdTemplate, FNumber, {}) : std::string());
}

void TbrzFleetClient::Start() {
  // Only a waiting client starts; later calls do nothing.
  if (FState != TState::Waiting) return;
  const TbrzFleetConfig& config = FOwner.Config();
  FState = TState::Connecting;
  Bump(FOwner.Count().Connecting);
  Bump(FOwner.Count().Started);
  FConnectStartUs = MonotonicMicros();
  FConnackDueMs = FOwner.Loop().Now() + static_cast<uint64_t>(config.Options.ConnectTimeoutS) * 1000;
  // Streams are chosen by client number, e.g. client 7 of 3 streams uses stream 1. The CONNACK
  // deadline is in loop milliseconds: a timeout of 10 s gives now + 10000.
  FStream.Connect(config.Streams[FNumber % config.Streams.size()]);
}

void TbrzFleetClient::Stop() {
  switch (FState) {
    case TState::Waiting:
      FState = TState::Ended;
      CheckFinished();
      return;
    case TState::Connecting:
    case TState::Refusing:
      // Not up: nothing to say goodbye to.
      if (FState == TState::Connecting) Bump(FOwner.Count().Connecting, -1);
      FStream.Abort();
      FSession.Closed(FOwner.Loop().Now());
      Ended();
      return;
    case TState::Up:
      FState = TState::Closing;
      Bump(FOwner.Count().Up, -1);
      Bump(FOwner.Count().Closing);
      // Clearing the next publish stops sending; Disconnect queues its packet and Flush hands it
      // to the stream before Close.
      FNextPublishMs = 0;
      FSession.Disconnect();
      Flush();
      FStream.Close();
      return;
    case TState::Closing:
    case TState::Ended:
      return;
  }
}

void TbrzFleetClient::StreamConnected(TbrzLoopStream&) {
  const uint64_t now = FOwner.Loop().Now();
  FSession.Open(now);
  Settle(now);
}

void TbrzFleetClient::StreamBytes(TbrzLoopStream&, const uint8_t* aData, size_t aSize) {
  // A refused client is on its way out: a late CONNACK does not bring it back.
  if (FState == TState::Refusing) return;
  const uint64_t now = FOwner.Loop().Now();
  FSession.Receive(aData, aSize, now);
  // A callback during Receive may have ended the client, and an ended client is not settled or
  // rescheduled.
  if (FState == TState::Ended) return;
  Settle(now);
}

void TbrzFleetClient::StreamClosed(TbrzLoopStream&, const std::string& aReason, bool aError) {
  TbrzFleetCounters& count = FOwner.Count();
  // Only ends in Connecting or Up, or an error, are failures; a clean end while Closing is
  // expected.
  if (FState == TState::Connecting || FState == TState::Up || aError) FOwner.Failure(FNumber, aReason);
  switch (FState) {
    case TState::Connecting:
      // The socket, TLS or WebSocket failed, or the broker closed before CONNACK.
      Bump(count.Connecting, -1);
      Bump(count.Refused);
      Bump(count.Errors);
      break;
    case TState::Refusing:
      break;  // counted at the CONNACK
    case TState::Up:
      Bump(count.Up, -1);
      Bump(count.Lost);
      Bump(count.Errors);
      break;
    case TState::Closing:
      Bump(count.Closing, -1);
      if (aError) Bump(count.Errors);
      break;
    case TState::Waiting:
    case TState::Ended:
      return;
  }
  FSession.Closed(FOwner.Loop().Now());
  Ended();
}

void TbrzFleetClient::Ended() {
  FState = TState::Ended;
  FNextPublishMs = 0;
  if (FTimer) FOwner.Loop().CancelTimer(FTimer);
  FTimer = 0;
  FTimerAt = 0;
  FInFlight.clear();
  // shrink_to_fit releases the in-flight list's storage as well as emptying it.
  FInFlight.shrink_to_fit();
  CheckFinished();
}

void TbrzFleetClient::OnConnack(const TbrzWSMQTTCONNACK& aConnack) {
  TbrzFleetCounters& count = FOwner.Count();
  FConnackDueMs = 0;
  Bump(count.Connecting, -1);
  // A non-zero reason code refuses the client, which waits in Refusing until the stream reports
  // its close.
  if (aConnack.ReasonCode() != 0) {
    FState = TState::Refusing;
    FOwner.Failure(FNumber, FormatMsg(msg::kBenchConnackRefused, static_cast<int>(aConnack.ReasonCode()),
                                      aConnack.ReasonName().c_str()));
    Bump(count.Refused);
    Bump(count.Errors);
    FStream.Close();
    return;
  }
  FState = TState::Up;
  FWasUp = true;
  Bump(count.Up);
  Bump(count.Connected);
  // Measured from the monotonic time taken in Start.
  FOwner.Sample().ConnectTime.Record(MonotonicMicros() - FConnectStartUs);
  const TbrzFleetConfig& config = FOwner.Config();
  const TbrzBenchOptions& o = config.Options;
  // A client that connects during a stop stays up but neither subscribes nor publishes.
  if (FOwner.Stopping()) return;
  if (o.Mode == TbrzBenchMode::Sub) {
    TbrzWSTopics topics;
    for (const std::string& topic : o.Topics)
      topics.Add(Expand(topic), static_cast<TmqttQoS>(o.QoS));
    FSession.Subscribe(topics);
  } else if (o.Mode == TbrzBenchMode::Pub) {
    // The first publish goes at once; Settle sends it after this event.
    if (FLeft > 0) FNextPublishMs = FOwner.Loop().Now();
    else CheckFinished();
  }
}

void TbrzFleetClient::OnPublish(TbrzWSMQTTPUBLISH& aPublish) {
  Bump(FOwner.Count().Received);
  if (const uint64_t stamp = ReadBenchStamp(aPublish.Payload())) {
    const uint64_t now = MonotonicMicros();
    // Only stamped payloads are measured, and a stamp after now is skipped so the unsigned
    // subtraction cannot wrap.
    if (stamp <= now) FOwner.Sample().Latency.Record(now - stamp);
  }
}

void TbrzFleetClient::OnAck(TmqttControlPacket aKind, const TbrzWSMQTTAck& aAck, bool aDowngraded) {
  const int qos = FOwner.Config().Options.QoS;
  // At QoS 1 a PUBACK completes a publish, at QoS 2 a PUBCOMP does; a PUBACK also completes when
  // aDowngraded is set. An error reason code is counted but the publish still completes.
  const bool completes = (aKind == TmqttControlPacket::mtcpPUBACK && (qos == 1 || aDowngraded)) ||
                         aKind == TmqttControlPacket::mtcpPUBCOMP;
  if (aAck.ReasonCode() >= 0x80) Bump(FOwner.Count().Errors);
  if (!completes) return;
  const auto id = static_cast<uint16_t>(aAck.PacketIdentifier());
  const auto it = std::find_if(FInFlight.begin(), FInFlight.end(), [id](const auto& aItem) { return aItem.first == id; });
  // An unknown packet id, or one already completed, is ignored.
  if (it == FInFlight.end()) return;
  FOwner.Sample().AckLatency.Record(MonotonicMicros() - it->second);
  Bump(FOwner.Count().Acked);
  FInFlight.erase(it);
  // An acknowledgement may be the last a publisher waited for.
  CheckFinished();
}

void TbrzFleetClient::OnCodes(TmqttControlPacket aKind, const TbrzWSMQTTCodesPacket& aPacket) {
  if (aKind != TmqttControlPacket::mtcpSUBACK) return;
  for (const auto& code : aPacket.Codes())
    if (code.ReasonCode >= 0x80) Bump(FOwner.Count().Errors);
}

void TbrzFleetClient::OnDisconnect(const TbrzWSMQTTDISCONNECT&) { FStream.Close(); }

void TbrzFleetClient::OnKeepAliveTimeout() {
  FOwner.Failure(FNumber, msg::kBenchNoPingResponse);
  CloseWithError();
}

void TbrzFleetClient::OnProtocolError(const std::string& aText) {
  FOwner.Failure(FNumber, aText);
  CloseWithError();
}

void TbrzFleetClient::CloseWithError() {
  // Counted as lost (or refused) when the stream reports its end.
  FStream.Close();
}

void TbrzFleetClient::Settle(uint64_t aNow) {
  PublishDue(aNow);
  Flush();
  Schedule();
}

// Output is taken even when the stream is closed, so it does not pile up. With a message transport
// each MQTT packet is sent on its own, split by NextPacketLength; a length of 0 stops the split,
// and a refused Send leaves the rest of this output unsent.
void TbrzFleetClient::Flush() {
  if (!FSession.HasOutput()) return;
  const TBytes out = FSession.TakeOutput();
  if (!FStream.Open()) return;
  if (!FOwner.Config().MessageTransport) {
    FStream.Send(out.data(), out.size());
    return;
  }
  size_t at = 0;
  while (at < out.size()) {
    const size_t length = TbrzMQTTSession::NextPacketLength(out.data() + at, out.size() - at);
    if (length == 0) break;
    if (!FStream.Send(out.data() + at, length)) return;
    at += length;
  }
}

// At QoS 0 only the stream's queue limits publishing; above it, the session must have nothing
// waiting and fewer packets in flight than its window.
bool TbrzFleetClient::CanPublish() const {
  if (FState != TState::Up || !FSession.IsReady() || !FStream.Open()) return false;
  if (FStream.QueuedBytes() > kMaxQueuedForPublish) return false;
  if (FOwner.Config().Options.QoS == 0) return true;
  return FSession.Waiting() == 0 && FSession.InFlight() < FSession.Window();
}

void TbrzFleetClient::PublishDue(uint64_t aNow) {
  // FNextPublishMs 0 means nothing is scheduled.
  if (FNextPublishMs == 0 || FNextPublishMs > aNow || FOwner.Stopping()) return;
  const TbrzFleetConfig& config = FOwner.Config();
  const TbrzBenchOptions& o = config.Options;
  for (int sent = 0; sent < kBurst && FLeft > 0; ++sent) {
    if (!CanPublish()) {
      // The window or the socket is full: an acknowledgement, or the next millisecond, lets it go.
      FNextPublishMs = aNow + 1;
      return;
    }
    std::string payload = config.Payload;
    const uint64_t sentUs = MonotonicMicros();
    WriteBenchStamp(payload, sentUs);
    const uint16_t id = FSession.Publish(Expand(o.Topics.front()),
                                         std::move(payload), static_cast<TmqttQoS>(o.QoS), o.Retain);
    // An id of 0 is not tracked, so it is never matched by an acknowledgement.
    if (o.QoS > 0 && id != 0) FInFlight.emplace_back(id, sentUs);
    Bump(FOwner.Count().Published);
    // UINT64_MAX stands for unlimited and is never counted down.
    if (FLeft != UINT64_MAX) --FLeft;
    if (FLeft == 0) {
      FNextPublishMs = 0;
      CheckFinished();
      return;
    }
    if (o.PublishIntervalMs > 0) {
      // A client that fell behind does not burst to catch up: the rate shows what the broker took.
      FNextPublishMs = std::max(FNextPublishMs + o.PublishIntervalMs, aNow + 1);
      return;
    }
  }
  // Due again at once, so after this burst the next Settle continues.
  FNextPublishMs = aNow;  // back to back: on in the next iteration, after the other clients
}

void TbrzFleetClient::CheckFinished() {
  // FFinished makes each client count in Finished at most once. A publisher is done once all are
  // sent and acknowledged, even while still up.
  if (FFinished) return;
  const bool done = FState == TState::Ended ||
                    (FOwner.Config().Options.Mode == TbrzBenchMode::Pub && FLeft == 0 && FInFlight.empty());
  if (!done) return;
  FFinished = true;
  Bump(FOwner.Count().Finished);
}

void TbrzFleetClient::Schedule() {
  if (FState == TState::Ended) return;
  uint64_t due = FSession.NextDeadline();
  // The CONNACK deadline counts only while connecting; 0 means no deadline from that source.
  for (const uint64_t mine : {FNextPublishMs, FState == TState::Connecting ? FConnackDueMs : 0})
    if (mine != 0 && (due == 0 || mine < due)) due = mine;
  if (due == 0) return;
  // A timer set earlier stays: when it fires early the session has nothing to do and the timer is set
  // again. Moving it on every packet would leave a cancelled entry in the loop's queue each time.
  if (FTimer != 0 && FTimerAt <= due) return;
  TbrzLoop& loop = FOwner.Loop();
  if (FTimer) loop.CancelTimer(FTimer);
  FTimerAt = due;
  FTimer = loop.AddTimer(due, [this] {
    // Cleared before OnTimer so that the Schedule inside it sets a new timer rather than keeping
    // this spent one.
    FTimer = 0;
    FTimerAt = 0;
    OnTimer();
  });
}

void TbrzFleetClient::OnTimer() {
  if (FState == TState::Ended) return;
  const uint64_t now = FOwner.Loop().Now();
  // The deadline check comes before the session tick, so a late CONNACK arriving afterwards meets
  // Refusing and is ignored.
  if (FState == TState::Connecting && FConnackDueMs != 0 && FConnackDueMs <= now) {
    // The broker took the connection but did not answer in time: refused, whatever comes later.
    FConnackDueMs = 0;
    FOwner.Failure(FNumber, msg::kBenchNoConnack);
    TbrzFleetCounters& count = FOwner.Count();
    Bump(count.Connecting, -1);
    Bump(count.Refused);
    Bump(count.Errors);
    FState = TState::Refusing;
    FStream.Close();
    return;
  }
  // The session's tick may end the client, after which nothing is settled.
  FSession.Tick(now);
  if (FState == TState::Ended) return;
  Settle(now);
}

}  // namespace brz

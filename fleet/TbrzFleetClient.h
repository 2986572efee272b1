#pragma once
// One bench client: a loop stream, an MQTT session and one deadline timer, all owned by one loop's
// thread. It connects once (no reconnect: a lost client stays lost and is counted), then holds the
// session (conn), publishes its topic every -I ms (pub) or subscribes and counts what arrives (sub).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "loop/TbrzLoop.h"
#include "loop/stream/TbrzLoopStream.h"
#include "mqtt/session/TbrzMQTTSession.h"

namespace brz {

class TbrzFleetLoop;

class TbrzFleetClient final : private IbrzLoopStreamHandler, private TbrzMQTTSessionEvents {
 public:
  TbrzFleetClient(TbrzFleetLoop& aOwner, uint64_t aNumber);
  ~TbrzFleetClient() override;
  TbrzFleetClient(const TbrzFleetClient&) = delete;
  TbrzFleetClient& operator=(const TbrzFleetClient&) = delete;

  void Start();
  // End of the run: DISCONNECT and a graceful close when the session is up, else at once.
  void Stop();

 private:
  enum class TState : uint8_t { Waiting, Connecting, Refusing, Up, Closing, Ended };

  void StreamConnected(TbrzLoopStream& aStream) override;
  void StreamBytes(TbrzLoopStream& aStream, const uint8_t* aData, size_t aSize) override;
  void StreamClosed(TbrzLoopStream& aStream, const std::string& aReason, bool aError) override;

  void OnConnack(const TbrzWSMQTTCONNACK& aConnack) override;
  void OnPublish(TbrzWSMQTTPUBLISH& aPublish) override;
  void OnAck(TmqttControlPacket aKind, const TbrzWSMQTTAck& aAck, bool aDowngraded) override;
  void OnCodes(TmqttControlPacket aKind, const TbrzWSMQTTCodesPacket& aPacket) override;
  void OnDisconnect(const TbrzWSMQTTDISCONNECT& aDisconnect) override;
  void OnKeepAliveTimeout() override;
  void OnProtocolError(const std::string& aText) override;
  // Built from --id when CONNECT needs it, not stored: thousands of clients differ only in it.
  bool OnClientIdentifier(std::string& aId) override;
  // A --topic template expanded for this client.
  std::string Expand(const std::string& aTemplate) const;

  // After every session call: its output to the stream, publishes due, the timer.
  void Settle(uint64_t aNow);
  void Flush();
  void PublishDue(uint64_t aNow);
  bool CanPublish() const;
  void CheckFinished();
  void Schedule();
  void OnTimer();
  void CloseWithError();
  void Ended();

  TbrzFleetLoop& FOwner;
  TbrzLoopStream FStream;
  TbrzMQTTSession FSession;
  uint64_t FNumber;
  uint64_t FConnectStartUs = 0;
  uint64_t FNextPublishMs = 0;  // 0: nothing to publish
  uint64_t FConnackDueMs = 0;   // while connecting: the end of --connect-timeout
  uint64_t FTimerAt = 0;
  TbrzLoop::TTimerId FTimer = 0;
  uint64_t FLeft = 0;           // publishes left of the -L share
  // QoS 1/2 publishes awaiting their PUBACK / PUBCOMP: identifier and send time (µs).
  std::vector<std::pair<uint16_t, uint64_t>> FInFlight;
  TState FState = TState::Waiting;
  bool FFinished = false;
  bool FWasUp = false;
};

}  // namespace brz

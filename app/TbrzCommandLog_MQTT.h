#pragma once
// The processor the program runs: MQTT commands (those with "protocol":"mqtt") and the MQTT event
// lines; every other command goes to the connection commands. The engine is created by the first
// command of any kind and attached to the client component, so every connection speaks MQTT.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/CommandArgs.h"
#include "app/PlainPublish.h"
#include "app/SessionGate.h"
#include "app/TbrzCommandLog_WSClient.h"
#include "mqtt/TbrzWSProtocol_MQTT_Client.h"

namespace brz {

class TbrzCommandLog_MQTT : public TbrzCommandLog_WSProtocolClient {
 public:
  // The engine goes first, before the client and the server of the base classes.
  ~TbrzCommandLog_MQTT() override;
  void DoHelp() override;
  // Adds the time stamp when asked for (output "timestamps").
  void WriteLog(const std::string& Text) override;
  void WriteLog(const std::string& Text, const std::string& OperatorText) override;
  // Also reads -details, -timestamps and -errors.
  void Initialize(const TbrzCommandLine& CommandLine) override;

  TbrzWSProtocol_MQTT_Client& MQTTComponent();
  // The engine when a command has created it, else null.
  // The engine, or null before the first MQTT command made it; any thread (an operator's command
  // may make it while the end of input looks).
  TbrzWSProtocol_MQTT_Client* MQTTEngine() const { return FEngine.load(std::memory_order_acquire); }
  // An open was given and no CONNACK has answered it yet (a connection under way, or one that failed).
  bool ConnectAwaited() const { return FConnectAwaited.load(); }

  // The session as commands see it.
  TbrzSessionGate& SessionGate() { return FGate; }

  void HandleClientDisconnect(int Code) override;
  void HandleClientError(const std::string& Error) override;
  void HandleClientException(const std::string& Message) override;

  // Engine event handlers; each writes its event line(s). The properties, when given, are shown
  // with output "details".
  virtual void HandleMQTTBeforeConnect(bool& aCleanSession, std::string& aClientIdentifier);
  virtual void HandleMQTTConnect(bool Session, int32_t ReasonCode, const std::string& ReasonName,
                                 const TbrzWSMQTTCONNACKProperties* Properties = nullptr);
  virtual void HandleMQTTPing();
  virtual void HandleMQTTPublish(const std::string& Topic, const std::string& Text);
  // The whole packet: the exact payload and, with details, flags and properties.
  virtual void HandleMQTTPublishPacket(const TbrzWSMQTTPUBLISH& Publish);
  virtual void HandleMQTTPubAck(uint16_t PacketIdentifier, int32_t ReasonCode, const std::string& ReasonName,
                                const TbrzWSMQTTPUBSUBACKProperties* Properties = nullptr);
  virtual void HandleMQTTPubRec(uint16_t PacketIdentifier, int32_t ReasonCode, const std::string& ReasonName,
                                const TbrzWSMQTTPUBSUBACKProperties* Properties = nullptr);
  virtual void HandleMQTTPubRel(uint16_t PacketIdentifier, int32_t ReasonCode, const std::string& ReasonName,
                                const TbrzWSMQTTPUBSUBACKProperties* Properties = nullptr);
  virtual void HandleMQTTPubComp(uint16_t PacketIdentifier, int32_t ReasonCode, const std::string& ReasonName,
                                 const TbrzWSMQTTPUBSUBACKProperties* Properties = nullptr);
  virtual void HandleMQTTSubscribe(uint16_t PacketIdentifier, const TbrzWSSUBACKS& SubAcks,
                                   const TbrzWSMQTTPUBSUBACKProperties* Properties = nullptr);
  virtual void HandleMQTTUnSubscribe(uint16_t PacketIdentifier, const TbrzWSUNSUBACKS& UnSubAcks,
                                     const TbrzWSMQTTPUBSUBACKProperties* Properties = nullptr);
  void HandleMQTTDisconnect(int32_t ReasonCode, const std::string& ReasonName,
                            const TbrzWSMQTTDISCONNECTProperties* Properties = nullptr);
  // The same with members that name how the WebSocket peer closed (empty when nothing to say); the
  // engine's disconnects arrive here.
  virtual void HandleMQTTDisconnect(int32_t ReasonCode, const std::string& ReasonName,
                                    const TbrzWSMQTTDISCONNECTProperties* Properties, const std::string& CloseMembers);
  virtual void HandleMQTTAuth();

 protected:
  void CommandOpen() override;
  void DoProcessJSON() override;
  bool TakePlainCommand(const std::string& aText) override;
  void RunPlainCommand() override;
  void SendHeldOutput() override;
  void ConnectionStarting() override;
  bool CommandAwaitsSession() override;
  void AwaitSession() override;
  // Whether a command that sends a packet finds a session; without one, aName's diagnostic says
  // why it was not sent (false).
  bool SessionForCommand(const char* aName);
  // No session, and the command was meant for one whose set-up failed: it waited for it, or came
  // after that failure before another set-up began.
  bool SessionSetUpFailed();
  // Why a command that waited for the session was not sent.
  std::string SessionFailure();

  virtual void CommandSubscribe();
  virtual void CommandUnSubscribe();
  virtual void CommandPublish();
  virtual void CommandDisconnect();
  virtual void CommandApi();
  virtual void CommandAuthentication();
  virtual void CommandMQTTHeartBeat();
  virtual void CommandSession();
  virtual void CommandWill();
  virtual void CommandOutput();
  virtual void CommandWait();
  // What every publish does once its arguments are read: the topic checked, a QoS outside 0..2
  // (aQoSText as given) said to fall back to 0, a failed session set-up answered, then the send.
  void PublishArguments(const std::string& aTopic, std::string aPayload, int32_t aQoS, const std::string& aQoSText,
                        bool aRetain, const TbrzWSMQTTPublish_Properties* aProperties, bool aAliasGiven,
                        bool aHold = false);

 private:
  // One SUBSCRIBE made on this session, for resubscribe.
  struct TSubscription {
    TbrzWSTopics Topics;
    bool HasProperties = false;
    TbrzWSMQTTSubscribe_Properties Properties;
  };
  // Session settings beyond the engine's own.
  struct TSession {
    std::string ClientId;          // "" = a generated identifier
    bool ClientIdNull = false;     // an empty identifier asked for (the broker assigns one)
    bool CleanSession = true;
    bool Resubscribe = false;
    std::string KeptClientId;      // the generated identifier a persistent session keeps
  };

  // Runs aBody; a refusal becomes one diagnostic "Name: what; command ignored".
  void Guarded(const char* aName, const std::function<void()>& aBody);
  // The arguments of the command: "params" when it is there, else the command itself.
  TbrzCommandArgs Args();
  // Diagnoses members of a base command outside aKnown (the command still runs).
  void NoteUnknownMembers(const char* aName, const TbrzCommandArgs& aArgs, std::initializer_list<const char*> aKnown);
  bool MQTT5() { return MQTTComponent().MQTTVersion() == TwsMQTTVersion::mqtt5; }
  std::string SessionEcho();
  std::string WillEcho();
  void Resubscribe();

  std::unique_ptr<TbrzWSProtocol_MQTT_Client> FMQTT;  // made and dropped under the command lock
  std::atomic<TbrzWSProtocol_MQTT_Client*> FEngine{nullptr};  // FMQTT, published once it is set up
  TbrzSessionGate FGate;
  std::atomic<bool> FDetails{false};
  std::atomic<bool> FConnectAwaited{false};
  std::atomic<bool> FTimestamps{false};
  std::mutex FSessionLock;  // guards FSession and FSubscriptions
  TSession FSession;
  std::vector<TSubscription> FSubscriptions;
  TbrzPlainPublish FPlainPublish;  // the plain publish taken for this command; FCommandLock
  bool FPublishHeld = false;       // a plain publish left its packet pending; FCommandLock
};

}  // namespace brz

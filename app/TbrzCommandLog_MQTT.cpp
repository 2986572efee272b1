/*
 * Runs the MQTT commands (those with "protocol":"mqtt") and writes the MQTT event lines. Any other
 * command first makes the MQTT engine, then goes to the output, wait or connection commands.
 * MQTTComponent makes the engine once, attaches it to the client component and routes each engine
 * event to a Handle method through a lambda that captures this. The handlers format event lines,
 * with properties and extra members added only under output "details". The destructor stops
 * command intake, unpublishes the engine and detaches it, so no late command or event reaches a
 * half-destroyed processor.
 */
#include "app/TbrzCommandLog_MQTT.h"

#include "app/AppMessages.h"
#include "app/ConsoleWriter.h"
#include "app/EventDetails.h"
#include "app/EventLines.h"
#include "transport/TbrzSocketErrors.h"
#include "websocket/TbrzWSConnectionRFC6455.h"

namespace brz {

namespace {

// WebSocket close codes that say nothing beyond "closed": normal closure and no code given.
constexpr int kWSCloseNormalClosure = 1000;
constexpr int kWSCloseNoStatus = 1005;

// A WebSocket broker that closed with a code of its own (1011 from a broker that cannot serve the
// CONNECT): the code and reason as members of the disconnected line.
std::string PeerCloseMembers(const TbrzConnectionPtr& aConnection) {
  // A connection that is not a WebSocket client, or one on another transport, yields no members.
  const auto* ws = dynamic_cast<const TbrzWSConnectionClientRFC6455*>(aConnection.get());
  if (!ws || ws->Transport() != TwsTransport::trpRFC6455) return {};
  const int code = ws->CloseCode();
  // Zero or below, normal closure and no status say nothing; a broker closing with 1011 and reason
  // "busy" gives closecode 1011 and closereason "busy".
  if (code <= 0 || code == kWSCloseNormalClosure || code == kWSCloseNoStatus) return {};
  TbrzJSONMembers members;
  members.Number("closecode", code);
  const std::string reason = ws->CloseReason();
  if (!reason.empty()) members.Text("closereason", reason);
  // The members are appended to the disconnected line by HandleMQTTDisconnect, before any details.
  return members.Members();
}

// Of a received payload, this much goes into the line a wait for an event name is offered.
constexpr size_t kWaitedLineHead = 256;
// A received payload this big has its line written to the console a piece at a time.
constexpr size_t kStreamedPayload = size_t{1} << 20;
}  // namespace

TbrzCommandLog_MQTT::~TbrzCommandLog_MQTT() {
  // No remote command may run into a half-destroyed processor.
  StopIntake();
  // Cleared with release before the engine is freed, so a reader on another thread using
  // MQTTEngine sees null rather than a dangling pointer.
  FEngine.store(nullptr, std::memory_order_release);
  // The engine is detached from the client before it is destroyed, so the client keeps no pointer
  // to a freed engine.
  if (FMQTT) FMQTT->SetClient(nullptr);
  FMQTT.reset();
}

// Makes the engine on first use; every later call returns the same one. Its lambdas capture this,
// so the engine must not outlive the processor, which the destructor ensures.
TbrzWSProtocol_MQTT_Client& TbrzCommandLog_MQTT::MQTTComponent() {
  if (!FMQTT) {
    auto engine = std::make_unique<TbrzWSProtocol_MQTT_Client>();
    engine->OnMQTTBeforeConnect = [this](const TbrzConnectionPtr&, bool& aCleanSession, std::string& aClientIdentifier) {
      HandleMQTTBeforeConnect(aCleanSession, aClientIdentifier);
    };
    engine->OnMQTTConnect = [this](const TbrzConnectionPtr&, bool Session, int32_t ReasonCode,
                                   const std::string& ReasonName, const TbrzWSMQTTCONNACKProperties& Properties) {
      HandleMQTTConnect(Session, ReasonCode, ReasonName, &Properties);
    };
    engine->OnMQTTPing = [this](const TbrzConnectionPtr&) { HandleMQTTPing(); };
    engine->OnMQTTPublishPacket = [this](const TbrzConnectionPtr&, const TbrzWSMQTTPUBLISH& aPublish) {
      HandleMQTTPublishPacket(aPublish);
    };
    engine->OnMQTTPubAck = [this](const TbrzConnectionPtr&, uint16_t Id, int32_t Code, const std::string& Name,
                                  const TbrzWSMQTTPUBSUBACKProperties& P) { HandleMQTTPubAck(Id, Code, Name, &P); };
    engine->OnMQTTPubRec = [this](const TbrzConnectionPtr&, uint16_t Id, int32_t Code, const std::string& Name,
                                  const TbrzWSMQTTPUBSUBACKProperties& P) { HandleMQTTPubRec(Id, Code, Name, &P); };
    engine->OnMQTTPubRel = [this](const TbrzConnectionPtr&, uint16_t Id, int32_t Code, const std::string& Name,
                                  const TbrzWSMQTTPUBSUBACKProperties& P) { HandleMQTTPubRel(Id, Code, Name, &P); };
    engine->OnMQTTPubComp = [this](const TbrzConnectionPtr&, uint16_t Id, int32_t Code, const std::string& Name,
                                   const TbrzWSMQTTPUBSUBACKProperties& P) { HandleMQTTPubComp(Id, Code, Name, &P); };
    engine->OnMQTTSubscribe = [this](const TbrzConnectionPtr&, uint16_t Id, const TbrzWSSUBACKS& Codes,
                                     const TbrzWSMQTTSUBACKProperties& P) { HandleMQTTSubscribe(Id, Codes, &P); };
    engine->OnMQTTUnSubscribe = [this](const TbrzConnectionPtr&, uint16_t Id, const TbrzWSUNSUBACKS& Codes,
                                       const TbrzWSMQTTUNSUBACKProperties& P) { HandleMQTTUnSubscribe(Id, Codes, &P); };
    engine->OnMQTTDisconnect = [this](const TbrzConnectionPtr& C, int32_t Code, const std::string& Name,
                                      const TbrzWSMQTTDISCONNECTProperties& P) {
      // The close members are read from the connection when the disconnect arrives, while its
      // close code and reason are still there.
      HandleMQTTDisconnect(Code, Name, &P, PeerCloseMembers(C));
    };
    engine->OnMQTTAuth = [this](const TbrzConnectionPtr&, int32_t, const std::string&,
                                const TbrzWSMQTTAUTHProperties&) { HandleMQTTAuth(); };
    // Engine notices become diagnostics, not event lines.
    engine->OnMQTTNotice = [this](const std::string& aText) { Diagnostic(aText); };
    // FEngine is published only after every handler is set and the client is attached, so an
    // acquire load in MQTTEngine never sees a half-set-up engine.
    FMQTT = std::move(engine);
    FMQTT->SetClient(&ClientComponent());
    FEngine.store(FMQTT.get(), std::memory_order_release);
  }
  return *FMQTT;
}

void TbrzCommandLog_MQTT::DoProcessJSON() {
  const std::string message = ParamValue("message").AsText();
  const std::string protocol = ParamValue("protocol").AsText();
  if (protocol != "mqtt") {
    // Called for its side effect: the engine exists and is attached before any connection command
    // runs, so an open already speaks MQTT.
    MQTTComponent();
    if (message == "output") CommandOutput();
    else if (message == "wait") CommandWait();
    else TbrzCommandLog_WSProtocolClient::DoProcessJSON();
    return;
  }
  if (message == "subscribe") CommandSubscribe();
  else if (message == "unsubscribe") CommandUnSubscribe();
  else if (message == "publish") CommandPublish();
  else if (message == "disconnect") CommandDisconnect();
  else if (message == "api") CommandApi();
  else if (message == "authentication") CommandAuthentication();
  else if (message == "heartbeat") CommandMQTTHeartBeat();
  else if (message == "session") CommandSession();
  else if (message == "will") CommandWill();
  else if (!BlankCommand()) Diagnostic(FormatMsg(msg::kUnknownMQTTCommand, message.c_str()));
}

void TbrzCommandLog_MQTT::DoHelp() {
  TbrzCommandLog_WSProtocolClient::DoHelp();
  for (const char* line : msg::kHelpMQTT) ConsoleLine(line);
}

void TbrzCommandLog_MQTT::CommandApi() {
  const TbrzParamValue value = ParamValue("version", Params());
  const std::string version = value.AsText();
  // The names MQTT people use: 5 and 5.0, 3.1.1, 311 and the protocol level 4.
  const bool v5 = version == "5.0" || version == "5";
  const bool v311 = version == "3.1.1" || version == "311" || version == "4";
  // Any value but the five accepted ones still sets 3.1.1: "3" is diagnosed as unknown, a missing
  // version as missing, and both go on as 3.1.1.
  if (value.IsEmpty()) Diagnostic(FormatMsg(msg::kApiVersionMissing, "3.1.1"));
  else if (!v5 && !v311) Diagnostic(FormatMsg(msg::kApiVersionUnknown, ("\"" + version + "\"").c_str(), "3.1.1"));
  MQTTComponent().SetMQTTVersion(v5 ? TwsMQTTVersion::mqtt5 : TwsMQTTVersion::mqtt311);
  WriteLog(EventLine::MQTTVersion(v5 ? "5.0" : "3.1.1"));
}

void TbrzCommandLog_MQTT::CommandAuthentication() {
  const IbrzObjectJSON params = Params();
  const std::string enabled = ParamValue("enabled", params).AsText();
  auto& authentication = MQTTComponent().Authentication();
  // Only the exact texts "true" and "false" act; any other or missing value changes nothing and
  // writes no line.
  if (enabled == "true") {
    authentication.Enabled = true;
    authentication.UserName = ParamValue("username", params).AsText();
    authentication.Password = ParamValue("password", params).AsText();
    // The first text carries the real password; the operator's text has it masked.
    WriteLog(EventLine::MQTTAuthenticationOn(authentication.UserName, authentication.Password),
             EventLine::MQTTAuthenticationOn(authentication.UserName, msg::kMaskedSecret));
  } else if (enabled == "false") {
    authentication.Enabled = false;
    WriteLog(EventLine::MQTTAuthenticationOff());
  }
}

void TbrzCommandLog_MQTT::CommandMQTTHeartBeat() {
  const IbrzObjectJSON params = Params();
  auto& heartBeat = MQTTComponent().HeartBeat();
  const int32_t interval = ParamValue("interval", params).AsInteger();
  // A non-positive interval keeps the previous one. A positive one is stored even when "enabled"
  // is neither "true" nor "false", without a line.
  if (interval > 0) heartBeat.Interval = interval;
  const std::string enabled = ParamValue("enabled", params).AsText();
  if (enabled == "true") {
    heartBeat.Enabled = true;
    WriteLog(EventLine::MQTTHeartBeat(true, heartBeat.Interval));
  } else if (enabled == "false") {
    heartBeat.Enabled = false;
    WriteLog(EventLine::MQTTHeartBeat(false, heartBeat.Interval));
  }
}

// A ping writes no event line.
void TbrzCommandLog_MQTT::HandleMQTTPing() {}

void TbrzCommandLog_MQTT::HandleMQTTPublish(const std::string& Topic, const std::string& Text) {
  WriteLog(EventLine::MQTTPublish(Topic, Text));
}

void TbrzCommandLog_MQTT::HandleMQTTPublishPacket(const TbrzWSMQTTPUBLISH& Publish) {
  // Details take precedence over timestamps; each builds its full line and returns, skipping the
  // console shortcuts below.
  if (FDetails.load()) return WriteLog(EventLine::MQTTPublishDetails(Publish, MQTT5()));
  if (FTimestamps.load()) return WriteLog(EventLine::MQTTPublishExact(Publish.Topic(), Publish));
  // The common case: the line goes to the console alone, so it is not built for anyone else.
  TbrzPublishLinePieces pieces(Publish.Topic(), Publish.Payload());
  const auto head = [&Publish, &pieces] {
    // Only the first kWaitedLineHead (256) characters of the text go into the line offered to a
    // wait.
    return EventLine::MQTTPublish(Publish.Topic(), pieces.TextHead(kWaitedLineHead));
  };
  // The line's expected size: topic length plus the formatted text length.
  const auto size = [&Publish, &pieces] { return Publish.Topic().size() + pieces.TextSize(); };
  // A big payload's line is written a piece at a time, never held whole; a smaller one is
  // formatted straight into the console's buffer, unless a wait may look at lines: then it is kept
  // whole anyway, and built once, below.
  if (Publish.Payload().size() >= kStreamedPayload) {
    if (StreamLog([&pieces](std::string& aPiece) { return pieces.Next(aPiece); }, head, size)) return;
  } else if (!WaitsListen() && FormatLog([&pieces](std::string& aOut) { while (pieces.Next(aOut)) {} }, head, size)) {
    return;
  }
  // A wait or an operator wants the whole line: built from the same pieces, none of them used yet.
  std::string line;
  line.reserve(pieces.Size());
  // Next appends each piece until it returns false, leaving the whole line.
  while (pieces.Next(line)) {
  }
  WriteLog(line);
}

namespace {

// Properties are appended only under details and only when the engine gave them; otherwise the
// plain ack line is returned.
std::string AckLine(bool aDetails, std::string_view aName, uint16_t aId, int32_t aCode, const std::string& aReason,
                    const TbrzWSMQTTPUBSUBACKProperties* aProperties) {
  std::string line = EventLine::MQTTAck(aName, aId, aCode, aReason);
  if (!aDetails || !aProperties) return line;
  return WithParams(std::move(line), EventLine::AckDetails(*aProperties));
}

}  // namespace

void TbrzCommandLog_MQTT::HandleMQTTPubAck(uint16_t Id, int32_t Code, const std::string& Name,
                                           const TbrzWSMQTTPUBSUBACKProperties* Properties) {
  std::string line = AckLine(FDetails.load(), "puback", Id, Code, Name, Properties);
  // A QoS 2 publish the broker took as QoS 1 (the engine's diagnostic says so too).
  TbrzWSProtocol_MQTT_Client* engine = MQTTEngine();
  // The engine may not exist yet; then no QoS members are added.
  if (FDetails.load() && engine && engine->PubAckDowngraded())
    line = WithParams(std::move(line), TbrzJSONMembers().Number("requestedqos", 2).Number("grantedqos", 1).Members());
  WriteLog(line);
}

void TbrzCommandLog_MQTT::HandleMQTTPubRec(uint16_t Id, int32_t Code, const std::string& Name,
                                           const TbrzWSMQTTPUBSUBACKProperties* Properties) {
  WriteLog(AckLine(FDetails.load(), "pubrec", Id, Code, Name, Properties));
}

void TbrzCommandLog_MQTT::HandleMQTTPubRel(uint16_t Id, int32_t Code, const std::string& Name,
                                           const TbrzWSMQTTPUBSUBACKProperties* Properties) {
  WriteLog(AckLine(FDetails.load(), "pubrel", Id, Code, Name, Properties));
}

void TbrzCommandLog_MQTT::HandleMQTTPubComp(uint16_t Id, int32_t Code, const std::string& Name,
                                            const TbrzWSMQTTPUBSUBACKProperties* Properties) {
  WriteLog(AckLine(FDetails.load(), "pubcomp", Id, Code, Name, Properties));
}

void TbrzCommandLog_MQTT::HandleMQTTSubscribe(uint16_t Id, const TbrzWSSUBACKS& SubAcks,
                                              const TbrzWSMQTTPUBSUBACKProperties* Properties) {
  // One line per reason code, all with the same packet identifier: a SUBACK for three topics
  // writes three lines.
  for (const auto& ack : SubAcks)
    WriteLog(AckLine(FDetails.load(), "subscribe", Id, ack.ReasonCode, ack.ReasonName, Properties));
}

void TbrzCommandLog_MQTT::HandleMQTTUnSubscribe(uint16_t Id, const TbrzWSUNSUBACKS& UnSubAcks,
                                                const TbrzWSMQTTPUBSUBACKProperties* Properties) {
  for (const auto& ack : UnSubAcks)
    WriteLog(AckLine(FDetails.load(), "unsubscribe", Id, ack.ReasonCode, ack.ReasonName, Properties));
  // A 3.1.1 UNSUBACK has no reason codes, so the line above is never printed for it; under details
  // it gets one line, as success (3.1.1 has no failure to report).
  if (UnSubAcks.Count() == 0 && FDetails.load() && !MQTT5())
    WriteLog(AckLine(true, "unsubscribe", Id, 0, std::string(), Properties));
}

void TbrzCommandLog_MQTT::HandleMQTTDisconnect(int32_t ReasonCode, const std::string& ReasonName,
                                               const TbrzWSMQTTDISCONNECTProperties* Properties) {
  // Delegates with no close members, for callers that have no connection.
  HandleMQTTDisconnect(ReasonCode, ReasonName, Properties, std::string());
}

void TbrzCommandLog_MQTT::HandleMQTTDisconnect(int32_t ReasonCode, const std::string& ReasonName,
                                               const TbrzWSMQTTDISCONNECTProperties* Properties,
                                               const std::string& CloseMembers) {
  std::string line = EventLine::MQTTDisconnected(ReasonCode, ReasonName);
  // The close members go before the details properties in the line.
  line = WithParams(std::move(line), CloseMembers);
  if (FDetails.load() && Properties) line = WithParams(std::move(line), EventLine::DisconnectDetails(*Properties));
  WriteLog(line);
  // Tells the gate the session is lost, giving it the text for a closed connection and the one for
  // a close before CONNACK.
  FGate.Lost(msg::kConnectionClosed, msg::kClosedBeforeConnack);
}

// An AUTH packet writes no event line.
void TbrzCommandLog_MQTT::HandleMQTTAuth() {}

}  // namespace brz

// MQTT session settings (session), the last will (will), and what they do at connect time:
// client identifier, clean session, resubscribe.
#include "app/AppMessages.h"
#include "app/EventDetails.h"
#include "app/EventLines.h"
#include "app/TbrzCommandLog_MQTT.h"
#include "common/Encoding.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

namespace {

// Reads, checks and applies the session and will settings and supplies them at connect time. It
// also holds Guarded, Args and NoteUnknownMembers, which the packet commands use too.
// CommandSession and CommandWill validate everything into copies before changing FSession or the
// component, so a refusal leaves the earlier settings untouched. At connect,
// HandleMQTTBeforeConnect supplies the client identifier and clean-session flag from FSession.
// HandleMQTTConnect logs the CONNACK, resubscribes on a new session and then opens or fails FGate.
// FSessionLock guards FSession and FSubscriptions.
constexpr int64_t kMaxInt32 = 2147483647;

// MQTT 5 property members shared by will and publish.
void ReadMessageProperties(const TbrzCommandArgs& aProperties, TbrzWSMQTTWill_Properties& aTarget) {
  int64_t number = 0;
  std::string text;
  std::vector<std::string> lines;
  // willdelay is a will-only member, and here an expiry of 0 is accepted, unlike in publish.
  if (aProperties.Integer("willdelay", 0, kMaxInt32, number)) aTarget.SetWillDelayInterval(static_cast<int32_t>(number));
  if (aProperties.Integer("messageexpiry", 0, kMaxInt32, number))
    aTarget.SetMessageExpiryInterval(static_cast<int32_t>(number));
  if (aProperties.String("contenttype", text)) aTarget.SetContentType(text);
  if (aProperties.Integer("payloadformat", 0, 1, number))
    aTarget.SetPayloadFormat(number == 1 ? TwsMQTTPayloadFormat::mqpfUTF8 : TwsMQTTPayloadFormat::mqpfUnspecified);
  if (aProperties.String("responsetopic", text)) {
    // The response topic gets the same check as a publish topic without an alias, with its own
    // prefix.
    const std::string problem = PublishTopicProblem(text, false);
    if (!problem.empty()) throw TbrzRefusal("properties.responsetopic: " + problem);
    aTarget.SetResponseTopic(text);
  }
  if (aProperties.Binary("correlationdata", text)) aTarget.SetCorrelationData(text);
  if (aProperties.UserProperties("userproperties", lines)) aTarget.SetUserProperties(lines);
}

// Numbers are always echoed, and text and binary members only when non-empty. payloadformat
// appears as 0 or 1.
std::string WillPropertiesEcho(const TbrzWSMQTTWill_Properties& P) {
  TbrzJSONMembers m;
  m.Number("willdelay", P.WillDelayInterval());
  m.Number("messageexpiry", P.MessageExpiryInterval());
  if (!P.ContentType().empty()) m.Text("contenttype", P.ContentType());
  m.Number("payloadformat", P.PayloadFormat() == TwsMQTTPayloadFormat::mqpfUTF8 ? 1 : 0);
  if (!P.ResponseTopic().empty()) m.Text("responsetopic", P.ResponseTopic());
  if (!P.CorrelationData().empty()) m.Bytes("correlationdata", P.CorrelationData());
  m.UserProperties("userproperties", P.UserProperties());
  return m.Object();
}

}  // namespace

// Only TbrzRefusal is caught and turned into a diagnostic; any other exception passes on to the
// caller.
void TbrzCommandLog_MQTT::Guarded(const char* aName, const std::function<void()>& aBody) {
  try {
    aBody();
  } catch (const TbrzRefusal& refusal) {
    Diagnostic(std::string(aName) + ": " + refusal.what() + msg::kCommandIgnored);
  }
}

TbrzCommandArgs TbrzCommandLog_MQTT::Args() {
  IbrzObjectJSON params = Params();
  // Without params, the command document's own top-level members are the arguments. Params that
  // are not an object give args with no document.
  if (!params) return TbrzCommandArgs(CommandDocument());
  if (params->JSONType() != TbrzJSONtype::brzJSONObject) return TbrzCommandArgs(nullptr);
  return TbrzCommandArgs(params->JSONObject());
}

// Unknown members are reported with a suggestion but do not stop the command.
void TbrzCommandLog_MQTT::NoteUnknownMembers(const char* aName, const TbrzCommandArgs& aArgs,
                                             std::initializer_list<const char*> aKnown) {
  for (const std::string& name : aArgs.Unknown(aKnown)) {
    // Arguments at the top level stand beside the command's own members.
    if (!Params() && (name == "message" || name == "protocol")) continue;
    Diagnostic(FormatMsg(msg::kUnknownMemberIgnored, aName, name.c_str()) + DidYouMean(name, aKnown));
  }
}

// ---- session

std::string TbrzCommandLog_MQTT::SessionEcho() {
  TbrzWSProtocol_MQTT_Client& engine = MQTTComponent();
  TbrzJSONMembers m;
  {
    // The engine's connect properties are read under the same lock, so the echo is consistent.
    std::lock_guard<std::mutex> guard(FSessionLock);
    if (FSession.ClientIdNull) m.Null("clientid");
    else m.Text("clientid", FSession.ClientId);
    m.Flag("cleansession", FSession.CleanSession);
    const TbrzWSMQTTConnect_Properties& P = engine.ConnectProperties();
    m.Number("sessionexpiry", P.SessionExpiryInterval());
    m.Flag("resubscribe", FSession.Resubscribe);
    m.Number("inflight", engine.InflightMaximum());
    TbrzJSONMembers p;
    p.Number("receivemaximum", P.ReceiveMaximum());
    p.Number("maximumpacketsize", static_cast<uint32_t>(P.MaximumPacketSize()));
    p.Number("topicaliasmaximum", P.TopicAliasMaximum());
    p.Flag("requestresponseinformation", P.RequestResponseInformation());
    p.Flag("requestprobleminformation", P.RequestProblemInformation());
    p.UserProperties("userproperties", P.UserProperties());
    if (!P.AuthenticationMethod().empty()) p.Text("authenticationmethod", P.AuthenticationMethod());
    // Authentication data may be a secret.
    if (!P.AuthenticationData().empty()) p.Text("authenticationdata", "***");
    m.Raw("properties", p.Object());
  }
  return m.Object();
}

// Replaces the chosen session settings and connect properties. Settings not given keep their
// values, and the result is echoed to the log.
void TbrzCommandLog_MQTT::CommandSession() {
  Guarded("session", [this] {
    const TbrzCommandArgs args = Args();
    args.RefuseUnknown({"clientid", "cleansession", "sessionexpiry", "resubscribe", "inflight", "properties",
                        "message", "protocol"});
    const TbrzCommandArgs properties = args.Object("properties");
    properties.RefuseUnknown({"receivemaximum", "maximumpacketsize", "topicaliasmaximum", "requestresponseinformation",
                              "requestprobleminformation", "userproperties", "authenticationmethod",
                              "authenticationdata", "sessionexpiry"});
    // Everything is read and checked before anything changes.
    TbrzWSProtocol_MQTT_Client& engine = MQTTComponent();
    TbrzWSMQTTConnect_Properties connect;
    // The changes go to a copy of the current connect properties, and the engine takes it only
    // after all checks pass.
    connect.Assign(engine.ConnectProperties());
    bool clientIdNull = false;
    std::string clientId;
    const bool hasClientId = args.Has("clientid");
    // A null clientid makes an empty identifier be sent.
    if (args.Kind("clientid") == TbrzJSONtype::brzJSONNull) clientIdNull = true;
    else if (args.String("clientid", clientId) && clientId.size() > 65535)
      throw TbrzRefusal("clientid is longer than 65535 bytes");
    // Applies also when clientid is null or absent; clientId is then empty.
    if (!IsExactText(clientId)) throw TbrzRefusal("clientid must be UTF-8 text without U+0000");
    bool cleanSession = false, resubscribe = false;
    const bool hasClean = args.Bool("cleansession", cleanSession);
    const bool hasResubscribe = args.Bool("resubscribe", resubscribe);
    int64_t number = 0;
    bool anyProperty = false;
    // A top-level sessionexpiry wins: the || skips the properties member, so both 10 and 20 give
    // 10.
    if (args.Integer("sessionexpiry", 0, kMaxInt32, number) ||
        properties.Integer("sessionexpiry", 0, kMaxInt32, number)) {
      connect.SetSessionExpiryInterval(static_cast<int32_t>(number));
      anyProperty = true;
    }
    // -1 means inflight was not given, and the engine value is kept.
    int64_t inflight = -1;
    args.Integer("inflight", 0, 65535, inflight);
    if (properties.Integer("receivemaximum", 1, 65535, number)) connect.SetReceiveMaximum(static_cast<int32_t>(number));
    if (properties.Integer("maximumpacketsize", 1, kMaxInt32, number))
      connect.SetMaximumPacketSize(static_cast<int32_t>(number));
    if (properties.Integer("topicaliasmaximum", 0, 65535, number))
      connect.SetTopicAliasMaximum(static_cast<int32_t>(number));
    bool flag = false;
    if (properties.Bool("requestresponseinformation", flag)) connect.SetRequestResponseInformation(flag);
    if (properties.Bool("requestprobleminformation", flag)) connect.SetRequestProblemInformation(flag);
    std::vector<std::string> lines;
    if (properties.UserProperties("userproperties", lines)) connect.SetUserProperties(lines);
    std::string text;
    if (properties.String("authenticationmethod", text)) connect.SetAuthenticationMethod(text);
    if (properties.Binary("authenticationdata", text)) {
      if (connect.AuthenticationMethod().empty())
        throw TbrzRefusal("properties.authenticationdata needs properties.authenticationmethod");
      connect.SetAuthenticationData(text);
    }
    // Any properties object, even an empty one, enables the connect properties.
    anyProperty = anyProperty || properties.Document() != nullptr;
    if (anyProperty) connect.SetEnabled(true);

    {
      std::lock_guard<std::mutex> guard(FSessionLock);
      if (hasClientId) {
        FSession.ClientIdNull = clientIdNull;
        FSession.ClientId = clientId;
        // A new clientid drops the kept identifier, so a later non-clean connect keeps a fresh
        // one.
        FSession.KeptClientId.clear();
      }
      if (hasClean) FSession.CleanSession = cleanSession;
      if (hasResubscribe) FSession.Resubscribe = resubscribe;
    }
    if (hasClientId) engine.SetEmptyClientId(clientIdNull);
    engine.SetConnectProperties(connect);
    if (inflight >= 0) engine.SetInflightMaximum(static_cast<int32_t>(inflight));
    WriteLog(EventLine::MQTTOptions("session", SessionEcho()));
    // The settings are stored anyway; the diagnostic only tells that they take effect on an MQTT 5
    // session.
    if (anyProperty && !MQTT5()) Diagnostic(FormatMsg(msg::kPropertiesAfterApi, "session"));
  });
}

// Identifier precedence: null gives empty; an explicit id is used as given. Otherwise a non-clean
// session keeps the first identifier the engine offered and reuses it on every reconnect. A clean
// session with no id leaves the engine's own choice.
void TbrzCommandLog_MQTT::HandleMQTTBeforeConnect(bool& aCleanSession, std::string& aClientIdentifier) {
  std::lock_guard<std::mutex> guard(FSessionLock);
  aCleanSession = FSession.CleanSession;
  if (FSession.ClientIdNull) {
    aClientIdentifier.clear();
  } else if (!FSession.ClientId.empty()) {
    aClientIdentifier = FSession.ClientId;
  } else if (!FSession.CleanSession) {
    // A session that survives reconnects needs the same identifier every time.
    if (FSession.KeptClientId.empty()) FSession.KeptClientId = aClientIdentifier;
    aClientIdentifier = FSession.KeptClientId;
  }
}

void TbrzCommandLog_MQTT::HandleMQTTConnect(bool Session, int32_t ReasonCode, const std::string& ReasonName,
                                            const TbrzWSMQTTCONNACKProperties* Properties) {
  // The reply clears the open's wait, whether the broker accepted or refused.
  FConnectAwaited = false;
  std::string line = EventLine::MQTTConnect(Session, ReasonCode, ReasonName);
  if (FDetails.load() && Properties && MQTT5()) line = WithParams(std::move(line), EventLine::ConnackDetails(*Properties));
  WriteLog(line);
  // Resubscribes only when accepted with no session present, and before FGate.Up, so commands that
  // waited run after it.
  if (ReasonCode == 0 && !Session) Resubscribe();
  // Commands that waited for the session go on now, after the subscriptions made again.
  if (ReasonCode == 0) FGate.Up();
  else FGate.Failed(FormatMsg(msg::kBrokerRefused, ReasonName.c_str()));
}

void TbrzCommandLog_MQTT::CommandOpen() {
  // A second open is refused while the client is active or a session is being set up.
  if (ClientComponent().Active() || FGate.State() == TbrzSessionGate::TState::SettingUp)
    return Diagnostic(msg::kOpenWhileConnected);
  // When TakeOpenBind returns false, the open stops before any connect wait is marked.
  if (!TakeOpenBind()) return;
  FConnectAwaited = true;
  OpenURL();
}

// Repeats each recorded subscription with its properties, if resubscribe is on.
void TbrzCommandLog_MQTT::Resubscribe() {
  std::vector<TSubscription> subscriptions;
  {
    std::lock_guard<std::mutex> guard(FSessionLock);
    if (!FSession.Resubscribe) return;
    // The list is copied under the lock and subscribed outside it, so the component is never
    // called with the lock held.
    subscriptions = FSubscriptions;
  }
  for (const TSubscription& subscription : subscriptions)
    MQTTComponent().Subscribe(subscription.Topics, subscription.HasProperties ? &subscription.Properties : nullptr);
}

// ---- will

std::string TbrzCommandLog_MQTT::WillEcho() {
  const TbrzWSMQTTLWT_Options& will = MQTTComponent().LastWillTestament();
  TbrzJSONMembers m;
  m.Flag("enabled", will.Enabled);
  m.Text("topic", will.Topic);
  // Text that is not exact text is echoed as base64, so binary will payloads stay representable.
  if (IsExactText(will.Text)) m.Text("text", will.Text);
  else m.Text("base64", EncodeBase64(will.Text));
  m.Number("qos", static_cast<int>(will.QoS));
  m.Flag("retain", will.Retain);
  if (will.WillProperties.Enabled()) m.Raw("properties", WillPropertiesEcho(will.WillProperties));
  return m.Object();
}

// Changes the last will from the given members, starting from the current will, checks its topic
// when it is enabled, and logs the result.
void TbrzCommandLog_MQTT::CommandWill() {
  Guarded("will", [this] {
    const TbrzCommandArgs args = Args();
    args.RefuseUnknown({"enabled", "topic", "text", "hex", "base64", "qos", "retain", "properties", "message",
                        "protocol"});
    const TbrzCommandArgs properties = args.Object("properties");
    properties.RefuseUnknown({"willdelay", "messageexpiry", "contenttype", "payloadformat", "responsetopic",
                              "correlationdata", "userproperties"});
    TbrzWSMQTTLWT_Options will;
    will.Assign(MQTTComponent().LastWillTestament());
    bool enabled = true;
    // enabled defaults to true, so any will command without "enabled": false turns the will on.
    if (!args.Bool("enabled", enabled)) enabled = true;
    will.Enabled = enabled;
    std::string text;
    if (args.String("topic", text)) will.Topic = text;
    if (args.Payload(text)) will.Text = text;
    int64_t number = 0;
    if (args.Integer("qos", 0, 2, number)) will.QoS = static_cast<TmqttQoS>(number);
    bool flag = false;
    if (args.Bool("retain", flag)) will.Retain = flag;
    // The given properties are merged into the will's current ones and enabled.
    if (properties.Document()) {
      TbrzWSMQTTWill_Properties set;
      set.Assign(will.WillProperties);
      ReadMessageProperties(properties, set);
      set.SetEnabled(true);
      will.SetWillProperties(set);
    }
    // Only an enabled will needs a valid topic, so a will can be disabled while its topic is
    // empty.
    if (will.Enabled) {
      const std::string problem = PublishTopicProblem(will.Topic, false);
      if (!problem.empty()) throw TbrzRefusal(problem);
    }
    MQTTComponent().SetLastWillTestament(will);
    WriteLog(EventLine::MQTTOptions("will", WillEcho()));
    if (properties.Document() && !MQTT5()) Diagnostic(FormatMsg(msg::kPropertiesAfterApi, "will"));
  });
}

}  // namespace brz

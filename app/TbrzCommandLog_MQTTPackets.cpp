// The MQTT commands that send a packet at once: subscribe, unsubscribe, publish, disconnect. Their
// base form runs as it always did; the members added (QoS, lists, payload forms, MQTT 5 options
// and properties) are checked strictly, and nothing is sent when a check fails.
#include <algorithm>
#include <utility>

#include "app/AppMessages.h"
#include "app/TbrzCommandLog_MQTT.h"
#include "common/Text.h"
#include "json/JSONEscape.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

namespace {

// Checks the arguments of the MQTT commands that send a packet and hands them to the MQTT
// component. Each command runs inside Guarded, so a TbrzRefusal thrown by any check ends it with a
// diagnostic before SessionForCommand or the component is reached. Subscribe and unsubscribe also
// keep FSubscriptions, under FSessionLock, in step with what was sent, so that Resubscribe can
// repeat it after a new session. Publish from the JSON command and from the plain path both end in
// PublishArguments, which gives the message up, holds it for SendHeldOutput, or publishes it.
constexpr int64_t kMaxInt32 = 2147483647;
// The largest subscription identifier accepted; it still fits the int32_t cast used when it is
// stored.
constexpr int64_t kMaxSubscriptionIdentifier = 268435455;

// An absent member leaves the default 0, so an omitted qos means QoS 0.
TmqttQoS ReadQoS(const TbrzCommandArgs& aArgs, const std::string& aName) {
  int64_t qos = 0;
  try {
    // Out-of-range or non-integer values are refused by Integer; the refusal is thrown again here
    // with the context prefix and the value as given, so qos 3 reads "qos must be 0, 1 or 2 (got
    // 3)".
    aArgs.Integer(aName, 0, 2, qos);
  } catch (const TbrzRefusal&) {
    throw TbrzRefusal(aArgs.Context() + aName + " must be 0, 1 or 2 (got " + ShownValue(aArgs.Document()->Node(aName)) +
                      ")");
  }
  return static_cast<TmqttQoS>(qos);
}

// Refuses members that only an MQTT 5 session can carry, naming them in the message.
void RequireMQTT5(bool aMQTT5, const std::string& aWhat) {
  if (!aMQTT5) throw TbrzRefusal(FormatMsg(msg::kNeedsMQTT5, aWhat.c_str()));
}

// One subscription of "topics": a filter string, or an object with the filter and its options.
TbrzWSTopic ReadSubscription(const IbrzObjectJSON& aItem, bool aMQTT5) {
  // A bare string is a filter at QoS 0 with no options, unescaped from its JSON form.
  if (aItem && aItem->JSONType() == TbrzJSONtype::brzJSONString) {
    return TbrzWSTopic(JSONUnescape(aItem->Value()), TmqttQoS::mtqsAtMostOnce);
  }
  // Null, numbers, lists and other non-object items are refused.
  if (!aItem || aItem->JSONType() != TbrzJSONtype::brzJSONObject)
    throw TbrzRefusal("each of topics must be a topic filter or an object {\"topic\": ...}");
  // The "topics[]." context makes refusals from this item name the member under topics.
  const TbrzCommandArgs item(aItem->JSONObject(), "topics[].");
  item.RefuseUnknown({"topic", "qos", "nolocal", "retainaspublished", "retainhandling"});
  std::string filter;
  if (!item.String("topic", filter)) throw TbrzRefusal("each of topics needs \"topic\"");
  TbrzWSTopic topic(filter, ReadQoS(item, "qos"));
  uint8_t options = 0;
  bool flag = false;
  int64_t handling = 0;
  // Subscription option bits: nolocal sets 0x04, retainaspublished 0x08, and retainhandling fills
  // bits 4–5. For example, nolocal true with retainhandling 2 gives 0x04 | 0x20 = 0x24. False
  // flags leave their bits clear.
  if (item.Bool("nolocal", flag) && flag) options |= 0x04;
  if (item.Bool("retainaspublished", flag) && flag) options |= 0x08;
  if (item.Integer("retainhandling", 0, 2, handling)) options |= static_cast<uint8_t>(handling << 4);
  // The test is on presence, not value, so even {"nolocal": false} is refused on a session that is
  // not MQTT 5.
  if (item.Has("nolocal") || item.Has("retainaspublished") || item.Has("retainhandling"))
    RequireMQTT5(aMQTT5, "nolocal, retainaspublished and retainhandling");
  topic.SetOptions(options);
  return topic;
}

}  // namespace

// Builds one subscription from topic/qos and/or topics, validates every filter and the properties,
// then subscribes and records it for Resubscribe.
void TbrzCommandLog_MQTT::CommandSubscribe() {
  Guarded("subscribe", [this] {
    const TbrzCommandArgs args = Args();
    NoteUnknownMembers("subscribe", args, {"topic", "qos", "topics", "properties"});
    const bool v5 = MQTT5();
    TSubscription subscription;
    // The single form is used when topic is given or topics is absent, so a subscribe with neither
    // sends the base topic value as before. topic and topics together go into one subscription.
    if (args.Has("topic") || !args.Has("topics")) {
      subscription.Topics.Add(ParamValue("topic", Params()).AsText(), ReadQoS(args, "qos"));
    } else if (args.Has("qos")) {
      throw TbrzRefusal("qos goes with topic; give each of topics its own qos");
    }
    std::vector<IbrzObjectJSON> items;
    if (args.List("topics", items)) {
      if (items.empty()) throw TbrzRefusal("topics must not be empty");
      for (const IbrzObjectJSON& item : items) {
        const TbrzWSTopic topic = ReadSubscription(item, v5);
        // Add returns the new entry, which receives the item's option bits.
        subscription.Topics.Add(topic.Topic(), topic.QoS()).SetOptions(topic.Options());
      }
    }
    // Every filter, including the single one, is checked before anything is sent.
    for (const TbrzWSTopic& topic : subscription.Topics) {
      const std::string problem = TopicFilterProblem(topic.Topic());
      if (!problem.empty()) throw TbrzRefusal(problem);
    }
    const TbrzCommandArgs properties = args.Object("properties");
    if (properties.Document()) {
      RequireMQTT5(v5, "properties");
      properties.RefuseUnknown({"subscriptionidentifier", "userproperties"});
      int64_t identifier = 0;
      // The send flag is whether the member was given. When it is absent, identifier stays 0 and
      // is not sent.
      subscription.Properties.SetSendSubscriptionIdentifier(
          properties.Integer("subscriptionidentifier", 1, kMaxSubscriptionIdentifier, identifier));
      subscription.Properties.SetSubscriptionIdentifier(static_cast<int32_t>(identifier));
      std::vector<std::string> lines;
      if (properties.UserProperties("userproperties", lines)) subscription.Properties.SetUserProperties(lines);
      // Set for any properties object, even an empty one, so the component is given the properties
      // pointer.
      subscription.HasProperties = true;
    }
    // The session is checked only after validation, so a malformed command is refused even when
    // there is no session.
    if (!SessionForCommand("subscribe")) return;
    MQTTComponent().Subscribe(subscription.Topics, subscription.HasProperties ? &subscription.Properties : nullptr);
    // The subscription is recorded only after Subscribe was called, so one that was refused or not
    // sent is never resubscribed.
    std::lock_guard<std::mutex> guard(FSessionLock);
    FSubscriptions.push_back(std::move(subscription));
  });
}

void TbrzCommandLog_MQTT::CommandUnSubscribe() {
  Guarded("unsubscribe", [this] {
    const TbrzCommandArgs args = Args();
    NoteUnknownMembers("unsubscribe", args, {"topic", "topics", "properties"});
    TbrzWSTopics topics;
    // Same rule as subscribe: the base topic is used when topic is given or topics is absent.
    if (args.Has("topic") || !args.Has("topics")) topics.Add(ParamValue("topic", Params()).AsText());
    std::vector<IbrzObjectJSON> items;
    if (args.List("topics", items)) {
      if (items.empty()) throw TbrzRefusal("topics must not be empty");
      for (const IbrzObjectJSON& item : items) {
        // Unlike subscribe, topics items have no object form here; only strings are accepted.
        if (!item || item->JSONType() != TbrzJSONtype::brzJSONString)
          throw TbrzRefusal("each of topics must be a topic filter (a string)");
        topics.Add(JSONUnescape(item->Value()));
      }
    }
    for (const TbrzWSTopic& topic : topics) {
      const std::string problem = TopicFilterProblem(topic.Topic());
      if (!problem.empty()) throw TbrzRefusal(problem);
    }
    const TbrzCommandArgs properties = args.Object("properties");
    TbrzWSMQTTUnsubscribe_Properties set;
    if (properties.Document()) {
      RequireMQTT5(MQTT5(), "properties");
      properties.RefuseUnknown({"userproperties"});
      std::vector<std::string> lines;
      if (properties.UserProperties("userproperties", lines)) set.SetUserProperties(lines);
    }
    if (!SessionForCommand("unsubscribe")) return;
    MQTTComponent().UnSubscribe(topics, properties.Document() ? &set : nullptr);
    // Resubscribe no longer makes what was given up.
    std::lock_guard<std::mutex> guard(FSessionLock);
    // Filters are dropped from each recorded subscription by exact text match, and the others keep
    // their QoS and options. For example, recorded [a,b] and [c], unsubscribing b and c leaves
    // [a], and the emptied second entry is erased.
    for (TSubscription& subscription : FSubscriptions) {
      TbrzWSTopics kept;
      for (const TbrzWSTopic& old : subscription.Topics) {
        bool dropped = false;
        for (const TbrzWSTopic& gone : topics) dropped = dropped || gone.Topic() == old.Topic();
        if (!dropped) kept.Add(old.Topic(), old.QoS()).SetOptions(old.Options());
      }
      subscription.Topics = kept;
    }
    FSubscriptions.erase(std::remove_if(FSubscriptions.begin(), FSubscriptions.end(),
                                        [](const TSubscription& s) { return s.Topics.Count() == 0; }),
                         FSubscriptions.end());
  });
}

// Refuses a publish with no payload member but a stray member, reads the base arguments and the
// MQTT 5 properties, then passes everything to PublishArguments.
void TbrzCommandLog_MQTT::CommandPublish() {
  Guarded("publish", [this] {
    const TbrzCommandArgs args = Args();
    const std::initializer_list<const char*> known = {"topic", "text", "hex", "base64", "qos", "retain", "properties"};
    // Without a payload member an unknown one is most likely the payload misnamed: sending an empty
    // message instead would lose it.
    if (!args.Has("text") && !args.Has("hex") && !args.Has("base64")) {
      for (const std::string& name : args.Unknown(known)) {
        // When the args are the command document itself, its own message and protocol members are
        // not stray payload names.
        if (!Params() && (name == "message" || name == "protocol")) continue;
        throw TbrzRefusal(FormatMsg(msg::kPublishNoPayload, name.c_str()) + DidYouMean(name, known));
      }
    }
    NoteUnknownMembers("publish", args, known);
    // The base arguments are read as the base reads them, in this order: retain, qos, topic, text.
    const IbrzObjectJSON params = Params();
    // Retain is set only by the exact text "true".
    const bool retain = ParamValue("retain", params).AsText() == "true";
    const TbrzParamValue qosValue = ParamValue("qos", params);
    // The qos is not range-checked here. PublishArguments maps it and warns about values outside
    // 0..2.
    const int32_t q = qosValue.AsInteger();
    const std::string topic = ParamValue("topic", params).AsText();
    std::string payload;
    // Taken out of the command document, not copied: a big payload is held once.
    if (args.Has("hex") || args.Has("base64")) args.TakePayload(payload);
    else payload = TakeParamText("text", params);

    const TbrzCommandArgs properties = args.Object("properties");
    TbrzWSMQTTPublish_Properties set;
    bool aliasGiven = false;
    if (properties.Document()) {
      RequireMQTT5(MQTT5(), "properties");
      properties.RefuseUnknown({"messageexpiry", "contenttype", "payloadformat", "responsetopic", "correlationdata",
                                "topicalias", "userproperties"});
      int64_t number = 0;
      std::string text;
      std::vector<std::string> lines;
      // Unlike the will, a message expiry of 0 is refused here.
      if (properties.Integer("messageexpiry", 1, kMaxInt32, number))
        set.SetMessageExpiryInterval(static_cast<int32_t>(number));
      if (properties.String("contenttype", text)) set.SetContentType(text);
      if (properties.Integer("payloadformat", 0, 1, number)) {
        set.SetPayloadFormat(number == 1 ? TwsMQTTPayloadFormat::mqpfUTF8 : TwsMQTTPayloadFormat::mqpfUnspecified);
        // The UTF-8 check runs on the payload that was already taken, whichever member it came
        // from.
        if (number == 1 && !IsValidUTF8(payload)) throw TbrzRefusal("payloadformat 1 needs a UTF-8 payload");
      }
      if (properties.String("responsetopic", text)) {
        const std::string problem = PublishTopicProblem(text, false);
        if (!problem.empty()) throw TbrzRefusal("properties.responsetopic: " + problem);
        set.SetResponseTopic(text);
      }
      if (properties.Binary("correlationdata", text)) set.SetCorrelationData(text);
      if (properties.Integer("topicalias", 1, 65535, number)) {
        set.SetTopicAlias(static_cast<int32_t>(number));
        // aliasGiven is passed to the topic check in PublishArguments.
        aliasGiven = true;
      }
      if (properties.UserProperties("userproperties", lines)) set.SetUserProperties(lines);
    }
    PublishArguments(topic, std::move(payload), q, qosValue.AsText(), retain, properties.Document() ? &set : nullptr,
                     aliasGiven);
  });
}

// Shared end of the JSON and plain publish paths: checks the topic, maps the QoS, handles a failed
// session set-up, then holds or publishes.
void TbrzCommandLog_MQTT::PublishArguments(const std::string& aTopic, std::string aPayload, int32_t aQoS,
                                           const std::string& aQoSText, bool aRetain,
                                           const TbrzWSMQTTPublish_Properties* aProperties, bool aAliasGiven,
                                           bool aHold) {
  // Only 1 and 2 map to QoS 1 and 2. Any other number, such as 5 or -1, becomes QoS 0, and the
  // diagnostic below reports it.
  const TmqttQoS qos = aQoS == 1   ? TmqttQoS::mtqsAtLeastOnce
                       : aQoS == 2 ? TmqttQoS::mtqsExactlyOnce
                                   : TmqttQoS::mtqsAtMostOnce;
  const std::string problem = PublishTopicProblem(aTopic, aAliasGiven);
  if (!problem.empty()) throw TbrzRefusal(problem);
  // The base publishes any other qos at QoS 0; so do we, saying so.
  if (aQoS < 0 || aQoS > 2) Diagnostic(FormatMsg(msg::kPublishQoSFallback, aQoSText.c_str()));
  // When the awaited session failed, a QoS 0 message is recorded as given up on the outbox and not
  // published. A QoS 1/2 message is reported and still passed on.
  if (SessionSetUpFailed()) {
    // The session this publish was meant for never came: QoS 0 is given up, QoS 1/2 waits on.
    if (qos == TmqttQoS::mtqsAtMostOnce)
      return MQTTComponent().Outbox().NoteGivenUp(
          FormatMsg(msg::kPublishNotSentQoS0, aTopic.c_str(), SessionFailure().c_str()));
    Diagnostic(FormatMsg(msg::kPublishWaitsForSession, aTopic.c_str(), static_cast<int>(qos), SessionFailure().c_str()));
  }
  // Holding applies only without properties. FPublishHeld makes SendHeldOutput flush the engine
  // later.
  if (aHold && !aProperties) {
    MQTTComponent().PublishHeld(aTopic, std::move(aPayload), qos, aRetain);
    FPublishHeld = true;
    return;
  }
  MQTTComponent().Publish(aTopic, std::move(aPayload), qos, aRetain, aProperties);
}

// Returns false during set-up so that the text takes the general path, which waits for the
// session. Otherwise it parses the text into FPlainPublish for RunPlainCommand.
bool TbrzCommandLog_MQTT::TakePlainCommand(const std::string& aText) {
  // A publish given while a session is set up waits for it: the general path does that.
  if (FGate.State() == TbrzSessionGate::TState::SettingUp) return false;
  return ReadPlainPublish(aText, FPlainPublish);
}

void TbrzCommandLog_MQTT::RunPlainCommand() {
  Guarded("publish", [this] {
    // The payload is moved out of FPlainPublish, so each parsed plain publish is sent once. The
    // QoS text is empty, so a fallback diagnostic shows no value.
    PublishArguments(FPlainPublish.Topic, std::move(FPlainPublish.Payload), FPlainPublish.QoS, std::string(),
                     FPlainPublish.Retain, nullptr, false, HoldOutput());
  });
}

void TbrzCommandLog_MQTT::SendHeldOutput() {
  // The flag is cleared before sending, and the call does nothing when nothing was held or there
  // is no engine.
  if (!FPublishHeld) return;
  FPublishHeld = false;
  if (TbrzWSProtocol_MQTT_Client* engine = MQTTEngine()) engine->SendPending();
}

// Sends a plain disconnect, or an MQTT 5 one with a reason code and properties. A failed awaited
// session is reported instead.
void TbrzCommandLog_MQTT::CommandDisconnect() {
  Guarded("disconnect", [this] {
    const TbrzCommandArgs args = Args();
    NoteUnknownMembers("disconnect", args, {"reasoncode", "properties"});
    const TbrzCommandArgs properties = args.Object("properties");
    // Without any session the base sends nothing either; one that was awaited and failed says so.
    if (SessionSetUpFailed()) return (void)SessionForCommand("disconnect");
    // Without a reasoncode or properties, the base disconnect is sent and MQTT 5 is not required.
    if (!args.Has("reasoncode") && !properties.Document()) return MQTTComponent().Disconnect();
    RequireMQTT5(MQTT5(), "reasoncode and properties");
    int64_t code = 0;
    // An absent reasoncode leaves 0.
    args.Integer("reasoncode", 0, 255, code);
    TbrzWSMQTTDisconnect_Properties set;
    if (properties.Document()) {
      properties.RefuseUnknown({"sessionexpiry", "reasonstring", "userproperties"});
      int64_t number = 0;
      std::string text;
      std::vector<std::string> lines;
      // The send flag follows presence, and 0 is an accepted session expiry.
      set.SetSendSessionExpiryInterval(properties.Integer("sessionexpiry", 0, kMaxInt32, number));
      set.SetSessionExpiryInterval(static_cast<int32_t>(number));
      if (properties.String("reasonstring", text)) set.SetReasonString(text);
      if (properties.UserProperties("userproperties", lines)) set.SetUserProperties(lines);
    } else {
      // Without properties, no session expiry is sent.
      set.SetSendSessionExpiryInterval(false);
    }
    MQTTComponent().Disconnect(static_cast<int32_t>(code), &set);
  });
}

}  // namespace brz

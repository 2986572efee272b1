// The session driven with bytes and a fake clock only: what it sends, what it raises, what it counts.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/EngineMessages.h"
#include "mqtt/MQTTMessages.h"
#include "mqtt/session/TbrzMQTTSession.h"
#include "tests/support/TestSupport.h"

namespace brz::test {
namespace {

using Q = TmqttQoS;
using V = TwsMQTTVersion;

// A session with a recording sink; events are lines, output is hex.
struct Harness : TbrzMQTTSessionEvents {
  // Options() on the session sets the version and client identifier C before anything is opened.
  explicit Harness(V aVersion = V::mqtt311) {
    Session.Options().Version = aVersion;
    Session.Options().ClientId = "C";
  }
  // A session on options shared with others, with its own client identifier.
  Harness(std::shared_ptr<const TbrzMQTTSessionOptions> aShared, std::string aClientId)
      : Session(this, std::move(aShared), std::move(aClientId)) {}

  // Opens and takes CONNECT; with a CONNACK, feeds it and takes its output too.
  void Up(const std::string& aConnack = "20 02 00 00") {
    // Open writes CONNECT; it is taken and dropped so tests see only what follows.
    Session.Open(Now);
    Session.TakeOutput();
    // An empty aConnack leaves the session waiting for its CONNACK.
    if (!aConnack.empty()) Feed(aConnack);
    Session.TakeOutput();
    // Events from connecting are cleared, so each test checks only its own.
    Events.clear();
  }
  void Feed(const std::string& aHex) {
    const Bytes bytes = Hex(aHex);
    // Each read is stamped with Now, which keep-alive and retry deadlines are measured against.
    Session.Receive(bytes.data(), bytes.size(), Now);
  }
  std::string Out() { return ToHex(Session.TakeOutput()); }
  uint16_t Publish(const std::string& aPayload, Q aQoS) { return Session.Publish("t", aPayload, aQoS); }

  void OnConnack(const TbrzWSMQTTCONNACK& a) override {
    Events.push_back("connack " + std::to_string(a.Session()) + " " + std::to_string(a.ReasonCode()));
  }
  void OnPublish(TbrzWSMQTTPUBLISH& a) override {
    Events.push_back("publish " + a.Topic() + " " + a.Payload() + " q" + std::to_string(static_cast<int>(a.QoS())));
  }
  void OnAck(TmqttControlPacket aKind, const TbrzWSMQTTAck& a, bool aDowngraded) override {
    static const char* const kNames[] = {"puback", "pubrec", "pubrel", "pubcomp"};
    // kNames is indexed by packet type minus 4: PUBACK 4, PUBREC 5, PUBREL 6, PUBCOMP 7.
    Events.push_back(std::string(kNames[static_cast<int>(aKind) - 4]) + " " + std::to_string(a.PacketIdentifier()) +
                     " " + std::to_string(a.ReasonCode()) + (aDowngraded ? " downgraded" : ""));
  }
  void OnCodes(TmqttControlPacket aKind, const TbrzWSMQTTCodesPacket& a) override {
    std::string line = aKind == TmqttControlPacket::mtcpSUBACK ? "suback " : "unsuback ";
    line += std::to_string(a.PacketIdentifier());
    for (const auto& code : a.Codes()) line += " " + std::to_string(code.ReasonCode);
    Events.push_back(line);
  }
  void OnPingResponse() override { Events.push_back("pingresp"); }
  void OnDisconnect(const TbrzWSMQTTDISCONNECT& a) override {
    Events.push_back("disconnect " + std::to_string(a.ReasonCode()));
  }
  void OnAuth(const TbrzWSMQTTAUTH& a) override { Events.push_back("auth " + std::to_string(a.ReasonCode())); }
  void OnNotice(const std::string& aText) override { Events.push_back("notice: " + aText); }
  void OnKeepAliveTimeout() override { Events.push_back("keepalive timeout"); }
  void OnProtocolError(const std::string& aText) override { Events.push_back("error: " + aText); }

  // Milliseconds: a 10-second keep-alive interval shows up as a deadline 10000 later.
  uint64_t Now = 1000;
  // Used by the default constructor; the shared-options constructor builds Session in its own
  // initializer list instead.
  TbrzMQTTSession Session{this};
  std::vector<std::string> Events;
};

using Lines = std::vector<std::string>;

TEST(MQTTSession, OpenQueuesConnectAndPublishesWaitForTheConnack) {
  Harness h;
  h.Session.Options().KeepAlive.Interval = 60;
  h.Session.Open(h.Now);
  // CONNECT for 3.1.1: version 04, flags 02, keep alive 00 3C = 60, client identifier C.
  EXPECT_EQ(h.Out(), "10 0D 00 04 4D 51 54 54 04 02 00 3C 00 01 43");
  // Before the CONNACK a QoS 1 publish is held and returns 0.
  EXPECT_EQ(h.Publish("x", Q::mtqsAtLeastOnce), 0);
  EXPECT_EQ(h.Publish("y", Q::mtqsAtMostOnce), 1);  // QoS 0 goes at once
  // Only the QoS 0 publish is written; the QoS 1 one is counted as unfinished.
  EXPECT_EQ(h.Out(), "30 04 00 01 74 79");
  EXPECT_EQ(h.Session.Unfinished(), 1);
  h.Feed("20 02 00 00");
  EXPECT_EQ(h.Events, Lines{"connack 0 0"});
  // A new session numbers from 1 again.
  EXPECT_EQ(h.Out(), "32 06 00 01 74 00 01 78");
  // Ready follows an accepted CONNACK, and its reason code stays readable afterwards.
  EXPECT_TRUE(h.Session.IsReady());
  EXPECT_EQ(h.Session.LastConnackReasonCode(), 0);
}

TEST(MQTTSession, EachPacketIsBuiltFromItsOwnArgumentsAlone) {
  Harness h(V::mqtt5);
  // The MQTT 5 CONNACK ends with an empty property block, 00.
  h.Up("20 03 00 00 00");
  TbrzWSMQTTPublish_Properties utf8;
  utf8.SetPayloadFormat(TwsMQTTPayloadFormat::mqpfUTF8);
  TbrzWSTopics topics;
  topics.Add("t", Q::mtqsAtLeastOnce);
  // The UTF-8 payload format given to the first publish must not reach the second, which has an
  // empty 00 block. Subscribe option byte 01 is QoS 1, AUTH(false) carries reason 0x18, and
  // DISCONNECT writes reason 00 with an empty block.
  const std::pair<std::function<void()>, std::string> steps[] = {
      {[&] { h.Session.Publish("t", "x", Q::mtqsAtMostOnce, false, &utf8); }, "30 07 00 01 74 02 01 01 78"},
      // Nothing of the properties before stays behind.
      {[&] { h.Session.Publish("t", "x", Q::mtqsAtMostOnce); }, "30 05 00 01 74 00 78"},
      {[&] { h.Session.Subscribe(topics); }, "82 07 00 03 00 00 01 74 01"},
      {[&] { h.Session.Unsubscribe(topics); }, "A2 06 00 04 00 00 01 74"},
      {[&] { h.Session.Ping(); }, "C0 00"},
      {[&] { h.Session.Auth(false); }, "F0 02 18 00"},
      {[&] { h.Session.Disconnect(); }, "E0 02 00 00"},
  };
  for (const auto& [command, bytes] : steps) {
    command();
    EXPECT_EQ(h.Out(), bytes);
  }
  // Without a transport nothing is queued, and nothing is left for the next one.
  h.Session.Closed(h.Now);
  h.Session.Subscribe(topics);
  h.Session.Ping();
  // HasOutput is false: neither the SUBSCRIBE nor the PINGREQ issued after Closed was kept.
  EXPECT_FALSE(h.Session.HasOutput());
}

TEST(MQTTSession, OutboundFlowsEndWithTheirAcknowledgement) {
  struct Case {
    const char* name;
    V version;
    Q qos;
    std::vector<std::pair<std::string, std::string>> replies;  // bytes from the broker -> bytes sent back
    Lines events;
    // The session's counters once the flow has ended.
    int64_t givenUp, downgraded;
  };
  // 0x87 = 135 refuses the PUBACK and 0x97 = 151 the PUBREC; both end the flow as given up. A
  // refused PUBREC is still answered with PUBREL 62 02 00 01.
  const Case cases[] = {
      {"QoS 1", V::mqtt311, Q::mtqsAtLeastOnce, {{"40 02 00 01", ""}}, {"puback 1 0"}, 0, 0},
      {"QoS 2", V::mqtt311, Q::mtqsExactlyOnce, {{"50 02 00 01", "62 02 00 01"}, {"70 02 00 01", ""}},
       {"pubrec 1 0", "pubcomp 1 0"}, 0, 0},
      {"QoS 2 answered with PUBACK", V::mqtt311, Q::mtqsExactlyOnce, {{"40 02 00 01", ""}},
       {"notice: publish 1 (QoS 2) acknowledged with PUBACK: the broker downgraded it to QoS 1, exactly-once "
        "delivery is not assured",
        "puback 1 0 downgraded"},
       0, 1},
      {"PUBACK refused", V::mqtt5, Q::mtqsAtLeastOnce, {{"40 03 00 01 87", ""}}, {"puback 1 135"}, 1, 0},
      {"PUBREC refused", V::mqtt5, Q::mtqsExactlyOnce, {{"50 03 00 01 97", "62 02 00 01"}}, {"pubrec 1 151"}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.version);
    // MQTT 5 CONNACKs carry a property length byte, hence the extra 00.
    h.Up(c.version == V::mqtt5 ? "20 03 00 00 00" : "20 02 00 00");
    // A fresh session per case, so the publish gets identifier 1.
    EXPECT_EQ(h.Publish("x", c.qos), 1);
    // The PUBLISH bytes are discarded; only the replies to the broker's packets are compared.
    h.Out();
    EXPECT_EQ(h.Session.InFlight(), 1);
    for (const auto& [in, out] : c.replies) {
      h.Feed(in);
      EXPECT_EQ(h.Out(), out);
    }
    EXPECT_EQ(h.Events, c.events);
    // Every flow, whether completed, refused or downgraded, leaves nothing unfinished.
    EXPECT_EQ(h.Session.Unfinished(), 0);
    EXPECT_EQ(h.Session.GivenUp(), c.givenUp);
    EXPECT_EQ(h.Session.Downgraded(), c.downgraded);
  }
}

TEST(MQTTSession, InboundQoS2IsAnsweredEveryTimeButDeliveredOnceUntilItsPubrel) {
  Harness h;
  h.Up();
  // Each inbound QoS 2 PUBLISH is answered with PUBREC, and its identifier is held until PUBREL.
  // While held, a repeat (3C carries the DUP bit 08) is answered but not delivered. After the
  // PUBREL is answered with PUBCOMP, identifier 11 arriving again counts as a new message.
  const std::pair<std::string, std::string> steps[] = {
      {"30 04 00 01 74 61", ""},                   // QoS 0
      {"32 06 00 01 74 00 0A 62", "40 02 00 0A"},  // QoS 1
      {"34 06 00 01 74 00 0B 63", "50 02 00 0B"},  // QoS 2
      {"3C 06 00 01 74 00 0B 63", "50 02 00 0B"},  // the same again, DUP: answered, not delivered
      {"62 02 00 0B", "70 02 00 0B"},              // PUBREL
      {"34 06 00 01 74 00 0B 64", "50 02 00 0B"},  // the identifier is free again: a new message
  };
  for (const auto& [in, out] : steps) {
    h.Feed(in);
    EXPECT_EQ(h.Out(), out) << in;
  }
  // The PUBREL reaches OnAck as pubrel 11 0; four publishes are delivered out of five PUBLISH
  // packets.
  EXPECT_EQ(h.Events, (Lines{"publish t a q0", "publish t b q1", "publish t c q2", "pubrel 11 0", "publish t d q2"}));
}

TEST(MQTTSession, SessionsSharingOptionsKeepTheirOwnIdentifiersAndFlows) {
  TbrzMQTTSessionOptions options;
  options.ClientId = "shared";
  options.KeepAlive.Interval = 60;
  options.InflightMaximum = 1;
  const auto shared = std::make_shared<const TbrzMQTTSessionOptions>(options);
  // Both sessions read one options object but replace its client identifier, shared, with A and B.
  Harness a(shared, "A"), b(shared, "B");
  EXPECT_EQ(a.Session.ClientId(), "A");
  a.Session.Open(a.Now);
  b.Session.Open(b.Now);
  EXPECT_EQ(a.Out(), "10 0D 00 04 4D 51 54 54 04 02 00 3C 00 01 41");
  EXPECT_EQ(b.Out(), "10 0D 00 04 4D 51 54 54 04 02 00 3C 00 01 42");
  a.Feed("20 02 00 00");
  b.Feed("20 02 00 00");
  a.Out();
  b.Out();
  // Packet identifiers and windows are per session: each starts at 1, each window holds one.
  EXPECT_EQ(a.Publish("x", Q::mtqsAtLeastOnce), 1);
  // With InflightMaximum 1, a's second QoS 1 publish waits and returns 0, while b's window is its
  // own.
  EXPECT_EQ(a.Publish("y", Q::mtqsAtLeastOnce), 0);
  EXPECT_EQ(b.Publish("z", Q::mtqsAtLeastOnce), 1);
  EXPECT_EQ(a.Out(), "32 06 00 01 74 00 01 78");
  EXPECT_EQ(b.Out(), "32 06 00 01 74 00 01 7A");
  a.Feed("40 02 00 01");
  // a's PUBACK frees its single slot, so the waiting publish goes out with identifier 2; b sends
  // nothing new.
  EXPECT_EQ(a.Out(), "32 06 00 01 74 00 02 79");
  EXPECT_EQ(b.Out(), "");
  EXPECT_EQ(a.Session.InFlight(), 1);
  EXPECT_EQ(b.Session.InFlight(), 1);
  // Inbound QoS 2 identifiers too: the same one is a new message on the other session.
  a.Events.clear();
  b.Events.clear();
  for (Harness* h : {&a, &b}) h->Feed("34 06 00 01 74 00 0B 63");
  // a still holds identifier 11 from the loop, so the repeat is not delivered; b delivered its own
  // copy once.
  a.Feed("34 06 00 01 74 00 0B 63");
  EXPECT_EQ(a.Events, Lines{"publish t c q2"});
  EXPECT_EQ(b.Events, Lines{"publish t c q2"});
  // Changing one session's options copies them for it alone, its identifier kept.
  a.Session.Options().KeepAlive.Interval = 10;
  EXPECT_EQ(a.Session.Options().ClientId, "A");
  // The shared object and b keep 60; a now runs on a private copy.
  EXPECT_EQ(shared->KeepAlive.Interval, 60);
  EXPECT_EQ(b.Session.Options().KeepAlive.Interval, 60);
  a.Session.Closed(a.Now);
  b.Session.Closed(b.Now);
  a.Session.Open(a.Now);
  b.Session.Open(b.Now);
  // a's reopened CONNECT carries keep alive 0A = 10, while b's is still 3C.
  EXPECT_EQ(a.Out(), "10 0D 00 04 4D 51 54 54 04 02 00 0A 00 01 41");
  EXPECT_EQ(b.Out(), "10 0D 00 04 4D 51 54 54 04 02 00 3C 00 01 42");
}

TEST(MQTTSession, TheWindowHoldsPublishesBackAndAcknowledgementsLetThemGo) {
  Harness h;
  h.Session.Options().InflightMaximum = 2;
  h.Up();
  EXPECT_EQ(h.Publish("1", Q::mtqsAtLeastOnce), 1);
  EXPECT_EQ(h.Publish("2", Q::mtqsAtLeastOnce), 2);
  // Window 2 is full after identifiers 1 and 2, so later publishes of any QoS wait and return 0.
  EXPECT_EQ(h.Publish("3", Q::mtqsAtLeastOnce), 0);
  EXPECT_EQ(h.Publish("4", Q::mtqsExactlyOnce), 0);
  EXPECT_EQ(h.Out(), "32 06 00 01 74 00 01 31 32 06 00 01 74 00 02 32");
  EXPECT_EQ(h.Session.Waiting(), 2);
  // One read with both acknowledgements: the two waiting ones leave together, after nothing else.
  h.Feed("40 02 00 01 40 02 00 02");
  // Released in order as identifiers 3 and 4; 34 marks the second as QoS 2.
  EXPECT_EQ(h.Out(), "32 06 00 01 74 00 03 33 34 06 00 01 74 00 04 34");
  EXPECT_EQ(h.Session.Waiting(), 0);
  EXPECT_EQ(h.Session.InFlight(), 2);

  // MQTT 5: the broker's Receive Maximum (1 here) bounds the window.
  Harness v5(V::mqtt5);
  // CONNACK property 21 00 01 is Receive Maximum 1, which becomes the window.
  v5.Up("20 06 00 00 03 21 00 01");
  EXPECT_EQ(v5.Session.Window(), 1);
  EXPECT_EQ(v5.Publish("1", Q::mtqsAtLeastOnce), 1);
  EXPECT_EQ(v5.Publish("2", Q::mtqsAtLeastOnce), 0);
  // Under MQTT 5 the PUBLISH carries an empty property block, hence 32 07.
  EXPECT_EQ(v5.Out(), "32 07 00 01 74 00 01 00 31");
}

TEST(MQTTSession, AFullOutboxRefusesAndAPublishWithoutTransportIsDropped) {
  Harness h;
  // No Open, so publishes either wait for a connection or are dropped. OutboxMaximum 1 lets one
  // QoS 1 publish wait.
  h.Session.Options().OutboxMaximum = 1;
  EXPECT_EQ(h.Publish("1", Q::mtqsAtLeastOnce), 0);
  EXPECT_EQ(h.Publish("2", Q::mtqsAtLeastOnce), 0);
  // QoS 0 cannot wait: it is dropped with a notice, yet the call returns 1.
  EXPECT_EQ(h.Publish("3", Q::mtqsAtMostOnce), 1);
  EXPECT_EQ(h.Events, (Lines{"notice: publish to 't' refused: 1 publishes already wait for a connection",
                             "notice: publish to 't' (QoS 0) dropped: no connection"}));
  // Both the refused and the dropped publish count as given up.
  EXPECT_EQ(h.Session.GivenUp(), 2);
  EXPECT_EQ(h.Session.Waiting(), 1);
  EXPECT_FALSE(h.Session.HasOutput());
}

TEST(MQTTSession, KeepAliveOnDeadlines) {
  Harness h;
  h.Session.Options().KeepAlive.Interval = 10;
  h.Session.Options().KeepAlive.Timeout = 5;
  h.Now = 1000;
  h.Up();
  // Deadline = 1000 + 10 s = 11000.
  EXPECT_EQ(h.Session.NextDeadline(), 11000u);
  // Traffic moves the ping.
  h.Session.Tick(h.Now = 6000);
  EXPECT_EQ(h.Out(), "");
  // An outgoing publish at 6000 pushes the ping to 6000 + 10000 = 16000.
  h.Publish("x", Q::mtqsAtMostOnce);
  h.Out();
  EXPECT_EQ(h.Session.NextDeadline(), 16000u);
  // Ping due; the PINGRESP is awaited for Timeout.
  h.Session.Tick(h.Now = 16000);
  EXPECT_EQ(h.Out(), "C0 00");
  // While a PINGRESP is awaited, the deadline is the ping time plus Timeout: 16000 + 5000.
  EXPECT_EQ(h.Session.NextDeadline(), 21000u);
  h.Now = 17000;
  h.Feed("D0 00");
  // The PINGRESP at 17000 ends the wait. The next ping is due 10 s after the last send at 16000,
  // so 26000, not 27000.
  EXPECT_EQ(h.Session.NextDeadline(), 26000u);
  // An unanswered ping is a verdict, once.
  h.Session.Tick(h.Now = 26000);
  // The second ping goes at 26000, and its answer is due by 31000.
  EXPECT_EQ(h.Out(), "C0 00");
  h.Session.Tick(h.Now = 30999);
  // One millisecond early, so no verdict yet.
  EXPECT_TRUE(h.Events.empty() || h.Events.back() != "keepalive timeout");
  h.Session.Tick(h.Now = 31000);
  EXPECT_EQ(h.Events, (Lines{"pingresp", "keepalive timeout"}));
  // After the timeout no deadline remains, and no further ping is written.
  EXPECT_EQ(h.Session.NextDeadline(), 0u);
  EXPECT_EQ(h.Out(), "");
}

TEST(MQTTSession, KeepAliveOnTheOwnersTicks) {
  Harness h;
  h.Session.Options().KeepAlive.Interval = 1;
  h.Session.Options().KeepAlive.Timeout = 1;
  h.Session.Options().PingOnDeadline = false;
  h.Up();
  // With PingOnDeadline false the session offers no deadline; the owner drives keep-alive by
  // calling KeepAlive.
  EXPECT_EQ(h.Session.NextDeadline(), 0u);
  // KeepAlive returns true while the connection counts as alive; Interval 1 and Timeout 1 mean
  // 1000 ms on this clock.
  EXPECT_TRUE(h.Session.KeepAlive(h.Now += 1000));
  h.Feed("D0 00");
  EXPECT_TRUE(h.Session.KeepAlive(h.Now += 1000));
  EXPECT_TRUE(h.Session.KeepAlive(h.Now += 999));  // just short of the timeout
  // By now a ping has gone unanswered for longer than the 1000 ms timeout, so KeepAlive returns
  // false and the timeout event is raised once.
  EXPECT_FALSE(h.Session.KeepAlive(h.Now += 1001));
  // Three PINGREQs were written in all, and one PINGRESP arrived.
  EXPECT_EQ(h.Out(), "C0 00 C0 00 C0 00");
  EXPECT_EQ(h.Events, (Lines{"pingresp", "keepalive timeout"}));
}

TEST(MQTTSession, RetryResendsAgedFlowsAsPublishOrPubrel) {
  Harness h;
  h.Session.Options().Retry = {Q::mtqsAtLeastOnce, 1, 0};
  // Keep-alive is off, so every deadline in this test is a retry.
  h.Session.Options().KeepAlive.Enabled = false;
  h.Up();
  h.Publish("a", Q::mtqsAtLeastOnce);
  h.Publish("b", Q::mtqsExactlyOnce);
  // PUBREC for identifier 2 moves that QoS 2 flow on to awaiting PUBCOMP.
  h.Feed("50 02 00 02");
  h.Out();
  // The first resend is due 1000 ms after the flows were sent at 1000.
  EXPECT_EQ(h.Session.NextDeadline(), 2000u);
  h.Session.Tick(h.Now = 1999);
  EXPECT_EQ(h.Out(), "");
  h.Session.Tick(h.Now = 2000);
  // Identifier 1 is resent as its PUBLISH; identifier 2, already past PUBREC, is resent as PUBREL
  // 62 02 00 02.
  EXPECT_EQ(h.Out(), "32 06 00 01 74 00 01 61 62 02 00 02");
  EXPECT_EQ(h.Session.NextDeadline(), 3000u);
  h.Feed("40 02 00 01 70 02 00 02");
  EXPECT_EQ(h.Session.NextDeadline(), 0u);  // nothing left to retry
}

TEST(MQTTSession, AKeptSessionResendsInFirstSentOrderAndANewOneRequeues) {
  struct Case {
    const char* connack;
    std::string resent;
    int64_t givenUp;
  };
  const Case cases[] = {
      // Session present: PUBLISH with DUP where no PUBREC came, PUBREL where it did, same identifiers.
      {"20 02 01 00", "3A 06 00 01 74 00 01 31 3C 06 00 01 74 00 02 32 62 02 00 03", 0},
      // A new session: the released one cannot be completed; the others go again, numbered anew.
      {"20 02 00 00", "32 06 00 01 74 00 01 31 34 06 00 01 74 00 02 32", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connack);
    Harness h;
    h.Up();
    h.Publish("1", Q::mtqsAtLeastOnce);
    h.Publish("2", Q::mtqsExactlyOnce);
    h.Publish("3", Q::mtqsExactlyOnce);
    // Identifier 3 gets its PUBREC, so it is past the PUBLISH stage when the connection closes.
    h.Feed("50 02 00 03");
    h.Out();
    h.Session.Closed(h.Now);
    EXPECT_FALSE(h.Session.IsOpen());
    // Closing keeps all three flows.
    EXPECT_EQ(h.Session.Unfinished(), 3);
    h.Session.Open(h.Now);
    // The new CONNECT is discarded. Resends wait for the CONNACK, whose session-present flag
    // decides their form.
    h.Out();
    h.Feed(c.connack);
    // 3A and 3C are QoS 1 and QoS 2 with the DUP bit 08.
    EXPECT_EQ(h.Out(), c.resent);
    EXPECT_EQ(h.Session.GivenUp(), c.givenUp);
  }
}

TEST(MQTTSession, ProtocolViolationsStopTheSession) {
  struct Case {
    V version;
    const char* connack;  // fed first; empty: none
    const char* bytes;
    std::string error;
  };
  const std::string malformed = msg::kMQTTMalformedVarInteger;
  // The cases cover SUBACK, PINGRESP or AUTH before any CONNACK, and a second CONNACK. They also
  // cover QoS bits 11 (0x36), a topic byte FF that is not UTF-8, and five length bytes, either in
  // the fixed header or inside a PUBLISH property block.
  const Case cases[] = {
      {V::mqtt311, "", "90 03 00 01 00", msg::kMQTTPacketBeforeConnack},
      {V::mqtt311, "", "D0 00", msg::kMQTTPacketBeforeConnack},
      {V::mqtt311, "", "F0 00", msg::kMQTTPacketBeforeConnack},  // AUTH is no 3.1.1 packet
      {V::mqtt311, "20 02 00 00", "20 02 00 00", msg::kMQTTSecondConnack},
      {V::mqtt311, "20 02 00 00", "36 06 00 01 74 00 01 78", msg::kMQTTPublishQoS3},
      {V::mqtt311, "20 02 00 00", "30 04 00 01 FF 78", msg::kMQTTTopicNotUTF8},
      {V::mqtt311, "", "20 FF FF FF FF 01", malformed},
      {V::mqtt5, "20 03 00 00 00", "30 09 00 01 74 FF FF FF FF 01 78", malformed},  // inside the properties
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Harness h(c.version);
    // An empty connack leaves the session before its CONNACK.
    h.Up(c.connack);
    // Whatever follows the fault is not processed.
    h.Feed(std::string(c.bytes) + " 32 06 00 01 74 00 0A 62");
    h.Feed("32 06 00 01 74 00 0B 62");
    // Only the error is raised; neither trailing QoS 1 PUBLISH is delivered or acknowledged.
    EXPECT_EQ(h.Events, Lines{"error: " + c.error});
    EXPECT_EQ(h.Out(), "");
  }
  // Enhanced authentication may come before CONNACK under 5.0.
  Harness h(V::mqtt5);
  h.Up("");
  // AUTH with reason 0x18 = 24 is delivered, not treated as an error.
  h.Feed("F0 01 18");
  EXPECT_EQ(h.Events, Lines{"auth 24"});
}

TEST(MQTTSession, ARefusedConnackKeepsPublishesWaitingAndHintsAtTheVersion) {
  Harness h;
  h.Session.Open(h.Now);
  h.Publish("x", Q::mtqsAtLeastOnce);
  // Reason 05 refuses the connection, and the QoS 1 publish stays waiting rather than being given
  // up.
  h.Feed("20 02 00 05");
  EXPECT_EQ(h.Session.LastConnackReasonCode(), 5);
  EXPECT_FALSE(h.Session.IsReady());
  EXPECT_EQ(h.Session.Waiting(), 1);
  // Only the CONNECT, with the default keep alive 01 2C = 300; the refused session sends no
  // PUBLISH.
  EXPECT_EQ(h.Out(), "10 0D 00 04 4D 51 54 54 04 02 01 2C 00 01 43");

  Harness v5(V::mqtt5);
  v5.Session.Open(v5.Now);
  // 0x84 = 132 refuses the protocol version, and the version notice comes before the connack
  // event.
  v5.Feed("20 03 00 84 00");
  v5.Session.Closed(v5.Now);
  v5.Session.Open(v5.Now);
  // Closing after a refused CONNACK raises nothing. Closing a fresh open before any CONNACK raises
  // kMQTTClosedBeforeConnack5.
  v5.Session.Closed(v5.Now);
  ASSERT_EQ(v5.Events.size(), 3u);
  EXPECT_EQ(v5.Events[0].rfind("notice: the broker refused MQTT 5.0 (Unsupported Protocol Version)", 0), 0u);
  EXPECT_EQ(v5.Events[1], "connack 0 132");
  EXPECT_EQ(v5.Events[2], std::string("notice: ") + msg::kMQTTClosedBeforeConnack5);
}

TEST(MQTTSession, EverySplitOfAStreamGivesTheSameResult) {
  // CONNACK, QoS 1 and 2 publishes, SUBACK, PUBREL, a QoS 0 publish with a two-byte remaining
  // length, PINGRESP.
  std::string big = "20 02 00 00 32 06 00 01 74 00 0A 61 34 06 00 01 74 00 0B 62 90 04 00 01 00 01 62 02 00 0B "
                    "30 81 01 00 01 74";
  // 30 81 01 is remaining length 1 + 1·128 = 129: topic length 2, topic t and 126 payload bytes z.
  for (int i = 0; i < 126; ++i) big += " 7A";
  big += " D0 00";
  const Bytes all = Hex(big);
  // Each run opens a fresh session and discards its CONNECT. It then feeds the stream cut at the
  // given offsets and returns both the events and every byte sent back.
  auto run = [&all](const std::vector<size_t>& aCuts) {
    Harness h;
    h.Session.Open(h.Now);
    h.Out();
    size_t from = 0;
    for (size_t cut : aCuts) {
      // Pieces are fed straight from the buffer, cut - from bytes each.
      h.Session.Receive(all.data() + from, cut - from, h.Now);
      from = cut;
    }
    h.Session.Receive(all.data() + from, all.size() - from, h.Now);
    return std::make_pair(h.Events, h.Out());
  };
  const auto whole = run({});
  // Seven events: connack, three publishes, suback, pubrel and pingresp.
  ASSERT_EQ(whole.first.size(), 7u);
  EXPECT_EQ(whole.first[5], "publish t " + std::string(126, 'z') + " q0");
  // PUBACK for 10, PUBREC for 11, then PUBCOMP for 11 after the PUBREL.
  EXPECT_EQ(whole.second, "40 02 00 0A 50 02 00 0B 70 02 00 0B");
  // Every single cut, and then every byte as its own read, must give the same events and output.
  for (size_t cut = 1; cut < all.size(); ++cut) ASSERT_EQ(run({cut}), whole) << "split at " << cut;
  std::vector<size_t> everyByte;
  for (size_t cut = 1; cut < all.size(); ++cut) everyByte.push_back(cut);
  EXPECT_EQ(run(everyByte), whole);
}

}  // namespace
}  // namespace brz::test

// MQTT 5 property sets: outbound defaults, clamping, copies and block bytes; inbound parsing.
#include <gtest/gtest.h>

#include <functional>

#include "mqtt/MQTTMessages.h"
#include "tests/mqtt/MQTTTestHelpers.h"

namespace brz::test {
namespace {

using V = TwsMQTTVersion;
using Q = TmqttQoS;

// The CONNECT property block (length included) of a will-less CONNECT with client identifier ABC.
std::string ConnectBlock(TbrzWSMQTTMessage& aMessage) {
  // Keep alive 300 appears as 01 2C. No will flag is set, so nothing follows the client
  // identifier, and the helper can trim a fixed five bytes from the end.
  TBytes packet = aMessage.DoConnect(false, "", "", false, "", "", Q::mtqsAtMostOnce, false, true, 300);
  // The remaining length takes a second byte only when its first byte has the continuation bit
  // 0x80 set. That makes the fixed header 2 or 3 bytes here. For "10 24 ..." the 0x24 has no high
  // bit, giving 2.
  size_t header = (packet[1] & 0x80) != 0 ? 3 : 2;
  // Skips the fixed header and the 10 variable-header bytes before the properties: 00 04 M Q T T,
  // the version, the flags and two keep-alive bytes. It also drops the trailing 00 03 41 42 43 of
  // the client identifier, leaving the length byte and the properties, such as "14 11 ... 17 01".
  return ToHex(TBytes(packet.begin() + static_cast<long>(header) + 10, packet.end() - 5));
}

// Under MQTT 5 the property length is written even with the set disabled; it is a lone 00 and no
// property follows.
TEST(MQTTProperties, ConnectBlockDisabledIsOneZeroByte) {
  TbrzWSMQTTMessage message;
  Prepare(message, V::mqtt5);
  EXPECT_EQ(ConnectBlock(message), "00");
}

TEST(MQTTProperties, ConnectBlockWithDefaults) {
  TbrzWSMQTTMessage message;
  Prepare(message, V::mqtt5);
  message.ConnectProperties().SetEnabled(true);
  // Enabling writes the defaults in a fixed order: 11 Session Expiry 0, 21 Receive Maximum 65535,
  // 27 Maximum Packet Size 2147483647, 22 Topic Alias Maximum 0, 19 Request Response Information 0
  // and 17 Request Problem Information 1. That is 5+3+5+3+2+2 = 20 bytes, hence the 14. Remaining
  // length 0x24 = 36 covers 10 header bytes, the 21-byte block and 5 client identifier bytes.
  EXPECT_EQ(ToHex(message.DoConnect(false, "", "", false, "", "", Q::mtqsAtMostOnce, false, true, 300)),
            "10 24 00 04 4D 51 54 54 05 02 01 2C 14 11 00 00 00 00 21 FF FF 27 7F FF FF FF 22 00 00 19 00 17 01"
            " 00 03 41 42 43");
  // The set stays enabled for the next CONNECT.
  EXPECT_EQ(ConnectBlock(message), "14 11 00 00 00 00 21 FF FF 27 7F FF FF FF 22 00 00 19 00 17 01");
  // Nothing under MQTT 3.1.1.
  message.SetMQTTVersion(V::mqtt311);
  // Version byte 04 and no property length at all, though the set is still enabled. The remaining
  // length falls to 0x0F = 10 + 5.
  EXPECT_EQ(ToHex(message.DoConnect(false, "", "", false, "", "", Q::mtqsAtMostOnce, false, true, 300)),
            "10 0F 00 04 4D 51 54 54 04 02 01 2C 00 03 41 42 43");
}

// Each setter stores a value outside the protocol's range. The getter must read it back clamped,
// and the same clamped number must survive SetConnectProperties and reach the wire.
TEST(MQTTProperties, ConnectGettersClampAndTheBlockSendsTheClampedValues) {
  // One row: a setter, the getter it is checked through, the clamped value expected and the whole
  // property block it must produce.
  struct TCase {
    const char* Name;
    std::function<void(TbrzWSMQTTConnect_Properties&)> Set;
    std::function<int32_t(const TbrzWSMQTTConnect_Properties&)> Get;
    int32_t Expected;
    const char* Block;
  };
  using P = TbrzWSMQTTConnect_Properties;
  // Worked values: Receive Maximum 0 is raised to 1 (21 00 01) and 70000 cut to 65535. Topic Alias
  // Maximum -5 reads 0. Maximum Packet Size -1 reads 2147483647 (7F FF FF FF), while 1024 is 00 00
  // 04 00. Session Expiry -3 reads 0, and 3600 is 00 00 0E 10.
  const TCase cases[] = {
      {"receive maximum 0", [](P& p) { p.SetReceiveMaximum(0); }, [](const P& p) { return p.ReceiveMaximum(); }, 1,
       "14 11 00 00 00 00 21 00 01 27 7F FF FF FF 22 00 00 19 00 17 01"},
      {"receive maximum 70000", [](P& p) { p.SetReceiveMaximum(70000); },
       [](const P& p) { return p.ReceiveMaximum(); }, 65535,
       "14 11 00 00 00 00 21 FF FF 27 7F FF FF FF 22 00 00 19 00 17 01"},
      {"topic alias maximum 70000", [](P& p) { p.SetTopicAliasMaximum(70000); },
       [](const P& p) { return p.TopicAliasMaximum(); }, 65535,
       "14 11 00 00 00 00 21 FF FF 27 7F FF FF FF 22 FF FF 19 00 17 01"},
      {"topic alias maximum -5", [](P& p) { p.SetTopicAliasMaximum(-5); },
       [](const P& p) { return p.TopicAliasMaximum(); }, 0,
       "14 11 00 00 00 00 21 FF FF 27 7F FF FF FF 22 00 00 19 00 17 01"},
      {"maximum packet size -1", [](P& p) { p.SetMaximumPacketSize(-1); },
       [](const P& p) { return p.MaximumPacketSize(); }, 2147483647,
       "14 11 00 00 00 00 21 FF FF 27 7F FF FF FF 22 00 00 19 00 17 01"},
      {"maximum packet size 1024", [](P& p) { p.SetMaximumPacketSize(1024); },
       [](const P& p) { return p.MaximumPacketSize(); }, 1024,
       "14 11 00 00 00 00 21 FF FF 27 00 00 04 00 22 00 00 19 00 17 01"},
      {"session expiry -3", [](P& p) { p.SetSessionExpiryInterval(-3); },
       [](const P& p) { return p.SessionExpiryInterval(); }, 0,
       "14 11 00 00 00 00 21 FF FF 27 7F FF FF FF 22 00 00 19 00 17 01"},
      {"session expiry 3600 and both requests flipped",
       [](P& p) {
         // Flipping both request flags turns 19 00 17 01 into 19 01 17 00, showing each flag
         // writes its own byte.
         p.SetSessionExpiryInterval(3600);
         p.SetRequestResponseInformation(true);
         p.SetRequestProblemInformation(false);
       },
       [](const P& p) { return p.SessionExpiryInterval(); }, 3600,
       "14 11 00 00 0E 10 21 FF FF 27 7F FF FF FF 22 00 00 19 01 17 00"},
  };
  // A fresh message and set for each row, so no row inherits another's values.
  for (const auto& c : cases) {
    TbrzWSMQTTMessage message;
    Prepare(message, V::mqtt5);
    TbrzWSMQTTConnect_Properties properties;
    // Enabled first: a disabled set would shrink the block to 00 and hide the value under test.
    properties.SetEnabled(true);
    c.Set(properties);
    EXPECT_EQ(c.Get(properties), c.Expected) << c.Name;
    // The getter is checked again on the message's own set, so clamping must hold after the
    // transfer and not only in the caller's set.
    message.SetConnectProperties(properties);
    EXPECT_EQ(c.Get(message.ConnectProperties()), c.Expected) << c.Name;
    EXPECT_EQ(ConnectBlock(message), c.Block) << c.Name;
  }
}

// Block length 0x28 = 40 is the 20 default bytes, plus 7 for a=1 (26 00 01 61 00 01 31), 9 for
// d=e=f and 4 for Authentication Method m (15 00 01 6D), which follows the user lines. Neither b,
// which has no '=', nor =c, whose name is empty, is written.
TEST(MQTTProperties, UserPropertyLinesWithoutNameAreNotSent) {
  TbrzWSMQTTMessage message;
  Prepare(message, V::mqtt5);
  message.ConnectProperties().SetEnabled(true);
  message.ConnectProperties().SetUserProperties({"a=1", "b", "=c", "d=e=f"});
  message.ConnectProperties().SetAuthenticationMethod("m");
  EXPECT_EQ(ConnectBlock(message),
            "28 11 00 00 00 00 21 FF FF 27 7F FF FF FF 22 00 00 19 00 17 01"
            " 26 00 01 61 00 01 31 26 00 01 64 00 03 65 3D 66 15 00 01 6D");
  // A line splits at its first '=' only, so d=e=f keeps e=f as its value. A line with no '=' is
  // all name with an empty value, although such a line is not sent.
  EXPECT_EQ(UserPropertyName("d=e=f"), "d");
  EXPECT_EQ(UserPropertyValue("d=e=f"), "e=f");
  EXPECT_EQ(UserPropertyName("b"), "b");
  EXPECT_EQ(UserPropertyValue("b"), "");
}

// Every will property is set to a non-default value so the block shows their full order.
TEST(MQTTProperties, WillBlockOrderAndTheWillFlagDecidesItsPresence) {
  TbrzWSMQTTMessage message;
  Prepare(message, V::mqtt5);
  TbrzWSMQTTWill_Properties& will = message.WillProperties();
  will.SetWillDelayInterval(5);
  will.SetPayloadFormat(TwsMQTTPayloadFormat::mqpfUTF8);
  will.SetMessageExpiryInterval(9);
  will.SetContentType("c");
  will.SetResponseTopic("r");
  will.SetCorrelationData("d");
  will.SetUserProperties({"k=v"});
  will.SetEnabled(false);  // the will flag enables it
  // Will properties follow the client identifier, ahead of the will topic and message. The 0x1F =
  // 31 byte block runs 18 Will Delay 5, 01 Payload Format 1, 02 Message Expiry 9, 03 Content Type,
  // 08 Response Topic, 09 Correlation Data and the user line. Then 00 01 77 and 00 01 78 are topic
  // w and message x. Flags 06 are the 02 of will-less CONNECTs plus the will bit 04.
  EXPECT_EQ(ToHex(message.DoConnect(false, "", "", true, "w", "x", Q::mtqsAtMostOnce, false, true, 300)),
            "10 36 00 04 4D 51 54 54 05 06 01 2C 00 00 03 41 42 43 1F 18 00 00 00 05 01 01 02 00 00 00 09"
            " 03 00 01 63 08 00 01 72 09 00 01 64 26 00 01 6B 00 01 76 00 01 77 00 01 78");
  // DoConnect sets Enabled from its will flag, overriding the SetEnabled(false) above.
  EXPECT_TRUE(will.Enabled());
  // Without the will flag nothing of the will is written, even though the set was enabled.
  EXPECT_EQ(ToHex(message.DoConnect(false, "", "", false, "w", "x", Q::mtqsAtMostOnce, false, true, 300)),
            "10 10 00 04 4D 51 54 54 05 02 01 2C 00 00 03 41 42 43");
  // So Enabled tracks the will flag of the most recent DoConnect rather than the caller's last
  // SetEnabled.
  EXPECT_FALSE(will.Enabled());
  // Negative intervals read as 0.
  will.SetWillDelayInterval(-1);
  will.SetMessageExpiryInterval(-1);
  // Both intervals clamp at 0 when read.
  EXPECT_EQ(will.WillDelayInterval(), 0);
  EXPECT_EQ(will.MessageExpiryInterval(), 0);
}

// A will whose properties were never set carries an empty block: no Will Delay 0, no Payload
// Format 0 and above all no Message Expiry 0 (a will that expired before it was sent).
TEST(MQTTProperties, WillSendsOnlyThePropertiesThatWereSet) {
  // With nothing set, the will block is the single length byte 00 before will topic w and payload
  // x; remaining length 0x17 = 23.
  TbrzWSMQTTMessage message;
  Prepare(message, V::mqtt5);
  EXPECT_EQ(ToHex(message.DoConnect(false, "", "", true, "w", "x", Q::mtqsAtMostOnce, false, true, 300)),
            "10 17 00 04 4D 51 54 54 05 06 01 2C 00 00 03 41 42 43 00 00 01 77 00 01 78");
  TbrzWSMQTTWill_Properties& will = message.WillProperties();
  // Setting these three to their zero values gives byte for byte the same packet as never setting
  // them.
  will.SetMessageExpiryInterval(0);
  will.SetWillDelayInterval(0);
  will.SetPayloadFormat(TwsMQTTPayloadFormat::mqpfUnspecified);
  EXPECT_EQ(ToHex(message.DoConnect(false, "", "", true, "w", "x", Q::mtqsAtMostOnce, false, true, 300)),
            "10 17 00 04 4D 51 54 54 05 06 01 2C 00 00 03 41 42 43 00 00 01 77 00 01 78");
  // Expiry 60 adds 02 00 00 00 3C, so the block length becomes 05 and the remaining length grows
  // by 5 to 0x1C.
  will.SetMessageExpiryInterval(60);
  EXPECT_EQ(ToHex(message.DoConnect(false, "", "", true, "w", "x", Q::mtqsAtMostOnce, false, true, 300)),
            "10 1C 00 04 4D 51 54 54 05 06 01 2C 00 00 03 41 42 43 05 02 00 00 00 3C 00 01 77 00 01 78");
}

TEST(MQTTProperties, PublishBlockIsSentOnce) {
  TbrzWSMQTTMessage message;
  Prepare(message, V::mqtt5);
  message.PUBLISHProperties().SetTopicAlias(5);
  message.PUBLISHProperties().SetEnabled(true);
  // Payload Format 01 00 is written though it was never set, then Topic Alias 23 00 05; 2 + 3
  // gives block length 05.
  EXPECT_EQ(ToHex(message.DoPublish(0, "t", "x", Q::mtqsAtMostOnce, false, false)), "30 0A 00 01 74 05 01 00 23 00 05 78");
  // Sending the PUBLISH disables the message's set, so the next publish carries an empty 00 block.
  EXPECT_FALSE(message.PUBLISHProperties().Enabled());
  EXPECT_EQ(ToHex(message.DoPublish(0, "t", "x", Q::mtqsAtMostOnce, false, false)), "30 05 00 01 74 00 78");
}

TEST(MQTTProperties, PublishBlockWritesEveryPropertyInOrder) {
  TbrzWSMQTTMessage message;
  Prepare(message, V::mqtt5);
  TbrzWSMQTTPublish_Properties properties;
  properties.SetEnabled(true);
  properties.SetPayloadFormat(TwsMQTTPayloadFormat::mqpfUTF8);
  properties.SetMessageExpiryInterval(9);
  properties.SetTopicAlias(70000);
  properties.SetResponseTopic("r");
  properties.SetCorrelationData("d");
  properties.SetUserProperties({"k=v"});
  properties.SetSubscriptionIdentifier(200);
  properties.SetContentType("c");
  message.SetPUBLISHProperties(properties);
  // Header 32 is PUBLISH at QoS 1, so identifier 00 01 precedes the 0x20 = 32 byte block. It runs
  // Payload Format, Message Expiry, Topic Alias 70000 clamped to FF FF, Response Topic,
  // Correlation Data, the user line, Subscription Identifier and then Content Type, whatever order
  // the setters ran in. 200 as a variable integer is C8 01: low seven bits 0x48 with the
  // continuation bit, then 200 >> 7 = 1.
  EXPECT_EQ(ToHex(message.DoPublish(1, "t", "", Q::mtqsAtLeastOnce, false, false)),
            "32 26 00 01 74 00 01 20 01 01 02 00 00 00 09 23 FF FF 08 00 01 72 09 00 01 64 26 00 01 6B 00 01 76"
            " 0B C8 01 03 00 01 63");
  // Defaults: only the payload format indicator.
  TbrzWSMQTTPublish_Properties defaults;
  defaults.SetEnabled(true);
  // Negative alias, identifier and expiry are all left out, so the block holds just Payload Format
  // 01 00 with length 02.
  defaults.SetTopicAlias(-3);
  defaults.SetSubscriptionIdentifier(-3);
  defaults.SetMessageExpiryInterval(-3);
  message.SetPUBLISHProperties(defaults);
  EXPECT_EQ(ToHex(message.DoPublish(0, "t", "", Q::mtqsAtMostOnce, false, false)), "30 06 00 01 74 02 01 00");
  // The caller's set is a copy source only: it is not disabled by the packet.
  EXPECT_TRUE(properties.Enabled());
}

TEST(MQTTProperties, SubscribeBlockIsSentOnceAndItsIdentifierIsAtLeastOne) {
  TbrzWSMQTTMessage message;
  Prepare(message, V::mqtt5);
  TbrzWSTopics topics;
  topics.Add("a");
  // Identifier 0 is raised to 1.
  message.SubscribeProperties().SetSubscriptionIdentifier(0);
  message.SubscribeProperties().SetEnabled(true);
  // Packet identifier 00 01, a 02-byte block with 0B 01, then topic a with options byte 00.
  EXPECT_EQ(ToHex(message.DoSubscribe(1, topics)), "82 09 00 01 02 0B 01 00 01 61 00");
  // The first packet disabled the set, so the repeat has an empty 00 block and the remaining
  // length drops from 9 to 7.
  EXPECT_EQ(ToHex(message.DoSubscribe(1, topics)), "82 07 00 01 00 00 01 61 00");
  message.SubscribeProperties().SetSubscriptionIdentifier(300);
  message.SubscribeProperties().SetUserProperties({"k=v", "novalue"});
  // Re-enabling is required after the previous send.
  message.SubscribeProperties().SetEnabled(true);
  // 300 encodes as AC 02: 0x2C | 0x80, then 300 >> 7 = 2. novalue has no '=' and is dropped, so
  // the 0x0A block is 3 identifier bytes plus the 7-byte k=v line.
  EXPECT_EQ(ToHex(message.DoSubscribe(1, topics)), "82 11 00 01 0A 0B AC 02 26 00 01 6B 00 01 76 00 01 61 00");
}

TEST(MQTTProperties, UnsubscribeBlockHoldsOnlyUserProperties) {
  TbrzWSMQTTMessage message;
  Prepare(message, V::mqtt5);
  TbrzWSTopics topics;
  topics.Add("a");
  message.UnsubscribeProperties().SetEnabled(true);
  // UNSUBSCRIBE carries no identifier property; an enabled but empty set still writes 00.
  EXPECT_EQ(ToHex(message.DoUnSubscribe(1, topics)), "A2 06 00 01 00 00 01 61");
  message.UnsubscribeProperties().SetUserProperties({"k=v"});
  message.UnsubscribeProperties().SetEnabled(true);
  EXPECT_EQ(ToHex(message.DoUnSubscribe(2, topics)), "A2 0D 00 02 07 26 00 01 6B 00 01 76 00 01 61");
  // Like SUBSCRIBE, one packet spends the set: the same call again goes out with an empty block.
  EXPECT_EQ(ToHex(message.DoUnSubscribe(2, topics)), "A2 06 00 02 00 00 01 61");
}

TEST(MQTTProperties, DisconnectAndAuthBlocksStayEnabled) {
  TbrzWSMQTTMessage message;
  Prepare(message, V::mqtt5);
  message.DISCONNECTProperties().SetEnabled(true);
  // With defaults, DISCONNECT writes reason 00 and Session Expiry 0 (11 00 00 00 00), block length
  // 05.
  EXPECT_EQ(ToHex(message.DoDisconnect(0)), "E0 07 00 05 11 00 00 00 00");
  TbrzWSMQTTDisconnect_Properties disconnect;
  disconnect.SetEnabled(true);
  disconnect.SetSessionExpiryInterval(60);
  disconnect.SetReasonString("r");
  disconnect.SetUserProperties({"k=v"});
  disconnect.SetServerReference("s");
  message.SetDISCONNECTProperties(disconnect);
  // Reason 04, then a 0x14 = 20 byte block: Session Expiry 60 (5 bytes), Reason String (4), the
  // user line (7), Server Reference (4).
  const char* expected = "E0 16 04 14 11 00 00 00 3C 1F 00 01 72 26 00 01 6B 00 01 76 1C 00 01 73";
  EXPECT_EQ(ToHex(message.DoDisconnect(4)), expected);
  // Unlike the PUBLISH, SUBSCRIBE and UNSUBSCRIBE sets, this one stays enabled, so a second
  // DISCONNECT repeats the same bytes.
  EXPECT_EQ(ToHex(message.DoDisconnect(4)), expected);

  message.AUTHProperties().SetEnabled(true);
  // DoAuth(false) writes reason 0x18 and DoAuth(true) 0x19. An enabled empty set still writes the
  // 00 length.
  EXPECT_EQ(ToHex(message.DoAuth(false)), "F0 02 18 00");
  TbrzWSMQTTAuth_Properties auth;
  auth.SetEnabled(true);
  auth.SetReasonString("r");
  auth.SetAuthenticationMethod("m");
  auth.SetAuthenticationData("d");
  auth.SetUserProperties({"k=v"});
  message.SetAUTHProperties(auth);
  // Block 0x13 = 19 runs Authentication Method, Authentication Data, Reason String and the user
  // line, each as set above.
  EXPECT_EQ(ToHex(message.DoAuth(true)), "F0 15 19 13 15 00 01 6D 16 00 01 64 1F 00 01 72 26 00 01 6B 00 01 76");
  EXPECT_TRUE(message.AUTHProperties().Enabled());
}

TEST(MQTTProperties, AssignCopiesClampedValuesIntoAnIndependentSet) {
  TbrzWSMQTTConnect_Properties source;
  source.SetReceiveMaximum(0);
  source.SetUserProperties({"a=1"});
  source.SetAuthenticationMethod("m");
  TbrzWSMQTTConnect_Properties copy;
  // Assign copies the values as the getters report them, so Receive Maximum 0 arrives as 1. Later
  // changes to the source's list and strings do not reach the copy.
  copy.Assign(source);
  source.SetUserProperties({"b=2"});
  source.SetAuthenticationMethod("n");
  EXPECT_EQ(copy.ReceiveMaximum(), 1);
  EXPECT_EQ(copy.UserProperties(), TbrzWSMQTTUserProperties{"a=1"});
  EXPECT_EQ(copy.AuthenticationMethod(), "m");

  TbrzWSMQTTSubscribe_Properties subscribe;
  // A fresh subscribe set already reads 1.
  EXPECT_EQ(subscribe.SubscriptionIdentifier(), 1);
  subscribe.SetSubscriptionIdentifier(-4);
  TbrzWSMQTTSubscribe_Properties subscribeCopy;
  subscribeCopy.Assign(subscribe);
  // -4 comes across the copy clamped to 1 as well.
  EXPECT_EQ(subscribeCopy.SubscriptionIdentifier(), 1);

  TbrzWSMQTTMessage message;
  TbrzWSMQTTAuth_Properties auth;
  auth.SetReasonString("r");
  // The message keeps its own copy, so the later edit to auth does not show through
  // AUTHProperties.
  message.SetAUTHProperties(auth);
  auth.SetReasonString("changed");
  EXPECT_EQ(message.AUTHProperties().ReasonString(), "r");
}

// ---- inbound

TEST(MQTTProperties, ConnackBlockKnownIdentifiers) {
  TbrzWSMQTTCONNACKProperties properties;
  // 24 01 is Maximum QoS 1 and 21 00 0A is Receive Maximum 10; each identifier decides how many
  // value bytes follow it.
  properties.ReadBytes(Hex("24 01 21 00 0A"));
  EXPECT_EQ(properties.MaximumQoS(), Q::mtqsAtLeastOnce);
  EXPECT_EQ(properties.ReceiveMaximum(), 10);

  properties.Clear();
  // Each CONNACK identifier appears once. 22 00 05 is Topic Alias Maximum 5, 25 00 is Retain
  // Available false, and 27 00 00 10 00 is Maximum Packet Size 4096. 28 00, 29 02 and 2A 01 are
  // the three availability flags, and the closing 24 02 asks for Maximum QoS 2.
  properties.ReadBytes(Hex("11 00 00 00 3C 12 00 02 69 64 13 00 1E 15 00 01 6D 16 00 01 64 1A 00 01 69 1C 00 01 73"
                           " 1F 00 01 72 22 00 05 25 00 26 00 01 6B 00 01 76 27 00 00 10 00 28 00 29 02 2A 01 24 02"));
  EXPECT_EQ(properties.SessionExpiryInterval(), 60);
  EXPECT_EQ(properties.AssignedClientIdentifier(), "id");
  EXPECT_EQ(properties.ServerKeepAlive(), 30);
  EXPECT_EQ(properties.AuthenticationMethod(), "m");
  EXPECT_EQ(properties.AuthenticationData(), "d");
  EXPECT_EQ(properties.ResponseInformation(), "i");
  EXPECT_EQ(properties.ServerReference(), "s");
  EXPECT_EQ(properties.ReasonString(), "r");
  EXPECT_EQ(properties.TopicAliasMaximum(), 5);
  EXPECT_FALSE(properties.RetainAvailable());
  EXPECT_EQ(properties.UserProperties(), TbrzWSMQTTUserProperties{"k=v"});
  EXPECT_EQ(properties.MaximumPacketSize(), 4096);
  EXPECT_FALSE(properties.WildcardSubscriptionAvailable());
  EXPECT_FALSE(properties.SubscriptionIdentifiersAvailable()) << "a flag is true only for the byte 1";
  EXPECT_TRUE(properties.SharedSubscriptionAvailable());
  EXPECT_EQ(properties.MaximumQoS(), Q::mtqsExactlyOnce) << "maximum QoS 2 leaves the default";

  // Clear restores defaults, not zeros: Receive Maximum 65535, Maximum Packet Size 2147483647,
  // retain available and no user lines.
  properties.Clear();
  EXPECT_EQ(properties.ReceiveMaximum(), 65535);
  EXPECT_EQ(properties.MaximumPacketSize(), 2147483647);
  EXPECT_TRUE(properties.RetainAvailable());
  EXPECT_TRUE(properties.UserProperties().empty());
}

TEST(MQTTProperties, UnknownIdentifierConsumesOnlyItsOwnByte) {
  TbrzWSMQTTPUBACKProperties properties;
  // 0x7F is no known identifier; the parser steps over that one byte and reads 1F 00 02 "ok" as
  // the Reason String.
  properties.ReadBytes(Hex("7F 1F 00 02 6F 6B"));
  EXPECT_EQ(properties.ReasonString(), "ok");
}

TEST(MQTTProperties, RepeatedPropertiesOverwriteExceptUserProperties) {
  TbrzWSMQTTPUBACKProperties properties;
  // The second Reason String b replaces a. Both user lines are kept in arrival order, stored as
  // name=value text.
  properties.ReadBytes(Hex("1F 00 01 61 26 00 01 6B 00 01 31 1F 00 01 62 26 00 01 6B 00 01 32"));
  EXPECT_EQ(properties.ReasonString(), "b");
  EXPECT_EQ(properties.UserProperties(), (TbrzWSMQTTUserProperties{"k=1", "k=2"}));
}

TEST(MQTTProperties, TruncatedValuesEndTheParse) {
  struct TCase {
    const char* Block;
    int32_t Expiry;
    std::string Reason;
    size_t UserLines;
  };
  // Each block ends partway through a value, and nothing raises. "11 00 00" leaves the expiry at
  // its default 0. A bare 1F after a complete expiry keeps the 7. In the last row the expiry 9 is
  // read before the user property's name length is cut short.
  const TCase cases[] = {
      {"11 00 00", 0, "", 0},                                  // four-byte value cut off
      {"11 00 00 00 07 1F", 7, "", 0},                           // identifier without value
      {"1F 00", 0, "", 0},                                     // string length cut off
      {"1F 00 09 6F 6B 11 00 00 00 07", 0, std::string("\x00\x09ok\x11\x00\x00\x00\x07", 9), 0},
      {"26 00 01 6B 00 05 76", 0, "", 1},                      // user value runs past the block
      {"1C 00 01 73 11 00 00 00 09 26 00", 9, "", 0},
  };
  // A fresh set per row, so defaults are the baseline for whatever a cut-off value leaves behind.
  for (const auto& c : cases) {
    TbrzWSMQTTDISCONNECTProperties properties;
    properties.ReadBytes(Hex(c.Block));
    EXPECT_EQ(properties.SessionExpiryInterval(), c.Expiry) << c.Block;
    EXPECT_EQ(properties.ReasonString(), c.Reason) << c.Block;
    EXPECT_EQ(properties.UserProperties().size(), c.UserLines) << c.Block;
  }
}

TEST(MQTTProperties, PublishBlockDecodes) {
  TbrzWSMQTTPublishProperties properties;
  // 0B C8 01 is Subscription Identifier 200 and 23 00 07 is Topic Alias 7; every publish property
  // appears once.
  properties.ReadBytes(Hex("01 01 02 00 00 00 09 03 00 01 63 08 00 01 72 09 00 01 64 0B C8 01 23 00 07"
                           " 26 00 01 6B 00 01 76"));
  EXPECT_EQ(properties.PayloadFormat(), TwsMQTTPayloadFormat::mqpfUTF8);
  EXPECT_EQ(properties.MessageExpiryInterval(), 9);
  EXPECT_EQ(properties.ContentType(), "c");
  EXPECT_EQ(properties.ResponseTopic(), "r");
  EXPECT_EQ(properties.CorrelationData(), "d");
  EXPECT_EQ(properties.SubscriptionIdentifier(), 200);
  EXPECT_EQ(properties.TopicAlias(), 7);
  EXPECT_EQ(properties.UserProperties(), TbrzWSMQTTUserProperties{"k=v"});
  // Parsing fills values but leaves the set disabled.
  EXPECT_FALSE(properties.Enabled());
  // Read again without Clear: payload format byte 02 is neither 00 nor the UTF-8 value 01, and
  // reads as unspecified.
  properties.ReadBytes(Hex("01 02"));
  EXPECT_EQ(properties.PayloadFormat(), TwsMQTTPayloadFormat::mqpfUnspecified);
}

TEST(MQTTProperties, SubscriptionIdentifierNeedingAFifthByteIsMalformed) {
  TbrzWSMQTTPublishProperties properties;
  // FF FF FF 7F is the largest four-byte variable integer: 127 + 127·128 + 127·128² + 127·128³ =
  // 268435455.
  properties.ReadBytes(Hex("0B FF FF FF 7F"));
  EXPECT_EQ(properties.SubscriptionIdentifier(), 268435455);
  properties.Clear();
  properties.ReadBytes(Hex("0B FF FF"));  // cut off: no error, no value
  EXPECT_EQ(properties.SubscriptionIdentifier(), 0);
  try {
    // The fourth byte still has its continuation bit and so asks for a fifth, which raises
    // kMQTTMalformedVarInteger instead of reading on.
    properties.ReadBytes(Hex("0B FF FF FF FF 01"));
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), msg::kMQTTMalformedVarInteger);
  }
}

TEST(MQTTProperties, DisconnectAndAuthBlocksDecode) {
  TbrzWSMQTTDISCONNECTProperties disconnect;
  // Session Expiry 60, Server Reference s, Reason String r and one user line come first. The
  // trailing 15 00 leaves those four values as read.
  disconnect.ReadBytes(Hex("11 00 00 00 3C 1C 00 01 73 1F 00 01 72 26 00 01 6B 00 01 76 15 00"));
  EXPECT_EQ(disconnect.SessionExpiryInterval(), 60);
  EXPECT_EQ(disconnect.ServerReference(), "s");
  EXPECT_EQ(disconnect.ReasonString(), "r");
  EXPECT_EQ(disconnect.UserProperties(), TbrzWSMQTTUserProperties{"k=v"});

  TbrzWSMQTTAUTHProperties auth;
  // C3 A9 is the two-byte UTF-8 form of é, and the data reads back as that text.
  auth.ReadBytes(Hex("15 00 01 6D 16 00 02 C3 A9 1F 00 01 72 26 00 01 6B 00 01 76"));
  EXPECT_EQ(auth.AuthenticationMethod(), "m");
  EXPECT_EQ(auth.AuthenticationData(), "é");
  EXPECT_EQ(auth.ReasonString(), "r");
  EXPECT_EQ(auth.UserProperties(), TbrzWSMQTTUserProperties{"k=v"});
  // Invalid UTF-8 becomes U+FFFD.
  auth.Clear();
  // In 61 FF the stray FF becomes EF BF BD, the UTF-8 bytes of U+FFFD, while the a before it is
  // kept.
  auth.ReadBytes(Hex("1F 00 02 61 FF"));
  EXPECT_EQ(auth.ReasonString(), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace brz::test

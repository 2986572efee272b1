// Decoders: fixed header, every reader, reason names, round trips and hostile input.
#include <gtest/gtest.h>

#include <random>

#include "mqtt/MQTTMessages.h"
#include "tests/mqtt/MQTTTestHelpers.h"

namespace brz::test {
namespace {

using V = TwsMQTTVersion;
using Q = TmqttQoS;
using P = TmqttControlPacket;

// 0x30 is a PUBLISH with every flag clear. Remaining length 7 covers the length prefix 00 03, the
// topic bytes a/b and the payload hi (2 + 3 + 2). QoS 0 carries no identifier, so PacketIdentifier
// stays 0.
TEST(MQTTDecode, PublishQoS0) {
  TbrzWSMQTTMessage message;
  ASSERT_TRUE(Decode(message, Hex("30 07 00 03 61 2F 62 68 69")));
  EXPECT_EQ(message.FixedHeader().ControlPacket(), P::mtcpPUBLISH);
  EXPECT_EQ(message.FixedHeader().QoS(), Q::mtqsAtMostOnce);
  EXPECT_EQ(message.FixedHeader().RemainingLength(), 7);
  EXPECT_EQ(message.PUBLISH().Topic(), "a/b");
  EXPECT_EQ(message.PUBLISH().Text(), "hi");
  EXPECT_EQ(message.PUBLISH().PacketIdentifier(), 0);
}

// One table checks three views of a PUBLISH: the raw payload bytes, the text made from them, and
// whether the topic bytes are valid UTF-8.
TEST(MQTTDecode, PublishKeepsTheExactPayloadFlagsAndTopicValidity) {
  struct TCase {
    const char* Bytes;
    std::string Payload;
    bool Exact;  // Text holds the same bytes
    bool TopicValid;
  } cases[] = {
      {"30 07 00 03 61 2F 62 68 69", "hi", true, true},
      {"3B 08 00 01 74 00 05 00 FF 80", std::string("\x00\xFF\x80", 3), false, true},
      {"30 06 00 02 C3 28 68 69", "hi", true, false},
      {"30 03 00 01 74", "", true, true},
  };
  // In the table, 3B is QoS 1 with DUP and RETAIN and identifier 5, and its payload 00 FF 80 is
  // not valid UTF-8. In C3 28 the topic is invalid, so TopicValid is false while the payload hi is
  // still read. The last row has an empty payload, which is still exact.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Bytes);
    TbrzWSMQTTMessage message;
    ASSERT_TRUE(Decode(message, Hex(c.Bytes)));
    const TbrzWSMQTTPUBLISH& publish = message.PUBLISH();
    EXPECT_EQ(publish.Payload(), c.Payload);
    // Exact says whether Text keeps the payload's bytes unchanged. It is false where the UTF-8
    // conversion had to replace something.
    EXPECT_EQ(publish.Text() == c.Payload, c.Exact);
    EXPECT_EQ(publish.TopicValid(), c.TopicValid);
    // The PUBLISH object reports the same QoS that the fixed header decoded.
    EXPECT_EQ(publish.QoS(), message.FixedHeader().QoS());
  }
  // The 3B row is decoded again to check the DUP bit 0x08 and the RETAIN bit 0x01 through the
  // PUBLISH accessors.
  TbrzWSMQTTMessage message;
  ASSERT_TRUE(Decode(message, Hex("3B 08 00 01 74 00 05 00 FF 80")));
  EXPECT_TRUE(message.PUBLISH().Duplicate());
  EXPECT_TRUE(message.PUBLISH().Retain());
}

TEST(MQTTDecode, CorrelationDataKeepsItsBytes) {
  TbrzWSMQTTMessage message;
  message.SetMQTTVersion(V::mqtt5);
  // Correlation data 00 FF 80 is binary, not text.
  ASSERT_TRUE(Decode(message, Hex("30 0C 00 01 74 06 09 00 03 00 FF 80 68 69")));
  // The body is length 12: topic t (3 bytes), property length 06, then property 09 with its
  // two-byte length 00 03 and the bytes 00 FF 80, then hi (3 + 1 + 6 + 2). The embedded NUL
  // survives, so the value is compared with an explicit length of 3.
  EXPECT_EQ(message.PUBLISH().PUBLISHProperties().CorrelationData(), std::string("\x00\xFF\x80", 3));
  EXPECT_EQ(message.PUBLISH().Text(), "hi");
}

TEST(MQTTDecode, PublishFlagsAndFields) {
  struct TCase {
    V Version;
    const char* Bytes;
    Q QoS;
    bool Duplicate, Retain;
    std::string Topic, Text;
    int32_t Identifier;
  };
  // The first byte packs the type in its high nibble, DUP as 0x08, QoS as bits 1–2 and RETAIN as
  // 0x01. So 3B is DUP, QoS 1, RETAIN; 34 is QoS 2; 36 is QoS 3 (mtqsReserved), which is still
  // decoded with an identifier, here 5. Under MQTT 5 the byte after the identifier (or after the
  // topic at QoS 0) is the property length 00.
  const TCase cases[] = {
      {V::mqtt311, "3B 08 00 01 74 00 09 68 69 21", Q::mtqsAtLeastOnce, true, true, "t", "hi!", 9},
      {V::mqtt311, "34 06 00 01 74 12 34 7A", Q::mtqsExactlyOnce, false, false, "t", "z", 0x1234},
      {V::mqtt311, "36 05 00 01 74 00 05", Q::mtqsReserved, false, false, "t", "", 5},
      {V::mqtt5, "32 0A 00 03 61 2F 62 00 0A 00 68 69", Q::mtqsAtLeastOnce, false, false, "a/b", "hi", 10},
      {V::mqtt5, "30 08 00 03 61 2F 62 00 68 69", Q::mtqsAtMostOnce, false, false, "a/b", "hi", 0},
      // QoS 1 whose body is shorter than topic + identifier: topic only.
      {V::mqtt311, "32 04 00 01 74 00", Q::mtqsAtLeastOnce, false, false, "t", "", 0},
      // Topic length running past the body: the whole body is the topic.
      {V::mqtt311, "30 03 00 09 74", Q::mtqsAtMostOnce, false, false, std::string("\x00\x09t", 3), "", 0},
      // One-byte body.
      {V::mqtt311, "30 01 41", Q::mtqsAtMostOnce, false, false, "A", "", 0},
      // Invalid UTF-8 in the payload becomes U+FFFD.
      {V::mqtt311, "30 05 00 01 74 C3 28", Q::mtqsAtMostOnce, false, false, "t", "\xEF\xBF\xBD(", 0},
  };
  // Each row uses a fresh message, so no field can carry over from an earlier row.
  for (const auto& c : cases) {
    TbrzWSMQTTMessage message;
    message.SetMQTTVersion(c.Version);
    ASSERT_TRUE(Decode(message, Hex(c.Bytes))) << c.Bytes;
    EXPECT_EQ(message.FixedHeader().QoS(), c.QoS) << c.Bytes;
    EXPECT_EQ(message.FixedHeader().Duplicate(), c.Duplicate) << c.Bytes;
    EXPECT_EQ(message.FixedHeader().Retain(), c.Retain) << c.Bytes;
    EXPECT_EQ(message.PUBLISH().Topic(), c.Topic) << c.Bytes;
    EXPECT_EQ(message.PUBLISH().Text(), c.Text) << c.Bytes;
    EXPECT_EQ(message.PUBLISH().PacketIdentifier(), c.Identifier) << c.Bytes;
  }
}

TEST(MQTTDecode, PublishPropertiesUnderMqtt5) {
  TbrzWSMQTTMessage message;
  message.SetMQTTVersion(V::mqtt5);
  // Remaining length 16 is topic (3) + identifier 00 07 (2) + property length 07 (1) + seven
  // property bytes + pay (3). The properties are 01 01 (UTF-8 payload format), 23 00 03 (topic
  // alias 3) and 0B 05 (subscription identifier 5).
  ASSERT_TRUE(Decode(message, Hex("32 10 00 01 74 00 07 07 01 01 23 00 03 0B 05 70 61 79")));
  EXPECT_EQ(message.PUBLISH().PacketIdentifier(), 7);
  EXPECT_EQ(message.PUBLISH().PUBLISHProperties().PayloadFormat(), TwsMQTTPayloadFormat::mqpfUTF8);
  EXPECT_EQ(message.PUBLISH().PUBLISHProperties().TopicAlias(), 3);
  EXPECT_EQ(message.PUBLISH().PUBLISHProperties().SubscriptionIdentifier(), 5);
  EXPECT_EQ(message.PUBLISH().Text(), "pay");
  // The next PUBLISH starts from cleared properties.
  ASSERT_TRUE(Decode(message, Hex("30 05 00 01 74 00 78")));
  // The same message object is reused, so a zero alias shows that the earlier alias 3 was cleared
  // before the new packet was read.
  EXPECT_EQ(message.PUBLISH().PUBLISHProperties().TopicAlias(), 0);
  EXPECT_EQ(message.PUBLISH().Text(), "x");
  // Under 3.1.1 the same bytes are payload.
  message.SetMQTTVersion(V::mqtt311);
  // Without a property block the 00 that MQTT 5 read as a zero property length becomes the first
  // payload byte.
  ASSERT_TRUE(Decode(message, Hex("30 05 00 01 74 00 78")));
  EXPECT_EQ(message.PUBLISH().Text(), std::string("\x00x", 2));
}

TEST(MQTTDecode, Connack) {
  struct TCase {
    V Version;
    const char* Bytes;
    bool Session;
    int32_t Code;
    const char* Name;
  };
  // Under 3.1.1 only a body of exactly two bytes is read, so 20 03 leaves the defaults. Under MQTT
  // 5, 20 01 is too short and also leaves them. Code 09 has no 3.1.1 name, so its name is empty.
  // Under MQTT 5 a two-byte body without a property length is still read, which is why 87 gets its
  // name.
  const TCase cases[] = {
      {V::mqtt311, "20 02 00 05", false, 5, msg::kMQTTConnackNotAuthorized},
      {V::mqtt311, "20 02 01 00", true, 0, msg::kMQTTConnackAccepted},
      {V::mqtt311, "20 02 00 09", false, 9, ""},
      {V::mqtt311, "20 03 01 00 00", false, 0, ""},  // 3.1.1 reads exactly two bytes only
      {V::mqtt5, "20 03 00 00 00", false, 0, msg::kMQTTReasonSuccess},
      {V::mqtt5, "20 02 00 87", false, 0x87, msg::kMQTTReasonNotAuthorized},
      {V::mqtt5, "20 02 02 00", false, 0, msg::kMQTTReasonSuccess},  // Session only for the byte 1
      {V::mqtt5, "20 01 01", false, 0, ""},
  };
  for (const auto& c : cases) {
    TbrzWSMQTTMessage message;
    message.SetMQTTVersion(c.Version);
    ASSERT_TRUE(Decode(message, Hex(c.Bytes))) << c.Bytes;
    EXPECT_EQ(message.FixedHeader().ControlPacket(), P::mtcpCONNACK);
    EXPECT_EQ(message.CONNACK().Session(), c.Session) << c.Bytes;
    EXPECT_EQ(message.CONNACK().ReasonCode(), c.Code) << c.Bytes;
    EXPECT_EQ(message.CONNACK().ReasonName(), c.Name) << c.Bytes;
    // Every row leaves ReceiveMaximum at its default of 65535, because none of them carries that
    // property.
    EXPECT_EQ(message.CONNACK().CONNACKProperties().ReceiveMaximum(), 65535) << c.Bytes;
  }
  TbrzWSMQTTMessage message;
  message.SetMQTTVersion(V::mqtt5);
  // Session byte 01 and code 00 are followed by property length 05, then 24 01 (maximum QoS 1) and
  // 21 00 0A (receive maximum 10).
  ASSERT_TRUE(Decode(message, Hex("20 08 01 00 05 24 01 21 00 0A")));
  EXPECT_TRUE(message.CONNACK().Session());
  EXPECT_EQ(message.CONNACK().CONNACKProperties().MaximumQoS(), Q::mtqsAtLeastOnce);
  EXPECT_EQ(message.CONNACK().CONNACKProperties().ReceiveMaximum(), 10);
}

TEST(MQTTDecode, Acknowledgements) {
  struct TCase {
    V Version;
    const char* Bytes;
    P Packet;
    int32_t Identifier;
    int32_t Code;
    const char* Name;
    const char* Reason;
  };
  // A reason name appears only when a reason byte is present. 40 02 00 0A has code 0 but no name,
  // while 40 03 00 0A 00 is named Success. 40 01 00 is too short for an identifier, so every field
  // stays zero. PUBREL is first byte 62 because its fixed flags are 0010. The PUBREC row carries
  // reason string 1F 00 01 71, which gives q.
  const TCase cases[] = {
      {V::mqtt5, "40 04 00 0A 10 00", P::mtcpPUBACK, 10, 0x10, msg::kMQTTReasonNoMatchingSubscribers, ""},
      {V::mqtt5, "40 02 00 0A", P::mtcpPUBACK, 10, 0, "", ""},
      {V::mqtt5, "40 03 00 0A 00", P::mtcpPUBACK, 10, 0, msg::kMQTTReasonSuccess, ""},
      {V::mqtt5, "50 08 00 0B 97 04 1F 00 01 71", P::mtcpPUBREC, 11, 0x97, msg::kMQTTReasonQuotaExceeded, "q"},
      {V::mqtt5, "62 03 00 0C 92", P::mtcpPUBREL, 12, 0x92, msg::kMQTTReasonPacketIdentifierNotFound, ""},
      {V::mqtt5, "70 03 00 0D 10", P::mtcpPUBCOMP, 13, 0x10, "", ""},  // 0x10 is not named for PUBCOMP
      {V::mqtt5, "40 01 00", P::mtcpPUBACK, 0, 0, "", ""},
      {V::mqtt311, "40 02 00 0A", P::mtcpPUBACK, 10, 0, "", ""},
      {V::mqtt311, "50 02 FF FF", P::mtcpPUBREC, 0xFFFF, 0, "", ""},
      {V::mqtt311, "62 02 00 0C", P::mtcpPUBREL, 12, 0, "", ""},
      {V::mqtt311, "70 02 00 0D", P::mtcpPUBCOMP, 13, 0, "", ""},
      {V::mqtt311, "40 03 00 0A 10", P::mtcpPUBACK, 0, 0, "", ""},  // 3.1.1 reads exactly two bytes only
  };
  for (const auto& c : cases) {
    TbrzWSMQTTMessage message;
    message.SetMQTTVersion(c.Version);
    ASSERT_TRUE(Decode(message, Hex(c.Bytes))) << c.Bytes;
    ASSERT_EQ(message.FixedHeader().ControlPacket(), c.Packet) << c.Bytes;
    // All four acknowledgements share the reason-packet base with PUBSUBACK properties, so one
    // pointer checks whichever of them the row names.
    const TbrzWSMQTTReasonPacket<TbrzWSMQTTPUBSUBACKProperties>* packet = nullptr;
    switch (c.Packet) {
      case P::mtcpPUBACK: packet = &message.PUBACK(); break;
      case P::mtcpPUBREC: packet = &message.PUBREC(); break;
      case P::mtcpPUBREL: packet = &message.PUBREL(); break;
      default: packet = &message.PUBCOMP(); break;
    }
    EXPECT_EQ(packet->PacketIdentifier(), c.Identifier) << c.Bytes;
    EXPECT_EQ(packet->ReasonCode(), c.Code) << c.Bytes;
    EXPECT_EQ(packet->ReasonName(), c.Name) << c.Bytes;
    EXPECT_EQ(packet->Properties().ReasonString(), c.Reason) << c.Bytes;
  }
}

TEST(MQTTDecode, AcknowledgementWithPropertyBlockOver127Bytes) {
  // Reason string of 200 bytes: block length 203 = CB 01; remaining length 2 + 1 + 2 + 203 = 208 = D0 01.
  Bytes packet = Hex("40 D0 01 00 0A 00 CB 01 1F 00 C8");
  // The header already holds the reason string's property id 1F and its two-byte length 00 C8
  // (200). These 200 bytes complete it. Both variable integers take two bytes: CB 01 is 0x4B +
  // 1×128 = 203, and D0 01 is 0x50 + 128 = 208.
  Bytes reason(200, 'r');
  packet.insert(packet.end(), reason.begin(), reason.end());
  TbrzWSMQTTMessage message;
  message.SetMQTTVersion(V::mqtt5);
  ASSERT_TRUE(Decode(message, packet));
  EXPECT_EQ(message.PUBACK().PacketIdentifier(), 10);
  EXPECT_EQ(message.PUBACK().PUBACKProperties().ReasonString(), Repeat('r', 200));
}

TEST(MQTTDecode, Suback) {
  TbrzWSMQTTMessage message;
  // Identifier 00 01 is followed by three codes, one byte each. 00 is granted QoS 0 and 80 is
  // unspecified error; 03 is not a SUBACK code, so its name is empty.
  ASSERT_TRUE(Decode(message, Hex("90 05 00 01 00 80 03")));
  EXPECT_EQ(message.SUBACK().PacketIdentifier(), 1);
  ASSERT_EQ(message.SUBACK().Codes().Count(), 3);
  EXPECT_EQ(message.SUBACK().Codes().Item(0).ReasonCode, 0);
  EXPECT_EQ(message.SUBACK().Codes().Item(0).ReasonName, msg::kMQTTReasonGrantedQoS0);
  EXPECT_EQ(message.SUBACK().Codes().Item(1).ReasonCode, 0x80);
  EXPECT_EQ(message.SUBACK().Codes().Item(1).ReasonName, msg::kMQTTReasonUnspecifiedError);
  EXPECT_EQ(message.SUBACK().Codes().Item(2).ReasonCode, 3);
  EXPECT_EQ(message.SUBACK().Codes().Item(2).ReasonName, "");
  // The next SUBACK replaces the codes.
  ASSERT_TRUE(Decode(message, Hex("90 02 00 02")));
  EXPECT_EQ(message.SUBACK().PacketIdentifier(), 2);
  // A SUBACK with only an identifier leaves the list empty, not holding the three codes from
  // before.
  EXPECT_EQ(message.SUBACK().Codes().Count(), 0);

  message.SetMQTTVersion(V::mqtt5);
  // Length 10 is identifier 00 03 (2) + property length 04 (1) + reason string 1F 00 01 78 (4) +
  // codes 02, A2, 8F (3).
  ASSERT_TRUE(Decode(message, Hex("90 0A 00 03 04 1F 00 01 78 02 A2 8F")));
  EXPECT_EQ(message.SUBACK().PacketIdentifier(), 3);
  EXPECT_EQ(message.SUBACK().SUBACKProperties().ReasonString(), "x");
  ASSERT_EQ(message.SUBACK().Codes().Count(), 3);
  EXPECT_EQ(message.SUBACK().Codes().Item(0).ReasonName, msg::kMQTTReasonGrantedQoS2);
  EXPECT_EQ(message.SUBACK().Codes().Item(1).ReasonName, msg::kMQTTReasonWildcardSubscriptionsNotSupported);
  EXPECT_EQ(message.SUBACK().Codes().Item(2).ReasonName, msg::kMQTTReasonTopicFilterInvalid);
  // MQTT 5 needs more than two bytes.
  ASSERT_TRUE(Decode(message, Hex("90 02 00 04")));
  // Under MQTT 5 the identifier alone is not enough. The identifier reads 0, not the earlier 3, so
  // the old value is cleared and nothing new is filled in.
  EXPECT_EQ(message.SUBACK().PacketIdentifier(), 0);
}

TEST(MQTTDecode, Unsuback) {
  TbrzWSMQTTMessage message;
  // A 3.1.1 UNSUBACK carries no codes after its identifier.
  ASSERT_TRUE(Decode(message, Hex("B0 02 00 05")));
  EXPECT_EQ(message.UNSUBACK().PacketIdentifier(), 5);
  EXPECT_EQ(message.UNSUBACK().Codes().Count(), 0);
  message.SetMQTTVersion(V::mqtt5);
  // Identifier 00 06 and property length 00 are followed by codes 00 (success) and 11 (no
  // subscription existed).
  ASSERT_TRUE(Decode(message, Hex("B0 05 00 06 00 00 11")));
  EXPECT_EQ(message.UNSUBACK().PacketIdentifier(), 6);
  ASSERT_EQ(message.UNSUBACK().Codes().Count(), 2);
  EXPECT_EQ(message.UNSUBACK().Codes().Item(0).ReasonName, msg::kMQTTReasonSuccess);
  EXPECT_EQ(message.UNSUBACK().Codes().Item(1).ReasonName, msg::kMQTTReasonNoSubscriptionExisted);
}

TEST(MQTTDecode, DisconnectAndAuthOnlyUnderMqtt5) {
  TbrzWSMQTTMessage message;
  message.SetMQTTVersion(V::mqtt5);
  ASSERT_TRUE(Decode(message, Hex("E0 01 8D")));
  EXPECT_EQ(message.FixedHeader().ControlPacket(), P::mtcpDISCONNECT);
  EXPECT_EQ(message.DISCONNECT().ReasonCode(), 0x8D);
  EXPECT_EQ(message.DISCONNECT().ReasonName(), msg::kMQTTReasonKeepAliveTimeout);
  // Reason 9C is followed by property length 06 and then 1C 00 03 68 2F 32, a server reference of
  // h/2.
  ASSERT_TRUE(Decode(message, Hex("E0 08 9C 06 1C 00 03 68 2F 32")));
  EXPECT_EQ(message.DISCONNECT().ReasonName(), msg::kMQTTReasonUseAnotherServer);
  EXPECT_EQ(message.DISCONNECT().DISCONNECTProperties().ServerReference(), "h/2");
  // Reason 18 is followed by property length 04 and then 15 00 01 6D, an authentication method of
  // m.
  ASSERT_TRUE(Decode(message, Hex("F0 06 18 04 15 00 01 6D")));
  EXPECT_EQ(message.AUTH().ReasonName(), msg::kMQTTReasonContinueAuthentication);
  EXPECT_EQ(message.AUTH().AUTHProperties().AuthenticationMethod(), "m");

  // Under 3.1.1 the body is skipped and the decoded objects keep their values.
  message.SetMQTTVersion(V::mqtt311);
  TbrzMemoryStream stream(Hex("E0 01 04 F0 01 19 D0 00"));
  // Each Read takes one whole packet. E0 01 04 ends at position 3, whatever its body held.
  ASSERT_TRUE(message.Read(stream));
  EXPECT_EQ(message.FixedHeader().ControlPacket(), P::mtcpDISCONNECT);
  EXPECT_EQ(stream.Position(), 3u);
  ASSERT_TRUE(message.Read(stream));
  EXPECT_EQ(message.FixedHeader().ControlPacket(), P::mtcpAUTH);
  // The codes 9C and 18 come from the MQTT 5 decodes above. The skipped 04 and 19 did not
  // overwrite them.
  EXPECT_EQ(message.DISCONNECT().ReasonCode(), 0x9C);
  EXPECT_EQ(message.AUTH().ReasonCode(), 0x18);
  ASSERT_TRUE(message.Read(stream));
  EXPECT_EQ(message.FixedHeader().ControlPacket(), P::mtcpPINGRESP);
  EXPECT_EQ(stream.Position(), stream.Size());
}

TEST(MQTTDecode, EmptyAndUndecodedPacketsAreSkippedWhole) {
  TbrzWSMQTTMessage message;
  // The stream is PINGRESP (D0 00), then CONNECT 10 03 with three body bytes to skip, then type 0
  // with length 0 (00 00), then a PUBLISH to t. Packets the client never decodes, or with no body,
  // must still advance by their full length.
  TbrzMemoryStream stream(Hex("D0 00 10 03 01 02 03 00 00 30 03 00 01 74"));
  ASSERT_TRUE(message.Read(stream));
  EXPECT_EQ(message.FixedHeader().ControlPacket(), P::mtcpPINGRESP);
  EXPECT_EQ(message.FixedHeader().RemainingLength(), 0);
  ASSERT_TRUE(message.Read(stream));
  EXPECT_EQ(message.FixedHeader().ControlPacket(), P::mtcpCONNECT);
  ASSERT_TRUE(message.Read(stream));
  EXPECT_EQ(message.FixedHeader().ControlPacket(), P::mtcpReserved0);
  ASSERT_TRUE(message.Read(stream));
  EXPECT_EQ(message.PUBLISH().Topic(), "t");
  EXPECT_EQ(stream.Position(), stream.Size());
}

TEST(MQTTDecode, RemainingLengthLimit) {
  TbrzWSMQTTMessage message;
  try {
    // After four continuation bytes FF, a fifth length byte is one more than a variable byte
    // integer may have. This raises the error instead of returning false.
    Decode(message, Hex("30 FF FF FF FF 01"));
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), msg::kMQTTMalformedVarInteger);
  }
  // Four bytes are the largest valid length: no error, but the body is missing.
  EXPECT_FALSE(Decode(message, Hex("30 FF FF FF 7F")));
  // The property length follows the same rule.
  message.SetMQTTVersion(V::mqtt5);
  // PUBACK identifier 00 01 and reason 00 are followed by a property length that again runs to
  // five bytes. That raises the same error from inside the body.
  EXPECT_THROW(Decode(message, Hex("40 08 00 01 00 FF FF FF FF 01")), Exception);
}

TEST(MQTTDecode, CutOffPacketIsNotDecodedAndNotReported) {
  TbrzWSMQTTMessage message;
  // A complete PUBACK with identifier 7 is decoded first, so the loop below can show that cut
  // input does not touch it.
  ASSERT_TRUE(Decode(message, Hex("40 02 00 07")));
  // The inputs are a lone first byte, a body one byte short, a length byte 80 whose continuation
  // never comes, and a body of 8 bytes where 9 were announced.
  for (const char* bytes : {"40", "40 02 00", "32 80", "32 09 00 03 61 2F 62 00 0A 68"}) {
    TbrzMemoryStream stream(Hex(bytes));
    EXPECT_FALSE(message.Read(stream)) << bytes;
    // A cut packet leaves no type behind: ControlPacket reads mtcpReserved0. The stream is still
    // read to its end.
    EXPECT_EQ(message.FixedHeader().ControlPacket(), P::mtcpReserved0) << bytes;
    EXPECT_EQ(stream.Position(), stream.Size()) << bytes;
  }
  // The PUBACK decoded earlier keeps identifier 7 through every failed read.
  EXPECT_EQ(message.PUBACK().PacketIdentifier(), 7);
}

TEST(MQTTDecode, ReasonNameTables) {
  struct TCase {
    P Packet;
    int32_t Code;
    const char* Name;
  };
  const TCase cases[] = {
      {P::mtcpCONNACK, 0x00, msg::kMQTTReasonSuccess},
      {P::mtcpDISCONNECT, 0x00, msg::kMQTTReasonNormalDisconnection},
      {P::mtcpSUBACK, 0x01, msg::kMQTTReasonGrantedQoS1},
      {P::mtcpDISCONNECT, 0x04, msg::kMQTTReasonDisconnectWithWill},
      {P::mtcpAUTH, 0x19, msg::kMQTTReasonReAuthenticate},
      {P::mtcpPUBREC, 0x80, msg::kMQTTReasonUnspecifiedError},
      {P::mtcpCONNACK, 0x84, msg::kMQTTReasonUnsupportedProtocolVersion},
      {P::mtcpCONNACK, 0x8A, msg::kMQTTReasonBanned},
      {P::mtcpDISCONNECT, 0x8E, msg::kMQTTReasonSessionTakenOver},
      {P::mtcpUNSUBACK, 0x91, msg::kMQTTReasonPacketIdentifierInUse},
      {P::mtcpDISCONNECT, 0x98, msg::kMQTTReasonAdministrativeAction},
      {P::mtcpSUBACK, 0x9E, msg::kMQTTReasonSharedSubscriptionsNotSupported},
      {P::mtcpDISCONNECT, 0xA0, msg::kMQTTReasonMaximumConnectTime},
      {P::mtcpSUBACK, 0xA1, msg::kMQTTReasonSubscriptionIdentifiersNotSupported},
      // Pairs the protocol does not define.
      {P::mtcpPUBREL, 0x80, ""},
      {P::mtcpCONNACK, 0x04, ""},
      {P::mtcpAUTH, 0x87, ""},
      {P::mtcpPUBLISH, 0x00, ""},
      {P::mtcpSUBACK, 0x03, ""},
      {P::mtcpDISCONNECT, 0xA3, ""},
  };
  // Names depend on the packet type as well as the code. The same 0x80 is named for PUBREC but not
  // for PUBREL, and 0x00 is Success for CONNACK but Normal disconnection for DISCONNECT.
  for (const auto& c : cases) {
    EXPECT_EQ(ReasonCodeName(c.Packet, c.Code), c.Name) << static_cast<int>(c.Packet) << " " << c.Code;
  }
  // The 3.1.1 CONNACK return codes run from 1 to 4 here (5 was checked earlier). Codes past them,
  // and negative codes, have no name.
  EXPECT_EQ(ConnackReturnCodeName(1), msg::kMQTTConnackBadProtocolVersion);
  EXPECT_EQ(ConnackReturnCodeName(2), msg::kMQTTConnackIdentifierRejected);
  EXPECT_EQ(ConnackReturnCodeName(3), msg::kMQTTConnackServerUnavailable);
  EXPECT_EQ(ConnackReturnCodeName(4), msg::kMQTTConnackBadUserNameOrPassword);
  EXPECT_EQ(ConnackReturnCodeName(6), "");
  EXPECT_EQ(ConnackReturnCodeName(-1), "");
}

TEST(MQTTDecode, BytesToTextRanges) {
  const Bytes bytes = Hex("00 02 68 69 21");
  // With true, a two-byte length prefix at the offset is read. 00 02 picks hi and leaves the !
  // behind. With false, everything from the offset onward becomes text.
  EXPECT_EQ(BytesToText(bytes, true, 0), "hi");
  EXPECT_EQ(BytesToText(bytes, false, 2), "hi!");
  // A prefix of 3 with only 2 bytes after it is not trusted, so the whole buffer, prefix included,
  // becomes the text.
  EXPECT_EQ(BytesToText(Hex("00 03 68 69"), true, 0), std::string("\x00\x03hi", 4));
  EXPECT_EQ(BytesToText(Hex("00 00"), true, 0), "");
  EXPECT_EQ(BytesToText(Hex("41"), true, 0), "A");
  // An offset past the end of the buffer gives an empty string instead of reading outside it.
  EXPECT_EQ(BytesToText(bytes, true, 9), "");
}

// ---- round trips: what the client builds, a peer codec decodes to the same fields

TEST(MQTTDecode, PublishRoundTrips) {
  struct TCase {
    uint16_t Identifier;
    Q QoS;
    bool Retain, Duplicate, Properties;
  };
  const TCase cases[] = {
      {0, Q::mtqsAtMostOnce, false, false, false}, {17, Q::mtqsAtLeastOnce, true, false, false},
      {65535, Q::mtqsExactlyOnce, false, true, false}, {3, Q::mtqsAtLeastOnce, false, false, true},
      {0, Q::mtqsAtMostOnce, true, false, true},
  };
  // The topic holds a two-byte UTF-8 character, so topic length is counted in bytes, not in
  // characters.
  const std::string topic = "sensors/ä/1";
  // The text has a control byte and more than 300 bytes, which forces a two-byte remaining length.
  const std::string text = std::string("payload \x01 ") + Repeat('p', 300);
  for (V version : {V::mqtt311, V::mqtt5}) {
    for (const auto& c : cases) {
      TbrzWSMQTTMessage sender, receiver;
      sender.SetMQTTVersion(version);
      receiver.SetMQTTVersion(version);
      // Only some rows set properties, so the same sender code is checked both with and without a
      // property block.
      if (c.Properties) {
        TbrzWSMQTTPublish_Properties properties;
        properties.SetEnabled(true);
        properties.SetContentType("text/plain");
        properties.SetResponseTopic("reply");
        properties.SetCorrelationData("42");
        properties.SetMessageExpiryInterval(30);
        properties.SetSubscriptionIdentifier(1000);
        properties.SetUserProperties({"a=1", "b=2"});
        sender.SetPUBLISHProperties(properties);
      }
      TBytes packet = sender.DoPublish(c.Identifier, topic, text, c.QoS, c.Retain, c.Duplicate);
      ASSERT_TRUE(Decode(receiver, packet));
      const auto& header = receiver.FixedHeader();
      std::string label = std::string(VersionName(version)) + " id " + std::to_string(c.Identifier);
      EXPECT_EQ(header.ControlPacket(), P::mtcpPUBLISH) << label;
      EXPECT_EQ(header.QoS(), c.QoS) << label;
      EXPECT_EQ(header.Retain(), c.Retain) << label;
      EXPECT_EQ(header.Duplicate(), c.Duplicate) << label;
      EXPECT_EQ(receiver.PUBLISH().Topic(), topic) << label;
      EXPECT_EQ(receiver.PUBLISH().Text(), text) << label;
      // At QoS 0 no identifier is written, so the receiver reads 0 whatever the case passed in.
      EXPECT_EQ(receiver.PUBLISH().PacketIdentifier(), c.QoS == Q::mtqsAtMostOnce ? 0 : c.Identifier) << label;
      const auto& properties = receiver.PUBLISH().PUBLISHProperties();
      // Properties reach the receiver only under MQTT 5. A 3.1.1 sender drops them and every field
      // reads its empty or zero default.
      bool sent = c.Properties && version == V::mqtt5;
      EXPECT_EQ(properties.ContentType(), sent ? "text/plain" : "") << label;
      EXPECT_EQ(properties.ResponseTopic(), sent ? "reply" : "") << label;
      EXPECT_EQ(properties.CorrelationData(), sent ? "42" : "") << label;
      EXPECT_EQ(properties.MessageExpiryInterval(), sent ? 30 : 0) << label;
      EXPECT_EQ(properties.SubscriptionIdentifier(), sent ? 1000 : 0) << label;
      const TbrzWSMQTTUserProperties lines = sent ? TbrzWSMQTTUserProperties{"a=1", "b=2"} : TbrzWSMQTTUserProperties{};
      EXPECT_EQ(properties.UserProperties(), lines) << label;
    }
  }
}

TEST(MQTTDecode, AcknowledgementRoundTrips) {
  for (V version : {V::mqtt311, V::mqtt5}) {
    // The identifiers cover the lowest value, a value that differs in both bytes, and the largest
    // value, all through the two-byte encoding.
    for (uint16_t identifier : {uint16_t{1}, uint16_t{0x1234}, uint16_t{65535}}) {
      TbrzWSMQTTMessage sender, receiver;
      sender.SetMQTTVersion(version);
      receiver.SetMQTTVersion(version);
      // One receiver decodes the four kinds of acknowledgement in turn, so each check also shows
      // that the packet type was switched correctly.
      ASSERT_TRUE(Decode(receiver, sender.DoPubAck(identifier)));
      EXPECT_EQ(receiver.FixedHeader().ControlPacket(), P::mtcpPUBACK);
      EXPECT_EQ(receiver.PUBACK().PacketIdentifier(), identifier);
      ASSERT_TRUE(Decode(receiver, sender.DoPubRec(identifier)));
      EXPECT_EQ(receiver.FixedHeader().ControlPacket(), P::mtcpPUBREC);
      EXPECT_EQ(receiver.PUBREC().PacketIdentifier(), identifier);
      ASSERT_TRUE(Decode(receiver, sender.DoPubRel(identifier)));
      EXPECT_EQ(receiver.FixedHeader().ControlPacket(), P::mtcpPUBREL);
      EXPECT_EQ(receiver.PUBREL().PacketIdentifier(), identifier);
      ASSERT_TRUE(Decode(receiver, sender.DoPubComp(identifier)));
      EXPECT_EQ(receiver.FixedHeader().ControlPacket(), P::mtcpPUBCOMP);
      EXPECT_EQ(receiver.PUBCOMP().PacketIdentifier(), identifier);
      EXPECT_EQ(receiver.PUBCOMP().ReasonCode(), 0);
    }
  }
}

// ---- hostile input: decodes, is skipped, or raises the one error; never reads outside, never loops

void ExpectDecodesOrMalformed(TbrzWSMQTTMessage& aMessage, const Bytes& aBytes, bool aTCP) {
  // The input is decoded packet by packet until it is used up. The only exception allowed is the
  // malformed variable-integer error.
  TbrzMemoryStream stream(aBytes);
  try {
    // Each round consumes at least one byte, so the bound is never reached by a working decoder.
    for (size_t round = 0; round <= aBytes.size() && stream.Position() < stream.Size(); ++round) {
      if (aTCP) {
        // On the TCP path the stream's size is checked instead of its position. It must never grow
        // past the input it started from.
        if (!aMessage.ReadTCP(stream)) break;
        if (stream.Size() == 0) break;
        ASSERT_LT(stream.Size(), aBytes.size() + 1);
      } else {
        size_t before = stream.Position();
        // Every plain Read must move the position forward. A read that moved nothing would leave
        // the loop spinning on the same byte.
        aMessage.Read(stream);
        ASSERT_GT(stream.Position(), before);
      }
    }
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), msg::kMQTTMalformedVarInteger);
  }
}

TEST(MQTTDecode, RandomBytesNeverEscapeTheirBuffer) {
  // A fixed seed makes every run see the same 3000 inputs, so a failure can be repeated.
  std::mt19937 generator(20240601);
  std::uniform_int_distribution<int> length(0, 48);
  std::uniform_int_distribution<int> byte(0, 255);
  // These are first bytes of the packet kinds the decoder reads, with the flags each kind commonly
  // carries.
  const uint8_t likelyFirst[] = {0x20, 0x30, 0x32, 0x34, 0x40, 0x50, 0x62, 0x70, 0x90, 0xB0, 0xD0, 0xE0, 0xF0};
  for (int i = 0; i < 3000; ++i) {
    Bytes bytes(static_cast<size_t>(length(generator)));
    for (auto& b : bytes) b = static_cast<uint8_t>(byte(generator));
    // Keep the remaining length small in most cases so that bodies are actually parsed.
    if (bytes.size() >= 2 && i % 4 != 0) {
      // Three inputs in four get a real first byte and a one-byte remaining length that fits the
      // buffer. On every third input that length is one short, which leaves a trailing byte to
      // begin a next packet. For 10 bytes with i = 3, byte 1 becomes 7 and one byte is left over.
      bytes[0] = likelyFirst[static_cast<size_t>(i) % std::size(likelyFirst)];
      bytes[1] = static_cast<uint8_t>(bytes.size() - 2 - static_cast<size_t>(i % 3 == 0 ? 1 : 0));
    }
    for (V version : {V::mqtt311, V::mqtt5}) {
      TbrzWSMQTTMessage message;
      message.SetMQTTVersion(version);
      // The same bytes go through the plain reader and the TCP reader, under both protocol
      // versions.
      ExpectDecodesOrMalformed(message, bytes, false);
      ExpectDecodesOrMalformed(message, bytes, true);
      // Property parsers on the raw bytes.
      TbrzWSMQTTCONNACKProperties connack;
      TbrzWSMQTTPublishProperties publish;
      TbrzWSMQTTPUBSUBACKProperties ack;
      TbrzWSMQTTDISCONNECTProperties disconnect;
      TbrzWSMQTTAUTHProperties auth;
      for (TbrzWSMQTTReadProperties* properties :
           std::initializer_list<TbrzWSMQTTReadProperties*>{&connack, &publish, &ack, &disconnect, &auth}) {
        try {
          // Each property reader is fed the whole raw buffer as if it were a property block. It
          // may only return or raise the malformed-integer error.
          properties->ReadBytes(bytes);
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), msg::kMQTTMalformedVarInteger);
        }
      }
    }
  }
}

TEST(MQTTDecode, EveryTruncationOfValidPacketsIsSafe) {
  // The builder makes a real MQTT 5 QoS 2 PUBLISH with a user property, so the cuts fall inside a
  // property block as well as inside the header.
  TbrzWSMQTTMessage builder;
  builder.SetMQTTVersion(V::mqtt5);
  builder.SetClientId("ABC");
  builder.PUBLISHProperties().SetEnabled(true);
  builder.PUBLISHProperties().SetUserProperties({"k=v"});
  const Bytes packets[] = {
      builder.DoPublish(9, "a/b", "text", Q::mtqsExactlyOnce, false, false),
      Hex("20 08 01 00 05 24 01 21 00 0A"),
      Hex("90 0A 00 03 04 1F 00 01 78 02 A2 8F"),
      Hex("50 08 00 0B 97 04 1F 00 01 71"),
      Hex("E0 08 9C 06 1C 00 03 68 2F 32"),
  };
  for (const auto& packet : packets) {
    // Every prefix length is tried, from empty to the whole packet, so each field boundary is cut
    // once.
    for (size_t cut = 0; cut <= packet.size(); ++cut) {
      Bytes prefix(packet.begin(), packet.begin() + static_cast<long>(cut));
      // Also as a complete packet whose body is cut: the remaining length is rewritten.
      Bytes body = prefix;
      // The length byte is set to what is actually left, so the cut body is read as a complete,
      // shorter packet. One byte is enough for this because these packets stay under 128 bytes.
      if (body.size() >= 2) body[1] = static_cast<uint8_t>(body.size() - 2);
      for (V version : {V::mqtt311, V::mqtt5}) {
        TbrzWSMQTTMessage message;
        message.SetMQTTVersion(version);
        ExpectDecodesOrMalformed(message, prefix, false);
        ExpectDecodesOrMalformed(message, prefix, true);
        // The rewritten packet is checked only with the plain reader.
        ExpectDecodesOrMalformed(message, body, false);
      }
    }
  }
}

}  // namespace
}  // namespace brz::test

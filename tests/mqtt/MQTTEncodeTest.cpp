// Builders: the bytes of every packet the client sends, under MQTT 3.1.1 and 5.0.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "mqtt/MQTTMessages.h"
#include "mqtt/TbrzWSMQTTReadPacketBuffer.h"
#include "tests/mqtt/MQTTTestHelpers.h"

namespace brz::test {
namespace {

using V = TwsMQTTVersion;
using Q = TmqttQoS;

// Each value sits at an edge where the encoding grows by one byte: seven bits go in each byte, and
// the high bit says another follows. 128 has low bits 0 and 128 >> 7 = 1 left over, so it is
// written as 80 01. Each case also has to decode back to the same value, using up every byte.
TEST(MQTTEncode, VariableByteIntegerBoundaries) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "00"},         {127, "7F"},          {128, "80 01"},          {16383, "FF 7F"},
      {16384, "80 80 01"}, {2097151, "FF FF 7F"}, {2097152, "80 80 80 01"}, {268435455, "FF FF FF 7F"},
  };
  for (const auto& [value, hex] : cases) {
    EXPECT_EQ(ToHex(EncodeVarInteger(value)), hex) << value;
    TBytes bytes = EncodeVarInteger(value);
    size_t position = 0;
    EXPECT_EQ(DecodeVarInteger(bytes, position), value);
    // The position must land exactly on the end, so the decoder reads no byte past the last one it
    // wrote.
    EXPECT_EQ(position, bytes.size());
  }
}

// The one decoder serves the codec, the reassembly and its fast path; the copies it replaced differed on
// four length bytes that all announce a fifth: "malformed" at once, not "wait for more".
TEST(MQTTEncode, VariableByteIntegerReadTable) {
  using R = TmqttVarInteger;
  struct Case {
    const char* Hex;
    R Result;
    int32_t Value;
    size_t Length;
  } cases[] = {
      {"", R::NeedMore, 0, 0},
      {"00", R::Complete, 0, 1},
      {"7F 55", R::Complete, 127, 1},
      {"80", R::NeedMore, 0, 0},
      {"80 01", R::Complete, 128, 2},
      {"80 00", R::Complete, 0, 2},  // not the shortest form, still read (as every copy did)
      {"FF FF FF", R::NeedMore, 0, 0},
      {"FF FF FF 7F", R::Complete, 268435455, 4},
      {"FF FF FF FF", R::Malformed, 0, 0},  // was "need more" until a fifth byte came
      {"80 80 80 80 01", R::Malformed, 0, 0},
  };
  for (const auto& c : cases) {
    const TBytes bytes = Hex(c.Hex);
    // The sentinels -1 and 99 show whether the reader wrote its outputs. Results other than
    // Complete must leave value as it was; length is only checked on Complete.
    int32_t value = -1;
    size_t length = 99;
    EXPECT_EQ(ReadVarInteger(bytes.data(), bytes.size(), value, length), c.Result) << c.Hex;
    if (c.Result != R::Complete) {
      EXPECT_EQ(value, -1) << c.Hex;
      continue;
    }
    EXPECT_EQ(value, c.Value) << c.Hex;
    EXPECT_EQ(length, c.Length) << c.Hex;
  }
  // The throwing form: cut off leaves the position at the end, four announcing bytes raise.
  const TBytes cut = Hex("01 80 80");
  // Starting at 1 skips a leading byte. On a cut-off integer the call returns false and moves the
  // position to the end, and it does not throw.
  size_t position = 1;
  int32_t value = 0;
  EXPECT_FALSE(DecodeVarInteger(cut.data(), cut.size(), position, value));
  EXPECT_EQ(position, cut.size());
  const TBytes bad = Hex("FF FF FF FF");
  position = 0;
  EXPECT_THROW(DecodeVarInteger(bad.data(), bad.size(), position, value), Exception);
  // The reassembly reports it as soon as the fourth length byte arrives.
  TbrzWSMQTTReadPacketBuffer buffer;
  // The stream holds a fixed-header byte followed by four length bytes that each set the
  // continuation bit.
  TbrzMemoryStream first(Hex("30 FF FF FF FF"));
  EXPECT_THROW(buffer.Read(first), Exception);
  // After the throw the stream must be drained and the buffer idle, with no half-read packet left
  // behind.
  EXPECT_EQ(first.Size(), 0u);
  EXPECT_TRUE(buffer.Idle());
}

TEST(MQTTEncode, PrimitivesAreBigEndian) {
  TbrzWSMQTTVariableHeader header;
  header.AddByte(0xAB);
  header.AddBoolean(true);
  header.AddBoolean(false);
  header.AddWord(0x1234);
  // Signed integers are written as four bytes in two's complement, so -2 becomes FF FF FF FE.
  header.AddInteger(-2);
  // With the flag true a two-byte length comes first. "é" takes two UTF-8 bytes, so the length is
  // 00 03. The "x" that follows has no prefix, and the empty byte array adds nothing.
  header.AddString("hé", true);
  header.AddString("x", false);
  header.AddBytes(TBytes{});
  // 200 is written as C8 01: 200 & 0x7F = 0x48, plus the continuation bit gives C8, and 200 >> 7 =
  // 1.
  header.AddVarInteger(200);
  EXPECT_EQ(ToHex(header.Bytes()), "AB 01 00 12 34 FF FF FF FE 00 03 68 C3 A9 78 C8 01");
  EXPECT_EQ(ToHex(WordBytes(0xBEEF)), "BE EF");
  header.Clear();
  EXPECT_EQ(header.Size(), 0);
}

// One builder call and its bytes in both versions.
struct TBuildCase {
  const char* Name;
  // Each case gets a fresh message already prepared for the version under test, so no state
  // carries over between versions.
  std::function<TBytes(TbrzWSMQTTMessage&)> Build;
  const char* Mqtt311;
  const char* Mqtt5;
};

TEST(MQTTEncode, BuilderTable) {
  // Under 5.0 most packets gain a property-length byte 00 after the variable header, which makes
  // the remaining length one larger than under 3.1.1. Keep alive is written as two big-endian
  // bytes: 300 is 01 2C and 60 is 00 3C. 70000 mod 65536 = 4464 = 0x1170, so only 11 70 is kept.
  // In the reserved-QoS publish both QoS bits are set (0x30 | 3 << 1 = 0x36), and no packet
  // identifier follows. DUP, QoS 2 and retain together give 0x30 | 0x08 | 0x04 | 0x01 = 0x3D. The
  // subscribe options 0x2C are ORed with QoS 1 to give 2D under 5.0, while 3.1.1 writes only the
  // QoS 01. A disconnect reason of 0x18E keeps only its low byte, 8E.
  const TBuildCase cases[] = {
      {"connect clean, keep alive 300",
       [](auto& m) { return m.DoConnect(false, "", "", false, "", "", Q::mtqsAtMostOnce, false, true, 300); },
       "10 0F 00 04 4D 51 54 54 04 02 01 2C 00 03 41 42 43",
       "10 10 00 04 4D 51 54 54 05 02 01 2C 00 00 03 41 42 43"},
      {"connect keep alive disabled writes 00 00",
       [](auto& m) { return m.DoConnect(false, "", "", false, "", "", Q::mtqsAtMostOnce, false, false, 300); },
       "10 0F 00 04 4D 51 54 54 04 02 00 00 00 03 41 42 43",
       "10 10 00 04 4D 51 54 54 05 02 00 00 00 00 03 41 42 43"},
      {"connect keep alive 70000 keeps the low 16 bits",
       [](auto& m) { return m.DoConnect(false, "", "", false, "", "", Q::mtqsAtMostOnce, false, true, 70000); },
       "10 0F 00 04 4D 51 54 54 04 02 11 70 00 03 41 42 43",
       "10 10 00 04 4D 51 54 54 05 02 11 70 00 00 03 41 42 43"},
      {"connect password without user name",
       [](auto& m) { return m.DoConnect(true, "", "pw", false, "", "", Q::mtqsAtMostOnce, false, true, 300); },
       "10 13 00 04 4D 51 54 54 04 42 01 2C 00 03 41 42 43 00 02 70 77",
       "10 14 00 04 4D 51 54 54 05 42 01 2C 00 00 03 41 42 43 00 02 70 77"},
      {"connect credentials ignored without authentication",
       [](auto& m) { return m.DoConnect(false, "u", "p", false, "", "", Q::mtqsAtMostOnce, false, true, 300); },
       "10 0F 00 04 4D 51 54 54 04 02 01 2C 00 03 41 42 43",
       "10 10 00 04 4D 51 54 54 05 02 01 2C 00 00 03 41 42 43"},
      {"connect will QoS and retain dropped without will flag",
       [](auto& m) { return m.DoConnect(false, "", "", false, "w", "x", Q::mtqsAtLeastOnce, true, true, 300); },
       "10 0F 00 04 4D 51 54 54 04 02 01 2C 00 03 41 42 43",
       "10 10 00 04 4D 51 54 54 05 02 01 2C 00 00 03 41 42 43"},
      {"connect with will, user and password",
       [](auto& m) { return m.DoConnect(true, "u", "p", true, "w", "x", Q::mtqsAtLeastOnce, true, true, 60); },
       "10 1B 00 04 4D 51 54 54 04 EE 00 3C 00 03 41 42 43 00 01 77 00 01 78 00 01 75 00 01 70",
       "10 1D 00 04 4D 51 54 54 05 EE 00 3C 00 00 03 41 42 43"
       " 00 00 01 77 00 01 78 00 01 75 00 01 70"},
      {"connect will QoS 2",
       [](auto& m) { return m.DoConnect(false, "", "", true, "w", "", Q::mtqsExactlyOnce, false, true, 60); },
       "10 14 00 04 4D 51 54 54 04 16 00 3C 00 03 41 42 43 00 01 77 00 00",
       "10 16 00 04 4D 51 54 54 05 16 00 3C 00 00 03 41 42 43"
       " 00 00 01 77 00 00"},
      {"ping", [](auto& m) { return m.DoPing(); }, "C0 00", "C0 00"},
      {"publish QoS 1",
       [](auto& m) { return m.DoPublish(10, "a/b", "hi", Q::mtqsAtLeastOnce, false, false); },
       "32 09 00 03 61 2F 62 00 0A 68 69", "32 0A 00 03 61 2F 62 00 0A 00 68 69"},
      {"publish QoS 0 has no identifier",
       [](auto& m) { return m.DoPublish(10, "a/b", "hi", Q::mtqsAtMostOnce, false, false); },
       "30 07 00 03 61 2F 62 68 69", "30 08 00 03 61 2F 62 00 68 69"},
      {"publish QoS 2, retain, DUP, empty text",
       [](auto& m) { return m.DoPublish(0x1234, "t", "", Q::mtqsExactlyOnce, true, true); },
       "3D 05 00 01 74 12 34", "3D 06 00 01 74 12 34 00"},
      {"publish reserved QoS sets both bits and no identifier",
       [](auto& m) { return m.DoPublish(5, "t", "x", Q::mtqsReserved, false, false); },
       "36 04 00 01 74 78", "36 05 00 01 74 00 78"},
      {"publish stream payload",
       [](auto& m) {
         TbrzMemoryStream stream(TBytes{0x00, 0xFF, 0x10});
         // The expected payload holds all three bytes even though the position starts at the end,
         // so the builder must read the stream from its start.
         stream.SetPosition(3);  // the builder rewinds it
         return m.DoPublish(7, "t", stream, Q::mtqsAtLeastOnce, false, false);
       },
       "32 08 00 01 74 00 07 00 FF 10", "32 09 00 01 74 00 07 00 00 FF 10"},
      {"subscribe",
       [](auto& m) {
         TbrzWSTopics topics;
         topics.Add("a", Q::mtqsAtLeastOnce);
         topics.Add("b/c", Q::mtqsExactlyOnce);
         return m.DoSubscribe(1, topics);
       },
       "82 0C 00 01 00 01 61 01 00 03 62 2F 63 02", "82 0D 00 01 00 00 01 61 01 00 03 62 2F 63 02"},
      {"subscription options go out under 5.0 only",
       [](auto& m) {
         TbrzWSTopics topics;
         topics.Add("a", Q::mtqsAtLeastOnce).SetOptions(0x04 | 0x08 | 0x20);
         return m.DoSubscribe(1, topics);
       },
       "82 06 00 01 00 01 61 01", "82 07 00 01 00 00 01 61 2D"},
      {"unsubscribe",
       [](auto& m) {
         TbrzWSTopics topics;
         topics.Add("a");
         topics.Add("b/c");
         return m.DoUnSubscribe(2, topics);
       },
       "A2 0A 00 02 00 01 61 00 03 62 2F 63", "A2 0B 00 02 00 00 01 61 00 03 62 2F 63"},
      {"puback", [](auto& m) { return m.DoPubAck(10); }, "40 02 00 0A", "40 02 00 0A"},
      {"pubrec", [](auto& m) { return m.DoPubRec(10); }, "50 02 00 0A", "50 02 00 0A"},
      {"pubrel", [](auto& m) { return m.DoPubRel(10); }, "62 02 00 0A", "62 02 00 0A"},
      {"pubcomp", [](auto& m) { return m.DoPubComp(0xFFFF); }, "70 02 FF FF", "70 02 FF FF"},
      {"disconnect", [](auto& m) { return m.DoDisconnect(0); }, "E0 00", "E0 02 00 00"},
      {"disconnect keeps the low 8 bits of the reason", [](auto& m) { return m.DoDisconnect(0x18E); }, "E0 00",
       "E0 02 8E 00"},
      {"auth continue", [](auto& m) { return m.DoAuth(false); }, "F0 00", "F0 02 18 00"},
      {"auth re-authenticate", [](auto& m) { return m.DoAuth(true); }, "F0 00", "F0 02 19 00"},
  };
  for (const auto& c : cases) {
    // A fresh message per version keeps one build's buffers and flags out of the next.
    for (V version : {V::mqtt311, V::mqtt5}) {
      TbrzWSMQTTMessage message;
      Prepare(message, version);
      EXPECT_EQ(ToHex(c.Build(message)), version == V::mqtt5 ? c.Mqtt5 : c.Mqtt311)
          << c.Name << " " << VersionName(version);
    }
  }
}

// An unprepared message is used here. Its QoS 0 publish to "t" has a remaining length of 2 + 1 +
// textLength with no property byte, as the 3.1.1 column shows.
TEST(MQTTEncode, RemainingLengthGrowsAtTheByteBoundaries) {
  const std::pair<size_t, const char*> cases[] = {
      {124, "30 7F"}, {125, "30 80 01"}, {16380, "30 FF 7F"}, {16381, "30 80 80 01"}};
  // 124 + 3 = 127 fits in one length byte and 125 + 3 = 128 needs two. Likewise 16380 + 3 = 16383
  // still fits in two bytes, while 16381 + 3 = 16384 needs three.
  for (const auto& [textLength, prefix] : cases) {
    TbrzWSMQTTMessage message;
    TBytes packet = message.DoPublish(0, "t", Repeat('x', textLength), Q::mtqsAtMostOnce, false, false);
    std::string hex = ToHex(packet);
    EXPECT_EQ(hex.substr(0, std::string(prefix).size()), prefix) << textLength;
    // The total size is one type byte, plus the length bytes, plus 3 + textLength. The length
    // bytes are counted from the prefix text: "30 80 01" is 8 characters, 8 / 3 = 2, plus 1 gives
    // 3 bytes.
    EXPECT_EQ(packet.size(), 3 + textLength + std::string(prefix).size() / 3 + 1);
  }
}

TEST(MQTTEncode, ClientIdIsGeneratedOnceAndKept) {
  TbrzWSMQTTMessage message;
  std::string first = message.ClientId();
  // The generated identifier is 23 characters long and uses only digits and uppercase A to F.
  EXPECT_EQ(first.size(), 23u);
  EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos) << first;
  EXPECT_EQ(message.ClientId(), first);
  // An empty identifier makes the next ClientId call generate a new one rather than return an
  // empty string.
  message.SetClientId("");
  EXPECT_NE(message.ClientId(), first);
  // The generated identifier is what CONNECT carries.
  std::string id = message.ClientId();
  TBytes packet = message.DoConnect(false, "", "", false, "", "", Q::mtqsAtMostOnce, false, false, 0);
  // With no will, user name or password, the client identifier is the last field of CONNECT, so
  // its 23 bytes are the packet's tail.
  EXPECT_EQ(ToText(TBytes(packet.end() - 23, packet.end())), id);
}

TEST(MQTTEncode, CleanSessionFalseClearsBit1) {
  TbrzWSMQTTMessage message;
  Prepare(message, V::mqtt311);
  // Only the clean-session flag changes: the connect-flags byte drops from 02 to 00, and every
  // other byte matches the builder table.
  message.SetCleanSession(false);
  EXPECT_EQ(ToHex(message.DoConnect(false, "", "", false, "", "", Q::mtqsAtMostOnce, false, true, 300)),
            "10 0F 00 04 4D 51 54 54 04 00 01 2C 00 03 41 42 43");
}

TEST(MQTTEncode, OverlongStringIsRefusedAndTheCodecStaysUsable) {
  TbrzWSMQTTMessage message;
  // A 65535-byte topic is the largest the two-byte length allows. The remaining length, 2 + 65535
  // = 65537, takes three bytes after the type byte, so the topic length sits at offsets 4 and 5.
  TBytes longest = message.DoPublish(0, Repeat('t', 65535), "", Q::mtqsAtMostOnce, false, false);
  EXPECT_EQ(ToHex(TBytes(longest.begin() + 4, longest.begin() + 6)), "FF FF");
  try {
    // One byte more than the length field can hold must raise the string-too-long message instead
    // of writing a truncated length.
    message.DoPublish(0, Repeat('t', 65536), "", Q::mtqsAtMostOnce, false, false);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), msg::kMQTTStringTooLong);
  }
  // The lock was released: another thread can build.
  TBytes ping;
  // If the failed build had left the codec locked, DoPing on the new thread would wait and join
  // would never return.
  std::thread([&] { ping = message.DoPing(); }).join();
  EXPECT_EQ(ToHex(ping), "C0 00");
}

TEST(MQTTEncode, ClearDropsTheFixedHeader) {
  TbrzWSMQTTMessage message;
  // This builds a packet with QoS 2, retain and DUP set, so that Clear has non-default header
  // flags to reset.
  message.DoPublish(1, "t", "", Q::mtqsExactlyOnce, true, true);
  EXPECT_TRUE(message.FixedHeader().Retain());
  // After Clear the fixed header reads as its defaults: no retain, QoS 0 and the reserved type 0.
  message.Clear();
  EXPECT_FALSE(message.FixedHeader().Retain());
  EXPECT_EQ(message.FixedHeader().QoS(), Q::mtqsAtMostOnce);
  EXPECT_EQ(message.FixedHeader().ControlPacket(), TmqttControlPacket::mtcpReserved0);
}

// Builds and decodes on one codec from two threads: the shared buffers would mix without the lock.
TEST(MQTTEncode, BuildsAndDecodesOnOneCodecNeverInterleave) {
  TbrzWSMQTTMessage message;
  // The incoming packet is a QoS 1 publish with packet identifier 00 2A, which is 42.
  const Bytes incoming = Hex("32 0A 00 03 61 2F 62 00 2A 68 65 79");
  TbrzWSMQTTMessage reference;
  // The expected bytes come from a separate codec, so nothing the two threads do can affect them.
  const std::string expected = ToHex(reference.DoPublish(0, "out/x", "payload", Q::mtqsAtMostOnce, false, false));
  int badBuilds = 0, badDecodes = 0;
  std::thread builder([&] {
    for (int i = 0; i < 2000; ++i) {
      if (ToHex(message.DoPublish(0, "out/x", "payload", Q::mtqsAtMostOnce, false, false)) != expected) ++badBuilds;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // The lock is held across Decode and the reads of the PUBLISH fields. Without it, a build on
    // the other thread could replace the decoded state between those steps.
    TbrzLock lock(message.CS());
    if (!Decode(message, incoming) || message.PUBLISH().Topic() != "a/b" || message.PUBLISH().Text() != "hey" ||
        message.PUBLISH().PacketIdentifier() != 42)
      ++badDecodes;
  }
  builder.join();
  EXPECT_EQ(badBuilds, 0);
  EXPECT_EQ(badDecodes, 0);
}

}  // namespace
}  // namespace brz::test

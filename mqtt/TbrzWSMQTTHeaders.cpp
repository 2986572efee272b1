/*
 * Encodes and decodes MQTT wire primitives: variable byte integers, big-endian two- and four-byte
 * integers, length-prefixed UTF-8 strings, and the first byte of a fixed header. AppendVarInteger
 * underlies EncodeVarInteger and AddVarInteger, while ReadVarInteger classifies input as complete,
 * short or malformed and DecodeVarInteger turns the malformed case into an exception. The header
 * builders append to their byte buffer in call order, so fields must be added in wire order.
 */
#include "mqtt/TbrzWSMQTTHeaders.h"

#include <algorithm>

#include "common/Exception.h"
#include "common/TbrzMemoryStream.h"
#include "common/Text.h"
#include "mqtt/MQTTMessages.h"

namespace brz {

// Emits seven bits per byte, lowest group first, with 0x80 set while more follow; 321 becomes 0xC1
// 0x02 (65 plus the flag, then 2), and 0 still yields one byte.
void AppendVarInteger(TBytes& aOut, int32_t aValue) {
  auto value = static_cast<uint32_t>(aValue);
  do {
    auto byte = static_cast<uint8_t>(value % 128);
    value /= 128;
    if (value > 0) byte |= 0x80;
    aOut.push_back(byte);
  } while (value > 0);
}

TBytes EncodeVarInteger(int32_t aValue) {
  TBytes result;
  AppendVarInteger(result, aValue);
  return result;
}

// Big-endian: 0x1234 gives 0x12 then 0x34.
TBytes WordBytes(uint16_t aValue) {
  return TBytes{static_cast<uint8_t>(aValue >> 8), static_cast<uint8_t>(aValue & 0xFF)};
}

void QoSBits(TmqttQoS aQoS, bool& aHigh, bool& aLow) {
  auto bits = static_cast<uint8_t>(aQoS);
  aHigh = (bits & 2) != 0;
  aLow = (bits & 1) != 0;
}

// Reads at most four bytes; aValue and aLength change only on Complete, for example 0xC1 0x02
// gives 65 | 2 << 7 = 321 with length 2, and a fourth byte still flagged 0x80 is Malformed.
TmqttVarInteger ReadVarInteger(const uint8_t* aBytes, size_t aSize, int32_t& aValue, size_t& aLength) {
  constexpr size_t kMaxBytes = 4;
  int32_t value = 0;
  for (size_t i = 0; i < kMaxBytes; ++i) {
    if (i >= aSize) return TmqttVarInteger::NeedMore;
    const uint8_t byte = aBytes[i];
    value |= static_cast<int32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      aValue = value;
      aLength = i + 1;
      return TmqttVarInteger::Complete;
    }
  }
  return TmqttVarInteger::Malformed;
}

// aPosition is clamped to aSize first; when bytes run out it moves to the end and false returns
// with aValue unchanged, so callers can wait for more input.
bool DecodeVarInteger(const uint8_t* aBytes, size_t aSize, size_t& aPosition, int32_t& aValue) {
  size_t length = 0;
  const size_t at = std::min(aPosition, aSize);
  switch (ReadVarInteger(aBytes + at, aSize - at, aValue, length)) {
    case TmqttVarInteger::Complete:
      aPosition = at + length;
      return true;
    case TmqttVarInteger::NeedMore:
      aPosition = aSize;
      return false;
    case TmqttVarInteger::Malformed:
      break;
  }
  throw Exception(msg::kMQTTMalformedVarInteger);
}

// The result is ignored, so a cut-off integer gives 0 with aPosition at the end.
int32_t DecodeVarInteger(const TBytes& aBytes, size_t& aPosition) {
  int32_t value = 0;
  DecodeVarInteger(aBytes.data(), aBytes.size(), aPosition, value);
  return value;
}

// The two-byte prefix is used only when prefix and text fit (offset + 2 + length <= size); with 00
// 03 'a' 'b' 'c' this gives "abc", but a prefix claiming 4 decodes all five bytes, prefix
// included, as text.
std::string BytesToText(const uint8_t* aBytes, size_t aSize, bool aHasLength, size_t aOffset) {
  if (aOffset >= aSize) return {};
  if (aHasLength && aSize - aOffset >= 2) {
    size_t length = (static_cast<size_t>(aBytes[aOffset]) << 8) | aBytes[aOffset + 1];
    if (aOffset + 1 + length < aSize) return BytesToUTF8Text(aBytes + aOffset + 2, length);
  }
  return BytesToUTF8Text(aBytes + aOffset, aSize - aOffset);
}

std::string BytesToText(const TBytes& aBytes, bool aHasLength, size_t aOffset) {
  return BytesToText(aBytes.data(), aBytes.size(), aHasLength, aOffset);
}

// Remaining length is reset and set to 2 only for packets with a fixed two-byte body; PUBLISH
// flags pack duplicate, QoS and retain, so QoS 1 with retain gives flags 0b0011 under the type
// nibble.
uint8_t TbrzWSMQTTFixedHeader::FirstByte() {
  FRemainingLength = 0;
  auto type = static_cast<uint8_t>(FControlPacket);
  uint8_t flags = 0;
  switch (FControlPacket) {
    case TmqttControlPacket::mtcpPUBLISH: {
      bool high = false, low = false;
      QoSBits(FQoS, high, low);
      flags = static_cast<uint8_t>((FDuplicate ? 8 : 0) | (high ? 4 : 0) | (low ? 2 : 0) | (FRetain ? 1 : 0));
      break;
    }
    case TmqttControlPacket::mtcpPUBREL:
      // PUBREL, SUBSCRIBE and UNSUBSCRIBE must carry reserved flags 0b0010, or a broker treats the
      // packet as malformed.
      flags = 0b0010;
      FRemainingLength = 2;
      break;
    case TmqttControlPacket::mtcpSUBSCRIBE:
    case TmqttControlPacket::mtcpUNSUBSCRIBE:
      flags = 0b0010;
      break;
    case TmqttControlPacket::mtcpCONNACK:
    case TmqttControlPacket::mtcpPUBACK:
    case TmqttControlPacket::mtcpPUBREC:
    case TmqttControlPacket::mtcpPUBCOMP:
    case TmqttControlPacket::mtcpUNSUBACK:
      FRemainingLength = 2;
      break;
    default:
      break;
  }
  return static_cast<uint8_t>((type << 4) | flags);
}

void TbrzWSMQTTVariableHeader::AddWord(uint16_t aValue) {
  FBytes.push_back(static_cast<uint8_t>(aValue >> 8));
  FBytes.push_back(static_cast<uint8_t>(aValue & 0xFF));
}

void TbrzWSMQTTVariableHeader::AddInteger(int32_t aValue) {
  auto value = static_cast<uint32_t>(aValue);
  for (int shift = 24; shift >= 0; shift -= 8) FBytes.push_back(static_cast<uint8_t>((value >> shift) & 0xFF));
}

// Copies the whole stream whatever its position, then leaves the position at its end.
void TbrzWSMQTTPayLoadHeader::AddStream(TbrzMemoryStream& aStream) {
  aStream.SetPosition(0);
  AddBytes(aStream.Memory(), aStream.Size());
  aStream.SetPosition(aStream.Size());
}

void TbrzWSMQTTVariableHeader::AddVarInteger(int32_t aValue) { AddBytes(EncodeVarInteger(aValue)); }

// With aHeader false the text is appended raw, without length prefix or limit check.
void TbrzWSMQTTVariableHeader::AddString(std::string_view aText, bool aHeader) {
  if (aHeader) {
    // A longer string would get a wrapped length and its tail would be read as further fields.
    if (aText.size() > MQTTMaxStringBytes) throw Exception(msg::kMQTTStringTooLong);
    FBytes.reserve(FBytes.size() + 2 + aText.size());
    AddWord(static_cast<uint16_t>(aText.size()));
  }
  FBytes.insert(FBytes.end(), aText.begin(), aText.end());
}

}  // namespace brz

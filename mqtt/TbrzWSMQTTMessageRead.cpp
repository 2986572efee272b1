// Decoding half of the codec. Every reader works on the body of one packet and never reads past it.
#include "mqtt/TbrzWSMQTTMessage.h"

#include "mqtt/TbrzWSMQTTWire.h"

namespace brz {

bool TbrzWSMQTTMessage::Read(TbrzMemoryStream& aStream) {
  TbrzLock lock(CS());
  size_t position = aStream.Position();
  bool decoded = ReadPacket(aStream.Memory(), aStream.Size(), position);
  aStream.SetPosition(position);
  return decoded;
}

bool TbrzWSMQTTMessage::ReadPacket(const uint8_t* aBytes, size_t aSize, size_t& aPosition) {
  TbrzLock lock(CS());
  TbrzWSMQTTFixedHeader& header = FixedHeader();
  // Until a whole packet is there its type is not reported, so that no caller acts on the values
  // of an earlier packet of that type.
  header.SetControlPacket(TmqttControlPacket::mtcpReserved0);
  if (aPosition >= aSize) {
    aPosition = aSize;
    return false;
  }
  uint8_t first = aBytes[aPosition++];
  auto packet = static_cast<TmqttControlPacket>(first >> 4);
  int32_t remaining = 0;
  // A packet cut off inside its header or its body is not decoded.
  if (!DecodeVarInteger(aBytes, aSize, aPosition, remaining) || aSize - aPosition < static_cast<size_t>(remaining)) {
    aPosition = aSize;
    return false;
  }
  header.SetControlPacket(packet);
  if (packet == TmqttControlPacket::mtcpPUBLISH) {
    header.SetDuplicate((first & 0x08) != 0);
    header.SetQoS(static_cast<TmqttQoS>((first >> 1) & 0x03));
    header.SetRetain((first & 0x01) != 0);
  }
  header.SetRemainingLength(remaining);
  if (remaining == 0) return true;
  const uint8_t* body = aBytes + aPosition;
  const auto size = static_cast<size_t>(remaining);
  aPosition += size;
  switch (packet) {
    case TmqttControlPacket::mtcpCONNACK: ReadCONNACK(body, size); break;
    case TmqttControlPacket::mtcpPUBLISH: DecodePublish(first, body, size, FMQTTVersion, PUBLISH()); break;
    case TmqttControlPacket::mtcpPUBACK:
    case TmqttControlPacket::mtcpPUBREC:
    case TmqttControlPacket::mtcpPUBREL:
    case TmqttControlPacket::mtcpPUBCOMP: ReadAcknowledgement(packet, body, size); break;
    case TmqttControlPacket::mtcpSUBACK: ReadSUBACK(body, size); break;
    case TmqttControlPacket::mtcpUNSUBACK: ReadUNSUBACK(body, size); break;
    case TmqttControlPacket::mtcpDISCONNECT:
      if (FMQTTVersion == TwsMQTTVersion::mqtt5) ReadDISCONNECT(body, size);
      break;
    case TmqttControlPacket::mtcpAUTH:
      if (FMQTTVersion == TwsMQTTVersion::mqtt5) ReadAUTH(body, size);
      break;
    default:
      // A packet the client does not decode is skipped whole.
      break;
  }
  return true;
}

bool TbrzWSMQTTMessage::ReadTCP(TbrzMemoryStream& aStream) {
  TbrzLock lock(CS());
  if (!StreamReadPacketBuffer().Read(aStream)) return false;
  // The surplus is in aStream.
  DecodeReassembledPacket();
  return true;
}

bool TbrzWSMQTTMessage::ReadTCP(const uint8_t* aBytes, size_t aSize, size_t& aPosition) {
  TbrzLock lock(CS());
  // A whole packet with nothing of an earlier one waiting is decoded where it lies, not copied.
  if ((!FStreamReadPacketBuffer || FStreamReadPacketBuffer->Idle()) &&
      TbrzWSMQTTReadPacketBuffer::WholePacketAt(aBytes, aSize, aPosition))
    return ReadPacket(aBytes, aSize, aPosition);
  if (!StreamReadPacketBuffer().Read(aBytes, aSize, aPosition)) return false;
  DecodeReassembledPacket();
  return true;
}

void TbrzWSMQTTMessage::DecodeReassembledPacket() {
  // The reassembly state is dropped whether the decode succeeds or not.
  std::unique_ptr<TbrzWSMQTTReadPacketBuffer> packet = std::move(FStreamReadPacketBuffer);
  TbrzMemoryStream& buffer = packet->StreamBuffer();
  buffer.SetPosition(0);
  Read(buffer);
}

void TbrzWSMQTTMessage::ReadCONNACK(const uint8_t* aBody, size_t aSize) {
  DecodeConnack(aBody, aSize, FMQTTVersion, CONNACK());
}

void TbrzWSMQTTMessage::ReadAcknowledgement(TmqttControlPacket aPacket, const uint8_t* aBody, size_t aSize) {
  switch (aPacket) {
    case TmqttControlPacket::mtcpPUBACK: DecodeAck(aPacket, aBody, aSize, FMQTTVersion, PUBACK()); break;
    case TmqttControlPacket::mtcpPUBREC: DecodeAck(aPacket, aBody, aSize, FMQTTVersion, PUBREC()); break;
    case TmqttControlPacket::mtcpPUBREL: DecodeAck(aPacket, aBody, aSize, FMQTTVersion, PUBREL()); break;
    default: DecodeAck(aPacket, aBody, aSize, FMQTTVersion, PUBCOMP()); break;
  }
}

void TbrzWSMQTTMessage::ReadSUBACK(const uint8_t* aBody, size_t aSize) {
  DecodeCodes(TmqttControlPacket::mtcpSUBACK, aBody, aSize, FMQTTVersion, SUBACK());
}

void TbrzWSMQTTMessage::ReadUNSUBACK(const uint8_t* aBody, size_t aSize) {
  DecodeCodes(TmqttControlPacket::mtcpUNSUBACK, aBody, aSize, FMQTTVersion, UNSUBACK());
}

void TbrzWSMQTTMessage::ReadDISCONNECT(const uint8_t* aBody, size_t aSize) { DecodeDisconnect(aBody, aSize, DISCONNECT()); }

void TbrzWSMQTTMessage::ReadAUTH(const uint8_t* aBody, size_t aSize) { DecodeAuth(aBody, aSize, AUTH()); }

}  // namespace brz

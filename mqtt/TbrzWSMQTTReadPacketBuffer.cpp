#include "mqtt/TbrzWSMQTTReadPacketBuffer.h"

#include <algorithm>

#include "common/Exception.h"
#include "mqtt/TbrzWSMQTTHeaders.h"
#include "mqtt/MQTTMessages.h"

namespace brz {

void TbrzWSMQTTReadPacketBuffer::SetReadPacketState(TwsMQTTReadState aValue) {
  FReadPacketState = aValue;
  if (aValue == TwsMQTTReadState::mqrsFixedHeader) {
    FFixedHeaderLength = 0;
    FRemainingLength = 0;
  }
}

TbrzMemoryStream& TbrzWSMQTTReadPacketBuffer::StreamBuffer() {
  if (!FStreamBuffer) FStreamBuffer = std::make_unique<TbrzMemoryStream>();
  return *FStreamBuffer;
}

void TbrzWSMQTTReadPacketBuffer::Reset() {
  FControlPacket = TmqttControlPacket::mtcpReserved0;
  SetReadPacketState(TwsMQTTReadState::mqrsFixedHeader);
  if (FStreamBuffer) FStreamBuffer->Clear();
  FHandedOver = false;
}

bool TbrzWSMQTTReadPacketBuffer::Idle() const {
  return FReadPacketState == TwsMQTTReadState::mqrsFixedHeader && FFixedHeaderLength == 0 &&
         (FHandedOver || !FStreamBuffer || FStreamBuffer->Size() == 0);
}

bool TbrzWSMQTTReadPacketBuffer::WholePacketAt(const uint8_t* aInput, size_t aSize, size_t aPosition) {
  if (aPosition >= aSize) return false;
  int32_t remaining = 0;
  size_t length = 0;
  // A malformed length, or a header cut off: left to the reassembly and its errors.
  if (ReadVarInteger(aInput + aPosition + 1, aSize - aPosition - 1, remaining, length) != TmqttVarInteger::Complete)
    return false;
  return aSize - aPosition - 1 - length >= static_cast<size_t>(remaining);
}

void TbrzWSMQTTReadPacketBuffer::Fail() {
  Reset();
  throw Exception(msg::kMQTTMalformedVarInteger);
}

bool TbrzWSMQTTReadPacketBuffer::Read(TbrzMemoryStream& aStream) {
  size_t index = 0;
  bool complete;
  try {
    complete = Read(aStream.Memory(), aStream.Size(), index);
  } catch (const Exception&) {
    aStream.Clear();
    throw;
  }
  if (complete) {
    TBytes surplus(aStream.Memory() + index, aStream.Memory() + aStream.Size());
    aStream.LoadFromBytes(surplus);
  } else {
    aStream.Clear();
  }
  return complete;
}

bool TbrzWSMQTTReadPacketBuffer::Read(const uint8_t* aInput, size_t aSize, size_t& aPosition) {
  TbrzMemoryStream& buffer = StreamBuffer();
  // The packet handed over by the previous call is done with.
  if (FHandedOver) {
    buffer.Clear();
    FHandedOver = false;
  }
  const uint8_t* input = aInput;
  const size_t size = aSize;
  size_t index = aPosition;
  bool complete = false;
  // The buffer holds only bytes that arrived; the announced length is reserved, which is address
  // space, not memory, until they come.
  buffer.SetPosition(buffer.Size());
  while (index < size && !complete) {
    if (FReadPacketState == TwsMQTTReadState::mqrsFixedHeader) {
      uint8_t byte = input[index++];
      buffer.WriteByte(byte);
      if (FFixedHeaderLength == 0) {
        FControlPacket = static_cast<TmqttControlPacket>(byte >> 4);
        FFixedHeaderLength = 1;
        FRemainingLength = 0;
        continue;
      }
      ++FFixedHeaderLength;
      // The length bytes so far are read again as each arrives: a header split over reads is never summed twice.
      size_t length = 0;
      const size_t lengthBytes = static_cast<size_t>(FFixedHeaderLength) - 1;
      const TmqttVarInteger got =
          ReadVarInteger(buffer.Memory() + buffer.Size() - lengthBytes, lengthBytes, FRemainingLength, length);
      if (got == TmqttVarInteger::NeedMore) continue;
      if (got == TmqttVarInteger::Malformed) {
        aPosition = size;
        Fail();
      }
      FReadPacketState = TwsMQTTReadState::mqrsMessage;
      // A big packet grows in one piece, not by doubling: each byte is copied in once.
      buffer.Reserve(static_cast<size_t>(FFixedHeaderLength) + static_cast<size_t>(FRemainingLength));
    } else {
      size_t total = static_cast<size_t>(FFixedHeaderLength) + static_cast<size_t>(FRemainingLength);
      size_t take = std::min(total - buffer.Size(), size - index);
      buffer.Write(input + index, take);
      index += take;
    }
    if (FReadPacketState == TwsMQTTReadState::mqrsMessage) {
      complete = buffer.Size() >= static_cast<size_t>(FFixedHeaderLength) + static_cast<size_t>(FRemainingLength);
    }
  }
  if (complete) {
    SetReadPacketState(TwsMQTTReadState::mqrsFixedHeader);
    FHandedOver = true;
  }
  aPosition = index;
  buffer.SetPosition(0);
  return complete;
}

}  // namespace brz

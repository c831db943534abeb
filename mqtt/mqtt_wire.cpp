/*
 * Encodes and decodes the fixed-header byte, the variable-length remaining length and
 * two-byte-prefixed strings on a TMemoryStream at its current position.
 */
#include "mqtt/mqtt_wire.hpp"

namespace marquo {

void StreamWriteByte(TMemoryStream &aStream, std::uint8_t aByte) { aStream.WriteByte(aByte); }

void StreamWriteHeader(TMemoryStream &aStream, TMQTTMessageType aType, bool aDup, TMQTTQOSType aQos,
                       bool aRetain) {
  const unsigned type = static_cast<unsigned>(aType) & 0x0F;
  const unsigned qos = static_cast<unsigned>(aQos) & 0x03;
  // PUBLISH, no DUP, QoS 1 and RETAIN give 0x30 | 0x02 | 0x01 = 0x33.
  StreamWriteByte(aStream, static_cast<std::uint8_t>(type << 4 | (aDup ? 0x08 : 0) | qos << 1 |
                                                     (aRetain ? 0x01 : 0)));
}

void StreamWriteLength(TMemoryStream &aStream, std::uint32_t aValue) {
  // do-while so a value of 0 still writes one byte, 0x00.
  do {
    // 321 gives 321 % 128 = 65 with 2 left over, so 0xC1 is written, then 0x02.
    std::uint8_t digit = aValue % 128;
    aValue /= 128;
    if (aValue > 0)
      digit |= 0x80;
    StreamWriteByte(aStream, digit);
  } while (aValue > 0);
}

bool StreamWriteString(TMemoryStream &aStream, std::string_view aText) {
  // The check comes before any write, so a refused string leaves the stream unchanged.
  if (aText.size() > kMaxStringLength)
    return false;
  StreamWriteByte(aStream, static_cast<std::uint8_t>(aText.size() >> 8));
  StreamWriteByte(aStream, static_cast<std::uint8_t>(aText.size() & 0xFF));
  aStream.Write(aText);
  return true;
}

std::uint8_t StreamReadByte(TMemoryStream &aStream) {
  std::uint8_t byte = 0;
  aStream.ReadByte(byte);
  return byte;
}

TMQTTHeader StreamReadHeader(TMemoryStream &aStream) {
  return SplitHeader(StreamReadByte(aStream));
}

std::string StreamReadString(TMemoryStream &aStream) {
  const std::size_t high = StreamReadByte(aStream);
  // High byte first: bytes 0x01, 0x02 give length 258.
  const std::size_t length = high << 8 | StreamReadByte(aStream);
  if (aStream.Remaining() < length)
    return std::string();
  return aStream.Read(length);
}

} // namespace marquo

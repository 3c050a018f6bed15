#pragma once

// The MQTT 3.1.1 packet codec: bytes to packets and back, no sockets, no timers.
// The encoders build what this client sends; the decoder reads what a broker
// sends, checking every length and field against the bytes actually present.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.h"

namespace quillmar::mqtt {

enum class PacketType : uint8_t {
  connect = 1,
  connack = 2,
  publish = 3,
  puback = 4,
  pubrec = 5,
  pubrel = 6,
  pubcomp = 7,
  subscribe = 8,
  suback = 9,
  unsubscribe = 10,
  unsuback = 11,
  pingreq = 12,
  pingresp = 13,
  disconnect = 14,
};

// The protocol level sent in CONNECT: MQTT 3.1.1 ("MQTT", 4) or the older
// MQTT 3.1 ("MQIsdp", 3) that some brokers still require.
enum class ProtocolVersion : uint8_t { mqtt311 = 4, mqtt31 = 3 };

struct ConnectFields {
  ProtocolVersion version = ProtocolVersion::mqtt311;
  std::string_view clientId;
  uint16_t keepAliveSeconds = 0;
  bool cleanSession = true;
};

// The encoders fail only for a text longer than the 65535 bytes a length
// prefix can describe, a topic or filter holding U+0000, or a packet past the
// largest remaining length.
Result<std::string> encodeConnect(const ConnectFields& fields);
Result<std::string> encodeSubscribe(uint16_t packetId, std::string_view filter, uint8_t qos);
// packetId is written only for QoS 1 and 2.
Result<std::string> encodePublish(std::string_view topic, std::string_view payload, uint8_t qos,
                                  bool retain, uint16_t packetId = 0);
std::string encodePingreq();
std::string encodeDisconnect();

struct ConnAck {
  bool sessionPresent = false;
  uint8_t returnCode = 0;
};

struct SubAck {
  uint16_t packetId = 0;
  std::vector<uint8_t> returnCodes;  // 0, 1, 2 granted QoS, or 0x80 refused
};

// PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK: a type and a packet identifier.
struct IdAck {
  PacketType type = PacketType::puback;
  uint16_t packetId = 0;
};

struct PingResp {};

// Topic and payload view the decoder's buffer: they are valid until the next
// call of the decoder's feed or next, so that a message is not copied before
// its delivery.
struct Publish {
  std::string_view topic;
  std::string_view payload;
  uint8_t qos = 0;
  bool retain = false;
  bool duplicate = false;
  uint16_t packetId = 0;  // 0 for QoS 0
};

// A PUBLISH larger than the decoder holds: its bytes were read past and dropped.
struct SkippedPublish {
  size_t remainingLength = 0;
  // Its topic when the bytes at hand held it whole, else empty; not checked
  // as UTF-8, so shown only escaped.
  std::string topic;
};

using Packet = std::variant<ConnAck, SubAck, IdAck, PingResp, Publish, SkippedPublish>;

// Turns the byte stream from a broker into packets. Feed it whatever arrives and
// take packets with next() until it has none. A PUBLISH whose remaining length
// exceeds maxHeldPacket is skipped without holding its bytes; any other packet
// that large, and every malformed packet, is an error, after which the stream
// cannot be resynchronised.
class PacketDecoder {
 public:
  static constexpr size_t defaultMaxHeldPacket = 1024 * 1024;

  explicit PacketDecoder(size_t maxHeldPacket = defaultMaxHeldPacket);

  void feed(std::string_view bytes);
  // A whole packet, nullopt when more bytes are needed, or the error of a
  // malformed packet (repeated on every later call). A PUBLISH views the
  // buffer (see Publish).
  Result<std::optional<Packet>> next();
  // Bytes received but not yet taken as packets.
  size_t buffered() const { return buffer_.size() - consumed_; }

 private:
  Result<std::optional<Packet>> fail(Error error);

  size_t maxHeldPacket_;
  std::string buffer_;
  size_t consumed_ = 0;
  size_t skipRemaining_ = 0;  // bytes of an oversized PUBLISH still to drop
  std::optional<SkippedPublish> skipping_;
  std::optional<Error> error_;
};

// Decodes the body of one packet whose fixed header was already read.
Result<Packet> decodePacketBody(uint8_t firstByte, std::string_view body);

}  // namespace quillmar::mqtt

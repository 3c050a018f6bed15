#include "mqtt/detail/packet.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "mqtt/client_error.h"
#include "mqtt/detail/topic_match.h"

namespace quillmar::mqtt {
namespace {

constexpr size_t maxRemainingLength = 268'435'455;  // four length bytes of seven bits
constexpr size_t maxStringLength = 0xffff;

Error malformed(std::string_view what) {
  return Error(fmt::format("malformed packet: {}", what), ClientError::malformedPacket);
}

void putUint16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

void putString(std::string& out, std::string_view text) {
  putUint16(out, static_cast<uint16_t>(text.size()));
  out.append(text);
}

void putRemainingLength(std::string& out, size_t length) {
  do {
    uint8_t digit = length % 128;
    length /= 128;
    if (length > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (length > 0);
}

Status checkStringLength(std::string_view what, std::string_view text) {
  if (text.size() > maxStringLength) {
    return Error(fmt::format("{} is longer than {} bytes", what, maxStringLength));
  }
  return {};
}

// A broker closes the connection over a topic or filter holding U+0000, so
// such a text is refused before anything is sent.
Status checkTopicText(std::string_view what, std::string_view text) {
  if (auto status = checkStringLength(what, text); !status) return status;
  if (text.find('\0') != std::string_view::npos) {
    return Error(fmt::format("invalid Topic; {} holds U+0000", what), ClientError::invalidTopic);
  }
  return {};
}

Result<std::string> withFixedHeader(uint8_t firstByte, std::string_view body) {
  if (body.size() > maxRemainingLength) return Error("packet too large to encode");
  std::string packet;
  packet.reserve(body.size() + 5);
  packet.push_back(static_cast<char>(firstByte));
  putRemainingLength(packet, body.size());
  packet.append(body);
  return packet;
}

// Reads fields front to back; every read checks that the bytes are there.
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}

  std::optional<uint8_t> byte() {
    if (bytes_.empty()) return std::nullopt;
    uint8_t value = static_cast<uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return value;
  }
  std::optional<uint16_t> uint16() {
    if (bytes_.size() < 2) return std::nullopt;
    uint16_t value = static_cast<uint16_t>(static_cast<uint8_t>(bytes_[0]) << 8 |
                                           static_cast<uint8_t>(bytes_[1]));
    bytes_.remove_prefix(2);
    return value;
  }
  std::optional<std::string_view> string() {
    auto length = uint16();
    if (!length || *length > bytes_.size()) return std::nullopt;
    std::string_view text = bytes_.substr(0, *length);
    bytes_.remove_prefix(*length);
    return text;
  }
  std::string_view rest() const { return bytes_; }

 private:
  std::string_view bytes_;
};

// Well-formed UTF-8 without U+0000, as topic names must be.
bool isValidTopicText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && isValidUtf8(text);
}

Result<Packet> decodeConnAck(std::string_view body) {
  if (body.size() != 2) return malformed("CONNACK length is not 2");
  uint8_t flags = static_cast<uint8_t>(body[0]);
  if (flags & 0xfe) return malformed("CONNACK reserved flags set");
  return Packet(ConnAck{(flags & 1) != 0, static_cast<uint8_t>(body[1])});
}

Result<Packet> decodeSubAck(std::string_view body) {
  FieldReader reader(body);
  auto packetId = reader.uint16();
  if (!packetId || reader.rest().empty()) return malformed("SUBACK without return codes");
  SubAck ack{*packetId, {}};
  for (char code : reader.rest()) {
    uint8_t value = static_cast<uint8_t>(code);
    if (value > 2 && value != 0x80) return malformed("SUBACK return code not 0, 1, 2 or 0x80");
    ack.returnCodes.push_back(value);
  }
  return Packet(std::move(ack));
}

Result<Packet> decodeIdAck(PacketType type, std::string_view body) {
  if (body.size() != 2) return malformed("acknowledgement length is not 2");
  FieldReader reader(body);
  return Packet(IdAck{type, *reader.uint16()});
}

Result<Packet> decodePublish(uint8_t flags, std::string_view body) {
  Publish publish;
  publish.duplicate = (flags & 0x08) != 0;
  publish.qos = (flags >> 1) & 0x03;
  publish.retain = (flags & 0x01) != 0;
  if (publish.qos == 3) return malformed("PUBLISH with QoS 3");
  if (publish.qos == 0 && publish.duplicate) return malformed("PUBLISH at QoS 0 with DUP set");
  FieldReader reader(body);
  auto topic = reader.string();
  if (!topic) return malformed("PUBLISH topic runs past the packet");
  if (topic->empty()) return malformed("PUBLISH with empty topic");
  if (hasWildcard(*topic)) return malformed("PUBLISH topic contains a wildcard");
  if (!isValidTopicText(*topic)) return malformed("PUBLISH topic is not valid UTF-8");
  if (publish.qos > 0) {
    auto packetId = reader.uint16();
    if (!packetId) return malformed("PUBLISH packet identifier runs past the packet");
    if (*packetId == 0) return malformed("PUBLISH packet identifier 0");
    publish.packetId = *packetId;
  }
  publish.topic = *topic;
  publish.payload = reader.rest();
  return Packet(std::move(publish));
}

// The flags each packet type must carry (3.1.1 table 2.2); PUBLISH has its own.
std::optional<uint8_t> requiredFlags(PacketType type) {
  switch (type) {
    case PacketType::pubrel:
    case PacketType::subscribe:
    case PacketType::unsubscribe:
      return 0x02;
    case PacketType::publish:
      return std::nullopt;
    default:
      return 0x00;
  }
}

}  // namespace

Result<std::string> encodeConnect(const ConnectFields& fields) {
  if (auto status = checkStringLength("client identifier", fields.clientId); !status) {
    return status.error();
  }
  std::string body;
  putString(body, fields.version == ProtocolVersion::mqtt311 ? "MQTT" : "MQIsdp");
  body.push_back(static_cast<char>(fields.version));
  // No will, no user name, no password: only the clean-session bit.
  body.push_back(static_cast<char>(fields.cleanSession ? 0x02 : 0x00));
  putUint16(body, fields.keepAliveSeconds);
  putString(body, fields.clientId);
  return withFixedHeader(0x10, body);
}

Result<std::string> encodeSubscribe(uint16_t packetId, std::string_view filter, uint8_t qos) {
  if (auto status = checkTopicText("topic filter", filter); !status) return status.error();
  std::string body;
  putUint16(body, packetId);
  putString(body, filter);
  body.push_back(static_cast<char>(qos));
  return withFixedHeader(0x82, body);
}

Result<std::string> encodePublish(std::string_view topic, std::string_view payload, uint8_t qos,
                                  bool retain, uint16_t packetId) {
  if (auto status = checkTopicText("topic", topic); !status) return status.error();
  const size_t remainingLength = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
  if (remainingLength > maxRemainingLength) return Error("packet too large to encode");
  // Written in place, header first: the packet every request is sent in, so
  // its body is not built apart and copied behind the header.
  std::string packet;
  packet.reserve(5 + remainingLength);
  packet.push_back(static_cast<char>(0x30 | (qos & 0x03) << 1 | (retain ? 1 : 0)));
  putRemainingLength(packet, remainingLength);
  putString(packet, topic);
  if (qos > 0) putUint16(packet, packetId);
  packet.append(payload);
  return packet;
}

std::string encodePingreq() { return std::string("\xc0\x00", 2); }

std::string encodeDisconnect() { return std::string("\xe0\x00", 2); }

Result<Packet> decodePacketBody(uint8_t firstByte, std::string_view body) {
  uint8_t typeNumber = firstByte >> 4;
  uint8_t flags = firstByte & 0x0f;
  if (typeNumber == 0 || typeNumber == 15) {
    return malformed(fmt::format("reserved packet type {}", typeNumber));
  }
  auto type = static_cast<PacketType>(typeNumber);
  if (auto required = requiredFlags(type); required && flags != *required) {
    return malformed(fmt::format("packet type {} with flags 0x{:x}", typeNumber, flags));
  }
  switch (type) {
    case PacketType::connack:
      return decodeConnAck(body);
    case PacketType::publish:
      return decodePublish(flags, body);
    case PacketType::puback:
    case PacketType::pubrec:
    case PacketType::pubrel:
    case PacketType::pubcomp:
    case PacketType::unsuback:
      return decodeIdAck(type, body);
    case PacketType::suback:
      return decodeSubAck(body);
    case PacketType::pingresp:
      if (!body.empty()) return malformed("PINGRESP with a body");
      return Packet(PingResp{});
    default:
      // CONNECT, SUBSCRIBE, UNSUBSCRIBE, PINGREQ, DISCONNECT go to a broker only.
      return malformed(fmt::format("packet type {} is never sent by a broker", typeNumber));
  }
}

PacketDecoder::PacketDecoder(size_t maxHeldPacket) : maxHeldPacket_(maxHeldPacket) {}

void PacketDecoder::feed(std::string_view bytes) {
  if (error_) return;
  size_t dropped = std::min(skipRemaining_, bytes.size());
  skipRemaining_ -= dropped;
  bytes.remove_prefix(dropped);
  if (bytes.empty()) return;
  // Taken packets stay in front of the buffer until it is worth moving the rest.
  if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<Packet>> PacketDecoder::fail(Error error) {
  error_ = error;
  buffer_.clear();
  consumed_ = 0;
  return error;
}

Result<std::optional<Packet>> PacketDecoder::next() {
  if (error_) return *error_;
  if (skipping_) {
    if (skipRemaining_ > 0) return std::optional<Packet>();
    SkippedPublish skipped = std::move(*skipping_);
    skipping_.reset();
    return std::optional<Packet>(skipped);
  }
  std::string_view pending = std::string_view(buffer_).substr(consumed_);
  if (pending.empty()) return std::optional<Packet>();
  uint8_t firstByte = static_cast<uint8_t>(pending[0]);

  size_t remainingLength = 0;
  size_t headerLength = 1;
  for (int shift = 0;; shift += 7) {
    if (headerLength >= pending.size()) return std::optional<Packet>();
    uint8_t digit = static_cast<uint8_t>(pending[headerLength++]);
    remainingLength |= static_cast<size_t>(digit & 0x7f) << shift;
    if ((digit & 0x80) == 0) break;
    if (headerLength == 5) return fail(malformed("remaining length longer than 4 bytes"));
  }

  if (remainingLength > maxHeldPacket_) {
    if (firstByte >> 4 != static_cast<uint8_t>(PacketType::publish)) {
      return fail(malformed(fmt::format("packet of {} bytes is too large", remainingLength)));
    }
    size_t available = pending.size() - headerLength;
    SkippedPublish skipped{remainingLength, {}};
    if (available >= 2) {
      size_t topicLength = static_cast<uint8_t>(pending[headerLength]) << 8 |
                           static_cast<uint8_t>(pending[headerLength + 1]);
      if (2 + topicLength <= available) {
        skipped.topic = std::string(pending.substr(headerLength + 2, topicLength));
      }
    }
    size_t dropNow = std::min(available, remainingLength);
    consumed_ += headerLength + dropNow;
    skipRemaining_ = remainingLength - dropNow;
    skipping_ = std::move(skipped);
    return next();
  }

  if (pending.size() - headerLength < remainingLength) return std::optional<Packet>();
  auto packet = decodePacketBody(firstByte, pending.substr(headerLength, remainingLength));
  if (!packet) return fail(packet.error());
  // The bytes stay where they are until the next feed, which moves them or
  // drops them: a PUBLISH views them.
  consumed_ += headerLength + remainingLength;
  return std::optional<Packet>(std::move(packet.value()));
}

}  // namespace quillmar::mqtt

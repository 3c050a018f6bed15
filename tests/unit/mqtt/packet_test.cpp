#include "mqtt/detail/packet.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "mqtt/client_error.h"

namespace quillmar::mqtt {
namespace {

// Takes ints because values such as 0x90 would be a narrowing error in a braced list of signed
// char. Building the string byte by byte also keeps embedded zeros, which a string literal
// converted to std::string would cut off.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

// Decodes all of `wire` and expects exactly one packet.
Packet decodeOne(const std::string& wire) {
  PacketDecoder decoder;
  decoder.feed(wire);
  auto packet = decoder.next();
  // These are EXPECT and not ASSERT because the ASSERT macros return without a value, which does
  // not compile in a function that returns a Packet.
  EXPECT_TRUE(packet.ok()) << packet.error().message();
  EXPECT_TRUE(packet->has_value());
  auto rest = decoder.next();
  EXPECT_TRUE(rest.ok() && !rest->has_value()) << "more than one packet";
  // The first dereference unwraps the result, the second the optional inside it.
  return **packet;
}

// A PUBLISH as decoded, its topic and payload copied out of the decoder,
// whose buffer they view.
struct HeldPublish {
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  bool retain = false;
  bool duplicate = false;
  uint16_t packetId = 0;
};

HeldPublish decodePublishOne(const std::string& wire) {
  PacketDecoder decoder;
  decoder.feed(wire);
  auto packet = decoder.next();
  EXPECT_TRUE(packet.ok() && packet->has_value());
  const auto& publish = std::get<Publish>(**packet);
  HeldPublish held{std::string(publish.topic),
                   std::string(publish.payload),
                   publish.qos,
                   publish.retain,
                   publish.duplicate,
                   publish.packetId};
  auto rest = decoder.next();
  EXPECT_TRUE(rest.ok() && !rest->has_value()) << "more than one packet";
  return held;
}

// A packet taken from a decoder that is fed on: a PUBLISH's bytes are copied
// into `held`, which keeps them where they are, and the packet views them there.
Packet keep(Packet packet, std::deque<std::string>& held) {
  if (auto* publish = std::get_if<Publish>(&packet)) {
    publish->topic = held.emplace_back(publish->topic);
    publish->payload = held.emplace_back(publish->payload);
  }
  return packet;
}

// The remaining length counts everything after the first two bytes: 6 for the protocol name, 1
// level, 1 flags, 2 keep-alive and 2 + 5 for the client identifier make 17.
TEST(PacketEncode, ConnectMqtt311) {
  auto packet = encodeConnect({ProtocolVersion::mqtt311, "quill", 30, true});
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(*packet, bytes({
                         0x10, 17,                             // CONNECT, remaining length
                         0x00, 0x04, 'M', 'Q', 'T', 'T',       // protocol name
                         0x04,                                 // protocol level 4
                         0x02,                                 // clean session only
                         0x00, 0x1e,                           // keep-alive 30 s
                         0x00, 0x05, 'q', 'u', 'i', 'l', 'l',  // client identifier
                     }));
}

// Version 3.1 differs in the protocol name and level. An empty client identifier is still written
// as a zero length prefix, so the total is 8 + 1 + 1 + 2 + 2 = 14.
TEST(PacketEncode, ConnectMqtt31WithEmptyClientId) {
  auto packet = encodeConnect({ProtocolVersion::mqtt31, "", 1, true});
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(*packet, bytes({
                         0x10, 14,                                  // CONNECT
                         0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p',  // protocol name
                         0x03,                                      // protocol level 3
                         0x02,                                      // clean session
                         0x00, 0x01,                                // keep-alive 1 s
                         0x00, 0x00,                                // zero-length client identifier
                     }));
}

// Multi-byte integers go out high byte first, so identifier 0x1234 becomes 0x12, 0x34. PINGREQ and
// DISCONNECT have no body and end after a zero remaining length.
TEST(PacketEncode, SubscribePingreqDisconnect) {
  auto subscribe = encodeSubscribe(0x1234, "gw/#", 0);
  ASSERT_TRUE(subscribe.ok());
  EXPECT_EQ(*subscribe, bytes({
                            0x82, 9,                         // SUBSCRIBE with its fixed flags 0010
                            0x12, 0x34,                      // packet identifier
                            0x00, 0x04, 'g', 'w', '/', '#',  // topic filter
                            0x00,                            // requested QoS
                        }));
  EXPECT_EQ(encodePingreq(), bytes({0xc0, 0x00}));
  EXPECT_EQ(encodeDisconnect(), bytes({0xe0, 0x00}));
}

// The payload has no length prefix of its own. Its size is what the remaining length leaves after
// the topic: 7 - 2 - 3 = 2.
TEST(PacketEncode, PublishQos0Retained) {
  auto packet = encodePublish("a/b", "hi", 0, true);
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(*packet, bytes({
                         0x31, 7,                    // PUBLISH, QoS 0, retain
                         0x00, 0x03, 'a', '/', 'b',  // topic, no packet identifier at QoS 0
                         'h', 'i',                   // payload
                     }));
}

TEST(PacketEncode, TextsPastTheLengthPrefixAreRefused) {
  // Texts carry a 16-bit length prefix, so 65535 bytes is the longest that fits. One byte more has
  // to be refused, because its length would wrap to 0 in the prefix.
  std::string tooLong(65536, 'x');
  EXPECT_FALSE(encodePublish(tooLong, "", 0, false).ok());
  EXPECT_FALSE(encodeSubscribe(1, tooLong, 0).ok());
  EXPECT_FALSE(encodeConnect({ProtocolVersion::mqtt311, tooLong, 30, true}).ok());
  EXPECT_TRUE(encodePublish(std::string(65535, 'x'), "", 0, false).ok());
}

TEST(PacketDecode, BrokerPackets) {
  // The third byte holds the session-present bit and the fourth the return code. A refusal code
  // such as 5 still decodes as a normal packet, so acting on it is left to the caller.
  auto connack = std::get<ConnAck>(decodeOne(bytes({0x20, 0x02, 0x01, 0x05})));
  EXPECT_TRUE(connack.sessionPresent);
  EXPECT_EQ(connack.returnCode, 5);

  // A SUBACK carries one code for each requested filter after its identifier. With a remaining
  // length of 4 that leaves two codes, the second being the failure code 0x80.
  auto suback = std::get<SubAck>(decodeOne(bytes({0x90, 0x04, 0x00, 0x07, 0x00, 0x80})));
  EXPECT_EQ(suback.packetId, 7);
  EXPECT_EQ(suback.returnCodes, (std::vector<uint8_t>{0x00, 0x80}));

  EXPECT_TRUE(std::holds_alternative<PingResp>(decodeOne(bytes({0xd0, 0x00}))));

  // The acknowledgements that carry nothing but an identifier share IdAck, so the type field is
  // what tells them apart. PUBREL requires the flag bits 0010, hence 0x62 and not 0x60.
  auto pubrel = std::get<IdAck>(decodeOne(bytes({0x62, 0x02, 0x01, 0x02})));
  EXPECT_EQ(pubrel.type, PacketType::pubrel);
  EXPECT_EQ(pubrel.packetId, 0x0102);
  auto unsuback = std::get<IdAck>(decodeOne(bytes({0xb0, 0x02, 0x00, 0x09})));
  EXPECT_EQ(unsuback.type, PacketType::unsuback);
}

TEST(PacketDecode, PublishFieldsAtEachQos) {
  auto qos0 = decodePublishOne(bytes({0x30, 0x05, 0x00, 0x01, 't', 'p', 'l'}));
  EXPECT_EQ(qos0.topic, "t");
  EXPECT_EQ(qos0.payload, "pl");
  EXPECT_EQ(qos0.qos, 0);
  EXPECT_EQ(qos0.packetId, 0);
  EXPECT_FALSE(qos0.retain);

  // QoS 2, DUP and retain set; the packet identifier follows the topic.
  auto qos2 = decodePublishOne(bytes({0x3d, 0x06, 0x00, 0x01, 't', 0xab, 0xcd, 'x'}));
  EXPECT_EQ(qos2.qos, 2);
  EXPECT_TRUE(qos2.duplicate);
  EXPECT_TRUE(qos2.retain);
  EXPECT_EQ(qos2.packetId, 0xabcd);
  EXPECT_EQ(qos2.payload, "x");

  // An empty payload is a legal message.
  auto empty = decodePublishOne(bytes({0x32, 0x05, 0x00, 0x01, 't', 0x00, 0x01}));
  EXPECT_EQ(empty.qos, 1);
  EXPECT_EQ(empty.payload, "");
}

TEST(PacketDecode, PublishRoundTripsAcrossRemainingLengthSizes) {
  // Payload sizes around the one-, two- and three-byte remaining-length limits.
  for (size_t size : {0u, 120u, 121u, 16376u, 16377u, 70000u}) {
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7);
    auto wire = encodePublish("meters/1", payload, 1, false, 42);
    ASSERT_TRUE(wire.ok());
    auto publish = decodePublishOne(*wire);
    EXPECT_EQ(publish.topic, "meters/1");
    EXPECT_EQ(publish.payload, payload) << "payload size " << size;
    EXPECT_EQ(publish.packetId, 42);
  }
}

TEST(PacketDecode, ByteByByteStreamYieldsEveryPacketInOrder) {
  std::string stream = bytes({0x20, 0x02, 0x00, 0x00}) + *encodePublish("a", "one", 0, false) +
                       bytes({0xd0, 0x00}) + *encodePublish("b", std::string(300, 'z'), 0, false);
  PacketDecoder decoder;
  std::vector<Packet> packets;
  std::deque<std::string> held;
  for (char c : stream) {
    decoder.feed(std::string_view(&c, 1));
    for (;;) {
      auto packet = decoder.next();
      ASSERT_TRUE(packet.ok()) << packet.error().message();
      if (!*packet) break;
      packets.push_back(keep(std::move(**packet), held));
    }
  }
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<ConnAck>(packets[0]));
  EXPECT_EQ(std::get<Publish>(packets[1]).payload, "one");
  EXPECT_TRUE(std::holds_alternative<PingResp>(packets[2]));
  EXPECT_EQ(std::get<Publish>(packets[3]).payload.size(), 300u);
  EXPECT_EQ(decoder.buffered(), 0u);
}

// The expected text is a fragment of the error message, not the whole of it.
struct MalformedCase {
  const char* name;
  std::string wire;
  const char* expected;
};

TEST(PacketDecode, MalformedPacketsAreErrors) {
  const MalformedCase cases[] = {
      {"five length bytes", bytes({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}), "longer than 4 bytes"},
      {"reserved type 0", bytes({0x00, 0x00}), "reserved packet type 0"},
      {"reserved type 15", bytes({0xf0, 0x00}), "reserved packet type 15"},
      {"CONNECT from broker", bytes({0x10, 0x00}), "never sent by a broker"},
      {"PINGREQ from broker", bytes({0xc0, 0x00}), "never sent by a broker"},
      {"CONNACK with flags", bytes({0x21, 0x02, 0x00, 0x00}), "flags"},
      {"PUBREL without its flags", bytes({0x60, 0x02, 0x00, 0x01}), "flags"},
      {"short CONNACK", bytes({0x20, 0x01, 0x00}), "CONNACK length"},
      {"CONNACK reserved bits", bytes({0x20, 0x02, 0x02, 0x00}), "reserved flags"},
      {"SUBACK without codes", bytes({0x90, 0x02, 0x00, 0x01}), "without return codes"},
      {"SUBACK code 3", bytes({0x90, 0x03, 0x00, 0x01, 0x03}), "return code"},
      {"PINGRESP with body", bytes({0xd0, 0x01, 0x00}), "PINGRESP"},
      {"PUBLISH QoS 3", bytes({0x36, 0x03, 0x00, 0x01, 't'}), "QoS 3"},
      {"PUBLISH QoS 0 with DUP", bytes({0x38, 0x03, 0x00, 0x01, 't'}), "DUP"},
      {"topic past packet", bytes({0x30, 0x03, 0x00, 0x05, 't'}), "topic runs past"},
      {"topic length cut", bytes({0x30, 0x01, 0x00}), "topic runs past"},
      {"empty topic", bytes({0x30, 0x02, 0x00, 0x00}), "empty topic"},
      {"wildcard topic", bytes({0x30, 0x03, 0x00, 0x01, '#'}), "wildcard"},
      {"single-level wildcard inside a topic", bytes({0x30, 0x05, 0x00, 0x03, 'a', '+', 'b'}),
       "wildcard"},
      {"topic not UTF-8", bytes({0x30, 0x04, 0x00, 0x02, 0xc3, 0x28}), "UTF-8"},
      {"topic with NUL", bytes({0x30, 0x03, 0x00, 0x01, 0x00}), "UTF-8"},
      {"overlong UTF-8", bytes({0x30, 0x04, 0x00, 0x02, 0xc0, 0xaf}), "UTF-8"},
      {"truncated UTF-8", bytes({0x30, 0x03, 0x00, 0x01, 0xe2}), "UTF-8"},
      {"QoS 1 without id", bytes({0x32, 0x04, 0x00, 0x01, 't', 0x00}), "identifier runs past"},
      {"QoS 1 with id 0", bytes({0x32, 0x05, 0x00, 0x01, 't', 0x00, 0x00}), "identifier 0"},
      {"oversized SUBACK", bytes({0x90, 0x81, 0x80, 0x40}), "too large"},
  };
  for (const auto& testCase : cases) {
    PacketDecoder decoder;
    decoder.feed(testCase.wire);
    auto packet = decoder.next();
    ASSERT_FALSE(packet.ok()) << testCase.name;
    EXPECT_NE(packet.error().message().find(testCase.expected), std::string::npos)
        << testCase.name << ": " << packet.error().message();
    EXPECT_TRUE(packet.error().is(ClientError::malformedPacket)) << testCase.name;
    // The stream cannot be resynchronised: the error stays.
    decoder.feed(bytes({0xd0, 0x00}));
    EXPECT_FALSE(decoder.next().ok()) << testCase.name;
  }
}

TEST(PacketDecode, ValidUtf8TopicIsAccepted) {
  // "€/ü/𝄞": three-, two- and four-byte sequences.
  std::string topic = "\xe2\x82\xac/\xc3\xbc/\xf0\x9d\x84\x9e";
  auto publish = decodePublishOne(*encodePublish(topic, "", 0, false));
  EXPECT_EQ(publish.topic, topic);
}

TEST(PacketDecode, OversizedPublishIsSkippedWithoutHoldingItsBytes) {
  constexpr size_t limit = 1024;
  std::string big = *encodePublish("big", std::string(10 * limit, 'b'), 0, false);
  std::string stream = big + *encodePublish("small", "s", 0, false);
  PacketDecoder decoder(limit);
  std::vector<Packet> packets;
  std::deque<std::string> held;
  size_t mostBuffered = 0;
  for (size_t offset = 0; offset < stream.size(); offset += 100) {
    decoder.feed(std::string_view(stream).substr(offset, 100));
    mostBuffered = std::max(mostBuffered, decoder.buffered());
    for (;;) {
      auto packet = decoder.next();
      ASSERT_TRUE(packet.ok()) << packet.error().message();
      if (!*packet) break;
      packets.push_back(keep(std::move(**packet), held));
    }
  }
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(std::get<SkippedPublish>(packets[0]).remainingLength, big.size() - 3);
  EXPECT_EQ(std::get<SkippedPublish>(packets[0]).topic, "big");
  EXPECT_EQ(std::get<Publish>(packets[1]).topic, "small");
  EXPECT_LE(mostBuffered, 200u);
}

// The limit is inclusive and applies to the remaining length, not to the whole packet. Here 2 + 1
// + 1021 = 1024 is accepted although the wire form has 1027 bytes.
TEST(PacketDecode, PublishExactlyAtTheLimitIsHeld) {
  std::string wire = *encodePublish("t", std::string(1024 - 3, 'p'), 0, false);
  PacketDecoder decoder(1024);
  decoder.feed(wire);
  auto packet = decoder.next();
  ASSERT_TRUE(packet.ok() && packet->has_value());
  EXPECT_TRUE(std::holds_alternative<Publish>(**packet));
}

}  // namespace
}  // namespace quillmar::mqtt

#include "modbus/modbus_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string_view>

namespace quillmar {
namespace {

// 0x4B37 is the published check value of CRC-16/MODBUS for these nine digits. Empty input leaves
// the register at its starting value, 0xFFFF.
TEST(Crc16, CatalogueCheckValue) {
  std::string_view digits = "123456789";
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(digits.data()), digits.size());
  EXPECT_EQ(crc16(bytes), 0x4B37);
  EXPECT_EQ(crc16({}), 0xFFFF);
}

// The CRC one bit at a time, as the polynomial defines it: the oracle for the
// table the code looks bytes up in, every entry of which some byte reaches.
uint16_t crcBitByBit(std::span<const uint8_t> data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t byte : data) {
    crc ^= byte;
    // The low bit is tested before the shift drops it, and 0xA001 is the polynomial 0x8005 with
    // its bits reversed, to suit a right shift. For the single byte 0xFF the register becomes
    // 0xFF00, whose eight low zeros give eight plain shifts and the result 0x00FF.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

TEST(Crc16, MatchesTheBitwiseDefinitionForEveryPairOfBytes) {
  // The counters are wider than a byte, since a uint8_t would wrap at 256 and the loop would never
  // end.
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      const uint8_t bytes[] = {static_cast<uint8_t>(first), static_cast<uint8_t>(second)};
      ASSERT_EQ(crc16(bytes), crcBitByBit(bytes)) << first << " " << second;
    }
  }
}

// The CRC is kept as a number beside its bytes because the wire order is low byte first: 0xCB71
// ends the frame as 0x71, 0xCB.
struct WorkedRequest {
  uint8_t slave;
  uint16_t regAddr;
  uint16_t count;
  Frame frame;
  uint16_t crc;
};

TEST(BuildFC4Frame, WorkedRequests) {
  const WorkedRequest cases[] = {
      {1, 0, 2, {0x01, 0x04, 0x00, 0x00, 0x00, 0x02, 0x71, 0xCB}, 0xCB71},
      {1, 0x0034, 2, {0x01, 0x04, 0x00, 0x34, 0x00, 0x02, 0x30, 0x05}, 0x0530},
      {2, 0x0156, 2, {0x02, 0x04, 0x01, 0x56, 0x00, 0x02, 0x90, 0x14}, 0x1490},
      {16, 0x0048, 4, {0x10, 0x04, 0x00, 0x48, 0x00, 0x04, 0x72, 0x9E}, 0x9E72},
      {1, 0, 0x0050, {0x01, 0x04, 0x00, 0x00, 0x00, 0x50, 0xF0, 0x36}, 0x36F0},
      // Broadcast address and quantity 0 are encoded unchanged.
      {0, 0, 0, {0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0xF1, 0xDB}, 0xDBF1},
      {0xFF, 0xFFFF, 0xFFFF, {0xFF, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xE4, 0x40}, 0x40E4},
  };
  for (const auto& c : cases) {
    // The slave is cast because a uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << "slave " << int(c.slave) << " addr " << c.regAddr);
    Frame frame = buildFC4Frame(c.slave, c.regAddr, c.count);
    EXPECT_EQ(frame, c.frame);
    // The CRC covers the six bytes before it and not itself.
    EXPECT_EQ(crc16(std::span(frame).first(6)), c.crc);
    EXPECT_TRUE(hasValidCrc(frame));
  }
}

TEST(BuildReadFrame, HoldingRegistersCarryFunction3) {
  Frame frame = buildReadFrame(1, kReadHoldingRegisters, 0, 2);
  EXPECT_EQ(frame, (Frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
  EXPECT_EQ(buildReadFrame(2, kReadInputRegisters, 0x0156, 2), buildFC4Frame(2, 0x0156, 2));
}

// A response is its byte count N plus five: address, function, count and two CRC bytes. So 13
// bytes need N = 8, and N = 9 is refused.
TEST(FrameKinds, RequestIsByLengthAloneResponseByByteCount) {
  struct Case {
    Frame frame;
    bool request;
    bool response;
  };
  const Case cases[] = {
      {{1, 4, 0, 0, 0}, false, true},        // N = 0: a response with no values
      {{1, 4, 2, 0, 0, 0, 0}, false, true},  // N = 2
      // 8 bytes with N = 3 fits both rules; the handler asks isFC4Request first.
      {{1, 4, 3, 0, 0, 0, 0, 0}, true, true},
      {{1, 4, 0, 0x34, 0, 2, 0x30, 0x05}, true, false},
      {{1, 4, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, false},  // 13 bytes, N = 9
      {{1, 4, 8, 0x43, 0x66, 0, 0, 0x43, 0x65, 0x80, 0, 0x02, 0x75}, false, true},
      {{1, 4, 3, 0, 0, 0}, false, false},
      {{1, 4, 0, 0}, false, false},
      {{1, 4, 0xFF, 0}, false, false},  // byte count read unsigned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.frame));
    EXPECT_EQ(isFC4Request(c.frame), c.request);
    EXPECT_EQ(isFC4Response(c.frame), c.response);
  }
  // The largest count, 255 + 5 = 260 bytes. The function byte is 0 here, so length and count alone
  // decide.
  Frame longest(260, 0);
  longest[2] = 255;
  EXPECT_TRUE(isFC4Response(longest));
}

TEST(HasValidCrc, WorkedResponseAndDamage) {
  Frame response{1, 4, 8, 0x43, 0x66, 0, 0, 0x43, 0x65, 0x80, 0, 0x02, 0x75};
  EXPECT_TRUE(hasValidCrc(response));
  Frame swapped = response;
  std::swap(swapped[11], swapped[12]);  // high byte first is wrong
  EXPECT_FALSE(hasValidCrc(swapped));
  Frame damaged = response;
  damaged[5] ^= 0x01;
  EXPECT_FALSE(hasValidCrc(damaged));
  // The CRC of no data is 0xFFFF, so these two bytes would match it. A frame with nothing before
  // its CRC must still be refused.
  EXPECT_FALSE(hasValidCrc(Frame{0xFF, 0xFF}));
  EXPECT_FALSE(hasValidCrc(Frame{}));
}

// The bytes are read high byte first: 0x43660000 is 230.0.
TEST(DecodeFloat32, BitPatternsPassThrough) {
  const uint8_t v230[] = {0x43, 0x66, 0x00, 0x00};
  const uint8_t v2295[] = {0x43, 0x65, 0x80, 0x00};
  const uint8_t nan[] = {0x7F, 0xC0, 0x00, 0x00};
  const uint8_t inf[] = {0x7F, 0x80, 0x00, 0x00};
  const uint8_t negZero[] = {0x80, 0x00, 0x00, 0x00};
  const uint8_t subnormal[] = {0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(decodeFloat32(v230), 230.0f);
  EXPECT_EQ(decodeFloat32(v2295), 229.5f);
  EXPECT_TRUE(std::isnan(decodeFloat32(nan)));
  EXPECT_EQ(decodeFloat32(inf), INFINITY);
  EXPECT_EQ(decodeFloat32(negZero), 0.0f);
  // Negative zero equals zero, so only the sign bit shows that it was kept.
  EXPECT_TRUE(std::signbit(decodeFloat32(negZero)));
  EXPECT_EQ(decodeFloat32(subnormal), std::numeric_limits<float>::denorm_min());
}

TEST(AppendFloat32, RoundTripsAndBuildsWorkedResponse) {
  Frame frame{1, 4, 8};
  appendFloat32(frame, 230.0f);
  appendFloat32(frame, 229.5f);
  // This comes last, as the CRC has to cover the header and both values.
  appendCrc16(frame);
  EXPECT_EQ(frame, (Frame{1, 4, 8, 0x43, 0x66, 0, 0, 0x43, 0x65, 0x80, 0, 0x02, 0x75}));
  // The second value starts at 3 + 4 = 7. The span also holds the two CRC bytes, which the decoder
  // leaves unread.
  EXPECT_EQ(decodeFloat32(std::span(frame).subspan(7)), 229.5f);
}

}  // namespace
}  // namespace quillmar

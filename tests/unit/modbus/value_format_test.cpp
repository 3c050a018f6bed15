#include "modbus/value_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace quillmar {
namespace {

struct DecodeCase {
  DataType type;
  Swap swap;
  std::vector<std::uint8_t> wire;  // the data bytes as the answer carries them
  double expected;
};

// Equal to the bit, so that negative zero differs from zero; any NaN matches NaN.
bool sameValue(double got, double expected) {
  if (std::isnan(expected)) return std::isnan(got);
  return std::memcmp(&got, &expected, sizeof got) == 0;
}

TEST(DecodeValue, EveryTypeInEveryWordAndByteOrder) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  using F = std::numeric_limits<float>;
  using D = std::numeric_limits<double>;
  const DecodeCase cases[] = {
      {DataType::Float32, Swap::None, {0x43, 0x66, 0x00, 0x00}, 230.0},
      {DataType::Float32, Swap::None, {0x7F, 0x7F, 0xFF, 0xFF}, F::max()},
      {DataType::Float32, Swap::None, {0xFF, 0x7F, 0xFF, 0xFF}, F::lowest()},
      {DataType::Float32, Swap::None, {0x00, 0x00, 0x00, 0x01}, F::denorm_min()},
      {DataType::Float32, Swap::None, {0x80, 0x00, 0x00, 0x00}, -0.0},
      {DataType::Float32, Swap::None, {0x7F, 0xC0, 0x00, 0x00}, nan},
      {DataType::Float32, Swap::Word, {0x00, 0x00, 0x43, 0x66}, 230.0},
      {DataType::Float32, Swap::Word, {0x00, 0x00, 0x80, 0x00}, -0.0},
      {DataType::Float32, Swap::Byte, {0x66, 0x43, 0x00, 0x00}, 230.0},
      {DataType::Float32, Swap::WordByte, {0x00, 0x00, 0x66, 0x43}, 230.0},
      {DataType::Float32, Swap::WordByte, {0xFF, 0xFF, 0x7F, 0xFF}, F::lowest()},

      {DataType::Int16, Swap::None, {0x80, 0x00}, -32768},
      {DataType::Int16, Swap::None, {0x7F, 0xFF}, 32767},
      {DataType::Int16, Swap::None, {0xFF, 0xFF}, -1},
      {DataType::Int16, Swap::Byte, {0x00, 0x80}, -32768},
      {DataType::Int16, Swap::Byte, {0xFF, 0x7F}, 32767},
      // One register has no word order to undo.
      {DataType::Int16, Swap::Word, {0x80, 0x00}, -32768},
      {DataType::Int16, Swap::WordByte, {0x00, 0x80}, -32768},

      {DataType::Uint16, Swap::None, {0x00, 0x00}, 0},
      {DataType::Uint16, Swap::None, {0xFF, 0xFF}, 65535},
      {DataType::Uint16, Swap::Word, {0x12, 0x34}, 0x1234},
      {DataType::Uint16, Swap::Byte, {0x34, 0x12}, 0x1234},
      {DataType::Uint16, Swap::WordByte, {0x34, 0x12}, 0x1234},

      {DataType::Int32, Swap::None, {0x80, 0x00, 0x00, 0x00}, -2147483648.0},
      {DataType::Int32, Swap::None, {0x7F, 0xFF, 0xFF, 0xFF}, 2147483647},
      {DataType::Int32, Swap::None, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {DataType::Int32, Swap::Word, {0x00, 0x00, 0x80, 0x00}, -2147483648.0},
      {DataType::Int32, Swap::Word, {0xFF, 0xFF, 0x7F, 0xFF}, 2147483647},
      {DataType::Int32, Swap::Byte, {0x02, 0x01, 0x04, 0x03}, 0x01020304},
      {DataType::Int32, Swap::WordByte, {0x04, 0x03, 0x02, 0x01}, 0x01020304},
      {DataType::Int32, Swap::WordByte, {0x00, 0x00, 0x00, 0x80}, -2147483648.0},

      {DataType::Uint32, Swap::None, {0x00, 0x00, 0x00, 0x00}, 0},
      {DataType::Uint32, Swap::None, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295.0},
      {DataType::Uint32, Swap::None, {0x00, 0x01, 0x00, 0x00}, 0x00010000},
      {DataType::Uint32, Swap::Word, {0x00, 0x01, 0x00, 0x00}, 0x00000001},
      {DataType::Uint32, Swap::Byte, {0x00, 0x01, 0x00, 0x00}, 0x01000000},
      {DataType::Uint32, Swap::WordByte, {0x00, 0x01, 0x00, 0x00}, 0x00000100},

      {DataType::Int64, Swap::None, {0x80, 0, 0, 0, 0, 0, 0, 0}, -9223372036854775808.0},
      // 2^63 - 1 has no double of its own: the nearest is 2^63.
      {DataType::Int64, Swap::None, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x1p63},
      {DataType::Int64, Swap::None, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {DataType::Int64, Swap::None, {0x00, 0x20, 0, 0, 0, 0, 0, 0x01}, 0x1p53},
      {DataType::Int64, Swap::None, {0, 0, 0, 0x02, 0xDF, 0xDC, 0x1C, 0x35}, 12345678901.0},
      {DataType::Int64, Swap::Word, {0x1C, 0x35, 0xDF, 0xDC, 0, 0x02, 0, 0}, 12345678901.0},
      {DataType::Int64, Swap::Word, {0, 0, 0, 0, 0, 0, 0x80, 0}, -9223372036854775808.0},
      {DataType::Int64, Swap::Byte, {0, 0, 0x02, 0, 0xDC, 0xDF, 0x35, 0x1C}, 12345678901.0},
      {DataType::Int64, Swap::WordByte, {0x35, 0x1C, 0xDC, 0xDF, 0x02, 0, 0, 0}, 12345678901.0},

      {DataType::Uint64, Swap::None, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {DataType::Uint64, Swap::None, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x1p64},
      {DataType::Uint64, Swap::None, {0, 0x01, 0, 0, 0, 0, 0, 0}, 0x1p48},
      {DataType::Uint64, Swap::Word, {0, 0x01, 0, 0, 0, 0, 0, 0}, 1},
      {DataType::Uint64, Swap::Byte, {0, 0x01, 0, 0, 0, 0, 0, 0}, 0x1p56},
      {DataType::Uint64, Swap::WordByte, {0, 0x01, 0, 0, 0, 0, 0, 0}, 256},

      {DataType::Float64, Swap::None, {0x40, 0x5C, 0xC0, 0, 0, 0, 0, 0}, 115.0},
      {DataType::Float64, Swap::None, {0x7F, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, D::max()},
      {DataType::Float64,
       Swap::None,
       {0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       D::lowest()},
      {DataType::Float64, Swap::None, {0, 0, 0, 0, 0, 0, 0, 0x01}, D::denorm_min()},
      {DataType::Float64, Swap::None, {0x80, 0, 0, 0, 0, 0, 0, 0}, -0.0},
      {DataType::Float64, Swap::None, {0x7F, 0xF8, 0, 0, 0, 0, 0, 0}, nan},
      {DataType::Float64, Swap::Word, {0, 0, 0, 0, 0xC0, 0, 0x40, 0x5C}, 115.0},
      {DataType::Float64, Swap::Word, {0, 0, 0, 0, 0, 0, 0x80, 0}, -0.0},
      {DataType::Float64, Swap::Byte, {0x5C, 0x40, 0, 0xC0, 0, 0, 0, 0}, 115.0},
      {DataType::Float64, Swap::WordByte, {0, 0, 0, 0, 0, 0xC0, 0x5C, 0x40}, 115.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << dataTypeName(c.type) << " " << swapName(c.swap) << " "
                                    << testing::PrintToString(c.wire));
    ASSERT_EQ(c.wire.size(), static_cast<size_t>(registerWidth(c.type)) * 2);
    double got = decodeValue(c.wire, c.type, c.swap);
    EXPECT_TRUE(sameValue(got, c.expected)) << got << " != " << c.expected;
  }
}

TEST(DecodeValue, ReadsOnlyItsOwnBytesOfALongerAnswer) {
  const std::uint8_t answer[] = {0x00, 0x2A, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(decodeValue(answer, DataType::Int16, Swap::None), 42);
  EXPECT_EQ(decodeValue(answer, DataType::Uint32, Swap::Word), 0xFFFF002A);
}

TEST(FormatNames, EveryNameRoundTripsAndOthersAreRefused) {
  for (auto type : {DataType::Float32, DataType::Int16, DataType::Uint16, DataType::Int32,
                    DataType::Uint32, DataType::Int64, DataType::Uint64, DataType::Float64}) {
    EXPECT_EQ(parseDataType(dataTypeName(type)), type) << dataTypeName(type);
  }
  for (auto swap : {Swap::None, Swap::Word, Swap::Byte, Swap::WordByte}) {
    EXPECT_EQ(parseSwap(swapName(swap)), swap) << swapName(swap);
  }
  EXPECT_EQ(dataTypeName(DataType::Uint64), "uint64");
  EXPECT_EQ(swapName(Swap::WordByte), "word_byte");
  for (std::string_view bad : {"", "Float32", "int8", "float", "int16 "}) {
    EXPECT_FALSE(parseDataType(bad)) << bad;
  }
  for (std::string_view bad : {"", "None", "word-byte", "byte_word", "swap"}) {
    EXPECT_FALSE(parseSwap(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmar

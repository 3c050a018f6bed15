#include "modbus/modbus_exception.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

TEST(ExceptionName, StandardCodesAndTheGapsBetweenThem) {
  const std::pair<std::uint8_t, std::string_view> cases[] = {
      {0x00, ""},
      {0x01, "illegal function"},
      {0x02, "illegal data address"},
      {0x03, "illegal data value"},
      {0x04, "server device failure"},
      {0x05, "acknowledge"},
      {0x06, "server device busy"},
      {0x07, ""},
      {0x08, ""},
      {0x09, ""},
      {0x0A, "gateway path unavailable"},
      {0x0B, "gateway target device failed to respond"},
      {0x0C, ""},
      {0x84, ""},
      {0xFF, ""},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(exceptionName(code), name) << int(code);
}

}  // namespace
}  // namespace quillmar

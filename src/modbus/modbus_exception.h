#pragma once

#include <cstdint>
#include <string_view>

namespace quillmar {

// A slave that refuses a request answers with its function code with this bit
// set and one byte of exception code.
inline constexpr std::uint8_t kExceptionFlag = 0x80;

// The standard name of a Modbus exception code: "illegal function", "illegal
// data address", "illegal data value", "server device failure", "acknowledge",
// "server device busy", "gateway path unavailable", "gateway target device
// failed to respond"; an empty view for codes outside that table. Codes and
// names: the Modbus Organization's application protocol document, "MODBUS
// Application Protocol" V1.1b3 of 2012, section 7, exception responses.
std::string_view exceptionName(std::uint8_t code);

}  // namespace quillmar

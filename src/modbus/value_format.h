#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillmar {

// How a meter lays one value out in its registers. The names are those Home
// Assistant's modbus integration uses, which most users of other makes know.
enum class DataType { Float32, Int16, Uint16, Int32, Uint32, Int64, Uint64, Float64 };
enum class Swap { None, Word, Byte, WordByte };

// "float32", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float64";
// nothing for any other text (case matters, as for the other keys).
std::optional<DataType> parseDataType(std::string_view name);
// "none", "word", "byte", "word_byte".
std::optional<Swap> parseSwap(std::string_view name);

std::string_view dataTypeName(DataType type);
std::string_view swapName(Swap swap);

// The registers one value takes: 1, 2 or 4.
int registerWidth(DataType type);

// One value from the registerWidth(type) * 2 data bytes as they came in the
// answer, each register big-endian. "word": the registers come low word first;
// "byte": the two bytes of each register come swapped; "word_byte": both. Word
// order means nothing to a one-register value and leaves it as it is. 64-bit
// integers beyond 2^53 round to the nearest double. `bytes` must hold at least
// registerWidth(type) * 2 bytes.
double decodeValue(std::span<const std::uint8_t> bytes, DataType type, Swap swap);

}  // namespace quillmar

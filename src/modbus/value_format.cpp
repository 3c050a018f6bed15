#include "modbus/value_format.h"

#include <array>
#include <bit>
#include <cstddef>

namespace quillmar {

namespace {

constexpr std::array<std::string_view, 8> kDataTypeNames = {
    "float32", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float64"};
constexpr std::array<std::string_view, 4> kSwapNames = {"none", "word", "byte", "word_byte"};

template <typename Enum, std::size_t N>
std::optional<Enum> findName(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

bool swapsWords(Swap swap) { return swap == Swap::Word || swap == Swap::WordByte; }
bool swapsBytes(Swap swap) { return swap == Swap::Byte || swap == Swap::WordByte; }

// The value's bits, most significant register first, whatever order the meter
// sent them in.
std::uint64_t assembleBits(std::span<const std::uint8_t> bytes, int width, Swap swap) {
  std::uint64_t bits = 0;
  for (int reg = 0; reg < width; ++reg) {
    int source = swapsWords(swap) ? width - 1 - reg : reg;
    std::uint8_t high = bytes[static_cast<std::size_t>(source) * 2];
    std::uint8_t low = bytes[static_cast<std::size_t>(source) * 2 + 1];
    if (swapsBytes(swap)) std::swap(high, low);
    bits = (bits << 16) | (std::uint64_t{high} << 8) | low;
  }
  return bits;
}

}  // namespace

std::optional<DataType> parseDataType(std::string_view name) {
  return findName<DataType>(kDataTypeNames, name);
}

std::optional<Swap> parseSwap(std::string_view name) { return findName<Swap>(kSwapNames, name); }

std::string_view dataTypeName(DataType type) {
  return kDataTypeNames[static_cast<std::size_t>(type)];
}

std::string_view swapName(Swap swap) { return kSwapNames[static_cast<std::size_t>(swap)]; }

int registerWidth(DataType type) {
  switch (type) {
    case DataType::Int16:
    case DataType::Uint16:
      return 1;
    case DataType::Float32:
    case DataType::Int32:
    case DataType::Uint32:
      return 2;
    case DataType::Int64:
    case DataType::Uint64:
    case DataType::Float64:
      return 4;
  }
  return 2;
}

double decodeValue(std::span<const std::uint8_t> bytes, DataType type, Swap swap) {
  std::uint64_t bits = assembleBits(bytes, registerWidth(type), swap);
  switch (type) {
    case DataType::Float32:
      return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    case DataType::Int16:
      return std::bit_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
    case DataType::Uint16:
      return static_cast<double>(bits);
    case DataType::Int32:
      return std::bit_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    case DataType::Uint32:
      return static_cast<double>(bits);
    case DataType::Int64:
      return static_cast<double>(std::bit_cast<std::int64_t>(bits));
    case DataType::Uint64:
      return static_cast<double>(bits);
    case DataType::Float64:
      return std::bit_cast<double>(bits);
  }
  return 0.0;
}

}  // namespace quillmar

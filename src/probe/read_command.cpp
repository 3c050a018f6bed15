// quillmar-probe read: one request, its frames and every reading of the answer.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log/log.h"
#include "modbus/meter_maps.h"
#include "modbus/modbus_exception.h"
#include "modbus/value_format.h"
#include "probe/commands.h"
#include "probe/probe_text.h"

namespace quillmar {
namespace {

constexpr DataType kDataTypes[] = {DataType::Float32, DataType::Int16,  DataType::Uint16,
                                   DataType::Int32,   DataType::Uint32, DataType::Int64,
                                   DataType::Uint64,  DataType::Float64};
constexpr Swap kSwaps[] = {Swap::None, Swap::Word, Swap::Byte, Swap::WordByte};

std::string valueText(double value, DataType type) {
  switch (type) {
    case DataType::Float32:
      return fmt::format("{}", static_cast<float>(value));
    case DataType::Float64:
      return fmt::format("{}", value);
    default:
      return fmt::format("{:.0f}", value);
  }
}

std::string withoutTrailingBlanks(std::string row) {
  row.erase(row.find_last_not_of(' ') + 1);
  return row + "\n";
}

// One row per data type and swap, each value under the address it starts at;
// each column as wide as its widest value, with two blanks before it.
void printDecodings(const ProbeCommandLine& line, std::span<const uint8_t> data,
                    const ProbeOutput& output) {
  struct Row {
    std::string head;
    std::vector<std::string> cells;  // one per register, empty where no value starts
  };
  std::vector<Row> rows;
  Row header{fmt::format("{:<8} {:<9}", "type", "swap"), {}};
  for (unsigned r = 0; r < line.count; ++r)
    header.cells.push_back(fmt::format("{}", line.address + r));
  rows.push_back(std::move(header));
  for (DataType type : kDataTypes) {
    const unsigned width = static_cast<unsigned>(registerWidth(type));
    for (Swap swap : kSwaps) {
      Row row{fmt::format("{:<8} {:<9}", dataTypeName(type), swapName(swap)),
              std::vector<std::string>(line.count)};
      for (unsigned r = 0; r + width <= line.count; r += width) {
        row.cells[r] = valueText(decodeValue(data.subspan(2 * r, 2 * width), type, swap), type);
      }
      rows.push_back(std::move(row));
    }
  }
  std::vector<size_t> widths(line.count, 0);
  for (const Row& row : rows) {
    for (size_t c = 0; c < row.cells.size(); ++c)
      widths[c] = std::max(widths[c], row.cells[c].size());
  }
  for (const Row& row : rows) {
    std::string text = row.head;
    for (size_t c = 0; c < row.cells.size(); ++c) {
      text += fmt::format("  {:>{}}", row.cells[c], widths[c]);
    }
    output.out(withoutTrailingBlanks(std::move(text)));
  }
}

// The built-in names of the answer's addresses, for the rows' columns.
void printLabels(const ProbeCommandLine& line, const ProbeOutput& output) {
  for (unsigned r = 0; r < line.count; ++r) {
    auto entry = sdm630.find(static_cast<uint16_t>(line.address + r));
    if (entry == sdm630.end()) continue;
    const regInfo& info = entry->second;
    output.out(info.Unit.empty()
                   ? fmt::format("register {}: {}\n", entry->first, info.Name)
                   : fmt::format("register {}: {} ({})\n", entry->first, info.Name, info.Unit));
  }
}

}  // namespace

int runRead(const ProbeCommandLine& line, BusLink& bus, const ProbeOutput& output) {
  ProbeRequest request{line.segment, line.slave,
                       line.holding ? kReadHoldingRegisters : kReadInputRegisters, line.address,
                       line.count};
  ProbeOutcome outcome = bus.ask(request, line.wait);
  output.out(fmt::format("request {}: {}\n", escapeControl(outcome.requestTopic),
                         hexBytes(outcome.request)));
  if (!outcome.answer.empty()) {
    output.out(fmt::format("answer {}: {}\n", escapeControl(outcome.answerTopic),
                           hexBytes(outcome.answer)));
  }
  switch (outcome.kind) {
    case ProbeOutcome::Kind::data:
      // The built-in map names input registers; a holding register at the
      // same address is another one.
      if (!line.holding) printLabels(line, output);
      printDecodings(line, std::span(outcome.answer).subspan(3, 2 * size_t{line.count}), output);
      return 0;
    case ProbeOutcome::Kind::exception:
      output.out(exceptionText(outcome.answer[2]) + "\n");
      return 1;
    default:
      output.out(whyNoData(request, outcome, line.wait) + "\n");
      return 1;
  }
}

}  // namespace quillmar

// A Modbus RTU segment with simulated meters: request frames in, answer frames out.
#include "bus.h"

#include <fmt/format.h>

namespace gatewaysim {

namespace {

constexpr uint8_t kIllegalFunction = 0x01;
constexpr uint8_t kIllegalDataAddress = 0x02;
constexpr uint8_t kIllegalDataValue = 0x03;
constexpr uint8_t kSlaveDeviceFailure = 0x04;
constexpr unsigned kMaxRegisters = quillmar::kMostRegistersPerRead;

quillmar::Frame exceptionFrame(uint8_t slave, uint8_t function, uint8_t code) {
  quillmar::Frame frame{slave, static_cast<uint8_t>(function | 0x80), code};
  quillmar::appendCrc16(frame);
  return frame;
}

}  // namespace

Bus::Bus(const std::map<uint8_t, MeterSetup>& meters, SimulatedMeter::Clock::time_point start) {
  for (const auto& [slave, setup] : meters) {
    meters_.emplace(slave, Meter{setup, SimulatedMeter(slave, start)});
  }
}

BusAnswer Bus::handle(const quillmar::Frame& request, SimulatedMeter::Clock::time_point now) {
  if (request.size() != 8) {
    return {
        std::nullopt, {}, fmt::format("{}-byte frame is no request, no answer", request.size())};
  }
  if (!quillmar::hasValidCrc(request)) return {std::nullopt, {}, "bad CRC, no answer"};

  uint8_t slave = request[0];
  uint8_t function = request[1];
  unsigned start = request[2] << 8 | request[3];
  unsigned count = request[4] << 8 | request[5];
  // A holding-register read is answered from the same registers: the
  // simulated meter has one table.
  bool isRead = quillmar::isRegisterRead(function);
  std::string what =
      isRead ? fmt::format("slave {} read {} {}registers from {}", slave, count,
                           function == quillmar::kReadHoldingRegisters ? "holding " : "", start)
             : fmt::format("slave {} function 0x{:02x}", slave, function);

  auto it = meters_.find(slave);
  if (it == meters_.end()) return {std::nullopt, {}, what + ": no such meter, no answer"};
  Meter& meter = it->second;
  if (meter.setup.mode == MeterMode::silent) return {std::nullopt, {}, what + ": silent"};

  auto refuse = [&](uint8_t code, std::string_view why) {
    return BusAnswer{exceptionFrame(slave, function, code), meter.setup.delay,
                     fmt::format("{}: exception 0x{:02x} ({})", what, code, why)};
  };
  if (!isRead) return refuse(kIllegalFunction, "illegal function");
  if (meter.setup.mode == MeterMode::exception) {
    return refuse(kSlaveDeviceFailure, "slave device failure");
  }
  if (count == 0 || count > kMaxRegisters) return refuse(kIllegalDataValue, "illegal quantity");
  if (start + count > 0x10000) return refuse(kIllegalDataAddress, "past the last register");

  meter.registers.update(now);
  quillmar::Frame answer{slave, function, static_cast<uint8_t>(2 * count)};
  for (unsigned r = start; r < start + count; ++r) {
    uint16_t word = meter.registers.inputRegister(static_cast<uint16_t>(r));
    answer.push_back(static_cast<uint8_t>(word >> 8));
    answer.push_back(static_cast<uint8_t>(word & 0xFF));
  }
  quillmar::appendCrc16(answer);
  std::string when =
      meter.setup.delay.count() > 0 ? fmt::format(" after {} ms", meter.setup.delay.count()) : "";
  return {std::move(answer), meter.setup.delay,
          fmt::format("{}: {}-byte answer{}", what, 2 * count + 5, when)};
}

}  // namespace gatewaysim

#include "exchange/response_handler.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "exchange/reading_line.h"
#include "modbus/envelope.h"
#include "modbus/modbus_frame.h"
#include "modbus/topics.h"

namespace quillmar {
namespace {

void writeToStdout(std::string_view line) { writeWhole(1, line); }

// A frame in a log line: its bytes in decimal, "[1 4 3 0 0 0]". A real Modbus
// frame has at most 256 bytes; anything longer came from a broken or hostile
// publisher and is cut, so one message cannot write megabytes to the log.
std::string frameForLog(std::span<const uint8_t> frame) {
  constexpr size_t shownBytes = 256;
  if (frame.size() <= shownBytes) return fmt::format("[{}]", fmt::join(frame, " "));
  return fmt::format("[{} ... ({} bytes)]", fmt::join(frame.first(shownBytes), " "), frame.size());
}

}  // namespace

handler::handler(const Config& cfg, ReadingLineSink readingLines)
    : readingLines_(readingLines ? std::move(readingLines) : ReadingLineSink(writeToStdout)) {
  // Later devices with the same slave address replace the earlier name and the
  // whole register index; later register entries replace earlier ones.
  for (const DeviceConfig& device : cfg.Devices) {
    deviceMap[device.SlaveAddress] = device.Name;
    RegisterIndex index;
    for (const Register& reg : device.Registers) index[reg.Address] = reg;
    registerMap[device.SlaveAddress] = std::move(index);
  }
}

std::unique_ptr<handler> newHandler(const Config& cfg) { return std::make_unique<handler>(cfg); }

std::shared_ptr<OneSlot<Readings>> handler::waitForResponse(int64_t slave) {
  auto slot = std::make_shared<OneSlot<Readings>>();
  std::lock_guard lock(waitsMu);
  waits[slave] = slot;
  return slot;
}

std::shared_ptr<slaveState> handler::state(int64_t slave) {
  std::lock_guard lock(statesMu);
  std::shared_ptr<slaveState>& st = states[slave];
  if (!st) st = std::make_shared<slaveState>();
  return st;
}

std::string handler::deviceName(int64_t slave) const {
  if (auto found = deviceMap.find(slave); found != deviceMap.end() && !found->second.empty()) {
    return found->second;
  }
  return fmt::format("slave-0x{:02X}", slave);
}

void handler::Handle(mqtt::Client&, const mqtt::Message& message) { Handle(message); }

void handler::Handle(const mqtt::Message& message) {
  std::optional<int64_t> slave = slaveFromTopic(message.topic);
  if (!slave) return;

  Result<Frame> envelope = unmarshalFrame(message.payload);
  if (!envelope) {
    logger.printf("json: {}", envelope.error().message());
    return;
  }
  Frame frame = std::move(envelope).value();
  // Too short to say anything, or another function (exception responses too):
  // the poller's time-out covers it.
  if (frame.size() < 4 || frame[1] != 0x04) return;

  std::shared_ptr<slaveState> st = state(*slave);
  std::string device = deviceName(*slave);

  if (isFC4Request(frame)) {
    std::lock_guard lock(st->mu);
    st->lastRegAddr = static_cast<uint16_t>((frame[2] << 8) | frame[3]);
    st->lastRegCount = static_cast<uint16_t>((frame[4] << 8) | frame[5]);
    return;
  }
  if (isFC4Response(frame)) {
    handleResponse(*slave, *st, device, frame);
    return;
  }
  logger.printf("unrecognised frame from {}: {}", device, frameForLog(frame));
}

void handler::handleResponse(int64_t slave, slaveState& st, const std::string& device,
                             std::span<const uint8_t> frame) {
  // A frame damaged on the bus would otherwise be stored as real readings.
  if (!hasValidCrc(frame)) {
    logger.printf("CRC mismatch in frame from {}: {}", device, frameForLog(frame));
    return;
  }
  uint16_t baseAddr;
  std::optional<uint16_t> askedCount;
  {
    std::lock_guard lock(st.mu);
    baseAddr = st.lastRegAddr;
    askedCount = st.lastRegCount;
  }
  size_t byteCount = frame[2];
  // A late or repeated answer to an earlier request of this meter would be
  // labelled with the addresses of the request now in flight. When its size
  // does not fit that request it is certainly not the answer to it; an answer
  // of the same size cannot be told apart on the wire.
  if (askedCount && byteCount != 2 * size_t{*askedCount}) {
    logger.printf("unexpected answer from {}: {}", device, frameForLog(frame));
    return;
  }
  std::string timeStamp = localTimeOfDay();
  static const RegisterIndex noRegisters;
  auto configured = registerMap.find(slave);
  const RegisterIndex& regs = configured != registerMap.end() ? configured->second : noRegisters;

  std::span<const uint8_t> data = frame.subspan(3, byteCount);
  Readings readings;
  readings.reserve(byteCount / 4);
  std::vector<std::string> lines;
  lines.reserve(byteCount / 4);
  for (size_t k = 0; 4 * k + 4 <= byteCount; ++k) {
    float raw = decodeFloat32(data.subspan(4 * k, 4));
    auto addr = static_cast<uint16_t>(baseAddr + 2 * k);  // wraps modulo 65536
    LabelledValue labelled = labelAndScale(raw, addr, regs);
    Reading reading{std::move(labelled.name), labelled.value, std::move(labelled.unit)};
    lines.push_back(formatReadingLine(timeStamp, device, reading));
    readings.push_back(std::move(reading));
  }
  // The poller's wait first: on the network executor it resumes inside this
  // call and publishes its next request, which then travels while the lines
  // are written.
  deliver(slave, std::move(readings));
  for (const std::string& line : lines) readingLines_(line);
}

void handler::deliver(int64_t slave, Readings readings) {
  std::shared_ptr<OneSlot<Readings>> slot;
  {
    std::lock_guard lock(waitsMu);
    auto pending = waits.find(slave);
    if (pending == waits.end()) return;  // nobody waits: the readings are dropped
    slot = std::move(pending->second);
    waits.erase(pending);
  }
  slot->put(std::move(readings));
}

}  // namespace quillmar

#include "exchange/response_handler.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include "core/text.h"
#include "exchange/reading_line.h"
#include "log/log.h"
#include "log/output_queue.h"
#include "modbus/envelope.h"
#include "modbus/modbus_exception.h"
#include "modbus/modbus_frame.h"
#include "modbus/topics.h"
#include "modbus/value_format.h"

namespace quillmar {
namespace {

// Handed to the output queue, never written here: Handle runs on the network
// executor, which a reader of standard output that does not keep up must not stop.
void queueForStdout(std::string line) { standardOutput().push(std::move(line)); }

// A frame in a log line: its bytes in decimal, "[1 4 3 0 0 0]". A real Modbus
// frame has at most 256 bytes; anything longer came from a broken or hostile
// publisher and is cut, so one message cannot write megabytes to the log.
std::string frameForLog(std::span<const uint8_t> frame) {
  constexpr size_t shownBytes = 256;
  if (frame.size() <= shownBytes) return fmt::format("[{}]", fmt::join(frame, " "));
  return fmt::format("[{} ... ({} bytes)]", fmt::join(frame.first(shownBytes), " "), frame.size());
}

// Slave, function | 0x80, code and the CRC.
constexpr size_t kExceptionLength = 5;

}  // namespace

handler::handler(const Config& cfg, ReadingLineSink readingLines)
    : readingLines_(readingLines ? std::move(readingLines) : ReadingLineSink(queueForStdout)) {
  // Later devices with the same segment and slave address replace the earlier
  // name and the whole register index; later register entries replace earlier ones.
  for (const DeviceConfig& device : cfg.Devices) {
    SlaveKey meter{device.Segment, device.SlaveAddress};
    deviceMap[meter] = device.Name;
    registerMap[meter] = labelsFor(device);
    holdingMap[meter] = holdingLabelsFor(device);
    configuredStates.try_emplace(meter, std::make_shared<slaveState>());
  }
}

std::unique_ptr<handler> newHandler(const Config& cfg) { return std::make_unique<handler>(cfg); }

std::shared_ptr<AnswerWait<Readings>> handler::waitForResponse(std::string_view segment,
                                                               int64_t slave) {
  auto wait = std::make_shared<AnswerWait<Readings>>();
  SlaveKey meter{std::string(segment), slave};
  std::lock_guard lock(waitsMu);
  waits[std::move(meter)] = wait;
  return wait;
}

std::shared_ptr<slaveState> handler::state(const SlaveKey& meter) {
  if (auto configured = configuredStates.find(meter); configured != configuredStates.end()) {
    return configured->second;
  }
  std::lock_guard lock(statesMu);
  std::shared_ptr<slaveState>& st = states.use(meter);
  if (!st) st = std::make_shared<slaveState>();
  return st;
}

size_t handler::statesHeld() {
  std::lock_guard lock(statesMu);
  return configuredStates.size() + states.size();
}

std::string handler::deviceName(const SlaveKey& meter) const {
  if (auto found = deviceMap.find(meter); found != deviceMap.end() && !found->second.empty()) {
    return found->second;
  }
  return fmt::format("slave-0x{:02X}", meter.slave);
}

void handler::Handle(mqtt::Client&, const mqtt::Message& message) { Handle(message); }

void handler::Handle(const mqtt::Message& message) {
  std::optional<int64_t> slave = slaveFromTopic(message.topic);
  if (!slave) return;
  SlaveKey meter{std::string(segmentFromTopic(message.topic)), *slave};

  Result<ReceivedFrame> envelope = unmarshalReceived(message.payload);
  if (!envelope) {
    logger.warnf("json: {}", envelope.error().message());
    return;
  }
  // A commissioning probe's request: its answer is the probe's, so its echo
  // must not set what this meter's next answer is taken for.
  if (envelope->probe) return;
  Frame frame = std::move(envelope->frame);
  // Too short to say anything, or a function the service never asks with: the
  // poller's time-out covers it.
  if (frame.size() < 4 || !isRegisterRead(frame[1] & ~kExceptionFlag)) return;

  std::shared_ptr<slaveState> st = state(meter);

  if ((frame[1] & kExceptionFlag) != 0) {
    std::string device = deviceName(meter);
    if (frame.size() == kExceptionLength) {
      handleException(meter, *st, device, frame, envelope->answeredRequestNumber);
    } else {
      logger.warnf("unrecognised frame from {}: {}", device, frameForLog(frame));
    }
    return;
  }
  if (isFC4Request(frame)) {
    std::lock_guard lock(st->mu);
    st->lastRegAddr = static_cast<uint16_t>((frame[2] << 8) | frame[3]);
    st->lastRegCount = static_cast<uint16_t>((frame[4] << 8) | frame[5]);
    st->lastRequestNumber = envelope->requestNumber;
    st->lastFunction = frame[1];
    return;
  }
  // Named only past the echo, which neither prints nor logs.
  std::string device = deviceName(meter);
  if (isFC4Response(frame)) {
    handleResponse(meter, *st, device, frame, envelope->answeredRequestNumber);
    return;
  }
  logger.warnf("unrecognised frame from {}: {}", device, frameForLog(frame));
}

handler::InFlight handler::inFlight(slaveState& st) {
  std::lock_guard lock(st.mu);
  return {st.lastRegAddr, st.lastRegCount, st.lastRequestNumber, st.lastFunction};
}

// An answer that names its request (quillmar-gateway's do) is taken only for
// the request now in flight for this meter: one that answers an earlier
// request, however well its size fits, would be labelled with this one's
// addresses. An answer of another function answers another request: input and
// holding registers are different registers.
bool handler::mayAnswer(const InFlight& request, uint8_t function,
                        std::optional<int64_t> answeredRequestNumber) {
  if (answeredRequestNumber && answeredRequestNumber != request.requestNumber) return false;
  return !request.function || *request.function == function;
}

namespace {

std::string exceptionText(uint8_t code) {
  std::string_view name = exceptionName(code);
  if (name.empty()) return fmt::format("answered with exception 0x{:02x}", code);
  return fmt::format("answered with exception 0x{:02x} ({})", code, name);
}

}  // namespace

std::optional<handler::InFlight> handler::answerableRequest(
    slaveState& st, const std::string& device, std::span<const uint8_t> frame, uint8_t function,
    std::optional<int64_t> answeredRequestNumber) const {
  // A frame damaged on the bus would otherwise be stored as real readings.
  if (!hasValidCrc(frame)) {
    logger.warnf("CRC mismatch in frame from {}: {}", device, frameForLog(frame));
    return std::nullopt;
  }
  InFlight request = inFlight(st);
  if (!mayAnswer(request, function, answeredRequestNumber)) {
    logger.warnf("unexpected answer from {}: {}", device, frameForLog(frame));
    return std::nullopt;
  }
  return request;
}

void handler::handleException(const SlaveKey& meter, slaveState& st, const std::string& device,
                              std::span<const uint8_t> frame,
                              std::optional<int64_t> answeredRequestNumber) {
  auto function = static_cast<uint8_t>(frame[1] & ~kExceptionFlag);
  if (!answerableRequest(st, device, frame, function, answeredRequestNumber)) return;
  std::shared_ptr<AnswerWait<Readings>> wait;
  if (claimWait(meter, answeredRequestNumber, wait) == Delivery::waitIsForAnotherRequest) {
    logger.warnf("unexpected answer from {}: {}", device, frameForLog(frame));
    return;
  }
  // With nobody waiting the exception is dropped, as readings would be.
  if (wait) wait->slot().refuse(Error(exceptionText(frame[2])));
}

void handler::handleResponse(const SlaveKey& meter, slaveState& st, const std::string& device,
                             std::span<const uint8_t> frame,
                             std::optional<int64_t> answeredRequestNumber) {
  std::optional<InFlight> answerable =
      answerableRequest(st, device, frame, frame[1], answeredRequestNumber);
  if (!answerable) return;
  const InFlight& request = *answerable;
  size_t byteCount = frame[2];
  // A late or repeated answer to an earlier request of this meter would be
  // labelled with the addresses of the request now in flight. When its size
  // does not fit that request it is certainly not the answer to it; an answer
  // of the same size cannot be told apart on the wire.
  if (request.askedCount && byteCount != 2 * size_t{*request.askedCount}) {
    logger.warnf("unexpected answer from {}: {}", device, frameForLog(frame));
    return;
  }
  std::vector<std::string> lines;
  Readings readings = decodeReadings(meter, device, frame, request, lines);
  // The poller's wait first: on the network executor it resumes inside this
  // call and publishes its next request, which then travels while the lines
  // go to the output queue.
  std::shared_ptr<AnswerWait<Readings>> wait;
  Delivery delivery = claimWait(meter, answeredRequestNumber, wait);
  if (wait) wait->slot().put(std::move(readings));
  // A numbered answer that no wait took is a copy of one already taken (a
  // bridge or a second gateway repeats it) or the answer to another
  // requester's request: its lines would show readings twice or readings
  // nobody asked for.
  bool notAwaited = delivery == Delivery::waitIsForAnotherRequest ||
                    (answeredRequestNumber && delivery == Delivery::nobodyWaits);
  if (notAwaited) {
    logger.warnf("unexpected answer from {}: {}", device, frameForLog(frame));
    return;
  }
  for (std::string& line : lines) readingLines_(std::move(line));
}

Readings handler::decodeReadings(const SlaveKey& meter, const std::string& device,
                                 std::span<const uint8_t> frame, const InFlight& request,
                                 std::vector<std::string>& lines) const {
  const bool holding = frame[1] == kReadHoldingRegisters;
  // An unconfigured sender's input registers are named by the SDM630 map; no
  // map names holding registers.
  static const MeterLabels unconfigured;
  static const MeterLabels unconfiguredHolding = holdingLabelsFor(DeviceConfig{});
  const auto& labelMaps = holding ? holdingMap : registerMap;
  auto configured = labelMaps.find(meter);
  const MeterLabels& labels = configured != labelMaps.end() ? configured->second
                              : holding                     ? unconfiguredHolding
                                                            : unconfigured;

  // The entry at the block's start says how its values are laid out; an entry
  // whose keys name no layout was left out at start-up and reads as float32,
  // as do the blocks of a model's preset.
  ValueLayout layout;
  if (auto entry = labels.configured.find(request.baseAddr); entry != labels.configured.end()) {
    if (Result<ValueLayout> named = valueLayout(entry->second)) layout = *named;
  }
  const size_t width = static_cast<size_t>(registerWidth(layout.type));
  const size_t valueBytes = 2 * width;

  std::string timeStamp = localTimeOfDay();
  size_t byteCount = frame[2];
  std::span<const uint8_t> data = frame.subspan(3, byteCount);
  Readings readings;
  readings.reserve(byteCount / valueBytes);
  lines.reserve(byteCount / valueBytes);
  for (size_t k = 0; valueBytes * (k + 1) <= byteCount; ++k) {
    double raw = decodeValue(data.subspan(valueBytes * k, valueBytes), layout.type, layout.swap);
    auto addr = static_cast<uint16_t>(request.baseAddr + width * k);  // wraps modulo 65536
    std::optional<LabelledValue> labelled =
        layout.type == DataType::Float32 ? labelAndScale(static_cast<float>(raw), addr, labels)
                                         : labelAndScale(raw, addr, labels);
    if (!labelled) continue;  // a register of a preset block that the model does not have
    Reading reading{std::move(labelled->name), labelled->value, std::move(labelled->unit)};
    lines.push_back(formatReadingLine(timeStamp, device, reading));
    readings.push_back(std::move(reading));
  }
  return readings;
}

handler::Delivery handler::claimWait(const SlaveKey& meter,
                                     std::optional<int64_t> answeredRequestNumber,
                                     std::shared_ptr<AnswerWait<Readings>>& wait) {
  std::lock_guard lock(waitsMu);
  auto pending = waits.find(meter);
  if (pending == waits.end() || !pending->second) return Delivery::nobodyWaits;
  // The echo of the next request may not be back yet when the answer to one
  // that timed out arrives: its number then still matches the last echo, and
  // only the wait knows that it is for the next request. That wait stays for
  // its own answer.
  std::optional<int64_t> awaited = pending->second->requestNumber();
  if (answeredRequestNumber && awaited && *awaited != *answeredRequestNumber) {
    return Delivery::waitIsForAnotherRequest;
  }
  // The meter's entry stays, empty, for its next wait: no node per request.
  wait = std::move(pending->second);
  return Delivery::handedOver;
}

}  // namespace quillmar

#include "gateway/bus_messages.h"

#include <fmt/format.h>

#include "core/text.h"
#include "modbus/envelope.h"
#include "modbus/modbus_frame.h"
#include "modbus/topics.h"

namespace quillmar::busgw {

Result<BusRequest> parseRequest(std::string_view topic, std::string_view payload) {
  std::optional<int64_t> slave = slaveFromTopic(topic);
  if (!slave) return Error("last topic level is not a slave address in hexadecimal");
  if (*slave < 0 || *slave > kHighestSlave) {
    return Error(fmt::format("slave address {} is outside 0 to {}", *slave, kHighestSlave));
  }

  Result<mqttPayload> envelope = unmarshalPayload(payload);
  if (!envelope) return Error::wrap("json", envelope.error());
  const std::vector<int64_t>& values = envelope->Data.ModbusFrame.Value;
  if (values.size() != kRequestLength) {
    return Error(fmt::format("frame of {} bytes, a request has {}", values.size(), kRequestLength));
  }
  for (int64_t value : values) {
    if (value < 0 || value > 255) return Error(fmt::format("frame value {} is no byte", value));
  }
  BusRequest request{static_cast<uint8_t>(*slave), intsToBytes(values), envelope->Incarnation};
  if (!hasValidCrc(request.frame)) return Error("CRC mismatch");
  if (request.frame[0] != request.slave) {
    return Error(fmt::format("frame is for slave {}, the topic for slave {}", request.frame[0],
                             request.slave));
  }
  uint8_t function = request.frame[1];
  if (!isReadFunction(function)) {
    return Error(fmt::format("function 0x{:02x} is not a read", function));
  }
  return request;
}

}  // namespace quillmar::busgw

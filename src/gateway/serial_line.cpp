#include "gateway/serial_line.h"

#include <fmt/format.h>
#include <modbus.h>
#include <poll.h>

#include <cerrno>
#include <thread>

#include "core/file_io.h"

namespace quillmar::busgw {
namespace {

// Silence allowed between the bytes of one answer once it has begun. USB
// adapters deliver a frame in chunks a few milliseconds apart.
constexpr std::chrono::milliseconds kByteTimeout{100};
// After a broadcast the slaves get this long to act before the next request.
constexpr std::chrono::milliseconds kTurnaroundDelay{100};

void setTimeout(modbus_t* ctx, std::chrono::milliseconds timeout, bool byteTimeout) {
  auto seconds = static_cast<uint32_t>(timeout.count() / 1000);
  auto micros = static_cast<uint32_t>(timeout.count() % 1000 * 1000);
  if (byteTimeout) {
    modbus_set_byte_timeout(ctx, seconds, micros);
  } else {
    modbus_set_response_timeout(ctx, seconds, micros);
  }
}

Exchange lost(std::string_view operation, const std::string& device, int errnoValue) {
  // libmodbus reports the end of file of a hung-up device as a reset connection.
  if (errnoValue == ECONNRESET) {
    return {
        Exchange::Outcome::lineLost, {}, fmt::format("{} {}: device hung up", operation, device)};
  }
  return {Exchange::Outcome::lineLost, {}, fileError(operation, device, errnoValue).message()};
}

}  // namespace

Result<std::unique_ptr<SerialLine>> SerialLine::open(const LineConfig& config) {
  modbus_t* ctx = modbus_new_rtu(config.Device.c_str(), static_cast<int>(config.BaudRate),
                                 config.parityLetter(), 8, static_cast<int>(config.StopBits));
  if (ctx == nullptr) return fileError("open", config.Device, errno);
  if (modbus_connect(ctx) != 0) {
    int openErrno = errno;
    modbus_free(ctx);
    return fileError("open", config.Device, openErrno);
  }
  if (config.RS485 && modbus_rtu_set_serial_mode(ctx, MODBUS_RTU_RS485) != 0) {
    int modeErrno = errno;
    modbus_close(ctx);
    modbus_free(ctx);
    return fileError("set RS-485 mode on", config.Device, modeErrno);
  }
  setTimeout(ctx, config.responseTimeout(), false);
  setTimeout(ctx, std::min(kByteTimeout, config.responseTimeout()), true);
  return std::unique_ptr<SerialLine>(new SerialLine(ctx, config.Device));
}

SerialLine::~SerialLine() {
  modbus_close(ctx_);
  modbus_free(ctx_);
}

Exchange SerialLine::exchange(std::span<const uint8_t> request) {
  const uint8_t slave = request[0];
  // The answer filter of libmodbus keeps only frames from this slave.
  if (modbus_set_slave(ctx_, slave) != 0) {
    return {Exchange::Outcome::badAnswer, {}, "slave address outside 0 to 247"};
  }
  if (modbus_flush(ctx_) < 0) return lost("flush", device_, errno);
  // libmodbus appends the CRC itself; the caller has checked that it equals the
  // request's own, so the 8 bytes on the wire are the request's.
  if (modbus_send_raw_request(ctx_, request.data(), static_cast<int>(request.size() - 2)) < 0) {
    return lost("write", device_, errno);
  }
  if (slave == MODBUS_BROADCAST_ADDRESS) {
    std::this_thread::sleep_for(kTurnaroundDelay);
    return {Exchange::Outcome::broadcast, {}, {}};
  }

  uint8_t buffer[MODBUS_RTU_MAX_ADU_LENGTH];
  int length = modbus_receive_confirmation(ctx_, buffer);
  if (length > 0) return {Exchange::Outcome::answered, Frame(buffer, buffer + length), {}};
  if (length == 0) return {Exchange::Outcome::badAnswer, {}, "answer from another slave"};
  switch (errno) {
    case ETIMEDOUT:
      return {Exchange::Outcome::noAnswer, {}, {}};
    case EMBBADCRC:
      return {Exchange::Outcome::badAnswer, {}, "CRC mismatch"};
    case EMBBADDATA:
      return {Exchange::Outcome::badAnswer, {}, "longer than a Modbus RTU frame"};
    default:
      return lost("read", device_, errno);
  }
}

bool SerialLine::hungUp() const {
  pollfd device{modbus_get_socket(ctx_), 0, 0};
  return ::poll(&device, 1, 0) > 0 && (device.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace quillmar::busgw

#include "gateway/serial_line.h"

#include <fmt/format.h>
#include <modbus.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_io.h"

namespace quillmar::busgw {
namespace {

// After a broadcast the slaves get at least this long to act before the next request.
constexpr std::chrono::milliseconds kBroadcastDelay{100};
// A line that babbles fills no more than this; a whole RTU frame is 256 bytes.
constexpr std::size_t kMaxHeard = 4096;
constexpr std::size_t kChunk = 256;

Exchange lost(std::string_view operation, const std::string& device, int errnoValue) {
  Exchange exchange;
  exchange.outcome = Exchange::Outcome::lineLost;
  // libmodbus reports the end of file of a hung-up device as a reset connection.
  if (errnoValue == ECONNRESET || errnoValue == 0) {
    exchange.detail = fmt::format("{} {}: device hung up", operation, device);
  } else {
    exchange.detail = fileError(operation, device, errnoValue).message();
  }
  return exchange;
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
  return std::unique_ptr<SerialLine>(new SerialLine(ctx, config));
}

SerialLine::SerialLine(_modbus* ctx, const LineConfig& config)
    : ctx_(ctx),
      fd_(modbus_get_socket(ctx)),
      device_(config.Device),
      responseTimeout_(config.responseTimeout()),
      turnaround_(config.turnaround()),
      gap_(config.interFrameGap()) {}

SerialLine::~SerialLine() {
  modbus_close(ctx_);
  modbus_free(ctx_);
}

// libmodbus opens the device non-blocking, so a read takes what is there and
// returns; the wait is the poll's.
SerialLine::ReadResult SerialLine::readUntil(Clock::time_point until, Frame& into, int& error) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
  if (left.count() < 0) left = std::chrono::nanoseconds(0);
  timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                   static_cast<long>(left.count() % 1'000'000'000)};
  pollfd line{fd_, POLLIN, 0};
  int ready = ::ppoll(&line, 1, &timeout, nullptr);
  if (ready < 0) {
    if (errno == EINTR) return ReadResult::silent;
    error = errno;
    return ReadResult::failed;
  }
  if (ready == 0) return ReadResult::silent;
  if ((line.revents & POLLIN) == 0) return ReadResult::hungUp;
  uint8_t chunk[kChunk];
  ssize_t got = ::read(fd_, chunk, sizeof chunk);
  if (got == 0) return ReadResult::hungUp;
  if (got < 0) {
    if (errno == EAGAIN || errno == EINTR) return ReadResult::bytes;
    error = errno;
    return ReadResult::failed;
  }
  if (into.size() < kMaxHeard) {
    std::size_t kept = std::min(static_cast<std::size_t>(got), kMaxHeard - into.size());
    into.insert(into.end(), chunk, chunk + kept);
  }
  return ReadResult::bytes;
}

std::optional<Exchange> SerialLine::keepQuiet(Frame& discarded) {
  // A line that never falls silent must not hold the request back for ever:
  // past this the request goes out and the noise is the answer search's.
  const Clock::time_point giveUp = std::max(quietUntil_, Clock::now()) + responseTimeout_;
  int error = 0;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= giveUp) return std::nullopt;
    // Past the quiet time only what is already waiting is read: a zero wait.
    ReadResult result = readUntil(std::max(quietUntil_, now), discarded, error);
    if (result == ReadResult::failed) return lost("read", device_, error);
    if (result == ReadResult::hungUp) return lost("read", device_, 0);
    if (result == ReadResult::silent && Clock::now() >= quietUntil_) return std::nullopt;
  }
}

Exchange SerialLine::exchange(std::span<const uint8_t> request) {
  Exchange exchange;
  if (auto failed = keepQuiet(exchange.discarded)) return std::move(*failed);
  // libmodbus appends the CRC itself; the caller has checked that it equals the
  // request's own, so the 8 bytes on the wire are the request's.
  if (modbus_send_raw_request(ctx_, request.data(), static_cast<int>(request.size() - 2)) < 0) {
    return lost("write", device_, errno);
  }
  if (request[0] == MODBUS_BROADCAST_ADDRESS) {
    quietUntil_ = Clock::now() + std::max(kBroadcastDelay, std::chrono::milliseconds(turnaround_));
    exchange.outcome = Exchange::Outcome::broadcast;
    return exchange;
  }
  exchange = hear(request, std::move(exchange));
  quietUntil_ = Clock::now() + turnaround_;
  return exchange;
}

// Looks for the answer whenever the line falls silent for the inter-frame gap:
// a USB adapter hands a frame over in chunks, and a chunk that ends in a gap
// is not yet the whole answer.
Exchange SerialLine::hear(std::span<const uint8_t> request, Exchange exchange) {
  const Clock::time_point deadline = Clock::now() + responseTimeout_;
  Frame heard;
  HeardBytes sorted;
  bool newBytes = false;  // bytes came since `heard` was last sorted
  int error = 0;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    ReadResult result = readUntil(std::min(deadline, now + gap_), heard, error);
    if (result == ReadResult::failed) return lost("read", device_, error);
    if (result == ReadResult::hungUp) return lost("read", device_, 0);
    if (result == ReadResult::bytes) {
      newBytes = true;
      continue;
    }
    if (!newBytes) continue;
    newBytes = false;
    sorted = sortHeardBytes(request, heard);
    if (sorted.answer) break;
  }
  // Bytes read just before the deadline have not been sorted yet.
  if (newBytes) sorted = sortHeardBytes(request, heard);
  Frame discarded = std::move(exchange.discarded);
  exchange.heard = std::move(sorted);
  exchange.discarded = std::move(discarded);
  if (exchange.heard.answer) {
    exchange.outcome = Exchange::Outcome::answered;
    exchange.answer = *exchange.heard.answer;
  } else {
    exchange.outcome = Exchange::Outcome::noAnswer;
  }
  return exchange;
}

bool SerialLine::hungUp() const {
  pollfd device{fd_, 0, 0};
  return ::poll(&device, 1, 0) > 0 && (device.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace quillmar::busgw

#include "support/scripted_meter.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/file_io.h"
#include "log/log.h"
#include "modbus/line_rate.h"

namespace quillmar::testing {

Result<std::unique_ptr<ScriptedMeter>> ScriptedMeter::open(const std::string& device, Answer answer,
                                                           int64_t baudRate) {
  return openScripted(
      device,
      [answer = std::move(answer)](const Frame& request) {
        std::vector<Piece> pieces;
        if (std::optional<Frame> reply = answer(request)) pieces.push_back({{}, std::move(*reply)});
        return pieces;
      },
      baudRate);
}

Result<std::unique_ptr<ScriptedMeter>> ScriptedMeter::openScripted(const std::string& device,
                                                                   Script script,
                                                                   int64_t baudRate) {
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fileError("open", device, errno);
  termios raw{};
  ::tcgetattr(fd, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(fd, TCSANOW, &raw);
  return std::unique_ptr<ScriptedMeter>(new ScriptedMeter(fd, std::move(script), baudRate));
}

ScriptedMeter::ScriptedMeter(int fd, Script script, int64_t baudRate)
    : fd_(fd),
      script_(std::move(script)),
      baudRate_(baudRate),
      thread_([this](std::stop_token s) { run(s); }) {}

ScriptedMeter::~ScriptedMeter() {
  thread_.request_stop();
  thread_.join();
  ::close(fd_);
}

Frame ScriptedMeter::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<ScriptedMeter::Clock::time_point> ScriptedMeter::receivedAt() const {
  std::lock_guard lock(mu_);
  return receivedAt_;
}

std::vector<ScriptedMeter::Clock::time_point> ScriptedMeter::writtenAt() const {
  std::lock_guard lock(mu_);
  return writtenAt_;
}

std::size_t ScriptedMeter::answersWritten() const {
  std::lock_guard lock(mu_);
  return answersWritten_;
}

bool ScriptedMeter::listenUntil(Clock::time_point until, Frame& request) {
  const int64_t nanos = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count());
  timespec wait{static_cast<time_t>(nanos / 1'000'000'000),
                static_cast<long>(nanos % 1'000'000'000)};
  pollfd line{fd_, POLLIN, 0};
  if (::ppoll(&line, 1, &wait, nullptr) <= 0 || (line.revents & POLLIN) == 0) {
    // A hung-up line keeps reporting itself; wait a little instead of spinning.
    if ((line.revents & (POLLHUP | POLLERR)) != 0) ::usleep(20'000);
    return false;
  }
  uint8_t bytes[64];
  ssize_t got = ::read(fd_, bytes, sizeof bytes);
  if (got <= 0) return false;
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  received_.insert(received_.end(), bytes, bytes + got);
  receivedAt_.insert(receivedAt_.end(), static_cast<std::size_t>(got), now);
  request.insert(request.end(), bytes, bytes + got);
  return true;
}

void ScriptedMeter::write(const Frame& bytes, Frame& request) {
  LineRateHooks hooks;
  hooks.waitUntil = [&](Clock::time_point until) { listenUntil(until, request); };
  hooks.writing = [&](std::size_t count) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mu_);
    writtenAt_.insert(writtenAt_.end(), count, now);
  };
  writeAtLineRate(fd_, bytes, baudRate_, hooks);
}

void ScriptedMeter::run(std::stop_token stop) {
  Frame request;
  while (!stop.stop_requested()) {
    if (request.size() < 8) {
      listenUntil(Clock::now() + std::chrono::milliseconds(20), request);
      continue;
    }
    Frame whole(request.begin(), request.begin() + 8);
    request.erase(request.begin(), request.begin() + 8);
    std::vector<Piece> pieces = script_(whole);
    for (const Piece& piece : pieces) {
      if (piece.after.count() > 0) {
        const Clock::time_point until = Clock::now() + piece.after;
        while (Clock::now() < until) listenUntil(until, request);
      }
      write(piece.bytes, request);
    }
    if (!pieces.empty()) {
      std::lock_guard lock(mu_);
      ++answersWritten_;
    }
  }
}

}  // namespace quillmar::testing

#include "support/scripted_meter.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_io.h"
#include "core/log.h"

namespace quillmar::testing {

Result<std::unique_ptr<ScriptedMeter>> ScriptedMeter::open(const std::string& device,
                                                           Answer answer) {
  return openScripted(device, [answer = std::move(answer)](const Frame& request) {
    std::vector<Piece> pieces;
    if (std::optional<Frame> reply = answer(request)) pieces.push_back({{}, std::move(*reply)});
    return pieces;
  });
}

Result<std::unique_ptr<ScriptedMeter>> ScriptedMeter::openScripted(const std::string& device,
                                                                   Script script) {
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fileError("open", device, errno);
  termios raw{};
  ::tcgetattr(fd, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(fd, TCSANOW, &raw);
  return std::unique_ptr<ScriptedMeter>(new ScriptedMeter(fd, std::move(script)));
}

ScriptedMeter::ScriptedMeter(int fd, Script script)
    : fd_(fd), script_(std::move(script)), thread_([this](std::stop_token s) { run(s); }) {}

ScriptedMeter::~ScriptedMeter() {
  thread_.request_stop();
  thread_.join();
  ::close(fd_);
}

Frame ScriptedMeter::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::size_t ScriptedMeter::answersWritten() const {
  std::lock_guard lock(mu_);
  return answersWritten_;
}

void ScriptedMeter::run(std::stop_token stop) {
  Frame request;
  while (!stop.stop_requested()) {
    pollfd line{fd_, POLLIN, 0};
    if (::poll(&line, 1, 20) <= 0 || (line.revents & POLLIN) == 0) {
      // A hung-up line keeps reporting itself; wait a little instead of spinning.
      if ((line.revents & (POLLHUP | POLLERR)) != 0) ::usleep(20'000);
      continue;
    }
    uint8_t byte = 0;
    if (::read(fd_, &byte, 1) != 1) continue;
    {
      std::lock_guard lock(mu_);
      received_.push_back(byte);
    }
    request.push_back(byte);
    if (request.size() < 8) continue;
    std::vector<Piece> pieces = script_(request);
    for (const Piece& piece : pieces) {
      if (piece.after.count() > 0) std::this_thread::sleep_for(piece.after);
      writeWhole(fd_, std::string_view(reinterpret_cast<const char*>(piece.bytes.data()),
                                       piece.bytes.size()));
    }
    if (!pieces.empty()) {
      std::lock_guard lock(mu_);
      ++answersWritten_;
    }
    request.clear();
  }
}

}  // namespace quillmar::testing

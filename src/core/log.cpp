/*
 * Turns messages into finished log lines and hands each to one of three places. A line is
 * formatted first, without the lock; then, under the logger's mutex, it goes to the capture
 * function if one is set, else to the output queue if one is attached, else straight to the
 * descriptor. That mutex also guards changes of capture and queue, so a switch takes effect
 * between two lines.
 */
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "core/output_queue.h"

namespace quillmar {

Logger logger(Logger::Style::timeAndPosition);
Logger defaultLogger(Logger::Style::dateAndTime);

void writeWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A partial write leaves the rest in `text`, so the next round continues where the kernel
    // stopped.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool appendControlEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return true;
    case '\b':
      out += "\\b";
      return true;
    case '\f':
      out += "\\f";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\v':
      out += "\\v";
      return true;
    default:
      // Bytes from 0x80 up count as ordinary, so UTF-8 text passes through unchanged, while 0x1b
      // becomes \x1b and 0x7f becomes \x7f.
      if (c >= 0x20 && c != 0x7f) return false;
      out += fmt::format("\\x{:02x}", c);
      return true;
  }
}

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (!appendControlEscape(out, c)) out += static_cast<char>(c);
  }
  return out;
}

namespace {

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Takes no lock and reads only `style_`, so the queue's drop notice can call it from the writer
// thread.
std::string Logger::formatLine(const SourceLocation& where, std::string_view message) const {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);

  bool endsWithNewline = !message.empty() && message.back() == '\n';
  // One final line feed is removed before escaping and added back below: "a\nb\n" comes out as a,
  // an escaped \n, b and a single real line feed.
  if (endsWithNewline) message.remove_suffix(1);

  std::string line;
  if (style_ == Style::timeAndPosition) {
    line = fmt::format("{:02}:{:02}:{:02} {}:{}: ", local.tm_hour, local.tm_min, local.tm_sec,
                       baseName(where.file_name()), where.line());
  } else {
    line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  }
  line += escapeControl(message);
  line += '\n';
  return line;
}

void Logger::write(const SourceLocation& where, std::string_view message) {
  std::string line = formatLine(where, message);
  std::lock_guard lock(mu_);
  if (capture_) {
    // Runs with `mu_` held, so the capture function must not log through this same logger.
    capture_(line);
    return;
  }
  if (queue_) {
    // The result is ignored: a full queue drops the line and counts it itself.
    queue_->push(std::move(line));
    return;
  }
  writeWhole(fd_, line);
}

void Logger::sendTo(OutputQueue* queue) {
  std::lock_guard lock(mu_);
  queue_ = queue;
}

void Logger::flush(std::chrono::milliseconds bound) {
  OutputQueue* queue;
  {
    std::lock_guard lock(mu_);
    queue = queue_;
  }
  // The wait happens after `mu_` is released, so other threads can go on logging meanwhile. The
  // queue must outlive this call.
  if (queue) queue->drainUntil(std::chrono::steady_clock::now() + bound);
}

void Logger::captureForTesting(std::function<void(std::string_view line)> capture) {
  std::lock_guard lock(mu_);
  capture_ = std::move(capture);
}

}  // namespace quillmar

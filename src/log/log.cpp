/*
 * Turns messages into single log lines and delivers them to a test callback, an output queue or a
 * file descriptor. A write first formats the line, with time, optional priority prefix and escaped
 * control characters, then picks the destination under the logger's mutex. The same mutex covers
 * changes of queue and callback. At startup the process may compare its standard error with the
 * journal's stream, which decides whether both global loggers put priority prefixes on their
 * lines.
 */
#include "log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "log/output_queue.h"

namespace quillmar {

Logger logger(Logger::Style::timeAndPosition);
Logger defaultLogger(Logger::Style::dateAndTime);

// Repeats after a short write or an interrupting signal until all bytes are out; on another error
// the rest of the text is dropped and the caller is not told.
void writeWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Returns false and appends nothing when the byte can stand as it is. Bytes from 0x80 up count as
// such, so UTF-8 text stays readable, while 0x1b becomes \x1b.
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

// The sd-daemon prefixes of syslog's levels 3, 4 and 6.
std::string_view priorityPrefix(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return "<3>";
    case LogLevel::warning:
      return "<4>";
    case LogLevel::info:
      break;
  }
  return "<6>";
}

}  // namespace

std::string Logger::formatLine(const SourceLocation& where, std::string_view message,
                               LogLevel level) const {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);

  bool endsWithNewline = !message.empty() && message.back() == '\n';
  // Only one trailing newline goes; others are escaped below, so a message always fills exactly
  // one line.
  if (endsWithNewline) message.remove_suffix(1);

  std::string line;
  if (priorityPrefixes_) line = priorityPrefix(level);
  if (style_ == Style::timeAndPosition) {
    line += fmt::format("{:02}:{:02}:{:02} {}:{}: ", local.tm_hour, local.tm_min, local.tm_sec,
                        baseName(where.file_name()), where.line());
  } else {
    line += fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  }
  line += escapeControl(message);
  line += '\n';
  return line;
}

void Logger::write(const SourceLocation& where, std::string_view message, LogLevel level) {
  std::string line = formatLine(where, message, level);
  std::lock_guard lock(mu_);
  // The callback wins over the queue, and the queue over the descriptor. The callback runs with
  // mu_ held.
  if (capture_) {
    capture_(line);
    return;
  }
  if (queue_) {
    queue_->push(std::move(line));
    return;
  }
  writeWhole(fd_, line);
}

// Expects "device:inode" in decimal: "8:1234" matches only if fd is open on inode 1234 of device
// 8.
bool isJournalStream(int fd, std::string_view journalStream) {
  const auto colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  auto number = [](std::string_view text, auto& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits, so "12x" or an empty half is refused.
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
  };
  uintmax_t device = 0;
  uintmax_t inode = 0;
  if (!number(journalStream.substr(0, colon), device) ||
      !number(journalStream.substr(colon + 1), inode)) {
    return false;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return false;
  return static_cast<uintmax_t>(opened.st_dev) == device &&
         static_cast<uintmax_t>(opened.st_ino) == inode;
}

void prefixPrioritiesUnderJournal() {
  const char* journalStream = std::getenv("JOURNAL_STREAM");
  // A service whose standard error was redirected elsewhere inherits the
  // variable but not the stream: then the lines stay as they are.
  if (journalStream == nullptr || !isJournalStream(2, journalStream)) return;
  logger.setPriorityPrefixes(true);
  defaultLogger.setPriorityPrefixes(true);
}

// The queue is not owned; null brings back direct writes to fd_.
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
  // Waits without mu_, so other threads can keep logging meanwhile; the queue must stay alive
  // until this returns.
  if (queue) queue->drainUntil(std::chrono::steady_clock::now() + bound);
}

void Logger::captureForTesting(std::function<void(std::string_view line)> capture) {
  std::lock_guard lock(mu_);
  capture_ = std::move(capture);
}

}  // namespace quillmar

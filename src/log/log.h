#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <version>

namespace quillmar {

class OutputQueue;

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// clang 14 with libstdc++ 12 (the fuzz build) lacks std::source_location; the
// builtins behind it are there, so the position is still that of the caller.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation{file, line};
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

// A format string checked at compile time together with the position of the
// logging statement, so `logger.printf("x {}", v)` records its own file and line.
template <typename... Args>
struct LogFormat {
  template <typename S>
  consteval LogFormat(const S& text, SourceLocation where = SourceLocation::current())
      : format(text), location(where) {}

  fmt::format_string<Args...> format;
  SourceLocation location;
};

// Writes `text` to `fd` with a single write(2) (repeated only if the kernel takes
// part of it, or on EINTR). Errors are ignored: a log or reading line that cannot
// be written must not stop the service.
void writeWhole(int fd, std::string_view text);

// Appends the escape of one control byte (\n, \t, \x1b ...) and returns true;
// returns false and appends nothing for any other byte.
bool appendControlEscape(std::string& out, unsigned char c);

// Replaces control characters in text from outside (payload characters, server
// answers) with escapes such as \n or \x1b, so it can never start a new line.
std::string escapeControl(std::string_view text);

// How grave a log line is. Under systemd each line starts with the sd-daemon
// prefix of its level ("<3>", "<4>", "<6>"), so the journal can filter them
// (`journalctl -p err`); elsewhere lines carry no level.
enum class LogLevel { error, warning, info };

// One diagnostic log. Each line is formatted whole and then written with one
// write(2) under the logger's own lock; nothing is buffered.
class Logger {
 public:
  enum class Style {
    timeAndPosition,  // "HH:MM:SS file.cpp:LINE: message"
    dateAndTime,      // "YYYY/MM/DD HH:MM:SS message"
  };

  explicit Logger(Style style, int fd = 2) : style_(style), fd_(fd) {}

  // An ordinary line: what the service does.
  template <typename... Args>
  void printf(LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
    write(format.location, fmt::format(format.format, std::forward<Args>(args)...));
  }
  // Something left out or ignored that the service goes on without.
  template <typename... Args>
  void warnf(LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
    write(format.location, fmt::format(format.format, std::forward<Args>(args)...),
          LogLevel::warning);
  }
  // A fault: something failed, or data was lost.
  template <typename... Args>
  void errorf(LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
    write(format.location, fmt::format(format.format, std::forward<Args>(args)...),
          LogLevel::error);
  }

  // Writes one line: the prefix, the message (control characters escaped, a
  // trailing line feed kept) and a line feed if the message has none.
  void write(const SourceLocation& where, std::string_view message,
             LogLevel level = LogLevel::info);

  // Tests take the finished lines instead of having them written to the fd.
  void captureForTesting(std::function<void(std::string_view line)> capture);

  // From now on lines go to `queue` (whose thread writes them) instead of being
  // written here, so a stalled reader holds up no one; null: written here again.
  void sendTo(OutputQueue* queue);
  // Waits until the lines given to the queue so far are written, or `bound`.
  void flush(std::chrono::milliseconds bound);

  std::string formatLine(const SourceLocation& where, std::string_view message,
                         LogLevel level = LogLevel::info) const;

  // With priorities on, every line starts with its level's sd-daemon prefix.
  void setPriorityPrefixes(bool on) { priorityPrefixes_ = on; }

 private:
  Style style_;
  int fd_;
  std::atomic<bool> priorityPrefixes_{false};
  std::mutex mu_;
  std::function<void(std::string_view)> capture_;
  OutputQueue* queue_ = nullptr;
};

// The diagnostic log of the whole service.
extern Logger logger;
// The process-wide default logger, used for fatal start-up errors.
extern Logger defaultLogger;

// True when `journalStream`, the value of JOURNAL_STREAM ("DEVICE:INODE"),
// names the file open at `fd`: systemd connected it to the journal.
bool isJournalStream(int fd, std::string_view journalStream);

// When standard error is the journal's stream, both loggers start their lines
// with sd-daemon priority prefixes from now on; otherwise nothing changes.
void prefixPrioritiesUnderJournal();

// How long a fatal line may wait for a standard error that is not read.
inline constexpr std::chrono::milliseconds kFatalLineBound{1000};

// Writes one line through defaultLogger and ends the process with status 1,
// closing nothing.
template <typename... Args>
[[noreturn]] void fatalf(LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  defaultLogger.write(format.location, fmt::format(format.format, std::forward<Args>(args)...),
                      LogLevel::error);
  defaultLogger.flush(kFatalLineBound);
  std::_Exit(1);
}

}  // namespace quillmar
